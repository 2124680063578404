/*
 * Checks the pieces a command call passes through between the page and its handler: parameter
 * naming, argument decoding, the one-time answer, text turned into script, and the launch key.
 * Most tests walk a table of cases and put the case's text in a SCOPED_TRACE, so a failure names
 * its row. Argument decoding is compared through its final text, either the JSON of the decoded
 * object or the full rejection message, so a change in wording fails here too. The responder test
 * records what reaches a shared sink and reads it only after the responders have gone out of
 * scope.
 */
#include <gtest/gtest.h>

#include "src/shell/app.hpp"
#include "src/shell/args.hpp"

namespace tolva::shell {
namespace {

TEST(CamelCase, ParameterNamesTravelInCamelCase) {
  struct Case {
    const char* snake;
    const char* camel;
  };
  // Each underscore is dropped and the letter after it raised, so a_b_c becomes aBC; a name
  // without underscores comes back unchanged.
  const Case kCases[] = {
      {"thread_id", "threadId"}, {"papa_note", "papaNote"}, {"route_token", "routeToken"},
      {"conversation_id", "conversationId"}, {"since", "since"}, {"a_b_c", "aBC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snake);
    EXPECT_EQ(camel_case(c.snake), c.camel);
  }
}

TEST(DecodeArguments, ChecksEachParameterInOrder) {
  // The third field marks a parameter as optional, so only before may be absent. The order matters
  // as well, because the first failing spec decides the message.
  const std::vector<ArgSpec> specs = {
      {"thread_id", ArgKind::String}, {"before", ArgKind::U64, true}, {"limit", ArgKind::U16}};
  struct Case {
    const char* name;
    const char* args;
    std::string want;  // rejection text, or the decoded object's JSON
  };
  // The number rows sit on the edges of the ranges: 65535 fits U16 and 65536 does not, while
  // 18446744073709551615 (2^64 - 1) must come back digit for digit, which a detour through a
  // double would round. In the "first failure wins" row before is negative, yet the message names
  // threadId, since that spec comes first.
  const Case kCases[] = {
      {"all present", R"({"threadId":"t","before":5,"limit":50})", R"({"before":5,"limit":50,"threadId":"t"})"},
      {"optional absent", R"({"threadId":"t","limit":0})", R"({"limit":0,"threadId":"t"})"},
      {"optional null is absent", R"({"threadId":"t","before":null,"limit":1})", R"({"limit":1,"threadId":"t"})"},
      {"extra members ignored", R"({"threadId":"t","limit":1,"x":[1]})", R"({"limit":1,"threadId":"t"})"},
      {"snake_case name", R"({"thread_id":"t","limit":1})", "Command thread_page is missing the argument threadId"},
      {"missing required", R"({"threadId":"t"})", "Command thread_page is missing the argument limit"},
      {"first failure wins", R"({"before":-1})", "Command thread_page is missing the argument threadId"},
      {"null for a required string", R"({"threadId":null,"limit":1})",
       "Argument threadId of command thread_page is invalid: expected a string"},
      {"negative", R"({"threadId":"t","before":-1,"limit":1})",
       "Argument before of command thread_page is invalid: expected an integer from 0 to 18446744073709551615"},
      {"fraction", R"({"threadId":"t","before":1.5,"limit":1})",
       "Argument before of command thread_page is invalid: expected an integer from 0 to 18446744073709551615"},
      {"largest unsigned", R"({"threadId":"t","before":18446744073709551615,"limit":65535})",
       R"({"before":18446744073709551615,"limit":65535,"threadId":"t"})"},
      {"limit too large", R"({"threadId":"t","limit":65536})",
       "Argument limit of command thread_page is invalid: expected an integer from 0 to 65535"},
      {"not an object", R"([1,2])", "Arguments of command thread_page must be a JSON object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Expected objects list their members by name, not in spec order: before, limit, threadId.
    auto decoded = decode_arguments("thread_page", specs, Json::parse(c.args));
    if (decoded) {
      EXPECT_EQ(decoded->dump(), c.want);
    } else {
      EXPECT_EQ(decoded.error(), c.want);
    }
  }
}

TEST(DecodeArguments, ValuesAndBooleans) {
  const std::vector<ArgSpec> specs = {{"proposal", ArgKind::Value}, {"approve", ArgKind::Bool}};
  struct Case {
    const char* name;
    const char* args;
    bool ok;
  };
  // A Value parameter accepts null as a real value but still has to be present. A Bool takes only
  // true or false, so neither 1 nor "true" is converted.
  const Case kCases[] = {
      {"null is a value", R"({"proposal":null,"approve":false})", true},
      {"object", R"({"proposal":{"a":1},"approve":true})", true},
      {"missing value", R"({"approve":true})", false},
      {"number for a boolean", R"({"proposal":1,"approve":1})", false},
      {"string for a boolean", R"({"proposal":1,"approve":"true"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_arguments("approval_decide", specs, Json::parse(c.args)).has_value(), c.ok);
  }
}

TEST(Responder, AnswersExactlyOnceAndNeverLeavesACallPending) {
  struct Seen {
    int calls = 0;
    bool resolved = false;
    Json value;
  };
  // Shared ownership keeps the record readable after the responders holding the sink are
  // destroyed.
  auto seen = std::make_shared<Seen>();
  auto sink = [seen](bool resolved, const Json& value) {
    seen->calls++;
    seen->resolved = resolved;
    seen->value = value;
  };
  {
    Responder r(sink);
    // Copies share one answered state: after r resolves with 1, the reject through copy and the
    // second resolve do not reach the sink.
    Responder copy = r;
    r.resolve(Json(1));
    copy.reject(Json("late"));
    r.resolve(Json(2));
    EXPECT_TRUE(copy.answered());
  }
  // Read after the inner scope has closed, so a drop answer sent wrongly by either destructor
  // would show up as a second call.
  EXPECT_EQ(seen->calls, 1);
  EXPECT_TRUE(seen->resolved);
  EXPECT_EQ(seen->value, Json(1));

  // Nothing answers this responder, so its destruction has to reject with the fixed text;
  // otherwise the caller would wait forever.
  auto dropped = std::make_shared<Seen>();
  { Responder r([dropped](bool resolved, const Json& v) { dropped->calls++, dropped->resolved = resolved, dropped->value = v; }); }
  EXPECT_EQ(dropped->calls, 1);
  EXPECT_FALSE(dropped->resolved);
  EXPECT_EQ(dropped->value, Json("Command was dropped without an answer."));
}

TEST(JsLiteral, KeepsTextOneStringExpression) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8, which JSON allows raw but older
  // JavaScript treats as line ends inside a string. The C++ literal is split before b because a
  // hex escape would take that letter as one more digit.
  const Case kCases[] = {
      {"null", Json(nullptr), "null"},
      {"quote and backslash", Json("a\"b\\c"), R"("a\"b\\c")"},
      {"line feed", Json("a\nb"), R"("a\nb")"},
      {"line separator", Json("a\xE2\x80\xA8" "b"), R"("a\u2028b")"},
      {"paragraph separator", Json("\xE2\x80\xA9"), R"("\u2029")"},
      {"script end tag stays text", Json("</script>"), R"("</script>")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(js_literal(c.value), c.want);
  }
}

TEST(InvokeKey, FreshPerLaunchAndComparedWhole) {
  const std::string a = new_invoke_key();
  const std::string b = new_invoke_key();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_key(a, a));
  EXPECT_FALSE(same_key(a, b));
  // The first 63 of 64 characters all match, so this fails if the comparison stops at the shorter
  // length.
  EXPECT_FALSE(same_key(a, a.substr(0, 63)));
  EXPECT_FALSE(same_key("", ""));
}

}  // namespace
}  // namespace tolva::shell
