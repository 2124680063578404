// Opening the engine: owner binding, recovery of interrupted sends, the session claim, and the
// once-only slot.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "src/outgoing/owner_views.hpp"
#include "src/outgoing/send.hpp"
#include "tests/outgoing/engine_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Puts raw bytes at `path` without going through the journal's own writer, so a test can plant a
// file that writer would not produce: a foreign owner, a malformed session, half a record or an
// edited one.
void write_private(const fs::path& path, const std::string& bytes) {
  // The mode passed to open counts only when the file is created, and the umask can narrow it; the
  // chmod at the end sets 0600 for a file that was already there too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(path.c_str(), 0600);
}

std::string read_bytes(const fs::path& path) { return compose::read_file(path); }

// Writes the record of `operation_id` in `state` as a send would, through the journal's own writer.
void set_state(OutgoingEngine& engine, const std::string& operation_id, DeliveryState state) {
  // The read and the write below share this one lock, so the record cannot change between them for
  // anyone who also takes it.
  auto lock = lock_engine_journal(engine);
  ASSERT_TRUE(lock) << lock.error();
  auto stored = read_operation_record(engine.record_binding(), *lock, operation_id + ".json");
  ASSERT_TRUE(stored) << stored.error();
  stored->record.state = state;
  // The hash that came with the read goes back as the expected one, which ties the write to
  // exactly the bytes that were just read.
  ASSERT_TRUE(write_operation_record(engine.record_binding(), *lock, stored->record, stored->sha256,
                                     CustodyGuard::none()));
}

// The counting source makes the random session id predictable, so the id and the file that claims
// the session can be compared with fixed text.
TEST_F(EngineTest, OpenBindsTheOwnerAndClaimsTheSession) {
  CountingRandom random;
  auto engine = open_engine(random);
  ASSERT_TRUE(engine);
  // The journal stores a hash of the prefixed binding, not the binding itself, so changing the
  // prefix would make every existing journal look like another owner's.
  EXPECT_EQ(engine->owner_id(), sha256_hex("TOLVA_OUTGOING_OWNER_V1|" + kBinding));
  // The first 16 bytes drawn are 0 to 15, written as 32 lower-case hex digits.
  EXPECT_EQ(engine->session_id(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(read_bytes(journal_ / ".outgoing-owner-v1"), engine->owner_id());
  EXPECT_EQ(read_bytes(journal_ / ".outgoing-session-v1"), engine->session_id());
  EXPECT_TRUE(lock_engine_journal(*engine));
}

TEST_F(EngineTest, OwnerBindingRule) {
  struct Case {
    const char* name;
    std::string binding;
    bool accepted;
  };
  // The limit counts characters, not bytes: 510 letters and two two-byte letters are 512
  // characters in 514 bytes and pass, while 513 one-byte letters fail. U+0085 is a control
  // character outside ASCII, so a check of the ASCII range alone would let it through.
  const Case kCases[] = {
      {"512 characters", std::string(510, 'o') + "éé", true},
      {"513 characters", std::string(513, 'o'), false},
      {"empty", "", false},
      {"a tab", "owner\tone", false},
      {"U+0085", "owner\u0085", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto engine = OutgoingEngine::open(journal_.string(), c.binding, base::system_random(), clock_);
    if (c.accepted) {
      EXPECT_TRUE(engine) << engine.error();
      // An accepted open leaves the folder bound to that owner. Removing the file frees the folder
      // for the next case, which uses another binding.
      fs::remove(journal_ / ".outgoing-owner-v1");
    } else {
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error(), "INVALID_NATIVE_OWNER");
    }
  }
}

TEST_F(EngineTest, AnotherOwnersJournalIsRefusedAndLeftAlone) {
  // Sixty-four hex digits have the form of an owner id but are not the hash of `kBinding`, so this
  // is refused as another owner's journal and not as a damaged file.
  write_private(journal_ / ".outgoing-owner-v1", std::string(64, '9'));
  auto engine = OutgoingEngine::open(journal_.string(), kBinding, base::system_random(), clock_);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "JOURNAL_OWNER_CHANGED");
  // The owner is checked before the session is claimed; in the other order a refused open would
  // already have replaced the real owner's session.
  EXPECT_FALSE(fs::exists(journal_ / ".outgoing-session-v1"));
  EXPECT_EQ(read_bytes(journal_ / ".outgoing-owner-v1"), std::string(64, '9'));
}

TEST_F(EngineTest, AMalformedSessionFileFailsTheOpen) {
  // One digit short, upper-case digits, and a correct id followed by a newline: the file must hold
  // exactly 32 lower-case hex digits and nothing else.
  const std::string kBad[] = {std::string(31, 'a'), std::string(32, 'A'), std::string(32, 'a') + "\n"};
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad);
    write_private(journal_ / ".outgoing-session-v1", bad);
    // This entry point takes the Gmail folder and finds `outgoing-v1` inside it. The folder check
    // returns no message, which means it passed, so the failure comes from the session file.
    auto engine = open_outgoing_engine(
        {gmail_.string(), kBinding, [](const std::string&) { return std::optional<std::string>(); }},
        base::system_random(), clock_);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "TRANSMIT_OUTGOING_JOURNAL_SESSION_CUSTODY");
  }
}

TEST_F(EngineTest, OpeningTheSlotNeedsAnOwnerAndCreatesAPrivateFolder) {
  // The fixture has already made `outgoing-v1` in its own folder, so a second Gmail folder is
  // needed to see whether the open creates it.
  const fs::path other = temp_ / "gmail-2";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  auto no_check = [](const std::string&) { return std::optional<std::string>(); };

  auto no_owner = open_outgoing_engine({other.string(), std::nullopt, no_check});
  ASSERT_FALSE(no_owner);
  EXPECT_EQ(no_owner.error(), "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED");
  EXPECT_FALSE(fs::exists(other / "outgoing-v1")) << "no folder without an owner";

  // The text returned by the folder check reaches the caller unchanged as the error.
  auto refused = open_outgoing_engine(
      {other.string(), kBinding, [](const std::string&) { return std::optional<std::string>("Your Gmail setup folder needs review."); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Your Gmail setup folder needs review.");

  auto unchecked = open_outgoing_engine({other.string(), kBinding, nullptr});
  ASSERT_FALSE(unchecked) << "a folder nobody checked is never used";

  auto opened = open_outgoing_engine({other.string(), kBinding, no_check});
  ASSERT_TRUE(opened) << opened.error();
  struct stat st {};
  ASSERT_EQ(::stat((other / "outgoing-v1").c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the mode must
  // be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(EngineTest, TheSlotOpensOnceForConcurrentCallersAndKeepsAFailure) {
  OutgoingEngineSlot slot;
  std::atomic<int> opens{0};
  const OutgoingEngineSlot::Opener opener = [&]() -> Result<std::shared_ptr<OutgoingEngine>> {
    ++opens;
    return OutgoingEngine::open(journal_.string(), kBinding, base::system_random(), clock_);
  };
  // Each thread writes only its own element and the vector is never resized meanwhile, so the
  // results need no lock. They are read after the joins.
  std::vector<std::shared_ptr<OutgoingEngine>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto engine = slot.get_or_open(opener);
      if (engine) got[i] = *engine;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opens.load(), 1);
  // Sharing one engine matters because a second open of the same folder would take the session and
  // stop the first engine.
  for (const auto& engine : got) EXPECT_EQ(engine, got[0]);

  OutgoingEngineSlot failed;
  auto first = failed.get_or_open([] { return Result<std::shared_ptr<OutgoingEngine>>(std::unexpected("TRANSMIT_OUTGOING_X")); });
  // This opener would succeed if it were called, so getting the first error back shows that the
  // slot kept the failure.
  auto second = failed.get_or_open(opener);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "TRANSMIT_OUTGOING_X") << "a failed open is never retried";
}

TEST_F(EngineTest, ARecordLeftSendingBecomesUnknownInterruptedAtTheNextOpen) {
  auto first = open_engine();
  const auto sending = prepare(*first);
  const auto sent = prepare(*first);
  const auto kept = prepare(*first);
  set_state(*first, sending.operation_id, DeliveryState::SENDING);
  // Despite its name, `sent` is put into ABANDONED: a finished state that the next open must leave
  // alone.
  set_state(*first, sent.operation_id, DeliveryState::ABANDONED);

  // Opening again is what settles the interrupted record; nothing else touches the journal between
  // the state changes and the listing.
  auto second = open_engine();
  auto gate = this->gate();
  auto rows = list_operations(*second, *gate);
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, OperationStatus> by_id;
  // Operation ids are random, so rows are looked up by id and not by their place in the list.
  for (const auto& row : *rows) by_id[row.receipt.operation_id] = row;
  EXPECT_EQ(by_id[sending.operation_id].receipt.state, DeliveryState::UNKNOWN);
  EXPECT_EQ(by_id[sending.operation_id].receipt.reason, FailureReason::INTERRUPTED);
  EXPECT_FALSE(by_id[sending.operation_id].receipt.provider_message_id);
  EXPECT_EQ(by_id[sent.operation_id].receipt.state, DeliveryState::ABANDONED);
  EXPECT_EQ(by_id[kept.operation_id].receipt.state, DeliveryState::PREPARED);

  // The earlier process's PREPARED operation is still a saved draft, but its token is dead.
  EXPECT_TRUE(read_saved_draft(*second, kept.operation_id, *gate));
  EXPECT_TRUE(export_operation(*second, kept.operation_id, ExportFormat::EML, *gate));
  // The window, account and preview hash are the ones prepared, and one second of the 300 has
  // passed. What differs is the engine's session, and that alone makes the old token fail.
  auto confirm = confirm_operation(*second, kept.operation_id, kept.preview_sha256, kept.confirm_token, binding_for(),
                                   compose::kCreatedAt + 1, live());
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "CONFIRMATION_BINDING_OR_EXPIRY");
}

// A write stopped before its rename leaves its temporary: part of a record under ".tmp-" and 32 hex digits.
// It is a leftover, never a record, and it stays: the next open, the listing and later writes pass over it.
TEST_F(EngineTest, ALeftoverTemporaryStaysAndNothingReadsIt) {
  auto first = open_engine();
  const auto op = prepare(*first);
  const std::string record = read_bytes(record_path(op.operation_id));
  const fs::path leftover = journal_ / (".tmp-" + std::string(32, 'c'));
  // Half a record is not complete JSON, so an open that took this file for a record would fail.
  write_private(leftover, record.substr(0, record.size() / 2));

  auto second = open_engine();
  ASSERT_TRUE(second);
  // A write made after the reopening shows that the leftover does not get in the way of new
  // records either.
  const auto later = prepare(*second);
  auto gate = this->gate();
  auto rows = list_operations(*second, *gate);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> listed;
  for (const auto& row : *rows) listed.push_back(row.receipt.operation_id);
  // Both lists are sorted because the ids are random and the order of the listing is not part of
  // this test.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want = {op.operation_id, later.operation_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  ASSERT_TRUE(fs::exists(leftover)) << "the leftover was removed";
  EXPECT_EQ(read_bytes(leftover), record.substr(0, record.size() / 2));
}

TEST_F(EngineTest, AnUnreadableRecordKeepsTheEngineClosed) {
  auto first = open_engine();
  const auto op = prepare(*first);
  std::string bytes = read_bytes(record_path(op.operation_id));
  // One letter changes and the length stays 17, so the file is still well-formed JSON. The refusal
  // therefore comes from the frozen content no longer agreeing with itself, not from parsing.
  bytes.replace(bytes.find("\"subject\":\"Hello\""), 17, "\"subject\":\"Hallo\"");
  write_private(record_path(op.operation_id), bytes);
  auto again = OutgoingEngine::open(journal_.string(), kBinding, base::system_random(), clock_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "CORRUPT_FROZEN_MESSAGE");
}

TEST_F(EngineTest, AnEngineWhoseFolderWasOpenedAgainStops) {
  auto first = open_engine();
  const auto op = prepare(*first);
  // The second open claims the session while the first engine is still alive. From here on the
  // first must refuse reads as well as writes, or two engines could act on the same records.
  auto second = open_engine();
  auto gate = this->gate();

  auto listed = list_operations(*first, *gate);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "ENGINE_SESSION_REPLACED");
  auto prepared = prepare_operation(*first, compose::account(), std::nullopt, compose::draft(), {},
                                    kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "ENGINE_SESSION_REPLACED");
  auto abandoned = abandon_operation(*first, op.operation_id, compose::account(), *gate);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), "ENGINE_SESSION_REPLACED");

  EXPECT_TRUE(list_operations(*second, *gate));
  EXPECT_TRUE(prepare_operation(*second, compose::account(), std::nullopt, compose::draft(), {},
                                kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live()));
}

}  // namespace
}  // namespace tolva::outgoing
