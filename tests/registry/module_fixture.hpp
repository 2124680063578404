#pragma once

// Builds catalogue folders of test modules in a temp folder: module files, module.json with its real seal
// and file digests, and registry.json; and drives modules through their receipts with the journal's append.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

using constellation::Json;
using constellation::Receipt;
using constellation::Registry;

struct ModuleSpec {
  explicit ModuleSpec(std::string module_id, std::string module_version = "1.0.0")
      : id(std::move(module_id)), version(std::move(module_version)) {}

  std::string id;
  std::string version;
  std::map<std::string, std::string> files = {{"payload/app.js", "console.log('app');\n"}};
  std::vector<std::string> ui = {"payload/app.js"};
  std::vector<std::string> permissions;
  std::vector<std::string> dependencies;
  std::string service;  // a key of `files`, or empty
};

inline std::string digest_of(const std::string& bytes) {
  auto pinned = base::pin_digest(bytes);
  return pinned ? pinned->digest : std::string(64, '0');
}

// The manifest value of a spec, with digests of its files and its seal.
inline Json manifest_of(const ModuleSpec& spec) {
  Json files = Json::object();
  for (const auto& [path, bytes] : spec.files) files[path] = digest_of(bytes);
  Json manifest = {{"schema", "TOLVA_MODULE_MANIFEST_V1"},
                   {"module_id", spec.id},
                   {"module_version", spec.version},
                   {"module_sha256", ""},
                   {"publisher", "Test Publisher"},
                   {"entrypoints", Json{{"service", spec.service}, {"ui", spec.ui}}},
                   {"ui_surfaces", std::vector<std::string>{"HOME"}},
                   {"service_entrypoint", spec.service},
                   {"authority_effect", "NONE"},
                   {"House_reads", Json::array()},
                   {"House_writes", Json::array()},
                   {"network_hosts", Json::array()},
                   {"secrets", Json::array()},
                   {"filesystem_scope", Json::array()},
                   {"Mirell_access", "NONE"},
                   {"permissions", spec.permissions},
                   {"dependencies", spec.dependencies},
                   {"state_schema", "TEST_STATE_V1"},
                   {"lifecycle_schema", "TOLVA_MODULE_LIFECYCLE_V1"},
                   {"files", files}};
  manifest["module_sha256"] = base::module_sha256(manifest).value();
  return manifest;
}

inline std::string canonical(const Json& value) { return base::canonical_json(value).value(); }

// Writes a module folder (folders 0755, files 0644) and answers its manifest value.
inline Json write_module(const std::filesystem::path& catalogue, const ModuleSpec& spec) {
  const auto folder = catalogue / spec.id;
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  for (const auto& [path, bytes] : spec.files) {
    auto target = folder / path;
    std::filesystem::create_directories(target.parent_path());
    for (auto p = target.parent_path(); p != folder; p = p.parent_path()) ::chmod(p.c_str(), 0755);
    write_file(target, bytes, path == spec.service ? 0755 : 0644);
  }
  Json manifest = manifest_of(spec);
  write_file(folder / "module.json", canonical(manifest), 0644);
  return manifest;
}

inline Json catalogue_row(const Json& manifest) {
  return Json{{"module_id", manifest["module_id"]},
              {"module_version", manifest["module_version"]},
              {"module_sha256", manifest["module_sha256"]}};
}

inline void write_catalogue(const std::filesystem::path& catalogue, const std::vector<Json>& manifests) {
  Json rows = Json::array();
  for (const auto& manifest : manifests) rows.push_back(catalogue_row(manifest));
  write_file(catalogue / "registry.json", canonical(Json{{"schema", "TOLVA_MODULE_CATALOGUE_V1"}, {"modules", rows}}),
             0644);
}

// A temp folder with a catalogue folder "catalogue" (0755) and a registry root "data/constellation".
class CatalogueFixture : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directory(catalogue());
    ::chmod(catalogue().c_str(), 0755);
  }

  std::filesystem::path catalogue() const { return temp.path() / "catalogue"; }
  std::filesystem::path data() const { return temp.path() / "data"; }
  std::filesystem::path root() const { return data() / "constellation"; }

  // Writes the modules and a catalogue listing them all.
  std::vector<Json> build(const std::vector<ModuleSpec>& specs) {
    std::vector<Json> manifests;
    for (const auto& spec : specs) manifests.push_back(write_module(catalogue(), spec));
    write_catalogue(catalogue(), manifests);
    return manifests;
  }

  Registry open_registry() {
    auto registry = Registry::open(catalogue(), root());
    EXPECT_TRUE(registry.has_value()) << (registry ? "" : registry.error());
    return std::move(registry.value());
  }

  TempDir temp;
};

// A receipt of the module for `append` to complete.
inline Receipt receipt_for(const Json& manifest, std::string event, std::string state, std::string health,
                           std::uint64_t instance, std::vector<std::string> permissions = {}, bool removed = false) {
  Receipt r;
  r.module_id = manifest["module_id"];
  r.module_version = manifest["module_version"];
  r.module_sha256 = manifest["module_sha256"];
  r.instance = instance;
  r.event = std::move(event);
  r.state = std::move(state);
  r.health = std::move(health);
  r.permissions = std::move(permissions);
  r.removed = removed;
  return r;
}

// Every receipt of the root's journal in file order, read from the file as it stands (not verified).
inline std::vector<Receipt> journal_receipts(const std::filesystem::path& root) {
  std::vector<Receipt> out;
  const std::string text = read_file(root / "receipts.jsonl");
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto value = base::parse_strict_value(rest.substr(0, end));
    EXPECT_TRUE(value.has_value());
    if (!value) break;
    auto receipt = constellation::receipt_from_value(*value);
    EXPECT_TRUE(receipt.has_value());
    if (!receipt) break;
    out.push_back(std::move(*receipt));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Appends receipts in one locked operation; each must be accepted.
inline void record(Registry& registry, const std::vector<Receipt>& receipts) {
  auto lock = constellation::lock_registry(registry.registry_root);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  auto state = constellation::load_journal(registry);
  ASSERT_TRUE(state.has_value()) << state.error();
  for (const auto& receipt : receipts) {
    auto stored = constellation::append(registry, *state, receipt);
    ASSERT_TRUE(stored.has_value()) << receipt.event << " " << receipt.state << ": " << stored.error();
  }
}

// The receipts that take a fresh module to `target` ("PERMISSIONS", "BOUND", "READY", "ACTIVE", "QUIET" or
// "DISCONNECTED"), binding the manifest's declared permissions.
inline std::vector<Receipt> line_to(const Json& manifest, const std::string& target, std::uint64_t instance = 1) {
  std::vector<std::string> declared = manifest["permissions"];
  std::sort(declared.begin(), declared.end());
  std::vector<Receipt> out;
  out.push_back(receipt_for(manifest, "INSTALL", "VERIFIED", "VERIFIED", instance));
  out.push_back(receipt_for(manifest, "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS", instance));
  if (target == "PERMISSIONS") return out;
  out.push_back(receipt_for(manifest, "BIND", "BOUND", "BOUND", instance, declared));
  if (target == "BOUND") return out;
  out.push_back(receipt_for(manifest, "TRANSITION", "READY", "RUNNING", instance, declared));
  if (target == "READY") return out;
  out.push_back(receipt_for(manifest, "TRANSITION", "ACTIVE", "RUNNING", instance, declared));
  if (target == "ACTIVE") return out;
  out.push_back(receipt_for(manifest, "TRANSITION", "QUIET", "RUNNING", instance, declared));
  if (target == "QUIET") return out;
  out.push_back(receipt_for(manifest, "TRANSITION", "DISCONNECTED", "STOPPED", instance, declared));
  return out;
}

// Whether a second process can take an exclusive flock on the file right now.
inline bool lockable_elsewhere(const std::filesystem::path& path) {
  const char* name = path.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exit: the test process may run threads.
    int fd = ::open(name, O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace tolva::testing
