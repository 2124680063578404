# Third-party licences: the records folder links no copyleft library.
add_test(NAME notices.records_copyleft
         COMMAND ${TOLVA_SYSTEM_PYTHON3_FILE} ${CMAKE_SOURCE_DIR}/tests/notices/check_copyleft.py
                 ${TOLVA_LOCAL_RECORDS_DIR})
