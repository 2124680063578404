// The validator on small schemas of its own: each keyword's rule, references, the depth limit, and the
// patterns and formats it does not know.

#include <gtest/gtest.h>

#include <string>

#include "src/base/json.hpp"
#include "src/base/rfc3339.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {
namespace {

using base::Json;

// Text that does not parse is recorded as a non-fatal failure and a default Json is returned, so
// the remaining rows of a table still run. ADD_FAILURE fits here because the fatal gtest macros
// return without a value and would not compile in a function that returns Json.
Json parse(std::string_view text) {
  auto value = base::parse_strict_value(text);
  if (!value) ADD_FAILURE() << "does not parse: " << text;
  return value ? *value : Json();
}

// Schema and value are kept as JSON text rather than built Json, because some rows turn on the
// spelling of a number: 1, 1.0, 1e2 and -0 must reach the parser as written.
struct Case {
  const char* name;
  const char* schema;
  const char* value;
  bool passes;
};

TEST(SchemaValidator, KeywordsOnAdHocSchemas) {
  // Rows often come in pairs that differ in one detail, so a changed rule shows up as one side
  // flipping. For oneOf, 3 matches both {"type":"integer"} and {"minimum":0} and is refused; with
  // {"minimum":5} only the first branch matches and it passes. "éé" is four bytes in UTF-8 but two
  // code points, so it fits maxLength 2. Several rows pin down that a keyword is skipped, such as
  // exclusiveMinimum or a maxLength written as 1.0; supporting one of them means changing its row
  // too.
  const Case kCases[] = {
      {"unknown pattern refuses every string", R"({"pattern":"^[a-z]+$"})", R"("abc")", false},
      {"unknown pattern ignores non-strings", R"({"pattern":"^[a-z]+$"})", "1", true},
      {"pattern that is no string is ignored", R"({"pattern":1})", R"("abc")", true},
      {"format email refuses every string", R"({"format":"email"})", R"("a@b.c")", false},
      {"format that is no string is ignored", R"({"format":true})", R"("x")", true},
      {"date-time with an offset", R"({"format":"date-time"})", R"("2026-01-02T03:04:05-07:30")", true},
      {"date-time without an offset", R"({"format":"date-time"})", R"("2026-01-02T03:04:05")", false},
      {"number takes an integer", R"({"type":"number"})", "1", true},
      {"number takes a fraction", R"({"type":"number"})", "1.5", true},
      {"integer takes 1", R"({"type":"integer"})", "1", true},
      {"integer refuses 1.0", R"({"type":"integer"})", "1.0", false},
      {"integer refuses 1e2", R"({"type":"integer"})", "1e2", false},
      {"integer refuses -0", R"({"type":"integer"})", "-0", false},
      {"integer takes -5", R"({"type":"integer"})", "-5", true},
      {"unknown type name never matches", R"({"type":"text"})", R"("x")", false},
      {"type list needs one match", R"({"type":["string","null"]})", "null", true},
      {"type list without a match", R"({"type":["string","null"]})", "1", false},
      {"type list ignores non-strings", R"({"type":[1,"null"]})", "1", false},
      {"type of another kind fails", R"({"type":1})", "1", false},
      {"const keeps 1 and 1.0 apart", R"({"const":1})", "1.0", false},
      {"const equal object", R"({"const":{"a":[1,null]}})", R"({"a":[1,null]})", true},
      {"const object with one member more", R"({"const":{"a":1}})", R"({"a":1,"b":2})", false},
      {"enum match", R"({"enum":["a",1]})", "1", true},
      {"enum without match", R"({"enum":["a",1]})", R"("b")", false},
      {"empty enum fails", R"({"enum":[]})", R"("a")", false},
      {"enum that is no array is ignored", R"({"enum":"a"})", R"("b")", true},
      {"empty allOf passes", R"({"allOf":[]})", "1", true},
      {"allOf needs all", R"({"allOf":[{"type":"integer"},{"minimum":5}]})", "3", false},
      {"empty anyOf fails", R"({"anyOf":[]})", "1", false},
      {"anyOf needs one", R"({"anyOf":[{"type":"string"},{"minimum":5}]})", "7", true},
      {"empty oneOf fails", R"({"oneOf":[]})", "1", false},
      {"oneOf with two matches fails", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "3", false},
      {"oneOf with one match passes", R"({"oneOf":[{"type":"integer"},{"minimum":5}]})", "3", true},
      {"if passes, then fails", R"({"if":{"type":"integer"},"then":{"minimum":5}})", "3", false},
      {"if fails: nothing follows (no else)",
       R"({"if":{"type":"string"},"then":{"minimum":5},"else":{"type":"string"}})", "3", true},
      {"else alone is not a keyword", R"({"else":{"type":"string"}})", "3", true},
      {"minimum compared as doubles", R"({"minimum":1.5})", "1", false},
      {"minimum reached", R"({"minimum":1})", "1.0", true},
      {"exclusiveMinimum is not honoured", R"({"exclusiveMinimum":5})", "1", true},
      {"maximum is not honoured", R"({"maximum":0})", "9", true},
      {"length counts code points", R"({"maxLength":2})", R"("éé")", true},
      {"length above maxLength", R"({"maxLength":2})", R"("abc")", false},
      {"negative minLength is ignored", R"({"minLength":-1})", R"("")", true},
      {"fractional maxLength is ignored", R"({"maxLength":1.0})", R"("abc")", true},
      {"items checks every element", R"({"items":{"type":"integer"}})", "[1,2,\"x\"]", false},
      {"required names present members", R"({"required":["a"]})", R"({"a":null})", true},
      {"required member missing", R"({"required":["a"]})", R"({"b":1})", false},
      {"required element that is no string", R"({"required":[1]})", R"({"1":1})", false},
      {"closed object refuses others", R"({"properties":{"a":{}},"additionalProperties":false})", R"({"b":1})", false},
      {"additionalProperties true", R"({"properties":{"a":{}},"additionalProperties":true})", R"({"b":1})", true},
      {"additionalProperties schema is ignored",
       R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", R"({"b":1})", true},
      {"additionalProperties without properties is ignored", R"({"additionalProperties":false})", R"({"b":1})", true},
      {"properties check named members", R"({"properties":{"a":{"type":"string"}}})", R"({"a":1})", false},
      {"object keywords skip other types", R"({"required":["a"],"properties":{"a":{}}})", "[1]", true},
      {"schema that is no object holds no keywords", "true", "1", true},
  };
  for (const Case& c : kCases) {
    // The rows share a single EXPECT line, so the trace name is what tells which one failed.
    SCOPED_TRACE(c.name);
    const Json schema = parse(c.schema);
    // The schema goes in twice: as the root that local references resolve against and as the
    // schema to apply. The empty first argument is a registry without other documents.
    EXPECT_EQ(schema_accepts({}, schema, schema, parse(c.value)), c.passes);
  }
}

TEST(SchemaValidator, ReferencesReplaceTheirWholeSchemaAndFollowChains) {
  // The keys "a/b" and "t~n" need JSON Pointer escapes, where ~1 stands for a slash and ~0 for a
  // tilde. Each element of "list" accepts just its own index, so reaching the wrong one refuses
  // the value.
  const Json root = parse(R"({
    "$defs": {
      "text": {"type": "string"},
      "alias": {"$ref": "#/$defs/text"},
      "a/b": {"const": "slash"},
      "t~n": {"const": "tilde"},
      "list": [{"const": 0}, {"const": 1}]
    }})");
  SchemaRegistry registry;
  // The key is the part of a reference that stands before the '#': "urn:other#/$defs/n" finds this
  // entry and then walks /$defs/n inside it. The root above has no "n" of its own.
  registry.emplace("urn:other", parse(R"({"$defs":{"n":{"type":"integer"},"back":{"$ref":"#/$defs/n"}}})"));
  // Rows that pass rule out the simpler readings. "long" has four characters, so it would fail if
  // the maxLength of 0 beside $ref were applied. "#" selects the root, which holds nothing but
  // $defs and therefore accepts 1. The alias row goes through two references to {"type":"string"},
  // which refuses 1.
  const struct {
    const char* name;
    const char* schema;
    const char* value;
    bool passes;
  } kCases[] = {
      {"local reference", R"({"$ref":"#/$defs/text"})", R"("x")", true},
      {"siblings of $ref are ignored", R"({"$ref":"#/$defs/text","maxLength":0})", R"("long")", true},
      {"chain of references", R"({"$ref":"#/$defs/alias"})", "1", false},
      {"escaped slash", R"({"$ref":"#/$defs/a~1b"})", R"("slash")", true},
      {"escaped tilde", R"({"$ref":"#/$defs/t~0n"})", R"("tilde")", true},
      {"array index", R"({"$ref":"#/$defs/list/1"})", "1", true},
      {"array index with a leading zero", R"({"$ref":"#/$defs/list/01"})", "1", false},
      {"array index out of range", R"({"$ref":"#/$defs/list/2"})", "1", false},
      {"no such target", R"({"$ref":"#/$defs/missing"})", "1", false},
      {"no fragment", R"({"$ref":"urn:other"})", "1", false},
      {"pointer without its slash", R"({"$ref":"#$defs"})", "1", false},
      {"whole document", R"({"$ref":"#"})", "1", true},
      {"other document", R"({"$ref":"urn:other#/$defs/n"})", "1", true},
      {"other document's own references resolve there", R"({"$ref":"urn:other#/$defs/back"})", R"("x")", false},
      {"unknown document", R"({"$ref":"urn:nowhere#/$defs/n"})", "1", false},
      {"$ref that is no string is ignored", R"({"$ref":1,"type":"string"})", R"("x")", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Here the applied schema is not part of root, so a "#/..." reference in a row is looked up in
    // root and not in the row's own text.
    EXPECT_EQ(schema_accepts(registry, root, parse(c.schema), parse(c.value)), c.passes);
  }
}

// `levels` schemas nested through allOf around a const.
Json nested_schemas(int levels) {
  Json schema = parse(R"({"const":1})");
  // Starting at 1 counts the const itself as a level: levels 1 returns it bare, and levels 3 gives
  // {"allOf":[{"allOf":[{"const":1}]}]}.
  for (int i = 1; i < levels; ++i) {
    Json outer = Json::object();
    // This leaves schema moved-from; the next line gives it a new value before anything reads it.
    outer["allOf"] = Json::array({std::move(schema)});
    schema = std::move(outer);
  }
  return schema;
}

TEST(SchemaValidator, NestingDeeperThan64SchemasFails) {
  // The limit counts steps below the outermost schema, which is itself at depth 0. With 65 levels
  // the const sits at depth 64 and is still evaluated; with 66 it would sit at depth 65.
  for (int levels : {1, 64, 65}) {
    SCOPED_TRACE(levels);
    const Json schema = nested_schemas(levels);
    EXPECT_TRUE(schema_accepts({}, schema, schema, Json(1)));
  }
  // The value equals the innermost const, so depth is the sole reason for a refusal.
  const Json too_deep = nested_schemas(66);
  EXPECT_FALSE(schema_accepts({}, too_deep, too_deep, Json(1)));

  // Each reference hop counts as a level too: 64 references in a row pass, 65 fail.
  auto chain = [](int hops) {
    Json root = Json::object();
    root["$defs"] = Json::object();
    // Links r0 to r1 and so on up to the const at r<hops>; for hops 2 that is r0 -> r1 -> r2, with
    // r2 holding the const.
    for (int i = 0; i < hops; ++i) root["$defs"]["r" + std::to_string(i)]["$ref"] = "#/$defs/r" + std::to_string(i + 1);
    root["$defs"]["r" + std::to_string(hops)] = parse(R"({"const":1})");
    return root;
  };
  // This starting reference is a hop of its own, which is why chain(63) makes 64 references in a
  // row and chain(64) makes 65.
  const Json ref = parse(R"({"$ref":"#/$defs/r0"})");
  EXPECT_TRUE(schema_accepts({}, chain(63), ref, Json(1)));
  EXPECT_FALSE(schema_accepts({}, chain(64), ref, Json(1)));
  // A reference loop ends at the limit instead of running forever.
  const Json loop = parse(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}}})");
  EXPECT_FALSE(schema_accepts({}, loop, parse(R"({"$ref":"#/$defs/a"})"), Json(1)));
}

TEST(SchemaValidator, UtcPatternByPosition) {
  // The raw string keeps both backslashes, and JSON parsing then turns \\d into \d. An unknown
  // pattern refuses every string, as the first table shows, so the rows that pass also prove that
  // this exact text is recognised.
  const Json schema = parse(R"({"pattern":"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"})");
  const struct {
    const char* text;
    bool passes;
  } kCases[] = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02T03:04:05.1Z", true},
      {"2026-01-02T03:04:05.123456789Z", true},
      {"2026-01-02T03:04:05.1234567890Z", false},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05+00:00", false},
      {"2026-01-02t03:04:05Z", false},
      {"2026-01-02T03:04:05z", false},
      {"2026-01-02T03:04:5Z", false},
      {"2026-01-02T03:04:05.1aZ", false},
      {"99999-01-02T03:04:05Z", false},
      // The pattern looks at positions only; the calendar is the format's business.
      {"2026-99-99T99:99:99Z", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The text becomes a JSON string directly, without going through parse, so rows need no quotes
    // of their own.
    EXPECT_EQ(schema_accepts({}, schema, schema, Json(c.text)), c.passes);
  }
}

// Unlike the pattern above, the reader accepts a lower-case t and z and numeric offsets, but it
// checks the calendar and clock ranges.
TEST(Rfc3339Reader, FormsAndRanges) {
  using namespace std::chrono;
  // Four rows spell the same instant: 05:04:05+02:00 less two hours, and 23:34:05-03:30 on the day
  // before plus three and a half hours, are both 03:04:05Z on January 2. Twelve fraction digits
  // yield the first nine as nanoseconds.
  const struct {
    const char* text;
    // Empty means the text must be refused; nanoseconds then goes unread.
    std::optional<std::int64_t> unix_seconds;
    std::uint32_t nanoseconds = 0;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-02T03:04:05Z", 1767323045},
      {"2026-01-02T05:04:05+02:00", 1767323045},
      {"2026-01-01T23:34:05-03:30", 1767323045},
      {"2026-01-02t03:04:05z", 1767323045},
      {"2026-01-02T03:04:05.5Z", 1767323045, 500'000'000},
      {"2026-01-02T03:04:05.123456789123Z", 1767323045, 123'456'789},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T23:60:00Z", std::nullopt},
      {"2026-01-01T23:59:60Z", std::nullopt},
      {"2026-01-01T00:00:00+24:00", std::nullopt},
      {"2026-01-01T00:00:00+0200", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00ZZ", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto parsed = base::parse_rfc3339(c.text);
    // Fatal on purpose: the lines below dereference both optionals, which is valid only once they
    // are known to agree. A mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value());
    if (!parsed) continue;
    // The count is compared in whole seconds, with the fraction held apart in nanoseconds: "05.5Z"
    // gives the same count as "05Z" plus 500000000.
    EXPECT_EQ(parsed->utc.time_since_epoch().count(), *c.unix_seconds);
    EXPECT_EQ(parsed->nanoseconds, c.nanoseconds);
  }
}

}  // namespace
}  // namespace tolva::house
