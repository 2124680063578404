#pragma once

// Shared by the suites of the lite move: a data home holding the free and the lite channel's folders
// (each with its own device record), a state home, the lite folder set, and a populated free channel
// whose stores are written by the stores' own code and whose records archive is built by the real
// python3.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "src/base/child_process.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/family/family_store.hpp"
#include "src/house_client/unix_private.hpp"
#include "src/local_stores/onboarding_request.hpp"
#include "src/local_stores/profile_request.hpp"
#include "src/migration/channel_migration.hpp"
#include "src/migration/migration_receipt.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

inline constexpr std::string_view kFreeDevice = "dev-0f0f0f0f";
inline constexpr std::string_view kLiteDevice = "dev-1e1e1e1e";

// The resource folder the build lays out beside the program (real records scripts and interpreter).
inline std::filesystem::path built_resources() { return std::filesystem::path(TOLVA_BINARY_DIR) / "resources"; }

// Writes a records.sqlite3 with three conversations into `store` (made 0700) with the real python3.
inline void make_records_archive(const std::filesystem::path& store) {
  std::filesystem::create_directories(store);
  ::chmod(store.c_str(), 0700);
  base::ChildSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-I", "-B", std::string(TOLVA_SOURCE_DIR) + "/tests/records/make_archive.py",
               (store / "records.sqlite3").native()};
  spec.stdout_mode = base::StdioMode::Null;
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status.has_value() && status->success());
}

class LiteHome {
 public:
  LiteHome() {
    for (const auto& folder : {data(), free_root(), lite_root()}) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    write_device(free_root(), kFreeDevice);
    write_device(lite_root(), kLiteDevice);
    channel::LayoutEnvironment env{temp_.path().string(), data().string(), (temp_ / "state").string(),
                                   (temp_ / "cache").string()};
    auto layout = channel::channel_layout(lite_root(), env, true);
    EXPECT_TRUE(layout.has_value());
    if (layout) layout_ = *layout;
    EXPECT_TRUE(channel::ensure_layout_directories(layout_).has_value());
  }

  const std::filesystem::path& temp() const { return temp_.path(); }
  std::filesystem::path data() const { return temp_ / "data"; }
  std::filesystem::path free_root() const { return data() / "home.brask.tolva.free"; }
  std::filesystem::path lite_root() const { return data() / "home.brask.tolva.lite"; }
  std::filesystem::path free_state_root() const { return temp_ / "state" / "brask-tolva" / "free"; }
  const channel::TwinLocal& layout() const { return layout_; }
  std::filesystem::path receipt() const { return lite_root() / "migrated-from-free.json"; }
  std::filesystem::path marker() const { return lite_root() / "migrated-from-free.done"; }

  migration::MigrationInputs inputs() const {
    migration::MigrationInputs in;
    in.lite = true;
    in.lite_root = lite_root();
    in.layout = layout_;
    in.device_id = std::string(kLiteDevice);
    in.resource_folder = built_resources();
    in.leftovers = {.core_state = core_setup::is_state_temp_name, .house_private = house::is_private_temp_name};
    return in;
  }

  static void write_device(const std::filesystem::path& root, std::string_view id) {
    write_file(root / "device.json", "{\n  \"device_id\": \"" + std::string(id) + "\"\n}", 0600);
  }

  // The free channel as an owner leaves it: the three stores written by their own code, a records
  // archive, a plain owner file at the top of its folder and one in its state folder.
  void populate_free() {
    {
      auto lock = family::lock_family_store(free_root());
      ASSERT_TRUE(lock.has_value()) << lock.error();
      auto data = family::read_family_document(*lock, kFreeDevice);
      ASSERT_TRUE(data.has_value()) << data.error();
      (*data)["mail_scope"] = "owner";
      ASSERT_TRUE(family::write_family_document(*lock, kFreeDevice, *data).has_value());
    }
    const base::Json save{{"op", "save"}, {"expected_generation", 0}, {"phase", "welcome"}, {"sub", "review"},
                          {"preferences", base::Json::object()}};
    auto onboarding = local_stores::onboarding_request(free_root().string(), kFreeDevice, save);
    ASSERT_TRUE(onboarding.has_value()) << onboarding.error();
    const base::Json allow{{"op", "allow"}, {"expected_generation", 0},
                           {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}};
    auto profile = local_stores::local_profile_request(free_root().string(), kFreeDevice, allow);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    make_records_archive(free_root() / "local-records-v1");
    write_file(free_root() / "route_forever.json", "{}", 0600);
    std::filesystem::create_directories(free_state_root());
    ::chmod(free_state_root().c_str(), 0700);
    write_file(free_state_root() / "sessions.json", "[1,2,3]", 0600);
  }

 private:
  TempDir temp_;
  channel::TwinLocal layout_;
};

// The mail transfer's import half as a stand-in for "nothing to carry" (the job ends ABSENT) and a store
// that matches.
inline migration::TypedMailHooks absent_mail() {
  migration::TypedMailHooks hooks;
  hooks.run = [](const migration::TypedMailStep& step) -> Result<bool> {
    step.receipt["typed_mail"] = base::Json{{"state", "ABSENT"}, {"terminal_receipt", {{"outcome", "ABSENT"}}}};
    if (auto ok = migration::write_migration_receipt(step.receipt_path, step.receipt); !ok) {
      return std::unexpected(ok.error());
    }
    return true;
  };
  hooks.verify_completed = [](const auto&, const auto&, const base::Json&) -> Status { return {}; };
  return hooks;
}

// The value of a JSON file; one that does not parse fails the current test.
inline base::Json read_json(const std::filesystem::path& path) {
  auto parsed = base::parse_general_json(read_file(path));
  EXPECT_TRUE(parsed.has_value()) << path;
  return parsed ? *parsed : base::Json();
}

}  // namespace tolva::testing
