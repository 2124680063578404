/*
 * Pins the stored text of the owner, thread and turn stores and what their readers accept. File
 * values are encoded, compared with expected text and read back through the strict parser, then
 * damaged one member at a time to see the refusals. The turn store also has a writer that hands
 * out its text in parts and a reader that hands out entries one by one; both are held against the
 * whole-value functions, which serve as the reference. The last test covers lookups of turn
 * bindings in the map held in memory.
 */
#include "src/routing/store_files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json.hpp"
#include "tests/routing/routing_fixtures.hpp"

namespace tolva::routing {
namespace {

using namespace testing;

// Gives back a null value when the text does not parse, after recording the failure. It uses
// EXPECT because a function that returns a value cannot hold an ASSERT; the null then goes on to
// the caller's reader check.
Json parsed(const std::string& text) {
  auto value = base::parse_strict_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Keys come out sorted at the file level and inside a grant, whatever order the structs declare:
// the owner file runs binding, generation, grants, schema, and a thread grant puts proof before
// thread_id. Fragments are matched instead of the whole text, because the context in between comes
// from the fixtures.
TEST(StoreFiles, NormalEncodingSortsKeysAndReadsBack) {
  const std::string b = binding_a();
  OwnerFile owner{std::string(kOwnerSchema), b, 4, {forever_proof(b, 4)}};
  const std::string text = base::compact_json(owner_file_json(owner));
  EXPECT_TRUE(text.starts_with(R"({"binding":")")) << text;
  EXPECT_NE(text.find(R"(,"generation":4,"grants":[{"context":{"consent_record_id":)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("status":"ACTIVE"}],"schema":"DESKTOP_OWNER_CONSENT_V1"})")) << text;
  EXPECT_EQ(read_owner_file(parsed(text)), owner);

  ThreadFile threads{std::string(kThreadSchema), b, {thread_grant(b, "t-1")}};
  const std::string thread_text = base::compact_json(thread_file_json(threads));
  EXPECT_NE(thread_text.find(R"({"binding":")"), std::string::npos);
  EXPECT_NE(thread_text.find(R"("grants":[{"proof":{"context":)"), std::string::npos) << thread_text;
  EXPECT_NE(thread_text.find(R"("status":"ACTIVE"},"thread_id":"t-1"}],"schema":"DESKTOP_THREAD_CONSENT_V1"})"),
            std::string::npos)
      << thread_text;
  EXPECT_EQ(read_thread_file(parsed(thread_text)), threads);
}

// The declared form writes members in field order: schema first in the file, thread_id before
// proof in a grant. The same readers take it, since the order of an object's keys carries no
// meaning to them.
TEST(StoreFiles, DeclaredEncodingKeepsFieldOrderAndReadsBackEqual) {
  const std::string b = binding_a();
  OwnerFile owner{std::string(kOwnerSchema), b, 2, {forever_proof(b, 2, "REVOKE_PENDING")}};
  const std::string text = base::compact_json(owner_file_declared_json(owner));
  EXPECT_TRUE(text.starts_with(R"({"schema":"DESKTOP_OWNER_CONSENT_V1","binding":")")) << text;
  EXPECT_NE(text.find(R"(,"generation":2,"grants":[{"context":{"consent_record_id":)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(},"status":"REVOKE_PENDING"}]})")) << text;
  EXPECT_EQ(read_owner_file(parsed(text)), owner);
  // Compared as values, the declared form equals the sorted one.
  EXPECT_TRUE(base::json_equal(parsed(text), owner_file_json(owner)));

  ThreadFile threads{std::string(kThreadSchema), b, {thread_grant(b, "t-1", "REVOKE_PENDING")}};
  const std::string thread_text = base::compact_json(thread_file_declared_json(threads));
  EXPECT_TRUE(thread_text.starts_with(R"({"schema":"DESKTOP_THREAD_CONSENT_V1","binding":")"));
  EXPECT_NE(thread_text.find(R"("grants":[{"thread_id":"t-1","proof":{"context":)"), std::string::npos);
  EXPECT_EQ(read_thread_file(parsed(thread_text)), threads);
}

// The reader checks the shape and the kinds of the members, not whether a grant is valid. Damaged
// cases start from one good value and change one thing, so a refusal can be put down to that
// change.
TEST(StoreFiles, OwnerReaderRefusals) {
  const std::string b = binding_a();
  Json good = owner_file_json(OwnerFile{std::string(kOwnerSchema), b, 1, {forever_proof(b, 1)}});
  auto with = [&](const std::function<void(Json&)>& change) {
    Json v = good;
    change(v);
    return v;
  };
  struct Case {
    const char* name;
    Json value;
    bool readable;
  };
  // Objects may also come as arrays, with members given by position: schema, binding, generation,
  // grants for the file, and context, status for a proof. Leaving out the last position of the
  // file makes it unreadable. A generation of -1, 1.5 or the text "1" is refused, not converted.
  const Case kCases[] = {
      {"as written", good, true},
      {"array form", Json::array({good["schema"], good["binding"], good["generation"], good["grants"]}), true},
      {"array form with a proof as array",
       Json::array({good["schema"], good["binding"], 1, Json::array({Json::array({good["grants"][0]["context"], "ACTIVE"})})}),
       true},
      {"array form too short", Json::array({good["schema"], good["binding"], good["generation"]}), false},
      {"unknown key", with([](Json& v) { v["extra"] = 1; }), false},
      {"no generation", with([](Json& v) { v.erase("generation"); }), false},
      {"generation -1", with([](Json& v) { v["generation"] = -1; }), false},
      {"generation 1.5", with([](Json& v) { v["generation"] = 1.5; }), false},
      {"generation text", with([](Json& v) { v["generation"] = "1"; }), false},
      {"schema not a text", with([](Json& v) { v["schema"] = 1; }), false},
      {"grants not an array", with([](Json& v) { v["grants"] = Json::object(); }), false},
      {"proof with an extra key", with([](Json& v) { v["grants"][0]["note"] = ""; }), false},
      {"proof without status", with([](Json& v) { v["grants"][0].erase("status"); }), false},
      {"status not a text", with([](Json& v) { v["grants"][0]["status"] = true; }), false},
      // The reader takes any context; the loader judges it.
      {"context of any value", with([](Json& v) { v["grants"][0]["context"] = 5; }), true},
      {"not an object", Json("owner"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_owner_file(c.value).has_value(), c.readable);
  }
  // A repeated key never gets as far as the reader.
  EXPECT_FALSE(base::parse_strict_value(R"({"grants":[],"grants":[]})").has_value());
}

TEST(StoreFiles, ThreadReaderRefusals) {
  const std::string b = binding_a();
  Json good = thread_file_json(ThreadFile{std::string(kThreadSchema), b, {thread_grant(b, "t-1")}});
  auto with = [&](const std::function<void(Json&)>& change) {
    Json v = good;
    change(v);
    return v;
  };
  struct Case {
    const char* name;
    Json value;
    bool readable;
  };
  // A grant's array form is thread_id, then proof. The thread file has no generation, so the owner
  // file's member counts as an unknown key here and is refused, even with the value 0.
  const Case kCases[] = {
      {"as written", good, true},
      {"grant as array", with([](Json& v) { v["grants"][0] = Json::array({"t-1", v["grants"][0]["proof"]}); }), true},
      {"grant without proof", with([](Json& v) { v["grants"][0].erase("proof"); }), false},
      {"thread id not a text", with([](Json& v) { v["grants"][0]["thread_id"] = 3; }), false},
      {"generation member of the owner file", with([](Json& v) { v["generation"] = 0; }), false},
      {"no binding", with([](Json& v) { v.erase("binding"); }), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_thread_file(c.value).has_value(), c.readable);
  }
}

TEST(StoreFiles, TurnFileEncodingAndReader) {
  const std::string b = binding_a();
  TurnFile empty{std::string(kTurnSchema), b, {}, {}};
  EXPECT_EQ(base::compact_json(turn_file_json(empty)),
            R"({"binding":")" + b + R"(","closed_once_attempts":[],"schema":"DESKTOP_ROUTING_TURNS_V1","turns":[]})");

  // The three turns cover the three states of expected_lease_id: absent, null and a text. An
  // absent one is left out when written, a null one is written as null, and the two must stay
  // apart after reading back.
  TurnFile file{std::string(kTurnSchema), b, {frozen(b, "m-1"), frozen(b, "m-2", Json(nullptr)), frozen(b, "m-3", Json("lease-1"))},
                {closed("m-0")}};
  const Json written = turn_file_json(file);
  EXPECT_FALSE(written["turns"][0].contains("expected_lease_id"));
  EXPECT_TRUE(written["turns"][1]["expected_lease_id"].is_null());
  EXPECT_EQ(written["turns"][2]["expected_lease_id"], "lease-1");
  const std::string text = base::compact_json(written);
  EXPECT_NE(text.find(R"({"client_message_id":"m-1","context":{)"), std::string::npos);
  EXPECT_NE(text.find(R"("payload_sha256":")"), std::string::npos);
  EXPECT_NE(text.find(R"("closed_once_attempts":[{"client_message_id":"m-0","payload_sha256":")"), std::string::npos);
  auto back = read_turn_file(parsed(text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, file);
  EXPECT_FALSE(back->turns[0].expected_lease_id.has_value());
  ASSERT_TRUE(back->turns[1].expected_lease_id.has_value());
  EXPECT_TRUE(back->turns[1].expected_lease_id->is_null());

  auto with = [&](const std::function<void(Json&)>& change) {
    Json v = written;
    change(v);
    return v;
  };
  struct Case {
    const char* name;
    Json value;
    bool readable;
  };
  // closed_once_attempts may be missing, but turns may not. Extra members are refused at the root
  // and inside a turn alike, and a lease id given as a number is refused.
  const Case kCases[] = {
      {"without closed attempts", with([](Json& v) { v.erase("closed_once_attempts"); }), true},
      {"without turns", with([](Json& v) { v.erase("turns"); }), false},
      {"turn with an extra member", with([](Json& v) { v["turns"][0]["note"] = 1; }), false},
      {"turn without turn_id", with([](Json& v) { v["turns"][0].erase("turn_id"); }), false},
      {"lease id a number", with([](Json& v) { v["turns"][0]["expected_lease_id"] = 1; }), false},
      {"closed attempt without payload", with([](Json& v) { v["closed_once_attempts"][0].erase("payload_sha256"); }),
       false},
      {"unknown root member", with([](Json& v) { v["version"] = 1; }), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_turn_file(c.value).has_value(), c.readable);
  }
  // A turn whose client_message_id is given twice is refused by the parser.
  EXPECT_FALSE(base::parse_strict_value(R"({"client_message_id":"a","client_message_id":"b"})").has_value());
}

// The turn save writes the store's text entry by entry; the bytes must be exactly those of the store's
// value written whole (stored files, the match with memory and the other channel read them), whatever the
// entries hold.
TEST(StoreFiles, TheTurnStoreWrittenInPartsIsTheTextOfItsValue) {
  const std::string b = binding_a();
  // Returns a pair with a const key, the element type of the map, so the result serves both insert
  // and the braced lists in the case table. The same id is used as the key and given to frozen().
  auto turn = [&](const std::string& id, std::optional<Json> lease = std::nullopt) {
    Frozen t = frozen(b, id, std::move(lease));
    return std::pair<const std::string, Frozen>(id, std::move(t));
  };
  // Covers the text escapes: quote, backslash, slash, control characters, DEL, and UTF-8 sequences
  // of two, three and four bytes. The part writer must write them exactly as compact_json does.
  Frozen awkward = frozen(b, "q\"\\/\x01\x1f\x7f \xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80");
  awkward.thread_id = "thread \"\t\n\r\b\f\"";
  // Numbers at the edges of their kinds: negative zero, a large double, the greatest unsigned
  // 64-bit value and a negative integer, next to an empty array and an empty object.
  awkward.context["note"] = Json{{"z", Json::array()}, {"a", Json::object()}, {"n", -0.0}, {"m", 1e16},
                                 {"u", std::uint64_t{18446744073709551615u}}, {"i", std::int64_t{-7}}};
  struct Case {
    const char* name;
    TurnMap turns;
    ClosedOnceMap closed_once;
  };
  // Three hundred entries of each kind make the text longer than one part; the refusal check at
  // the end needs at least two parts from the turns alone.
  TurnMap many;
  for (int i = 0; i < 300; ++i) many.insert(turn("m-" + std::to_string(i), Json("lease-" + std::to_string(i))));
  ClosedOnceMap many_closed;
  for (int i = 0; i < 300; ++i) many_closed.emplace("c-" + std::to_string(i), closed("c-" + std::to_string(i)));
  // Entries are written in map order, which compares bytes: m-10 comes before m-9 because the
  // character 1 sorts below 9, and M-1 comes before both.
  const Case kCases[] = {
      {"empty store", {}, {}},
      {"closed attempts only", {}, {{"c-1", closed("c-1")}, {"c-2", closed("c-2")}}},
      {"expected lease absent, null and a text",
       {turn("m-1"), turn("m-2", Json(nullptr)), turn("m-3", Json("lease-1"))}, {{"c-0", closed("c-0")}}},
      {"awkward texts and numbers", {{awkward.client_message_id, awkward}}, {}},
      {"ids whose byte order is not their number order", {turn("m-10"), turn("m-9"), turn("M-1"), turn("\xc3\xa9")}, {}},
      {"more than one part", many, many_closed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TurnFile file{std::string(kTurnSchema), b, {}, {}};
    for (const auto& [key, t] : c.turns) file.turns.push_back(t);
    for (const auto& [key, a] : c.closed_once) file.closed_once_attempts.push_back(a);
    std::string text;
    ASSERT_TRUE(write_turn_file(kTurnSchema, b, c.turns, c.closed_once, [&](std::string_view part) {
      // No part holds the whole store: a part ends with the entry that filled its room.
      EXPECT_LT(part.size(), kTurnTextPart + 4096);
      text += part;
      return true;
    }));
    EXPECT_EQ(text, base::compact_json(turn_file_json(file)));
  }
  // A part the writer refuses stops the text there.
  std::size_t offered = 0;
  // The callback takes the first part (1 < 2) and refuses the second (2 < 2 is false). The count
  // staying at 2 shows that no further part is offered, and the writer reports the refusal by
  // returning false.
  EXPECT_FALSE(write_turn_file(kTurnSchema, b, many, {}, [&](std::string_view) { return ++offered < 2; }));
  EXPECT_EQ(offered, 2u);
}

// The store read entry by entry must take in exactly what the whole value's reader takes, in the same
// order (every closed attempt before any turn), and refuse exactly what it refuses.
TEST(StoreFiles, TheTurnStoreReadEntryByEntryTakesWhatTheWholeReaderTakes) {
  const std::string b = binding_a();
  // The ids are out of order, m-2 before m-1 and c-2 before c-1, so a reader that sorted its
  // entries would hand them over differently and fail.
  const TurnFile file{std::string(kTurnSchema), b,
                      {frozen(b, "m-2"), frozen(b, "m-1", Json(nullptr)), frozen(b, "m-3", Json("lease-1"))},
                      {closed("c-2"), closed("c-1")}};
  const Json value = turn_file_json(file);
  const std::string turns_text = base::compact_json(value["turns"]);
  const std::string closed_text = base::compact_json(value["closed_once_attempts"]);
  const std::string head = R"("binding":")" + b + R"(","schema":"DESKTOP_ROUTING_TURNS_V1")";
  auto with = [&](const std::function<void(Json&)>& change) {
    Json v = value;
    change(v);
    return base::compact_json(v);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Some faults show up late in the text, after sound entries: the third turn's extra member, the
  // bad closed attempt after the turns, the second turns list. The store must still be refused as
  // a whole. Cutting the text to 200 bytes leaves its object unclosed.
  const Case kCases[] = {
      {"as the save writes it", base::compact_json(value)},
      {"turns before the closed attempts", "{" + head + R"(,"turns":)" + turns_text + R"(,"closed_once_attempts":)" +
                                               closed_text + "}"},
      {"without closed attempts", "{" + head + R"(,"turns":)" + turns_text + "}"},
      {"with spaces", "{ " + head + R"( , "closed_once_attempts" : )" + closed_text + R"( , "turns" : )" + turns_text +
                          " }\n"},
      {"the array form", "[\"DESKTOP_ROUTING_TURNS_V1\",\"" + b + "\"," + turns_text + "," + closed_text + "]"},
      {"an empty store", "{" + head + R"(,"turns":[],"closed_once_attempts":[]})"},
      {"a turn with an extra member after sound ones", with([](Json& v) { v["turns"][2]["note"] = 1; })},
      {"a malformed closed attempt after the turns",
       "{" + head + R"(,"turns":)" + turns_text + R"(,"closed_once_attempts":[{"client_message_id":"x"}]})"},
      {"turns not a list", with([](Json& v) { v["turns"] = Json::object(); })},
      {"without turns", with([](Json& v) { v.erase("turns"); })},
      {"an unknown member holding a list", with([](Json& v) { v["more"] = Json::array({1}); })},
      {"a repeated member", "{" + head + R"(,"turns":)" + turns_text + R"(,"turns":[]})"},
      {"text cut short", base::compact_json(value).substr(0, 200)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> whole;
    std::optional<TurnFileHead> whole_head;
    if (auto parsed_value = base::parse_strict_value(c.text)) {
      if (auto read = read_turn_file(*parsed_value)) {
        // Closed attempts are listed before turns whatever order the text has, because the entry
        // reader has to hand them out that way. For the text with turns first it therefore cannot
        // simply follow the text.
        for (const ClosedOnceAttempt& a : read->closed_once_attempts) whole.push_back("closed " + a.client_message_id);
        for (const Frozen& t : read->turns) whole.push_back("turn " + base::compact_json(frozen_json(t)));
        whole_head = TurnFileHead{read->schema, read->binding};
      }
    }
    std::vector<std::string> handed;
    auto head_read = read_turn_file_text(
        c.text, {.closed = [&](ClosedOnceAttempt&& a) { handed.push_back("closed " + a.client_message_id); },
                 .turn = [&](Frozen&& t) { handed.push_back("turn " + base::compact_json(frozen_json(t))); }});
    ASSERT_EQ(head_read.has_value(), whole_head.has_value());
    if (!head_read) {
      // Parser refusals and shape refusals give the same error. What was handed out before a
      // refusal is not compared, so a caller must not count on having received nothing.
      EXPECT_EQ(head_read.error(), kStoreUnreadable);
      continue;
    }
    EXPECT_EQ(head_read->schema, whole_head->schema);
    EXPECT_EQ(head_read->binding, whole_head->binding);
    EXPECT_EQ(handed, whole);
  }
}

TEST(StoreFiles, TurnBindingLookups) {
  const std::string b = binding_a();
  TurnMap turns;
  // Inserted out of order; the map sorts by id, so the collected list starts with m-1 and ends
  // with m-3.
  for (const char* id : {"m-2", "m-1", "m-3"}) turns.emplace(id, frozen(b, id));
  const Json all = collect_turn_bindings(turns);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["client_message_id"], "m-1");
  EXPECT_EQ(all[2]["client_message_id"], "m-3");
  EXPECT_EQ(all[0].size(), 4u);

  const std::string turn_of_m3 = turns.at("m-3").turn_id;
  struct Case {
    const char* name;
    std::optional<std::string> client_message_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> want;
  };
  // Without ids nothing is found, not the first turn. With client id m-3 and the turn id of m-1,
  // the search goes through the map in order, meets m-1 first, matches it by turn id and never
  // gets to m-3.
  const Case kCases[] = {
      {"no ids", std::nullopt, std::nullopt, std::nullopt},
      {"client id", "m-2", std::nullopt, "m-2"},
      {"turn id", std::nullopt, turn_of_m3, "m-3"},
      // Either id matches; the first turn in key order wins.
      {"both ids, first in order", "m-3", turns.at("m-1").turn_id, "m-1"},
      {"no match", "m-9", std::string("turn-x"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto found = find_turn_binding(turns, c.client_message_id, c.turn_id);
    ASSERT_EQ(found.has_value(), c.want.has_value());
    if (found) {
      EXPECT_EQ((*found)["client_message_id"], *c.want);
    }
  }
}

}  // namespace
}  // namespace tolva::routing
