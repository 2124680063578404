/*
 * Checks JSON readers and writers by comparing their results with exact texts, value kinds and
 * error strings. Most reader cases parse a text, test the kind or the refusal, and then write the
 * value back through the canonical or compact writer, so a fault in a writer can also show up in a
 * reader's test. Writer cases start from values built in code or from parsed text, and cover the
 * canonical, compact, pretty and JCS forms, which differ in number format, key order and what they
 * refuse. The cases share no state: each builds its own values and output strings. Tables of cases
 * name the running entry with SCOPED_TRACE, so a failed expectation inside a loop can be traced to
 * its row.
 */
#include "src/base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tolva::base {
namespace {

// The innermost pair is empty, so the number of containers is exactly `depth`: 2 gives "[[]]". A
// negative depth must not be passed, because the string constructor takes an unsigned count.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A depth of 2 gives {"k":{"k":null}}: two objects around a scalar. The null is there because a
// member needs a value; it adds no container, so the limit tests can count objects alone.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "null";
  for (int i = 0; i < depth; ++i) text += "}";
  return text;
}

// A refusal is recorded with EXPECT because ASSERT macros cannot be used in a function that
// returns a value. The "<failed>" text is not JSON, so the caller's own comparison fails too
// instead of matching by accident.
std::string canonical(const Json& value) {
  auto text = canonical_json(value);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text.value_or("<failed>");
}

// ---------------------------------------------------------------------------------------------------
// canonical writer

TEST(CanonicalJson, KeysInByteOrderUpperCaseBeforeLowerAndNonAsciiLast) {
  Json value = Json::object();
  // Inserted out of order so that the result shows sorting. The bytes decide: 'B' is 0x42, 'a'
  // 0x61, 'b' 0x62, and the two-byte name starts with 0xc3, which comes last when bytes are
  // compared as unsigned. "a" precedes "aa" as its prefix.
  for (const char* key : {"b", "a", "B", "aa", "\xc3\xa4"}) value[key] = 1;
  EXPECT_EQ(canonical(value), "{\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xc3\xa4\":1}");
}

TEST(CanonicalJson, StringEscapes) {
  struct Case { const char* name; std::string text; std::string want; };
  const Case kCases[] = {
      {"U+001F as backslash u001f", std::string("\x1f"), "\"\\u001f\""},
      {"NUL", std::string("\0", 1), "\"\\u0000\""},
      {"solidus unchanged", "/", "\"/\""},
      {"U+2028 unchanged", "\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
      {"U+007F unchanged", "\x7f", "\"\x7f\""},
      {"short escapes", "\"\\\b\t\n\f\r", "\"\\\"\\\\\\b\\t\\n\\f\\r\""},
      {"U+000B as u000b", "\x0b", "\"\\u000b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(Json(c.text)), c.want);
  }
}

TEST(CanonicalJson, DoubleForms) {
  struct Case { double value; const char* want; };
  // In exponent form the canonical writer puts a plus sign before a positive exponent and pads
  // nothing: 1e16 gives "1e+16" and 1e-6 gives "1e-6". Whole numbers in positional form keep ".0",
  // so they read back as doubles and not as integers.
  const Case kCases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.234e-7, "1.234e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12.34, "12.34"},
      {123456.789, "123456.789"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {-1e16, "-1e+16"},
      {0.00012, "0.00012"},
      // Around the short-decimal path's edges: 16 and 17 significant digits, more than 8 places, the
      // smallest positional exponent, a value that is no short decimal.
      {999999999999999.9, "999999999999999.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.123456789, "0.123456789"},
      {0.000015, "0.000015"},
      {9.99999e-6, "9.99999e-6"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-123456789012345.6, "-123456789012345.6"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(canonical(Json(c.value)), c.want);
  }
}

// Between 1e-5 and 1e16 a double is written positionally with its shortest round-trip digits: the text of
// the standard library's shortest fixed form (with ".0" on whole numbers). Decimals of up to 15 digits,
// numbers that need 16 or 17, and arbitrary doubles of every magnitude in that range.
TEST(CanonicalJson, PositionalDoublesAreShortestRoundTrip) {
  // A fixed seed makes the engine produce the same sequence on every run, so a failure can be
  // repeated.
  std::mt19937_64 random(19);
  std::vector<double> values;
  for (int i = 0; i < 40000; ++i) {
    // The remainder stays below 10^15, which is under 2^53, so the conversion to double is exact.
    // Powers of ten up to 10^20 are exact in a double as well, so the quotient is the double
    // nearest to a decimal of at most 15 digits.
    const auto n = static_cast<double>(random() % 1'000'000'000'000'000);
    values.push_back(n / std::pow(10.0, static_cast<double>(random() % 21)));
    values.push_back(static_cast<double>(random() % 100'000) / std::pow(10.0, static_cast<double>(random() % 10)));
    // Drawing the exponent evenly spreads the values over all the decades of the range. Drawing
    // the value itself evenly would put nearly all of them close to 1e16.
    std::uniform_real_distribution<double> exponent(-5.0, 16.0);
    values.push_back(std::pow(10.0, exponent(random)));
  }
  for (double value : values) {
    // Quotients can fall outside the positional range: n can be 0, and 5 / 10^20 is far below
    // 1e-5. Those would be written in another form than the fixed text built below, so they are
    // left out.
    if (!(value >= 1e-5 && value < 1e16)) continue;
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double.
    // The result needs no error check: values in this range take at most 16 digits before the
    // point, or four zeros and 17 digits after it, well within 64 bytes.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    std::string want(buffer, end);
    // The library writes a whole number without a point, so 3.0 comes out as "3" and needs ".0" to
    // match the writers' form.
    if (want.find('.') == std::string::npos) want += ".0";
    // ASSERT stops at the first mismatch, as the list holds 120000 values. Hexfloat prints the
    // exact double, which a rounded decimal could hide. The next line sends the negated value
    // through the compact writer, since both writers share the positional form.
    ASSERT_EQ(canonical(Json(value)), want) << std::hexfloat << value;
    ASSERT_EQ(compact_json(Json(-value)), "-" + want) << std::hexfloat << value;
  }
}

TEST(CanonicalJson, EmptyContainersAndScalars) {
  EXPECT_EQ(canonical(Json::object()), "{}");
  EXPECT_EQ(canonical(Json::array()), "[]");
  EXPECT_EQ(canonical(Json(nullptr)), "null");
  EXPECT_EQ(canonical(Json(true)), "true");
  EXPECT_EQ(canonical(Json(false)), "false");
  EXPECT_EQ(canonical(Json(std::uint64_t{0})), "0");
  EXPECT_EQ(canonical(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(CanonicalJson, RefusesWhatCannotBeWritten) {
  std::string out;
  EXPECT_EQ(canonical_json(Json(std::nan(""))).error(), "JSON_INVALID");
  EXPECT_EQ(canonical_json(Json(std::numeric_limits<double>::infinity())).error(), "JSON_INVALID");
  EXPECT_EQ(canonical_json(Json("\xff")).error(), "JSON_INVALID");
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, so the name is not valid UTF-8.
  // Names have to be checked like string values, or an object could carry bytes that no reader
  // accepts.
  Json bad_key = Json::object();
  bad_key["\xc3"] = 1;
  EXPECT_EQ(canonical_json(bad_key).error(), "JSON_INVALID");
  // The refused value sits behind a valid element, so the error must come back out of the nested
  // write and not just from a top-level scalar.
  EXPECT_EQ(write_canonical(Json::array({1, std::nan("")}), out).error(), "JSON_INVALID");
}

TEST(CanonicalJson, WriteCanonicalAppends) {
  std::string out = "head:";
  ASSERT_TRUE(write_canonical(Json::array({1, "x"}), out));
  EXPECT_EQ(out, "head:[1,\"x\"]");
}

// ---------------------------------------------------------------------------------------------------
// strict reader: number kinds and round trips

TEST(StrictValue, NumberKindsAndRoundTrips) {
  struct Case { const char* name; const char* input; Json::value_t kind; const char* written; };
  // The spelling decides the kind. A point or an exponent makes a double even when the value is
  // whole; plain digits are unsigned, or signed after a minus; an integer beyond the 64-bit range
  // falls back to a double. So 18446744073709551615 is unsigned, and one more is a double. "-0"
  // must be a double because an integer has no negative zero.
  const Case kCases[] = {
      {"largest unsigned", "18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"2^64 is a double", "18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-0 is negative zero", "-0", Json::value_t::number_float, "-0.0"},
      {"1E2 is a double", "1E2", Json::value_t::number_float, "100.0"},
      {"1e2 is a double", "1e2", Json::value_t::number_float, "100.0"},
      {"1.0 is a double", "1.0", Json::value_t::number_float, "1.0"},
      {"zero is unsigned", "0", Json::value_t::number_unsigned, "0"},
      {"smallest signed", "-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"below smallest signed", "-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"minus one", "-1", Json::value_t::number_integer, "-1"},
      {"-0.0", "-0.0", Json::value_t::number_float, "-0.0"},
      {"exponent with plus", "2.5E+3", Json::value_t::number_float, "2500.0"},
      {"underflow reads as zero", "1e-400", Json::value_t::number_float, "0.0"},
      {"negative underflow", "-1e-400", Json::value_t::number_float, "-0.0"},
      {"largest double", "1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict_value(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type(), c.kind);
    EXPECT_EQ(canonical(*value), c.written);
  }
  auto negative_zero = parse_strict_value("-0");
  ASSERT_TRUE(negative_zero);
  // The sign bit is tested directly because -0.0 == 0.0 holds, so comparing the values would not
  // notice a lost sign.
  EXPECT_TRUE(std::signbit(negative_zero->get<double>()));
}

TEST(StrictValue, Refusals) {
  struct Case { const char* name; std::string input; };
  // Overflow is refused although underflow reads as zero. The largest double is about
  // 1.7976931348623157e308 and texts round to infinity from about 1.7976931348623158e308 upwards,
  // so ...159e308 is already too large. The NUL case passes length 3 to keep the NUL as part of
  // the input.
  const Case kCases[] = {
      {"1e400 overflows", "1e400"},
      {"negative overflow", "-1e400"},
      {"just above largest double", "1.7976931348623159e308"},
      {"duplicate key", R"({"a":1,"a":2})"},
      {"duplicate key nested", R"({"x":{"a":1,"b":2,"a":1}})"},
      {"duplicate key in an array element", R"([{"a":1},{"b":1,"b":1}])"},
      {"two values", "1 2"},
      {"two objects", "{}{}"},
      {"empty input", ""},
      {"byte order mark", "\xef\xbb\xbf{}"},
      {"lone minus", "-"},
      {"point without digits", "1."},
      {"exponent without digits", "1e"},
      {"exponent sign without digits", "1e+"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"bare point", ".5"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"capital literal", "True"},
      {"short literal", "nul"},
      {"single quotes", "'a'"},
      {"comment", "[1]//"},
      {"unterminated array", "[1"},
      {"unterminated string", "\"abc"},
      {"invalid utf-8 in string", "\"\xc3\x28\""},
      {"overlong utf-8", "\"\xc0\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"NUL after value", std::string("{}\0", 3)},
      {"non-string key", "{1:2}"},
      {"missing colon", R"({"a" 1})"},
      {"missing comma", "[1 2]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict_value(c.input);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "JSON_INVALID");
  }
}

TEST(StrictValue, WhiteSpaceAroundTheValueIsAccepted) {
  auto value = parse_strict_value(" \r\n\t{\"a\" : [ 1 , 2 ] }\n \r\n");
  ASSERT_TRUE(value);
  EXPECT_EQ(canonical(*value), "{\"a\":[1,2]}");
}

TEST(StrictValue, DepthLimitAt127) {
  EXPECT_TRUE(parse_strict_value(nested_arrays(127)));
  EXPECT_FALSE(parse_strict_value(nested_arrays(128)));
  // The innermost null is a scalar inside 127 objects and the text is still accepted, so the
  // reader's limit counts containers and not the values in them. write_jcs counts differently:
  // there a scalar has a depth of its own.
  EXPECT_TRUE(parse_strict_value(nested_objects(127)));
  EXPECT_FALSE(parse_strict_value(nested_objects(128)));
  // Unbounded nesting is refused before the reader descends: no stack overflow.
  EXPECT_FALSE(parse_strict_value(std::string(1'000'000, '[')));
  // This text is balanced, so depth is the one reason to refuse it. The unclosed run of brackets
  // above would also be refused for being unterminated.
  EXPECT_FALSE(parse_strict_value(nested_arrays(100'000)));
}

TEST(StrictValue, ObjectsComeBackSorted) {
  auto value = parse_strict_value(R"({"b":1,"a":{"z":true,"y":null}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(canonical(*value), R"({"a":{"y":null,"z":true},"b":1})");
}

// ---------------------------------------------------------------------------------------------------
// strict JSON reader

TEST(StrictJson, Accepts) {
  struct Case { const char* name; std::string input; std::string canonical; };
  const Case kCases[] = {
      {"document and one line feed", "{\"a\":1}\n", R"({"a":1})"},
      {"same name in two objects of one array", R"([{"a":1},{"a":1}])", R"([{"a":1},{"a":1}])"},
      {"escaped tab and line feed", R"("a\tb\nc")", R"("a\tb\nc")"},
      {"escaped solidus", R"("\/")", R"("/")"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"upper-case hex escape", R"("\u00E9")", "\"\xc3\xa9\""},
      {"b before a lists a before b", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"escaped NUL", R"("\u0000")", R"("\u0000")"},
      {"raw UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict_json(c.input);
    ASSERT_TRUE(value.has_value()) << c.input;
    EXPECT_EQ(canonical(*value), c.canonical);
  }
}

TEST(StrictJson, NumberKinds) {
  auto largest = parse_strict_json("18446744073709551615");
  ASSERT_TRUE(largest);
  // The kind is tested apart from the value, because get<> converts between number kinds and would
  // also answer for a double.
  EXPECT_TRUE(largest->is_number_unsigned());
  EXPECT_EQ(largest->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  auto next = parse_strict_json("18446744073709551616");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_number_float());
  auto smallest = parse_strict_json("-9223372036854775808");
  ASSERT_TRUE(smallest);
  // nlohmann's is_number_integer also holds for the unsigned kind, so it is the value compared
  // next that shows the number was kept as a negative integer.
  EXPECT_TRUE(smallest->is_number_integer());
  EXPECT_EQ(smallest->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  for (const char* text : {"1.0", "1e2"}) {
    auto value = parse_strict_json(text);
    ASSERT_TRUE(value) << text;
    EXPECT_TRUE(value->is_number_float()) << text;
  }
}

TEST(StrictJson, Refusals) {
  struct Case { const char* name; std::string input; };
  const Case kCases[] = {
      {"empty input", ""},
      {"white space only", " \n\t\r"},
      {"duplicate with equal values", R"({"a":1,"a":1})"},
      {"duplicate spelled with an escape", R"({"a":1,"\u0061":2})"},
      {"duplicate both escaped differently", R"({"\u00e9":1,"\u00E9":2})"},
      {"duplicate raw and escaped non-ASCII", "{\"\xc3\xa9\":1,\"\\u00e9\":2}"},
      {"two top-level values", "[] []"},
      {"trailing byte", "{}x"},
      {"stray bracket", "[]]"},
      {"trailing comma in array", "[1,]"},
      {"trailing comma in object", R"({"a":1,})"},
      {"1e400", "1e400"},
      {"NaN", "NaN"},
      {"+1", "+1"},
      {"01", "01"},
      {".5", ".5"},
      {"raw tab in string", "\"a\tb\""},
      {"raw line feed in string", "\"a\nb\""},
      {"unpaired leading surrogate at the end", R"("abc\ud800")"},
      {"leading surrogate then text", R"("\ud800x")"},
      {"leading surrogate then another leading", R"("\ud800\ud800")"},
      {"lone trailing surrogate", R"("\udc00")"},
      {"form feed outside a string", "\f1"},
      {"non-breaking space outside a string", "\xc2\xa0" "1"},
      {"invalid escape", R"("\x")"},
      {"short unicode escape", R"("\u12")"},
      {"128 nested arrays", nested_arrays(128)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = parse_strict_json(c.input);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "MAIL_TRANSFER_STRICT_JSON");
  }
  // The accepted neighbour of the refused 128 arrays shows that the limit refuses that text, not
  // its shape.
  EXPECT_TRUE(parse_strict_json(nested_arrays(127)));
}

// ---------------------------------------------------------------------------------------------------
// The reader core's options and descriptions

TEST(JsonReader, GeneralReaderKeepsTheLastDuplicate) {
  // The later value replaces the earlier one whatever its kind: "c" goes from a number to an
  // array, inside a nested object as well as at the top. Being lenient about duplicates does not
  // relax the depth limit or the check for trailing characters.
  auto value = parse_general_json(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(compact_json(*value), R"({"a":3,"b":{"c":[2]}})");
  EXPECT_FALSE(parse_general_json(nested_arrays(128)));
  EXPECT_TRUE(parse_general_json(nested_arrays(127)));
  EXPECT_FALSE(parse_general_json("{} x"));
}

TEST(JsonReader, DescriptionNamesReasonAndPlace) {
  // Lines and columns count from 1. The second line starts with a space, so column 2 is the
  // opening quote of the repeated name and not its value. In "[1] x" the x is the fifth character.
  auto duplicate = parse_json("{\"a\":1,\n \"a\":2}");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate JSON field at line 2 column 2");
  auto trailing = parse_json("[1] x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 5");
  auto deep = parse_json(nested_arrays(128));
  ASSERT_FALSE(deep);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the description, with its place, open.
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded", 0), 0u) << deep.error();
  auto range = parse_json("[1e400]");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().rfind("number out of range", 0), 0u) << range.error();
}

TEST(JsonReader, SmallerDepthLimitIsAnOption) {
  ReadOptions options;
  // Two arrays around a scalar fit a limit of 2; the third array of "[[[1]]]" exceeds it.
  options.max_depth = 2;
  EXPECT_TRUE(parse_json("[[1]]", options));
  EXPECT_FALSE(parse_json("[[[1]]]", options));
}

// ---------------------------------------------------------------------------------------------------
// compact writer (the json_digest form)

TEST(CompactJson, KnownTexts) {
  EXPECT_EQ(compact_json(Json::array({"a", nullptr, 1})), R"(["a",null,1])");
  Json object = Json::object();
  object["b"] = 1;
  object["a"] = 2;
  EXPECT_EQ(compact_json(object), R"({"a":2,"b":1})");
  EXPECT_EQ(compact_json(Json("\t\"\xc3\xa9")), "\"\\t\\\"\xc3\xa9\"");
  EXPECT_EQ(compact_json(Json("/\x7f\x01")), "\"/\x7f\\u0001\"");
}

TEST(CompactJson, ShortestDoubles) {
  struct Case { double value; const char* want; };
  // Positional forms match the canonical writer's, but a positive exponent has no plus sign here:
  // 1e16 is "1e16" and not "1e+16". The two texts are therefore not interchangeable as input to a
  // digest.
  const Case kCases[] = {
      {1.0, "1.0"}, {100.0, "100.0"}, {0.1, "0.1"}, {12.5, "12.5"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1.5e16, "1.5e16"}, {1e-5, "0.00001"}, {1e-7, "1e-7"}, {-0.0, "-0.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(compact_json(Json(c.value)), c.want);
  }
  // NaN has no JSON form. This writer returns plain text with no way to report an error, so it
  // writes null where canonical_json refuses.
  EXPECT_EQ(compact_json(Json(std::nan(""))), "null");
}

TEST(CompactJson, DeclaredOrderForTypedRecords) {
  // OrderedJson keeps members in the order they were first assigned, so reordering these
  // statements changes the text. Json sorts them by name instead.
  OrderedJson record;
  record["schema"] = "S";
  record["binding"] = "b";
  record["generation"] = 3;
  Json generic = Json::object();
  generic["z"] = 1;
  generic["a"] = 2;
  record["grants"] = generic;  // a generic value nested in a typed record keeps sorted keys
  EXPECT_EQ(compact_json(record), R"({"schema":"S","binding":"b","generation":3,"grants":{"a":2,"z":1}})");
}

TEST(CompactJson, AppendsWithWriteCompact) {
  std::string out = "x";
  write_compact(Json::array(), out);
  EXPECT_EQ(out, "x[]");
}

// The writer in parts: a part-by-part text that drifted from compact_json by one escape, one number form
// or one comma would no longer read as the stored value it stands for.
TEST(CompactWriter, PartsWriteTheTextOfTheValueTheyDescribe) {
  struct Case {
    const char* name;
    std::function<void(CompactWriter&)> parts;
    const char* want;
  };
  // The callbacks give no commas or colons; the writer has to place them from its own knowledge of
  // where it is. Each wanted text must list its names in sorted order, because the loop below also
  // compares it with the compact text of a parsed value, which is sorted.
  const Case kCases[] = {
      {"empty object", [](CompactWriter& w) { w.begin_object().end_object(); }, "{}"},
      {"empty array", [](CompactWriter& w) { w.begin_array().end_array(); }, "[]"},
      {"members and elements",
       [](CompactWriter& w) {
         w.begin_object().name("a").text("x").name("b").begin_array().text("1").value(Json(2)).end_array();
         w.name("c").begin_object().end_object().name("d").value(Json::array()).end_object();
       },
       R"({"a":"x","b":["1",2],"c":{},"d":[]})"},
      {"nested containers",
       [](CompactWriter& w) {
         w.begin_array().begin_array().end_array().begin_object().name("k").value(nullptr).end_object();
         w.begin_array().value(Json(true)).end_array().end_array();
       },
       R"([[],{"k":null},[true]])"},
      {"escapes in names and texts",
       [](CompactWriter& w) { w.begin_object().name("q\"\\").text("\b\f\n\r\t\x01\x1f/\x7f").end_object(); },
       "{\"q\\\"\\\\\":\"\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\"}"},
      {"unicode as its bytes",
       [](CompactWriter& w) { w.begin_array().text("\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80").end_array(); },
       "[\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"]"},
      {"held values in their compact form",
       [](CompactWriter& w) {
         w.begin_array().value(Json(-0.0)).value(Json(1e16)).value(Json(std::uint64_t{18446744073709551615u}));
         w.value(Json(std::int64_t{-3})).value(Json{{"z", 1}, {"a", Json::array({0.5})}}).end_array();
       },
       R"([-0.0,1e16,18446744073709551615,-3,{"a":[0.5],"z":1}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The leading "x" stands for text already present. The writer must append after it without
    // taking it for an earlier element that calls for a comma; it is cut off again before the text
    // is parsed.
    std::string out = "x";
    CompactWriter writer(out);
    c.parts(writer);
    EXPECT_EQ(out, std::string("x") + c.want) << "appends to what the text held";
    auto value = parse_strict_value(std::string_view(out).substr(1));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(compact_json(*value), c.want) << "the same bytes as the value's own compact text";
  }
}

TEST(CompactWriter, TheTextMayBeTakenBetweenParts) {
  std::string out;
  std::string taken;
  CompactWriter writer(out);
  writer.begin_object().name("a").begin_array();
  for (int i = 0; i < 3; ++i) {
    writer.value(Json(i));
    taken += out;
    // With the text emptied after each value, the writer cannot look at its last character to
    // decide on a comma. It has to remember that the array already holds an element, or the joined
    // pieces would read [012].
    out.clear();
  }
  writer.end_array().end_object();
  taken += out;
  EXPECT_EQ(taken, R"({"a":[0,1,2]})");
}

// ---------------------------------------------------------------------------------------------------
// The reader's hand-off of a long document's elements

TEST(JsonElementHandoff, ElementsOfTopLevelMembersAreHandedOverAndKeptNowhere) {
  struct Case {
    const char* name;
    const char* input;
    const char* handed;      // each handed element as "member=text;"
    const char* members;     // each member read, in text order, as "name;"
    const char* answer;      // "" refused
    std::size_t max_depth = 127;
  };
  // Handed elements leave an empty array behind in the answer. Elements go out as they are read,
  // so those before a later failure have already been delivered, and a receiver must be ready to
  // discard them. A repeated member is refused at its name, before its elements: a=2 is not handed
  // over. With limit 3, the object and three arrays make four levels, so the element fails before
  // it is complete.
  const Case kCases[] = {
      {"two arrays", R"({"b":[1,{"x":[2]}],"a":"t","c":[[3],[]]})", "b=1;b={\"x\":[2]};c=[3];c=[];", "b;a;c;",
       R"({"a":"t","b":[],"c":[]})"},
      {"empty array", R"({"a":[]})", "", "a;", R"({"a":[]})"},
      {"deeper arrays stay", R"({"a":{"b":[1]},"c":[[1,[2]]]})", "c=[1,[2]];", "a;c;", R"({"a":{"b":[1]},"c":[]})"},
      {"a top-level array is read whole", R"([[1],{"a":[2]}])", "", "", R"([[1],{"a":[2]}])"},
      {"a scalar", "3", "", "", "3"},
      {"refused after elements", R"({"a":[1,2],"b":x})", "a=1;a=2;", "a;", ""},
      {"a repeated member", R"({"a":[1],"a":[2]})", "a=1;", "a;", ""},
      {"an element beyond the depth limit", R"({"a":[[[1]]]})", "", "", "", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string handed;
    std::string members;
    const ElementHandoff handoff{
        .element = [&](std::string_view member, Json&& element) {
          handed += std::string(member) + "=" + compact_json(element) + ";";
        },
        .member_read = [&](std::string_view member) { members += std::string(member) + ";"; }};
    ReadOptions options;
    options.max_depth = c.max_depth;
    auto value = parse_json(c.input, options, handoff);
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(members, c.members);
    // Converted to a string because comparing two const char* values would compare addresses, not
    // text.
    if (std::string(c.answer).empty()) {
      EXPECT_FALSE(value);
    } else {
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(compact_json(*value), c.answer);
    }
  }
  // The failures read as parse_json's.
  const ElementHandoff none{};
  EXPECT_EQ(parse_json("{\"a\":[1],\n\"a\":[]}", {}, none).error(), parse_json("{\"a\":[1],\n\"a\":[]}").error());
}

// ---------------------------------------------------------------------------------------------------
// Pretty writer (two-space indent)

TEST(PrettyJson, TwoSpaceForm) {
  auto value = parse_strict_value(R"({"b":[1,{"c":null}],"a":"x","e":{},"f":[]})");
  ASSERT_TRUE(value);
  // Members are sorted here as in the compact form. Empty containers stay closed on one line, and
  // the text ends without a line feed.
  EXPECT_EQ(pretty_json(*value),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(pretty_json(Json::array()), "[]");
  EXPECT_EQ(pretty_json(Json(1.5)), "1.5");
}

TEST(PrettyJson, DeclaredOrder) {
  OrderedJson record;
  record["version"] = 1;
  record["device_id"] = "dev-1";
  record["credential"] = nullptr;
  EXPECT_EQ(pretty_json(record), "{\n  \"version\": 1,\n  \"device_id\": \"dev-1\",\n  \"credential\": null\n}");
}

// ---------------------------------------------------------------------------------------------------
// canonical form (RFC 8785, integers only)

TEST(Jcs, ReceiptWithoutItsOwnDigest) {
  Json receipt = Json::object();
  receipt["receipt_sha256"] = "x";
  receipt["b"] = 1;
  receipt["a"] = "\xc3\xa9";
  // The named member is left out because a digest stored in the receipt cannot cover itself. The
  // other members are sorted, so "a" precedes "b" although it was added later.
  auto text = write_jcs(receipt, "receipt_sha256");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"a\":\"\xc3\xa9\",\"b\":1}");
}

TEST(Jcs, NestedDigestMemberStays) {
  auto value = parse_strict_value(R"({"receipt_sha256":"x","n":{"receipt_sha256":"y"}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_jcs(*value, "receipt_sha256").value(), R"({"n":{"receipt_sha256":"y"}})");
  EXPECT_EQ(write_jcs(*value).value(), R"({"n":{"receipt_sha256":"y"},"receipt_sha256":"x"})");
}

TEST(Jcs, KeyOrderByUtf16CodeUnits) {
  // For these two names UTF-16 order and byte order agree. They differ where a character above
  // U+FFFF meets one from U+E000 to U+FFFF, which is the pair used below.
  Json value = Json::object();
  value["\xc3\xa9"] = 1;        // é
  value["a"] = 2;
  EXPECT_EQ(write_jcs(value).value(), "{\"a\":2,\"\xc3\xa9\":1}");
  Json astral = Json::object();
  astral["\xef\xbd\xa1"] = 1;      // U+FF61
  astral["\xf0\x9f\x98\x80"] = 2;  // U+1F600: surrogate D83D sorts before FF61
  EXPECT_EQ(write_jcs(astral).value(), "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}");
  // Byte order (the held order) would put them the other way round.
  EXPECT_EQ(compact_json(astral), "{\"\xef\xbd\xa1\":1,\"\xf0\x9f\x98\x80\":2}");
}

TEST(Jcs, Numbers) {
  // Integers are limited to 2^53 - 1 = 9007199254740991 on either side of zero, because from 2^53
  // on neighbouring integers share a double: 2^53 + 1 would round to 2^53. Doubles are refused
  // even when whole, and "-0" is refused because it reads as a double.
  for (const char* text : {"1.0", "1e2", "-0", "9007199254740992", "-9007199254740992", "18446744073709551615"}) {
    SCOPED_TRACE(text);
    auto value = parse_strict_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(write_jcs(*value).error(), "RC_JCS_UNSUPPORTED_NUMBER");
  }
  for (const char* text : {"9007199254740991", "-9007199254740991", "0", "-1"}) {
    SCOPED_TRACE(text);
    auto value = parse_strict_value(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(write_jcs(*value).value(), text);
  }
  // The reader holds non-negative integers as unsigned, so the loop above does not reach a
  // positive number held as signed. Values built from signed literals cover that case at both
  // sides of the limit.
  EXPECT_EQ(write_jcs(Json(9007199254740991LL)).value(), "9007199254740991");
  EXPECT_EQ(write_jcs(Json(9007199254740992LL)).error(), "RC_JCS_UNSUPPORTED_NUMBER");
}

TEST(Jcs, DepthLimit) {
  // 64 arrays around a scalar: the scalar is at depth 64. 65 arrays put it at depth 65.
  auto at_64 = parse_strict_value(std::string(64, '[') + "1" + std::string(64, ']'));
  // Both texts are far below the reader's limit of 127, so the refusal can come only from the
  // writer. The scalar counts here: 65 arrays alone would end at depth 64.
  auto at_65 = parse_strict_value(std::string(65, '[') + "1" + std::string(65, ']'));
  ASSERT_TRUE(at_64 && at_65);
  EXPECT_TRUE(write_jcs(*at_64));
  EXPECT_EQ(write_jcs(*at_65).error(), "RC_JCS_DEPTH");
}

TEST(Jcs, StringsMustBeUtf8) {
  EXPECT_EQ(write_jcs(Json("\xff")).error(), "RC_JCS_STRING");
  Json key = Json::object();
  key["\xff"] = 1;
  EXPECT_EQ(write_jcs(key).error(), "RC_JCS_STRING");
  EXPECT_EQ(write_jcs(Json("\x1f\"")).value(), "\"\\u001f\\\"\"");
}

// ---------------------------------------------------------------------------------------------------
// json_equal

TEST(JsonEqual, KeepsIntegersAndDoublesApart) {
  auto one = parse_strict_value("1");
  auto one_point_zero = parse_strict_value("1.0");
  ASSERT_TRUE(one && one_point_zero);
  EXPECT_TRUE(*one == *one_point_zero);  // nlohmann's == does not keep them apart
  EXPECT_FALSE(json_equal(*one, *one_point_zero));
  // The parsed 1 is held as unsigned and the built one as signed. That difference must not count,
  // or values made in code would not equal the same values read from text.
  EXPECT_TRUE(json_equal(*one, Json(1)));  // built in code, held as number_integer
  EXPECT_TRUE(json_equal(Json(-1), *parse_strict_value("-1")));
  // In 64 bits -1 and 18446744073709551615 have the same bit pattern, so comparing them after a
  // cast would call them equal. The sign has to be checked first.
  EXPECT_FALSE(json_equal(Json(-1), Json(std::uint64_t{18446744073709551615ULL})));
  EXPECT_TRUE(json_equal(Json(1.5), Json(1.5)));
  EXPECT_FALSE(json_equal(*parse_strict_value(R"({"a":[1]})"), *parse_strict_value(R"({"a":[1.0]})")));
  EXPECT_TRUE(json_equal(*parse_strict_value(R"({"a":[1,"x",null]})"), *parse_strict_value(R"({"a":[1,"x",null]})")));
  EXPECT_FALSE(json_equal(*parse_strict_value(R"({"a":1})"), *parse_strict_value(R"({"b":1})")));
  EXPECT_FALSE(json_equal(Json("1"), Json(1)));
  EXPECT_FALSE(json_equal(Json::array(), Json::object()));
}

TEST(JsonNumbers, Accessors) {
  // The answer depends on kind and range. A signed 5 fits an unsigned result, -5 gives nullopt
  // instead of wrapping round, and 5.0 is refused because it is held as a double. In the other
  // direction, 18446744073709551615 is above the signed maximum and gives nullopt.
  EXPECT_EQ(json_as_u64(Json(5)), 5u);
  EXPECT_EQ(json_as_u64(Json(-5)), std::nullopt);
  EXPECT_EQ(json_as_u64(Json(5.0)), std::nullopt);
  EXPECT_EQ(json_as_i64(Json(std::uint64_t{18446744073709551615ULL})), std::nullopt);
  EXPECT_EQ(json_as_i64(Json(-5)), -5);
  EXPECT_TRUE(is_json_integer(Json(std::uint64_t{1})));
  EXPECT_FALSE(is_json_integer(Json(1.0)));
}

}  // namespace
}  // namespace tolva::base
