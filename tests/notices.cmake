# Third-party notices and the records folder's licences: an install into a temporary prefix carries the
# notices file naming every shipped part; the generator stops on a shipped package without a licence entry;
# the records folder links no copyleft library.
add_test(NAME notices.install
         COMMAND ${TOLVA_SYSTEM_PYTHON3_FILE} ${CMAKE_SOURCE_DIR}/tests/notices/check_install.py
                 ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(notices.install PROPERTIES TIMEOUT 600)
add_test(NAME notices.records_copyleft
         COMMAND ${TOLVA_SYSTEM_PYTHON3_FILE} ${CMAKE_SOURCE_DIR}/tests/notices/check_copyleft.py
                 ${TOLVA_LOCAL_RECORDS_DIR})
add_test(NAME notices.generator
         COMMAND ${TOLVA_SYSTEM_PYTHON3_FILE} ${CMAKE_SOURCE_DIR}/tests/notices/check_generator.py ${CMAKE_SOURCE_DIR})
