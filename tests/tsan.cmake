# The suites that run work on several threads, built again with ThreadSanitizer (g++) in <build>/tsan as
# an external project and run by ctest: the executor and its neighbours in base, the House transport
# monitor, the browser bridge, the House commands and the mail commands with their owner gate. Only those
# test programs are built there.
option(TOLVA_TSAN "build the threaded suites with ThreadSanitizer and run them under ctest" ${TOLVA_SANITIZE})

if(TOLVA_TSAN)
  include(ExternalProject)
  set(tsan_suites test_base test_transport test_shell test_house_commands test_app)
  # Only the threaded parts of base and of the app suite; the other suites run whole.
  set(tsan_filter_test_base "Executor*:Guarded*:ChildProcess*")
  set(tsan_filter_test_app "OwnerGate*:MailWindowEvents*:TransmitCommand*:GmailCommand*")
  set(tsan_build_targets)
  set(tsan_suite_files)
  foreach(suite ${tsan_suites})
    list(APPEND tsan_build_targets --target ${suite})
    # A program that runs only some suites is built there from the files that declare them.
    if(DEFINED tsan_filter_${suite} AND NOT tsan_filter_${suite} MATCHES "-")
      string(REPLACE "*" "" names "${tsan_filter_${suite}}")
      string(REPLACE ":" "|" names "${names}")
      list(APPEND tsan_suite_files "-DTOLVA_SUITES_${suite}=${names}")
    endif()
  endforeach()
  ExternalProject_Add(tolva_tsan
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/tsan
    CMAKE_GENERATOR Ninja
    # Optimised as the sanitizer advises, with line tables only: enough for its reports, and quick to build.
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_SANITIZE=OFF -DTOLVA_TSAN=OFF -DTOLVA_FUZZ=OFF
               -DTOLVA_LINK_WITH_LLD=${TOLVA_LINK_WITH_LLD}
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
               "-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
               -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread ${tsan_suite_files}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> ${tsan_build_targets}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

  # The 20 MB journal page measures the answer limit, not threads; under ThreadSanitizer its single
  # transfer outlasts the client's time-out on a busy machine. It runs in the sanitizer build as usual.
  set(tsan_filter_test_house_commands "*:-ThreadPageTest.AJournalAboveSixteenMebibytesStillAnswers")
  # The resident size of thousands of unread asset answers measures memory, not threads; the sanitizer's
  # own shadow of every connection's buffers would be part of the figure. It runs in the sanitizer build.
  set(tsan_filter_test_shell "*:-CrowdedBridgeFixture.*")
  # A suite whose cases together outlast the others runs as GoogleTest's shards of them, tsan.<suite>.<n>,
  # side by side; each case still runs once.
  set(tsan_shards_test_house_commands 4)
  foreach(suite ${tsan_suites})
    set(filter "*")
    if(DEFINED tsan_filter_${suite})
      set(filter ${tsan_filter_${suite}})
    endif()
    set(environment "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4")
    if(DEFINED tsan_shards_${suite})
      set(shards ${tsan_shards_${suite}})
      math(EXPR last_shard "${shards} - 1")
      foreach(shard RANGE ${last_shard})
        add_test(NAME tsan.${suite}.${shard} COMMAND ${CMAKE_BINARY_DIR}/tsan/${suite} --gtest_filter=${filter}
                 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tsan)
        set_tests_properties(tsan.${suite}.${shard} PROPERTIES TIMEOUT 900 COST 40 LABELS tsan
          ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
      endforeach()
    else()
      add_test(NAME tsan.${suite} COMMAND ${CMAKE_BINARY_DIR}/tsan/${suite} --gtest_filter=${filter}
               WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tsan)
      set_tests_properties(tsan.${suite} PROPERTIES TIMEOUT 900 COST 40 LABELS tsan ENVIRONMENT "${environment}")
    endif()
  endforeach()
endif()
