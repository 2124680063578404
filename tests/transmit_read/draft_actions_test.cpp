/*
 * Exercises saving, listing and discarding reply drafts, both through their answers and through
 * the folder and file they leave on disk. Each test builds a new ReadWorld, so no draft carries
 * over from one test to the next. A save needs a message opened first, because the request copies
 * that message's id and source revision along with the session's current generation. Refusals are
 * checked by their exact error string, and a damaged store must be refused before the mail
 * provider is contacted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "src/transmit/native_drafts.hpp"
#include "tests/transmit_read/read_world.hpp"

namespace tolva::transmit {
namespace {

using base::Json;
using tolva::testing::FakeMail;

using testing::ReadWorld;

std::filesystem::path drafts_folder(const ReadWorld& w) {
  return std::filesystem::path(w.world.dir.path()) / "transmit-native-drafts";
}

// Copies id and source_revision from the opened message, so the save is tied to exactly the
// revision that was shown. The generation is a separate parameter so that a test can pass a stale
// one.
Json save_request(const Json& message, const std::string& generation, const std::string& text) {
  return Json{{"action", "draft_save"},
              {"id", message["id"]},
              {"generation", generation},
              {"source_revision", message["source_revision"]},
              {"subject", "Re: Hello"},
              {"text", text}};
}

TEST(TransmitDrafts, FirstReadMakesThePrivateDraftsFolderAndFindsNoDrafts) {
  ReadWorld w;
  // Without this check, a folder that already existed would let the mode checks below pass without
  // the read having made it.
  ASSERT_FALSE(std::filesystem::exists(drafts_folder(w)));
  auto drafts = w.answer(Json{{"action", "drafts"}});
  ASSERT_TRUE(drafts.has_value()) << drafts.error();
  EXPECT_EQ((*drafts)["drafts"], Json::array());
  EXPECT_EQ((*drafts)["ok"], true);
  EXPECT_EQ((*drafts)["generation"], w.session.scope_generation);
  struct stat status {};
  // lstat does not follow symbolic links, so a link pointing at a directory would fail the S_ISDIR
  // check.
  ASSERT_EQ(::lstat(drafts_folder(w).c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700
  // with none of them set.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // Listing may make the folder but not the file; the tests expect the file only after a save.
  EXPECT_FALSE(std::filesystem::exists(drafts_folder(w) / "transmit-drafts-v1.json"));
}

TEST(TransmitDrafts, AKeptDraftIsBoundToItsMessageAndDiscarded) {
  ReadWorld w;
  Json message = w.open_message("msg-plain-0001");
  ASSERT_TRUE(message.is_object());
  ASSERT_EQ(message["reply_eligible"], true);

  auto saved = w.answer(save_request(message, w.session.scope_generation, "Thank you.\nSee you"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const Json draft = (*saved)["draft"];
  // Pins the number of fields, so one added or dropped fails here even if no line below names it.
  EXPECT_EQ(draft.size(), 23u);
  EXPECT_EQ(draft["state"], "UNSENT");
  EXPECT_EQ(draft["text"], "Thank you.\nSee you");
  EXPECT_EQ(draft["recipient"], "ada@example.org");
  EXPECT_FALSE(draft.contains("attachments"));
  EXPECT_FALSE(draft.contains("reply_eligible"));

  // A later drafts read binds the stored draft to the message it answers, read again from the provider.
  auto listed = w.answer(Json{{"action", "drafts"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["drafts"].size(), 1u);
  EXPECT_TRUE(base::json_equal((*listed)["drafts"][0], draft)) << (*listed)["drafts"][0].dump();

  // Saving again over the same message revision replaces the draft.
  auto again = w.answer(save_request(message, w.session.scope_generation, "Thanks!"));
  ASSERT_TRUE(again.has_value()) << again.error();
  listed = w.answer(Json{{"action", "drafts"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["drafts"].size(), 1u);
  EXPECT_EQ((*listed)["drafts"][0]["text"], "Thanks!");

  // Unlike a save, a discard carries only the message id, with no generation or revision.
  auto discarded = w.answer(Json{{"action", "draft_discard"}, {"id", message["id"]}});
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_TRUE(base::json_equal(*discarded, Json{{"ok", true}, {"delivery_available", false}, {"drafts_available", true}}));
  listed = w.answer(Json{{"action", "drafts"}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["drafts"], Json::array());
}

TEST(TransmitDrafts, SavesRefusedForWhatTheSessionDoesNotShow) {
  ReadWorld w;
  Json message = w.open_message("msg-plain-0001");
  ASSERT_TRUE(message.is_object());
  Json preview_only = w.open_message("msg-html-0002");  // no Message-ID: not reply-eligible
  ASSERT_TRUE(preview_only.is_object());
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  // Built after both messages are opened, so the generation is the one in force after the last
  // open. The discard case relies on the two saves before it being refused; had the first one
  // stored a draft, there would be something to discard.
  const Case cases[] = {
      {"stale generation", save_request(message, std::string(64, 'a'), "x"), "TRANSMIT_SOURCE_CHANGED"},
      {"message cannot be replied to", save_request(preview_only, w.session.scope_generation, "x"),
       "TRANSMIT_SOURCE_CHANGED"},
      {"discard of a draft never kept", Json{{"action", "draft_discard"}, {"id", message["id"]}},
       "TRANSMIT_SOURCE_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = w.answer(c.request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
}

TEST(TransmitDrafts, AMalformedStoredDraftRefusesTheReadBeforeAnyProviderCall) {
  ReadWorld w;
  Json message = w.open_message("msg-plain-0001");
  ASSERT_TRUE(message.is_object());
  // Starting from a real save leaves the repeated entry as the only thing wrong with the file's
  // content.
  ASSERT_TRUE(w.answer(save_request(message, w.session.scope_generation, "kept")).has_value());

  // The same draft twice in the file.
  const auto file = drafts_folder(w) / "transmit-drafts-v1.json";
  auto bytes = tolva::testing::read_file(file);
  auto document = base::parse_strict_value(bytes);
  ASSERT_TRUE(document.has_value());
  (*document)["drafts"].push_back((*document)["drafts"][0]);
  tolva::testing::write_file(file, base::compact_json(*document));
  ::chmod(file.c_str(), 0600);

  // Forgets the requests made while opening and saving, so the zero below counts the drafts read
  // alone.
  w.world.mail.clear_requests();
  auto read = w.read(Json{{"action", "drafts"}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "TRANSMIT_STORED_DRAFT_HELD");
  EXPECT_EQ(w.provider_requests(), 0u);
}

}  // namespace
}  // namespace tolva::transmit
