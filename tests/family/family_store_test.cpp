// family.json and its custody: the default document, the seal to this device, the shape checks, the
// folder and file rules, the bounded lock wait, and whole-file replacement that survives SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <limits>

#include "src/base/digest.hpp"
#include "tests/family/family_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/lone_fork.hpp"

namespace tolva::family {
namespace {

using testing::FamilyTest;
using testing::kBinding;
using tolva::testing::eventually;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

TEST_F(FamilyTest, AStoreWithoutAFileAnswersTheDefaultAndTheFirstChangeWritesGenerationOne) {
  Json data = stored();
  EXPECT_EQ(data, default_family_document());
  EXPECT_EQ(data["generation"], 0);
  EXPECT_EQ(data["policy"]["auto_memory"], true);
  for (const char* flag : {"auto_reply", "auto_junk", "calendar_sync", "mobile_sync"}) EXPECT_EQ(data["policy"][flag], false);
  EXPECT_FALSE(std::filesystem::exists(file())) << "a read never creates the file";

  auto lock = lock_family_store(root(), env_.store);
  ASSERT_TRUE(lock.has_value());
  auto answer = write_family_document(*lock, kBinding, data, env_.store);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["data"]["generation"], 1);
  EXPECT_EQ(data["generation"], 1) << "the caller's data carries the new generation";
}

TEST_F(FamilyTest, TheFileIsCompactWithSortedKeysDataFirstAndOwnerLast) {
  Json data = default_family_document();
  data["zeta_extra"] = Json{{"b", 1}, {"a", 2}};
  {
    auto lock = lock_family_store(root(), env_.store);
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(write_family_document(*lock, kBinding, data, env_.store).has_value());
  }
  const std::string bytes = read_file(file());
  EXPECT_TRUE(bytes.starts_with(R"({"data":{"accounts":[],"events":[],"generation":1,)")) << bytes;
  EXPECT_TRUE(bytes.ends_with(R"("zeta_extra":{"a":2,"b":1}},"owner":")" + family_owner_digest(kBinding) + "\"}"))
      << "keys the store does not name are carried through: " << bytes;
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  EXPECT_EQ(tolva::testing::mode_of(file()), 0600u);
  EXPECT_EQ(stored()["zeta_extra"], (Json{{"a", 2}, {"b", 1}}));
}

TEST_F(FamilyTest, OwnerDigestIsTheTaggedDigestOfTheBinding) {
  std::string text = "BRASK.TOLVA/family/v1";
  text.push_back('\0');
  text += "dev-0123abcd";
  EXPECT_EQ(family_owner_digest("dev-0123abcd"), base::sha256_hex(text));
  EXPECT_NE(family_owner_digest("dev-0123abcd"), family_owner_digest("dev-0123abce"));
}

TEST_F(FamilyTest, DocumentsThatDoNotFitAreRefusedWithTheirCode) {
  auto with = [](std::function<void(Json&)> change) {
    Json data = default_family_document();
    change(data);
    return data;
  };
  Json many = Json::array();
  for (int i = 0; i < 2000; ++i) many.push_back(Json::object());
  Json too_many = many;
  too_many.push_back(Json::object());
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" = accepted
  };
  auto sealed = [](const Json& data, std::string_view binding = kBinding) {
    return base::compact_json(Json{{"data", data}, {"owner", family_owner_digest(binding)}});
  };
  const Case kCases[] = {
      {"not JSON", "{\"data\":", "FAMILY_CORRUPT"},
      {"trailing bytes", sealed(default_family_document()) + "x", "FAMILY_CORRUPT"},
      {"white space around", "\n " + sealed(default_family_document()) + " \n", ""},
      {"another device", sealed(default_family_document(), "dev-other"), "FAMILY_OWNER_OR_SCHEMA"},
      {"no data", base::compact_json(Json{{"owner", family_owner_digest(kBinding)}}), "FAMILY_OWNER_OR_SCHEMA"},
      {"a list", "[]", "FAMILY_OWNER_OR_SCHEMA"},
      {"wrong schema", sealed(with([](Json& d) { d["schema"] = "brask.tolva.family.v2"; })), "FAMILY_OWNER_OR_SCHEMA"},
      {"generation 1.0", sealed(with([](Json& d) { d["generation"] = 1.0; })), "FAMILY_OWNER_OR_SCHEMA"},
      {"generation -1", sealed(with([](Json& d) { d["generation"] = -1; })), "FAMILY_OWNER_OR_SCHEMA"},
      {"generation text", sealed(with([](Json& d) { d["generation"] = "1"; })), "FAMILY_OWNER_OR_SCHEMA"},
      {"2000 accounts", sealed(with([&](Json& d) { d["accounts"] = many; })), ""},
      {"2001 memories", sealed(with([&](Json& d) { d["memories"] = too_many; })), "FAMILY_CORRUPT"},
      {"a text in a list", sealed(with([](Json& d) { d["events"] = Json::array({"x"}); })), "FAMILY_CORRUPT"},
      {"a list missing", sealed(with([](Json& d) { d.erase("messages"); })), "FAMILY_CORRUPT"},
      {"policy a list", sealed(with([](Json& d) { d["policy"] = Json::array(); })), "FAMILY_CORRUPT"},
      {"interest without provenance",
       sealed(with([](Json& d) { d["interests"] = Json::array({Json{{"id", "i"}}}); })), "FAMILY_CORRUPT"},
      {"repeated key keeps the last",
       R"({"owner":"x","owner":")" + family_owner_digest(kBinding) + R"(","data":)" +
           base::compact_json(default_family_document()) + "}",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    auto lock = lock_family_store(root(), env_.store);
    ASSERT_TRUE(lock.has_value());
    auto data = read_family_document(*lock, kBinding);
    if (c.want.empty()) {
      EXPECT_TRUE(data.has_value()) << data.error();
    } else {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error(), c.want);
      EXPECT_EQ(read_file(file()), c.bytes) << "a refused document is never repaired";
    }
  }
}

TEST_F(FamilyTest, CustodyOfTheFolderAndTheFilesRefusesWhatIsNotPrivate) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& base)> arrange;  // answers the root
    std::string want;
  };
  const std::string valid = base::compact_json(Json{{"data", default_family_document()}, {"owner", family_owner_digest(kBinding)}});
  const Case kCases[] = {
      {"family.json a symbolic link",
       [&](const auto& b) {
         write_file(b / "real.json", valid);
         std::filesystem::create_symlink(b / "real.json", b / "family.json");
         return b;
       },
       "FAMILY_UNSAFE_FILE"},
      {"family.json 0640", [&](const auto& b) { write_file(b / "family.json", valid, 0640); return b; }, "FAMILY_UNSAFE_FILE"},
      {"family.json with two links",
       [&](const auto& b) {
         write_file(b / "family.json", valid);
         std::filesystem::create_hard_link(b / "family.json", b / "second.json");
         return b;
       },
       "FAMILY_UNSAFE_FILE"},
      {"family.json 4 MiB + 1", [](const auto& b) { write_file(b / "family.json", std::string(kFamilyFileLimit + 1, ' ')); return b; },
       "FAMILY_UNSAFE_FILE"},
      {"family.json a folder", [](const auto& b) { std::filesystem::create_directory(b / "family.json"); return b; },
       "FAMILY_UNSAFE_FILE"},
      {"lock file a symbolic link",
       [](const auto& b) {
         write_file(b / "elsewhere", "");
         std::filesystem::create_symlink(b / "elsewhere", b / ".family.lock");
         return b;
       },
       "FAMILY_UNSAFE_FILE"},
      {"lock file 0644", [](const auto& b) { write_file(b / ".family.lock", "", 0644); return b; }, "FAMILY_UNSAFE_FILE"},
      {"root 0750",
       [](const auto& b) {
         std::filesystem::create_directory(b / "r");
         ::chmod((b / "r").c_str(), 0750);
         return b / "r";
       },
       "FAMILY_UNSAFE_ROOT"},
      {"root behind a link",
       [](const auto& b) {
         std::filesystem::create_directory(b / "real");
         ::chmod((b / "real").c_str(), 0700);
         std::filesystem::create_directory_symlink(b / "real", b / "link");
         return b / "link";
       },
       "FAMILY_UNSAFE_ROOT"},
      {"a link inside the root path",
       [](const auto& b) {
         std::filesystem::create_directory(b / "real");
         std::filesystem::create_directory(b / "real" / "r");
         ::chmod((b / "real" / "r").c_str(), 0700);
         std::filesystem::create_directory_symlink(b / "real", b / "link");
         return b / "link" / "r";
       },
       "FAMILY_UNSAFE_ROOT"},
      {"a missing root", [](const auto& b) { return b / "absent"; }, "FAMILY_UNSAFE_ROOT"},
      {"a relative root", [](const auto&) { return std::filesystem::path("relative/family"); }, "FAMILY_PATH"},
      {"a dot-dot component", [](const auto& b) { return b / ".." / b.filename(); }, "FAMILY_PATH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tolva::testing::TempDir base;
    const auto where = c.arrange(base.path());
    auto lock = lock_family_store(where, env_.store);
    std::string got = lock ? std::string() : lock.error();
    if (lock) {
      auto data = read_family_document(*lock, kBinding);
      got = data ? "" : data.error();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FamilyTest, AFolderSwappedUnderTheHeldLockIsNoticedBeforeReadAndWrite) {
  auto lock = lock_family_store(root(), env_.store);
  ASSERT_TRUE(lock.has_value());
  tolva::testing::TempDir aside;
  std::filesystem::rename(root(), aside.path() / "moved");
  std::filesystem::create_directory(root());
  ::chmod(root().c_str(), 0700);
  auto data = read_family_document(*lock, kBinding);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), "FAMILY_ROOT_CHANGED");
  Json fresh = default_family_document();
  auto written = write_family_document(*lock, kBinding, fresh, env_.store);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "FAMILY_ROOT_CHANGED");
  EXPECT_TRUE(names_in(root()).empty()) << "nothing lands in the new folder";
}

TEST_F(FamilyTest, TheLastGenerationIsNeverWrittenPast) {
  Json data = default_family_document();
  data["generation"] = std::numeric_limits<std::uint64_t>::max();
  put_document(data);
  const std::string before = read_file(file());
  auto lock = lock_family_store(root(), env_.store);
  ASSERT_TRUE(lock.has_value());
  Json read = *read_family_document(*lock, kBinding);
  auto written = write_family_document(*lock, kBinding, read, env_.store);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "FAMILY_GENERATION");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(FamilyTest, AnOversizedDocumentLeavesTheOldFileAndNoTemporaryFile) {
  op(change(Json{{"op", "account_put"},
                 {"account", {{"name", "A"}, {"provider", "p"}, {"address", "a@b"}, {"category", "WORK"}}}}));
  const std::string before = read_file(file());
  auto lock = lock_family_store(root(), env_.store);
  ASSERT_TRUE(lock.has_value());
  Json data = *read_family_document(*lock, kBinding);
  data["notes_blob"] = std::string(kFamilyFileLimit, 'x');
  auto written = write_family_document(*lock, kBinding, data, env_.store);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "FAMILY_LIMIT");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(names_in(root()), (std::set<std::string>{".family.lock", "family.json"}));
}

TEST_F(FamilyTest, AnotherChannelsFileIsResealedForThisDevice) {
  Json data = default_family_document();
  data["generation"] = 7;
  data["accounts"] = Json::array({Json{{"id", "account-1"}}});
  const std::string theirs = base::compact_json(Json{{"data", data}, {"owner", family_owner_digest("dev-free")}});

  auto ours = validate_family_document(theirs, "dev-free", kBinding);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(*ours, base::compact_json(Json{{"data", data}, {"owner", family_owner_digest(kBinding)}}));

  struct Case {
    const char* name;
    std::string bytes;
    std::string source;
    std::string want;
  };
  const Case kCases[] = {
      {"wrong source binding", theirs, "dev-lite", "FAMILY_OWNER_OR_SCHEMA"},
      {"more than 4 MiB", std::string(kFamilyFileLimit + 1, ' '), "dev-free", "FAMILY_LIMIT"},
      {"not JSON", "{", "dev-free", "FAMILY_CORRUPT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = validate_family_document(c.bytes, c.source, kBinding);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
}

TEST_F(FamilyTest, TheStoreLockWaitsForAnotherProcessButOnlyForABoundedTime) {
  ASSERT_TRUE(lock_family_store(root(), env_.store).has_value());  // creates .family.lock
  {
    tolva::testing::LockHolder holder(root() / ".family.lock");
    ASSERT_TRUE(holder.holding());
    // The fake clock runs the whole wait at once: a lock held elsewhere ends in FAMILY_LOCK, not a hang.
    auto lock = lock_family_store(root(), env_.store);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), "FAMILY_LOCK");
  }
  tolva::testing::LockHolder holder(root() / ".family.lock");
  ASSERT_TRUE(holder.holding());
  FamilyEnv real;
  real.lock_wait = std::chrono::seconds(20);
  auto waiting = std::async(std::launch::async, [&] { return lock_family_store(root(), real).has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits meanwhile";
  holder.release();
  EXPECT_TRUE(waiting.get()) << "and goes on once the other process lets go";
}

// Writes in a child process are killed at arbitrary moments: family.json is then always a whole
// document, either the last one completed or the one being written, never a mix.
TEST_F(FamilyTest, ASaveKilledAtAnyPointLeavesTheOldOrTheNewDocument) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t before = std::filesystem::exists(file()) ? generation() : 0;
    const pid_t child = ::tolva::testing::fork_single_threaded();
    ASSERT_NE(child, -1);
    if (child == 0) {
      FamilyEnv env;
      for (;;) {
        auto lock = lock_family_store(root(), env);
        if (!lock) ::_exit(3);
        auto data = read_family_document(*lock, kBinding);
        if (!data) ::_exit(4);
        // A large body whose every byte names the generation it belongs to.
        const std::uint64_t next = (*data)["generation"].get<std::uint64_t>() + 1;
        (*data)["body"] = std::string(256 * 1024 + round * 4099, static_cast<char>('a' + next % 26));
        if (!write_family_document(*lock, kBinding, *data, env)) ::_exit(5);
      }
    }
    // Kill once the child has completed a write or two in this round, at whatever step it is in.
    // The file is read without the store lock, which the writer holds nearly all the time.
    const bool progressed = eventually([&] {
      std::error_code ec;
      if (!std::filesystem::exists(file(), ec)) return false;
      auto document = base::parse_general_json(read_file(file()));
      auto g = document ? base::json_as_u64((*document)["data"]["generation"]) : std::nullopt;
      return g && *g >= before + 1 + (round % 3);
    });
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(progressed);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

    Json data = stored();
    const std::uint64_t g = data["generation"].get<std::uint64_t>();
    const std::string& body = data["body"].get_ref<const std::string&>();
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + g % 26)), std::string::npos) << "a torn document";
  }
}

}  // namespace
}  // namespace tolva::family
