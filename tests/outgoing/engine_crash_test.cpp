// A child process runs one operation through the real engine (open, prepare, confirm, send to the fake
// mail provider over HTTPS, record) and is stopped with SIGKILL at each file-system call in turn. After
// every stop this process opens the journal again, as the next start of the program would, and tries to
// send the operation once more with the token the child was given. Whatever the stopping point, the
// provider never receives the message twice, and the journal never claims more than it knows.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "src/gmail/https_transport.hpp"
#include "src/outgoing/owner_views.hpp"
#include "src/outgoing/send.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/outgoing/engine_fixture.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing;
using tolva::testing::Acknowledge;
using tolva::testing::CrashPoint;
using tolva::testing::FakeMail;
namespace fs = std::filesystem;

const std::string kCrashAccess = "access-token-crash";

DeliveryStep deliver_to(gmail::GmailTransport& transport) {
  return [&transport](const FrozenData& frozen) -> std::expected<ProviderIds, FailureReason> {
    auto answer = transport.send_message(kCrashAccess, frozen.mime, std::nullopt);
    if (!answer) return std::unexpected(FailureReason::TRANSPORT_AMBIGUOUS);
    if (!(*answer)["id"].is_string() || !(*answer)["threadId"].is_string()) {
      return std::unexpected(FailureReason::INVALID_PROVIDER_RECEIPT);
    }
    return ProviderIds{(*answer)["id"].get<std::string>(), (*answer)["threadId"].get<std::string>()};
  };
}

struct Acked {
  std::string operation_id, preview_sha256, token;
  bool prepared = false, sent = false;
};

Acked read_acks(const std::vector<std::string>& acks) {
  Acked out;
  for (const auto& a : acks) {
    if (a.starts_with("prepared ")) {
      std::istringstream in(a.substr(9));
      in >> out.operation_id >> out.preview_sha256 >> out.token;
      out.prepared = true;
    }
    if (a == "sent SENT") out.sent = true;
  }
  return out;
}

class EngineCrashTest : public EngineTest {
 public:
  // One life of the program: open, prepare, confirm, send to the fake provider, record.
  static bool life(const std::string& dir, std::uint16_t port, const std::string& authority, const Acknowledge& ack) {
    gmail::HttpsGmailTransport transport(nullptr, [](std::string_view) { return Status(); },
                                         gmail::LoopbackProvider{port, authority});
    auto engine = OutgoingEngine::open(dir, kBinding);
    if (!engine) return false;
    ack("open");
    auto op = prepare_operation(**engine, compose::account(), std::nullopt, compose::draft(), {},
                                kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300,
                                [] { return std::optional<std::string>(); });
    if (!op) return false;
    ack("prepared " + op->operation_id + " " + op->preview_sha256 + " " + op->confirm_token);
    const ConfirmBinding binding{compose::account(), kWindow, std::nullopt};
    const LiveAuthority yes = [] { return std::optional<std::string>(); };
    auto request = confirm_operation(**engine, op->operation_id, op->preview_sha256, op->confirm_token, binding,
                                     compose::kCreatedAt + 1, yes);
    if (!request) return false;
    auto receipt = send_operation(**engine, *request, binding, compose::kCreatedAt + 1, yes, deliver_to(transport));
    if (!receipt) return false;
    ack(std::string("sent ") + state_name(receipt->state));
    return receipt->state == DeliveryState::SENT && receipt->durable;
  }

 protected:
  FakeMail mail_;
};

constexpr const char* kDirVariable = "TOLVA_ENGINE_CRASH_DIR";
constexpr const char* kPortVariable = "TOLVA_ENGINE_CRASH_PORT";
constexpr const char* kAuthorityVariable = "TOLVA_ENGINE_CRASH_AUTHORITY";

// The child's part: a fresh exec of this program, since the parent runs the fake provider's threads.
TEST(EngineCrashChild, DISABLED_Life) {
  const auto dir = tolva::testing::test_child_parameter(kDirVariable);
  const auto port = tolva::testing::test_child_parameter(kPortVariable);
  const auto authority = tolva::testing::test_child_parameter(kAuthorityVariable);
  ASSERT_TRUE(dir && port && authority);
  tolva::testing::run_crash_point_child([&](const Acknowledge& ack) {
    return EngineCrashTest::life(*dir, static_cast<std::uint16_t>(std::stoul(*port)), *authority, ack);
  });
}

TEST_F(EngineCrashTest, NoStoppingPointEverSendsAnOperationTwice) {
  mail_.add_access_token(kCrashAccess);
  const std::string dir = journal_.string();
  const std::uint16_t port = mail_.port();
  const std::string authority = mail_.authority_pem();
  std::map<std::string, int> found;
  std::size_t sends_before = 0;  // the fake keeps every message it received, across children

  gmail::HttpsGmailTransport transport(nullptr, [](std::string_view) { return Status(); },
                                       gmail::LoopbackProvider{port, authority});
  const tolva::testing::ChildEnvironment environment = {
      {kDirVariable, dir}, {kPortVariable, std::to_string(port)}, {kAuthorityVariable, authority}};
  const auto tried = tolva::testing::run_crash_points_in_exec("EngineCrashChild.DISABLED_Life", environment,
                                                              [&](const CrashPoint& point) {
    SCOPED_TRACE("stopped at seam call " + std::to_string(point.call));
    const Acked acked = read_acks(point.acked);
    const std::size_t sends_by_child = mail_.sent().size() - sends_before;
    ASSERT_LE(sends_by_child, 1u);

    // The next start of the program.
    auto engine = OutgoingEngine::open(dir, kBinding, base::system_random(), clock_);
    ASSERT_TRUE(engine) << "the journal opens after any stop: " << engine.error();
    auto gate = base::make_owner_gate("main-w1-s1", [] { return std::optional<std::string>(); });
    auto rows = list_operations(**engine, *gate);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_LE(rows->size(), 1u);
    if (acked.prepared) {
      ASSERT_EQ(rows->size(), 1u) << "an acknowledged prepare is never lost";
    }
    if (!rows->empty()) {
      const DeliveryReceipt& r = rows->front().receipt;
      found[std::string(state_name(r.state)) + (r.reason ? std::string("/") + reason_name(*r.reason) : "")]++;
      switch (r.state) {
        case DeliveryState::PREPARED: EXPECT_EQ(sends_by_child, 0u) << "SENDING is durable before any send"; break;
        case DeliveryState::SENT: EXPECT_EQ(sends_by_child, 1u); break;
        case DeliveryState::UNKNOWN: EXPECT_EQ(r.reason, FailureReason::INTERRUPTED); break;
        default: ADD_FAILURE() << "unexpected state " << state_name(r.state);
      }
      if (acked.sent) {
        EXPECT_EQ(r.state, DeliveryState::SENT);
      }

      // The owner's old token is dead, whatever the record says now.
      if (acked.prepared) {
        auto again = confirm_operation(**engine, acked.operation_id, acked.preview_sha256, acked.token,
                                       binding_for(), compose::kCreatedAt + 2, live());
        EXPECT_FALSE(again) << "an earlier process's token confirmed again";
        if (again) {
          (void)send_operation(**engine, *again, binding_for(), compose::kCreatedAt + 2, live(), deliver_to(transport));
        }
      }
    }
    EXPECT_EQ(mail_.sent().size() - sends_before, sends_by_child) << "nothing was sent after the stop";
    sends_before = mail_.sent().size();
    if (point.finished) {
      EXPECT_TRUE(acked.sent);
    }

    engine->reset();
    for (const auto& entry : fs::directory_iterator(journal_)) fs::remove(entry.path());
    mail_.clear_requests();
  });
  std::cout << "crash points tried: " << tried << "\n";
  for (const auto& [state, count] : found) std::cout << "  " << state << ": " << count << "\n";
  EXPECT_GT(tried, 0u);
  EXPECT_GT(found["PREPARED"], 0);
  EXPECT_GT(found["UNKNOWN/INTERRUPTED"], 0) << "some stop fell between SENDING and the final record";
  EXPECT_GT(found["SENT"], 0);
}

}  // namespace
}  // namespace tolva::outgoing
