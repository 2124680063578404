// The local client state and the local drafts commands.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "src/channel/channel_folders.hpp"
#include "src/house_client/unix_private.hpp"
#include "tests/house_commands/house_commands_support.hpp"

namespace tolva::testing {

using app::app_state_command;
using app::app_state_job;
using app::discard_draft_command;
using app::discard_draft_job;
using app::poll_pairing_job;
using app::save_draft_command;
using app::save_draft_job;
using channel::build_is_lite;

namespace {

namespace fs = std::filesystem;

// The state is read by calling the job directly. Tests that care about the executor or the lock
// answer call the command instead.
class AppStateTest : public HouseCommandsTest {
 protected:
  // Read from the store because the id belongs to this installation, and the byte-for-byte answer
  // below has to contain it.
  std::string device_id() {
    return with_desktop([](house::Desktop& d) { return d.store().device_id; });
  }
  Json state() { return app_state_job(handle_); }
};

// Compares the whole text, so an added, renamed or missing member fails here even if the other
// tests do not look at it.
TEST_F(AppStateTest, FreshInstallAnswersTheUnpairedStateByteForByte) {
  if (build_is_lite()) GTEST_SKIP() << "the client member below is the free channel's";
  // The members are in alphabetical order, which puts the device id between core_build and drafts;
  // a new member has to be written in at its sorted place.
  const std::string want =
      R"({"approval_code":null,"client":{"app_id":"home.brask.tolva.free","authority_writer":"EXISTING_LOCAL_HOUSE",)"
      R"("channel":"free","jev_cloud_enabled":false,"jev_default_mode":"SHADOW","starts_authority_service":false},)"
      R"("conn":"Unpaired","core_build":false,"device_id":")" +
      device_id() + R"(","drafts":[],"house_fingerprint":null,"house_id":null,"house_url":null})";
  auto answer = app_state_command(handle_, executor_);
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(compact(answer.value), want);
  // The answer comes from local data alone, without asking the House.
  EXPECT_TRUE(fake_.requests().empty());
}

// The connection word is derived from three stored fields, and the rows fix which one wins when
// several are set.
TEST_F(AppStateTest, ConnFollowsTheLocalRule) {
  struct Case {
    const char* name;
    bool revoked;
    bool credential;
    bool pairing;
    const char* want;
  };
  // Revocation is looked at first, then the credential, then the pairing id. So a device that
  // holds a credential and starts another pairing still counts as connected, and a revoked one
  // stays revoked with or without a credential.
  const Case kCases[] = {
      {"nothing stored", false, false, false, "Unpaired"},
      {"pairing id only", false, false, true, "Pairing"},
      {"credential", false, true, false, "Connected"},
      {"credential wins over a new pending pairing", false, true, true, "Connected"},
      {"revoked wins over a credential", true, true, false, "Revoked"},
      {"revoked without credential", true, false, true, "Revoked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All three fields are written for every row, since the desktop is shared and a value from the
    // row before would otherwise carry over.
    with_desktop([&](house::Desktop& d) {
      d.store_for_test().revoked = c.revoked;
      // An empty object is enough, because the rule asks whether a credential is present and not
      // what it contains.
      d.store_for_test().credential = c.credential ? std::optional<Json>(Json::object()) : std::nullopt;
      d.store_for_test().pairing_id = c.pairing ? std::optional<std::string>("pair-1") : std::nullopt;
      return 0;
    });
    EXPECT_EQ(state()["conn"], c.want);
  }
}

// Walks one device through a pending pairing and a refusal, reading the state on both sides of the
// poll.
TEST_F(AppStateTest, FollowsPairingApprovalAndRefusal) {
  begin_pairing();
  Json pending = state();
  EXPECT_EQ(pending["conn"], "Pairing");
  EXPECT_EQ(pending["approval_code"], "482913");
  EXPECT_EQ(pending["house_url"], fake_.url());
  EXPECT_EQ(pending["house_id"], FakeHouse::kHouseId);
  EXPECT_EQ(pending["house_fingerprint"], fake_.fingerprint());

  // Queued before the poll so that the next poll receives the refusal.
  fake_.push_poll(FakePoll::Refused);
  // The "Degraded" here belongs to the answer of the failed poll. It is not stored: the state read
  // just after says "Unpaired".
  EXPECT_EQ(compact(poll_pairing_job(handle_)),
            R"({"conn":"Degraded","error":"REFUSED: The owner refused this device","ok":false})");
  Json refused = state();
  EXPECT_EQ(refused["conn"], "Unpaired");
  // The refusal ends the pairing and clears its code, but the address and fingerprint of the House
  // stay known, as the next two checks show.
  EXPECT_TRUE(refused["approval_code"].is_null());
  EXPECT_EQ(refused["house_url"], fake_.url());
  EXPECT_EQ(refused["house_fingerprint"], fake_.fingerprint());
  // The state was read twice by now, yet one request is recorded, so the reads added none of their
  // own.
  EXPECT_TRUE(fake_.requests().size() == 1) << "app_state itself asks the House nothing";
}

// The approval code is of use while the owner has yet to decide, so it must be gone once the
// device is connected.
TEST_F(AppStateTest, ConnectedAfterApprovalWithoutCode) {
  connect();
  Json connected = state();
  EXPECT_EQ(connected["conn"], "Connected");
  EXPECT_TRUE(connected["approval_code"].is_null());
}

TEST_F(AppStateTest, UnreadableDraftsGiveAnEmptyListAndNothingElseChanges) {
  // This is valid JSON but an object and not a list, so the failure comes from the shape of the
  // content and not from the parser.
  const std::string damaged = R"({"not":"a list"})";
  write_file(tmp_ / "app" / "drafts.json", damaged);
  ::testing::internal::CaptureStderr();
  Json answer = state();
  // Read a second time so that the log check below can tell one message per reason from one
  // message per call.
  Json again = state();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer["drafts"], Json::array());
  EXPECT_EQ(answer["conn"], "Unpaired");
  EXPECT_EQ(again, answer);
  // The reason reaches the log once, and the owner's file is left for repair.
  const std::string line = "BRASK.TOLVA: local drafts could not be read (";
  // The first search must succeed before the next line uses its position: that line searches again
  // from one character further on and expects to find nothing.
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged once per reason:\n" << log;
  EXPECT_EQ(read_file(tmp_ / "app" / "drafts.json"), damaged);
}

// Goes through the command, whose value carries the lock failure in place of the usual state.
TEST_F(AppStateTest, PoisonedLockAnswersTheLockFailure) {
  poison_house_lock();
  EXPECT_EQ(compact(app_state_command(handle_, executor_).value), kLockFailure);
}

// ---------------------------------------------------------------------------------------------------
// Drafts

class DraftsTest : public HouseCommandsTest {
 protected:
  // The same file that the state command reads, so a test can damage it or compare its bytes
  // directly.
  fs::path drafts_file() const { return tmp_ / "app" / "drafts.json"; }
  Json save(const std::string& text) { return save_draft_job(text, handle_); }
  Json discard(const std::string& id) { return discard_draft_job(id, handle_); }
};

// Text is stored exactly as given: empty and white-space drafts are accepted, and nothing is
// trimmed or merged.
TEST_F(DraftsTest, SaveAppendsADraftThatComesLast) {
  for (const std::string text : {"", "hello", "hello", "   \n\t"}) {
    Json answer = save(text);
    ASSERT_EQ(answer["ok"], true) << compact(answer);
    const Json& last = answer["drafts"].back();
    EXPECT_EQ(last["text"], text);
    EXPECT_EQ(last["state"], "LOCAL_DRAFT_NOT_SENT");
    EXPECT_TRUE(base::is_json_integer(last["saved_at"]));
    const std::string id = last["client_msg_id"];
    // The id is 16 lowercase hex digits, the form the discard tests use for an id that no draft
    // has.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Reads the list back through the state command, which shows that the drafts were stored and not
  // merely returned by the save.
  Json listed = app_state_job(handle_)["drafts"];
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1]["text"], "hello");
  EXPECT_EQ(listed[2]["text"], "hello");
  EXPECT_NE(listed[1]["client_msg_id"], listed[2]["client_msg_id"]) << "two saves of one text are two drafts";
  EXPECT_TRUE(fake_.requests().empty()) << "drafts never reach the House";
}

// The rows run in order against one file, and each depends on what the row before it left.
TEST_F(DraftsTest, DiscardRemovesTheFirstMatchOnly) {
  // Holds four elements: two drafts with the same id, one whose id is a number and one that is not
  // an object. The last two are there to show that a discard steps over them without failing and
  // without dropping them.
  write_file(drafts_file(),
             R"([{"client_msg_id":"aaaa","text":"one"},{"client_msg_id":7,"text":"number id"},)"
             R"({"client_msg_id":"aaaa","text":"two"},"loose element"])");
  struct Case {
    const char* name;
    std::string id;
    bool removed;
    std::size_t left;
  };
  // The count goes from 4 to 3 to 2 as the two "aaaa" drafts leave one at a time, then stays at 2.
  // Finding no match is still a success, with removed set to false.
  const Case kCases[] = {
      {"first of two equal ids", "aaaa", true, 3},
      {"second of two equal ids", "aaaa", true, 2},
      {"id no draft carries any more", "aaaa", false, 2},
      {"a number id is never matched by text", "7", false, 2},
      {"ids compare byte for byte", "AAAA", false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json answer = discard(c.id);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["removed"], c.removed);
    EXPECT_EQ(answer["drafts"].size(), c.left);
  }
  // A discard that matches nothing still returns the current list, so it can serve here to read
  // what is left.
  EXPECT_EQ(compact(discard("aaaa")["drafts"]), R"([{"client_msg_id":7,"text":"number id"},"loose element"])");
}

TEST_F(DraftsTest, DiscardOfAnUnknownIdLeavesTheFileAlone) {
  // With no drafts file at all, the discard answers like an empty list instead of reporting a read
  // error.
  EXPECT_EQ(compact(discard("0011223344556677")), R"({"drafts":[],"ok":true,"removed":false})");
  EXPECT_FALSE(fs::exists(drafts_file())) << "no file is created for nothing removed";

  save("kept");
  // The struct keyword is needed because the function stat has the same name and hides the type.
  struct ::stat before {};
  ASSERT_EQ(::stat(drafts_file().c_str(), &before), 0);
  const std::string bytes = read_file(drafts_file());
  Json answer = discard("0011223344556677");
  EXPECT_EQ(answer["removed"], false);
  EXPECT_EQ(answer["drafts"].size(), 1u);
  struct ::stat after {};
  ASSERT_EQ(::stat(drafts_file().c_str(), &after), 0);
  EXPECT_EQ(read_file(drafts_file()), bytes);
  // Equal bytes would not reveal a rewrite with the same content. The inode changes if a new file
  // is renamed into place, and the modification time changes if the file is written where it
  // stands.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was not replaced";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The id in a save's answer must be the stored one, since that is what a caller passes back to
// discard the draft.
TEST_F(DraftsTest, SavedDraftCanBeDiscardedByItsId) {
  const std::string id = save("to send")["drafts"].back()["client_msg_id"];
  EXPECT_EQ(compact(discard(id)), R"({"drafts":[],"ok":true,"removed":true})");
}

TEST_F(DraftsTest, MalformedFileFailsBothCommandsAndStaysUnchanged) {
  const std::string object = R"({"client_msg_id":"aaaa"})";
  write_file(drafts_file(), object);
  // Both commands run before the loop body starts, in the order written, so the check of the file
  // after the loop covers the two of them.
  for (Json answer : {save("x"), discard("aaaa")}) {
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["conn"], "Degraded");
    // Compares the fixed beginning and leaves the detail after it open.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("LOCAL: invalid drafts.json: ")) << compact(answer);
  }
  EXPECT_EQ(read_file(drafts_file()), object);
  // The same file makes the commands fail but gives the state an empty list, so damaged drafts do
  // not block the rest of the state.
  EXPECT_EQ(app_state_job(handle_)["drafts"], Json::array());
}

// A save that would push drafts.json past the bounded read limit would leave every draft unreadable: it is
// refused with the read's own error before anything is written, and the drafts already there stay listed.
TEST_F(DraftsTest, ASaveThatWouldPassTheReadLimitIsRefusedAndTheDraftsStayListed) {
  // Written out as one complete draft in compact form, so that its length is known and the text
  // alone fills the space that remains.
  const std::string head = R"([{"client_msg_id":"0000000000000000","saved_at":1,"state":"LOCAL_DRAFT_NOT_SENT","text":")";
  const std::string tail = R"("}])";
  std::string at_limit = head;
  // Head, filler and tail together come to exactly the read limit. The file can still be read,
  // while one more draft of any length would take it over.
  at_limit.append(house::kPrivateReadLimit - head.size() - tail.size(), 'a');
  at_limit += tail;
  write_file(drafts_file(), at_limit);

  EXPECT_EQ(compact(save("kept message")),
            R"({"conn":"Degraded","error":"LOCAL: private record exceeds bounded read limit","ok":false})");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts as long as the read limit.
  EXPECT_TRUE(read_file(drafts_file()) == at_limit);
  const Json listed = app_state_job(handle_)["drafts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["client_msg_id"], "0000000000000000");
}

// A poisoned lock refuses the one command that meets it, then clears: each command here meets a fresh poison.
TEST_F(DraftsTest, APoisonedLockWritesNothing) {
  poison_house_lock();
  EXPECT_EQ(compact(save_draft_command("x", handle_, executor_).value), kLockFailure);
  poison_house_lock();
  EXPECT_EQ(compact(discard_draft_command("x", handle_, executor_).value), kLockFailure);
  // Checked after both commands, so neither may have created the file before it met the lock.
  EXPECT_FALSE(fs::exists(drafts_file()));
}

// The other draft tests call the jobs directly; this one takes the commands through the executor
// and expects the same answers.
TEST_F(DraftsTest, CommandsAnswerThroughTheBlockingPool) {
  auto saved = save_draft_command("via body", handle_, executor_);
  ASSERT_TRUE(saved.resolved);
  EXPECT_EQ(saved.value["drafts"].back()["text"], "via body");
  const std::string id = saved.value["drafts"].back()["client_msg_id"];
  auto discarded = discard_draft_command(id, handle_, executor_);
  EXPECT_EQ(compact(discarded.value), R"({"drafts":[],"ok":true,"removed":true})");
}

}  // namespace
}  // namespace tolva::testing
