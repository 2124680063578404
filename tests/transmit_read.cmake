# The Transmit read tests run the Gmail world of the account tests, whose keyring stand-in lives with them.
if(TARGET test_transmit_read)
  target_sources(test_transmit_read PRIVATE ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp)
endif()
