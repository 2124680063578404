#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "tests/house/house_test_support.hpp"
#include "tests/support/shared_mapping.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {
namespace {

namespace fs = std::filesystem;
using base::Json;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;
using namespace tolva::house::testing;

// A folder with an identity already minted, and drafts.json written as given.
void seed_folder(const fs::path& folder, const std::string& drafts) {
  { Desktop d = open_ok(folder); }
  write_file(folder / "drafts.json", drafts, 0600);
}

const std::regex kDraftId("[0-9a-f]{16}");

TEST(Drafts, FirstSaveCreatesTheFileAndSavesAppendInOrder) {
  TempDir tmp;
  base::FakeClock clock;
  Desktop desktop = open_ok(tmp.path(), DesktopEnv{&clock, &base::system_random()});
  EXPECT_TRUE(desktop.drafts().empty());
  EXPECT_FALSE(desktop.last_drafts_failure().has_value());

  auto first = desktop.save_draft("first");
  ASSERT_TRUE(first);
  auto one = desktop.drafts();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*first, one[0]);  // the saved draft is answered exactly as stored
  EXPECT_EQ(one[0]["text"], "first");
  EXPECT_EQ(one[0]["state"], "LOCAL_DRAFT_NOT_SENT");
  EXPECT_EQ(one[0]["saved_at"], clock.unix_seconds());
  EXPECT_TRUE(std::regex_match(one[0]["client_msg_id"].get<std::string>(), kDraftId));
  EXPECT_EQ(mode_of(tmp / "drafts.json"), 0600u);

  auto second = desktop.save_draft("  second\n");
  ASSERT_TRUE(second);
  auto two = desktop.drafts();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(*second, two[1]);
  EXPECT_EQ(two[1]["text"], "  second\n");
  EXPECT_NE(two[0]["client_msg_id"], two[1]["client_msg_id"]);

  // Pretty two-space array of objects with sorted keys, no final newline.
  const std::string text = read_file(tmp / "drafts.json");
  const std::string first_object = "[\n  {\n    \"client_msg_id\": \"" + two[0]["client_msg_id"].get<std::string>() +
                                   "\",\n    \"saved_at\": " + std::to_string(clock.unix_seconds()) +
                                   ",\n    \"state\": \"LOCAL_DRAFT_NOT_SENT\",\n    \"text\": \"first\"\n  },";
  EXPECT_TRUE(text.starts_with(first_object)) << text;
  EXPECT_TRUE(text.ends_with("\n  }\n]"));
}

TEST(Drafts, DiscardRemovesExactlyOneOrLeavesTheBytes) {
  TempDir tmp;
  seed_folder(tmp.path(),
              R"([{"client_msg_id":"aaaaaaaaaaaaaaaa","text":"a"},{"client_msg_id":"bbbbbbbbbbbbbbbb","text":"b"},)"
              R"({"client_msg_id":"aaaaaaaaaaaaaaaa","text":"a again","extra":[1]}])");
  Desktop desktop = open_ok(tmp.path());
  const std::string before = read_file(tmp / "drafts.json");

  auto missing = desktop.discard_draft("cccccccccccccccc");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(read_file(tmp / "drafts.json"), before);

  auto removed = desktop.discard_draft("aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto left = desktop.drafts();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["text"], "b");
  EXPECT_EQ(left[1]["text"], "a again");  // later duplicates stay
  EXPECT_EQ(left[1]["extra"], base::Json::array({1}));  // unknown members are kept
}

TEST(Drafts, RemovingTheLastDraftLeavesAnEmptyArray) {
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path());
  ASSERT_TRUE(desktop.save_draft("only"));
  const std::string id = desktop.drafts().at(0)["client_msg_id"].get<std::string>();
  ASSERT_TRUE(desktop.discard_draft(id).value());
  EXPECT_EQ(read_file(tmp / "drafts.json"), "[]");
}

TEST(Drafts, LegacyUpgradeRunsOnceAtOpen) {
  TempDir tmp;
  seed_folder(tmp.path(), R"([{"text":"old one","note":"keep"},{"text":"numbered","client_msg_id":5,"state":"X"},)"
                          R"({"text":"has id","client_msg_id":"0123456789abcdef"}])");
  { Desktop d = open_ok(tmp.path()); }
  const std::string upgraded = read_file(tmp / "drafts.json");
  auto list = base::parse_json(upgraded).value();
  ASSERT_EQ(list.size(), 3u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(list[i]["client_msg_id"].get<std::string>(), kDraftId));
    EXPECT_EQ(list[i]["state"], "LEGACY_DELIVERY_UNKNOWN");
  }
  EXPECT_EQ(list[0]["note"], "keep");
  EXPECT_EQ(list[0]["text"], "old one");
  EXPECT_EQ(list[2], base::parse_json(R"({"text":"has id","client_msg_id":"0123456789abcdef"})").value());

  { Desktop d = open_ok(tmp.path()); }
  EXPECT_EQ(read_file(tmp / "drafts.json"), upgraded);
}

// A drafts.json the upgrade cannot use must not keep the client from opening (the app would not start):
// the file stays byte for byte as it was, for repair; the upgrade itself still names the fault; the list
// shows what can be read, other elements carried over as they are.
TEST(Drafts, UnusableDraftsLeaveTheFileAndStillOpen) {
  struct Case {
    const char* name;
    std::string drafts;
    std::string want_upgrade;  // prefix of the upgrade's failure
    std::string want_list;     // compact JSON of drafts()
  };
  const Case kCases[] = {
      {"empty object", "{}", "invalid drafts.json: ", "[]"},
      {"object instead of array", R"({"text":"x"})", "invalid drafts.json: ", "[]"},
      {"not JSON", "[{", "invalid drafts.json: ", "[]"},
      {"truncated", R"([{"client_msg_id":"0011223344556677","text":"cut of)", "invalid drafts.json: ", "[]"},
      {"empty file", "", "invalid drafts.json: ", "[]"},
      {"element without text", R"([{"client_msg_id":null}])", "legacy draft missing text",
       R"([{"client_msg_id":null}])"},
      {"element not an object", R"([1])", "legacy draft missing text", "[1]"},
      {"a legacy draft beside an element without text", R"([{"text":"old"},{"note":1}])",
       "legacy draft missing text", R"([{"text":"old"},{"note":1}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    seed_folder(tmp.path(), c.drafts);
    auto desktop = Desktop::open(tmp.path());
    ASSERT_TRUE(desktop) << desktop.error().display();
    EXPECT_EQ(read_file(tmp / "drafts.json"), c.drafts);
    EXPECT_EQ(base::compact_json(Json(desktop->drafts())), c.want_list);
    auto upgraded = desktop->upgrade_legacy_drafts();
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().kind, HouseErrorKind::Local);
    EXPECT_TRUE(upgraded.error().detail.starts_with(c.want_upgrade)) << upgraded.error().detail;
    EXPECT_EQ(read_file(tmp / "drafts.json"), c.drafts);
  }

  // A running client whose drafts.json turns into an object.
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path());
  write_file(tmp / "drafts.json", R"({"text":"x"})", 0600);
  EXPECT_TRUE(desktop.drafts().empty());
  ASSERT_TRUE(desktop.last_drafts_failure().has_value());
  EXPECT_TRUE(desktop.last_drafts_failure()->detail.starts_with("invalid drafts.json: "));
  auto saved = desktop.save_draft("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().detail.starts_with("invalid drafts.json: "));
  auto discarded = desktop.discard_draft("x");
  ASSERT_FALSE(discarded);
  EXPECT_EQ(read_file(tmp / "drafts.json"), R"({"text":"x"})");
}

TEST(Drafts, BusyDraftsLockRefusesSaveAndLeavesTheFile) {
  TempDir tmp;
  CountingClock clock;
  Desktop desktop = open_ok(tmp.path(), DesktopEnv{&clock, &base::system_random()});
  ASSERT_TRUE(desktop.save_draft("kept"));
  const std::string before = read_file(tmp / "drafts.json");
  LockHolder holder(tmp / ".drafts.lock");
  auto saved = desktop.save_draft("blocked");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), HouseError::local("private initialization/update lock busy"));
  EXPECT_EQ(read_file(tmp / "drafts.json"), before);
}

TEST(Drafts, TextThatIsNotUtf8IsRefusedBeforeTheFileIsTouched) {
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path());
  auto saved = desktop.save_draft(std::string("\xff\xfe", 2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, HouseErrorKind::Local);
  EXPECT_FALSE(fs::exists(tmp / "drafts.json"));
}

// drafts.json may grow to what a read accepts and no further: a save that would pass the bound is refused
// before anything is written, so the drafts already saved stay readable. A save up to the bound itself
// is kept and read back.
TEST(Drafts, ASaveThatWouldPassTheReadBoundIsRefusedAndTheDraftsStayReadable) {
  base::FakeClock clock;
  const DesktopEnv env{&clock, &base::system_random()};
  std::size_t empty_draft_file = 0;  // drafts.json holding one draft with the empty text
  {
    TempDir scratch;
    Desktop desktop = open_ok(scratch.path(), env);
    ASSERT_TRUE(desktop.save_draft(""));
    empty_draft_file = fs::file_size(scratch / "drafts.json");
  }
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path(), env);
  ASSERT_TRUE(desktop.save_draft(std::string(kPrivateReadLimit - empty_draft_file, 'a')));
  EXPECT_EQ(fs::file_size(tmp / "drafts.json"), kPrivateReadLimit);
  const std::string full = read_file(tmp / "drafts.json");

  for (const std::string& text : {std::string(), std::string(kPrivateReadLimit + 1, 'b')}) {
    SCOPED_TRACE(text.size());
    auto saved = desktop.save_draft(text);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), HouseError::local("private record exceeds bounded read limit"));
    EXPECT_TRUE(read_file(tmp / "drafts.json") == full);
    EXPECT_FALSE(any_temp_file(tmp.path()));
  }
  Desktop reopened = open_ok(tmp.path(), env);
  EXPECT_EQ(reopened.drafts().size(), 1u);
  EXPECT_FALSE(reopened.last_drafts_failure().has_value());
}

// The parse of drafts.json is reused only while the file's bytes are the ones parsed: a change that moves
// none of the file's times or its size is read all the same, and the next save writes the list the file
// holds then, in the written form.
TEST(Drafts, ABytesChangeThatKeepsTheFileTimesIsReadAgain) {
  TempDir tmp;
  Desktop desktop = open_ok(tmp.path());
  ASSERT_TRUE(desktop.save_draft("aaaa"));
  ASSERT_EQ(desktop.drafts().at(0)["text"], "aaaa");
  const std::string text = read_file(tmp / "drafts.json");
  const std::size_t at = text.find("aaaa");
  ASSERT_LT(at + 4, 4096u);
  {
    tolva::testing::DirtySharedMapping mapping(tmp / "drafts.json");
    for (std::size_t i = 0; i < 4; ++i) mapping.write(at + i, 'b');
  }
  EXPECT_EQ(desktop.drafts().at(0)["text"], "bbbb");

  // A file another writer left in another form: the save writes the whole list as this client writes it.
  write_file(tmp / "drafts.json", R"([{"text":"compact","client_msg_id":"0123456789abcdef","z":{"b":1,"a":2}}])", 0600);
  ASSERT_TRUE(desktop.save_draft("next"));
  ASSERT_TRUE(desktop.save_draft("last"));
  auto list = desktop.drafts();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["text"], "compact");
  EXPECT_EQ(list[2]["text"], "last");
  EXPECT_EQ(read_file(tmp / "drafts.json"), base::pretty_json(Json(list)));
}

}  // namespace
}  // namespace tolva::house
