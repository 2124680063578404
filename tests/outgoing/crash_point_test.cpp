// A child process writes one operation's life into a fresh journal (owner file, session file, PREPARED,
// SENDING, SENT) and is stopped with SIGKILL at each file-system call in turn. After every stop the
// journal is opened again: every record is whole and binds, nothing acknowledged is missing, temporaries
// are never taken for records and are gone once the journal is locked again, and a record left SENDING
// settles as UNKNOWN/INTERRUPTED.

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "src/base/digest.hpp"
#include "src/outgoing/journal_record.hpp"
#include "tests/outgoing/journal_fixture.hpp"
#include "tests/outgoing/sample_mail.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva::outgoing {
namespace {

namespace fs = std::filesystem;
using namespace testing::sample;
using testing::JournalTest;
using tolva::testing::Acknowledge;
using tolva::testing::CrashPoint;

const std::string kSession = std::string(32, 'd');

// The operation's life as the engine writes it, acknowledging each write once write_* answered success.
bool write_operation_life(const std::string& dir, const Acknowledge& ack) {
  auto root = PrivateRoot::open(dir);
  if (!root) return false;
  auto lock = lock_journal(*root);
  if (!lock) return false;
  if (!write_private_record(*lock, kOwnerFileName, std::nullopt, kOwner, CustodyGuard::none())) return false;
  ack("owner");
  if (!write_private_record(*lock, kSessionFileName, std::nullopt, kSession, CustodyGuard::none())) return false;
  ack("session");
  Record r = record();
  auto prepared = write_operation_record(binding(), *lock, r, std::nullopt, CustodyGuard::live_authority([] {
                                           return true;
                                         }));
  if (!prepared) return false;
  ack("PREPARED");
  auto read = read_operation_record(binding(), *lock, kName);
  if (!read) return false;
  r.state = DeliveryState::SENDING;
  auto sending = write_operation_record(binding(), *lock, r, read->sha256,
                                        CustodyGuard::live_authority([] { return true; }));
  if (!sending) return false;
  ack("SENDING");
  r.state = DeliveryState::SENT;
  r.provider_message_id = "provider-message-1";
  r.provider_thread_id = "thread-1";
  if (!write_operation_record(binding(), *lock, r, *sending, CustodyGuard::none())) return false;
  ack("SENT");
  return true;
}

// The states a record may be found in after a stop, given the last write acknowledged before it.
std::vector<DeliveryState> allowed_states(const std::string& last_ack) {
  if (last_ack == "PREPARED") return {DeliveryState::PREPARED, DeliveryState::SENDING};
  if (last_ack == "SENDING") return {DeliveryState::SENDING, DeliveryState::SENT};
  if (last_ack == "SENT") return {DeliveryState::SENT};
  return {DeliveryState::PREPARED};  // before or during the first record write
}

TEST_F(JournalTest, AStopAtAnyFileSystemCallLeavesAWholeJournal) {
  std::map<std::string, int> found;  // what the reopened journal held, over all stops
  const auto temporaries = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (is_temp_name(entry.path().filename().string())) names.push_back(entry.path().filename().string());
    }
    return names;
  };
  bool left_behind = false;
  const auto tried = tolva::testing::run_crash_points(
      [&](const Acknowledge& ack) { return write_operation_life(dir_.string(), ack); },
      [&](const CrashPoint& point) {
        SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
        const std::string last = point.acked.empty() ? "" : point.acked.back();
        auto root = PrivateRoot::open(dir_.string());
        ASSERT_TRUE(root) << root.error();
        left_behind = left_behind || !temporaries().empty();
        auto lock = lock_journal(*root);
        ASSERT_TRUE(lock) << "the stopped child's lock went with it: " << lock.error();
        // What a stopped write left is a leftover: it stays, and everything below reads past it.
        const std::vector<std::string> leftovers = temporaries();

        // The small files are absent or whole, and present once acknowledged.
        const std::pair<std::string_view, std::string> kFiles[] = {{kOwnerFileName, kOwner},
                                                                    {kSessionFileName, kSession}};
        for (const auto& [name, content] : kFiles) {
          auto file = read_journal_file(*lock, name);
          ASSERT_TRUE(file) << file.error();
          if (file->has_value()) {
            EXPECT_EQ((*file)->bytes, content) << name;
          }
          const bool acked = std::find(point.acked.begin(), point.acked.end(),
                                       name == kOwnerFileName ? "owner" : "session") != point.acked.end();
          if (acked) {
            EXPECT_TRUE(file->has_value()) << name << " was acknowledged";
          }
        }

        auto names = list_journal(*lock);
        ASSERT_TRUE(names) << names.error();
        const bool prepared_acked = last == "PREPARED" || last == "SENDING" || last == "SENT";
        if (prepared_acked) {
          ASSERT_EQ(*names, std::vector<std::string>{kName}) << "the acknowledged record is there";
        } else {
          ASSERT_LE(names->size(), 1u) << "a temporary was listed as a record";
        }
        for (const auto& name : *names) {
          ASSERT_EQ(name, kName);
          auto stored = read_operation_record(binding(), *lock, name);
          ASSERT_TRUE(stored) << "the record is whole and binds: " << stored.error();
          const auto allowed = allowed_states(last);
          EXPECT_NE(std::find(allowed.begin(), allowed.end(), stored->record.state), allowed.end())
              << "found " << state_name(stored->record.state) << " after acknowledging '" << last << "'";
          found[state_name(stored->record.state)]++;

          auto settled = settle_interrupted_record(binding(), *lock, name);
          ASSERT_TRUE(settled) << settled.error();
          auto again = read_operation_record(binding(), *lock, name);
          ASSERT_TRUE(again) << again.error();
          if (stored->record.state == DeliveryState::SENDING) {
            EXPECT_EQ(again->record.state, DeliveryState::UNKNOWN);
            EXPECT_EQ(again->record.reason, FailureReason::INTERRUPTED);
          } else {
            EXPECT_EQ(again->record, stored->record) << "other states are left as they were";
          }
        }
        EXPECT_EQ(temporaries(), leftovers) << "nothing removes a leftover";
        if (point.finished) {
          EXPECT_EQ(point.acked, (std::vector<std::string>{"owner", "session", "PREPARED", "SENDING", "SENT"}));
        }
        // The next child starts from an empty journal (temporaries of stopped writes included); this
        // process's lock goes when the check returns, before the next child starts.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
      });
  std::cout << "crash points tried: " << tried << "\n";
  EXPECT_GT(tried, 0u);
  EXPECT_TRUE(left_behind) << "no stop left a temporary: reading past one was not tested";
  EXPECT_GT(found["SENDING"], 0) << "some stop left the record SENDING";
  EXPECT_GT(found["PREPARED"], 0);
  EXPECT_GT(found["SENT"], 0);
}

}  // namespace
}  // namespace tolva::outgoing
