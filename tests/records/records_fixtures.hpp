#pragma once

// Fixtures for the records reader tests: resource folders with stub scripts and a manifest made from
// what is in them, fixture archives built by the real python3, and a clock that runs fast.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/base/clock.hpp"
#include "src/records/records_archive.hpp"
#include "src/records/records_resources.hpp"

namespace tolva::testing {

using records::RecordsResourceManifest;

// The system interpreter the tests run stub scripts with.
std::filesystem::path system_python();

// The resource folder laid out beside the program by the build.
std::filesystem::path shipped_resources();

// Builds a manifest of everything below <resources>/local-records as it is now: every regular file with
// its size, permission bits and plain SHA-256.
std::shared_ptr<RecordsResourceManifest> manifest_of(const std::filesystem::path& resources);

// A resource folder holding local-records/records_store.py = `script` (mode 0644, folders 0755).
void write_stub_resources(const std::filesystem::path& resources, const std::string& script);

// Writes a records.sqlite3 fixture with three conversations into `store` by running the fixture builder
// under the real python3. Fails the current test when that does not work.
void make_fixture_archive(const std::filesystem::path& store);
// The ids of its three conversations.
inline const std::string kIdA = "recc1-" + std::string(64, 'a');
inline const std::string kIdB = "recc1-" + std::string(64, 'b');
inline const std::string kIdC = "recc1-" + std::string(64, 'c');

// A clock whose time stands still until `started` answers true (the child has shown it runs), then runs
// `factor` times faster than real time: a 10 s deadline then passes after 10/factor real seconds, however
// long a loaded machine takes to start the child.
class FastClock final : public base::Clock {
 public:
  FastClock(int factor, std::function<bool()> started) : factor_(factor), started_(std::move(started)) {}
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;

 private:
  int factor_;
  std::function<bool()> started_;
  mutable std::mutex mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> start_;
};

// True while a process with this pid exists and has not ended (a zombie counts as ended).
bool process_alive(int pid);

}  // namespace tolva::testing
