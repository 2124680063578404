// The local profile's value rules, category by category, over a zone folder made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/local_stores/profile_values.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A zone folder holding UTC, Europe/Berlin and a link America/Lima -> the Berlin file; no EST.
class ProfileValues : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(zones_.path() / "Europe");
    fs::create_directories(zones_.path() / "America");
    fs::create_directories(zones_.path() / "Etc" / "Folder");
    write_file(zones_.path() / "UTC", "TZif");
    write_file(zones_.path() / "Europe" / "Berlin", "TZif");
    fs::create_symlink("../Europe/Berlin", zones_.path() / "America" / "Lima");
    rules_.zoneinfo_root = zones_.path().string();
  }
  std::optional<Json> norm(std::string_view category, const Json& raw) {
    return normalize_profile_value(category, raw, rules_);
  }
  TempDir zones_;
  ProfileValueRules rules_;
};

struct Case {
  const char* name;
  const char* category;
  Json raw;
  Json want;  // null: refused
};

const Json kRefused = nullptr;

TEST_F(ProfileValues, CategoryTable) {
  const std::string s80(80, 'n');
  const std::vector<Case> cases = {
      // name
      {"name trimmed", "name", "  Ada Lovelace ", "Ada Lovelace"},
      {"name of 80", "name", s80, s80},
      {"name of 81 that trims to 80", "name", s80 + " ", kRefused},
      {"name with a tab", "name", "Ada\tL", kRefused},
      {"name with a line feed", "name", "Ada\nL", kRefused},
      {"name of blanks", "name", "   ", kRefused},
      {"name not a text", "name", Json{{"name", "Ada"}}, kRefused},
      {"name that is a key", "name", "sk-12345", kRefused},
      // place
      {"place with only a country", "place", {{"country", "DE"}},
       {{"country", "DE"}, {"label", ""}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", ""}}},
      {"lower-case country", "place", {{"country", "de"}}, kRefused},
      {"postal with a slash", "place", {{"postal", "10/115"}}, kRefused},
      {"postal null", "place", {{"postal", nullptr}, {"label", "Home"}}, kRefused},
      {"postal with a blank", "place", {{"postal", "SW1A 1AA"}},
       {{"country", ""}, {"label", ""}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", "SW1A 1AA"}}},
      {"only a label, coordinates dropped", "place", {{"label", "Berlin"}, {"latitude", 52.5}},
       {{"country", ""}, {"label", "Berlin"}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", ""}}},
      {"location stands in for the label", "place", {{"location", "Kreuzberg"}, {"country", nullptr}},
       {{"country", ""}, {"label", "Kreuzberg"}, {"latitude", nullptr}, {"longitude", nullptr}, {"postal", ""}}},
      {"all three empty", "place", {{"country", ""}, {"postal", ""}, {"label", " "}}, kRefused},
      // family
      {"family", "family", {{"name", " Ben "}, {"relation", "son"}}, {{"name", "Ben"}, {"relation", "son"}}},
      {"family without a relation", "family", {{"name", "Ben"}}, {{"name", "Ben"}, {"relation", ""}}},
      {"family without a name", "family", {{"relation", "son"}}, kRefused},
      {"family with a blank name", "family", {{"name", "  "}}, kRefused},
      // interests
      {"bare interest", "interests", "chess", {{"label", "chess"}, {"topic", "chess"}}},
      {"interest with a label", "interests", {{"topic", "go"}, {"label", "Go (game)"}},
       {{"label", "Go (game)"}, {"topic", "go"}}},
      {"race inside a word", "interests", "Grace notes", kRefused},
      // "racing" does not hold the fragment "race".
      {"racing", "interests", "car racing", {{"label", "car racing"}, {"topic", "car racing"}}},
      {"health", "interests", {{"topic", "Mental HEALTH"}}, kRefused},
      {"politics", "interests", "politics", kRefused},
      {"Unicode lower casing", "interests", "\u00c9THNICITY", {{"label", "\u00c9THNICITY"}, {"topic", "\u00c9THNICITY"}}},
      {"Unicode lower casing finds it", "interests", "DIAGNOSE", kRefused},
      // payments
      {"payment", "payments", {{"title", "Rent"}, {"due_date", "2024-02-29"}, {"amount", 12.5}, {"currency", "EUR"}},
       {{"amount", "12.5"}, {"currency", "EUR"}, {"due_date", "2024-02-29"}, {"status", "RECORDED"}, {"title", "Rent"}}},
      {"29 February 2023", "payments", {{"title", "Rent"}, {"due_date", "2023-02-29"}}, kRefused},
      {"three decimals", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"amount", "12.345"}}, kRefused},
      {"negative amount", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"amount", -5}}, kRefused},
      {"trailing dot", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"amount", "12."}}, kRefused},
      {"whole amount", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"amount", 100}, {"currency", ""}},
       {{"amount", "100"}, {"currency", nullptr}, {"due_date", "2024-01-01"}, {"status", "RECORDED"}, {"title", "Rent"}}},
      {"lower-case currency", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"currency", "eur"}}, kRefused},
      {"lower-case status", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"status", "paid"}}, kRefused},
      {"status a number", "payments", {{"title", "Rent"}, {"due_date", "2024-01-01"}, {"status", 3}},
       {{"amount", nullptr}, {"currency", nullptr}, {"due_date", "2024-01-01"}, {"status", "RECORDED"}, {"title", "Rent"}}},
      {"description as title", "payments", {{"description", "Water bill"}, {"due_date", "2024-03-01"}, {"status", "PAID"}},
       {{"amount", nullptr}, {"currency", nullptr}, {"due_date", "2024-03-01"}, {"status", "PAID"}, {"title", "Water bill"}}},
      {"no due date", "payments", {{"title", "Rent"}}, kRefused},
      // events
      {"event", "events", {{"title", "Dentist"}, {"start", "2024-05-01T09:00:00Z"}, {"end", "2024-05-01T09:00:00Z"},
                           {"timezone", "Europe/Berlin"}},
       {{"end", "2024-05-01T09:00:00Z"}, {"start", "2024-05-01T09:00:00Z"}, {"timezone", "Europe/Berlin"}, {"title", "Dentist"}}},
      {"start without Z", "events", {{"title", "Dentist"}, {"start", "2024-05-01T09:00:00"}}, kRefused},
      {"start with an offset", "events", {{"title", "Dentist"}, {"start", "2024-05-01T09:00:00+01:00"}}, kRefused},
      {"end before start", "events", {{"title", "Dentist"}, {"start", "2024-05-02"}, {"end", "2024-05-01"}}, kRefused},
      {"date end after a date-time start of the day before", "events",
       {{"title", "Trip"}, {"start", "2024-05-01T23:00:00Z"}, {"end", "2024-05-02"}, {"timezone", ""}},
       {{"end", "2024-05-02"}, {"start", "2024-05-01T23:00:00Z"}, {"timezone", nullptr}, {"title", "Trip"}}},
      {"zone without a slash", "events", {{"title", "Call"}, {"start", "2024-05-01"}, {"timezone", "EST"}}, kRefused},
      {"UTC", "events", {{"title", "Call"}, {"start", "2024-05-01"}, {"timezone", "UTC"}},
       {{"end", nullptr}, {"start", "2024-05-01"}, {"timezone", "UTC"}, {"title", "Call"}}},
      {"a zone without its file", "events", {{"title", "Call"}, {"start", "2024-05-01"}, {"timezone", "Asia/Tokyo"}}, kRefused},
      // projects
      {"project", "projects", {{"title", "Shed"}, {"status", "ACTIVE"}, {"next_step", " wood "}},
       {{"next_step", "wood"}, {"status", "ACTIVE"}, {"title", "Shed"}}},
      {"project status lower case", "projects", {{"title", "Shed"}, {"status", "active"}}, kRefused},
      {"project without a status", "projects", {{"title", "Shed"}}, {{"next_step", ""}, {"status", "IDEA"}, {"title", "Shed"}}},
      {"next step of 1001", "projects", {{"title", "Shed"}, {"next_step", std::string(1001, 'x')}}, kRefused},
      // timezones
      {"zone", "timezones", {{"zone", "Europe/Berlin"}, {"country", "DE"}, {"label", "Home"}},
       {{"country", "DE"}, {"label", "Home"}, {"zone", "Europe/Berlin"}}},
      {"zone through a link", "timezones", {{"zone", "America/Lima"}}, {{"country", ""}, {"label", ""}, {"zone", "America/Lima"}}},
      {"zone that is a folder", "timezones", {{"zone", "Etc/Folder"}}, kRefused},
      {"two dots", "timezones", {{"zone", "Europe/../UTC"}}, kRefused},
      {"leading slash", "timezones", {{"zone", "/UTC"}}, kRefused},
      {"a blank in the name", "timezones", {{"zone", "Europe/Ber lin"}}, kRefused},
      {"no zone", "timezones", {{"country", "DE"}}, kRefused},
      {"zone country lower case", "timezones", {{"zone", "UTC"}, {"country", "de"}}, kRefused},
      // other
      {"unknown category", "hobbies", "chess", kRefused},
      {"singular category", "event", {{"title", "Dentist"}, {"start", "2024-05-01"}}, kRefused},
  };
  for (const Case& c : cases) {
    auto got = norm(c.category, c.raw);
    if (c.want.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << (got ? base::compact_json(*got) : "");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(base::json_equal(*got, c.want)) << c.name << ": " << base::compact_json(*got);
    // The normalized form is stable.
    auto again = norm(c.category, *got);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_TRUE(base::json_equal(*again, *got)) << c.name;
  }
}

TEST_F(ProfileValues, BearerIsRefusedInEveryCategory) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"name", "Bearer abc"},
      {"place", {{"label", "x bearer abc"}}},
      {"family", {{"name", "Ben"}, {"relation", "(bearer x)"}}},
      {"interests", "bearer tokens"},
      {"payments", {{"title", "BEARER 1"}, {"due_date", "2024-01-01"}}},
      {"events", {{"title", "a bearer b"}, {"start", "2024-01-01"}}},
      {"projects", {{"title", "Shed"}, {"next_step", "use bearer x"}}},
      {"timezones", {{"zone", "UTC"}, {"label", "bearer x"}}},
  };
  for (const auto& [category, raw] : cases) EXPECT_FALSE(norm(category, raw).has_value()) << category;
  EXPECT_TRUE(norm("name", "Strawbearer x").has_value());
}

TEST_F(ProfileValues, ZoneRulesWithoutFilesCheckTheNameOnly) {
  ProfileValueRules stored = stored_value_rules(rules_);
  EXPECT_EQ(check_time_zone("Asia/Tokyo", stored), "Asia/Tokyo");
  EXPECT_FALSE(check_time_zone("Asia/Tokyo", rules_).has_value());
  EXPECT_FALSE(check_time_zone("EST", stored).has_value());
  EXPECT_FALSE(check_time_zone("Asia/../x", stored).has_value());
  ProfileValueRules unreadable = rules_;
  unreadable.zoneinfo_root = (zones_.path() / "missing").string();
  EXPECT_FALSE(check_time_zone("UTC", unreadable).has_value());
}

TEST(ProfileAmounts, PaymentAmountForms) {
  struct AmountCase {
    Json raw;
    Json want;  // "refused" for nothing
  };
  const std::vector<AmountCase> cases = {
      {nullptr, nullptr},        {"", nullptr},          {"0", "0"},           {"12.50", "12.50"},
      {12.5, "12.5"},            {100, "100"},           {"1234567890123456", "1234567890123456"},
      {"12345678901234567", "refused"},                  {" 12", "refused"},   {"1,5", "refused"},
      {"1e3", "refused"},        {1e20, "refused"},      {"+1", "refused"},    {".5", "refused"},
      {"1.2.3", "refused"},      {true, "refused"},      {Json::array(), "refused"},
  };
  for (const AmountCase& c : cases) {
    auto got = payment_amount(c.raw);
    if (c.want == "refused") {
      EXPECT_FALSE(got.has_value()) << c.raw;
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw;
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

}  // namespace
}  // namespace tolva::local_stores
