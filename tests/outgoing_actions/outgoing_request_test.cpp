/*
 * These tests cover the form check that an outgoing request passes before anything acts on it.
 * normalize_outgoing_request gets plain JSON, with no account, store or journal behind it, so only
 * shape, length, alphabet and the combination of keys can decide. One set of requests must pass as
 * written and is then broken key by key; a table adds the limits, mostly in pairs just inside and
 * just outside. Refusals share one error code, so the tests print the request or case name to tell
 * them apart. The last test covers the common head of the answers.
 */
#include "src/outgoing/outgoing_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/json.hpp"

namespace tolva::outgoing {
namespace {

using base::Json;

// Well-formed filler for ids, digests and tokens: only length and alphabet matter here, so one
// value can serve for several fields at once.
const std::string kHex64(64, 'a');
const std::string kHex32(32, 'b');

// All seven keys are present and the unused lists are empty, not absent. Cases change one key at a
// time, so this base must stay valid or the refusals prove nothing.
Json draft(const std::string& kind = "COMPOSE") {
  return Json{{"kind", kind},
              {"to", Json::array({"ann@example.com"})},
              {"cc", Json::array()},
              {"bcc", Json::array()},
              {"subject", "Hello"},
              {"body", "Hi there"},
              {"blob_ids", Json::array()}};
}

Json source() { return Json{{"id", "mail-" + kHex64}, {"source_revision", kHex64}}; }

// Every kind but COMPOSE gets a source, because a compose must not have one and a reply needs
// either a source or an operation to resume.
Json prepare(const std::string& kind = "COMPOSE") {
  Json r = {{"action", "outgoing_prepare"}, {"account_id", "gmail-1"}, {"generation", kHex64}, {"draft", draft(kind)}};
  if (kind != "COMPOSE") r["source"] = source();
  return r;
}

// "aGk=" is the two bytes "hi". The large data cases replace it with plain runs of "A".
Json blob() {
  return Json{{"action", "outgoing_blob"},   {"account_id", "gmail-1"},  {"generation", kHex64},
              {"filename", "notes.txt"},     {"mime_type", "text/plain"}, {"data_base64", "aGk="}};
}

// One passing request of every action.
std::vector<Json> passing_requests() {
  // Optional keys appear in some of these requests and are left out of others, such as the two
  // forms of outgoing_status. Add a request here when an action is added, and the test that drops
  // keys covers it as well.
  return {
      Json{{"action", "outgoing_status"}},
      Json{{"action", "outgoing_status"}, {"account_id", "gmail-1"}, {"operation_id", kHex32}},
      Json{{"action", "outgoing_drafts"}, {"account_id", "gmail-1"}},
      Json{{"action", "outgoing_draft_read"}, {"operation_id", kHex32}},
      Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "EML"}},
      Json{{"action", "outgoing_legacy_drafts"}},
      Json{{"action", "outgoing_legacy_read"}, {"draft_id", "legacy-" + kHex64}},
      Json{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex64}, {"format", "JSON"}},
      Json{{"action", "outgoing_legacy_recovery_prepare"}},
      Json{{"action", "outgoing_legacy_recovery_confirm"},
           {"handle", "legacy-import-" + kHex64},
           {"sha256", kHex64},
           {"confirm_token", kHex64}},
      Json{{"action", "outgoing_abandon"}, {"account_id", "gmail-1"}, {"operation_id", kHex32}},
      prepare(),
      prepare("REPLY"),
      Json{{"action", "outgoing_confirm"},
           {"account_id", "gmail-1"},
           {"generation", kHex64},
           {"operation_id", kHex32},
           {"preview_sha256", kHex64},
           {"confirm_token", kHex64}},
      blob(),
      Json{{"action", "outgoing_blob_import"},
           {"account_id", "gmail-1"},
           {"generation", kHex64},
           {"id", "mail-" + kHex64},
           {"source_revision", kHex64},
           {"attachment_id", "attachment-" + kHex64},
           {"attachment_revision", kHex64}},
  };
}

TEST(NormalizeOutgoingRequest, EveryActionPassesInItsPlainForm) {
  for (const auto& request : passing_requests()) {
    EXPECT_TRUE(normalize_outgoing_request(request).has_value()) << request.dump();
  }
}

TEST(NormalizeOutgoingRequest, DropsAnyRequiredKeyAndRefuses) {
  for (const auto& request : passing_requests()) {
    // Walks the top-level keys, "action" included. Keys inside draft or source are not dropped
    // here.
    for (const auto& [key, value] : request.items()) {
      Json copy = request;
      copy.erase(key);
      // Both ids may be missing for these two actions, where they only narrow the list. Elsewhere,
      // as in outgoing_abandon, they are required, and the check goes on.
      if (key == "account_id" || key == "operation_id") {
        const std::string action = request["action"];
        if (action == "outgoing_status" || action == "outgoing_drafts") continue;  // optional there
      }
      // Whether a source may be missing depends on the rest of the request, so the table tests it
      // both with and without resume_operation_id.
      if (key == "source" && request["action"] == "outgoing_prepare") continue;  // checked below
      auto checked = normalize_outgoing_request(copy);
      ASSERT_FALSE(checked.has_value()) << copy.dump();
      EXPECT_EQ(checked.error(), "TRANSMIT_OUTGOING_REQUEST_HELD");
    }
  }
}

struct Case {
  const char* name;
  // A function and not a value, so each request is built only when its case runs; the largest ones
  // hold almost seven million characters.
  std::function<Json()> request;
  bool passes;
};

// Takes the request by value, so the caller's copy stays as it was. It replaces a key or adds a
// new one, which is how the cases with undeclared keys are made.
Json with(Json request, const std::string& key, Json value) {
  request[key] = std::move(value);
  return request;
}

// Like with(), but one level down, inside the draft.
Json with_draft(const std::string& key, Json value, const std::string& kind = "COMPOSE") {
  Json request = prepare(kind);
  request["draft"][key] = std::move(value);
  return request;
}

Json addresses(std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back("a" + std::to_string(i) + "@example.com");
  return list;
}

// The count constructor of std::string repeats a single char, and "é" takes two bytes in UTF-8, so
// such text has to be repeated as a string.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Some limits count characters and others bytes. An account id of 128 "é" is 256 bytes and passes,
// while a filename is measured in bytes: 176 plus the four of ".txt" is 180 and passes, 181 does
// not. The data limit of 6,990,508 is the base64 length of 5,242,880 bytes, 1,747,627 groups of
// four. Emptiness also differs by field: an empty subject and no recipients pass, but a body of
// nothing but spaces and line feeds does not. Repeated blob ids pass, so duplicates are not
// refused at this stage.
const Case kCases[] = {
    {"not an object", [] { return Json::array({"outgoing_status"}); }, false},
    {"action not a text", [] { return Json{{"action", 1}}; }, false},
    {"unknown action", [] { return Json{{"action", "outgoing_send"}}; }, false},
    {"undeclared key", [] { return Json{{"action", "outgoing_status"}, {"extra", 1}}; }, false},
    {"empty account id", [] { return Json{{"action", "outgoing_status"}, {"account_id", ""}}; }, false},
    {"account id of 128 characters",
     [] { return Json{{"action", "outgoing_status"}, {"account_id", std::string(128, 'x')}}; }, true},
    {"account id of 129 characters",
     [] { return Json{{"action", "outgoing_status"}, {"account_id", std::string(129, 'x')}}; }, false},
    {"account id of 128 multi-byte characters",
     [] { return Json{{"action", "outgoing_status"}, {"account_id", repeat("é", 128)}}; }, true},
    {"account id with a control character",
     [] { return Json{{"action", "outgoing_status"}, {"account_id", "a\u0085b"}}; }, false},
    {"generation with an upper-case digit",
     [] { return with(prepare(), "generation", "A" + std::string(63, 'a')); }, false},
    {"operation id of 31", [] { return Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(31, 'a')}}; },
     false},
    {"operation id of 33", [] { return Json{{"action", "outgoing_draft_read"}, {"operation_id", std::string(33, 'a')}}; },
     false},
    {"operation id as a number", [] { return Json{{"action", "outgoing_draft_read"}, {"operation_id", 7}}; }, false},
    {"reply without source or resume",
     [] {
       // A reply has to say what it answers. With neither a source nor an operation to resume,
       // nothing names the message.
       Json r = prepare("REPLY");
       r.erase("source");
       return r;
     },
     false},
    {"reply with source and resume", [] { return with(prepare("REPLY"), "resume_operation_id", kHex32); }, false},
    {"reply resumed without source",
     [] {
       // Here the resumed operation stands in for the source. Giving both is refused by the case
       // before, so exactly one of the two must be present for a reply.
       Json r = with(prepare("REPLY"), "resume_operation_id", kHex32);
       r.erase("source");
       return r;
     },
     true},
    {"compose with a source", [] { return with(prepare(), "source", source()); }, false},
    {"forward with a source of an extra key",
     [] { return with(prepare("FORWARD"), "source", with(source(), "thread_id", "t")); }, false},
    {"source id with the wrong prefix",
     [] { return with(prepare("FORWARD"), "source", with(source(), "id", "msg-" + kHex64)); }, false},
    {"resume id of 31", [] { return with(prepare(), "resume_operation_id", std::string(31, 'a')); }, false},
    {"draft kind unknown", [] { return with_draft("kind", "DRAFT"); }, false},
    {"draft with an extra key", [] { return with_draft("thread_id", "t"); }, false},
    {"100 in to and one in cc",
     [] {
       // The limit of 100 covers the lists together: 100 in to passes alone in the next case, and
       // a single address in cc makes 101.
       Json r = with_draft("to", addresses(100));
       r["draft"]["cc"] = addresses(1);
       return r;
     },
     false},
    {"100 in to", [] { return with_draft("to", addresses(100)); }, true},
    {"no recipients at all", [] { return with_draft("to", Json::array()); }, true},
    {"empty recipient", [] { return with_draft("bcc", Json::array({""})); }, false},
    {"recipient of 255 characters", [] { return with_draft("cc", Json::array({std::string(255, 'a')})); }, false},
    {"subject of 512 characters", [] { return with_draft("subject", std::string(512, 's')); }, true},
    {"subject of 513 characters", [] { return with_draft("subject", std::string(513, 's')); }, false},
    {"empty subject", [] { return with_draft("subject", ""); }, true},
    {"subject with a line feed", [] { return with_draft("subject", "a\nb"); }, false},
    {"body of spaces and line feeds", [] { return with_draft("body", "  \n \n"); }, false},
    {"body of a tab and a letter", [] { return with_draft("body", "\tx"); }, true},
    {"body with U+0085", [] { return with_draft("body", "x\u0085"); }, false},
    {"body with a bell", [] { return with_draft("body", "x\a"); }, false},
    {"body of 16,384 characters", [] { return with_draft("body", std::string(16'384, 'b')); }, true},
    {"body of 16,385 characters", [] { return with_draft("body", std::string(16'385, 'b')); }, false},
    {"17 blob ids", [] { return with_draft("blob_ids", Json(std::vector<std::string>(17, "blob-" + kHex64))); }, false},
    {"16 repeated blob ids",
     [] { return with_draft("blob_ids", Json(std::vector<std::string>(16, "blob-" + kHex64))); }, true},
    {"blob id in upper case", [] { return with_draft("blob_ids", Json::array({"blob-" + std::string(64, 'A')})); },
     false},
    {"filename of 180 bytes", [] { return with(blob(), "filename", std::string(176, 'n') + ".txt"); }, true},
    {"filename of 181 bytes", [] { return with(blob(), "filename", std::string(177, 'n') + ".txt"); }, false},
    {"filename with a slash", [] { return with(blob(), "filename", "a/b.txt"); }, false},
    {"empty filename", [] { return with(blob(), "filename", ""); }, false},
    {"media type with an empty type", [] { return with(blob(), "mime_type", "/plain"); }, false},
    {"media type with an empty subtype", [] { return with(blob(), "mime_type", "text/"); }, false},
    {"media type with a second slash", [] { return with(blob(), "mime_type", "text/plain/x"); }, false},
    {"media type of 100 bytes", [] { return with(blob(), "mime_type", "a/" + std::string(98, 'b')); }, true},
    {"media type of 101 bytes", [] { return with(blob(), "mime_type", "a/" + std::string(99, 'b')); }, false},
    {"data of 6,990,508 bytes", [] { return with(blob(), "data_base64", std::string(6'990'508, 'A')); }, true},
    {"data of 6,990,509 bytes", [] { return with(blob(), "data_base64", std::string(6'990'509, 'A')); }, false},
    {"data with a non-ASCII byte", [] { return with(blob(), "data_base64", "aGk\xc3\xa9"); }, false},
    {"export format in lower case",
     [] { return Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "eml"}}; }, false},
    {"draft export as JSON",
     [] { return Json{{"action", "outgoing_draft_export"}, {"operation_id", kHex32}, {"format", "JSON"}}; }, false},
    {"legacy export as EML",
     [] { return Json{{"action", "outgoing_legacy_export"}, {"draft_id", "legacy-" + kHex64}, {"format", "EML"}}; },
     false},
    {"legacy id of 63 digits",
     [] { return Json{{"action", "outgoing_legacy_read"}, {"draft_id", "legacy-" + std::string(63, 'a')}}; }, false},
    {"import handle without its prefix",
     [] {
       // The digits are right and only the prefix is wrong: a draft id cannot be passed where an
       // import handle is expected.
       return Json{{"action", "outgoing_legacy_recovery_confirm"},
                   {"handle", "legacy-" + kHex64},
                   {"sha256", kHex64},
                   {"confirm_token", kHex64}};
     },
     false},
    {"confirm token of 63 digits",
     [] {
       // All other fields are valid, so the token, one digit short of 64, is the only reason to
       // refuse.
       return Json{{"action", "outgoing_confirm"},     {"account_id", "gmail-1"},
                   {"generation", kHex64},             {"operation_id", kHex32},
                   {"preview_sha256", kHex64},         {"confirm_token", std::string(63, 'a')}};
     },
     false},
    {"import of an attachment id without its prefix",
     [] {
       // The 64 digits stand without "attachment-", so the prefix is part of the id and is not
       // added for the caller.
       return Json{{"action", "outgoing_blob_import"}, {"account_id", "gmail-1"}, {"generation", kHex64},
                   {"id", "mail-" + kHex64},           {"source_revision", kHex64}, {"attachment_id", kHex64},
                   {"attachment_revision", kHex64}};
     },
     false},
};

TEST(NormalizeOutgoingRequest, CaseTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request is built inside the trace scope, so a failure is reported with the case's name.
    auto checked = normalize_outgoing_request(c.request());
    EXPECT_EQ(checked.has_value(), c.passes);
    // One code for every fault means that the answer does not say which field was wrong. It also
    // means that a case can pass for the wrong reason, so change only one thing per case.
    if (!checked) {
      EXPECT_EQ(checked.error(), "TRANSMIT_OUTGOING_REQUEST_HELD");
    }
  }
}

TEST(OutgoingAnswerHead, OwnerLocalHeadCarriesTheFiveFlags) {
  const Json head = outgoing_answer_head("outgoing_status");
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(head, (Json{{"schema", "TOLVA_TRANSMIT_OUTGOING_V1"},
                        {"ok", true},
                        {"source", "LOCAL_GMAIL"},
                        {"action", "outgoing_status"},
                        {"delivery_available", true}}));
  Json local = owner_local_answer_head("outgoing_drafts");
  // Nine keys are the five of the plain head and four more: owner_local, historical_source,
  // source_current_verified and owner_local_drafts_available. The fifth flag, delivery_available,
  // is already in the plain head and only changes from true to false.
  EXPECT_EQ(local.size(), 9u);
  EXPECT_EQ(local["action"], "outgoing_drafts");
  EXPECT_EQ(local["delivery_available"], false);
  EXPECT_EQ(local["owner_local"], true);
  EXPECT_EQ(local["historical_source"], true);
  EXPECT_EQ(local["source_current_verified"], false);
  EXPECT_EQ(local["owner_local_drafts_available"], true);
}

}  // namespace
}  // namespace tolva::outgoing
