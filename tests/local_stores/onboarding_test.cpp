// The onboarding store: the screen table, the 21 preferences, completion, and the request dispatcher
// over a real store folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/local_stores/onboarding_request.hpp"
#include "src/local_stores/onboarding_state.hpp"
#include "src/local_stores/store_envelope.hpp"
#include "tests/local_stores/test_results.hpp"
#include "tests/support/crash_points.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Default identity for the fixture's calls and for seal(). The stored machine id is derived from
// it, so a file written under this id can't be read back under another one.
const char* kDevice = "dev-0123456789abcdef";

// Turns a table's short code into the full error text: "INVALID_TEXT" becomes
// "ONBOARDING_INVALID_TEXT". An empty name stays empty, which matches what error_text() gives for
// success, so one column can express both acceptance and refusal.
std::string onboarding_code(const std::string& name) { return name.empty() ? "" : "ONBOARDING_" + name; }

// Copies `base` and overwrites or adds top-level keys. The merge is shallow: a nested object such
// as "limits" is replaced whole, so cases that change one nested field wrap it in their own
// with(). Keys can't be removed this way; tests that need a missing key call erase().
Json with(Json base, const Json& changes) {
  for (const auto& [key, value] : changes.items()) base[key] = value;
  return base;
}

// Phase and screen are judged as a pair: "main" passes with "mail" and "people" but not with
// "machine". Matching is case-sensitive, and a value that isn't a string gets its own code instead
// of INVALID_PHASE_SCREEN.
TEST(OnboardingScreens, TableAcceptsItsPairsOnly) {
  struct Case {
    // Held as Json rather than strings so that rows can pass null, a number or an array.
    Json phase, sub;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"machine", "identity", ""},      {"tolva", "protection", ""},    {"intelligence", "I-00", ""},
      {"intelligence", "I-07A", ""},    {"intelligence", "I-07B", ""},  {"intelligence", "I-11", ""},
      {"mail", "main", ""},             {"you", "profile", ""},         {"people", "main", ""},
      {"trust", "vault", ""},           {"welcome", "review", ""},      {"intelligence", "I-07", "INVALID_PHASE_SCREEN"},
      {"intelligence", "I-12", "INVALID_PHASE_SCREEN"}, {"machine", "main", "INVALID_PHASE_SCREEN"},
      {"Machine", "identity", "INVALID_PHASE_SCREEN"},  {"welcome", "Review", "INVALID_PHASE_SCREEN"},
      {"nowhere", "main", "INVALID_PHASE_SCREEN"},      {nullptr, "main", "PHASE_REQUIRED"},
      {1, "main", "PHASE_REQUIRED"},    {"mail", Json::array(), "SCREEN_REQUIRED"},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the pair itself is printed to identify a failing one.
    EXPECT_EQ(error_text(check_phase_screen(c.phase, c.sub)), onboarding_code(c.want)) << c.phase << " " << c.sub;
  }
}

// The other tests start from these defaults and change one part, so they mean something only while
// the unchanged defaults pass validation.
TEST(OnboardingPreferences, DefaultsHoldTheTwentyOneKeysAndPass) {
  const Json defaults = default_onboarding_preferences();
  EXPECT_EQ(defaults.size(), 21u);
  EXPECT_EQ(error_text(validate_preferences(defaults)), "");
  EXPECT_EQ(error_text(validate_onboarding_state(default_onboarding_state())), "");
}

TEST(OnboardingPreferences, EachKeyByItsRule) {
  // A valid source with exactly three keys; the refusal rows each change one thing about it.
  const Json source = {{"id", "src-1"}, {"label", "Main"}, {"provider", "Anthropic"}};
  // Shows that an id may hold an underscore and a single dot and that a label may be empty. The
  // doubled dot in "a..b" is refused further down.
  const Json source2 = {{"id", "src_2.b"}, {"label", ""}, {"provider", "Local"}};
  const Json two_sources = Json::array({source, source2});
  // Each of these letters takes two bytes in UTF-8, so the name is 48 bytes but 24 characters. It
  // passes, and one more "x" fails, which shows that the limit counts characters and not bytes.
  const std::string name24 = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                             "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // All three keys must be present, so rows that test one limit start from this complete object
  // and replace a single value.
  const Json limits = {{"daily_budget", nullptr}, {"timeout_seconds", 30}, {"workers", 1}};
  // Builds a list with one entry, whose id is fixed to "m1". Joining entry [0] of two such lists
  // therefore gives two different addresses under the same id, which is how the DUPLICATE_MAIL row
  // is made.
  auto mail = [](Json address) { return Json::array({{{"address", address}, {"id", "m1"}, {"kind", "WORK"}}}); };
  // One change to the defaults and the code it should give; `want` is empty when the change is
  // acceptable.
  struct Case {
    const char* name;
    Json changes;
    std::string want;
  };
  // Credential prefixes match in either case at the start of a text or after a blank or
  // punctuation, but not after a letter, digit or underscore: "task-force" contains "sk-" after an
  // "a" and passes. Trimming comes before the search, so "no bearer " loses the blank that would
  // have made it match. For ages the JSON type counts: 30.0 is refused because it is a
  // floating-point value, though it equals 30.
  const std::vector<Case> cases = {
      {"24 characters of any script", {{"tolva_name", name24}}, ""},
      {"25 characters", {{"tolva_name", name24 + "x"}}, "INVALID_TEXT"},
      {"a tab", {{"user_name", "Ada\tL"}}, "INVALID_TEXT"},
      {"a C1 control", {{"location", "Berlin\u0085"}}, "INVALID_TEXT"},
      {"not a string", {{"user_name", 5}}, "STRING_REQUIRED"},
      {"key prefix at the start", {{"user_name", "sk-abc"}}, "CREDENTIAL_NOT_ALLOWED"},
      {"upper-case prefix after blanks", {{"location", "  SK-abc"}}, "CREDENTIAL_NOT_ALLOWED"},
      {"prefix after punctuation", {{"location", "home,ghp_x"}}, "CREDENTIAL_NOT_ALLOWED"},
      {"bearer and a blank", {{"user_identity", "my Bearer x"}}, "CREDENTIAL_NOT_ALLOWED"},
      {"PEM armour", {{"location", "-----BEGIN KEY"}}, "CREDENTIAL_NOT_ALLOWED"},
      {"prefix inside a word", {{"user_name", "task-force"}}, ""},
      {"prefix after a digit", {{"location", "9xoxb-1"}}, ""},
      {"prefix after an underscore", {{"location", "a_gsk_1"}}, ""},
      {"prefix after a non-Latin letter", {{"location", "\u00e9sk-1"}}, ""},
      {"bearer only at the end, trimmed away", {{"location", "no bearer "}}, ""},
      {"lower-case pronoun", {{"pronouns", "they"}}, "INVALID_CHOICE"},
      {"route", {{"route", "ASK_BEFORE_SWITCHING"}}, ""},
      {"unknown route", {{"route", "ANY"}}, "INVALID_CHOICE"},
      {"plan", {{"plan", "CODER"}}, ""},
      {"trust null", {{"trust", nullptr}}, "INVALID_CHOICE"},
      {"thinking null", {{"thinking", nullptr}}, ""},
      {"thinking", {{"thinking", "BOTH"}}, ""},
      {"thinking other", {{"thinking", "SOME"}}, "INVALID_CHOICE"},
      {"human_intro", {{"human_intro", "NOT_NOW"}}, ""},
      {"profile_permission", {{"profile_permission", "allow"}}, "INVALID_CHOICE"},
      {"age 120", {{"user_age", 120}}, ""},
      {"age 121", {{"user_age", 121}}, "INVALID_INTEGER"},
      {"age 30.5", {{"user_age", 30.5}}, "INVALID_INTEGER"},
      {"age 30.0", {{"user_age", 30.0}}, "INVALID_INTEGER"},
      {"age -1", {{"user_age", -1}}, "INVALID_INTEGER"},
      {"age as text", {{"user_age", "30"}}, "INVALID_INTEGER"},
      {"tech comfort", {{"tech_comfort", "BUILDER"}}, ""},
      {"tech comfort other", {{"tech_comfort", "EXPERT"}}, "INVALID_CHOICE"},
      {"eight interests", {{"interests", Json::array({"a", "b", "c", "d", "e", "f", "g", "h"})}}, ""},
      {"nine interests", {{"interests", Json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i"})}}, "COLLECTION_LIMIT"},
      {"blank interest", {{"interests", Json::array({" "})}}, "INTEREST_REQUIRED"},
      {"interest of 41", {{"interests", Json::array({std::string(41, 'x')})}}, "INVALID_TEXT"},
      {"interests not a list", {{"interests", "chess"}}, "ARRAY_REQUIRED"},
      {"teasers", {{"plearn_teasers", 1}}, "BOOLEAN_REQUIRED"},
      {"sources", {{"sources", two_sources}}, ""},
      {"source twice", {{"sources", Json::array({source, source})}}, "DUPLICATE_SOURCE"},
      {"source id with ..", {{"sources", Json::array({with(source, {{"id", "a..b"}})})}}, "INVALID_ID"},
      {"source id with a leading dot", {{"sources", Json::array({with(source, {{"id", ".a"}})})}}, "INVALID_ID"},
      {"source id with a slash", {{"sources", Json::array({with(source, {{"id", "a/b"}})})}}, "INVALID_ID"},
      {"empty source id", {{"sources", Json::array({with(source, {{"id", ""}})})}}, "INVALID_ID"},
      {"unknown provider", {{"sources", Json::array({with(source, {{"provider", "openai"}})})}}, "INVALID_CHOICE"},
      {"source with a fourth key", {{"sources", Json::array({with(source, {{"x", 1}})})}}, "UNKNOWN_OR_MISSING_FIELD"},
      {"source not an object", {{"sources", Json::array({"src-1"})}}, "OBJECT_REQUIRED"},
      {"two active ids", {{"sources", two_sources}, {"active_source_ids", {"src-1", "src_2.b"}}}, ""},
      {"unknown active id", {{"sources", two_sources}, {"active_source_ids", {"src-3"}}}, "ACTIVE_SOURCE_BINDING"},
      {"active id twice", {{"sources", two_sources}, {"active_source_ids", {"src-1", "src-1"}}}, "ACTIVE_SOURCE_BINDING"},
      {"three active ids", {{"sources", two_sources}, {"active_source_ids", {"src-1", "src_2.b", "x"}}}, "COLLECTION_LIMIT"},
      {"worker", {{"sources", two_sources}, {"workers", {{{"role", "coder"}, {"source_id", "src-1"}}}}}, ""},
      {"worker blank role", {{"sources", two_sources}, {"workers", {{{"role", " "}, {"source_id", "src-1"}}}}},
       "WORKER_SOURCE_BINDING"},
      {"worker unknown source", {{"workers", {{{"role", "coder"}, {"source_id", "src-1"}}}}}, "WORKER_SOURCE_BINDING"},
      {"nine workers", {{"workers", Json(std::vector<Json>(9, Json::object()))}}, "COLLECTION_LIMIT"},
      {"budget 100000", {{"limits", with(limits, {{"daily_budget", 100000}})}}, ""},
      {"budget 0.5", {{"limits", with(limits, {{"daily_budget", 0.5}})}}, ""},
      {"budget -0", {{"limits", with(limits, {{"daily_budget", -0.0}})}}, ""},
      {"budget 100000.5", {{"limits", with(limits, {{"daily_budget", 100000.5}})}}, "INVALID_BUDGET"},
      {"budget -1", {{"limits", with(limits, {{"daily_budget", -1}})}}, "INVALID_BUDGET"},
      {"budget as text", {{"limits", with(limits, {{"daily_budget", "5"}})}}, "INVALID_BUDGET"},
      {"nine workers allowed", {{"limits", with(limits, {{"workers", 9}})}}, "INVALID_INTEGER"},
      {"timeout 120", {{"limits", with(limits, {{"timeout_seconds", 120}})}}, ""},
      {"timeout 0", {{"limits", with(limits, {{"timeout_seconds", 0}})}}, "INVALID_INTEGER"},
      {"limits without a key", {{"limits", {{"workers", 1}, {"timeout_seconds", 30}}}}, "UNKNOWN_OR_MISSING_FIELD"},
      {"mail address", {{"mail", mail("ada.l+home@mail.example.org")}}, ""},
      {"mail id twice", {{"mail", Json::array({mail("a@b.de")[0], mail("c@d.de")[0]})}}, "DUPLICATE_MAIL"},
      {"two at signs", {{"mail", mail("a@b@c.de")}}, "INVALID_EMAIL"},
      {"local part of 65", {{"mail", mail(std::string(65, 'a') + "@b.de")}}, "INVALID_EMAIL"},
      {"local part of 64", {{"mail", mail(std::string(64, 'a') + "@b.de")}}, ""},
      {"domain without a dot", {{"mail", mail("a@localhost")}}, "INVALID_EMAIL"},
      {"last label of one letter", {{"mail", mail("a@b.c")}}, "INVALID_EMAIL"},
      {"label starting with a hyphen", {{"mail", mail("a@-b.de")}}, "INVALID_EMAIL"},
      {"empty label", {{"mail", mail("a@b..de")}}, "INVALID_EMAIL"},
      {"local part with a leading dot", {{"mail", mail(".a@b.de")}}, "INVALID_EMAIL"},
      {"non-ASCII address", {{"mail", mail("\u00e4@b.de")}}, "INVALID_EMAIL"},
      {"address with a control character", {{"mail", mail("a\n@b.de")}}, "INVALID_TEXT"},
      {"mail kind", {{"mail", Json::array({with(mail("a@b.de")[0], {{"kind", "HOME"}})})}}, "INVALID_CHOICE"},
      {"family", {{"family", {{{"name", "Ben"}, {"relation", ""}}}}}, ""},
      {"family blank name", {{"family", {{{"name", "  "}, {"relation", "son"}}}}}, "FAMILY_NAME_REQUIRED"},
      {"family of 2001", {{"family", Json(std::vector<Json>(2001, Json::object()))}}, "COLLECTION_LIMIT"},
  };
  // Lengths are checked before entries: nine empty objects as workers, or 2001 as family, report
  // COLLECTION_LIMIT although no entry is valid, and so do three active ids whose third is
  // unknown. Likewise an address with a control character reports INVALID_TEXT, not INVALID_EMAIL.
  // A budget may be null or a number from 0 to 100000, fractions included, and -0.0 counts as
  // zero.
  for (const Case& c : cases) {
    // Each row starts from fresh defaults, so no change carries over. Rows about active ids or
    // workers also set "sources", because those ids are looked up in the same object; "worker
    // unknown source" leaves it out on purpose.
    EXPECT_EQ(error_text(validate_preferences(with(default_onboarding_preferences(), c.changes))), onboarding_code(c.want)) << c.name;
  }
}

// The key set has to match exactly: one key too many and one too few give the same code. When
// several values are wrong, only the first in checking order is reported, and callers see a stable
// code only while that order stays.
TEST(OnboardingPreferences, KeySetAndCheckOrder) {
  Json extra = with(default_onboarding_preferences(), {{"owner_name", "Ada"}});
  EXPECT_EQ(error_text(validate_preferences(extra)), onboarding_code("UNKNOWN_OR_MISSING_FIELD"));
  Json missing = default_onboarding_preferences();
  missing.erase("interests");
  EXPECT_EQ(error_text(validate_preferences(missing)), onboarding_code("UNKNOWN_OR_MISSING_FIELD"));
  EXPECT_EQ(error_text(validate_preferences(Json::array())), onboarding_code("OBJECT_REQUIRED"));
  // Texts are checked before choices, choices before the lists.
  Json two = with(default_onboarding_preferences(), {{"pronouns", "x"}, {"location", 1}, {"family", 1}});
  // Three values are wrong here, but the number in "location" wins because texts come first.
  EXPECT_EQ(error_text(validate_preferences(two)), onboarding_code("STRING_REQUIRED"));
  two.erase("location");
  two["location"] = "";
  // With the text repaired, "pronouns" is reported although "family" is still not a list.
  EXPECT_EQ(error_text(validate_preferences(two)), onboarding_code("INVALID_CHOICE"));
}

// The check compares the preferences before and after a change, so it can refuse a new value while
// leaving values that are already stored alone.
TEST(OnboardingPreferences, HumanIntroductionGuardsTheIntroductionFields) {
  // Permission is withheld although introduction fields hold values, so the rows can both remove
  // stored data and try to add more.
  const Json before = with(default_onboarding_preferences(),
                           {{"human_intro", "NOT_NOW"}, {"interests", {"chess", "tea"}}, {"user_identity", "me"}});
  struct Case {
    const char* name;
    Json changes;
    std::string want;
  };
  // Taking away "chess" leaves a subset and is allowed; adding "go" is not. The last row grants
  // permission and fills the fields in one change, so the answer in the new preferences is enough,
  // even though the old one was NOT_NOW.
  const std::vector<Case> cases = {
      {"nothing changed", Json::object(), ""},
      {"an interest removed", {{"interests", {"tea"}}}, ""},
      {"an interest added", {{"interests", {"chess", "tea", "go"}}}, "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {"identity changed", {{"user_identity", "you"}}, "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {"age set", {{"user_age", 40}}, "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {"comfort set", {{"tech_comfort", "ADVANCED"}}, "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {"the same with YES", {{"human_intro", "YES"}, {"interests", {"go"}}, {"user_age", 40}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(check_human_introduction(before, with(before, c.changes))), onboarding_code(c.want)) << c.name;
  }
}

// Completion ties four fields together: a completed state needs a time above 0 and the
// welcome/review screen, and an uncompleted one needs a null time.
TEST(OnboardingState, CompletionAndShape) {
  const Json base = default_onboarding_state();
  // Keys of "welcome_home_seen" are 64 lower-case hex digits; the same length in capitals is
  // refused.
  const std::string hex(64, 'a');
  struct Case {
    const char* name;
    Json changes;
    std::string want;
  };
  // "completed elsewhere" keeps the default screen, so only the screen is wrong there. The
  // generation stops at 2^53-1, the point up to which a double represents each integer exactly;
  // one higher is refused as INVALID_INTEGER.
  const std::vector<Case> cases = {
      {"completed on review", {{"completed", true}, {"completed_at_ms", 5}, {"phase", "welcome"}, {"sub", "review"}}, ""},
      {"completed elsewhere", {{"completed", true}, {"completed_at_ms", 5}}, "COMPLETION_INVALID"},
      {"completed without a time",
       {{"completed", true}, {"completed_at_ms", nullptr}, {"phase", "welcome"}, {"sub", "review"}},
       "COMPLETION_INVALID"},
      {"completed at 0", {{"completed", true}, {"completed_at_ms", 0}, {"phase", "welcome"}, {"sub", "review"}},
       "COMPLETION_INVALID"},
      {"a time while not completed", {{"completed_at_ms", 5}}, "COMPLETION_INVALID"},
      {"completed not a boolean", {{"completed", 1}}, "STATE_INVALID"},
      {"another schema", {{"schema", "brask.tolva.onboarding.v2"}}, "STATE_INVALID"},
      {"generation 2^53-1", {{"generation", 9007199254740991ULL}}, ""},
      {"generation 2^53", {{"generation", 9007199254740992ULL}}, "INVALID_INTEGER"},
      {"generation as text", {{"generation", "1"}}, "INVALID_INTEGER"},
      {"screen I-07", {{"phase", "intelligence"}, {"sub", "I-07"}}, "INVALID_PHASE_SCREEN"},
      {"seen welcome", {{"welcome_home_seen", {{hex, 17}}}}, ""},
      {"seen key in upper case", {{"welcome_home_seen", {{std::string(64, 'A'), 17}}}}, "STATE_INVALID"},
      {"seen at 0", {{"welcome_home_seen", {{hex, 0}}}}, "STATE_INVALID"},
      {"seen not an object", {{"welcome_home_seen", Json::array()}}, "STATE_INVALID"},
      {"a ninth key", {{"theme", "dark"}}, "UNKNOWN_OR_MISSING_FIELD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(validate_onboarding_state(with(base, c.changes))), onboarding_code(c.want)) << c.name;
  }
  Json many = Json::object();
  for (int i = 0; i < 1001; ++i) {
    // Hashing the counter gives each entry a key of its own. Repeated keys would overwrite each
    // other and the object would never reach 1001 members.
    std::string key = base::digest(std::to_string(i));
    many[key] = 1;
  }
  EXPECT_EQ(error_text(validate_onboarding_state(with(base, {{"welcome_home_seen", many}}))), onboarding_code("COLLECTION_LIMIT"));
  Json without = base;
  without.erase("sub");
  EXPECT_EQ(error_text(validate_onboarding_state(without)), onboarding_code("UNKNOWN_OR_MISSING_FIELD"));
}

// The upgrade edits the state in place and has to leave something that validate_onboarding_state()
// accepts, since validation itself refuses both the old screen and missing keys.
TEST(OnboardingState, UpgradeMovesTheOldScreenAndFillsNewerPreferences) {
  Json old = with(default_onboarding_state(), {{"phase", "intelligence"}, {"sub", "I-07"}});
  // Drops six keys to imitate preferences saved before they existed.
  for (const char* key : {"profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"}) {
    old["preferences"].erase(key);
  }
  // A value that differs from its default, to show that filling gaps doesn't overwrite what was
  // stored.
  old["preferences"]["user_name"] = "Ada";
  ASSERT_EQ(error_text(upgrade_onboarding_state(old)), "");
  EXPECT_EQ(old["sub"], "I-07A");
  // Comparing the whole object proves both halves at once: the six keys are back with their
  // defaults, and "Ada" is still there.
  EXPECT_EQ(old["preferences"], with(default_onboarding_preferences(), {{"user_name", "Ada"}}));
  EXPECT_EQ(error_text(validate_onboarding_state(old)), "");

  Json broken = default_onboarding_state();
  broken.erase("preferences");
  // Only gaps inside "preferences" are filled; a state without that object is refused rather than
  // given a default one.
  EXPECT_EQ(error_text(upgrade_onboarding_state(broken)), onboarding_code("STATE_INVALID"));
}

// ---------------------------------------------------------------------------------------------------
// The request dispatcher over a real store.

class OnboardingRequest : public ::testing::Test {
 protected:
  // Sends a request through the dispatcher with the test's folder and fake clock. The fixture
  // keeps no copy of the state, so what one call saves reaches the next through the store folder.
  Result<Json> call(const Json& request, std::string_view device = kDevice) {
    return onboarding_request(dir_.path().string(), device, request, clock_);
  }
  // For requests that should succeed. A failure is recorded without ending the test, because a
  // function that returns a value can't use ASSERT; the caller then gets a null Json. The message,
  // with answer.error(), is evaluated only when the check fails.
  Json ok(const Json& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer.has_value()) << request << " -> " << answer.error();
    return answer ? *answer : Json();
  }
  // Only builds the request. `generation` has to equal the stored one or the save is stale, and
  // `preferences` may name just the keys to change, since the dispatcher merges them into the
  // saved ones.
  Json save(std::uint64_t generation, std::string phase, std::string sub, Json preferences = Json::object()) {
    return Json{{"op", "save"}, {"expected_generation", generation}, {"phase", phase}, {"sub", sub},
                {"preferences", std::move(preferences)}};
  }
  // The acknowledgement has to match this text exactly, including its case.
  Json complete(std::uint64_t generation) {
    return Json{{"op", "complete"}, {"expected_generation", generation}, {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}};
  }
  fs::path file() const { return dir_.path() / "onboarding-v1" / "preferences.json"; }
  // Writes a sealed envelope around `data` as if an earlier run had left it.
  void seal(const Json& data) {
    // The checksum covers the machine id as well as the data, so it is computed anew here for
    // whatever state the test plants. No validation is run, which lets a test store a state that
    // save would refuse, such as screen I-07.
    const std::string machine = onboarding_machine_id(kDevice);
    Json envelope = {{"checksum", onboarding_checksum(machine, data)}, {"data", data}, {"machine_id", machine},
                     {"schema", "brask.tolva.onboarding-store.v1"}};
    fs::create_directories(file().parent_path());
    // Replacing the permissions removes the group and other bits that the process umask may have
    // left on a newly created folder.
    fs::permissions(file().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    write_file(file(), base::compact_json(envelope));
  }

  // Googletest builds a new fixture for each test, so each one starts with its own folder and no
  // stored state.
  TempDir dir_;
  // Completion times come from this clock, so tests can predict them exactly and move time by
  // hand.
  base::FakeClock clock_;
};

TEST_F(OnboardingRequest, GetAnswersTheDefaultStateAndWritesNoFile) {
  Json answer = ok({{"op", "get"}});
  EXPECT_EQ(answer, onboarding_answer(default_onboarding_state(), onboarding_machine_id(kDevice)));
  // The machine id is a digest over a fixed tag and the device id; the answer carries that digest
  // in place of the raw id.
  EXPECT_EQ(answer["machine_id"], base::json_digest(Json::array({"brask.tolva.onboarding.machine.v1", kDevice})));
  EXPECT_EQ(answer["connection_status"], "NOT_CONNECTED");
  EXPECT_EQ(answer["authority"], "NOT_GRANTED");
  EXPECT_EQ(answer["protection"], "UNVERIFIED");
  EXPECT_EQ(answer["protection_gate"], "HOLD");
  EXPECT_EQ(answer["completion_scope"], "LOCAL_PREFERENCES_ONLY");
  // Reading still creates the folder and its lock file, but no preferences.json appears until
  // something is saved.
  EXPECT_EQ(names_in(dir_.path() / "onboarding-v1"), std::set<std::string>{".onboarding.lock"});
}

// Follows one store through generations 0 to 5: three saves, a completion, a repeated completion
// that doesn't count, and a last save.
TEST_F(OnboardingRequest, SavesMergeRaiseTheGenerationAndCompleteOnTheReviewScreen) {
  Json first = ok(save(0, "tolva", "meet", {{"tolva_name", "Juno"}, {"pronouns", "SHE"}}));
  EXPECT_EQ(first["data"]["generation"], 1);
  EXPECT_EQ(first["data"]["preferences"]["tolva_name"], "Juno");
  EXPECT_EQ(error_text(call(save(0, "tolva", "meet"))), onboarding_code("STALE_GENERATION"));
  Json stale_text = save(0, "tolva", "meet");
  // The stored generation is 1 at this point, so the value is right and only its type is wrong. It
  // is still reported as stale, not as an invalid integer.
  stale_text["expected_generation"] = "1";
  EXPECT_EQ(error_text(call(stale_text)), onboarding_code("STALE_GENERATION"));

  // An empty preferences object only moves the screen; other keys stay as saved.
  Json second = ok(save(1, "you", "main", {{"user_name", "Ada"}}));
  EXPECT_EQ(second["data"]["preferences"]["tolva_name"], "Juno");
  // Generation 2 is current, so the refusal comes from the screen, which the second save left at
  // you/main.
  EXPECT_EQ(error_text(call(complete(2))), onboarding_code("REVIEW_REQUIRED"));
  Json review = ok(save(2, "welcome", "review"));
  EXPECT_EQ(review["data"]["generation"], 3);
  EXPECT_EQ(review["data"]["preferences"], second["data"]["preferences"]);

  Json bad_ack = complete(3);
  bad_ack["acknowledgement"] = "local_preferences_only";
  EXPECT_EQ(error_text(call(bad_ack)), onboarding_code("ACKNOWLEDGEMENT_REQUIRED"));
  Json done = ok(complete(3));
  EXPECT_EQ(done["data"]["completed"], true);
  EXPECT_EQ(done["data"]["completed_at_ms"], clock_.unix_millis());
  EXPECT_EQ(done["data"]["generation"], 4);
  // A second complete answers the same state without a new generation or a write.
  const std::string before = read_file(file());
  // Moves time on so that a second completion that took a new timestamp would differ from `done`.
  clock_.advance(std::chrono::seconds(5));
  EXPECT_EQ(ok(complete(4)), done);
  // Comparing the bytes shows more than the equal answer does: a rewrite with a higher generation
  // or a new time would change the file.
  EXPECT_EQ(read_file(file()), before);
  // Any later save clears completion.
  Json after = ok(save(4, "welcome", "review"));
  EXPECT_EQ(after["data"]["completed"], false);
  EXPECT_EQ(after["data"]["completed_at_ms"], nullptr);
  EXPECT_EQ(ok({{"op", "get"}}), after);
}

TEST_F(OnboardingRequest, RefusedRequestsWriteNothing) {
  // Puts generation 1 on disk, so there is a file to compare with and requests carrying 1 aren't
  // refused as stale.
  ok(save(0, "tolva", "meet"));
  const std::string stored = read_file(file());
  // The location value alone is 2 MiB (2 * 1024 * 1024 = 2,097,152 bytes), so the request around
  // it exceeds that. Getting REQUEST_LIMIT rather than INVALID_TEXT shows that the size is checked
  // before the values.
  const Json big = save(1, "tolva", "meet", {{"location", std::string(2'097'152, 'x')}});
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  // Apart from the rows about staleness, the saves carry the current generation, so each reaches
  // the check it is named after. The interest row depends on the stored "human_intro" not being
  // YES.
  const std::vector<Case> cases = {
      {"a list", Json::array(), "OP_REQUIRED"},
      {"no op", {{"expected_generation", 1}}, "OP_REQUIRED"},
      {"op not a text", {{"op", 1}}, "OP_REQUIRED"},
      {"unknown op", {{"op", "reset"}}, "OP_INVALID"},
      {"get with a generation", {{"op", "get"}, {"expected_generation", 1}}, "UNKNOWN_OR_MISSING_FIELD"},
      {"save without preferences", {{"op", "save"}, {"expected_generation", 1}, {"phase", "tolva"}, {"sub", "meet"}},
       "UNKNOWN_OR_MISSING_FIELD"},
      {"a 22nd preference", save(1, "tolva", "meet", {{"owner_name", "x"}}), "UNKNOWN_OR_MISSING_FIELD"},
      {"preferences not an object", save(1, "tolva", "meet", Json::array()), "OBJECT_REQUIRED"},
      {"screen I-07", save(1, "intelligence", "I-07"), "INVALID_PHASE_SCREEN"},
      {"phase not a text", with(save(1, "x", "meet"), {{"phase", 3}}), "PHASE_REQUIRED"},
      {"a bad value", save(1, "tolva", "meet", {{"pronouns", "they"}}), "INVALID_CHOICE"},
      {"an interest without the introduction", save(1, "you", "about", {{"interests", {"chess"}}}),
       "HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
      {"over 2 MiB", big, "REQUEST_LIMIT"},
      {"stale", save(0, "tolva", "meet"), "STALE_GENERATION"},
      {"negative generation", with(save(0, "tolva", "meet"), {{"expected_generation", -1}}), "STALE_GENERATION"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(call(c.request)), onboarding_code(c.want)) << c.name;
    // Checked after each refusal, so a row that wrote something is named directly.
    EXPECT_EQ(read_file(file()), stored) << c.name;
  }
}

TEST_F(OnboardingRequest, DeviceIdIsCheckedBeforeTheFolderIsOpened) {
  // An empty id, one byte over the limit of 256, and a control character.
  for (const std::string& device : {std::string(), std::string(257, 'd'), std::string("dev-\x01")}) {
    EXPECT_EQ(error_text(call({{"op", "get"}}, device)), onboarding_code("IDENTITY_INVALID"));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "onboarding-v1"));
  // The longest accepted id comes last because this call creates the folder that the line above
  // expects to be absent.
  EXPECT_EQ(error_text(call({{"op", "get"}}, std::string(256, 'd'))), "");
}

TEST_F(OnboardingRequest, StoreOfAnotherDeviceIsRefused) {
  ok(save(0, "tolva", "meet"));
  // The envelope names the machine it was sealed for, so even a plain get under another device id
  // is refused instead of answering with defaults.
  EXPECT_EQ(error_text(call({{"op", "get"}}, "dev-other")), onboarding_code("STORE_BINDING_INVALID"));
}

TEST_F(OnboardingRequest, OlderStoredStateIsReadUpgraded) {
  Json old = with(default_onboarding_state(), {{"generation", 7}, {"phase", "intelligence"}, {"sub", "I-07"}});
  old["preferences"].erase("interests");
  old["preferences"].erase("human_intro");
  seal(old);
  Json answer = ok({{"op", "get"}});
  EXPECT_EQ(answer["data"]["sub"], "I-07A");
  EXPECT_EQ(answer["data"]["preferences"]["interests"], Json::array());
  // Upgrading on read doesn't count as a change: the generation stays 7, so a client that knows 7
  // can still save, and that save makes it 8.
  EXPECT_EQ(answer["data"]["generation"], 7);
  Json saved = ok(save(7, "intelligence", "I-07B"));
  EXPECT_EQ(saved["data"]["generation"], 8);
}

TEST_F(OnboardingRequest, GenerationLimitRefusesEveryChange) {
  // Plants the highest allowed generation, since reaching it by saving isn't practical. The review
  // screen is needed so that complete gets as far as the generation limit instead of stopping at
  // REVIEW_REQUIRED.
  seal(with(default_onboarding_state(), {{"generation", 9007199254740991ULL}, {"phase", "welcome"}, {"sub", "review"}}));
  EXPECT_EQ(error_text(call(save(9007199254740991ULL, "welcome", "review"))), onboarding_code("GENERATION_LIMIT"));
  EXPECT_EQ(error_text(call(complete(9007199254740991ULL))), onboarding_code("GENERATION_LIMIT"));
}

TEST_F(OnboardingRequest, ClockBeforeTheEpochRefusesCompletion) {
  ok(save(0, "welcome", "review"));
  // One second before the epoch makes the time in milliseconds negative, and a completion time has
  // to be above 0.
  clock_.set_wall(std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  EXPECT_EQ(error_text(call(complete(1))), onboarding_code("CLOCK_UNAVAILABLE"));
}

// A wall clock set back after completion (or after a welcome was seen) leaves the store readable and
// changeable: stored times are not compared with the clock.
TEST_F(OnboardingRequest, ClockSetBackKeepsTheStoreUsable) {
  ok(save(0, "welcome", "review"));
  Json done = ok(complete(1));
  Json state = done["data"];
  // Seen times have no request in this test, so one is added by hand and sealed along with the
  // completion. Both stored times equal the clock's present value and lie a year ahead once it is
  // set back.
  state["welcome_home_seen"] = {{std::string(64, 'b'), clock_.unix_millis()}};
  seal(state);
  clock_.set_wall(clock_.wall_now() - std::chrono::hours(24 * 365));
  Json read = ok({{"op", "get"}});
  EXPECT_EQ(read["data"], state);
  // The state is at generation 2 after one save and one completion. This save makes it 3, clears
  // the completion and leaves the seen entry as it was.
  Json saved = ok(save(2, "you", "main", {{"user_name", "Ada"}}));
  EXPECT_EQ(saved["data"]["welcome_home_seen"], state["welcome_home_seen"]);
  ok(save(3, "welcome", "review"));
  Json again = ok(complete(4));
  // The new completion takes the earlier clock value, so completion times may go backwards from
  // one completion to the next.
  EXPECT_EQ(again["data"]["completed_at_ms"], clock_.unix_millis());
}

TEST_F(OnboardingRequest, FileIsTheSealedCompactEnvelope) {
  // A name outside ASCII makes the byte comparison and the checksum cover encoded text as well.
  Json answer = ok(save(0, "tolva", "meet", {{"user_name", "\u00c5sa"}}));
  auto envelope = base::parse_strict_value(read_file(file()));
  ASSERT_TRUE(envelope.has_value());
  // Parsing the file and encoding it again has to give the same bytes, so stray whitespace or
  // another key order would fail here.
  EXPECT_EQ(read_file(file()), base::compact_json(*envelope));
  EXPECT_EQ((*envelope)["data"], answer["data"]);
  // Rebuilds the checksum from its parts: a storage tag, the machine id and the data, digested as
  // one JSON array. Changing the tag or the order would make existing files fail their check.
  EXPECT_EQ((*envelope)["checksum"],
            base::json_digest(Json::array({"brask.tolva.onboarding.storage.v1", answer["machine_id"], answer["data"]})));
}

// A child saving, and then completing, is killed at every file-system call in turn: the store always
// reads as the state before or after the step, never torn, and never older than what was acknowledged.
TEST_F(OnboardingRequest, KillAtAnyPointOfASaveOrCompleteLeavesTheOldOrTheNewState) {
  ok(save(0, "tolva", "meet", {{"user_name", "Ada"}}));
  const std::string folder = dir_.path().string();
  // The lowest generation a later read may show. It starts at 1 for the save above and rises with
  // each read, because all crash points work on the same folder.
  std::uint64_t acked_generation = 1;
  const std::uint64_t tried = testing::run_crash_points(
      [&](const testing::Acknowledge& ack) {
        // Two saves and then a completion. The saves clear any completion left by an earlier run,
        // so complete() really raises the generation and the g + 1 acknowledged below holds for
        // all three steps.
        for (int step = 0; step < 3; ++step) {
          // The generation is read from the store each time, since a run that was killed may have
          // left either the old or the new one.
          auto current = onboarding_request(folder, kDevice, {{"op", "get"}});
          if (!current) return false;
          const std::uint64_t g = (*current)["data"]["generation"].get<std::uint64_t>();
          // The location records the generation the save started from: saving at 1 gives
          // generation 2 with "City 1". The check after a crash uses this to tell whether number
          // and contents belong together.
          Json request = step < 2 ? save(g, "welcome", "review", {{"location", "City " + std::to_string(g)}}) : complete(g);
          if (!onboarding_request(folder, kDevice, request)) return false;
          // Acknowledged only once the request has returned, so a reported generation is one the
          // store has to keep.
          ack(std::to_string(g + 1));
        }
        return true;
      },
      [&](const testing::CrashPoint& point) {
        SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
        auto read = call({{"op", "get"}});
        ASSERT_TRUE(read.has_value()) << read.error();
        const std::uint64_t g = (*read)["data"]["generation"].get<std::uint64_t>();
        // Nothing is acknowledged when the child dies before its first step ends. Otherwise the
        // last entry is the newest, and the store may be ahead of it if the child died between the
        // write and the acknowledgement.
        if (!point.acked.empty()) {
          EXPECT_GE(g, std::stoull(point.acked.back()));
        }
        EXPECT_GE(g, acked_generation);
        acked_generation = g;
        // Generation 1 has no "City" text. Completed states are skipped because completing raises
        // the number without touching the location: generation 3 with "City 2" becomes 4, still
        // with "City 2".
        if (g > 1 && (*read)["data"]["completed"] == false) {
          EXPECT_EQ((*read)["data"]["preferences"]["location"], "City " + std::to_string(g - 1));
        }
      });
  // Guards against a run that passes without having tried more than a few crash points.
  EXPECT_GT(tried, 3u);
}

}  // namespace
}  // namespace tolva::local_stores
