/*
 * Writes stub scripts and archives for the records reader tests and describes the resulting folder
 * in a manifest. The manifest captures sizes, modes and hashes at the moment manifest_of runs, so
 * it has to be called after the files are written. The clock and the /proc lookup serve the
 * deadline tests.
 */
#include "tests/records/records_fixtures.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

using records::RecordsResourceManifest;

namespace fs = std::filesystem;

fs::path system_python() { return fs::canonical("/usr/bin/python3"); }

fs::path shipped_resources() { return fs::path(TOLVA_BINARY_DIR) / "resources"; }

std::shared_ptr<RecordsResourceManifest> manifest_of(const fs::path& resources) {
  const fs::path root = resources / "local-records";
  auto manifest = std::make_shared<RecordsResourceManifest>();
  base::Json files = base::Json::object();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status does not follow links, so a link to a regular file gets no row in the
    // manifest.
    if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    struct ::stat status {};
    ::lstat(entry.path().c_str(), &status);
    base::Json row = base::Json::object();
    row["bytes"] = static_cast<std::uint64_t>(status.st_size);
    // The mask drops the file type bits: 0100644 becomes 0644, which the JSON holds as decimal
    // 420.
    row["mode"] = static_cast<std::uint64_t>(status.st_mode & 07777);
    row["sha256"] = base::sha256_hex(read_file(entry.path()));
    files[relative] = row;
    manifest->required_paths.push_back(relative);
  }
  std::sort(manifest->required_paths.begin(), manifest->required_paths.end());
  base::Json document = base::Json::object();
  document["complete"] = true;
  document["files"] = files;
  document["version"] = 1;
  manifest->document = base::pretty_json(document) + "\n";
  return manifest;
}

void write_stub_resources(const fs::path& resources, const std::string& script) {
  // create_directories obeys the umask, so both modes are set again afterwards; under umask 0002
  // the folders would stay 0775, which the reader refuses.
  fs::create_directories(resources / "local-records");
  ::chmod(resources.c_str(), 0755);
  ::chmod((resources / "local-records").c_str(), 0755);
  write_file(resources / "local-records/records_store.py", script, 0644);
}

// A failed ASSERT returns only from this function, so the calling test goes on unless it checks
// for a fatal failure itself.
void make_fixture_archive(const fs::path& store) {
  fs::create_directories(store);
  base::ChildSpec spec;
  spec.program = system_python().native();
  spec.args = {"-I", "-B", std::string(TOLVA_SOURCE_DIR) + "/tests/records/make_archive.py",
               (store / "records.sqlite3").native()};
  spec.stdout_mode = base::StdioMode::Null;
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_TRUE(status->success());
}

std::chrono::steady_clock::time_point FastClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!start_) {
    // Frozen at the epoch until the child has started: no deadline can pass while it is still loading.
    if (!started_()) return std::chrono::steady_clock::time_point{};
    // The first call that sees the child started becomes the zero point, so time moves on from the
    // epoch without a jump. With factor 20, half a real second later reads as 10 s.
    start_ = now;
  }
  return std::chrono::steady_clock::time_point{} + (now - *start_) * factor_;
}

void FastClock::sleep_for(std::chrono::nanoseconds d) const {
  bool running;
  {
    // The lock is released before sleeping so that other threads can still read the clock. Only
    // monotonic_now sets start_, so until it has seen the child start, sleeps last their full real
    // length.
    std::lock_guard lock(mutex_);
    running = start_.has_value();
  }
  std::this_thread::sleep_for(running ? d / factor_ : d);
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may hold spaces.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace tolva::testing
