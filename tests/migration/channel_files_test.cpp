// The one-level copy of the free channel's plain files, the scans for data the move cannot carry, and the
// lite channel's content check, including a temporary file left by a save that was killed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/house_client/unix_private.hpp"
#include "src/migration/channel_files.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/staged_save.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using migration::channel_has_local_data;
using migration::copy_channel_files;
using migration::kApplicationFolderSkipList;
using migration::kFreeStateSkipList;
using migration::kStateEmptyOnlyFolders;
using migration::scan_for_unhandled_data;
using migration::tree_holds_content;
using testing::ChannelFolders;
using testing::make_folder;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Giving a file to another user with chown normally needs root, so CopyTable asks this before it
// runs the cases that do so.
bool is_root() { return ::geteuid() == 0; }

// The temporary names of the channel's store writers, as the program passes them to the move.
const migration::StoreLeftovers kLeftovers{.core_state = core_setup::is_state_temp_name,
                                           .house_private = house::is_private_temp_name};
// Digits for temporary names that must match in full: 48 after "family-write-", ".tmp-onboarding-"
// and ".tmp-local-profile-", 32 after ".tolva-private-". Some cases cut one digit off the 32 to
// get a name that counts as data.
const std::string kHex48(48, '7');
const std::string kHex32(32, 'c');

TEST(ChannelFileCopy, CopyTable) {
  struct Case {
    const char* name;
    // Fills the free folder and, where the case needs an earlier file there, the lite folder,
    // before the copy runs.
    std::function<void(const fs::path& from, const fs::path& to)> make;
    const char* want;                      // nullptr: success
    // A file that is already there with the same bytes is not counted, nor is the old file that is
    // set aside.
    std::uint64_t count;                   // files written on success
    std::set<std::string> destination;     // the destination's names afterwards (".premig-" names as "*premig*")
  };
  const Case cases[] = {
      {"two plain files", [](const fs::path& f, const fs::path&) {
         write_file(f / "drafts.json", "[]");
         // Mode 0644 at the source lets the mode check further down prove that the copy gets 0600
         // and does not inherit the source's mode.
         write_file(f / "route_forever.json", "{}", 0644);
       }, nullptr, 2, {"drafts.json", "route_forever.json"}},
      {"skipped names stay behind", [](const fs::path& f, const fs::path&) {
         write_file(f / "device.json", "{}");
         write_file(f / "family.json", "{}");
         // A filled sub-folder would normally stop the copy, as "cache" does below; a name on the
         // skip list is passed over before that rule applies.
         make_folder(f / "gmail");
         write_file(f / "gmail" / "accounts.json", "{}");
         write_file(f / "notes.txt", "n");
       }, nullptr, 1, {"notes.txt"}},
      {"a symbolic link is neither copied nor refused", [](const fs::path& f, const fs::path&) {
         write_file(f / "real", "r");
         // Had the copy followed the link, a file named "link" would turn up in the destination
         // and the comparison of names would fail.
         fs::create_symlink("/etc/passwd", f / "link");
       }, nullptr, 1, {"real"}},
      {"a named pipe is skipped", [](const fs::path& f, const fs::path&) {
         // A plain blocking open of a pipe without a writer would hang, so the copy has to find
         // out the type of an entry before it tries to read it.
         ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
         write_file(f / "a", "a");
       }, nullptr, 1, {"a"}},
      {"the same bytes are neither rewritten nor counted", [](const fs::path& f, const fs::path& t) {
         write_file(f / "a", "same");
         write_file(t / "a", "same");
       }, nullptr, 0, {"a"}},
      {"other bytes are set aside first", [](const fs::path& f, const fs::path& t) {
         // The lite channel's own bytes survive under a ".premig-" name, while "a" takes the free
         // channel's bytes. Only the new "a" is counted.
         write_file(f / "a", "free");
         write_file(t / "a", "lite");
       }, nullptr, 1, {"a", "*premig*"}},
      {"a file of exactly 256 MiB", [](const fs::path& f, const fs::path&) {
         write_file(f / "big", "");
         // 256 x 1,048,576 = 268,435,456 bytes is still accepted. Resizing sets the length without
         // writing the content out, which keeps the case cheap.
         fs::resize_file(f / "big", 268435456);
       }, nullptr, 1, {"big"}},
      {"one byte more", [](const fs::path& f, const fs::path&) {
         write_file(f / "big", "");
         fs::resize_file(f / "big", 268435457);
       }, "TWIN_MIGRATION_UNSAFE", 0, {}},
      {"two links", [](const fs::path& f, const fs::path&) {
         write_file(f / "a", "a");
         // A second hard link means that the same file can be changed through another name, so it
         // is refused even though both names lie in this folder.
         fs::create_hard_link(f / "a", f / "b");
       }, "TWIN_MIGRATION_UNSAFE", 0, {}},
      {"a file of another owner", [](const fs::path& f, const fs::path&) {
         write_file(f / "a", "a");
         ASSERT_EQ(::chown((f / "a").c_str(), 65534, 65534), 0);
       }, "TWIN_MIGRATION_UNSAFE", 0, {}},
      {"a pipe of another owner", [](const fs::path& f, const fs::path&) {
         ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
         // The caller's own pipe was merely skipped above. The refusal here shows that the owner
         // is checked before the type decides whether to pass an entry over.
         ASSERT_EQ(::chown((f / "pipe").c_str(), 65534, 65534), 0);
       }, "TWIN_MIGRATION_UNSAFE", 0, {}},
      {"a sub-folder it cannot carry", [](const fs::path& f, const fs::path&) { make_folder(f / "cache"); },
       "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED", 0, {}},
      {"the family's and the House client's temporaries stay behind", [](const fs::path& f, const fs::path&) {
         // The first two names match a writer's pattern in full and stay behind. The third has
         // ".json" after its 48 digits, so it is an ordinary file and the one that is copied.
         write_file(f / ("family-write-" + kHex48), "{}");
         write_file(f / (".tolva-private-" + kHex32 + ".tmp"), "{}");
         write_file(f / ("family-write-" + kHex48 + ".json"), "{}");
       }, nullptr, 1, {"family-write-" + kHex48 + ".json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name decides this, so a new case that calls chown must also have "another owner"
    // in its name, or it will fail for ordinary users.
    if ((std::string_view(c.name).find("another owner") != std::string_view::npos) && !is_root()) continue;
    ChannelFolders folders;
    c.make(folders.free_root(), folders.lite_root());
    std::vector<std::string> quarantined;
    // The empty set before the last argument means that no sub-folder is tolerated for being
    // empty, which is why the empty "cache" is refused.
    auto copied = copy_channel_files(folders.free_root(), folders.lite_root(), kApplicationFolderSkipList,
                                     quarantined, {}, [](std::string_view n) { return kLeftovers.at_top(n); });
    if (c.want != nullptr) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), c.want);
      // A refused case ends here: its count and its destination names are not compared.
      continue;
    }
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, c.count);
    std::set<std::string> names;
    for (const auto& name : names_in(folders.lite_root())) {
      // The numbers in a set-aside name differ from run to run, so a fixed marker takes its place;
      // the real form is matched below.
      names.insert(name.find(".premig-") != std::string::npos ? "*premig*" : name);
    }
    EXPECT_EQ(names, c.destination);
    for (const auto& name : names_in(folders.lite_root())) {
      if (name.find(".premig-") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(a\.premig-[0-9]+-[0-9]+)"))) << name;
        EXPECT_EQ(read_file(folders.lite_root() / name), "lite");
        // The list holds the name the file had before it was set aside, not its new ".premig-"
        // name.
        EXPECT_EQ(quarantined, (std::vector<std::string>{"a"}));
        continue;
      }
      // Every copy is a private file with the source's bytes.
      EXPECT_EQ(testing::mode_of(folders.lite_root() / name), 0600u) << name;
      EXPECT_EQ(fs::file_size(folders.lite_root() / name), fs::file_size(folders.free_root() / name)) << name;
      // The size is compared for every copy but the bytes only for small ones, so that the 256 MiB
      // file is not read into memory twice.
      if (fs::file_size(folders.lite_root() / name) < 1024) {
        EXPECT_EQ(read_file(folders.lite_root() / name), read_file(folders.free_root() / name)) << name;
      }
    }
  }
}

TEST(ChannelFileCopy, StateFolderAcceptsOnlyEmptyRouteReceiptsAndExperiments) {
  ChannelFolders folders;
  const fs::path from = folders.temp() / "state-free";
  const fs::path to = folders.temp() / "state-lite";
  make_folder(from / "route-receipts");
  make_folder(from / "experiments");
  make_folder(from / "logs");
  // This file shows that "logs" is passed over by the skip list and not because it is empty,
  // unlike the two folders made first.
  write_file(from / "logs" / "x.log", "l");
  write_file(from / "transmit-drafts-v1.json", "{}");
  write_file(from / "kept.json", "{}");
  std::vector<std::string> quarantined;
  auto copied = copy_channel_files(from, to, kFreeStateSkipList, quarantined, kStateEmptyOnlyFolders);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, 1u);
  EXPECT_EQ(names_in(to), (std::set<std::string>{"kept.json"}));
  // The destination was made as a private folder.
  EXPECT_EQ(testing::mode_of(to), 0700u);

  // One entry is enough to turn the tolerated folder into a store that the copy cannot carry, and
  // the whole second call then fails.
  write_file(from / "route-receipts" / "r.json", "{}");
  auto refused = copy_channel_files(from, to, kFreeStateSkipList, quarantined, kStateEmptyOnlyFolders);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED");
}

// The routing writer's temporary in "route-receipts" and the drafts store's beside its file are leftovers:
// the scan finds no data, the copy neither refuses nor carries them. A name of another shape is data.
TEST(ChannelFileCopy, WritersTemporariesInTheStateFolderAreLeftovers) {
  struct Case {
    const char* name;
    // Relative to the state folder. An entry with a parent lies in "route-receipts"; the others
    // lie at the top.
    fs::path entry;
    // True if the name is not a writer's temporary. In "route-receipts" such a file makes the copy
    // refuse; at the top it is copied like any plain file.
    bool data;
  };
  const Case kCases[] = {
      {"a routing publication's temporary", fs::path("route-receipts") / (".tolva-private-" + kHex32 + ".tmp"), false},
      {"a routing name one digit short", fs::path("route-receipts") / (".tolva-private-" + kHex32.substr(1) + ".tmp"),
       true},
      {"a drafts write's temporary", ".transmit-4242-7", false},
      {"a drafts replacement's temporary", ".transmit-owned-4242-8", false},
      {"a drafts name without its counter", ".transmit-4242-", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    const fs::path from = folders.temp() / "state-free";
    const fs::path to = folders.temp() / "state-lite";
    make_folder(from / "route-receipts");
    // This name is on the state folder's skip list, so it adds nothing to the counts expected
    // below.
    write_file(from / "transmit-drafts-v1.json", "{}");
    write_file(from / c.entry, "{}");
    const bool in_folder = c.entry.has_parent_path();
    auto found = scan_for_unhandled_data(from, kFreeStateSkipList, kStateEmptyOnlyFolders, kLeftovers);
    ASSERT_TRUE(found) << found.error();
    // A file at the top is never data the move cannot carry; whether it is carried is the copy's answer.
    EXPECT_EQ(*found, in_folder && c.data);
    std::vector<std::string> quarantined;
    // The first predicate judges names at the top of the folder, the second names inside a
    // tolerated sub-folder. Without the second, a routing temporary would make "route-receipts"
    // count as filled.
    auto copied = copy_channel_files(
        from, to, kFreeStateSkipList, quarantined, kStateEmptyOnlyFolders,
        [](std::string_view n) { return kLeftovers.in_state(n); },
        [](std::string_view folder, std::string_view n) { return kLeftovers.in_store(folder, n); });
    if (in_folder && c.data) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), "TWIN_MIGRATION_TYPED_STORE_IMPORT_REQUIRED");
      continue;
    }
    ASSERT_TRUE(copied) << copied.error();
    // For example, ".transmit-4242-7" is left behind and gives 0, while ".transmit-4242-" lacks
    // its counter and gives 1.
    EXPECT_EQ(*copied, c.data ? 1u : 0u);
    // With nothing to carry, the destination may not have been made at all, and that counts as
    // holding no names.
    EXPECT_EQ(fs::exists(to) ? names_in(to).size() : 0u, c.data ? 1u : 0u);
  }
}

// A copy killed at any call leaves each destination file absent or complete, never torn.
TEST(ChannelFileCopy, ACopyKilledAtAnyCallLeavesNoTornFile) {
  ChannelFolders folders;
  write_file(folders.free_root() / "a.json", std::string(20000, 'a'));
  write_file(folders.free_root() / "b.json", std::string(30000, 'b'));
  // Only b.json has a rival in the lite folder, so the run covers both roads: a.json is simply
  // placed, while for b.json the old file is set aside first.
  write_file(folders.lite_root() / "b.json", "lite's own");
  testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        std::vector<std::string> quarantined;
        if (!copy_channel_files(folders.free_root(), folders.lite_root(), kApplicationFolderSkipList, quarantined,
                                {})) {
          return false;
        }
        ack("copied");
        return true;
      },
      [&](const testing::CrashPoint& point) {
        bool lite_b_kept = false;
        for (const auto& name : names_in(folders.lite_root())) {
          const std::string bytes = read_file(folders.lite_root() / name);
          if (name == "a.json" || name == "b.json") {
            // b.json may still hold the lite channel's bytes if the kill came before it was
            // replaced. a.json has no older version, so if it exists it must be complete.
            EXPECT_TRUE(bytes == read_file(folders.free_root() / name) || (name == "b.json" && bytes == "lite's own"))
                << name << " torn after call " << point.call;
          } else if (name.starts_with("b.json.premig-")) {
            EXPECT_EQ(bytes, "lite's own");
          } else {
            // Any other name must be recognisable as a staged save's temporary, because the
            // content check would otherwise take it for the user's data.
            EXPECT_TRUE(migration::is_staged_save_temp_name(name)) << name;
          }
          // The old bytes may sit under b.json or under its ".premig-" name, depending on how far
          // the copy got. At least one of them must hold them after every kill.
          if (bytes == "lite's own") lite_b_kept = true;
        }
        EXPECT_TRUE(lite_b_kept) << "the lite channel's own b.json was lost after call " << point.call;
        // Puts the lite folder back to its starting state, so that the next kill also meets an old
        // b.json and no leftovers.
        for (const auto& name : names_in(folders.lite_root())) fs::remove(folders.lite_root() / name);
        write_file(folders.lite_root() / "b.json", "lite's own");
      });
}

// Unlike the copy, which passes over links and pipes, the scan answers them with an error code. A
// "yes" is a successful scan that found something the move cannot carry.
TEST(UnhandledData, ScanTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> make;
    const char* want;  // "yes", "no" or a code
  };
  const Case cases[] = {
      {"plain files only", [](const fs::path& r) { write_file(r / "drafts.json", "[]"); }, "no"},
      {"a core folder with its own files", [](const fs::path& r) {
         make_folder(r / "core");
         write_file(r / "core" / "state.json", "{}");
         write_file(r / "core" / "state.lock", "");
       }, "no"},
      {"a core folder with one more file", [](const fs::path& r) {
         make_folder(r / "core");
         write_file(r / "core" / "state.json", "{}");
         // The file is empty, yet its name is not one the scan knows in "core", and that alone
         // makes it data.
         write_file(r / "core" / "extra", "");
       }, "yes"},
      {"an onboarding folder holding a folder named like its file", [](const fs::path& r) {
         // The right name is not enough: the entry must also be a file, since a folder could hide
         // anything beneath it.
         make_folder(r / "onboarding-v1" / "preferences.json");
       }, "yes"},
      {"each store folder with its own writer's temporary", [](const fs::path& r) {
         // Each temporary name is accepted in its own store's folder only; the next case puts the
         // onboarding name into the profile folder and gets "yes".
         make_folder(r / "core");
         write_file(r / "core" / ".state-4242-1700000000123456789", "{");
         make_folder(r / "onboarding-v1");
         write_file(r / "onboarding-v1" / (".tmp-onboarding-" + kHex48), "{");
         make_folder(r / "local-profile-v1");
         write_file(r / "local-profile-v1" / (".tmp-local-profile-" + kHex48), "{");
       }, "no"},
      {"a store folder with another store's temporary", [](const fs::path& r) {
         make_folder(r / "local-profile-v1");
         write_file(r / "local-profile-v1" / (".tmp-onboarding-" + kHex48), "{");
       }, "yes"},
      {"a folder named like a store's temporary", [](const fs::path& r) {
         make_folder(r / "core" / ".state-4242-1");
       }, "yes"},
      {"a profile folder with its own files", [](const fs::path& r) {
         make_folder(r / "local-profile-v1");
         write_file(r / "local-profile-v1" / "profile.json", "{}");
         write_file(r / "local-profile-v1" / ".profile.lock", "");
       }, "no"},
      {"a skipped folder it does not look into", [](const fs::path& r) {
         make_folder(r / "gmail" / "outgoing-v1");
       }, "no"},
      {"an unknown folder", [](const fs::path& r) { make_folder(r / "cache"); }, "yes"},
      {"transmit drafts at the top", [](const fs::path& r) { write_file(r / "transmit-drafts-v1.json", "{}"); },
       "yes"},
      {"a symbolic link", [](const fs::path& r) { fs::create_symlink("/tmp", r / "link"); },
       "TWIN_MIGRATION_UNSAFE"},
      {"a named pipe", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0600), 0); },
       "TWIN_MIGRATION_UNSAFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFolders folders;
    c.make(folders.free_root());
    auto found = scan_for_unhandled_data(folders.free_root(), kApplicationFolderSkipList, {}, kLeftovers);
    const std::string want = c.want;
    if (want == "yes" || want == "no") {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, want == "yes");
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), want);
    }
  }

  ChannelFolders folders;
  auto absent = scan_for_unhandled_data(folders.temp() / "missing", kFreeStateSkipList, kStateEmptyOnlyFolders);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  const fs::path state = folders.temp() / "state";
  make_folder(state / "route-receipts");
  // At the top of the application folder this name gave "yes" in the table. Here the state
  // folder's own skip list covers it.
  write_file(state / "transmit-drafts-v1.json", "{}");
  auto empty_only = scan_for_unhandled_data(state, kFreeStateSkipList, kStateEmptyOnlyFolders);
  ASSERT_TRUE(empty_only);
  EXPECT_FALSE(*empty_only);
  // Even an empty file fills the folder: the presence of an entry counts, not its size.
  write_file(state / "route-receipts" / "r", "");
  auto holding = scan_for_unhandled_data(state, kFreeStateSkipList, kStateEmptyOnlyFolders);
  ASSERT_TRUE(holding);
  EXPECT_TRUE(*holding);
  // A path that is a file and not a folder is an error, whereas the missing folder above was a
  // plain "no".
  auto file = scan_for_unhandled_data(state / "transmit-drafts-v1.json", {}, {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "TWIN_MIGRATION_UNSAFE");

  // This helper treats a missing folder as a failed read, so a caller that allows for absence has
  // to check for it beforehand.
  auto foreign_missing = migration::directory_has_foreign_entries(folders.temp() / "missing", "a", "b");
  ASSERT_FALSE(foreign_missing);
  EXPECT_EQ(foreign_missing.error(), "TWIN_MIGRATION_READ_FAILED");
}

// A fresh lite channel: its device record, core setup, an empty device lock and a log file.
struct LiteChannel {
  LiteChannel() {
    layout.app_data = folders.lite_root();
    layout.state_root = folders.temp() / "state" / "lite";
    // The records folder is named here but not made, so a channel without one must also pass as
    // fresh.
    layout.records_store = folders.temp() / "records";
    make_folder(layout.state_root / "logs");
    write_file(lite() / "device.json", R"({"device_id":"dev-lite"})");
    make_folder(lite() / "core");
    write_file(lite() / "core" / "state.json", "{}");
    // Passed over only as an empty, private file at the top. ContentTable gives it a byte, mode
    // 0644 or a place in a sub-folder, and each of these makes it data.
    write_file(lite() / ".device.lock", "", 0600);
    write_file(layout.state_root / "logs" / "x.log", "l");
  }
  fs::path lite() const { return folders.lite_root(); }
  // With the default empty path nothing is left out. A failed scan is recorded as a test failure
  // and returned as false, because there is then no value to read.
  bool has_data(const fs::path& left_out = {}) const {
    auto found = channel_has_local_data(lite(), layout, left_out, kLeftovers);
    EXPECT_TRUE(found) << found.error();
    return found && *found;
  }

  ChannelFolders folders;
  channel::TwinLocal layout;
};

// The baseline for ContentTable: since a fresh channel gives false, a true there comes from what
// the case added.
TEST(LiteContent, AFreshChannelHoldsNoData) { EXPECT_FALSE(LiteChannel().has_data()); }

TEST(LiteContent, ContentTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lite, const channel::TwinLocal& layout)> make;
    bool want;
  };
  const Case cases[] = {
      {"one extra file", [](const fs::path& l, const auto&) { write_file(l / "notes.txt", "n"); }, true},
      {"family.json alone", [](const fs::path& l, const auto&) { write_file(l / "family.json", "{}"); }, true},
      {"a device lock with a byte", [](const fs::path& l, const auto&) { write_file(l / ".device.lock", "1"); },
       true},
      {"a device lock with mode 0644", [](const fs::path& l, const auto&) {
         ::chmod((l / ".device.lock").c_str(), 0644);
       }, true},
      {"an empty drafts lock", [](const fs::path& l, const auto&) { write_file(l / ".drafts.lock", "", 0600); },
       false},
      {"an empty folder", [](const fs::path& l, const auto&) { make_folder(l / "empty" / "deeper"); }, false},
      {"a skipped name at depth", [](const fs::path& l, const auto&) {
         // "core" is passed over at any depth tried here, so the file in it goes unseen. The lock
         // names do not work that way: the case with ".device.lock" under "x" counts as data.
         make_folder(l / "x" / "core");
         write_file(l / "x" / "core" / "file", "f");
       }, false},
      {"a lock name below the top", [](const fs::path& l, const auto&) {
         make_folder(l / "x");
         write_file(l / "x" / ".device.lock", "", 0600);
       }, true},
      {"a file in the state folder", [](const fs::path&, const channel::TwinLocal& t) {
         write_file(t.state_root / "s.json", "{}");
       }, true},
      {"a file in the records store", [](const fs::path&, const channel::TwinLocal& t) {
         make_folder(t.records_store);
         write_file(t.records_store / "r", "{}");
       }, true},
      {"the receipt", [](const fs::path& l, const auto&) { write_file(l / "migrated-from-free.json", "{}"); },
       false},
      {"a leftover of our own staged save of the receipt", [](const fs::path& l, const auto&) {
         // The cut-off JSON is what a killed save can leave behind. The name marks the file as a
         // leftover, so its content need not be readable.
         write_file(l / ".mig-migrated-from-free.json-4242-0", R"({"schema":)");
       }, false},
      {"a leftover of our own staged save in the state folder", [](const fs::path&, const channel::TwinLocal& t) {
         write_file(t.state_root / ".mig-kept.json-4242-3", "{}");
       }, false},
      {"a file that only looks like one", [](const fs::path& l, const auto&) {
         // Has the ".mig-" prefix but not the two numbers at the end, so it is treated as the
         // user's file.
         write_file(l / ".mig-notes", "n");
       }, true},
      {"a folder with a leftover's name", [](const fs::path& l, const auto&) {
         make_folder(l / ".mig-x-1-2");
         // Only a file can be a leftover. The folder is searched like any other, and this inner
         // file is what makes the answer true.
         write_file(l / ".mig-x-1-2" / "inner", "i");
       }, true},
      {"a publication's temporary of the House client", [](const fs::path& l, const auto&) {
         write_file(l / (".tolva-private-" + kHex32 + ".tmp"), "{\"device_id\":");
       }, false},
      {"a family write's temporary", [](const fs::path& l, const auto&) {
         write_file(l / ("family-write-" + kHex48), "{");
       }, false},
      {"a name one hex digit short", [](const fs::path& l, const auto&) {
         write_file(l / (".tolva-private-" + kHex32.substr(1) + ".tmp"), "{");
       }, true},
      {"a House client temporary below the top", [](const fs::path& l, const auto&) {
         // The same name was ignored at the top of the channel; one level down it is data, because
         // the pattern is applied at the top only.
         make_folder(l / "x");
         write_file(l / "x" / (".tolva-private-" + kHex32 + ".tmp"), "{");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiteChannel fresh;
    c.make(fresh.lite(), fresh.layout);
    EXPECT_EQ(fresh.has_data(), c.want);
  }
  // The left-out path (a corrupt copy just written) is passed over in every scan.
  LiteChannel channel;
  write_file(channel.lite() / "migrated-from-free.json.corrupt-1-0", "x");
  // Without the left-out path the corrupt copy counts as data, which proves that the next answer
  // comes from the argument and not from the name.
  EXPECT_TRUE(channel.has_data());
  EXPECT_FALSE(channel.has_data(channel.lite() / "migrated-from-free.json.corrupt-1-0"));
}

// The fault this guards against: the first save of the receipt is killed after its temporary file was
// made, and the next start sees the lite channel as already in use, so no move would ever start.
TEST(LiteContent, AFirstReceiptSaveKilledAtAnyCallLeavesTheChannelEmpty) {
  LiteChannel channel;
  const fs::path lite = channel.lite();
  const fs::path receipt = lite / std::string(migration::kReceiptName);
  // The lease is held through all the runs, so anything it keeps in the lite folder must not count
  // as data either.
  auto lease = migration::take_migration_lease(lite);
  ASSERT_TRUE(lease) << lease.error();
  testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        base::Json first = migration::base_receipt();
        first["status"] = "IN_PROGRESS";
        if (!migration::write_migration_receipt(receipt, first)) return false;
        ack("saved");
        return true;
      },
      [&](const testing::CrashPoint& point) {
        // Depending on the call, the kill leaves nothing, a temporary file or the finished
        // receipt. None of these may make the channel look used.
        EXPECT_FALSE(channel.has_data()) << "after call " << point.call;
        for (const auto& name : names_in(lite)) {
          // Removes what the save made and leaves the channel's own files alone, so that the next
          // run is a first save again.
          if (migration::is_staged_save_temp_name(name) || name == migration::kReceiptName) fs::remove(lite / name);
        }
      });
}

}  // namespace
}  // namespace tolva
