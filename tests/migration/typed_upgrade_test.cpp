// The records upgrade script's runner: what the child is given, what is accepted back, and every way a
// run fails (the script refuses, exits badly, prints too much, runs past its time, or the folders or
// resource files change), with stub scripts run by the real python3 in a resource folder of their own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "src/base/clock.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/migration/typed_upgrade.hpp"
#include "tests/migration/lite_home.hpp"
#include "tests/migration/migration_fixture.hpp"
#include "tests/migration/stub_resources.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/swap_loop.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::TypedUpgradeRunner;
using testing::exists_no_follow;
using testing::LiteHome;
using testing::StubResources;
using testing::read_file;
using testing::write_file;

// 64 lower-case hex digits, the form the runner accepts as a digest. It matches no real spool,
// which does not matter to a stub.
const std::string kDigest(64, 'a');

// A JSON string literal is also a Python one.
std::string python_literal(const std::string& text) { return base::compact_json(Json(text)); }

// True once `pid` is gone or a zombie.
bool gone(int pid) {
  // A process that has ended and been collected has no stat file, so failing to open or read it
  // counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return true;
  // The process name stands in parentheses and may itself contain spaces or a ')', so the search
  // is for the last one. In "42 (python3) Z 1" the state letter is two places after it.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// A stub that writes "ran" into the lite folder, then runs `body` (python, with `lite` bound).
std::string stub(const std::string& body) {
  // The `ran` file is made before `body` starts, so a test can tell a child that never started
  // from one that started and then failed.
  return "import json, os, sys\n"
         "lite = sys.argv[sys.argv.index('--lite-app') + 1]\n"
         "open(os.path.join(lite, 'ran'), 'w').close()\n" +
         body + "\n";
}

// A stub that prints `value` as JSON, with no newline, and exits with `status`. The JSON text is
// quoted once more as a Python string, because JSON's true and null are not Python names and could
// not be pasted in as code.
std::string prints(const Json& value, int status = 0) {
  return stub("sys.stdout.write(" + python_literal(base::compact_json(value)) + ")\nsys.exit(" +
              std::to_string(status) + ")");
}

Json status_answer(bool ok, const std::string& code) {
  return Json{{"code", code}, {"ok", ok}, {"type", "TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1"}};
}

// The child reports on itself, and the runner hands its answer back unjudged: run_typed_upgrade
// takes any JSON, and the typed calls tested further down check its members.
TEST(TypedUpgrade, TheChildGetsFixedFlagsOnlyPathAndTheRootFolder) {
  LiteHome home;
  // /proc/self/environ holds the environment as it was when the child started, whatever the
  // interpreter has set since then.
  StubResources resources(stub(
      "env = dict(v.split('=', 1) for v in open('/proc/self/environ').read().split('\\0') if v)\n"
      "print(json.dumps({'argv': sys.argv[1:], 'env': env, 'cwd': os.getcwd(),\n"
      "  'isolated': sys.flags.isolated, 'bytecode': sys.flags.dont_write_bytecode, 'utf8': sys.flags.utf8_mode,\n"
      "  'group': os.getpgrp() == os.getpid(), 'stdin': sys.stdin.read() if sys.stdin else None}))"));
  // The import action is used because it takes a manifest digest, so the full list of flags can be
  // checked.
  auto answer = migration::run_typed_upgrade(resources.runner(), "import", home.free_root(), home.lite_root(), kDigest);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["argv"], Json::array({"--action", "import", "--free-app", home.free_root().string(), "--lite-app",
                                            home.lite_root().string(), "--manifest-sha256", kDigest}));
  EXPECT_EQ((*answer)["env"], (Json{{"PATH", "/usr/bin:/bin"}}));
  EXPECT_EQ((*answer)["cwd"], "/");
  EXPECT_EQ((*answer)["isolated"], 1);
  EXPECT_EQ((*answer)["bytecode"], 1);
  EXPECT_EQ((*answer)["utf8"], 1);
  // The child leads a process group of its own, which lets a timeout kill the processes it started
  // along with it.
  EXPECT_EQ((*answer)["group"], true);
  // Standard input is open but already at its end, so a script that reads it gets nothing and does
  // not wait.
  EXPECT_EQ((*answer)["stdin"], "");
}

// A refusal's own code is passed on, with TWIN_TYPED_ in front, only if the answer has exactly the
// three status members, says ok is false and carries a known code. Other failed exits become
// COMPONENT_REFUSED. After a clean exit the output must still be JSON within the size limit, and
// the folders and resources must be unchanged.
TEST(TypedUpgrade, RunFailureTable) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // the failure code, or "" for success
  };
  // json.dumps adds two quotes, so 8190 letters print as exactly 8192 bytes; the case after it
  // adds one letter and makes 8193.
  const std::string big = std::string(8192 - 2, 'x');
  const Case kCases[] = {
      {"a refusal the script may answer", prints(status_answer(false, "UPGRADE_JOB_UNSAFE"), 3),
       "TWIN_TYPED_UPGRADE_JOB_UNSAFE"},
      {"a refusal killed by a signal still counts", stub("print(json.dumps({'code':'METADATA_LIMIT','ok':False,"
                                                          "'type':'TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1'}),"
                                                          " flush=True)\nos.kill(os.getpid(), 9)"),
       "TWIN_TYPED_METADATA_LIMIT"},
      {"a refusal with a fourth member",
       prints(Json{{"code", "UPGRADE_JOB_UNSAFE"}, {"ok", false}, {"type", "TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1"},
                   {"x", 1}},
              3),
       "TWIN_TYPED_COMPONENT_REFUSED"},
      {"a refusal that says ok", prints(status_answer(true, "UPGRADE_JOB_UNSAFE"), 3), "TWIN_TYPED_COMPONENT_REFUSED"},
      {"a refusal with a code of its own", prints(status_answer(false, "TIMEOUT"), 3), "TWIN_TYPED_COMPONENT_REFUSED"},
      {"a non-zero exit without output", stub("sys.exit(1)"), "TWIN_TYPED_COMPONENT_REFUSED"},
      {"an exit 0 that is not JSON", stub("print('done')"), "TWIN_TYPED_METADATA_INVALID"},
      {"exactly 8192 bytes", stub("sys.stdout.write(json.dumps('" + big + "'))"), ""},
      {"8193 bytes", stub("sys.stdout.write(json.dumps('" + big + "x'))"), "TWIN_TYPED_METADATA_LIMIT"},
      {"a file added to the resources while it runs",
       // The script runs from the descriptor the check hashed; the folder is where that file lies.
       stub("open(os.path.join(os.path.dirname(os.readlink('/proc/self/fd/3')), 'extra'), 'w').close()\nprint(1)"),
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"the lite folder replaced while it runs",
       stub("os.rename(lite, lite + '.old')\nos.mkdir(lite, 0o700)\nprint(1)"), "TWIN_TYPED_CHANNEL_ROOT_CHANGED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    StubResources resources(c.script);
    // Called directly and not through typed_preflight, so a bare `1` is a good answer. The two
    // cases that change a folder while running can therefore fail only at the checks made after
    // the child.
    auto answer = migration::run_typed_upgrade(resources.runner(), "preflight", home.free_root(), home.lite_root());
    if (c.want.empty()) {
      EXPECT_TRUE(answer.has_value()) << answer.error();
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.want);
    }
  }
}

// Both processes would sleep for 600 seconds if left alone, so the run can only end by the
// runner's own limit.
TEST(TypedUpgrade, AScriptPastItsTimeIsKilledWithItsGroup) {
  LiteHome home;
  // The script leaves a second process in its group; both must be gone after the run. The helper's id is
  // renamed into place, so a script stopped mid-write leaves no empty file behind.
  StubResources resources(stub(
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    import time; time.sleep(600); os._exit(0)\n"
      "with open(os.path.join(lite, 'helper.tmp'), 'w') as f: f.write(str(pid))\n"
      "os.rename(os.path.join(lite, 'helper.tmp'), os.path.join(lite, 'helper'))\n"
      "import time; time.sleep(600)"));
  // The limit is measured on this clock, so the test does not have to wait it out in real time.
  base::FakeClock clock;
  auto answer = migration::run_typed_upgrade(resources.runner(&clock), "preflight", home.free_root(), home.lite_root());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "TWIN_TYPED_TIMEOUT");
  // The script may be killed before it has written the helper's id; then there is no process to
  // look for.
  if (exists_no_follow(home.lite_root() / "helper")) {
    const int helper = std::stoi(read_file(home.lite_root() / "helper"));
    // A killed process may take a moment to disappear, so the check is repeated and not made once.
    EXPECT_TRUE(testing::eventually([helper] { return gone(helper); }));
  }
}

// The resource files and both channel folders are checked before a child exists. Every stub here
// would answer READY, so a failure comes from those checks and not from the script.
TEST(TypedUpgrade, RefusedBeforeTheChildStarts) {
  struct Case {
    const char* name;
    std::function<void(LiteHome&, StubResources&)> arrange;
    std::string want;
  };
  const Case kCases[] = {
      {"a resource file changed after the manifest",
       [](LiteHome&, StubResources& r) { write_file(r.script(), read_file(r.script()) + "#\n", 0644); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"a resource file with a group-write bit",
       [](LiteHome&, StubResources& r) { ::chmod(r.script().c_str(), 0664); }, "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"a free folder with mode 0755", [](LiteHome& h, StubResources&) { ::chmod(h.free_root().c_str(), 0755); },
       "TWIN_TYPED_CHANNEL_PATH_INVALID"},
      {"a missing lite folder", [](LiteHome& h, StubResources&) { fs::remove_all(h.lite_root()); },
       "TWIN_TYPED_CHANNEL_PATH_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    StubResources resources(prints(status_answer(true, "READY")));
    // The manifest was made when `resources` was built and is not refreshed, so a change made here
    // is one it does not know about.
    c.arrange(home, resources);
    auto answer = migration::typed_preflight(resources.runner(), home.free_root(), home.lite_root());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
    // Where the lite folder still stands, a child would have left this file in it as its first
    // act.
    EXPECT_FALSE(exists_no_follow(home.lite_root() / "ran"));
  }
  // Two channel folders in different parents.
  LiteHome home;
  // Each home's folders are good on their own; taking the free folder from one and the lite folder
  // from the other leaves the differing parents as the only reason to refuse.
  LiteHome other;
  StubResources resources(prints(status_answer(true, "READY")));
  auto answer = migration::typed_preflight(resources.runner(), home.free_root(), other.lite_root());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "TWIN_TYPED_CHANNEL_PATH_INVALID");
  EXPECT_FALSE(exists_no_follow(other.lite_root() / "ran"));
}

// The upgrade script swapped for another file by name, over and over, while the runner runs it: the child
// runs the file that the check hashed, never the one in place when it starts.
TEST(TypedUpgrade, AScriptSwappedAfterTheCheckNeverRuns) {
  LiteHome home;
  StubResources resources(prints(status_answer(true, "READY")));
  {
    // The other file leaves a mark of its own, `swapped-ran`, so the two scripts can be told apart
    // afterwards by what they wrote. The preflight results in the loop are ignored, since a swap
    // may rightly make a run fail.
    testing::SwapLoop swap(resources.script(), resources.root() / "other.py",
                           "import os, sys\nlite = sys.argv[sys.argv.index('--lite-app') + 1]\n"
                           "open(os.path.join(lite, 'swapped-ran'), 'w').close()\n",
                           0644);
    // A run counts only when both checks, before and after the child, met the real script; the child
    // starts whenever the first did.
    for (int i = 0; i < 40; ++i) {
      swap.arm();
      (void)migration::typed_preflight(resources.runner(), home.free_root(), home.lite_root());
    }
    // If the files had never changed places, the checks below would prove nothing.
    EXPECT_GT(swap.swaps(), 0u);
  }
  EXPECT_FALSE(exists_no_follow(home.lite_root() / "swapped-ran")) << "the swapped script ran";
  // Guards the check above it: with no child started at all, `swapped-ran` would be missing too.
  EXPECT_TRUE(exists_no_follow(home.lite_root() / "ran")) << "no child started while the files changed places";
}

// What each typed call accepts from a script that exits with 0. The members must be exactly the
// expected ones, with the right type, digest form and range, and every breach gives the same code.
TEST(TypedUpgrade, AnswerTable) {
  // Both numbers are the largest allowed: 10000 records, and 67108864 bytes, which is 64 times
  // 1024 times 1024. The cases below go one over each.
  const Json good_export{{"manifest_sha256", kDigest}, {"payload_bytes", 67108864}, {"records", 10000},
                         {"snapshot_sha256", kDigest}, {"type", "TOLVA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1"}};
  // The limit applies to the sum: 4000 + 6000 is 10000, and raising existing to 4001 makes 10001,
  // which is refused.
  const Json good_import{{"existing", 4000},
                         {"imported", 6000},
                         {"snapshot_sha256", kDigest},
                         {"source_authority_imported", false},
                         {"type", "TOLVA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1"}};
  // Works on its own copy, so the good answers stay whole for the other cases. A key that is
  // already there is replaced and a new one is added, which serves both the wrong-value and the
  // extra-member cases.
  const auto with = [](Json value, const std::string& key, const Json& member) {
    value[key] = member;
    return value;
  };
  struct Case {
    const char* name;
    std::string action;
    Json answer;
    bool accepted;
  };
  const Case kCases[] = {
      {"preflight ready", "preflight", status_answer(true, "READY"), true},
      {"preflight with a fourth member", "preflight", with(status_answer(true, "READY"), "x", 1), false},
      {"preflight ok but not ready", "preflight", status_answer(true, "WAIT"), false},
      {"export at its limits", "export", good_export, true},
      {"export of 10001 records", "export", with(good_export, "records", 10001), false},
      {"export above 64 MiB", "export", with(good_export, "payload_bytes", 67108865), false},
      {"export with an upper-case digest", "export", with(good_export, "manifest_sha256", std::string(64, 'A')),
       false},
      {"export with a sixth member", "export", with(good_export, "extra", true), false},
      {"export of another type", "export", with(good_export, "type", "OTHER"), false},
      {"import at its limit", "import", good_import, true},
      {"import with source authority", "import", with(good_import, "source_authority_imported", true), false},
      {"import of 10001 records", "import", with(good_import, "existing", 4001), false},
      {"import with a short digest", "import", with(good_import, "snapshot_sha256", std::string(63, 'a')), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LiteHome home;
    StubResources resources(prints(c.answer));
    // Starts out as success. Export and import return types of their own, so only their error is
    // copied here, and a good answer leaves this untouched.
    Status result;
    if (c.action == "preflight") {
      result = migration::typed_preflight(resources.runner(), home.free_root(), home.lite_root());
    } else if (c.action == "export") {
      auto exported = migration::typed_export(resources.runner(), home.free_root(), home.lite_root());
      if (!exported) result = std::unexpected(exported.error());
    } else {
      auto imported = migration::typed_import(resources.runner(), home.free_root(), home.lite_root(), kDigest);
      if (!imported) result = std::unexpected(imported.error());
    }
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "TWIN_TYPED_METADATA_INVALID");
    }
  }
  // A malformed manifest digest starts no child.
  LiteHome home;
  // The stub's answer would be accepted, so the refusal below can only be about the digest passed
  // in.
  StubResources resources(prints(good_import));
  auto refused = migration::typed_import(resources.runner(), home.free_root(), home.lite_root(), "ABC");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TWIN_TYPED_METADATA_INVALID");
  // The digest's form is checked before the script is run, so not even the stub's first line was
  // reached.
  EXPECT_FALSE(exists_no_follow(home.lite_root() / "ran"));
}

}  // namespace
}  // namespace tolva
