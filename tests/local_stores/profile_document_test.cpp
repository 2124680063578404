// The local profile document: its full check, the filing of facts during a refresh and the page's answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/local_stores/profile_document.hpp"
#include "tests/local_stores/test_results.hpp"

namespace tolva::local_stores {
namespace {

const std::string kSha = base::digest("notes");
const std::string kSourceId = base::digest("source");

Json source_record() {
  return Json{{"binding", {{"dev", 2049}, {"ino", 77}, {"uid", 1000}}},
              {"enabled", true},
              {"id", kSourceId},
              {"kind", "directory"},
              {"label", "notes"},
              {"observations", {{{"observed_at", 1700000000}, {"parser", "labeled-text-v1"}, {"record_ref", "a/notes.md"},
                                 {"sha256", kSha}}}},
              {"path", "/home/ada/notes"}};
}

// A document holding one source, its observation and facts filed through the real filer.
Json filled_document() {
  base::FakeClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1700000000}});
  ScanContext run = start_refresh_run(clock);
  const Json source = source_record();
  add_profile_fact(run, "name", " Ada ", source, kSha, "a/notes.md#line/1", "labeled-text-v1");
  add_profile_fact(run, "interests", "chess", source, kSha, "a/notes.md#line/2", "labeled-text-v1");
  add_profile_fact(run, "family", {{"name", "Ben"}}, source, kSha, "a/notes.md#line/3", "labeled-text-v1");
  Json document = default_profile_document();
  document["permission"] = "ALLOW";
  document["sources"] = Json::array({source});
  document["profile"] = run.facts;
  document["last_refresh"] = last_refresh_of(run);
  return document;
}

TEST(ProfileDocument, DefaultAndFilledDocumentsPass) {
  EXPECT_EQ(error_text(validate_profile_document(default_profile_document())), "");
  Json filled = filled_document();
  EXPECT_EQ(error_text(validate_profile_document(filled)), "");
  EXPECT_EQ(filled["profile"]["name"]["value"], "Ada");
  EXPECT_EQ(filled["last_refresh"]["status"], "READY");
  EXPECT_EQ(filled["last_refresh"]["records_read"], 3);
}

TEST(ProfileDocument, CheckTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"facts under DENY", [](Json& d) { d["permission"] = "DENY"; }, "REVOKED_FACTS"},
      {"facts under UNSET", [](Json& d) { d["permission"] = "UNSET"; }, "REVOKED_FACTS"},
      {"an eighth key", [](Json& d) { d["extra"] = 1; }, "UNKNOWN_OR_MISSING_FIELD"},
      {"a category missing", [](Json& d) { d["profile"].erase("timezones"); }, "UNKNOWN_OR_MISSING_FIELD"},
      {"profile not an object", [](Json& d) { d["profile"] = Json::array(); }, "OBJECT_REQUIRED"},
      {"another schema", [](Json& d) { d["schema"] = "brask.tolva.local-profile.v2"; }, "STATE_INVALID"},
      {"another consent version", [](Json& d) { d["permission_version"] = "v2"; }, "STATE_INVALID"},
      {"generation 2^53", [](Json& d) { d["generation"] = 9007199254740992ULL; }, "STATE_INVALID"},
      {"generation 2^53 - 1", [](Json& d) { d["generation"] = 9007199254740991ULL; }, ""},
      {"generation as a double", [](Json& d) { d["generation"] = 1.0; }, "STATE_INVALID"},
      {"permission in lower case", [](Json& d) { d["permission"] = "allow"; }, "STATE_INVALID"},
      {"two sources with one id", [](Json& d) { d["sources"].push_back(d["sources"][0]); }, "STATE_INVALID"},
      {"source id in upper case",
       [](Json& d) { d["sources"][0]["id"] = std::string(64, 'A'); }, "STATE_INVALID"},
      {"source without a binding", [](Json& d) { d["sources"][0].erase("binding"); }, "UNKNOWN_OR_MISSING_FIELD"},
      {"negative uid", [](Json& d) { d["sources"][0]["binding"]["uid"] = -1; }, "STATE_INVALID"},
      {"kind other", [](Json& d) { d["sources"][0]["kind"] = "link"; }, "STATE_INVALID"},
      {"enabled as text", [](Json& d) { d["sources"][0]["enabled"] = "true"; }, "STATE_INVALID"},
      {"blank label", [](Json& d) { d["sources"][0]["label"] = "  "; }, "STATE_INVALID"},
      {"parser name of 33", [](Json& d) { d["sources"][0]["observations"][0]["parser"] = std::string(33, 'p'); },
       "STATE_INVALID"},
      {"a source not an object", [](Json& d) { d["sources"][0] = "x"; }, "OBJECT_REQUIRED"},
      {"two facts with one id", [](Json& d) { d["profile"]["interests"].push_back(d["profile"]["interests"][0]); }, ""},
      {"a value that is not normalized", [](Json& d) { d["profile"]["name"]["value"] = " Ada"; }, "STATE_INVALID"},
      {"a value refused", [](Json& d) { d["profile"]["interests"][0]["value"]["topic"] = "health"; }, "STATE_INVALID"},
      {"status other", [](Json& d) { d["profile"]["name"]["status"] = "STATED"; }, "STATE_INVALID"},
      {"33 provenance entries",
       [](Json& d) {
         Json& p = d["profile"]["name"]["provenance"];
         while (p.size() < 33) p.push_back(p[0]);
       },
       "STATE_INVALID"},
      {"32 provenance entries",
       [](Json& d) {
         Json& p = d["profile"]["name"]["provenance"];
         while (p.size() < 32) p.push_back(p[0]);
       },
       ""},
      {"no provenance", [](Json& d) { d["profile"]["name"]["provenance"] = Json::array(); }, "STATE_INVALID"},
      {"record reference without a fragment",
       [](Json& d) { d["profile"]["name"]["provenance"][0]["record_ref"] = "a/notes.md"; }, "STATE_INVALID"},
      {"record reference with an empty fragment",
       [](Json& d) { d["profile"]["name"]["provenance"][0]["record_ref"] = "a/notes.md#"; }, ""},
      {"record reference of another file",
       [](Json& d) { d["profile"]["name"]["provenance"][0]["record_ref"] = "a/notes.mdx#1"; }, "STATE_INVALID"},
      {"another parser", [](Json& d) { d["profile"]["name"]["provenance"][0]["parser"] = "csv-v1"; }, "STATE_INVALID"},
      {"another time", [](Json& d) { d["profile"]["name"]["provenance"][0]["observed_at"] = 1; }, "STATE_INVALID"},
      {"observation gone", [](Json& d) { d["sources"][0]["observations"] = Json::array(); }, "STATE_INVALID"},
      {"a list category as null", [](Json& d) { d["profile"]["family"] = nullptr; }, "STATE_INVALID"},
      {"last refresh with 257 files", [](Json& d) { d["last_refresh"]["files_read"] = 257; }, "STATE_INVALID"},
      {"an unknown limit", [](Json& d) { d["last_refresh"]["limits"] = {"SIZE_LIMIT"}; }, "STATE_INVALID"},
      {"a known limit", [](Json& d) { d["last_refresh"]["limits"] = {"FACT_LIMIT"}; }, ""},
      {"last refresh status other", [](Json& d) { d["last_refresh"]["status"] = "DONE"; }, "STATE_INVALID"},
  };
  for (const Case& c : cases) {
    Json document = filled_document();
    c.change(document);
    EXPECT_EQ(error_text(validate_profile_document(document)), profile_code_text(c.want)) << c.name;
  }
}

TEST(ProfileFacts, FilingDropsRepeatsKeepsTheFirstNameAndStopsAtTheLimit) {
  base::FakeClock clock;
  ScanContext run = start_refresh_run(clock);
  const Json source = source_record();
  add_profile_fact(run, "interests", "chess", source, kSha, "n#1", "p");
  add_profile_fact(run, "interests", "chess", source, kSha, "n#1", "p");
  add_profile_fact(run, "interests", "chess", source, kSha, "n#2", "p");
  add_profile_fact(run, "interests", "health", source, kSha, "n#3", "p");
  add_profile_fact(run, "name", "Ada", source, kSha, "n#4", "p");
  add_profile_fact(run, "name", "Bea", source, kSha, "n#5", "p");
  EXPECT_EQ(run.facts["interests"].size(), 2u);
  EXPECT_EQ(run.facts["name"]["value"], "Ada");
  EXPECT_EQ(run.records_read, 3u);
  const Json& fact = run.facts["interests"][0];
  EXPECT_EQ(fact["id"], base::json_digest(Json::array({"brask.tolva.local-profile.v1", kSourceId, kSha, "n#1", "interests",
                                                       {{"label", "chess"}, {"topic", "chess"}}})));
  EXPECT_EQ(fact["provenance"], Json::array({{{"observed_at", run.observed_at}, {"parser", "p"}, {"record_ref", "n#1"},
                                               {"source_id", kSourceId}, {"source_sha256", kSha}}}));

  run.records_read = kProfileFactLimit;
  add_profile_fact(run, "interests", "go", source, kSha, "n#6", "p");
  EXPECT_EQ(run.facts["interests"].size(), 2u);
  EXPECT_EQ(run.limits, std::vector<std::string>{"FACT_LIMIT"});
  EXPECT_EQ(last_refresh_of(run)["status"], "PARTIAL");
}

TEST(ProfileAnswer, NeverShowsTheBinding) {
  const Json document = filled_document();
  Json answer = profile_answer(document);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["authority"], "LOCAL_READ_ONLY");
  EXPECT_EQ(answer["connection_status"], "LOCAL_ONLY");
  EXPECT_FALSE(answer["data"]["sources"][0].contains("binding"));
  EXPECT_TRUE(document["sources"][0].contains("binding"));
  Json expected = document;
  expected["sources"][0].erase("binding");
  EXPECT_EQ(answer["data"], expected);
}

TEST(ProfileDocument, ClearingLeavesSourcesWithoutObservations) {
  Json document = filled_document();
  clear_derived_profile(document);
  EXPECT_EQ(document["profile"], empty_profile());
  EXPECT_EQ(document["last_refresh"], nullptr);
  EXPECT_EQ(document["sources"][0]["observations"], Json::array());
  document["permission"] = "DENY";
  EXPECT_EQ(error_text(validate_profile_document(document)), "");
}

}  // namespace
}  // namespace tolva::local_stores
