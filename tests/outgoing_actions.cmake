# The outgoing action tests run the Gmail world of the account tests, whose keyring stand-in lives with them.
if(TARGET test_outgoing_actions)
  target_sources(test_outgoing_actions PRIVATE ${CMAKE_SOURCE_DIR}/tests/gmail/memory_keyring.cpp)
endif()
