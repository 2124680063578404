#pragma once

// A resource folder of its own for tests of the records upgrade script's runner: a stub
// records_upgrade.py, the system interpreter as the runtime, and the manifest of exactly what is in it.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/migration/typed_upgrade.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

// A resource folder whose records_upgrade.py is `script`, with the system interpreter as its runtime,
// and the manifest of exactly what is in it.
class StubResources {
 public:
  explicit StubResources(const std::string& script) {
    const std::filesystem::path records = root() / "local-records";
    std::filesystem::create_directories(records / "vendor/python-runtime/bin");
    write_file(records / "records_upgrade.py", script, 0644);
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), records / "vendor/python-runtime/bin/python3.12");
    ::chmod((records / "vendor/python-runtime/bin/python3.12").c_str(), 0755);
    for (const auto& folder : {root(), records, records / "vendor", records / "vendor/python-runtime",
                               records / "vendor/python-runtime/bin"}) {
      ::chmod(folder.c_str(), 0755);
    }
    refresh_manifest();
  }

  std::filesystem::path root() const { return temp_ / "resources"; }
  std::filesystem::path script() const { return root() / "local-records" / "records_upgrade.py"; }

  void refresh_manifest() {
    const std::filesystem::path records = root() / "local-records";
    manifest_ = {};
    base::Json files = base::Json::object();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(records)) {
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(entry.path()))) continue;
      const std::string relative = std::filesystem::relative(entry.path(), records).generic_string();
      const std::string bytes = read_file(entry.path());
      files[relative] = base::Json{{"bytes", bytes.size()}, {"mode", mode_of(entry.path())},
                             {"sha256", base::sha256_hex(bytes)}};
      manifest_.required_paths.push_back(relative);
    }
    std::sort(manifest_.required_paths.begin(), manifest_.required_paths.end());
    manifest_.document = base::pretty_json(base::Json{{"complete", true}, {"files", files}, {"version", 1}}) + "\n";
  }

  migration::TypedUpgradeRunner runner(const base::Clock* clock = &base::system_clock()) const {
    return migration::TypedUpgradeRunner{root(), clock, &manifest_};
  }

 private:
  TempDir temp_;
  records::RecordsResourceManifest manifest_;
};

}  // namespace tolva::testing
