# THIRD-PARTY-NOTICES: the parts that the install ships or compiles in besides this project's own code,
# each with its version, licence and what the licence asks, what its programs load from the system, and
# every licence text once. Generated at build time by tools/notices/make-notices.py from the build itself:
# the installed programs (what they hold and what their NEEDED entries load), the records folder, the npm
# package files the place data was read from and the shipped files copied from npm packages (the page's
# fonts), with versions and texts from the parts themselves. The generator fails the build when anything
# shipped, compiled in or loaded has no entry in tools/notices/inventory.json. Installed beside the
# program's resource folders.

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
    --program bin/brask-tolva-free=$<TARGET_FILE:brask-tolva-free>
    --program share/brask-tolva-free/modules/tolva.weather/service/tolva-weather-service=$<TARGET_FILE:tolva-weather-service>
    --npm-sources ${TOLVA_PLACES_DIR}/npm-sources.txt
    --shipped-dir ${CMAKE_SOURCE_DIR}/web/assets
    --out ${TOLVA_NOTICES_FILE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/notices/make-notices.py ${CMAKE_SOURCE_DIR}/tools/notices/inventory.json
    ${tolva_notices_licences}
    ${CMAKE_SOURCE_DIR}/tools/places/package.json ${CMAKE_SOURCE_DIR}/tools/places/package-lock.json
    ${CMAKE_SOURCE_DIR}/tools/fonts/package.json ${CMAKE_SOURCE_DIR}/tools/fonts/package-lock.json
    ${TOLVA_LOCAL_RECORDS_STAMP} ${TOLVA_SYSTEM_PYTHON3_FILE} ${tolva_notices_dpkg_status}
    brask-tolva-free tolva-weather-service ${TOLVA_PLACES_DIR}/npm-sources.txt
    ${CMAKE_SOURCE_DIR}/tools/fonts/copy-fonts.js
  COMMENT "Writing THIRD-PARTY-NOTICES"
  VERBATIM)
add_custom_target(tolva_notices ALL DEPENDS ${TOLVA_NOTICES_FILE})
add_dependencies(tolva_notices tolva_local_records)

install(FILES ${TOLVA_NOTICES_FILE} DESTINATION share/brask-tolva-free)
