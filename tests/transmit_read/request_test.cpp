/*
 * Runs a table of Transmit requests through validate_transmit_request and checks which ones it
 * accepts. Well-formed samples are built from constants of 64 hex digits, and most refused rows
 * come from breaking one thing in an otherwise good request, so that a row fails for a single
 * reason. A refusal has to carry kRequestHeld whatever the cause, so the error can't tell two
 * causes apart and the row name in the trace is what identifies a failing case.
 */
#include "src/transmit/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolva::transmit {
namespace {

using base::Json;

const std::string kHex(64, 'a');
// F is the highest hex digit, so this value tests upper case at the edge of the range; the row
// that uses 'g' sits one letter past it.
const std::string kUpperHex(64, 'F');
// Must stay below kHex: objects at namespace scope in one file are initialised in the order they
// are defined, and this one copies kHex while it is being built.
const std::string kId = "mail-" + kHex;
const std::string kCursor = "cursor-" + kHex;
const std::string kAttachment = "attachment-" + kHex;

// Builds text whose length is counted in units and not in bytes. 128 times "é" is 128 characters
// but 256 bytes in UTF-8, so an accepted row built this way shows that the limit counts
// characters; a byte count would refuse it.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Takes the base by value, so the shared samples stay as they were for the next row. A null in the
// changes means "remove this key", so this helper can't produce a request that holds a null.
Json with(Json base, const Json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      // Erasing a key the object doesn't have does nothing, so a misspelt key here would leave the
      // sample valid and the row would fail on its expected result.
      base.erase(key);
    } else {
      // Adds the key when the base lacks it and overwrites it otherwise, which lets one call both
      // change the action and add the keys that go with it.
      base[key] = value;
    }
  }
  return base;
}

TEST(TransmitRequest, AcceptsOnlyTheActionsKeysAndValuesOfItsTable) {
  const Json message = {{"action", "message"}, {"account_id", "gmail-1"}, {"id", kId}, {"generation", kHex},
                        {"source_revision", kHex}};
  // Keeps the account, id, generation and source revision of the message, replaces its action, and
  // adds the two attachment keys. A change to the message sample therefore changes this one too.
  const Json attachment = with(message, {{"action", "attachment"}, {"attachment_id", kAttachment},
                                         {"attachment_revision", kHex}});
  // Has no account_id on purpose: a row further down adds one and expects a refusal, since a draft
  // is saved without naming an account.
  const Json save = {{"action", "draft_save"}, {"id", kId}, {"generation", kHex}, {"source_revision", kHex},
                     {"text", "Thanks!"}, {"subject", "Re: hi"}};
  const Json search = {{"action", "search"}, {"q", "boiler"}};
  struct Case {
    const char* name;
    Json request;
    bool ok;
  };
  // Limits are tested from both sides. For the offset, 100,000 is 2,500 steps of 40 and passes;
  // 100,040 is also a multiple of 40 but lies past the maximum, and 60 is in range but no
  // multiple. 40.0 equals 40 in value and is refused because JSON holds it as a floating-point
  // number. The cursor and the generation are accepted as a pair only, and never beside an offset.
  const Case kCases[] = {
      // actions and key sets
      {"inbox, bare", {{"action", "inbox"}}, true},
      {"inbox, every key but the cursor pair", {{"action", "inbox"}, {"account_id", "a"}, {"offset", 40}, {"folder", "SPAM"}}, true},
      {"folders", {{"action", "folders"}, {"account_id", "a"}}, true},
      {"drafts", {{"action", "drafts"}}, true},
      {"drafts with an account", {{"action", "drafts"}, {"account_id", "a"}}, false},
      {"draft_discard", {{"action", "draft_discard"}, {"id", kId}}, true},
      {"draft_discard without id", {{"action", "draft_discard"}}, false},
      {"sync", {{"action", "sync"}}, false},
      {"outgoing action", {{"action", "outgoing_prepare"}}, false},
      {"action not a string", {{"action", 1}}, false},
      {"no action", {{"account_id", "a"}}, false},
      {"not an object", Json::array({"inbox"}), false},
      {"unknown key", {{"action", "inbox"}, {"extra", true}}, false},
      {"folders with offset", {{"action", "folders"}, {"offset", 0}}, false},
      // account_id
      {"account of 128 characters", {{"action", "inbox"}, {"account_id", repeat("é", 128)}}, true},
      {"account of 129 characters", {{"action", "inbox"}, {"account_id", std::string(129, 'a')}}, false},
      {"empty account", {{"action", "inbox"}, {"account_id", ""}}, false},
      {"account with a control", {{"action", "inbox"}, {"account_id", "a\x7f"}}, false},
      {"account not a string", {{"action", "inbox"}, {"account_id", 5}}, false},
      // offset
      {"offset 0", {{"action", "inbox"}, {"offset", 0}}, true},
      {"offset 40", {{"action", "inbox"}, {"offset", 40}}, true},
      {"offset 100,000", {{"action", "inbox"}, {"offset", 100'000}}, true},
      {"offset 40.0", {{"action", "inbox"}, {"offset", 40.0}}, false},
      {"offset -40", {{"action", "inbox"}, {"offset", -40}}, false},
      {"offset 100,040", {{"action", "inbox"}, {"offset", 100'040}}, false},
      {"offset 60", {{"action", "inbox"}, {"offset", 60}}, false},
      {"offset as text", {{"action", "inbox"}, {"offset", "40"}}, false},
      // folder
      {"folder PROVIDER_DRAFTS", {{"action", "search"}, {"q", "x"}, {"folder", "PROVIDER_DRAFTS"}}, true},
      {"folder in lower case", {{"action", "inbox"}, {"folder", "inbox"}}, false},
      {"unknown folder", {{"action", "inbox"}, {"folder", "DRAFTS"}}, false},
      // cursor and generation
      {"cursor with generation", {{"action", "inbox"}, {"cursor", kCursor}, {"generation", kHex}}, true},
      {"cursor of upper-case hex", {{"action", "inbox"}, {"cursor", "cursor-" + kUpperHex}, {"generation", kUpperHex}}, true},
      {"cursor without generation", {{"action", "inbox"}, {"cursor", kCursor}}, false},
      {"generation without cursor", {{"action", "inbox"}, {"generation", kHex}}, false},
      {"cursor with offset", {{"action", "inbox"}, {"cursor", kCursor}, {"generation", kHex}, {"offset", 0}}, false},
      {"cursor of 63 digits", {{"action", "inbox"}, {"cursor", kCursor.substr(1)}, {"generation", kHex}}, false},
      {"cursor with another prefix", {{"action", "inbox"}, {"cursor", "mail-" + kHex}, {"generation", kHex}}, false},
      {"generation not hex", {{"action", "inbox"}, {"cursor", kCursor}, {"generation", std::string(64, 'g')}}, false},
      // q
      {"search", search, true},
      {"search without q", {{"action", "search"}}, false},
      {"search of white space", with(search, {{"q", " \t\u3000"}}), false},
      {"search of 2,048 characters", with(search, {{"q", repeat("ü", 2'048)}}), true},
      {"search of 2,049 characters", with(search, {{"q", std::string(2'049, 'q')}}), false},
      {"search holding U+0085", with(search, {{"q", "a\u0085b"}}), false},
      {"search holding a line feed", with(search, {{"q", "a\nb"}}), false},
      // message and attachment
      {"message", message, true},
      {"message of upper-case hex", with(message, {{"id", "mail-" + kUpperHex}, {"generation", kUpperHex}}), true},
      {"message without account", with(message, {{"account_id", nullptr}}), false},
      {"message without source revision", with(message, {{"source_revision", nullptr}}), false},
      {"message with a short id", with(message, {{"id", kId.substr(1)}}), false},
      {"message id with another prefix", with(message, {{"id", "mail_" + kHex}}), false},
      {"message with offset", with(message, {{"offset", 0}}), false},
      {"attachment", attachment, true},
      {"attachment without its revision", with(attachment, {{"attachment_revision", nullptr}}), false},
      {"attachment id with a message prefix", with(attachment, {{"attachment_id", kId}}), false},
      {"attachment without account", with(attachment, {{"account_id", nullptr}}), false},
      // draft_save
      {"draft_save", save, true},
      {"draft text with tabs and line breaks", with(save, {{"text", "a\tb\r\nc"}}), true},
      {"draft text of 16,384 characters", with(save, {{"text", repeat("€", 16'384)}}), true},
      {"draft text of 16,385 characters", with(save, {{"text", std::string(16'385, 't')}}), false},
      {"draft text of white space", with(save, {{"text", " \n "}}), false},
      {"draft text with a control", with(save, {{"text", "a\x01"}}), false},
      {"empty subject", with(save, {{"subject", ""}}), true},
      {"subject with a line feed", with(save, {{"subject", "a\nb"}}), false},
      {"subject of 513 characters", with(save, {{"subject", std::string(513, 's')}}), false},
      {"draft_save without subject", with(save, {{"subject", nullptr}}), false},
      {"draft_save with account", with(save, {{"account_id", "a"}}), false},
      {"draft_save with a bad generation", with(save, {{"generation", kHex + "0"}}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = validate_transmit_request(c.request);
    // A plain EXPECT lets the loop go on, so one run reports every row that is wrong.
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // Checked on any refusal, including one that the row did not expect, so a wrong code shows
      // up beside the wrong result.
      EXPECT_EQ(got.error(), kRequestHeld);
    }
  }
}

}  // namespace
}  // namespace tolva::transmit
