# Library files compiled alone, outside the unity files that join a library's other sources (the libraries
# of cmake/tools/layers.cmake, the fuzz build's code). json.cpp instantiates the JSON templates that every
# other file declares extern, which must not reach the files joined with it. The others have file-local
# names (anonymous namespaces) that clash with those of another file of their library, or hide a name that
# the files after them use. system_gmail.cpp and build_channel.cpp define what a program may replace with a
# definition of its own at link time, which works only while they are objects of their own in the archive.
set(TOLVA_UNITY_SKIPPED
  src/base/json.cpp
  src/gmail/system_gmail.cpp src/channel/build_channel.cpp
  src/base/child_process.cpp
  src/app/mail_commands.cpp src/app/records_commands.cpp
  src/constellation/listing.cpp src/constellation/receipt_journal.cpp
  src/family/family_learn.cpp
  src/gmail/credential_store.cpp
  src/house_client/drafts.cpp src/house_client/routing_receipts.cpp src/house_client/routing_schemas.cpp
  src/local_stores/profile_document.cpp src/local_stores/profile_request.cpp
  src/mail_transfer/spool_verify.cpp
  src/migration/native_locks.cpp src/migration/owner_binding.cpp src/migration/typed_completion.cpp
  src/migration/typed_mail_phase.cpp src/migration/typed_upgrade.cpp
  src/outgoing/held_blobs.cpp src/outgoing/send.cpp src/outgoing/transfer_item.cpp
  src/routing/command_parse.cpp src/routing/turn_receipts.cpp
  src/transmit/drafts_store.cpp)

# Test files compiled alone, outside the unity files of their test program or of tolva_testsupport (the
# top CMakeLists.txt and tests/*.cmake), one reason each.
set(TOLVA_TEST_UNITY_SKIPPED
  # Replace a definition at link time (the Gmail state, the channel, operator new): objects of their own.
  tests/fake_mail/app/loopback_gmail.cpp src/app/main_lite.cpp
  tests/support/allocation_limit/allocation_limit.cpp
  # File-local types held by a class of the fake's own: in a unity file g++ takes the file for a header
  # that gives them to other files (-Wsubobject-linkage).
  tests/fakes/fake_house.cpp tests/fakes/fake_mail/test_authority.cpp
  # A using-directive for the composition samples, whose account() is not the mail samples' one that the
  # files beside them take with theirs.
  tests/outgoing/composition_test.cpp tests/outgoing/mime_message_test.cpp)

# tolva_unity_skip(root): marks those files below the source tree `root` for the calling folder.
function(tolva_unity_skip root)
  set(files ${TOLVA_UNITY_SKIPPED} ${TOLVA_TEST_UNITY_SKIPPED})
  list(TRANSFORM files PREPEND ${root}/)
  set_source_files_properties(${files} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
