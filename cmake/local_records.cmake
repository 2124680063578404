# The records resource folder "local-records": laid out beside the executable as
# <build>/resources/local-records (the scripts of resources/local-records, the system's Python 3
# interpreter under vendor/python-runtime/bin/python3.12, and under vendor/python-runtime/lib/ the part of
# its standard library that the scripts and the interpreter's start-up import, found by
# cmake/tools/records_runtime.py), and the manifest the program verifies it against, generated from exactly
# what was laid out and compiled in as local_records_manifest.hpp. The interpreter finds its home from its
# own location, so in isolated mode it reads Python files from this folder only.
#
# The layout runs at build time (cmake/tools/local_records_layout.cmake, which writes the manifest with
# cmake/tools/records_manifest.py), so that an edited script or a newer interpreter always comes with a
# matching manifest.

set(TOLVA_LOCAL_RECORDS_SOURCE ${CMAKE_SOURCE_DIR}/resources/local-records)
set(TOLVA_LOCAL_RECORDS_DIR ${CMAKE_BINARY_DIR}/resources/local-records)
set(TOLVA_LOCAL_RECORDS_HEADER ${TOLVA_GENERATED_DIR}/local_records_manifest.hpp)
set(TOLVA_LOCAL_RECORDS_STAMP ${CMAKE_BINARY_DIR}/local_records.stamp)

# The system's interpreter (Debian's /usr/bin/python3), never one found first on a developer's PATH.
find_program(TOLVA_SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(REAL_PATH ${TOLVA_SYSTEM_PYTHON3} TOLVA_SYSTEM_PYTHON3_FILE)

file(GLOB_RECURSE tolva_local_records_inputs CONFIGURE_DEPENDS ${TOLVA_LOCAL_RECORDS_SOURCE}/*)
add_custom_command(
  OUTPUT ${TOLVA_LOCAL_RECORDS_STAMP}
  BYPRODUCTS ${TOLVA_LOCAL_RECORDS_HEADER}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE=${TOLVA_LOCAL_RECORDS_SOURCE}
    -DDEST=${TOLVA_LOCAL_RECORDS_DIR}
    -DPYTHON=${TOLVA_SYSTEM_PYTHON3_FILE}
    -DRUNTIME_TOOL=${CMAKE_SOURCE_DIR}/cmake/tools/records_runtime.py
    -DMANIFEST_TOOL=${CMAKE_SOURCE_DIR}/cmake/tools/records_manifest.py
    -DHEADER=${TOLVA_LOCAL_RECORDS_HEADER}
    -P ${CMAKE_SOURCE_DIR}/cmake/tools/local_records_layout.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${TOLVA_LOCAL_RECORDS_STAMP}
  DEPENDS ${tolva_local_records_inputs} ${TOLVA_SYSTEM_PYTHON3_FILE}
    ${CMAKE_SOURCE_DIR}/cmake/tools/local_records_layout.cmake ${CMAKE_SOURCE_DIR}/cmake/tools/records_runtime.py
    ${CMAKE_SOURCE_DIR}/cmake/tools/records_manifest.py
  COMMENT "Laying out resources/local-records and its manifest"
  VERBATIM)
add_custom_target(tolva_local_records DEPENDS ${TOLVA_LOCAL_RECORDS_STAMP})
add_dependencies(tolva_records tolva_local_records)

install(DIRECTORY ${TOLVA_LOCAL_RECORDS_DIR} DESTINATION share/brask-tolva-free USE_SOURCE_PERMISSIONS)
