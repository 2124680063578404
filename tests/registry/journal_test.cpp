#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::line_to;
using testing::ModuleSpec;
using testing::read_file;
using testing::receipt_for;
using testing::write_file;

const std::string kZeros(64, '0');

class Journal : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ModuleSpec clocks("tolva.clocks");
    clocks.permissions = {"clocks.local_store", "clocks.zones"};
    manifests = build({clocks, ModuleSpec("tolva.weather", "1.2.1")});
  }

  std::string load_code(Registry& registry) {
    auto lock = lock_registry(registry.registry_root);
    if (!lock) return lock.error();
    auto state = load_journal(registry);
    return state ? "" : state.error();
  }

  // Completes a receipt the way `append` does, without its checks, as the next line after `previous`.
  static Receipt sealed(Receipt r, std::uint64_t sequence, const std::string& previous) {
    r.schema = "TOLVA_MODULE_LIFECYCLE_RECEIPT_V1";
    r.sequence = sequence;
    r.previous_sha256 = previous;
    r.timestamp_ns = "1800000000000000000";
    r.receipt_sha256 = receipt_digest(r).value();
    return r;
  }

  static std::string line_of(const Receipt& r) { return testing::canonical(receipt_value(r)) + "\n"; }

  std::vector<Json> manifests;
};

constexpr const char* kCatalogueVariable = "TOLVA_JOURNAL_CHILD_CATALOGUE";
constexpr const char* kRootVariable = "TOLVA_JOURNAL_CHILD_ROOT";
constexpr const char* kAppendVariable = "TOLVA_JOURNAL_CHILD_APPEND";
constexpr const char* kWantVariable = "TOLVA_JOURNAL_CHILD_WANT";

// Another process on the same root: opens it and, when asked, takes the weather module to its permissions
// step under the lock. Ends with 0 when all went through, 3 when opening failed with the code it was told
// to expect, otherwise 4. A fresh exec of this program rather than a fork: the test process may already
// run the thread pool that checks module files.
TEST(JournalChild, DISABLED_OpenAndAppend) {
  const auto catalogue = tolva::testing::test_child_parameter(kCatalogueVariable);
  const auto root = tolva::testing::test_child_parameter(kRootVariable);
  const auto append_too = tolva::testing::test_child_parameter(kAppendVariable);
  const auto want = tolva::testing::test_child_parameter(kWantVariable);
  ASSERT_TRUE(catalogue && root && append_too && want);
  auto registry = Registry::open(*catalogue, *root);
  if (!registry) ::_exit(registry.error() == *want ? 3 : 4);
  if (*append_too == "1") {
    auto lock = lock_registry(*root);
    auto state = lock ? load_journal(*registry) : Result<JournalState>(fail("JOURNAL_BUSY"));
    bool ok = state.has_value();
    for (const auto& r : line_to(testing::manifest_of(ModuleSpec("tolva.weather", "1.2.1")), "PERMISSIONS")) {
      ok = ok && append(*registry, *state, r).has_value();
    }
    ::_exit(ok ? 0 : 4);
  }
  ::_exit(0);
}

// Runs that other process to its end and answers its exit code (-1 when it did not exit).
int in_another_process(const Journal& test, bool append_too, const std::string& want = "") {
  auto child = tolva::testing::spawn_test_child("JournalChild.DISABLED_OpenAndAppend",
                                                {{kCatalogueVariable, test.catalogue().string()},
                                                 {kRootVariable, test.root().string()},
                                                 {kAppendVariable, append_too ? "1" : "0"},
                                                 {kWantVariable, want}});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return -1;
  auto status = child->wait();
  return status && status->exited() ? status->exit_code() : -1;
}

TEST_F(Journal, ReceiptsChainFromZeroAndTheHeadFollows) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "PERMISSIONS"));

  std::string content = read_file(root() / "receipts.jsonl");
  ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  auto first = receipt_from_value(base::parse_strict_value(content.substr(0, content.find('\n'))).value()).value();
  auto second = receipt_from_value(base::parse_strict_value(content.substr(content.find('\n') + 1,
                                                                           content.size() - content.find('\n') - 2))
                                       .value())
                    .value();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.previous_sha256, kZeros);
  EXPECT_EQ(first.event, "INSTALL");
  EXPECT_EQ(first.instance, 1u);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.previous_sha256, first.receipt_sha256);

  // The digest is the SHA-256 of the canonical text without its own member; the line lists the members in
  // byte order of their names.
  Json without = receipt_value(first);
  without.erase("receipt_sha256");
  EXPECT_EQ(first.receipt_sha256, base::sha256_hex(testing::canonical(without)));
  EXPECT_TRUE(content.starts_with("{\"event\":\"INSTALL\",\"health\":\"VERIFIED\",\"instance\":1,\"module_id\":"));

  EXPECT_EQ(read_file(root() / "receipt-head.json"),
            "{\"catalogue_sha256\":\"" + registry.catalogue_sha256 + "\",\"receipt_sha256\":\"" +
                second.receipt_sha256 + "\",\"schema\":\"TOLVA_MODULE_RECEIPT_HEAD_V1\",\"sequence\":2}");
  EXPECT_EQ(load_code(registry), "");
}

TEST_F(Journal, TimestampsComeFromTheInjectedClock) {
  base::FakeClock clock(std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000) +
                        std::chrono::nanoseconds(5));
  { Registry first = open_registry(); }
  auto registry = Registry::open(catalogue(), root(), clock);
  ASSERT_TRUE(registry);
  testing::record(*registry, line_to(manifests[0], "PERMISSIONS"));
  EXPECT_NE(read_file(root() / "receipts.jsonl").find("\"timestamp_ns\":\"1700000000000000005\""),
            std::string::npos);
}

TEST_F(Journal, TamperedJournalsAreRefused) {
  using Tamper = std::function<std::string(std::string)>;
  struct Case {
    const char* name;
    Tamper tamper;
  };
  auto first_line_end = [](const std::string& s) { return s.find('\n'); };
  const Case kCases[] = {
      {"a changed character of the time",
       [](std::string s) {
         auto at = s.find("\"timestamp_ns\":\"") + 16;
         s[at] = s[at] == '1' ? '2' : '1';
         return s;
       }},
      {"a changed character of the state",
       [](std::string s) {
         auto at = s.find("VERIFIED");
         s[at] = 'v';
         return s;
       }},
      {"swapped lines",
       [&](std::string s) {
         auto end = first_line_end(s);
         return s.substr(end + 1) + s.substr(0, end + 1);
       }},
      {"a space after a colon",
       [](std::string s) {
         s.insert(s.find(':') + 1, " ");
         return s;
       }},
      {"no final newline", [](std::string s) { return s.substr(0, s.size() - 1); }},
      {"an empty line", [](std::string s) { return s + "\n"; }},
      {"a leading empty line", [](std::string s) { return "\n" + s; }},
      {"the last line dropped, head ahead", [&](std::string s) { return s.substr(0, first_line_end(s) + 1); }},
      {"the time written as a number",
       [](std::string s) {
         auto at = s.find("\"timestamp_ns\":\"") + 15;
         auto end = s.find('"', at + 1);
         s.erase(end, 1);
         s.erase(at, 1);
         return s;
       }},
      {"a line that is not an object", [](std::string s) { return "[]\n" + s; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(manifests[0], "PERMISSIONS"));
    const auto path = root() / "receipts.jsonl";
    write_file(path, c.tamper(read_file(path)), 0600);
    EXPECT_EQ(load_code(registry), "JOURNAL_INVALID");
  }
}

// An append killed inside its write leaves the start of its line without the final "\n"; the head never
// names it. The next load cuts it off and every receipt before it stays, so a kill at any point leaves the
// old journal. A fragment the head counts, or one that is no receipt's start, is refused and left as found.
TEST_F(Journal, AnAppendKilledInsideItsWriteLeavesTheOldJournal) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& next_line)> fragment;
    bool head_names_it;
    std::string want;
  };
  const Case kCases[] = {
      {"its first byte", [](const std::string& l) { return l.substr(0, 1); }, false, ""},
      {"half of it", [](const std::string& l) { return l.substr(0, l.size() / 2); }, false, ""},
      {"all but the newline", [](const std::string& l) { return l.substr(0, l.size() - 1); }, false, ""},
      {"all but the newline, the head naming it", [](const std::string& l) { return l.substr(0, l.size() - 1); },
       true, "JOURNAL_INVALID"},
      {"the middle of a line", [](const std::string& l) { return l.substr(1, l.size() / 2); }, false,
       "JOURNAL_INVALID"},
  };
  const Json& clocks = manifests[0];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    {
      Registry registry = open_registry();
      testing::record(registry, line_to(clocks, "BOUND"));
    }
    const auto path = root() / "receipts.jsonl";
    const std::string before = read_file(path);
    const Receipt next = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                testing::journal_receipts(root()).back().receipt_sha256);
    std::ofstream(path, std::ios::app | std::ios::binary) << c.fragment(line_of(next));
    if (c.head_names_it) {
      write_file(root() / "receipt-head.json",
                 testing::canonical(Json{{"schema", "TOLVA_MODULE_RECEIPT_HEAD_V1"},
                                         {"catalogue_sha256", base::sha256_hex(read_file(catalogue() / "registry.json"))},
                                         {"sequence", 4},
                                         {"receipt_sha256", next.receipt_sha256}}),
                 0600);
    }
    const std::string found = read_file(path);
    // A fresh process: nothing of this journal verified yet.
    EXPECT_EQ(in_another_process(*this, false, c.want), c.want.empty() ? 0 : 3);
    if (!c.want.empty()) {
      EXPECT_EQ(read_file(path), found);
      continue;
    }
    EXPECT_EQ(read_file(path), before);
    // The next operation appends on a line of its own and the journal verifies whole.
    Registry registry = open_registry();
    testing::record(registry, {receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound)});
    EXPECT_EQ(testing::journal_receipts(root()).size(), 4u);
    EXPECT_EQ(load_code(registry), "");
  }
}

// A root whose journal ends in the unfinished start of its next line: the load that cuts it, then one
// append, as the crash sweep's child (a fresh exec of this program, as the other children here).
TEST(JournalChild, DISABLED_CutAndAppend) {
  const auto catalogue = tolva::testing::test_child_parameter(kCatalogueVariable);
  const auto root = tolva::testing::test_child_parameter(kRootVariable);
  ASSERT_TRUE(catalogue && root);
  ModuleSpec clocks("tolva.clocks");
  clocks.permissions = {"clocks.local_store", "clocks.zones"};
  const Json manifest = testing::manifest_of(clocks);
  tolva::testing::run_crash_point_child([&](const tolva::testing::Acknowledge& ack) {
    auto registry = Registry::open(*catalogue, *root);
    if (!registry) return false;
    ack("cut");
    auto lock = lock_registry(*root);
    auto state = lock ? load_journal(*registry) : Result<JournalState>(fail("JOURNAL_BUSY"));
    if (!state || !append(*registry, *state, receipt_for(manifest, "TRANSITION", "READY", "RUNNING", 1, clocks.permissions))) {
      return false;
    }
    ack("appended");
    return true;
  });
}

// The cut and the append after it, stopped at each of their file-system calls (the cut's ftruncate and
// sync among them): the journal is found with its fragment, cut, or with the new line whole, never torn,
// and the next opening reads it and appends after it.
TEST_F(Journal, AStopAroundTheCutOfAnUnfinishedLineLeavesAJournalTheNextOpeningReads) {
  const Json& clocks = manifests[0];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  const auto path = root() / "receipts.jsonl";
  std::string before;
  std::string fragment;
  const auto prepare = [&] {
    fs::remove_all(data());
    {
      Registry registry = open_registry();
      testing::record(registry, line_to(clocks, "BOUND"));
    }
    before = read_file(path);
    const Receipt next = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                testing::journal_receipts(root()).back().receipt_sha256);
    fragment = line_of(next).substr(0, 40);
    std::ofstream(path, std::ios::app | std::ios::binary) << fragment;
  };
  prepare();
  std::size_t stopped_between_cut_and_append = 0;
  const tolva::testing::ChildEnvironment environment = {{kCatalogueVariable, catalogue().string()},
                                                        {kRootVariable, root().string()}};
  const auto tried = tolva::testing::run_crash_points_in_exec(
      "JournalChild.DISABLED_CutAndAppend", environment, [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
        const bool cut = std::ranges::count(point.acked, "cut") > 0;
        const bool appended = std::ranges::count(point.acked, "appended") > 0;
        const std::string found = read_file(path);
        bool has_new_line = false;
        if (found == before + fragment) {
          EXPECT_FALSE(cut) << "the opening was answered before its cut reached the disk";
        } else if (found == before) {
          EXPECT_FALSE(appended);
          ++stopped_between_cut_and_append;
        } else {
          // The new line, whole: only what follows `before`, one line ending in its newline.
          ASSERT_TRUE(found.starts_with(before)) << found;
          const std::string rest = found.substr(before.size());
          EXPECT_EQ(std::ranges::count(rest, '\n'), 1) << rest;
          EXPECT_TRUE(rest.ends_with('\n')) << rest;
          has_new_line = true;
        }
        if (appended) {
          EXPECT_TRUE(has_new_line);
        }

        // The next start opens the root, reads the journal and appends after it.
        {
          Registry registry = open_registry();
          EXPECT_EQ(load_code(registry), "");
          if (!has_new_line) testing::record(registry, {receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound)});
          EXPECT_EQ(testing::journal_receipts(root()).size(), 4u);
          EXPECT_EQ(load_code(registry), "");
        }
        prepare();
      });
  EXPECT_GT(tried, 0u);
  EXPECT_GT(stopped_between_cut_and_append, 0u) << "no stop fell between the cut and the append";
}

// The journal's two cuts go through the file-system seam: the load's cut of an unfinished last line, and
// the rollback of an append whose line did not reach the disk for sure. A failed cut never leaves a journal
// the next load refuses.
TEST_F(Journal, TheCutsOfTheJournalGoThroughTheSeam) {
  struct Case {
    const char* name;
    bool fragment_first;                // the journal ends in an unfinished line; the load cuts it
    std::vector<base::FsCall> failing;  // each kind's first call fails with EIO
    std::string want_load;              // the locked load's answer
    std::string want_append;            // the append's answer ("" when it went through)
    std::size_t want_receipts;          // read by the next load, with no call failing
  };
  const Case kCases[] = {
      {"the load's cut fails: the fragment stays for the next load", true, {base::FsCall::truncate},
       "JOURNAL_WRITE_FAILED", "", 3},
      {"the line's sync fails: the rollback cuts it off", false, {base::FsCall::sync}, "",
       "JOURNAL_WRITE_FAILED", 3},
      {"the rollback fails too: the line stays whole and the next load takes it", false,
       {base::FsCall::sync, base::FsCall::truncate}, "", "JOURNAL_WRITE_FAILED", 4},
  };
  const Json& clocks = manifests[0];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  const auto path = root() / "receipts.jsonl";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(clocks, "BOUND"));
    const std::string before = read_file(path);
    std::string fragment;
    if (c.fragment_first) {
      const Receipt next = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                  testing::journal_receipts(root()).back().receipt_sha256);
      fragment = line_of(next).substr(0, 40);
      std::ofstream(path, std::ios::app | std::ios::binary) << fragment;
    }
    std::vector<base::FsCall> calls;
    std::set<base::FsCall> failed;
    base::set_fs_call_hook([&](base::FsCall call, std::uint64_t) {
      calls.push_back(call);
      const bool fails = std::ranges::count(c.failing, call) > 0 && failed.insert(call).second;
      return fails ? EIO : 0;
    });
    std::string loaded;
    std::string appended = "not tried";
    {
      auto lock = lock_registry(root());
      auto state = load_journal(registry);
      loaded = state ? "" : state.error();
      if (state) {
        auto stored = append(registry, *state, receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound));
        appended = stored ? "" : stored.error();
      }
    }
    base::set_fs_call_hook({});
    EXPECT_EQ(loaded, c.want_load);
    if (c.want_load.empty()) {
      EXPECT_EQ(appended, c.want_append);
    }
    EXPECT_EQ(failed.size(), c.failing.size()) << "a cut was made outside the seam";
    EXPECT_TRUE(std::ranges::count(calls, base::FsCall::truncate) > 0);
    if (!c.want_load.empty()) {
      EXPECT_EQ(read_file(path), before + fragment) << "the failed cut changed the journal";
    } else if (c.want_receipts == 3) {
      EXPECT_EQ(read_file(path), before);
    }
    EXPECT_EQ(load_code(registry), "");
    EXPECT_EQ(testing::journal_receipts(root()).size(), c.want_receipts);
  }
}

// The cut of an unfinished last line is the one place bytes leave the journal: the load tells it on
// standard error, one line naming the journal and the number of bytes cut. A load that cuts nothing (a
// journal without a fragment, or one refused with its fragment left in place) writes nothing there.
TEST_F(Journal, CuttingAnUnfinishedLineWritesOneLineOnStandardError) {
  struct Case {
    const char* name;
    std::size_t fragment;  // bytes of the next line left behind; 0: none
    bool head_names_it;
  };
  const Case kCases[] = {
      {"one byte", 1, false},
      {"forty bytes", 40, false},
      {"no fragment", 0, false},
      {"a fragment the head counts", 40, true},
  };
  const Json& clocks = manifests[0];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(clocks, "BOUND"));
    const auto path = root() / "receipts.jsonl";
    const Receipt next = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                testing::journal_receipts(root()).back().receipt_sha256);
    std::ofstream(path, std::ios::app | std::ios::binary) << line_of(next).substr(0, c.fragment);
    if (c.head_names_it) {
      write_file(root() / "receipt-head.json",
                 testing::canonical(Json{{"schema", "TOLVA_MODULE_RECEIPT_HEAD_V1"},
                                         {"catalogue_sha256", base::sha256_hex(read_file(catalogue() / "registry.json"))},
                                         {"sequence", 4},
                                         {"receipt_sha256", next.receipt_sha256}}),
                 0600);
    }
    ::testing::internal::CaptureStderr();
    const std::string loaded = load_code(registry);
    const std::string told = ::testing::internal::GetCapturedStderr();
    if (c.head_names_it) {
      EXPECT_EQ(loaded, "JOURNAL_INVALID");
      EXPECT_EQ(told, "");
      continue;
    }
    EXPECT_EQ(loaded, "");
    EXPECT_EQ(told, c.fragment == 0 ? std::string()
                                    : "BRASK.TOLVA: module receipt journal " + path.string() + ": cut " +
                                          std::to_string(c.fragment) + " bytes of an unfinished last line\n");
  }
}

// The process keeps the journal bytes it verified and checks only lines after them. A journal whose
// verified bytes were changed in place must still be refused as a check of the whole file refuses it, also
// when a valid next line was appended behind the change (a check of only the new lines would pass it).
TEST_F(Journal, AChangeInsideTheVerifiedBytesIsRefusedAsAWholeCheckRefusesIt) {
  using Tamper = std::function<void(const fs::path& journal, const std::string& verified)>;
  struct Case {
    const char* name;
    Tamper tamper;
  };
  auto line_start = [](const std::string& s, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = s.find('\n', at) + 1;
    return at;
  };
  const Case kCases[] = {
      {"a byte changed in the middle",
       [&](const fs::path& j, const std::string& v) {
         std::string s = v;
         auto at = s.find("\"timestamp_ns\":\"", line_start(s, 1)) + 20;
         s[at] = s[at] == '1' ? '2' : '1';
         write_file(j, s, 0600);
       }},
      {"a line removed",
       [&](const fs::path& j, const std::string& v) {
         write_file(j, v.substr(0, line_start(v, 1)) + v.substr(line_start(v, 2)), 0600);
       }},
      {"two lines reordered",
       [&](const fs::path& j, const std::string& v) {
         const auto second = line_start(v, 1), third = line_start(v, 2), fourth = line_start(v, 3);
         write_file(j,
                    v.substr(0, second) + v.substr(third, fourth - third) + v.substr(second, third - second) +
                        v.substr(fourth),
                    0600);
       }},
      {"truncated and regrown to the same size",
       [&](const fs::path& j, const std::string& v) {
         // The same file, the same size, and a first line that is still the verified one.
         std::string regrown = v.substr(line_start(v, 1));
         auto at = regrown.find("\"timestamp_ns\":\"") + 20;
         regrown[at] = regrown[at] == '1' ? '2' : '1';
         ASSERT_EQ(::truncate(j.c_str(), static_cast<off_t>(line_start(v, 1))), 0);
         std::ofstream(j, std::ios::app | std::ios::binary) << regrown;
         ASSERT_EQ(fs::file_size(j), v.size());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(manifests[0], "BOUND"));
    testing::record(registry, line_to(manifests[1], "PERMISSIONS"));
    const auto path = root() / "receipts.jsonl";
    const std::string verified = read_file(path);
    // Everything in the file is verified already: a load checks no line again.
    const auto checked = journal_lines_checked(root());
    ASSERT_EQ(load_code(registry), "");
    ASSERT_EQ(journal_lines_checked(root()), checked);

    const auto stored = testing::journal_receipts(root());
    Receipt next = sealed(receipt_for(manifests[1], "BIND", "BOUND", "BOUND", 1), stored.size() + 1,
                          stored.back().receipt_sha256);
    c.tamper(path, verified);
    EXPECT_EQ(load_code(registry), "JOURNAL_INVALID");
    std::ofstream(path, std::ios::app | std::ios::binary) << line_of(next);
    EXPECT_EQ(load_code(registry), "JOURNAL_INVALID");
    // Put back with the new line behind it, the journal reads again.
    write_file(path, verified + line_of(next), 0600);
    EXPECT_EQ(load_code(registry), "");
  }
}

// Another valid journal in place of the verified one (the same root restored from elsewhere) is read as it
// now stands, never answered from the bytes verified before.
TEST_F(Journal, AReplacedJournalIsReadAsItNowStands) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "BOUND"));
  ASSERT_EQ(load_code(registry), "");

  Receipt install = sealed(receipt_for(manifests[1], "INSTALL", "VERIFIED", "VERIFIED", 1), 1, kZeros);
  write_file(root() / "receipts.jsonl", line_of(install), 0600);
  const std::string catalogue_sha = base::sha256_hex(read_file(catalogue() / "registry.json"));
  write_file(root() / "receipt-head.json",
             testing::canonical(Json{{"schema", "TOLVA_MODULE_RECEIPT_HEAD_V1"},
                                     {"catalogue_sha256", catalogue_sha},
                                     {"sequence", 0},
                                     {"receipt_sha256", kZeros}}),
             0600);
  auto lock = lock_registry(root());
  auto state = load_journal(registry);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->receipt_count, 1u);
  EXPECT_EQ(state->last_receipt_sha256, install.receipt_sha256);
  ASSERT_EQ(state->latest.size(), 1u);
  EXPECT_EQ(state->latest.begin()->second.module_id, "tolva.weather");
}

// Lines appended behind the verified bytes get every check a whole load gives them.
TEST_F(Journal, AppendedLinesAreCheckedAsBefore) {
  struct Case {
    const char* name;
    std::function<std::string(const Receipt& last)> appended;
    std::string want;
  };
  const Json& clocks = manifests[0];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  const Case kCases[] = {
      {"the next step",
       [&](const Receipt& last) {
         return line_of(sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                               last.receipt_sha256));
       },
       ""},
      {"two steps, one line each",
       [&](const Receipt& last) {
         Receipt ready = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                last.receipt_sha256);
         return line_of(ready) + line_of(sealed(receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound),
                                                5, ready.receipt_sha256));
       },
       ""},
      {"a step the lifecycle does not allow",
       [&](const Receipt& last) {
         return line_of(sealed(receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound), 4,
                               last.receipt_sha256));
       },
       "JOURNAL_INVALID"},
      {"a broken chain link",
       [&](const Receipt&) {
         return line_of(sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4, kZeros));
       },
       "JOURNAL_INVALID"},
      {"a wrong sequence",
       [&](const Receipt& last) {
         return line_of(sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 5,
                               last.receipt_sha256));
       },
       "JOURNAL_INVALID"},
      {"a wrong digest",
       [&](const Receipt& last) {
         Receipt r = sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                            last.receipt_sha256);
         r.receipt_sha256[0] = r.receipt_sha256[0] == 'a' ? 'b' : 'a';
         return line_of(r);
       },
       "JOURNAL_INVALID"},
      {"not canonical",
       [&](const Receipt& last) {
         std::string line = line_of(sealed(receipt_for(clocks, "TRANSITION", "READY", "RUNNING", 1, bound), 4,
                                           last.receipt_sha256));
         return line.insert(1, " ");
       },
       "JOURNAL_INVALID"},
      {"a line that is not a receipt's start, without a final newline",
       [&](const Receipt&) { return std::string("\"event\":\"TRANSITION\""); },
       "JOURNAL_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(clocks, "BOUND"));
    const auto path = root() / "receipts.jsonl";
    const std::string verified = read_file(path);
    std::ofstream(path, std::ios::app | std::ios::binary) << c.appended(testing::journal_receipts(root()).back());
    const auto checked = journal_lines_checked(root());
    EXPECT_EQ(load_code(registry), c.want);
    // Only the appended lines were checked, not the three verified before them.
    EXPECT_LE(journal_lines_checked(root()) - checked, 2u);
    if (c.want.empty()) {
      const auto stored = testing::journal_receipts(root());
      EXPECT_EQ(registry.list()["receipt_head"], stored.back().receipt_sha256);
    } else {
      // The verified bytes are still good once the bad line is gone.
      write_file(path, verified, 0600);
      EXPECT_EQ(load_code(registry), "");
    }
  }
}

// What was verified stays verified across appends, by this process and by another: the next load checks
// only the lines it has not seen.
TEST_F(Journal, TheVerifiedBytesSurviveAppendsHereAndElsewhere) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "BOUND"));
  const auto after_here = journal_lines_checked(root());
  EXPECT_EQ(load_code(registry), "");
  EXPECT_FALSE(registry.list().contains("error"));
  EXPECT_EQ(journal_lines_checked(root()), after_here);

  // Another process (which verifies the journal itself) appends two receipts under the lock.
  ASSERT_EQ(in_another_process(*this, true), 0);

  const Json listing = registry.list();
  EXPECT_EQ(journal_lines_checked(root()), after_here + 2);
  EXPECT_EQ(listing["receipt_head"], testing::journal_receipts(root()).back().receipt_sha256);
  EXPECT_EQ(listing["modules"][1]["state"], "PERMISSIONS");
  // And an append here after that is verified without a check at the next load either.
  testing::record(registry, {receipt_for(manifests[1], "BIND", "BOUND", "BOUND", 1)});
  EXPECT_EQ(load_code(registry), "");
  EXPECT_EQ(journal_lines_checked(root()), after_here + 2);
}

// Appends and listings on several threads at once, two on each of two roots: every one goes through, and
// each root then lists the journal as it stands.
TEST_F(Journal, ThreadsShareTheVerifiedBytesOfTheirRoots) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  auto root_of = [&](int i) { return temp.path() / ("root" + std::to_string(i % 2)); };
  std::vector<int> rounds_done(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto registry = Registry::open(catalogue(), root_of(i));
      if (!registry) return;
      for (int round = 0; round < kRounds; ++round) {
        {
          auto lock = lock_registry(root_of(i));
          if (!lock) return;
          auto state = load_journal(*registry);
          if (!state) return;
          auto latest = state->latest.find("tolva.clocks");
          const bool open = latest != state->latest.end() && !latest->second.removed;
          const std::uint64_t instance = latest == state->latest.end() ? 0 : latest->second.instance;
          Receipt r = open ? receipt_for(manifests[0], "REMOVE", "DISCONNECTED", "STOPPED", instance, {}, true)
                           : receipt_for(manifests[0], "INSTALL", "VERIFIED", "VERIFIED", instance + 1);
          if (!append(*registry, *state, r)) return;
        }
        if (registry->list().contains("error")) return;
        rounds_done[i] = round + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rounds_done, std::vector<int>(kThreads, kRounds));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto stored = testing::journal_receipts(root_of(i));
    ASSERT_EQ(stored.size(), 2u * kRounds);
    auto registry = Registry::open(catalogue(), root_of(i));
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->list()["receipt_head"], stored.back().receipt_sha256);
  }
}

TEST_F(Journal, HeadRules) {
  using Edit = std::function<void(const fs::path& head, const std::vector<Receipt>& stored)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
    std::uint64_t sequence_after = 0;  // the head's sequence after an accepted load
  };
  auto head_text = [](const std::string& catalogue, std::uint64_t sequence, const std::string& digest) {
    return "{\"catalogue_sha256\":\"" + catalogue + "\",\"receipt_sha256\":\"" + digest +
           "\",\"schema\":\"TOLVA_MODULE_RECEIPT_HEAD_V1\",\"sequence\":" + std::to_string(sequence) + "}";
  };
  const std::string catalogue_sha = base::sha256_hex(read_file(catalogue() / "registry.json"));
  const Case kCases[] = {
      {"one behind with the matching digest: rolled forward",
       [&](const fs::path& h, const std::vector<Receipt>& r) {
         write_file(h, head_text(catalogue_sha, 1, r[0].receipt_sha256), 0600);
       },
       "", 2},
      {"naming another receipt",
       [&](const fs::path& h, const std::vector<Receipt>& r) {
         write_file(h, head_text(catalogue_sha, 2, r[0].receipt_sha256), 0600);
       },
       "JOURNAL_INVALID"},
      {"ahead of the journal",
       [&](const fs::path& h, const std::vector<Receipt>&) {
         std::string text = read_file(h);
         text.replace(text.find("\"sequence\":2"), 12, "\"sequence\":3");
         write_file(h, text, 0600);
       },
       "JOURNAL_INVALID"},
      {"another catalogue digest",
       [&](const fs::path& h, const std::vector<Receipt>& r) {
         write_file(h, head_text(std::string(64, 'b'), 2, r[1].receipt_sha256), 0600);
       },
       "JOURNAL_INVALID"},
      {"not canonical", [](const fs::path& h, const std::vector<Receipt>&) { write_file(h, read_file(h) + "\n", 0600); },
       "JOURNAL_INVALID"},
      {"mode 0644", [](const fs::path& h, const std::vector<Receipt>&) { ::chmod(h.c_str(), 0644); },
       "JOURNAL_INVALID"},
      {"missing", [](const fs::path& h, const std::vector<Receipt>&) { fs::remove(h); }, "JOURNAL_INVALID"},
      {"identity not canonical",
       [](const fs::path& h, const std::vector<Receipt>&) {
         auto identity = h.parent_path() / "registry.identity";
         write_file(identity, read_file(identity) + " ", 0600);
       },
       "JOURNAL_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    testing::record(registry, line_to(manifests[0], "PERMISSIONS"));
    const std::vector<Receipt> stored = testing::journal_receipts(root());
    c.edit(root() / "receipt-head.json", stored);
    EXPECT_EQ(load_code(registry), c.want);
    if (c.want.empty()) {
      EXPECT_NE(read_file(root() / "receipt-head.json").find("\"sequence\":" + std::to_string(c.sequence_after)),
                std::string::npos);
    }
  }
}

TEST_F(Journal, StepRules) {
  EXPECT_TRUE(lifecycle_step_allowed("AVAILABLE", "VERIFIED"));
  EXPECT_TRUE(lifecycle_step_allowed("QUIET", "DISCONNECTED"));
  EXPECT_FALSE(lifecycle_step_allowed("READY", "QUIET"));
  EXPECT_FALSE(lifecycle_step_allowed("QUIET", "ACTIVE"));
  EXPECT_FALSE(lifecycle_step_allowed("READY", "READY"));
  EXPECT_FALSE(lifecycle_step_allowed("DISCONNECTED", "AVAILABLE"));
  EXPECT_FALSE(lifecycle_step_allowed("ready", "active"));
  EXPECT_FALSE(lifecycle_step_allowed("READY", "HOLD"));
}

// Each case: the receipts before (accepted through `append`), then one more receipt that `check_receipt`,
// `append` and `load_journal` must all judge alike.
TEST_F(Journal, EventRules) {
  const Json& clocks = manifests[0];
  const Json& weather = manifests[1];
  const std::vector<std::string> bound = {"clocks.local_store", "clocks.zones"};
  auto at = [&](const std::string& target) { return line_to(clocks, target); };
  auto removed_line = [&] {
    auto line = at("ACTIVE");
    line.push_back(receipt_for(clocks, "REMOVE", "DISCONNECTED", "STOPPED", 1, bound, true));
    return line;
  };
  struct Case {
    const char* name;
    std::vector<Receipt> before;
    Receipt next;
    bool accepted;
  };
  Receipt other_version = receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound);
  other_version.module_version = "1.0.1";
  Receipt other_module = receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound);
  other_module.module_id = "tolva.weather";
  const Case kCases[] = {
      {"first install", {}, receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 1), true},
      {"first install with instance 2", {}, receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 2), false},
      {"install over an open installation", at("PERMISSIONS"),
       receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 2), false},
      {"install after removal with the next instance", removed_line(),
       receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 2), true},
      {"install after removal with another instance", removed_line(),
       receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 3), false},
      {"install with permissions", {}, receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 1, {"a"}), false},
      {"await permissions", {at("PERMISSIONS").front()},
       receipt_for(clocks, "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS", 1), true},
      {"await permissions twice", at("PERMISSIONS"),
       receipt_for(clocks, "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS", 1), false},
      {"bind", at("PERMISSIONS"), receipt_for(clocks, "BIND", "BOUND", "BOUND", 1, {"x.y"}), true},
      {"bind with a repeated permission", at("PERMISSIONS"),
       receipt_for(clocks, "BIND", "BOUND", "BOUND", 1, {"x.y", "x.y"}), false},
      {"bind with a permission of 257 bytes", at("PERMISSIONS"),
       receipt_for(clocks, "BIND", "BOUND", "BOUND", 1, {std::string(257, 'p')}), false},
      {"bind with an authority permission", at("PERMISSIONS"),
       receipt_for(clocks, "BIND", "BOUND", "BOUND", 1, {"Sign"}), false},
      {"bind before permissions", {at("PERMISSIONS").front()},
       receipt_for(clocks, "BIND", "BOUND", "BOUND", 1, bound), false},
      {"transition READY to ACTIVE", at("READY"),
       receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound), true},
      {"transition READY to QUIET skips ACTIVE", at("READY"),
       receipt_for(clocks, "TRANSITION", "QUIET", "RUNNING", 1, bound), false},
      {"transition QUIET to ACTIVE", at("QUIET"),
       receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, bound), false},
      {"transition out of DISCONNECTED", at("DISCONNECTED"),
       receipt_for(clocks, "TRANSITION", "AVAILABLE", "STOPPED", 1, bound), false},
      {"transition changing the permissions", at("READY"),
       receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 1, {"clocks.zones", "clocks.local_store"}), false},
      {"transition with an unknown health", at("READY"),
       receipt_for(clocks, "TRANSITION", "ACTIVE", "FINE", 1, bound), false},
      {"transition of another version", at("READY"), other_version, false},
      {"transition of another instance", at("READY"),
       receipt_for(clocks, "TRANSITION", "ACTIVE", "RUNNING", 2, bound), false},
      {"transition without a receipt", {}, receipt_for(clocks, "TRANSITION", "VERIFIED", "VERIFIED", 1), false},
      {"health hold keeps the state", at("ACTIVE"),
       receipt_for(clocks, "HEALTH_HOLD", "ACTIVE", "HOLD", 1, bound), true},
      {"health hold changing the state", at("ACTIVE"),
       receipt_for(clocks, "HEALTH_HOLD", "QUIET", "HOLD", 1, bound), false},
      {"recover from QUIET", at("QUIET"), receipt_for(clocks, "RECOVER", "READY", "RUNNING", 1, bound), true},
      {"recover from BOUND", at("BOUND"), receipt_for(clocks, "RECOVER", "READY", "RUNNING", 1, bound), false},
      {"local recovery in QUIET", at("QUIET"),
       receipt_for(clocks, "RECOVER_LOCAL", "QUIET", "RUNNING", 1, bound), true},
      {"local recovery in ACTIVE", at("ACTIVE"),
       receipt_for(clocks, "RECOVER_LOCAL", "QUIET", "RUNNING", 1, bound), false},
      {"remove", at("PERMISSIONS"), receipt_for(clocks, "REMOVE", "DISCONNECTED", "STOPPED", 1, {}, true), true},
      {"remove without the removed mark", at("PERMISSIONS"),
       receipt_for(clocks, "REMOVE", "DISCONNECTED", "STOPPED", 1, {}, false), false},
      {"remove twice", removed_line(),
       receipt_for(clocks, "REMOVE", "DISCONNECTED", "STOPPED", 1, bound, true), false},
      {"an unknown event", at("READY"), receipt_for(clocks, "RESTART", "READY", "RUNNING", 1, bound), false},
      {"another module's receipt does not count", at("READY"), other_module, false},
      {"a second module starts its own line", at("READY"),
       receipt_for(weather, "INSTALL", "VERIFIED", "VERIFIED", 1), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    Registry registry = open_registry();
    if (!c.before.empty()) testing::record(registry, c.before);
    const std::string journal_before = read_file(root() / "receipts.jsonl");

    // At append: refused receipts leave the journal untouched.
    {
      auto lock = lock_registry(root());
      auto state = load_journal(registry).value();
      auto stored = append(registry, state, c.next);
      EXPECT_EQ(stored.has_value(), c.accepted) << (stored ? "" : stored.error());
      if (!c.accepted) {
        EXPECT_EQ(stored.error(), "JOURNAL_INVALID");
        EXPECT_EQ(read_file(root() / "receipts.jsonl"), journal_before);
      }
    }

    // At load: the same receipt forged into the chain is judged the same way.
    if (!c.accepted) {
      auto lock = lock_registry(root());
      auto state = load_journal(registry).value();
      Receipt forged = sealed(c.next, state.receipt_count + 1, state.last_receipt_sha256);
      write_file(root() / "receipts.jsonl", journal_before + line_of(forged), 0600);
    }
    EXPECT_EQ(load_code(registry), c.accepted ? "" : "JOURNAL_INVALID");
  }
}

TEST_F(Journal, ReceiptFieldRules) {
  const Json& clocks = manifests[0];
  struct Case {
    const char* name;
    std::function<void(Receipt&)> edit;
  };
  const Case kCases[] = {
      {"bad module id", [](Receipt& r) { r.module_id = "Tolva.clocks"; }},
      {"bad version", [](Receipt& r) { r.module_version = "1.0"; }},
      {"upper-case seal", [](Receipt& r) { r.module_sha256 = std::string(64, 'A'); }},
      {"instance 0", [](Receipt& r) { r.instance = 0; }},
      {"empty time", [](Receipt& r) { r.timestamp_ns = ""; }},
      {"time with a sign", [](Receipt& r) { r.timestamp_ns = "-1"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Receipt r = sealed(receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 1), 1, kZeros);
    EXPECT_TRUE(check_receipt(nullptr, r));
    c.edit(r);
    EXPECT_FALSE(check_receipt(nullptr, r));
  }

  // Reading: an unknown, a missing or a mistyped member is refused.
  Json value = receipt_value(sealed(receipt_for(clocks, "INSTALL", "VERIFIED", "VERIFIED", 1), 1, kZeros));
  EXPECT_TRUE(receipt_from_value(value));
  Json extra = value;
  extra["x"] = 1;
  Json missing = value;
  missing.erase("removed");
  Json number_time = value;
  number_time["timestamp_ns"] = 1;
  Json double_sequence = value;
  double_sequence["sequence"] = 1.0;
  Json negative_instance = value;
  negative_instance["instance"] = -1;
  for (const Json* bad : {&extra, &missing, &number_time, &double_sequence, &negative_instance}) {
    EXPECT_FALSE(receipt_from_value(*bad)) << bad->dump();
  }
}

// Sets a file size limit for this process for the scope, so a write past it fails part-way as on a full
// disk (SIGXFSZ ignored: the write answers EFBIG instead of ending the process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_{};
  sighandler_t old_handler_{};
};

TEST_F(Journal, AFailedAppendCutsItsPartialLineOff) {
  Registry registry = open_registry();
  testing::record(registry, line_to(manifests[0], "PERMISSIONS"));
  const std::string before = read_file(root() / "receipts.jsonl");
  const std::string head_before = read_file(root() / "receipt-head.json");
  {
    auto lock = lock_registry(root());
    auto state = load_journal(registry).value();
    Receipt bind = receipt_for(manifests[0], "BIND", "BOUND", "BOUND", 1, {"clocks.local_store", "clocks.zones"});
    Result<Receipt> stored;
    {
      FileSizeLimit limit(before.size() + 40);  // room for part of the line only
      stored = append(registry, state, bind);
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "JOURNAL_WRITE_FAILED");
    EXPECT_EQ(state.receipt_count, 2u);
  }
  EXPECT_EQ(read_file(root() / "receipts.jsonl"), before);
  EXPECT_EQ(read_file(root() / "receipt-head.json"), head_before);
  // The registry still opens and lists, and the next append goes through.
  { Registry again = open_registry(); }
  EXPECT_FALSE(registry.list().contains("error"));
  testing::record(registry, {receipt_for(manifests[0], "BIND", "BOUND", "BOUND", 1,
                                         {"clocks.local_store", "clocks.zones"})});
}

// A line that would take the journal past the size every load accepts is refused and not written, so
// the registry is never left with a journal it cannot open again.
TEST_F(Journal, AnAppendPastTheLoadLimitIsRefused) {
  Registry registry = open_registry();
  auto lock = lock_registry(root());
  auto state = load_journal(registry).value();
  const auto journal = root() / "receipts.jsonl";
  const auto nearly_full = kReceiptJournalLimit - 10;  // sparse: the size is what counts
  std::filesystem::resize_file(journal, nearly_full);
  auto stored = append(registry, state, receipt_for(manifests[0], "INSTALL", "VERIFIED", "VERIFIED", 1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "JOURNAL_WRITE_FAILED");
  EXPECT_EQ(std::filesystem::file_size(journal), nearly_full);
  EXPECT_EQ(state.receipt_count, 0u);
}

TEST_F(Journal, AppendRefusesAClockBeforeTheEpoch) {
  { Registry first = open_registry(); }
  base::FakeClock clock(std::chrono::system_clock::time_point{} - std::chrono::nanoseconds(1));
  auto registry = Registry::open(catalogue(), root(), clock);
  ASSERT_TRUE(registry);
  auto lock = lock_registry(root());
  auto state = load_journal(*registry).value();
  auto stored = append(*registry, state, receipt_for(manifests[0], "INSTALL", "VERIFIED", "VERIFIED", 1));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "CLOCK_INVALID");
  EXPECT_EQ(read_file(root() / "receipts.jsonl"), "");
}

}  // namespace
}  // namespace tolva::constellation
