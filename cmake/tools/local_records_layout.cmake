# Lays out the records folder and its manifest, run with `cmake -P` at build time (cmake/local_records.cmake),
# so that an edited script or a newer interpreter always comes with a matching manifest.
#
#   -DSOURCE=folder          resources/local-records
#   -DDEST=folder            the build tree's copy, made again from nothing
#   -DPYTHON=file            the interpreter to install (and to run the two tools below)
#   -DRUNTIME_TOOL=file      cmake/tools/records_runtime.py, which copies its standard library
#   -DMANIFEST_TOOL=file     cmake/tools/records_manifest.py, which fixes the modes and writes the manifest
#   -DHEADER=file            the generated manifest header

set(runtime_path "vendor/python-runtime/bin/python3.12")

# Start from nothing: a file removed from the sources must not linger in the folder.
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")

file(GLOB_RECURSE shipped RELATIVE "${SOURCE}" "${SOURCE}/*")
list(FILTER shipped EXCLUDE REGEX "(^|/)__pycache__(/|$)|\\.pyc$")
foreach(relative IN LISTS shipped)
  if(relative STREQUAL runtime_path)
    message(FATAL_ERROR "local-records: ${relative} is installed by the build, not kept in the sources")
  endif()
  get_filename_component(folder "${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${DEST}/${folder}")
  file(COPY_FILE "${SOURCE}/${relative}" "${DEST}/${relative}")
endforeach()
file(MAKE_DIRECTORY "${DEST}/vendor/python-runtime/bin")
file(COPY_FILE "${PYTHON}" "${DEST}/${runtime_path}")
set(scripts "")
foreach(relative IN LISTS shipped)
  if(relative MATCHES "\\.py$")
    list(APPEND scripts "${DEST}/${relative}")
  endif()
endforeach()
execute_process(COMMAND "${PYTHON}" -I -B "${RUNTIME_TOOL}" --runtime "${DEST}/vendor/python-runtime" ${scripts}
                RESULT_VARIABLE runtime_result)
if(NOT runtime_result EQUAL 0)
  message(FATAL_ERROR "local-records: laying out the Python standard library failed")
endif()

execute_process(COMMAND "${PYTHON}" -I -B "${MANIFEST_TOOL}" --folder "${DEST}" --interpreter "${runtime_path}"
                        --header "${HEADER}"
                RESULT_VARIABLE manifest_result)
if(NOT manifest_result EQUAL 0)
  message(FATAL_ERROR "local-records: writing the manifest failed")
endif()
