/*
 * Tests of how answers from the mail provider are checked and how requests to it are written. They
 * follow an answer from the raw HTTP result through JSON parsing to tokens, message ids, page
 * cursors and preview rows, and cover the forms, folder queries and send bodies that go out. Most
 * tests are tables whose cases sit on both sides of a limit, and refusals are compared with fixed
 * texts or codes. Nothing here uses the network: the inputs are built in memory.
 */
#include "src/gmail/provider_answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"

namespace tolva::gmail {
namespace {

using base::Json;

// The scope identifiers as the provider documents them, written out so a wrong constant shows.
const std::string kRead = "https://www.googleapis.com/auth/gmail.readonly";
const std::string kSend = "https://www.googleapis.com/auth/gmail.send";

// The text must be valid JSON, because the result is dereferenced without a check. Malformed
// bodies are tested through read_json_answer instead.
Json parse_answer(const std::string& text) { return *base::parse_general_json(text); }

// Limits the cases pin down: expires_in is a whole number from 1 to 86400, and an access token has
// 1 to 8192 bytes. The fraction 3600.0 and the string "3600" are refused although their value
// would fit.
TEST(TokenAnswer, EachRuleAcceptsOrRefusesTheAnswer) {
  const std::string pair = kRead + " " + kSend;
  struct Case {
    const char* name;
    // An exchange must bring a refresh token and a scope, while a refresh may leave out both. What
    // a refresh does bring is still checked: a null refresh token or a scope with just the read
    // identifier is refused.
    TokenCall call;
    std::string body;
    bool accepted;
  };
  // Adds the outer braces, so a case lists members and the array case has to bypass this helper.
  auto answer = [](std::string members) { return "{" + members + "}"; };
  // The raw literal ends just after the opening quote of the scope value; `pair` follows, and the
  // last piece closes the quote.
  const std::string base_exchange = R"("access_token":"ya29.a","refresh_token":"1//r","token_type":"Bearer",)"
                                    R"("expires_in":3599,"scope":")" + pair + "\"";
  // Scope identifiers may come in either order with several spaces between them, but a tab, a
  // repeated identifier or a third one refuses the answer. In the tab case the doubled backslash
  // leaves a JSON escape, so the tab appears after parsing.
  const Case kCases[] = {
      {"full exchange answer", TokenCall::Exchange, answer(base_exchange), true},
      {"token_type in upper case", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"BEARER","expires_in":1,"scope":")" + pair + "\""),
       true},
      {"token_type mac", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"mac","expires_in":1,"scope":")" + pair + "\""),
       false},
      {"token_type missing", TokenCall::Refresh, answer(R"("access_token":"a","expires_in":10)"), false},
      {"expires_in as a fraction", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":3600.0)"), false},
      {"expires_in 0", TokenCall::Refresh, answer(R"("access_token":"a","token_type":"Bearer","expires_in":0)"), false},
      {"expires_in 86400", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":86400)"), true},
      {"expires_in 86401", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":86401)"), false},
      {"expires_in negative", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":-5)"), false},
      {"expires_in as a string", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":"3600")"), false},
      {"refresh without scope", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":3599)"), true},
      {"exchange without scope", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":3599)"), false},
      {"exchange without refresh token", TokenCall::Exchange,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":3599,"scope":")" + pair + "\""), false},
      {"refresh token not a string", TokenCall::Refresh,
       answer(R"("access_token":"a","refresh_token":7,"token_type":"Bearer","expires_in":3599)"), false},
      {"refresh token null", TokenCall::Refresh,
       answer(R"("access_token":"a","refresh_token":null,"token_type":"Bearer","expires_in":3599)"), false},
      {"access token missing", TokenCall::Refresh, answer(R"("token_type":"Bearer","expires_in":3599)"), false},
      {"access token empty", TokenCall::Refresh,
       answer(R"("access_token":"","token_type":"Bearer","expires_in":3599)"), false},
      {"access token with a space", TokenCall::Refresh,
       answer(R"("access_token":"a b","token_type":"Bearer","expires_in":3599)"), false},
      {"access token of 8192 bytes", TokenCall::Refresh,
       answer(R"("access_token":")" + std::string(8192, 'x') + R"(","token_type":"Bearer","expires_in":3599)"), true},
      {"access token of 8193 bytes", TokenCall::Refresh,
       answer(R"("access_token":")" + std::string(8193, 'x') + R"(","token_type":"Bearer","expires_in":3599)"), false},
      {"refresh token with a non-ASCII byte", TokenCall::Refresh,
       answer(R"("access_token":"a","refresh_token":"r\u00e9","token_type":"Bearer","expires_in":3599)"), false},
      {"scope send first, two spaces, then read", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":1,"scope":")" + kSend +
              "  " + kRead + "\""),
       true},
      {"scope with a third identifier", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":1,"scope":")" + pair +
              " openid\""),
       false},
      {"scope with read twice", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":1,"scope":")" + kRead +
              " " + kRead + "\""),
       false},
      {"scope with only read, on a refresh", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":1,"scope":")" + kRead + "\""), false},
      {"scope not a string", TokenCall::Refresh,
       answer(R"("access_token":"a","token_type":"Bearer","expires_in":1,"scope":["x"])"), false},
      {"scope with a tab", TokenCall::Exchange,
       answer(R"("access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":1,"scope":")" + kRead +
              "\\t" + kSend + "\""),
       false},
      {"an array", TokenCall::Refresh, "[]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case, since parse_token_response empties the value it is given.
    Json value = parse_answer(c.body);
    auto response = parse_token_response(value, c.call);
    // EXPECT and not ASSERT, so that the check for leftover token text below still runs when the
    // outcome is wrong.
    EXPECT_EQ(response.has_value(), c.accepted);
    if (!response) {
      // Each refusal gives the same text, so the error does not tell which rule failed; the trace
      // name does.
      EXPECT_EQ(response.error(), kTokensUnusable);
    }
    // Whatever the outcome, no token text stays behind in the parsed answer.
    EXPECT_TRUE(value.is_null());
  }
}

TEST(TokenAnswer, AcceptedAnswerCarriesBothTokensAndWhetherAScopeCame) {
  // Written with a lower-case token type and the send scope first, to show that an accepted answer
  // need not be in the usual form.
  Json with_scope = parse_answer(R"({"access_token":"ya29.x","refresh_token":"1//y","token_type":"bearer",)"
                          R"("expires_in":3599,"scope":")" + kSend + " " + kRead + "\"}");
  auto exchanged = parse_token_response(with_scope, TokenCall::Exchange);
  ASSERT_TRUE(exchanged) << exchanged.error();
  EXPECT_EQ(exchanged->access_token.value(), "ya29.x");
  ASSERT_TRUE(exchanged->refresh_token);
  EXPECT_EQ(exchanged->refresh_token->value(), "1//y");
  EXPECT_TRUE(exchanged->scope_returned);

  // The id_token member is not one the parser asks for, and it does not stop the answer from being
  // accepted.
  Json plain = parse_answer(R"({"access_token":"ya29.z","token_type":"Bearer","expires_in":60,"id_token":"j"})");
  auto refreshed = parse_token_response(plain, TokenCall::Refresh);
  ASSERT_TRUE(refreshed) << refreshed.error();
  // A missing refresh token gives an empty optional, not an error, so a caller can tell "none
  // sent" from a new one.
  EXPECT_FALSE(refreshed->refresh_token);
  EXPECT_FALSE(refreshed->scope_returned);
}

// The cases fix the order of the checks: no answer, then the status, then a cut or capped body,
// then the JSON. Statuses 400, 401, 500 and 503 count as unreachable, while 302 and 204 ask for a
// reconnect; the bodies that get parsed here all come with status 200.
TEST(AnswerReader, StatusesBodiesAndLimitsGiveTheirTexts) {
  struct Case {
    const char* name;
    Result<base::HttpResponse> outcome;
    std::string want;  // empty: a value
  };
  auto answer = [](long status, std::string body) {
    base::HttpResponse a;
    a.status = status;
    a.body = std::move(body);
    return Result<base::HttpResponse>(std::move(a));
  };
  base::HttpResponse capped;
  capped.status = 200;
  // The body is left empty on purpose. An empty 200 body alone gives kProviderUnsupported, so
  // getting kProviderTooMuch shows that the flag is looked at before parsing.
  capped.body_capped = true;
  base::HttpResponse broken;
  broken.status = 200;
  broken.body_failure = "Transferred a partial file";
  // Keeps the body failure of `broken` under status 503. The expected text is the one for the
  // status, so the status is judged before the body.
  base::HttpResponse broken_error = broken;
  broken_error.status = 503;
  const Case kCases[] = {
      {"no answer", fail("Couldn't connect to server"), std::string(kProviderUnreachable)},
      {"400", answer(400, "{}"), std::string(kProviderUnreachable)},
      {"401", answer(401, "{}"), std::string(kProviderUnreachable)},
      {"500", answer(500, "{}"), std::string(kProviderUnreachable)},
      {"cut body of an error status", broken_error, std::string(kProviderUnreachable)},
      {"302", answer(302, ""), std::string(kProviderReconnect)},
      {"204", answer(204, ""), std::string(kProviderReconnect)},
      {"cut body", broken, std::string(kProviderUnreadable)},
      {"over the limit", capped, std::string(kProviderTooMuch)},
      {"not JSON", answer(200, "<html>"), std::string(kProviderUnsupported)},
      {"two values", answer(200, "{} {}"), std::string(kProviderUnsupported)},
      {"empty body", answer(200, ""), std::string(kProviderUnsupported)},
      {"one value", answer(200, R"({"a":[1,2]})"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The body must be one JSON value and nothing more: "{} {}" is refused although both halves
    // are valid.
    auto value = read_json_answer(c.outcome);
    if (c.want.empty()) {
      EXPECT_TRUE(value) << value.error();
    } else {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.want);
    }
  }
}

TEST(TokenForm, FieldsKeepTheirOrderAndArePercentEncoded) {
  // The code value holds characters that would break a form if sent as they are: a bare & would
  // start a new field and a bare + would be read as a space. They become %26 and %2B, the space
  // becomes %20 and not a plus, and dots and hyphens stay.
  auto form = token_form({{"grant_type", "authorization_code"},
                          {"client_id", "1-a.apps.googleusercontent.com"},
                          {"code", "4/0A b+c&d=e"},
                          {"redirect_uri", "http://127.0.0.1:5000/"}});
  EXPECT_EQ(form.value(),
            "grant_type=authorization_code&client_id=1-a.apps.googleusercontent.com&code=4%2F0A%20b%2Bc%26d%3De"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F");
}

// Two steps are tested together: folder_query turns a folder name and a search into a query, and
// folder_list_parameters turns that into request parameters.
TEST(FolderQueryTable, EachFolderAsksForItsLabelQueryAndSpamTrash) {
  struct Case {
    const char* folder;
    const char* search;
    // Compared as a vector, so the order of the parameters counts as well as their values.
    std::vector<std::pair<std::string, std::string>> want;  // without a cursor
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // An empty search adds no q, except for ARCHIVE, which has no label and is described by
  // exclusions in q. Its search is put in parentheses: without them, in "bill OR tax -in:inbox",
  // the exclusion might not cover both alternatives. Spam and trash also need includeSpamTrash,
  // which comes after q.
  const Case kCases[] = {
      {"INBOX", "", P{{"maxResults", "20"}, {"labelIds", "INBOX"}}},
      {"INBOX", "from:ada", P{{"maxResults", "20"}, {"labelIds", "INBOX"}, {"q", "from:ada"}}},
      {"SENT", "", P{{"maxResults", "20"}, {"labelIds", "SENT"}}},
      {"STARRED", "x", P{{"maxResults", "20"}, {"labelIds", "STARRED"}, {"q", "x"}}},
      {"IMPORTANT", "", P{{"maxResults", "20"}, {"labelIds", "IMPORTANT"}}},
      {"SPAM", "", P{{"maxResults", "20"}, {"labelIds", "SPAM"}, {"includeSpamTrash", "true"}}},
      {"TRASH", "old", P{{"maxResults", "20"}, {"labelIds", "TRASH"}, {"q", "old"}, {"includeSpamTrash", "true"}}},
      {"PROVIDER_DRAFTS", "", P{{"maxResults", "20"}, {"labelIds", "DRAFT"}}},
      {"ALL", "", P{{"maxResults", "20"}}},
      {"ALL", "bill", P{{"maxResults", "20"}, {"q", "bill"}}},
      {"ARCHIVE", "", P{{"maxResults", "20"}, {"q", "-in:inbox -in:spam -in:trash"}}},
      {"ARCHIVE", "bill OR tax", P{{"maxResults", "20"}, {"q", "(bill OR tax) -in:inbox -in:spam -in:trash"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " / " + c.search);
    auto query = folder_query(c.folder, c.search);
    // Must stop the test on failure, because the query is dereferenced right after.
    ASSERT_TRUE(query);
    EXPECT_EQ(folder_list_parameters(*query, std::nullopt), c.want);
    auto with_cursor = c.want;
    // The cursor goes last and changes nothing else, so one query serves the first page and the
    // following ones.
    with_cursor.emplace_back("pageToken", "tok");
    EXPECT_EQ(folder_list_parameters(*query, std::string("tok")), with_cursor);
  }
  // Names are matched exactly, including case. The provider's own label DRAFT is not a folder
  // name; that folder is called PROVIDER_DRAFTS.
  for (const char* unknown : {"inbox", "DRAFT", "DRAFTS", "", "CATEGORY_SOCIAL"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(folder_query(unknown, ""));
  }
}

// The folder rule is applied again to each fetched message, by its labels, and does not rely on
// the list request alone.
TEST(FolderQueryTable, FetchedMessagesAreKeptByTheFolderRule) {
  struct Case {
    const char* folder;
    std::vector<std::string> labels;
    bool kept;
  };
  // A label folder keeps messages that carry its label, whatever else they carry. ALL drops spam
  // and trash even when INBOX is present too, and ARCHIVE drops inbox, spam and trash, so a
  // message with just a user label stays.
  const Case kCases[] = {
      {"INBOX", {"INBOX", "UNREAD"}, true},
      {"INBOX", {"UNREAD"}, false},
      {"PROVIDER_DRAFTS", {"DRAFT"}, true},
      {"PROVIDER_DRAFTS", {"SENT"}, false},
      {"SPAM", {"SPAM"}, true},
      {"ALL", {}, true},
      {"ALL", {"INBOX"}, true},
      {"ALL", {"TRASH"}, false},
      {"ALL", {"SPAM", "INBOX"}, false},
      {"ARCHIVE", {"Label_7"}, true},
      {"ARCHIVE", {"INBOX"}, false},
      {"ARCHIVE", {"SPAM"}, false},
      {"ARCHIVE", {"TRASH"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.labels.size()));
    // The empty header array is needed: a kept message without one is refused for its shape, and
    // the label rule could not be seen.
    Json metadata = {{"id", "m1"}, {"labelIds", c.labels}, {"payload", {{"headers", Json::array()}}}};
    auto row = page_row(metadata, "m1", *folder_query(c.folder, ""));
    ASSERT_TRUE(row) << row.error();
    // There are two layers: the outer result fails on a malformed answer, and the inner optional
    // is empty when the message does not belong in the folder.
    EXPECT_EQ(row->has_value(), c.kept);
  }
}

TEST(FolderPageShape, ListAnswersGiveIdsOrTheHeldCode) {
  struct Case {
    const char* name;
    std::string list;
    std::string want;  // empty: accepted
    // Left at 0 in the refused cases, where it is not read.
    std::size_t ids = 0;
  };
  std::string twenty, twenty_one;
  // Builds both lists in one pass: m0 to m19 go into both, and m20 into the longer one alone. The
  // ids differ, so the list of twenty-one is refused for its length and not for a repeated id.
  // Twenty is also the maxResults that the folder queries ask for.
  for (int i = 0; i < 21; ++i) {
    std::string element = R"({"id":"m)" + std::to_string(i) + R"("})";
    if (i < 20) twenty += (i ? "," : "") + element;
    twenty_one += (i ? "," : "") + element;
  }
  const std::string held(kPreviewHeld);
  // A missing messages member is an empty page, not an error, while a member of the wrong type is
  // refused. A repeated id refuses the list instead of being dropped, and an id may have up to 128
  // characters.
  const Case kCases[] = {
      {"no messages member", "{}", "", 0},
      {"empty list", R"({"messages":[]})", "", 0},
      {"twenty", R"({"messages":[)" + twenty + "]}", "", 20},
      {"twenty-one", R"({"messages":[)" + twenty_one + "]}", held},
      {"not an array", R"({"messages":{"id":"a"}})", held},
      {"repeated id", R"({"messages":[{"id":"a"},{"id":"a"}]})", held},
      {"id with a dot", R"({"messages":[{"id":"a.b"}]})", held},
      {"empty id", R"({"messages":[{"id":""}]})", held},
      {"id of 128", R"({"messages":[{"id":")" + std::string(128, 'a') + R"("}]})", "", 1},
      {"id of 129", R"({"messages":[{"id":")" + std::string(129, 'a') + R"("}]})", held},
      {"id a number", R"({"messages":[{"id":5}]})", held},
      {"element a string", R"({"messages":["a"]})", held},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Works on parsed JSON, so these cases are about the shape of the answer and not its syntax.
    auto ids = page_message_ids(parse_answer(c.list));
    if (c.want.empty()) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(ids->size(), c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), c.want);
    }
  }
}

// A token equal to the cursor just used would fetch the same page again without end, so it is held
// like a malformed one.
TEST(FolderPageShape, NextPageTokenMustBeUsableAndNew) {
  struct Case {
    const char* name;
    std::string list;
    // The token with which the current page was asked for; empty for the first page.
    std::optional<std::string> cursor;
    bool held;
  };
  const Case kCases[] = {
      {"absent", "{}", std::nullopt, false},
      {"new token", R"({"nextPageToken":"t2"})", std::string("t1"), false},
      {"same as the cursor", R"({"nextPageToken":"t1"})", std::string("t1"), true},
      {"empty", R"({"nextPageToken":""})", std::nullopt, true},
      {"4096 characters", R"({"nextPageToken":")" + std::string(4096, 'k') + "\"}", std::nullopt, false},
      {"4097 characters", R"({"nextPageToken":")" + std::string(4097, 'k') + "\"}", std::nullopt, true},
      {"4096 two-byte characters", R"({"nextPageToken":")" + [] {
         // The lambda is called on the spot and gives 4096 two-byte characters. That is 8192
         // bytes, yet it is accepted: the limit counts characters, and 4097 one-byte characters
         // are refused.
         std::string s;
         for (int i = 0; i < 4096; ++i) s += "\u00e9";
         return s;
       }() + "\"}",
       std::nullopt, false},
      {"control character", R"({"nextPageToken":"a\nb"})", std::nullopt, true},
      {"a number", R"({"nextPageToken":7})", std::nullopt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // In the control character case the raw literal holds a JSON escape, so the text parses and
    // the newline appears in the decoded token.
    auto token = next_page_token(parse_answer(c.list), c.cursor);
    // An absent token is a success as well: it means that there is no further page, not that the
    // answer is bad.
    EXPECT_EQ(!token.has_value(), c.held);
    if (!token) {
      EXPECT_EQ(token.error(), kCursorHeld);
    }
  }
}

// Two codes are told apart: kPreviewHeld for a wrong id or a missing or misshapen payload, and
// kFoldersHeld for labels that cannot be used.
TEST(FolderPageShape, MetadataOfAnotherIdOrWithoutHeadersOrWithBadLabelsIsRefused) {
  const auto inbox = *folder_query("INBOX", "");
  struct Case {
    const char* name;
    Json metadata;
    std::string want;
  };
  // The smallest payload that passes, shared by the cases that are about something else.
  const Json headers = {{"headers", Json::array()}};
  // The label limits: 1000 entries pass and 1001 do not, and a label of 129 bytes is too long. The
  // 1000 labels are all the same word, so repeats are allowed and the count alone decides.
  const Case kCases[] = {
      {"another id", {{"id", "m2"}, {"labelIds", {"INBOX"}}, {"payload", headers}}, std::string(kPreviewHeld)},
      {"no id", {{"labelIds", {"INBOX"}}, {"payload", headers}}, std::string(kPreviewHeld)},
      {"no payload", {{"id", "m1"}, {"labelIds", {"INBOX"}}}, std::string(kPreviewHeld)},
      {"headers an object", {{"id", "m1"}, {"labelIds", {"INBOX"}}, {"payload", {{"headers", Json::object()}}}},
       std::string(kPreviewHeld)},
      {"labels not an array", {{"id", "m1"}, {"labelIds", "INBOX"}, {"payload", headers}}, std::string(kFoldersHeld)},
      {"a label not a string", {{"id", "m1"}, {"labelIds", {"INBOX", 3}}, {"payload", headers}},
       std::string(kFoldersHeld)},
      {"a label of 129 bytes", {{"id", "m1"}, {"labelIds", {"INBOX", std::string(129, 'L')}}, {"payload", headers}},
       std::string(kFoldersHeld)},
      {"a label with a control character", {{"id", "m1"}, {"labelIds", {"INBOX", "a\x7f"}}, {"payload", headers}},
       std::string(kFoldersHeld)},
      {"1001 labels", {{"id", "m1"}, {"labelIds", Json(std::vector<std::string>(1001, "INBOX"))}, {"payload", headers}},
       std::string(kFoldersHeld)},
      {"1000 labels", {{"id", "m1"}, {"labelIds", Json(std::vector<std::string>(1000, "INBOX"))}, {"payload", headers}},
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto row = page_row(c.metadata, "m1", inbox);
    if (c.want.empty()) {
      EXPECT_TRUE(row) << row.error();
    } else {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error(), c.want);
    }
  }
  // A message the folder leaves out is left out before its headers are looked at.
  auto left_out = page_row({{"id", "m1"}, {"labelIds", {"SENT"}}}, "m1", inbox);
  // This message has no payload, which the table above refuses for a message in the inbox. Success
  // here shows that the label rule comes first.
  ASSERT_TRUE(left_out) << left_out.error();
  EXPECT_FALSE(*left_out);
}

TEST(PreviewText, RowTextsAreCleanedAndCutByCharacters) {
  std::string long_subject;
  // 600 characters make 1200 bytes. The subject is cut to 512 characters, which are 1024 bytes; a
  // cut at 512 bytes would keep just 256 of them.
  for (int i = 0; i < 600; ++i) long_subject += "\u00fc";  // two bytes each
  // Header names are matched without regard to case and the first match wins, so the second
  // subject is ignored. The Date value is a number, which gives an empty text and does not refuse
  // the row.
  Json metadata = {{"id", "m1"},
                   {"labelIds", {"INBOX"}},
                   {"snippet", std::string(1030, 's')},
                   {"payload",
                    {{"headers",
                      {{{"name", "SUBJECT"}, {"value", long_subject}},
                       {{"name", "subject"}, {"value", "second subject"}},
                       {{"name", "From"}, {"value", "Ada\t<ada@example.org>\n"}},
                       {{"name", "Date"}, {"value", 5}}}}}}};
  auto row = page_row(metadata, "m1", *folder_query("INBOX", ""));
  // Checks both layers, the result and the optional inside it, before the double dereference
  // below.
  ASSERT_TRUE(row && *row);
  const InboxSummary& summary = **row;
  EXPECT_EQ(*base::scalar_count(summary.subject), 512u);
  EXPECT_EQ(summary.subject.size(), 1024u);
  // The tab and the newline are removed and not replaced by a space, so the name and the bracket
  // end up side by side.
  EXPECT_EQ(summary.from, "Ada<ada@example.org>");
  EXPECT_EQ(summary.date, "");
  EXPECT_EQ(summary.snippet, std::string(1024, 's'));

  struct Case {
    const char* name;
    Json value;
    // Counted in characters that are kept: three newlines followed by "abcd" with a maximum of 3
    // give "abc", not an empty text.
    std::size_t max;
    std::string want;
  };
  // The literal with DEL is split in two because b is a hex digit and would otherwise be read as
  // part of the escape.
  const Case kCases[] = {
      {"tab and newline dropped", "a\tb\nc", 512, "abc"},
      {"C1 control dropped", "x\u0085y\u009fz", 512, "xyz"},
      {"DEL dropped", "a\x7f" "b", 512, "ab"},
      {"controls do not count against the length", "\n\n\nabcd", 3, "abc"},
      {"non-ASCII kept whole", "\u6771\u4eac\u304b\u3089", 3, "\u6771\u4eac\u304b"},
      {"not a string", 17, 512, ""},
      {"null", nullptr, 512, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_preview_text(&c.value, c.max), c.want);
  }
  // A null pointer gives an empty text, as a JSON null does, so a caller may pass on a lookup that
  // found nothing.
  EXPECT_EQ(clean_preview_text(nullptr, 10), "");
}

TEST(SendBody, SizeAndThreadRulesAndTheWrittenForm) {
  // Standard base64 of these seven bytes is "aGVsbG8/Pg==". The expected form has an underscore
  // for the slash and no padding, which is the URL-safe alphabet.
  auto body = send_body("hello?>", std::string("thr-1_A"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->value(), R"({"raw":"aGVsbG8_Pg","threadId":"thr-1_A"})");
  auto without = send_body("a", std::nullopt);
  ASSERT_TRUE(without);
  // Without a thread the member is left out altogether and not written as null.
  EXPECT_EQ(without->value(), R"({"raw":"YQ"})");

  const std::string held(kSendPayloadHeld);
  // An empty thread id is refused and not taken as "no thread"; std::nullopt is the way to say
  // that. The other two ids break the character and length rules tested below in ProviderIds.
  for (const auto& [name, raw, thread] : std::vector<std::tuple<const char*, std::string, std::optional<std::string>>>{
           {"empty message", "", std::nullopt},
           {"empty thread id", "a", std::string()},
           {"thread id with a slash", "a", std::string("t/1")},
           {"thread id of 129", "a", std::string(129, 't')}}) {
    SCOPED_TRACE(name);
    auto refused = send_body(raw, thread);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), held);
  }
}

TEST(ProviderIds, CharacterAndLengthRules) {
  EXPECT_TRUE(is_provider_id("18c4-AZ_az09"));
  // 128 is the limit when no second argument is given.
  EXPECT_TRUE(is_provider_id(std::string(128, 'a')));
  EXPECT_FALSE(is_provider_id(std::string(129, 'a')));
  // The second argument replaces the default limit, so an id of 1024 characters passes here and
  // 1025 do not.
  EXPECT_TRUE(is_provider_id(std::string(1024, 'a'), 1024));
  EXPECT_FALSE(is_provider_id(std::string(1025, 'a'), 1024));
  // Letters, digits, hyphen and underscore are what the accepted ids above use. The percent sign
  // is refused too, so an id that is already percent-encoded does not pass.
  for (const char* bad : {"", "a b", "a/b", "a%2F", "a.b", "\u00e9", "a?b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_provider_id(bad));
  }
}

// The same rule that the token answers depend on, tested here on the bare scope text.
TEST(ScopeCheck, ExactlyTheReadAndSendScopes) {
  struct Case {
    std::string scope;
    bool ok;
  };
  // Spaces separate the identifiers, and extra ones at the ends or between them are ignored. A
  // comma or a newline does not separate, so such a text is one unknown identifier. Read given
  // twice does not make up for the missing send.
  const Case kCases[] = {
      {kRead + " " + kSend, true},  {kSend + " " + kRead, true},   {" " + kRead + "   " + kSend + " ", true},
      {kRead, false},               {kRead + " " + kRead, false},  {kRead + " " + kSend + " x", false},
      {"", false},                  {kRead + "," + kSend, false},  {kRead + "\n" + kSend, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(scope_grants_read_and_send(c.scope), c.ok);
  }
}

}  // namespace
}  // namespace tolva::gmail
