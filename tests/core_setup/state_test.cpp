// The state file on disk: custody of the folder and file, the size limit, reading and writing by rename,
// the advisory lock, and the setup-complete gate.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "src/core_setup/core_setup.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using core_setup::Core;
using core_setup::CoreSetup;
using core_setup::StateRead;
using core_setup::check_core_folder;
using core_setup::core_state_equal;
using core_setup::default_core_state;
using core_setup::lock_state;
using core_setup::read_state;
using core_setup::require_setup_complete;
using core_setup::save_core;
using core_setup::setup_complete;
using core_setup::write_state;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::json_of;
using testing::TempDir;

constexpr bool kRoot = true;

bool running_as_root() { return ::geteuid() == 0; }

// A core folder with mode 0700 inside a fresh temp folder.
struct CoreFolder {
  TempDir temp;
  fs::path folder = temp / "core";
  CoreFolder() { ::mkdir(folder.c_str(), 0700); }
  fs::path state() const { return folder / "state.json"; }
  CoreSetup setup(bool strict = true) const { return CoreSetup{folder, strict}; }
  void write(const std::string& text, unsigned mode = 0600) const { testing::write_file(state(), text, mode); }
};

std::string outcome(const Result<std::optional<StateRead>>& read) {
  if (!read) return read.error();
  return *read ? "read" : "none";
}

std::string outcome(const Result<bool>& gate) {
  if (!gate) return gate.error();
  return *gate ? "complete" : "not complete";
}

std::string text_of_depth(int depth) {
  // Top object (1), bundled (2), the entry (3), then arrays in its extra member.
  Json doc = testing::complete_state();
  doc["phase"] = "WELCOME";
  doc["machine"] = nullptr;
  std::string text = base::compact_json(doc);
  std::string nested = std::string(static_cast<std::size_t>(depth - 3), '[') + std::string(depth - 3, ']');
  std::string marker = R"("verified":true)";
  text.insert(text.find(marker) + marker.size(), R"(,"zz":)" + nested);
  return text;
}

TEST(CoreStateRead, SizeLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::string want;
  };
  const Case kCases[] = {
      {"exactly 131,072 bytes", 131'072, "read"},
      {"131,073 bytes", 131'073, "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    std::string text = base::compact_json(testing::complete_state());
    text.resize(c.size, ' ');  // white space after the value is allowed
    core.write(text);
    EXPECT_EQ(outcome(read_state(core.setup())), c.want);
  }
}

TEST(CoreStateRead, Texts) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  Json duplicate_last = testing::complete_state();
  std::string duplicated = base::compact_json(duplicate_last);
  duplicated.insert(1, R"("phase":"NOPE",)");  // the later "phase" wins
  const Case kCases[] = {
      {"sound", base::compact_json(testing::complete_state()), "read"},
      {"pretty printed", base::pretty_json(testing::complete_state()), "read"},
      {"not JSON", "{\"array\":", "CORE_STATE_CORRUPT"},
      {"trailing text", base::compact_json(testing::complete_state()) + " x", "CORE_STATE_CORRUPT"},
      {"empty file", "", "CORE_STATE_CORRUPT"},
      {"repeated key keeps the last value", duplicated, "read"},
      {"depth 127", text_of_depth(127), "read"},
      {"depth 128", text_of_depth(128), "CORE_STATE_CORRUPT"},
      {"an extra member in selection", [] {
         Json doc = testing::complete_state();
         doc["selection"]["note"] = "x";
         return base::compact_json(doc);
       }(),
       "CORE_STATE_CORRUPT"},
      {"DISCLOSURES_ACCEPTED with nothing bundled", [] {
         Json doc = testing::complete_state();
         doc["phase"] = "DISCLOSURES_ACCEPTED";
         doc["bundled"] = Json::array();
         return base::compact_json(doc);
       }(),
       "CORE_STATE_CORRUPT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    core.write(c.text);
    EXPECT_EQ(outcome(read_state(core.setup())), c.want);
  }
}

TEST(CoreStateRead, Custody) {
  struct Case {
    const char* name;
    bool needs_root;
    // Prepares the temp folder and answers the core folder to read.
    std::function<fs::path(const fs::path& temp)> prepare;
    std::string want;
  };
  const std::string sound = base::compact_json(testing::complete_state());
  auto folder_with = [sound](const fs::path& temp, unsigned mode) {
    fs::path folder = temp / "core";
    ::mkdir(folder.c_str(), 0700);
    testing::write_file(folder / "state.json", sound, mode);
    return folder;
  };
  const Case kCases[] = {
      {"sound file", false, [&](const fs::path& t) { return folder_with(t, 0600); }, "read"},
      {"missing folder", false, [](const fs::path& t) { return t / "core"; }, "none"},
      {"missing parent folders", false, [](const fs::path& t) { return t / "a" / "b" / "core"; }, "none"},
      {"missing file", false,
       [](const fs::path& t) {
         ::mkdir((t / "core").c_str(), 0700);
         return t / "core";
       },
       "none"},
      {"file mode 0644", false, [&](const fs::path& t) { return folder_with(t, 0644); }, "CORE_STATE_CUSTODY"},
      {"file mode 0400", false, [&](const fs::path& t) { return folder_with(t, 0400); }, "CORE_STATE_CUSTODY"},
      {"file is a symbolic link", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         fs::rename(folder / "state.json", folder / "real.json");
         fs::create_symlink("real.json", folder / "state.json");
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"file with two links", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         fs::create_hard_link(folder / "state.json", t / "other.json");
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"file is a folder", false,
       [](const fs::path& t) {
         ::mkdir((t / "core").c_str(), 0700);
         ::mkdir((t / "core" / "state.json").c_str(), 0600);
         return t / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"file owned by another user", kRoot,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         EXPECT_EQ(::chown((folder / "state.json").c_str(), 65534, 65534), 0);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder mode 0755", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         ::chmod(folder.c_str(), 0755);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder owned by another user", kRoot,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"folder is a symbolic link", false,
       [&](const fs::path& t) {
         fs::path folder = folder_with(t, 0600);
         fs::rename(folder, t / "real");
         fs::create_symlink(t / "real", folder);
         return folder;
       },
       "CORE_STATE_CUSTODY"},
      {"an ancestor is a symbolic link", false,
       [&](const fs::path& t) {
         ::mkdir((t / "real").c_str(), 0700);
         folder_with(t / "real", 0600);
         fs::create_symlink(t / "real", t / "link");
         return t / "link" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"a missing folder below a symbolic link", false,
       [](const fs::path& t) {
         ::mkdir((t / "real").c_str(), 0700);
         fs::create_symlink(t / "real", t / "link");
         return t / "link" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"an ancestor is a file", false,
       [](const fs::path& t) {
         testing::write_file(t / "file", "x");
         return t / "file" / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"relative path", false, [](const fs::path&) { return fs::path("core"); }, "CORE_STATE_CUSTODY"},
      {"a .. component", false,
       [&](const fs::path& t) {
         folder_with(t, 0600);
         return t / "x" / ".." / "core";
       },
       "CORE_STATE_CUSTODY"},
      {"a . component", false,
       [&](const fs::path& t) {
         folder_with(t, 0600);
         return t / "." / "core";
       },
       "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !running_as_root()) continue;
    TempDir temp;
    fs::path folder = c.prepare(temp.path());
    EXPECT_EQ(outcome(read_state(CoreSetup{folder, true})), c.want);
    // The gate reports the same and, like the reader, creates nothing.
    std::string gate = outcome(setup_complete(CoreSetup{folder, true}));
    EXPECT_EQ(gate, c.want == "read" ? "complete" : c.want == "none" ? "not complete" : c.want);
  }
  TempDir temp;
  EXPECT_EQ(outcome(read_state(CoreSetup{temp / "a" / "core", true})), "none");
  EXPECT_FALSE(fs::exists(temp / "a"));
}

TEST(CoreStateWrite, KeysInByteOrderAndPrivateFile) {
  CoreFolder core;
  base::FakeClock clock;
  Core record = default_core_state();
  ASSERT_TRUE(save_core(core.folder, record, clock).has_value());
  std::string text = testing::read_file(core.state());
  EXPECT_EQ(text,
            R"({"array":{"devices":[],"mode":"LOCAL_ONLY"},"bundled":[],)"
            R"("commerce":{"reason":"ENTITLEMENT_ADAPTER_UNAVAILABLE","state":"HOLD"},"machine":null,)"
            R"("phase":"WELCOME","schema":"TOLVA_CORE_ONBOARDING_V1",)"
            R"("selection":{"product":"APP","segment":"PERSONAL","tier":"starter"}})");
  struct stat st {};
  ASSERT_EQ(::stat(core.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  // Only state.json is left in the folder: the temporary file was renamed.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(core.folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  auto read = read_state(core.setup());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_TRUE(core_state_equal((*read)->core, record));
  EXPECT_EQ(base::compact_json((*read)->document), text);
}

TEST(CoreStateWrite, Refusals) {
  struct Case {
    const char* name;
    Json document;
    std::string want;
  };
  // A sound document whose compact text is exactly `size` bytes long, padded with permission texts.
  auto of_size = [](std::size_t size) {
    Json doc = testing::complete_state();
    Json& permissions = doc["bundled"][0]["permissions"];
    // Each item adds its length and three bytes (two quotation marks and a comma).
    std::size_t length = base::compact_json(doc).size();
    while (size - length > 512) {
      permissions.push_back(std::string(250, 'p'));
      length += 253;
    }
    std::size_t left = size - length - 6;
    permissions.push_back(std::string(left / 2, 'q'));
    permissions.push_back(std::string(left - left / 2, 'r'));
    return doc;
  };
  Json over = of_size(131'073);
  Json exact = of_size(131'072);
  EXPECT_EQ(base::compact_json(exact).size(), 131'072u);
  Json unsound = testing::complete_state();
  unsound["phase"] = "WELCOME";
  const Case kCases[] = {
      {"exactly 131,072 bytes", exact, ""},
      {"131,073 bytes", over, "CORE_STATE_STORAGE"},
      {"not a Core", json_of(R"({"schema":"x"})"), "CORE_STATE_CORRUPT"},
      {"fails the state check", unsound, "CORE_STATE_CORRUPT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    core.write("previous");
    auto written = write_state(core.folder, c.document);
    EXPECT_EQ(written ? "" : written.error(), c.want);
    // A refused write leaves the previous file as it was.
    if (!c.want.empty()) {
      EXPECT_EQ(testing::read_file(core.state()), "previous");
    } else {
      EXPECT_EQ(outcome(read_state(core.setup())), "read");
    }
  }
  CoreFolder core;
  ::chmod(core.folder.c_str(), 0500);
  if (!running_as_root()) {
    EXPECT_EQ(write_state(core.folder, testing::complete_state()).error(), "CORE_STATE_STORAGE");
  }
  EXPECT_EQ(write_state(core.temp / "missing", testing::complete_state()).error(), "CORE_STATE_STORAGE");
}

TEST(CoreFolderCheck, CreatesPrivateFolders) {
  TempDir temp;
  fs::path folder = temp / "a" / "b" / "core";
  EXPECT_EQ(check_core_folder(folder, false), false);
  EXPECT_FALSE(fs::exists(temp / "a"));
  EXPECT_EQ(check_core_folder(folder, true), true);
  for (const fs::path& made : {temp / "a", temp / "a" / "b", folder}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(check_core_folder(fs::path(folder.native() + "/"), false), true);
}

TEST(CoreStateLock, BusyAfterTwoHundredTries) {
  CoreFolder core;
  base::FakeClock clock;
  auto first = lock_state(core.folder, clock);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto start = clock.monotonic_now();
  auto second = lock_state(core.folder, clock);
  EXPECT_EQ(second ? "locked" : second.error(), "CORE_BUSY");
  EXPECT_EQ(clock.monotonic_now() - start, std::chrono::milliseconds(2000));  // 200 pauses of 10 ms
  first = fail("released");
  EXPECT_TRUE(lock_state(core.folder, clock).has_value());

  struct stat st {};
  ASSERT_EQ(::lstat((core.folder / "state.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(CoreStateLock, HeldByAnotherProcess) {
  CoreFolder core;
  testing::StateLockHolder holder(core.folder);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_EQ(holder.ready(), 'y');
  base::FakeClock clock;
  auto busy = lock_state(core.folder, clock);
  EXPECT_EQ(busy ? "locked" : busy.error(), "CORE_BUSY");
  holder.release();
  EXPECT_TRUE(lock_state(core.folder, clock).has_value());
}

TEST(CoreStateLock, Custody) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    std::string want;
  };
  const Case kCases[] = {
      {"created when missing", [](const fs::path&) {}, "locked"},
      {"mode 0644", [](const fs::path& f) { testing::write_file(f / "state.lock", "", 0644); }, "CORE_STATE_CUSTODY"},
      {"symbolic link",
       [](const fs::path& f) {
         testing::write_file(f / "real.lock", "", 0600);
         fs::create_symlink("real.lock", f / "state.lock");
       },
       "CORE_STATE_CUSTODY"},
      {"two links",
       [](const fs::path& f) {
         testing::write_file(f / "state.lock", "", 0600);
         fs::create_hard_link(f / "state.lock", f / "other.lock");
       },
       "CORE_STATE_CUSTODY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    c.prepare(core.folder);
    base::FakeClock clock;
    auto lock = lock_state(core.folder, clock);
    EXPECT_EQ(lock ? "locked" : lock.error(), c.want);
  }
}

TEST(SetupCompleteGate, StrictSelection) {
  struct Case {
    const char* name;
    const char* phase;
    const char* selection;
    const char* offer;  // JSON text or nullptr
    bool strict;
    std::string want;
  };
  const char* standard = R"({"product":"APP","segment":"PERSONAL","tier":"starter"})";
  const char* os = R"({"product":"OS","segment":"PERSONAL","tier":"starter"})";
  const char* plus = R"({"product":"APP","segment":"PERSONAL","tier":"plus"})";
  const char* business = R"({"product":"APP","segment":"SMALL_BUSINESS","tier":"starter"})";
  const char* application = R"({"id":"APPLICATION","diagnostic_consent":null})";
  const Case kCases[] = {
      {"strict, COMPLETE, standard selection", "COMPLETE", standard, nullptr, true, "complete"},
      {"strict, COMPLETE, standard selection and offer", "COMPLETE", standard, application, true, "complete"},
      {"strict, DISCLOSURES_ACCEPTED", "DISCLOSURES_ACCEPTED", standard, nullptr, true, "not complete"},
      {"strict, ARRAY_REVIEWED", "ARRAY_REVIEWED", standard, nullptr, true, "not complete"},
      {"strict, COMPLETE, product OS", "COMPLETE", os, nullptr, true, "not complete"},
      {"strict, COMPLETE, OS with an APP offer", "COMPLETE", os, application, true, "not complete"},
      {"strict, COMPLETE, tier plus", "COMPLETE", plus, nullptr, true, "not complete"},
      {"strict, COMPLETE, segment SMALL_BUSINESS", "COMPLETE", business, nullptr, true, "not complete"},
      {"not strict, COMPLETE, product OS", "COMPLETE", os, nullptr, false, "complete"},
      {"not strict, DEVICE_CHECKED", "DEVICE_CHECKED", standard, nullptr, false, "not complete"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CoreFolder core;
    Json doc = testing::complete_state();
    doc["phase"] = c.phase;
    doc["selection"] = json_of(c.selection);
    if (c.offer) doc["offer"] = json_of(c.offer);
    core.write(base::compact_json(doc));
    EXPECT_EQ(outcome(setup_complete(core.setup(c.strict))), c.want);
    auto required = require_setup_complete(core.setup(c.strict));
    EXPECT_EQ(required ? "complete" : required.error(),
              c.want == "complete" ? "complete" : std::string("CORE_SETUP_INCOMPLETE"));
    EXPECT_EQ(outcome(read_state(core.setup(c.strict))), "read");
  }
}

TEST(SetupCompleteGate, MissingAndUnreadable) {
  CoreFolder core;
  EXPECT_EQ(outcome(setup_complete(core.setup())), "not complete");
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_SETUP_INCOMPLETE");
  core.write(base::compact_json(testing::complete_state()), 0644);
  EXPECT_EQ(outcome(setup_complete(core.setup())), "CORE_STATE_CUSTODY");
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_STATE_CUSTODY");
  core.write("{", 0600);
  EXPECT_EQ(require_setup_complete(core.setup()).error(), "CORE_STATE_CORRUPT");
  // The gate takes no lock: a held lock does not keep it from answering.
  core.write(base::compact_json(testing::complete_state()), 0600);
  base::FakeClock clock;
  auto lock = lock_state(core.folder, clock);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(require_setup_complete(core.setup()).has_value());
}

}  // namespace
}  // namespace tolva
