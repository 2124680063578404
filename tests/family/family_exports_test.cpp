// The calendar and care hand-off exports: the calendar is read back by an independent reader (Python's
// standard library, tests/family/ics_check.py), the hand-off compared with its golden text.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "src/base/json.hpp"
#include "src/family/family_exports.hpp"
#include "tests/family/family_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::family {
namespace {

using testing::FamilyTest;
using tolva::testing::read_file;
using tolva::testing::write_file;

struct Reading {
  int status = -1;
  std::string out;
};

// Runs the independent reader over `ics`; its answer is the events it found, as JSON.
Reading read_back(const std::string& ics) {
  tolva::testing::TempDir tmp;
  write_file(tmp / "in.ics", ics);
  const std::string command = "python3 " TOLVA_SOURCE_DIR "/tests/family/ics_check.py < " + (tmp / "in.ics").string() + " 2>&1";
  auto run = tolva::testing::run_command(command);
  return Reading{run.status, std::move(run.out)};
}

Json event(std::string id, std::string title, std::string notes) {
  return Json{{"id", std::move(id)}, {"title", std::move(title)}, {"notes", std::move(notes)},
              {"start", "2025-03-01T09:30:00Z"}, {"end", "2025-03-01T10:00:00Z"}};
}

TEST(FamilyCalendar, AnEmptyCalendarIsTheHeaderAndItsEnd) {
  EXPECT_EQ(family_calendar_ics(default_family_document()),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brask//Tolva Local Calendar//EN\r\nCALSCALE:GREGORIAN\r\n"
            "END:VCALENDAR\r\n");
}

TEST(FamilyCalendar, EscapingAndFoldingFollowTheCalendarRules) {
  EXPECT_EQ(escape_ics_text("a,b;c\\d\ne\rf"), "a\\,b\\;c\\\\d\\ne" "f");

  std::string out;
  fold_ics_line(out, "SUMMARY:" + std::string(68, 'x'));  // 76 octets
  EXPECT_EQ(out, "SUMMARY:" + std::string(67, 'x') + "\r\n x\r\n");
  out.clear();
  fold_ics_line(out, "SUMMARY:" + std::string(66, 'x') + "\xE2\x98\x83");  // the snowman would end at octet 77
  EXPECT_EQ(out, "SUMMARY:" + std::string(66, 'x') + "\r\n \xE2\x98\x83\r\n") << "a character is never split";
  out.clear();
  fold_ics_line(out, "SUMMARY:" + std::string(67, 'x'));
  EXPECT_EQ(out, "SUMMARY:" + std::string(67, 'x') + "\r\n") << "75 octets stay on one line";

  Json data = default_family_document();
  data["events"] = Json::array({Json{{"id", "e1"}, {"start", 5}, {"end", "2025-03-01T10:00:00Z"}}});
  const std::string ics = family_calendar_ics(data);
  EXPECT_NE(ics.find("\r\nDTSTART:\r\nDTEND:20250301T100000Z\r\nSUMMARY:\r\nDESCRIPTION:\r\n"), std::string::npos) << ics;
}

TEST(FamilyCalendar, AnIndependentReaderGetsBackEveryEventExactly) {
  const std::string long_title = "Ski trip: " + std::string(40, 'x') + " \xC3\xA9t\xC3\xA9 \xE2\x98\x83 " + std::string(30, 'y');
  Json data = default_family_document();
  data["events"] = Json::array({
      event("family-work-1", "Dentist, then lunch; bring \\ umbrella", "line one\nline two\r\nline three"),
      event("family-work-2", long_title, std::string(200, 'n')),
      // Text that tries to add calendar lines of its own stays inside its value.
      event("family-work-3\r\nBEGIN:VEVENT", "x\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:forged", "DESCRIPTION:also forged"),
  });
  const Reading r = read_back(family_calendar_ics(data));
  ASSERT_EQ(r.status, 0) << r.out;
  auto events = base::parse_general_json(r.out);
  ASSERT_TRUE(events.has_value()) << r.out;
  ASSERT_EQ(events->size(), 3u);
  const std::string domain = "@" + std::string(kCalendarUidDomain);
  const Json want = Json::array({
      {{"uid", "family-work-1" + domain}, {"dtstart", "20250301T093000Z"}, {"dtend", "20250301T100000Z"},
       {"summary", "Dentist, then lunch; bring \\ umbrella"}, {"description", "line one\nline two\nline three"}},
      {{"uid", "family-work-2" + domain}, {"dtstart", "20250301T093000Z"}, {"dtend", "20250301T100000Z"},
       {"summary", long_title}, {"description", std::string(200, 'n')}},
      {{"uid", "family-work-3\nBEGIN:VEVENT" + domain}, {"dtstart", "20250301T093000Z"}, {"dtend", "20250301T100000Z"},
       {"summary", "x\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:forged"}, {"description", "DESCRIPTION:also forged"}},
  });
  EXPECT_EQ(*events, want);
}

TEST_F(FamilyTest, TheCareHandOffMatchesItsGoldenTextAndCarriesItsDigest) {
  Json data = default_family_document();
  data["generation"] = 4;
  data["events"] = Json::array({Json{{"id", "family-work-1"}, {"title", "Dentist"}, {"start", "2025-03-01T09:30:00Z"},
                                     {"end", "2025-03-01T10:00:00Z"}, {"notes", ""}, {"created_at", 5}}});
  data["interests"] = Json::array({Json{{"id", "i1"}, {"label", "Garden"}, {"status", "USER"}, {"topic", "g"}, {"provenance", Json::array()}},
                                   Json{{"id", "i2"}, {"status", "INFERRED"}, {"provenance", Json::array({Json{{"scope", "s"}}})}}});
  data["memories"] = Json::array({Json{{"id", "mem"}, {"title", "Recipe"}, {"text", "Flour, sugar"}, {"interest_id", "i1"}}});
  data["mobile"] = Json::array({Json{{"id", "m"}, {"note", "Pick up Ada"}, {"created_at", 3}}});
  data["projects"] = Json::array({Json{{"id", "p1"}, {"title", "Shed"}, {"interest_ids", Json::array()},
                                      {"product_ids", Json::array()}, {"next_step", ""}, {"status", "IDEA"}}});
  data["accounts"] = Json::array({Json{{"id", "a"}, {"address", "ann@example.org"}}});
  data["mail_scope"] = "scope-secret";
  data["policy"]["blacklist"] = Json::array({"spam@x"});
  put_document(data);

  const Json answer = op(Json{{"op", "mobile_export"}});
  const Json& mobile = answer["mobile"];
  EXPECT_EQ(mobile["content"], read_file(TOLVA_SOURCE_DIR "/tests/family/care_handoff.golden.json"));
  EXPECT_EQ(mobile["integrity_sha256"], "c79b6eeaa1005625103b32209babda0591980c6f4f8d0b8dc0c1062e7c01c918");
  EXPECT_EQ(mobile["filename"], "tolva-care-handoff.json");
  EXPECT_EQ(mobile["status"], "LOCAL_EXPORT");
  EXPECT_EQ(answer["data"]["generation"], 4) << "an export writes nothing";

  const Json calendar = op(Json{{"op", "calendar_export"}})["calendar"];
  EXPECT_EQ(calendar["filename"], "tolva-calendar.ics");
  EXPECT_EQ(calendar["status"], "LOCAL_EXPORT");
  EXPECT_EQ(calendar["content"], family_calendar_ics(data));
  EXPECT_EQ(generation(), 4u);
}

}  // namespace
}  // namespace tolva::family
