// The four source parsers over small fixture files and inline texts, with a filer that records what
// they hand on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/local_stores/profile_parsers.hpp"
#include "tests/local_stores/parser_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

using Lines = std::vector<std::string>;

struct Parsed {
  std::optional<std::string> parser;
  Lines lines;
  std::uint64_t skipped = 0;
};

Parsed parse(std::string_view text, std::string_view extension, std::string_view relative_path) {
  CandidateLog log;
  ScanContext run = new_scan_context(Json::object());
  const Json source = {{"id", std::string(64, 'a')}};
  Parsed out;
  out.parser = ingest_profile_source(run, text, extension, source, base::digest(text), relative_path, log.filer());
  out.lines = log.lines;
  out.skipped = run.skipped;
  return out;
}

std::string fixture(const std::string& name) {
  return testing::read_file(std::string(TOLVA_SOURCE_DIR) + "/tests/local_stores/fixtures/" + name);
}

TEST(ProfileParsers, FixturesGiveTheirCandidatesOrAreRefusedWhole) {
  struct Case {
    const char* file;
    const char* extension;
    std::optional<std::string> parser;  // nothing: the file is refused and hands on nothing
    Lines want;
    std::uint64_t skipped = 0;
  };
  const Case kCases[] = {
      {"notes.md", "md", "labeled-text-v1",
       {R"(name notes.md#line/1 "Ada")",
        R"(family notes.md#line/3 {"name":"Bob","relation":"brother"})",
        R"(interests notes.md#line/5 {"label":"chess","topic":"chess"})",
        R"(projects notes.md#line/6 {"next_step":"","status":"IDEA","title":"Shed"})",
        R"(events notes.md#line/7 {"end":null,"start":"2026-05-01","title":"Fair"})",
        R"(payments notes.md#line/8 {"amount":"950.00","currency":"EUR","due_date":"2026-06-01","title":"Rent"})",
        R"(timezones notes.md#line/9 {"country":"DE","label":"","zone":"Europe/Berlin"})",
        R"(place notes.md#place {"country":"DE","label":"","postal":""})"}},
      {"family.csv", "csv", "csv-v1",
       {R"(family family.csv#row/2 {"name":"Ada","relation":"sister"})",
        R"(family family.csv#row/4 {"name":"Bob \"B\"","relation":"brother"})",
        R"(family family.csv#row/5 {"name":"Cy,\nline","relation":"cousin"})"},
       1},
      {"calendar.ics", "ics", "ical-v1",
       {R"(events calendar.ics#event/1 {"end":null,"start":"2026-05-01","title":"Reminder"})",
        R"(events calendar.ics#event/2 {"start":"2026-07-01T08:00:00Z","title":"Trip, with Ada; late"})"}},
      {"export.json", "json", "json-v1",
       {R"(name export.json#/profile/name "Ada")",
        R"(place export.json#/profile/place {"country":null,"label":"Berlin","postal":"10115"})",
        R"(place export.json#/place {"country":"DE","zip":"1"})",
        R"(interests export.json#/interests/0 "chess")",
        R"(interests export.json#/interests/1 {"topic":"piano"})",
        R"(events export.json#/events/0 {"title":"Fair"})"}},
      {"kinds.json", "json", "json-v1",
       {R"(events kinds.json#/0 {"kind":"event","title":"Fair"})",
        R"(name kinds.json#/2/name "Ada")",
        R"(place kinds.json#/2/place {"country":"DE","label":"","postal":""})"}},
      {"refused_label.txt", "txt", std::nullopt, {}},
      {"pem.txt", "txt", std::nullopt, {}},
      {"refused_column.csv", "csv", std::nullopt, {}},
      {"unclosed_quote.csv", "csv", std::nullopt, {}},
      {"bearer.ics", "ics", std::nullopt, {}},
      {"refused_key.json", "json", std::nullopt, {}},
      {"two_values.json", "json", std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Parsed got = parse(fixture(c.file), c.extension, c.file);
    EXPECT_EQ(got.parser, c.parser);
    if (c.parser) {
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.skipped, c.skipped);
    }
  }
}

TEST(ProfileParsers, CsvReaderRulesAndLimits) {
  auto rows = [](std::size_t count, bool final_line_feed) {
    std::string text = "title,due_date\n";
    for (std::size_t i = 1; i < count; ++i) text += "x,2026-01-01\n";
    if (!final_line_feed) text.pop_back();
    return text;
  };
  auto fields = [](std::size_t count) {
    std::string line;
    for (std::size_t i = 0; i < count; ++i) line += (i ? ",f" : "f");
    return line + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    bool taken;
    std::size_t candidates = 0;
  };
  const Case kCases[] = {
      {"empty text", "", true},
      {"header only", "name,relation\n", true},
      {"blank then quoted field", "a,b\nx, \"y\"\n", false},
      {"blanks after a closing quote are dropped", "name,relation\n\"Ada\" \t,sister\n", true, 1},
      {"a letter after a closing quote", "name,relation\n\"Ada\"x,sister\n", false},
      {"quote inside a bare field", "name,relation\nA\"da,sister\n", false},
      {"65 fields", fields(65), true},
      {"66 fields", fields(66), false},
      {"field of 4096 bytes", "a\n" + std::string(4096, 'x') + "\n", true, 1},
      {"field of 4097 bytes", "a\n" + std::string(4097, 'x') + "\n", false},
      {"2000 records", rows(2000, true), true, 1999},
      {"2001 records ended by a line feed", rows(2001, true), false},
      {"2001 records, the last without a line feed", rows(2001, false), true, 2000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.text, "csv", "t.csv");
    EXPECT_EQ(got.parser.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(got.lines.size(), c.candidates);
    }
  }
}

TEST(ProfileParsers, CsvCategoriesFromKindAndMarkerColumns) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  };
  const Case kCases[] = {
      {"kind column routes the record", "Kind,title\nevent,Fair\n,Empty\n",
       {R"(events t.csv#row/2 {"kind":"event","title":"Fair"})", R"( t.csv#row/3 {"kind":"","title":"Empty"})"}},
      {"kind profile splits into name and place", "kind,name,postal\nprofile,Ada,10115\n",
       {R"(name t.csv#row/2/name "Ada")",
        R"(place t.csv#row/2/place {"country":null,"label":"","postal":"10115"})"}},
      {"due_date column even when empty", "title,due_date,amount\nRent,,5\n",
       {R"(payments t.csv#row/2 {"amount":"5","due_date":"","title":"Rent"})"}},
      {"marker order decides, not column order", "zone,start\nUTC,2026-01-01\n",
       {R"(events t.csv#row/2 {"start":"2026-01-01","zone":"UTC"})"}},
      {"the later of two equal keys wins", " Topic ,topic\nchess,piano\n",
       {R"(interests t.csv#row/2 {"topic":"piano"})"}},
      {"no marker column", "title\nShed\n", {R"(unknown t.csv#row/2 {"title":"Shed"})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.text, "csv", "t.csv");
    ASSERT_EQ(got.parser, std::optional<std::string>("csv-v1"));
    EXPECT_EQ(got.lines, c.want);
  }
}

TEST(ProfileParsers, LabeledTextLinesAndCredentialMarkers) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Lines> want;  // nothing: refused
  };
  const Case kCases[] = {
      {"family needs exactly two parts", "Family: Ada\nFamily: Ada | sister | x\nFamily: Ada|sister\n",
       Lines{R"(family n.txt#line/3 {"name":"Ada","relation":"sister"})",
             R"(place n.txt#place {"country":"","label":"","postal":""})"}},
      {"place labels keep the last value", "Zip: 1\nPostal Code: 2\nLocation: Town\n",
       Lines{R"(place n.txt#place {"country":"","label":"Town","postal":"2"})"}},
      {"refused label with blanks and capitals", "My Name: Ada\n  ACCESS_TOKEN : x\n", std::nullopt},
      {"a longer word is no refused label", "Tokens: 3\n", Lines{R"(place n.txt#place {"country":"","label":"","postal":""})"}},
      {"bearer after a blank refuses", "Note: Bearer x\n", std::nullopt},
      {"marker inside a word passes", "Note: mybearer x and tasksk-1\n",
       Lines{R"(place n.txt#place {"country":"","label":"","postal":""})"}},
      {"event with too few parts", "Event: Fair\nPayment: Rent\n",
       Lines{R"(place n.txt#place {"country":"","label":"","postal":""})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.text, "txt", "n.txt");
    EXPECT_EQ(got.parser.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.lines, *c.want);
    }
  }
}

TEST(ProfileParsers, JsonExportShapes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Lines> want;
  };
  const Case kCases[] = {
      {"object naming its kind", R"({"kind":"interest","topic":"chess","interests":["x"]})",
       Lines{R"(interests j.json#/ {"interests":["x"],"kind":"interest","topic":"chess"})"}},
      {"repeated key keeps the last", R"({"interests":["a"],"interests":["b"]})",
       Lines{R"(interests j.json#/interests/0 "b")"}},
      {"scalar gives nothing", "42", Lines{}},
      {"refused key deep inside", R"({"events":[{"meta":[{"x":{"Password":1}}]}]})", std::nullopt},
      {"nesting past the reader's limit", std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Parsed got = parse(c.text, "json", "j.json");
    EXPECT_EQ(got.parser.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got.lines, *c.want);
    }
  }
}

TEST(ProfileParsers, IcsDateValues) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"20240229", "2024-02-29"},
      {"20230229", std::nullopt},
      {"20260701T080000Z", "2026-07-01T08:00:00Z"},
      {"20260701T240000Z", std::nullopt},
      {"20260701T080000", std::nullopt},
      {"20260701T080000+0100", std::nullopt},
      {"20260701 ", std::nullopt},
      {"2026070a", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ics_date_value(c.text), c.want);
  }
}

}  // namespace
}  // namespace tolva::local_stores
