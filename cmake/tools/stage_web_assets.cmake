# The page's stage for the asset tool, run with `cmake -P` at build time (cmake/assets.cmake): web/ without
# its modules/ (and without node_modules), and the built-in modules folder as the build laid it out, under
# modules/.
#
#   -DWEB=folder        the page's sources
#   -DMODULES=folder    the built-in modules folder
#   -DDEST=folder       the stage, made again from nothing

file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
file(GLOB_RECURSE page_files RELATIVE "${WEB}" "${WEB}/*")
foreach(relative IN LISTS page_files)
  if(relative MATCHES "^modules/" OR relative MATCHES "(^|/)node_modules/")
    continue()
  endif()
  get_filename_component(folder "${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${DEST}/${folder}")
  file(COPY_FILE "${WEB}/${relative}" "${DEST}/${relative}")
endforeach()
if(NOT EXISTS "${MODULES}/registry.json")
  message(FATAL_ERROR "web assets: the built-in modules folder ${MODULES} holds no registry.json")
endif()
file(GLOB_RECURSE module_files RELATIVE "${MODULES}" "${MODULES}/*")
foreach(relative IN LISTS module_files)
  get_filename_component(folder "${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${DEST}/modules/${folder}")
  file(COPY_FILE "${MODULES}/${relative}" "${DEST}/modules/${relative}")
endforeach()
