# THIRD-PARTY-NOTICES: the parts that the install ships or compiles in besides this project's own code,
# each with its version, licence and what the licence asks, and every licence text once. Generated at
# build time by tools/notices/make-notices.py from the parts themselves (the npm trees' package.json and
# licence files, the Debian packages' copyright files, the records folder's interpreter), so it follows
# a change of version or of the place data's packages; the generator fails the build when a shipped part
# has no licence entry in tools/notices/inventory.json. Installed beside the program's resource folders.

set(TOLVA_NOTICES_FILE ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES)
# A Debian package upgraded (a newer compiler, interpreter or header library) writes the notices again.
set(tolva_notices_dpkg_status "")
if(EXISTS /var/lib/dpkg/status)
  set(tolva_notices_dpkg_status /var/lib/dpkg/status)
endif()
file(GLOB tolva_notices_licences CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/notices/licences/*)
add_custom_command(
  OUTPUT ${TOLVA_NOTICES_FILE}
  COMMAND ${TOLVA_SYSTEM_PYTHON3_FILE} -I -B ${CMAKE_SOURCE_DIR}/tools/notices/make-notices.py
    --source ${CMAKE_SOURCE_DIR}
    --python ${TOLVA_SYSTEM_PYTHON3_FILE}
    --records ${TOLVA_LOCAL_RECORDS_DIR}
    --cxx ${CMAKE_CXX_COMPILER}
    --out ${TOLVA_NOTICES_FILE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/notices/make-notices.py ${CMAKE_SOURCE_DIR}/tools/notices/inventory.json
    ${tolva_notices_licences}
    ${CMAKE_SOURCE_DIR}/tools/places/package.json ${CMAKE_SOURCE_DIR}/tools/places/package-lock.json
    ${CMAKE_SOURCE_DIR}/tools/fonts/package.json ${CMAKE_SOURCE_DIR}/tools/fonts/package-lock.json
    ${TOLVA_LOCAL_RECORDS_STAMP} ${TOLVA_SYSTEM_PYTHON3_FILE} ${tolva_notices_dpkg_status}
  COMMENT "Writing THIRD-PARTY-NOTICES"
  VERBATIM)
add_custom_target(tolva_notices ALL DEPENDS ${TOLVA_NOTICES_FILE})
add_dependencies(tolva_notices tolva_local_records)

install(FILES ${TOLVA_NOTICES_FILE} DESTINATION share/brask-tolva-free)
