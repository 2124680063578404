/*
 * Exercises how a device's identity is minted, stored in device.json, reopened, saved and guarded
 * against loss or replacement. The folder tests share one pattern: shape a temporary folder by
 * hand or through an earlier Desktop, run Desktop::open or an operation on an open Desktop, then
 * compare the answer and what lies on disk, meaning bytes, modes and names. Two tests go further
 * and stop the file-system calls themselves, one to kill a start or pairing part way, the other to
 * hold a save while a second process starts. Secret wiping and fingerprints are checked without a
 * folder.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "src/base/encoding.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/json.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/unix_private.hpp"
#include "tests/house/house_test_support.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {
namespace {

namespace fs = std::filesystem;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;
using namespace tolva::house::testing;

// Joins the text without escaping, so the arguments must already be fit for a JSON string. A
// non-empty extra has to begin with its own comma; it lands between the secret and "revoked",
// which lets callers add unknown, mistyped or repeated keys.
std::string record_with(const std::string& device_id, const std::string& key_b64, const std::string& extra = "") {
  return "{\"device_id\":\"" + device_id + "\",\"device_secret_b64\":\"" + key_b64 + "\"" + extra +
         ",\"revoked\":false}";
}

// Gives the base64 of n equal bytes. Sizes 31, 32 and 33 all encode to 44 characters, ending in
// two, one and no '=' signs, so the length of the text alone does not tell a good key from a bad
// one.
std::string key_of_size(std::size_t n) { return base::base64_encode(std::string(n, '\x07')); }

// A record value lets go of its device secret in four ways; none may leave the secret's bytes behind. The
// secret here is short enough to live inside the value itself, so its storage can be read afterwards.
TEST(DeviceRecord, EveryWayAValueLetsGoOfItsSecretWipesIt) {
  constexpr std::string_view kSentinel = "sentinel-secret";  // 15 bytes: kept inside the string itself
  struct Case {
    const char* name;
    std::function<void(Store&)> let_go;  // leaves the storage holding a live or ended Store
  };
  Store long_secret;
  // 44 characters are too long for a string's in-object buffer, so assigning this value moves the
  // target to heap storage instead of writing new text over the old secret. Without a deliberate
  // wipe the old bytes could stay.
  long_secret.device_secret_b64 = std::string(44, 'k');
  // Each case ends the value with exactly one explicit destructor call, because the loop below
  // builds it with placement new and never destroys it. A new case must do the same.
  const Case kCases[] = {
      {"destroyed", [](Store& s) { s.~Store(); }},
      {"copied over", [&](Store& s) {
         s = long_secret;
         s.~Store();
       }},
      {"moved over", [&](Store& s) {
         // The move takes from a copy, which keeps long_secret whole for the other cases whatever
         // their order.
         Store other = long_secret;
         s = std::move(other);
         s.~Store();
       }},
      {"moved from", [](Store& s) {
         // Moving a short string copies its characters and may merely set the source's length to
         // zero, so the source needs its own wipe. Only the source's storage is searched; the copy
         // in taken lives elsewhere.
         Store taken(std::move(s));
         s.~Store();
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A raw byte array stays readable after the Store in it has ended. It needs alignas because a
    // char array by itself promises no alignment fit for a Store.
    alignas(Store) unsigned char storage[sizeof(Store)];
    Store* store = new (storage) Store();
    store->device_secret_b64 = std::string(kSentinel);
    c.let_go(*store);
    // The string's own bookkeeping may overwrite its first bytes; its tail is what would stay behind.
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    // substr(9) skips the nine characters of "sentinel-" and searches for "secret" alone, so a
    // value whose first bytes were overwritten but whose tail survived still fails.
    EXPECT_EQ(bytes.find(kSentinel.substr(9)), std::string_view::npos);
  }
}

// The answer is the first eight bytes of the SHA-256 digest as lower-case hex in four groups: the
// digest of "abc" begins ba7816bf8f01cfea.
TEST(Fingerprint, KnownAnswers) {
  EXPECT_EQ(fingerprint("abc"), "ba78-16bf-8f01-cfea");
  EXPECT_EQ(fingerprint(""), "e3b0-c442-98fc-1c14");
}

TEST(DesktopOpen, MintsIdentityInEmptyOrMissingFolder) {
  struct Case {
    const char* name;
    bool missing;
  };
  const Case kCases[] = {{"empty folder", false}, {"missing folder", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Two levels are absent in the missing case, so open has to create the parent as well as the
    // folder itself.
    const fs::path folder = c.missing ? tmp / "a" / "data" : tmp.path();
    Desktop desktop = open_ok(folder);
    EXPECT_EQ(mode_of(folder), 0700u);

    const std::string text = read_file(folder / "device.json");
    const Store& store = desktop.store();
    EXPECT_TRUE(std::regex_match(store.device_id, std::regex("dev-[0-9a-f]{16}")));
    EXPECT_EQ(store.device_secret_b64.size(), 44u);
    // The whole text is compared, which fixes the key order, the two-space indent, the explicit
    // nulls for unset fields and the absence of a final newline. A new field in the record has to
    // be added here too.
    const std::string want = "{\n  \"device_id\": \"" + store.device_id + "\",\n  \"device_secret_b64\": \"" +
                             store.device_secret_b64 +
                             "\",\n  \"house_url\": null,\n  \"house_id\": null,\n  \"house_pubkey_b64\": null,\n"
                             "  \"credential\": null,\n  \"pairing_id\": null,\n  \"approval_code\": null,\n"
                             "  \"revoked\": false\n}";
    EXPECT_EQ(text, want);
    EXPECT_EQ(mode_of(folder / "device.json"), 0600u);
    // The drafts upgrade takes its lock even without drafts.json.
    EXPECT_EQ(mode_of(folder / ".device.lock"), 0600u);
    EXPECT_EQ(mode_of(folder / ".drafts.lock"), 0600u);
    EXPECT_FALSE(fs::exists(folder / "drafts.json"));
    EXPECT_FALSE(any_temp_file(folder));
  }
}

TEST(DesktopOpen, ReopeningGivesTheSameIdentity) {
  TempDir tmp;
  std::string id, key, text;
  {
    // The inner scope ends the first Desktop before the second opens, so the second can know the
    // identity only from the disk.
    Desktop first = open_ok(tmp.path());
    id = first.store().device_id;
    key = first.store().device_secret_b64;
    text = read_file(tmp / "device.json");
  }
  Desktop second = open_ok(tmp.path());
  EXPECT_EQ(second.store().device_id, id);
  EXPECT_EQ(second.store().device_secret_b64, key);
  EXPECT_EQ(read_file(tmp / "device.json"), text);
}

// A stray record without device.json means an identity was lost: nothing is minted, not even a lock.
TEST(DesktopOpen, StrayRecordsRefuseToMintAndCreateNothing) {
  for (const char* stray : {"drafts.json", "route_forever.json"}) {
    SCOPED_TRACE(stray);
    TempDir tmp;
    // The stray file is private and holds valid JSON, so its mere presence causes the refusal, not
    // its mode or content.
    write_file(tmp / stray, "[]", 0600);
    auto desktop = Desktop::open(tmp.path());
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(),
              HouseError::local("identity missing beside existing private records; nothing was minted"));
    // Comparing the full listing also catches lock files and temporaries, not just a new
    // device.json.
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{stray});
  }
}

TEST(DesktopOpen, RefusesUnusableDeviceRecords) {
  struct Case {
    const char* name;
    std::string record;
    unsigned mode;
    std::string want_detail;  // empty: only that it fails
  };
  const std::string good_key = key_of_size(32);
  // Details are pinned only for refusals with a fixed wording; where want_detail is empty the test
  // asks for a Local failure and no particular text. "key without padding" cuts the 44-character
  // encoding to 43, dropping its single '='.
  const Case kCases[] = {
      {"mode 0644", record_with("dev-0011223344556677", good_key), 0644, kRecordRules},
      {"empty device id", record_with("", good_key), 0600, "invalid saved device identity; nothing was minted"},
      {"31-byte key", record_with("dev-1", key_of_size(31)), 0600, "bad device key"},
      {"33-byte key", record_with("dev-1", key_of_size(33)), 0600, "bad device key"},
      {"key not base64", record_with("dev-1", "not base64!"), 0600, ""},
      {"key without padding", record_with("dev-1", good_key.substr(0, 43)), 0600, ""},
      {"missing revoked", "{\"device_id\":\"dev-1\",\"device_secret_b64\":\"" + good_key + "\"}", 0600, ""},
      {"repeated key", record_with("dev-1", good_key, ",\"device_id\":\"dev-2\""), 0600, ""},
      {"trailing text", record_with("dev-1", good_key) + " x", 0600, ""},
      {"house_url a number", record_with("dev-1", good_key, ",\"house_url\":5"), 0600, ""},
      {"array", "[]", 0600, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "device.json", c.record, c.mode);
    auto desktop = Desktop::open(tmp.path());
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error().kind, HouseErrorKind::Local);
    if (!c.want_detail.empty()) {
      EXPECT_EQ(desktop.error().detail, c.want_detail);
    }
    // The exact wording is left open, but the failure has to name the absent field.
    if (std::string(c.name) == "missing revoked") {
      EXPECT_NE(desktop.error().detail.find("revoked"), std::string::npos);
    }
    // Never replaced.
    EXPECT_EQ(read_file(tmp / "device.json"), c.record);
    // The mode is not repaired either: a record found at 0644 is still 0644 after the refusal.
    EXPECT_EQ(mode_of(tmp / "device.json"), c.mode);
  }
}

TEST(DesktopOpen, RefusesLinkedDeviceRecords) {
  struct Case {
    const char* name;
    bool symlink;
  };
  for (const auto& c : {Case{"second hard link", false}, Case{"symbolic link", true}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string text;
    {
      // The record is minted by a real open and then closed, so the link made below is the only
      // thing wrong with it.
      Desktop d = open_ok(tmp.path());
      text = read_file(tmp / "device.json");
    }
    if (c.symlink) {
      fs::rename(tmp / "device.json", tmp / "real.json");
      fs::create_symlink(tmp / "real.json", tmp / "device.json");
    } else {
      // The record now has two names, and copy.json is not a publication's temporary name, so open
      // refuses it. A second link under a temporary name is the state that open completes, as the
      // crash test below shows.
      fs::create_hard_link(tmp / "device.json", tmp / "copy.json");
    }
    auto desktop = Desktop::open(tmp.path());
    ASSERT_FALSE(desktop);
    EXPECT_EQ(desktop.error(), HouseError::local(kRecordRules));
    EXPECT_EQ(fs::is_symlink(tmp / "device.json"), c.symlink);
  }
}

// A first start and then a pairing, killed at every file-system call: the next start opens, with every
// identity and pairing it acknowledged, and leaves no publication's temporary name behind: a device record
// left with its temporary name as a second link is completed, a lone temporary removed.
TEST(DesktopOpen, AFirstStartOrPairingKilledAtAnyCallLeavesAFolderTheNextStartOpens) {
  TempDir tmp;
  // The folder does not exist yet, so creating it is among the steps that can be cut short.
  const fs::path folder = tmp / "app";
  bool saw_second_link = false;
  const std::uint64_t tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge& ack) {
        auto desktop = Desktop::open(folder);
        if (!desktop) return false;
        // Acknowledged only once open has succeeded: from here on, the identity counts as promised
        // and a later start must give the same one.
        ack(desktop->store().device_id);
        desktop->store_for_test().house_url = "http://127.0.0.1:7433";
        if (!desktop->save()) return false;
        ack("paired");
        return true;
      },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
        if (fs::exists(folder / "device.json")) {
          // The link count has to be read before the reopening below, since that open settles the
          // half-finished publication. The flag gathers over all crash points and is checked once
          // at the end.
          saw_second_link = saw_second_link || fs::hard_link_count(folder / "device.json") == 2;
        }
        auto desktop = Desktop::open(folder);
        ASSERT_TRUE(desktop) << desktop.error().display();
        // A stop before the first acknowledgement promised nothing, so any identity will do then.
        // One acknowledgement fixes the device id; a second means the save returned success, so
        // house_url must have survived too.
        if (!point.acked.empty()) {
          EXPECT_EQ(desktop->store().device_id, point.acked.front());
        }
        if (point.acked.size() > 1) {
          EXPECT_EQ(desktop->store().house_url, "http://127.0.0.1:7433");
        }
        for (const auto& name : tolva::testing::names_in(folder)) EXPECT_FALSE(is_private_temp_name(name)) << name;
        // Clears the folder so that the next crash point is again a first start.
        fs::remove_all(folder);
      });
  // Guards against a run that passes because hardly any calls were intercepted.
  EXPECT_GT(tried, 4u);
  EXPECT_TRUE(saw_second_link) << "no kill fell between the link and the unlink of the first publication";
}

// A clock whose first wait in a round lets the other process go on: the starting process is then waiting
// for a lock, and the saver may finish what it holds that lock for.
class ReleasingClock final : public base::Clock {
 public:
  explicit ReleasingClock(int go) : go_(go) {}
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return inner_.monotonic_now(); }
  // The release comes before the sleep, so the saver can finish and drop its lock during the wait
  // instead of after it.
  void sleep_for(std::chrono::nanoseconds d) const override {
    release();
    inner_.sleep_for(d);
  }
  // Writes at most one byte per clock. A second byte would stay in the pipe and let the saver run
  // straight through its stop in the next round.
  void release() const {
    if (!released_) (void)!::write(go_, "g", 1);
    released_ = true;
  }

 private:
  // Borrowed: the clock never closes this descriptor.
  int go_;
  base::SystemClock inner_;
  // Mutable because sleep_for is const in the clock interface yet has to record the release.
  mutable bool released_ = false;
};

// Two processes on one folder: one saves drafts, the other starts (opens the client) each time the saver
// has a publication under way, stopped just before its rename, its link, or the unlink of its temporary
// name after the link. The start may settle only what no live writer holds: every save succeeds and is
// answered as stored, and every start opens.
TEST(DesktopOpen, AStartBesideAnotherInstanceSavingDraftsLeavesEverySaveWhole) {
  TempDir tmp;
  const fs::path folder = tmp / "app";
  { Desktop d = open_ok(folder); }
  // Each round passes three single bytes: "r" on staged when the saver has stopped at its step,
  // "g" on go to let it continue, and "d" on done when the start has finished.
  int staged[2], go[2], done[2];
  ASSERT_EQ(::pipe(staged), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Twelve rounds give each of the three steps four turns.
  constexpr int kRounds = 12;
  // A failed expectation in a forked child would not count in the parent, so the children write
  // their complaints to files that the parent checks. The logs lie outside the app folder and each
  // has one writing process, so the read-and-rewrite in note cannot race.
  const fs::path saver_log = tmp / "saver.log";
  const fs::path starter_log = tmp / "starter.log";
  auto note = [](const fs::path& log, const std::string& line) {
    std::string old = fs::exists(log) ? read_file(log) : "";
    write_file(log, old + line + "\n", 0600);
  };

  const pid_t saver = ::tolva::testing::fork_single_threaded();
  ASSERT_GE(saver, 0);
  // The child leaves through ::_exit on every path, so it neither runs on as a second copy of the
  // test nor destroys the objects inherited from the parent, such as the TempDir.
  if (saver == 0) {
    ::close(staged[0]);
    ::close(go[1]);
    ::close(done[1]);
    auto desktop = Desktop::open(folder);
    if (!desktop) {
      note(saver_log, "open: " + desktop.error().display());
      ::_exit(1);
    }
    for (int round = 0; round < kRounds; ++round) {
      // The publication's step at which the other process starts: the rename over an existing
      // drafts.json, or, for a first drafts.json, the link or the unlink of the temporary after it.
      static constexpr base::FsCall kSteps[] = {base::FsCall::link, base::FsCall::unlink, base::FsCall::rename};
      const base::FsCall step = kSteps[round % 3];
      // Link and unlink occur only when drafts.json is first created, so it is removed for those
      // rounds. Rename needs an existing file, which the round before supplies: round 2 replaces
      // the file that round 1 created.
      if (step != base::FsCall::rename) fs::remove(folder / "drafts.json");
      bool armed = true;
      base::set_fs_call_hook([&](base::FsCall call, std::uint64_t) {
        // Only the first matching call stops. The starter sends one "g" per round, so stopping at
        // a later call of the same kind would wait for a byte that never comes.
        if (armed && call == step) {
          armed = false;
          char byte = 0;
          (void)!::write(staged[1], "r", 1);
          (void)!::read(go[0], &byte, 1);
        }
        return 0;
      });
      const std::string text = "draft " + std::to_string(round);
      auto saved = desktop->save_draft(text);
      // The hook refers to locals of this round, so it must be gone before they are; clearing it
      // here also keeps it out of the drafts() check.
      base::set_fs_call_hook({});
      const std::string where = "round " + std::to_string(round) + " (" + base::fs_call_name(step) + "): ";
      if (!saved) {
        note(saver_log, where + saved.error().display());
      } else {
        auto list = desktop->drafts();
        if (list.empty() || list.back() != *saved) note(saver_log, where + "the saved draft is not the last one stored");
      }
      if (armed) {
        note(saver_log, where + "the publication never reached its step");
        continue;  // no start was asked for this round
      }
      char byte = 0;
      // Waiting for the start to finish keeps rounds apart, so the next removal of drafts.json
      // cannot overlap it. If the starter has died, the read returns 0 and the saver exits with 1.
      if (::read(done[0], &byte, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }

  const pid_t starter = ::tolva::testing::fork_single_threaded();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::close(staged[1]);
    ::close(go[0]);
    ::close(done[0]);
    char byte = 0;
    // The read returns 0, ending the loop, once every write end of staged is closed, which happens
    // when the saver exits.
    while (::read(staged[0], &byte, 1) == 1) {
      // A fresh clock each round, because one that has already released stays silent.
      ReleasingClock clock(go[1]);
      {
        auto desktop = Desktop::open(folder, DesktopEnv{&clock, &base::system_random()});
        if (!desktop) note(starter_log, "open: " + desktop.error().display());
      }
      // A start that never had to wait for a lock has not released the saver yet; this does so.
      // After an earlier release it does nothing.
      clock.release();
      (void)!::write(done[1], "d", 1);
    }
    ::_exit(0);
  }

  // The parent must close its copies before waiting. An open write end of staged here would keep
  // the starter's loop from ending, and the second waitpid would never return.
  for (int* pipe : {staged, go, done}) {
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(saver, &status, 0), saver);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A log exists only if a child had something to report. The message after << is evaluated only
  // on failure, so an absent file is not read.
  EXPECT_FALSE(fs::exists(saver_log)) << read_file(saver_log);
  EXPECT_FALSE(fs::exists(starter_log)) << read_file(starter_log);
  Desktop desktop = open_ok(folder);
  // The last round, 11, is a rename round, so drafts.json is in place at the end.
  EXPECT_FALSE(desktop.drafts().empty());
  for (const auto& name : names_in(folder)) EXPECT_FALSE(is_private_temp_name(name)) << name;
}

TEST(DesktopOpen, BusyDeviceLockFailsAfterTheWait) {
  TempDir tmp;
  { Desktop d = open_ok(tmp.path()); }
  // The open above has already created the identity and the lock file, leaving the held lock as
  // the only obstacle.
  LockHolder holder(tmp / ".device.lock");
  CountingClock clock;
  auto desktop = Desktop::open(tmp.path(), DesktopEnv{&clock, &base::system_random()});
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error(), HouseError::local("private initialization/update lock busy"));
}

TEST(DesktopSave, UnknownKeysAreDroppedAndRecordKeepsItsIdentity) {
  TempDir tmp;
  const std::string key = key_of_size(32);
  write_file(tmp / "device.json", record_with("dev-0123456789abcdef", key, ",\"extra\":{\"b\":1}"), 0600);
  Desktop desktop = open_ok(tmp.path());
  EXPECT_EQ(desktop.store().device_id, "dev-0123456789abcdef");
  desktop.store_for_test().house_url = "http://127.0.0.1:7433";
  // Both levels are given in unsorted order so that the sorting shows in the output. The
  // credential keeps its arbitrary members, whereas the unknown "extra" at the top level is
  // dropped.
  desktop.store_for_test().credential = base::parse_json(R"({"z":1,"a":{"d":2,"c":3}})").value();
  ASSERT_TRUE(desktop.save()) << desktop.save().error().display();
  const std::string text = read_file(tmp / "device.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"house_url\": \"http://127.0.0.1:7433\""), std::string::npos);
  // Objects inside the credential come out with sorted keys.
  EXPECT_NE(text.find("\"credential\": {\n    \"a\": {\n      \"c\": 3,\n      \"d\": 2\n    },\n    \"z\": 1\n  }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.back(), '\n');
  // Parsing the written text again shows that the changed record still loads and that the save
  // left the secret alone.
  auto parsed = parse_store(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->device_secret_b64, key);
}

TEST(DesktopSave, RefusesPartialOrDifferentKeyInMemory) {
  struct Case {
    const char* name;
    void (*spoil)(Store&);
  };
  // The other key is well formed, 32 bytes in valid base64, so it is refused for differing from
  // the saved one and not for its shape.
  const Case kCases[] = {
      {"empty id", [](Store& s) { s.device_id.clear(); }},
      {"other key", [](Store& s) { s.device_secret_b64 = base::base64_encode(std::string(32, 'k')); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Desktop desktop = open_ok(tmp.path());
    const std::string before = read_file(tmp / "device.json");
    c.spoil(desktop.store_for_test());
    auto saved = desktop.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), HouseError::local("refusing a partial or different device key"));
    EXPECT_EQ(read_file(tmp / "device.json"), before);
  }
}

// A device.json replaced or deleted under a running client: every store operation fails with the
// custody text, drafts() answers empty, and nothing is written or minted.
TEST(DesktopCustody, ReplacedOrDeletedIdentityStopsEveryStoreOperation) {
  struct Case {
    const char* name;
    bool remove;
    bool with_drafts;
    std::string want;
  };
  const Case kCases[] = {
      {"replaced with another identity", false, true, "saved device key changed; original identity remains held"},
      {"deleted", true, false, "saved device identity disappeared; nothing was recreated"},
      {"deleted beside drafts", true, true, "identity missing beside existing private records; nothing was minted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Desktop desktop = open_ok(tmp.path());
    // Whether drafts.json exists decides which text a deleted identity produces, so the two
    // deletion cases differ in this alone.
    if (c.with_drafts) {
      ASSERT_TRUE(desktop.save_draft("kept"));
    }
    const std::string drafts_before = c.with_drafts ? read_file(tmp / "drafts.json") : "";
    // A complete, valid record with another id and key: only its identity is wrong.
    const std::string other = record_with("dev-ffffffffffffffff", key_of_size(32));
    if (c.remove) {
      fs::remove(tmp / "device.json");
    } else {
      write_file(tmp / "other.json", other, 0600);
      // Renaming a finished private file over the record puts a different file under the name in
      // one step, with mode 0600 and a single link.
      fs::rename(tmp / "other.json", tmp / "device.json");
    }
    const HouseError want = HouseError::local(c.want);

    auto saved = desktop.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), want);
    auto draft = desktop.save_draft("new");
    ASSERT_FALSE(draft);
    EXPECT_EQ(draft.error(), want);
    // With custody intact, an unknown id would be answered with a plain false. The error here
    // shows that the identity is checked before the draft is looked for.
    auto discarded = desktop.discard_draft("anything");
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error(), want);
    auto verified = desktop.verified_local_device_id();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), want);
    // drafts() returns a bare list with no room for an error, so its failure has to be fetched
    // from last_drafts_failure() afterwards.
    EXPECT_TRUE(desktop.drafts().empty());
    ASSERT_TRUE(desktop.last_drafts_failure().has_value());
    EXPECT_EQ(*desktop.last_drafts_failure(), want);

    if (c.with_drafts) {
      EXPECT_EQ(read_file(tmp / "drafts.json"), drafts_before);
    } else {
      EXPECT_FALSE(fs::exists(tmp / "drafts.json"));
    }
    if (c.remove) {
      EXPECT_FALSE(fs::exists(tmp / "device.json"));
    } else {
      // The foreign record is left as found: the client does not write its own identity back over
      // it.
      EXPECT_EQ(read_file(tmp / "device.json"), other);
    }
  }
}

TEST(DesktopCustody, VerifiedLocalDeviceIdAnswersTheLoadedId) {
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path());
  auto id = desktop.verified_local_device_id();
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, desktop.store().device_id);
}

TEST(DesktopCustody, FolderMadePublicIsRefused) {
  TempDir tmp;
  Desktop desktop = open_ok(tmp / "data");
  ::chmod((tmp / "data").c_str(), 0755);
  // The folder was private when opened, so the refusal shows that custody looks at the mode anew
  // and does not rely on what open saw.
  auto custody = desktop.verify_custody();
  ASSERT_FALSE(custody);
  EXPECT_EQ(custody.error(), HouseError::local("private directory must already be current-UID owned mode 0700; "
                                               "existing permissions are not migrated"));
}

}  // namespace
}  // namespace tolva::house
