# The Gmail credential store's round trip on the real libsecret backend, against a gnome-keyring-daemon in
# a private D-Bus session with a throwaway keyring (tests/gmail/keyring_session.sh).
add_test(NAME gmail_real_keyring_session
  COMMAND sh ${CMAKE_SOURCE_DIR}/tests/gmail/keyring_session.sh $<TARGET_FILE:test_gmail>)
# The memory test makes two thousand keyring calls, each a few D-Bus round trips: minutes on a busy machine.
set_tests_properties(gmail_real_keyring_session PROPERTIES TIMEOUT 900)
