/*
 * Runs whole reads through the dispatcher against a fake mail provider, from the entry checks to
 * the provider pages, cursors and folder lists. w.read gives back the snapshot of a read, while
 * w.answer goes on to the composed JSON answer. One ReadWorld holds the session, the clock and the
 * provider's request log, so the steps of a test depend on what came before: a read shows rows or
 * hands out a cursor, and a later request is judged against them. Several tests clear the log
 * first, to prove that a refusal came before any provider call.
 */
#include <gtest/gtest.h>

#include <regex>

#include "src/base/digest.hpp"
#include "src/gmail/registration.hpp"
#include "src/transmit/read_folders.hpp"
#include "src/transmit/read_pages.hpp"
#include "tests/transmit_read/read_world.hpp"

namespace tolva::transmit {
namespace {

using base::Json;
using tolva::testing::FakeMail;

using testing::ReadWorld;
using testing::text_message;

// Used with regex_match, which has to cover the whole string, so extra text around the 64
// lowercase hex digits fails.
const std::regex kCursorId("cursor-[0-9a-f]{64}");

// Each case breaks one condition of an otherwise acceptable call, so the code it gets back
// identifies the check that stopped it.
TEST(TransmitReadEntry, RefusesBeforeTouchingTheSourceOrTheProvider) {
  ReadWorld w;
  // Well formed, as are the generation and revision below, so the message case is refused for
  // naming the wrong source and not for its shape.
  const std::string unknown_id = "mail-" + std::string(64, 'a');
  const Json stale_message = {{"action", "message"},
                              {"account_id", w.account.id},
                              {"id", unknown_id},
                              {"generation", std::string(64, 'b')},
                              {"source_revision", std::string(64, 'c')}};
  struct Case {
    const char* name;
    std::string key;
    // No value lets the window through; a value is itself the refusal code that the read returns.
    std::optional<std::string> gate;
    std::string label;
    Json request;
    bool setup;
    std::string want;
  };
  const Json inbox = {{"action", "inbox"}};
  // The offset case differs from the composer's own paging, which accepts offset 40 on cached
  // rows: here a page after the first has to be named by a cursor, so a bare offset is refused.
  const Case cases[] = {
      {"empty window key", "", std::nullopt, "main", inbox, true, "TRANSMIT_OUTGOING_WINDOW_HELD"},
      {"window key of 129 bytes", std::string(129, 'k'), std::nullopt, "main", inbox, true,
       "TRANSMIT_OUTGOING_WINDOW_HELD"},
      {"window key with a control character", "main-w1\x85-s1", std::nullopt, "main", inbox, true,
       "TRANSMIT_OUTGOING_WINDOW_HELD"},
      {"hidden window", "main-w1-s1", "TRANSMIT_WINDOW_HIDDEN", "main", inbox, true, "TRANSMIT_WINDOW_HIDDEN"},
      {"another window", "main-w1-s1", std::nullopt, "other", inbox, true, "TRANSMIT_MAIN_WINDOW_REQUIRED"},
      {"unknown action", "main-w1-s1", std::nullopt, "main", Json{{"action", "sync"}}, true, "TRANSMIT_REQUEST_HELD"},
      {"setup not complete", "main-w1-s1", std::nullopt, "main", inbox, false, "TRANSMIT_SETUP_REQUIRED"},
      {"account not saved", "main-w1-s1", std::nullopt, "main",
       Json{{"action", "folders"}, {"account_id", "gmail-" + std::string(64, '0')}}, true,
       "TRANSMIT_ACCOUNT_UNAVAILABLE"},
      {"offset past the first page", "main-w1-s1", std::nullopt, "main", Json{{"action", "inbox"}, {"offset", 40}}, true,
       "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS"},
      {"message of another source", "main-w1-s1", std::nullopt, "main", stale_message, true, "TRANSMIT_SOURCE_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The world is shared by all cases, so the gate is set again and the log emptied each time;
    // otherwise the hidden window would also refuse the cases after it.
    w.world.gate_state->set(c.gate);
    w.world.mail.clear_requests();
    auto read = dispatch_transmit_read(w.world.gmail, c.label, c.request, c.setup, w.context(c.key));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.want);
    EXPECT_EQ(w.provider_requests(), 0u);
  }
}

TEST(TransmitReadEntry, AMessageRequestNeedsARowTheCurrentSourceShowed) {
  ReadWorld w;
  // This reads the inbox, which shows the row to the session and binds the session's scope. It
  // also calls the provider, hence the clearing of the log on the next line.
  Json row = w.inbox_row("msg-plain-0001");
  w.world.mail.clear_requests();
  // The generation is the current one, so in both cases the id or the revision is the sole reason
  // for the refusal.
  const std::string generation = w.session.scope_generation;
  struct Case {
    const char* name;
    Json id;
    Json revision;
    Json account;
  };
  const Case cases[] = {
      {"id never shown", "mail-" + std::string(64, 'e'), row["source_revision"], w.account.id},
      {"another revision", row["id"], std::string(64, 'f'), w.account.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = {{"action", "message"},     {"account_id", c.account}, {"id", c.id},
                    {"generation", generation}, {"source_revision", c.revision}};
    auto read = w.read(request);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "TRANSMIT_SOURCE_CHANGED");
  }
  // Checked after the loop, so it covers both refusals: neither asked the provider whether the
  // message exists.
  EXPECT_EQ(w.provider_requests(), 0u);

  // A connect or disconnect moves the configuration: the row no longer speaks for the source.
  { w.world.gmail->locked.lock_ignoring_poison()->config_generation += 1; }
  // The lock taken to change the configuration was a temporary that ended with its statement, so
  // it is not held during this read. The row itself is genuine and was accepted as shown; what
  // changed is the source behind it.
  auto moved = w.read(w.message_request(row));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "TRANSMIT_SOURCE_CHANGED");
}

TEST(TransmitReadEntry, UnparsableRegistrationIsConfigHeld) {
  // Starts without a saved account, so the text written below is the registration that the read
  // finds.
  ReadWorld w(false);
  const auto path = std::filesystem::path(w.world.dir.path()) / std::string(gmail::kRegistrationFileName);
  tolva::testing::write_file(path, "{not json");
  ::chmod(path.c_str(), 0600);
  // Even the drafts action, which asks for no mail page, depends on a registration that parses.
  auto read = w.read(Json{{"action", "drafts"}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "TRANSMIT_LOCAL_GMAIL_CONFIG_HELD");
}

TEST(TransmitReadPages, InboxAnswersPreviewRowsOfTheProviderPage) {
  ReadWorld w;
  auto answer = w.answer(Json{{"action", "inbox"}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Json& a = *answer;
  ASSERT_EQ(a["messages"].size(), 4u);
  for (const auto& row : a["messages"]) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row.size(), 15u);
    // The source reference is a fixed prefix, the account id, one separator and the provider's
    // message id. Cutting off the first three leaves the id that the digest below is rebuilt from.
    const std::string provider_id = row["source_ref"].get<std::string>().substr(
        std::string("local-gmail-preview:").size() + w.account.id.size() + 1);
    // The account id is part of the hashed text, so the same provider id in two accounts yields
    // two different row ids.
    const std::string digest =
        base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/message/v1|" + w.account.id + "|" + provider_id);
    EXPECT_EQ(row["id"], "mail-" + digest);
    EXPECT_EQ(row["projection_sha256"], digest);
    EXPECT_EQ(row["content_kind"], "GMAIL_PREVIEW_SNIPPET");
    EXPECT_EQ(row["body_available"], false);
    EXPECT_EQ(row["reply_eligible"], false);
    EXPECT_EQ(row["recipient"], "");
    EXPECT_EQ(row["source_revision"], row["message_revision"]);
    // The hash covers the text the row carries, which is the preview snippet and not the full
    // body.
    EXPECT_EQ(row["body_sha256"], base::sha256_hex(row["text"].get<std::string>()));
  }
  // total_cached counts the four rows fetched, and total_is_exact is false because the provider
  // may hold more. The first five keys are those of offset paging; the rest describe the
  // provider's page.
  const Json want_pagination = {{"account_id", nullptr}, {"offset", 0},         {"limit", 40},
                                {"next_offset", nullptr}, {"total_cached", 4},  {"cursor", nullptr},
                                {"next_cursor", nullptr}, {"has_more", false},  {"page_index", 0},
                                {"provider_paged", true}, {"total_is_exact", false}, {"folder", "INBOX"}};
  EXPECT_TRUE(base::json_equal(a["pagination"], want_pagination)) << a["pagination"].dump();
  ASSERT_EQ(a["inventory"].size(), 1u);
  const Json want_inventory = {
      {"account_id", w.account.id},
      {"address", FakeMail::kAddress},
      {"provider", "LOCAL_GMAIL"},
      {"status", "PARTIAL"},
      {"coverage", {{"complete", false}, {"message_count", 4}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}}};
  EXPECT_TRUE(base::json_equal(a["inventory"][0], want_inventory)) << a["inventory"][0].dump();

  // A search without a folder searches all mail.
  auto search = w.read(Json{{"action", "search"}, {"q", "invoice"}});
  ASSERT_TRUE(search.has_value()) << search.error();
  EXPECT_EQ((*search->pagination)["folder"], "ALL");
  ASSERT_EQ(search->rows.size(), 1u);
  EXPECT_EQ(search->rows[0]["subject"], "Invoice 2026-01");
}

TEST(TransmitReadPages, SummaryRevisionIsTheSummaryInFieldOrder) {
  // Field order id, subject, from, date, snippet; quotes and backslashes escaped, other text as UTF-8.
  gmail::InboxSummary summary{"m1", "Hi \"you\"", "a\\b", "d", "x\ny\xC3\xA9"};
  // A fixed digest, not one computed here, so that a change of field order or escaping cannot move
  // both sides together.
  EXPECT_EQ(summary_revision(summary), "62cf800b94f74fa80da32e3e60af6c984834543f57b70cfd63670806b46179bb");
  // The row shows at most 512 characters of the subject, counted as characters, not bytes.
  std::string long_subject;
  // Each é takes two bytes, so 600 of them make 1200 bytes. The cut at 512 characters keeps 1024
  // bytes; a cut at 512 bytes would keep just 256 characters.
  for (int i = 0; i < 600; ++i) long_subject += "\xC3\xA9";
  summary.subject = long_subject;
  EXPECT_EQ(preview_row("gmail-x", summary)["subject"], long_subject.substr(0, 1024));
}

TEST(TransmitReadPages, MoreThanTwoAccountsNeedASelection) {
  ReadWorld w;
  // With the account the world starts with, these two make three, one more than a read without a
  // selection accepts.
  w.world.save_account("second@gmail.com", "refresh-token-2");
  w.world.save_account("third@gmail.com", "refresh-token-3");
  w.world.mail.clear_requests();
  auto all = w.read(Json{{"action", "inbox"}});
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED");
  EXPECT_EQ(w.provider_requests(), 0u);

  auto one = w.read(Json{{"action", "inbox"}, {"account_id", w.account.id}});
  ASSERT_TRUE(one.has_value()) << one.error();
  // All three accounts stay listed although one was read. For the other two, a message count of 0
  // means not fetched, which the reason states, and not an empty mailbox.
  ASSERT_EQ(one->inventory.size(), 3u);
  for (const auto& entry : one->inventory) {
    const bool fetched = entry["account_id"] == w.account.id;
    EXPECT_EQ(entry["coverage"]["reason"], fetched ? "BOUNDED_GMAIL_PREVIEWS_ONLY" : "NOT_FETCHED_IN_THIS_READ");
    EXPECT_EQ(entry["coverage"]["message_count"], fetched ? 4 : 0);
  }
}

TEST(TransmitReadPages, NoSavedAccountAnswersAnEmptyFirstPage) {
  ReadWorld w(false);
  // Naming an account that is not saved is refused, but an inbox read that names none succeeds
  // with an empty page. The pagination is still filled in, so a caller can treat it like any other
  // first page.
  auto read = w.read(Json{{"action", "inbox"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->rows.empty());
  EXPECT_TRUE(read->inventory.empty());
  EXPECT_EQ((*read->pagination)["has_more"], false);
  EXPECT_EQ((*read->pagination)["next_cursor"], nullptr);
  EXPECT_EQ((*read->pagination)["page_index"], 0);
}

TEST(TransmitReadPages, CursorLivesThreeHundredSecondsForItsOwnScopeAndSource) {
  ReadWorld w;
  // With the four messages already in the fake this makes 34, more than one provider page holds,
  // so the first read has to hand out a cursor.
  for (int n = 0; n < 30; ++n) w.world.mail.add_message(text_message("msg-extra-" + std::to_string(n), n));
  const Json inbox = {{"action", "inbox"}, {"account_id", w.account.id}};
  auto first = w.read(inbox);
  ASSERT_TRUE(first.has_value()) << first.error();
  // A reference into the first result, so first has to stay alive and unmoved while page is used.
  const Json& page = *first->pagination;
  EXPECT_EQ(page["page_index"], 0);
  EXPECT_EQ(page["has_more"], true);
  ASSERT_TRUE(page["next_cursor"].is_string());
  const std::string cursor = page["next_cursor"].get<std::string>();
  EXPECT_TRUE(std::regex_match(cursor, kCursorId)) << cursor;
  const std::string generation = source_generation(*first);
  const std::size_t first_rows = first->rows.size();

  // A follow-up repeats the first request and adds the cursor and the generation it was issued
  // under; the cases below change one part of this request at a time.
  Json next = inbox;
  next["cursor"] = cursor;
  next["generation"] = generation;
  auto follow = [&](const Json& request) { return w.read(request); };

  auto second = follow(next);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second->pagination)["page_index"], 1);
  EXPECT_EQ((*second->pagination)["cursor"], cursor);
  // Together with the loop below, this shows that the two pages cover all 34 messages with none
  // left out and none repeated.
  EXPECT_EQ(first_rows + second->rows.size(), 34u);
  for (const auto& row : second->rows) {
    for (const auto& earlier : first->rows) EXPECT_NE(row["id"], earlier["id"]);
  }

  // The same cursor again, at its last valid instant: the same page.
  w.clock->advance(std::chrono::seconds(300) - std::chrono::milliseconds(1));
  // Both steps add up to exactly 300 seconds since the cursor was made, and it is still accepted,
  // so the limit is inclusive. Using a cursor does not use it up either, since this is its second
  // use.
  w.clock->advance(std::chrono::milliseconds(1));
  auto again = follow(next);
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_EQ(again->rows.size(), second->rows.size());
  EXPECT_EQ(again->rows[0]["id"], second->rows[0]["id"]);

  struct Case {
    const char* name;
    std::string key;
    Json value;
    std::string want;
  };
  // These run at the same instant at which the unchanged request has just succeeded, so age cannot
  // be the cause. That matters because a wrong folder and an expired cursor give the same code.
  const Case cases[] = {
      {"another folder", "folder", "SENT", "TRANSMIT_CURSOR_HELD"},
      {"another source generation", "generation", std::string(64, 'a'), "TRANSMIT_SOURCE_CHANGED"},
      {"a cursor never made", "cursor", "cursor-" + std::string(64, '0'), "TRANSMIT_CURSOR_HELD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json request = next;
    // Overwrites a field that is present or adds one that is not: the original request names no
    // folder, so SENT takes it out of the inbox scope the cursor belongs to.
    request[c.key] = c.value;
    auto read = follow(request);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.want);
  }

  // A search is another scope.
  Json search = next;
  search["action"] = "search";
  search["q"] = "Note";
  auto other_scope = follow(search);
  ASSERT_FALSE(other_scope.has_value());
  EXPECT_EQ(other_scope.error(), "TRANSMIT_CURSOR_HELD");

  // One nanosecond past the 300 seconds is enough to refuse. It also shows that the successful
  // reuse above did not extend the cursor's life.
  w.clock->advance(std::chrono::nanoseconds(1));
  auto expired = follow(next);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), "TRANSMIT_CURSOR_HELD");
}

TEST(TransmitReadPages, CursorOfAnEarlierSourceIsRefused) {
  ReadWorld w;
  for (int n = 0; n < 30; ++n) w.world.mail.add_message(text_message("msg-extra-" + std::to_string(n), n));
  const Json inbox = {{"action", "inbox"}, {"account_id", w.account.id}};
  auto first = w.read(inbox);
  ASSERT_TRUE(first.has_value()) << first.error();
  Json next = inbox;
  // The cursor is fresh, as the clock does not move in this test, and the generation is the one it
  // was really issued with. The configuration change that follows makes both outdated, and the
  // refusal names the source rather than the cursor.
  next["cursor"] = (*first->pagination)["next_cursor"];
  next["generation"] = source_generation(*first);
  { w.world.gmail->locked.lock_ignoring_poison()->config_generation += 1; }
  auto read = w.read(next);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "TRANSMIT_SOURCE_CHANGED");
}

TEST(TransmitReadFolders, SystemLabelsUnderOurNamesThenAllAndArchive) {
  ReadWorld w;
  auto read = w.read(Json{{"action", "folders"}, {"account_id", w.account.id}});
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> ids;
  for (const auto& folder : read->folders) {
    EXPECT_EQ(folder["account_id"], w.account.id);
    EXPECT_EQ(folder["read_only"], true);
    // Joins id, name and source into one string, so a single comparison checks the content and the
    // order of the list.
    ids.push_back(folder["id"].get<std::string>() + "=" + folder["name"].get<std::string>() + "/" +
                  folder["source"].get<std::string>());
  }
  // The fake lists its labels in byte order; UNREAD and CATEGORY_* are not offered.
  const std::vector<std::string> want = {
      "PROVIDER_DRAFTS=Gmail drafts/GOOGLE_SYSTEM_LABEL", "IMPORTANT=Important/GOOGLE_SYSTEM_LABEL",
      "INBOX=Inbox/GOOGLE_SYSTEM_LABEL",                  "SENT=Sent/GOOGLE_SYSTEM_LABEL",
      "SPAM=Spam/GOOGLE_SYSTEM_LABEL",                    "STARRED=Starred/GOOGLE_SYSTEM_LABEL",
      "TRASH=Trash/GOOGLE_SYSTEM_LABEL",                  "ALL=All mail/NATIVE_READ_CATEGORY",
      "ARCHIVE=Archive/NATIVE_READ_CATEGORY"};
  // The order follows the provider's label ids, not the ids shown: DRAFT sorts ahead of IMPORTANT,
  // so PROVIDER_DRAFTS comes first. ALL and ARCHIVE are not provider labels and are appended after
  // them.
  EXPECT_EQ(ids, want);
  // Listing folders reads no messages, so the inventory must not suggest that any were fetched.
  for (const auto& entry : read->inventory) EXPECT_EQ(entry["coverage"]["reason"], "NOT_FETCHED_IN_THIS_READ");
}

TEST(TransmitReadFolders, LabelsAnswerRules) {
  struct Case {
    const char* name;
    // The JSON array as the provider would send it; the loop wraps it in the surrounding object.
    std::string labels;
    std::string want;  // folder ids joined by ",", or the refusal
  };
  const Case cases[] = {
      {"user label and unknown system label skipped",
       R"([{"id":"INBOX","type":"system","name":"INBOX"},{"id":"Label_1","type":"user","name":"Mine"},)"
       R"({"id":"CATEGORY_SOCIAL","type":"system","name":"CATEGORY_SOCIAL"}])",
       "INBOX,ALL,ARCHIVE"},
      {"empty list", "[]", "ALL,ARCHIVE"},
      {"drafts label", R"([{"id":"DRAFT","type":"system","name":"DRAFT"}])", "PROVIDER_DRAFTS,ALL,ARCHIVE"},
      {"known label of user type", R"([{"id":"INBOX","type":"user","name":"INBOX"}])", "TRANSMIT_FOLDERS_HELD"},
      {"known label twice",
       R"([{"id":"SENT","type":"system","name":"SENT"},{"id":"SENT","type":"system","name":"SENT"}])",
       "TRANSMIT_FOLDERS_HELD"},
      {"label without an id", R"([{"type":"system","name":"x"}])", "TRANSMIT_FOLDERS_HELD"},
      {"name with a control character", R"([{"id":"SPAM","type":"system","name":"S\u0085"}])",
       "TRANSMIT_FOLDERS_HELD"},
      {"name of 129 bytes", R"([{"id":"SPAM","type":"system","name":")" + std::string(129, 's') + R"("}])",
       "TRANSMIT_FOLDERS_HELD"},
  };
  ReadWorld w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the labels answer of the previous case before the next one is set.
    w.world.mail.clear_faults();
    w.world.mail.set_fault(FakeMail::Route::Labels, {.body = R"({"labels":)" + c.labels + "}"});
    auto read = w.read(Json{{"action", "folders"}});
    std::string got;
    if (!read) {
      got = read.error();
    } else {
      // The separator is left out while got is still empty, which gives a form such as
      // "INBOX,ALL,ARCHIVE" without a leading comma.
      for (const auto& folder : read->folders) got += (got.empty() ? "" : ",") + folder["id"].get<std::string>();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TransmitReadFolders, FolderLabelMapsOnlyTheOfferedLabels) {
  EXPECT_EQ(folder_label("DRAFT"), std::make_pair(std::string("PROVIDER_DRAFTS"), std::string("Gmail drafts")));
  EXPECT_EQ(folder_label("INBOX"), std::make_pair(std::string("INBOX"), std::string("Inbox")));
  EXPECT_FALSE(folder_label("UNREAD"));
  // The lookup is case-sensitive, so "inbox" is treated like a label that is not offered.
  EXPECT_FALSE(folder_label("inbox"));
}

}  // namespace
}  // namespace tolva::transmit
