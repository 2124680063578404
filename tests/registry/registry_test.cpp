/*
 * Exercises the opening and guarding of a registry's state root on a real temporary directory:
 * layout and modes of a fresh root, refusals, the lock, recovery from a cut-short start, and
 * replacement of the head file. Most tests build a good catalogue through the fixture, damage one
 * thing in the catalogue or the root, and compare the error that comes back. The root does not
 * exist until something opens it, so tests that need a finished one open and drop a Registry
 * first. Tables of cases delete the data folder between rows, because what one row leaves on disk
 * would decide the next answer. File-call failures and races are injected through a hook in base,
 * which must be cleared after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
#include "tests/registry/module_fixture.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::ModuleSpec;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// The file type and permission bits of `path` itself.
mode_t type_and_mode(const fs::path& path) {
  // lstat looks at the name itself, so a link standing in for a private file shows as a link and
  // not as its target. If the call fails, the zeroed struct yields mode 0, which is neither a file
  // nor a folder.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Gives each test a valid two-module catalogue and no root, so the first opening is the one that
// creates the state folders.
class RegistryRoot : public testing::CatalogueFixture {
 public:
  // OpenRefusals also calls this by hand between its rows, so it must be able to run more than
  // once on one fixture object.
  void SetUp() override {
    CatalogueFixture::SetUp();
    build({ModuleSpec("tolva.clocks"), ModuleSpec("tolva.weather", "1.2.1")});
  }

  // Returns the error of an opening, or "" when it succeeded; the tables use "" in the same sense.
  // The registry is dropped on return, so a success leaves nothing open behind it.
  std::string open_code(const base::Clock& clock = base::system_clock()) {
    auto registry = Registry::open(catalogue(), root(), clock);
    return registry ? "" : registry.error();
  }
};

TEST_F(RegistryRoot, FreshRootHasTheLayoutAndModes) {
  Registry registry = open_registry();
  // The digest covers the raw bytes of the file, not its parsed content, so even a change of white
  // space makes it another catalogue.
  const std::string catalogue_sha = base::sha256_hex(read_file(catalogue() / "registry.json"));
  EXPECT_EQ(registry.catalogue_sha256, catalogue_sha);
  EXPECT_EQ(registry.catalogue.size(), 2u);
  EXPECT_EQ(registry.catalogue.begin()->first, "tolva.clocks");

  // The whole set is compared, so a temporary file left over from creating the root would fail
  // here too.
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"leases", "modules", "receipt-head.json", "receipts.jsonl",
                                                     "registry.identity", "registry.lock"}));
  // The empty name stands for the root itself: appending it adds no more than a trailing
  // separator.
  for (const char* folder : {"", "leases", "modules"}) {
    SCOPED_TRACE(folder);
    mode_t mode = type_and_mode(root() / folder);
    EXPECT_TRUE(S_ISDIR(mode));
    // The mask 07777 keeps the setuid, setgid and sticky bits, so a setgid bit inherited from a
    // parent folder fails as surely as a wrong permission.
    EXPECT_EQ(mode & 07777, 0700u);
  }
  EXPECT_EQ(type_and_mode(data()) & 07777, 0700u);  // a missing parent is created private too
  for (const char* file : {"registry.lock", "registry.identity", "receipt-head.json", "receipts.jsonl"}) {
    SCOPED_TRACE(file);
    mode_t mode = type_and_mode(root() / file);
    EXPECT_TRUE(S_ISREG(mode));
    EXPECT_EQ(mode & 07777, 0600u);
  }
  EXPECT_EQ(read_file(root() / "registry.lock"), "");
  EXPECT_EQ(read_file(root() / "receipts.jsonl"), "");
  // Compared byte for byte: keys in alphabetical order, no spaces and no closing newline.
  EXPECT_EQ(read_file(root() / "registry.identity"),
            "{\"catalogue_sha256\":\"" + catalogue_sha + "\",\"schema\":\"TOLVA_CONSTELLATION_STATE_V1\"}");
  // The head of an empty journal has sequence 0 and 64 zeros in the place of a receipt digest.
  // Recovery of a missing identity depends on recognising exactly this head.
  EXPECT_EQ(read_file(root() / "receipt-head.json"),
            "{\"catalogue_sha256\":\"" + catalogue_sha + "\",\"receipt_sha256\":\"" + std::string(64, '0') +
                "\",\"schema\":\"TOLVA_MODULE_RECEIPT_HEAD_V1\",\"sequence\":0}");
}

TEST_F(RegistryRoot, ReopeningKeepsTheIdentityByteForByte) {
  { Registry first = open_registry(); }
  // Read after the first registry is gone, so these are the bytes that lie on disk between two
  // runs.
  const std::string identity = read_file(root() / "registry.identity");
  { Registry second = open_registry(); }
  EXPECT_EQ(read_file(root() / "registry.identity"), identity);

  // A later catalogue does not rewrite the identity: it stays bound to the catalogue the root began with.
  build({ModuleSpec("tolva.clocks", "1.0.1")});
  { Registry third = open_registry(); }
  EXPECT_EQ(read_file(root() / "registry.identity"), identity);
}

// Each row starts from a good catalogue and no root, and breaks one thing. Rows that make the root
// by hand chmod it to 0700, because create_directories follows the umask: with 022 it gives 0755,
// which is refused by itself and would hide the defect under test.
TEST_F(RegistryRoot, OpenRefusals) {
  using Setup = std::function<void(RegistryRoot&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::string want;
    bool needs_root = false;
  };
  // The text is captured by value because the returned function runs long after this call. Mode
  // 0644 is an accepted one, so the content alone decides the answer.
  auto catalogue_text = [](std::string text) {
    return [text](RegistryRoot& t) { write_file(t.catalogue() / "registry.json", text, 0644); };
  };
  const std::string digest(64, 'a');
  // A row with nothing wrong in it; listed twice, it makes the repeated id the sole defect.
  const std::string row = R"({"module_id":"tolva.clocks","module_version":"1.0.0","module_sha256":")" + digest +
                          R"("})";
  // Where several things are wrong, the wanted code shows which one is answered. The catalogue of
  // 1,048,577 bytes is one byte past 1 MiB and holds nothing but spaces, which is no JSON either,
  // yet the size is what gets reported.
  const Case kCases[] = {
      {"catalogue folder behind a link",
       [](RegistryRoot& t) {
         // The real folder stays whole under another name, so everything read through the link
         // would be valid and the link itself is the reason to refuse.
         fs::rename(t.catalogue(), t.temp / "real-catalogue");
         fs::create_directory_symlink(t.temp / "real-catalogue", t.catalogue());
       },
       "MODULE_SYMLINK_REFUSED"},
      {"root with mode 0755",
       [](RegistryRoot& t) {
         fs::create_directories(t.root());
         ::chmod(t.root().c_str(), 0755);
       },
       "STATE_PATH_INVALID"},
      {"root owned by another user",
       [](RegistryRoot& t) {
         fs::create_directories(t.root());
         ::chmod(t.root().c_str(), 0700);
         // The mode is already 0700, which leaves the owner as the one thing wrong. A failed
         // ASSERT here returns from the lambda and not from the test, so the loop would still go
         // on to the opening.
         ASSERT_EQ(::chown(t.root().c_str(), 65534, 65534), 0);
       },
       "STATE_PATH_INVALID", true},
      {"root is a link",
       [](RegistryRoot& t) {
         // The target is a private folder that would be accepted under its own name.
         fs::create_directories(t.temp / "elsewhere");
         ::chmod((t.temp / "elsewhere").c_str(), 0700);
         fs::create_directories(t.data());
         fs::create_directory_symlink(t.temp / "elsewhere", t.root());
       },
       "MODULE_SYMLINK_REFUSED"},
      {"leases is a regular file",
       [](RegistryRoot& t) {
         fs::create_directories(t.root());
         ::chmod(t.root().c_str(), 0700);
         write_file(t.root() / "leases", "", 0600);
       },
       "STATE_PATH_INVALID"},
      {"registry.lock with mode 0644",
       [](RegistryRoot& t) {
         fs::create_directories(t.root());
         ::chmod(t.root().c_str(), 0700);
         // A file with the wrong mode answers JOURNAL_INVALID, whereas a folder with the wrong
         // mode or kind answers STATE_PATH_INVALID.
         write_file(t.root() / "registry.lock", "", 0644);
       },
       "JOURNAL_INVALID"},
      {"legacy lease file in modules",
       [](RegistryRoot& t) {
         fs::create_directories(t.root() / "modules");
         ::chmod(t.root().c_str(), 0700);
         ::chmod((t.root() / "modules").c_str(), 0700);
         write_file(t.root() / "modules/tolva.clocks.owner", "", 0600);
       },
       "MODULE_LEASE_MIGRATION_REQUIRED"},
      {"legacy lease name that is a folder",
       [](RegistryRoot& t) {
         // A folder of that name is not taken for a legacy lease, so the opening goes through.
         fs::create_directories(t.root() / "modules/tolva.clocks.owner");
         ::chmod(t.root().c_str(), 0700);
         ::chmod((t.root() / "modules").c_str(), 0700);
       },
       ""},
      {"catalogue missing", [](RegistryRoot& t) { fs::remove(t.catalogue() / "registry.json"); },
       "MODULE_PATH_UNAVAILABLE"},
      {"catalogue group-writable", [](RegistryRoot& t) { ::chmod((t.catalogue() / "registry.json").c_str(), 0664); },
       "MODULE_FILE_WRITABLE"},
      {"catalogue of 1,048,577 bytes", catalogue_text(std::string(1'048'577, ' ')), "MODULE_FILE_TOO_LARGE"},
      {"trailing comma", catalogue_text(R"({"modules":[],"schema":"TOLVA_MODULE_CATALOGUE_V1",})"), "JSON_INVALID"},
      {"without modules", catalogue_text(R"({"schema":"TOLVA_MODULE_CATALOGUE_V1"})"), "CATALOGUE_INVALID"},
      {"extra top-level field",
       catalogue_text(R"({"modules":[],"schema":"TOLVA_MODULE_CATALOGUE_V1","x":1})"), "CATALOGUE_INVALID"},
      {"wrong schema", catalogue_text(R"({"modules":[],"schema":"TOLVA_MODULE_CATALOGUE_V2"})"), "CATALOGUE_INVALID"},
      {"extra field in a row",
       catalogue_text(R"({"modules":[{"module_id":"tolva.clocks","module_version":"1.0.0","module_sha256":")" +
                      digest + R"(","x":1}],"schema":"TOLVA_MODULE_CATALOGUE_V1"})"),
       "CATALOGUE_INVALID"},
      {"upper-case hex in a row",
       catalogue_text(R"({"modules":[{"module_id":"tolva.clocks","module_version":"1.0.0","module_sha256":")" +
                      std::string(63, 'a') + R"(A"}],"schema":"TOLVA_MODULE_CATALOGUE_V1"})"),
       "CATALOGUE_INVALID"},
      {"bad module id in a row",
       catalogue_text(R"({"modules":[{"module_id":"tolva","module_version":"1.0.0","module_sha256":")" + digest +
                      R"("}],"schema":"TOLVA_MODULE_CATALOGUE_V1"})"),
       "CATALOGUE_INVALID"},
      {"two rows for one id",
       catalogue_text(R"({"modules":[)" + row + "," + row + R"(],"schema":"TOLVA_MODULE_CATALOGUE_V1"})"),
       "CATALOGUE_DUPLICATE_ID"},
      {"an empty catalogue", catalogue_text(R"({"modules":[],"schema":"TOLVA_MODULE_CATALOGUE_V1"})"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing::running_as_root()) continue;  // changing an owner needs root
    // remove_all on a link deletes the link and not its target, so the folders that rows moved or
    // made elsewhere are removed by name. Otherwise the leftovers would get in the way of later
    // rows.
    fs::remove_all(catalogue());
    fs::remove_all(data());
    fs::remove_all(temp / "real-catalogue");
    fs::remove_all(temp / "elsewhere");
    SetUp();
    c.setup(*this);
    EXPECT_EQ(open_code(), c.want);
  }
}

TEST_F(RegistryRoot, ALinkedCatalogueIsRefusedBeforeTheRootIsTouched) {
  fs::rename(catalogue(), temp / "real-catalogue");
  fs::create_directory_symlink(temp / "real-catalogue", catalogue());
  EXPECT_EQ(open_code(), "MODULE_SYMLINK_REFUSED");
  // data() is the parent of the root, so its absence shows that not even the first folder was
  // created.
  EXPECT_FALSE(fs::exists(data()));
}

// The test never moves the fake clock itself; waiting for the lock does, so the bounds measure how
// long the opening was prepared to wait.
TEST_F(RegistryRoot, LockHeldByAnotherProcessAnswersBusyAfterFiveSeconds) {
  { Registry first = open_registry(); }
  base::FakeClock clock;
  const auto start = clock.monotonic_now();
  {
    testing::LockHolder holder(root() / "registry.lock");
    EXPECT_EQ(open_code(clock), "JOURNAL_BUSY");
    const auto waited = clock.monotonic_now() - start;
    EXPECT_GE(waited, std::chrono::seconds(5));
    // Anything from 5000 ms up to, but not including, 5100 ms passes, which leaves little room for
    // a last pause to overshoot.
    EXPECT_LT(waited, std::chrono::milliseconds(5100));

    auto lock = lock_registry(root(), clock);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), "JOURNAL_BUSY");
  }
  // Once the other process lets go, the lock is had at once.
  const auto before = clock.monotonic_now();
  EXPECT_EQ(open_code(clock), "");
  // Equal times show that the first try comes before any pause.
  EXPECT_EQ(clock.monotonic_now(), before);
}

TEST_F(RegistryRoot, TheLockIsReleasedWhenTheGuardIsDropped) {
  { Registry first = open_registry(); }
  {
    auto lock = lock_registry(root());
    ASSERT_TRUE(lock) << lock.error();
    // Without this look, the one after the scope would also pass for a lock that was never taken.
    EXPECT_FALSE(testing::lockable_elsewhere(root() / "registry.lock"));
  }
  EXPECT_TRUE(testing::lockable_elsewhere(root() / "registry.lock"));
}

TEST_F(RegistryRoot, CatalogueChangedAfterOpeningStopsEveryOperation) {
  Registry registry = open_registry();
  // One added space leaves the JSON value as it was but changes the digest, so the comparison must
  // be with the bytes seen at opening.
  write_file(catalogue() / "registry.json", read_file(catalogue() / "registry.json") + " ", 0644);
  {
    auto lock = lock_registry(root());
    ASSERT_TRUE(lock);
    auto state = load_journal(registry);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), "CATALOGUE_CHANGED");
  }
  // Called after the scope above has released the lock. Unlike load_journal, the listing reports
  // its failure inside the JSON it returns.
  Json listing = registry.list();
  EXPECT_EQ(listing["error"], "CATALOGUE_CHANGED");
}

TEST_F(RegistryRoot, InitialisationCutShortDoesNotBrickTheRoot) {
  { Registry first = open_registry(); }
  const std::string identity = read_file(root() / "registry.identity");
  // A crash after the head was written and before the identity was: the empty journal's head stays.
  fs::remove(root() / "registry.identity");
  // A torn temporary file, cut in the middle of its JSON, as a stopped replacement leaves it. The
  // catalogue is unchanged, so the identity made anew must have the same bytes as the lost one.
  write_file(root() / ".registry.identity.4242.17.next", "{\"cat", 0600);
  EXPECT_EQ(open_code(), "");
  EXPECT_EQ(read_file(root() / "registry.identity"), identity);
}

// The counterpart of the test above: a lost identity is made anew for an untouched start alone.
// Doing so over existing history would bind that history to whatever catalogue is present now.
TEST_F(RegistryRoot, AMissingIdentityIsStillRefusedWhenTheRootHoldsHistory) {
  struct Case {
    const char* name;
    std::function<void(RegistryRoot&)> setup;
    bool remove_identity = true;
  };
  const Case kCases[] = {
      {"a head past the empty journal",
       [](RegistryRoot& t) {
         std::string head = read_file(t.root() / "receipt-head.json");
         // 12 is the length of "sequence":0 with its quotes, so the digit alone changes and the
         // head stays well-formed JSON.
         head.replace(head.find("\"sequence\":0"), 12, "\"sequence\":3");
         write_file(t.root() / "receipt-head.json", head, 0600);
       }},
      {"a head that is not canonical",
       [](RegistryRoot& t) {
         // The leading space keeps the value and breaks the canonical form, which is enough to
         // refuse.
         write_file(t.root() / "receipt-head.json", " " + read_file(t.root() / "receipt-head.json"), 0600);
       }},
      {"receipts in the journal",
       [](RegistryRoot& t) {
         Json manifest = testing::manifest_of(ModuleSpec("tolva.clocks"));
         // Journal and head agree after these receipts, so nothing but the missing identity is out
         // of order.
         Registry registry = t.open_registry();
         testing::record(registry, testing::line_to(manifest, "PERMISSIONS"));
       }},
      {"identity present, journal missing", [](RegistryRoot& t) { fs::remove(t.root() / "receipts.jsonl"); },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    { Registry first = open_registry(); }
    c.setup(*this);
    // Removed after the setup, because one setup opens the registry itself and would write the
    // identity again.
    if (c.remove_identity) fs::remove(root() / "registry.identity");
    EXPECT_EQ(open_code(), "JOURNAL_INVALID");
  }
}

// A head that is there must open as every private file of the root opens (for writing, append off), and
// that opening's failure is the answer: the replacement answers what open_private_file answers, leaves the
// head as it was and no temporary file beside it.
TEST_F(RegistryRoot, ReplacePrivateFileAnswersWhatOpeningTheTargetAnswers) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // turns the head into the case's target
    int refused_open = 0;                       // the errno of the first open for writing, through the seam
  };
  const Case kCases[] = {
      {"mode 0644", [](const fs::path& head) { ::chmod(head.c_str(), 0644); }},
      // What a read-only file system answers: the head opens for reading, not for writing.
      {"a read-only file system", [](const fs::path&) {}, EROFS},
      {"a symbolic link to a private file",
       [](const fs::path& head) {
         // The link leads to the old head, still private and whole, so the link alone is at fault.
         fs::rename(head, head.parent_path() / "head-elsewhere");
         fs::create_symlink("head-elsewhere", head);
       }},
      {"a fifo",
       [](const fs::path& head) {
         fs::remove(head);
         // The refusal has to come without waiting: a plain open of a fifo for writing blocks
         // until a reader arrives and would hang the test.
         ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0);
       }},
      {"a folder",
       [](const fs::path& head) {
         fs::remove(head);
         fs::create_directory(head);
         ::chmod(head.c_str(), 0700);
       }},
      {"another owner", [](const fs::path& head) { ASSERT_EQ(::chown(head.c_str(), 65534, 65534), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    fs::remove_all(data());
    Registry registry = open_registry();
    const fs::path head = root() / "receipt-head.json";
    c.make(head);
    // Taken after the case has changed the head, so files the case itself made count as expected.
    const auto names = names_in(root());
    const mode_t kind = type_and_mode(head);
    // Reading is kept to regular files: a fifo would block and a folder has no bytes to compare.
    const std::string bytes = S_ISREG(kind) ? read_file(head) : "";
    // Called before each of the two operations, so that both meet the same failure at their first
    // open.
    const auto refuse = [&c] {
      base::set_fs_call_hook(c.refused_open != 0 ? base::fail_nth_fs_call(1, c.refused_open, base::FsCall::open)
                                                 : base::FsCallHook{});
    };

    refuse();
    auto opened = open_private_file(head, false);
    base::set_fs_call_hook({});
    ASSERT_FALSE(opened) << "the target opened as a private file";
    // The fixed code is checked as well, since comparing the two answers alone would accept any
    // shared error.
    EXPECT_EQ(opened.error(), "JOURNAL_INVALID");

    refuse();
    auto replaced = replace_private_file(registry, "receipt-head.json", Json{{"a", 1}});
    base::set_fs_call_hook({});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), opened.error());
    EXPECT_EQ(names_in(root()), names);  // no temporary file left
    EXPECT_EQ(type_and_mode(head), kind);
    if (S_ISREG(kind)) {
      EXPECT_EQ(read_file(head), bytes);
    }
  }

  // A head removed between the look and the opening is made again by the opening, as open_private_file
  // makes a missing file, and then replaced.
  fs::remove_all(data());
  Registry registry = open_registry();
  const fs::path head = root() / "receipt-head.json";
  bool removed = false;
  base::set_fs_call_hook([&](base::FsCall call, std::uint64_t) {
    // The hook runs before the real call and returns 0 to let it proceed, so the head vanishes
    // just ahead of its opening. The flag limits this to one removal; the temporary file is opened
    // through the same seam.
    if (call == base::FsCall::open && !removed) removed = fs::remove(head);
    return 0;
  });
  auto replaced = replace_private_file(registry, "receipt-head.json", Json{{"a", 1}});
  base::set_fs_call_hook({});
  ASSERT_TRUE(removed);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file(head), "{\"a\":1}");
  EXPECT_EQ(names_in(root()).size(), 6u);  // no temporary file left
}

TEST_F(RegistryRoot, ReplacePrivateFileRefusesAClockBeforeTheEpoch) {
  // One second before the epoch puts the wall clock at -1 s, just below the first acceptable time.
  base::FakeClock clock(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  // The root can be opened at any time once it exists; only a replacement needs the clock.
  { Registry first = open_registry(); }
  auto registry = Registry::open(catalogue(), root(), clock);
  ASSERT_TRUE(registry) << registry.error();
  auto replaced = replace_private_file(*registry, "receipt-head.json", Json{{"a", 1}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "CLOCK_INVALID");
}

TEST(RegistryState, EnsureStateDirectory) {
  // One temporary folder serves all rows, so each row uses names of its own.
  testing::TempDir temp;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;
    std::string want;
  };
  const Case kCases[] = {
      {"missing with parents", [](const fs::path& t) { return t / "a/b/c"; }, ""},
      {"existing private", [](const fs::path& t) {
         fs::create_directory(t / "p");
         ::chmod((t / "p").c_str(), 0700);
         return t / "p";
       }, ""},
      {"mode 0750", [](const fs::path& t) {
         // An existing folder that is too open is refused, not tightened to 0700.
         fs::create_directory(t / "q");
         ::chmod((t / "q").c_str(), 0750);
         return t / "q";
       }, "STATE_PATH_INVALID"},
      {"a regular file", [](const fs::path& t) {
         // Mode 0700 is right for a folder, so the kind of the entry is what fails.
         write_file(t / "f", "", 0700);
         return t / "f";
       }, "STATE_PATH_INVALID"},
      {"a link to a private folder", [](const fs::path& t) {
         fs::create_directory(t / "target");
         ::chmod((t / "target").c_str(), 0700);
         fs::create_directory_symlink(t / "target", t / "l");
         return t / "l";
       }, "MODULE_SYMLINK_REFUSED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.setup(temp.path());
    auto ensured = ensure_state_directory(path);
    EXPECT_EQ(ensured ? "" : ensured.error(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(type_and_mode(path) & 07777, 0700u);
    }
  }
}

}  // namespace
}  // namespace tolva::constellation
