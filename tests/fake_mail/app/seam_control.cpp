// The test builds' handle on the file-system seam, for the whole-program crash sweep: with
// TOLVA_TEST_FS_STOP_AT=N the program sends itself SIGKILL at its Nth seam call (before the call is
// made); with TOLVA_TEST_FS_CALL_LOG=path it appends one line per seam call to that file, "<number>
// <call>", so a run can tell which calls a step made. The shipped programs have neither.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/base/fs_seam.hpp"

namespace {

const bool kInstalled = [] {
  const char* stop_at = std::getenv("TOLVA_TEST_FS_STOP_AT");
  const char* log_path = std::getenv("TOLVA_TEST_FS_CALL_LOG");
  if (stop_at == nullptr && log_path == nullptr) return false;
  const std::uint64_t stop = stop_at != nullptr ? std::strtoull(stop_at, nullptr, 10) : 0;
  // The log is written with plain write(2), outside the seam, and never closed: it lives as long as
  // the program.
  const int log = log_path != nullptr ? ::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  tolva::base::set_fs_call_hook([stop, log](tolva::base::FsCall call, std::uint64_t number) {
    if (log >= 0) {
      const std::string line = std::to_string(number) + " " + tolva::base::fs_call_name(call) + "\n";
      (void)!::write(log, line.data(), line.size());
    }
    if (number == stop) ::kill(::getpid(), SIGKILL);
    return 0;
  });
  return true;
}();

}  // namespace
