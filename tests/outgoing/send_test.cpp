// Confirm, send and abandon. Sends go to the fake mail provider over HTTPS through the real transport;
// what it received is what is asserted. A send whose outcome is not known stays UNKNOWN and is never
// sent again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "src/base/fs_seam.hpp"
#include "src/gmail/https_transport.hpp"
#include "src/outgoing/owner_views.hpp"
#include "src/outgoing/send.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/outgoing/engine_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing;
using tolva::testing::FakeMail;
namespace fs = std::filesystem;

const std::string kAccess = "access-token-outgoing-1";

// The delivery step as the mail provider sees it: the frozen message posted once, in the source's thread
// for a reply; a failed request is ambiguous (the message may have left), an answer without usable ids
// is not a receipt.
DeliveryStep deliver_through(gmail::GmailTransport& transport, std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  // The step holds the transport by reference and must not outlive it. The counter is shared, so a
  // caller that passes its own can read it after the step has been copied.
  return [&transport, calls](const FrozenData& frozen) -> std::expected<ProviderIds, FailureReason> {
    // Counting comes before the request, so an attempt that fails on the way is counted too.
    ++*calls;
    std::optional<std::string> thread;
    if (frozen.draft.kind == Kind::REPLY && frozen.context) thread = frozen.context->thread_id;
    auto answer = transport.send_message(kAccess, frozen.mime, thread);
    if (!answer) return std::unexpected(FailureReason::TRANSPORT_AMBIGUOUS);
    const auto id = answer->find("id");
    const auto thread_id = answer->find("threadId");
    // The end checks must come first, because the type checks read through the iterators. Only
    // presence and type are judged here; the length of an id or a wrong thread is left for
    // send_operation to refuse.
    if (id == answer->end() || thread_id == answer->end() || !id->is_string() || !thread_id->is_string()) {
      return std::unexpected(FailureReason::INVALID_PROVIDER_RECEIPT);
    }
    return ProviderIds{id->get<std::string>(), thread_id->get<std::string>()};
  };
}

class SendTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The fake has to know the token that deliver_through presents.
    mail_.add_access_token(kAccess);
  }
  void TearDown() override { base::set_fs_call_hook({}); }

  // This counts what reached the provider, while the step's counter counts calls of the step. A
  // retry hidden inside the transport would show up only here.
  std::size_t send_requests() const {
    std::size_t n = 0;
    for (const auto& r : mail_.requests()) n += r.path.ends_with("/messages/send") ? 1 : 0;
    return n;
  }

  // Confirms and sends at the same moment, 5 after creation, under the same authority. A refused
  // confirmation returns its error before the delivery step can run. A reply needs the source it
  // was prepared from as context, since both calls get a binding built from it.
  Result<DeliveryReceipt> confirm_and_send(OutgoingEngine& engine, const PreparedOperation& op,
                                            const DeliveryStep& deliver, const LiveAuthority& authority,
                                            const std::optional<ContextData>& context = std::nullopt) {
    auto request = confirm_operation(engine, op.operation_id, op.preview_sha256, op.confirm_token,
                                     binding_for(context), compose::kCreatedAt + 5, authority);
    if (!request) return std::unexpected(request.error());
    return send_operation(engine, *request, binding_for(context), compose::kCreatedAt + 5, authority, deliver);
  }

  // Reads the record from the journal and not from a receipt. The lock lives only inside this
  // call, so the caller can go on using the engine. If the read fails, the test is marked failed
  // and an empty record comes back.
  Record stored(OutgoingEngine& engine, const std::string& operation_id) {
    auto lock = lock_engine_journal(engine);
    EXPECT_TRUE(lock);
    auto record = read_operation_record(engine.record_binding(), *lock, operation_id + ".json");
    EXPECT_TRUE(record) << record.error();
    return record ? record->record : Record{};
  }

  // The order of these two members matters: transport_ takes the port and the certificate
  // authority from mail_, so the fake has to be constructed first.
  FakeMail mail_;
  gmail::HttpsGmailTransport transport_{nullptr, [](std::string_view) { return Status(); },
                                        gmail::LoopbackProvider{mail_.port(), mail_.authority_pem()}};
};

// Follows one composed message from prepare to the provider and compares both ends: the receipt,
// the stored record and the bytes the fake received.
TEST_F(SendTest, ASendGoesOutExactlyOnceAndBccStaysInItsOwnHeader) {
  auto engine = open_engine();
  DraftInput d = compose::draft(Kind::COMPOSE, {"ann@example.org"}, "Plans", "Dinner at eight?\n");
  d.cc = {"bo@example.org"};
  d.bcc = {"hidden@example.org"};
  const auto op = prepare(*engine, compose::kCreatedAt, d);
  auto calls = std::make_shared<int>(0);
  auto receipt = confirm_and_send(*engine, op, deliver_through(transport_, calls), live());
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DeliveryState::SENT);
  EXPECT_TRUE(receipt->durable);
  EXPECT_TRUE(receipt->provider_message_id && receipt->provider_thread_id);
  EXPECT_EQ(*calls, 1);
  ASSERT_EQ(mail_.sent().size(), 1u);
  EXPECT_EQ(send_requests(), 1u);
  EXPECT_EQ(mail_.sent()[0], stored(*engine, op.operation_id).frozen.mime) << "the frozen text, byte for byte";

  // The provider takes its recipients from the headers and removes Bcc from what the others receive: the
  // hidden address is only ever in the Bcc header, never in To, Cc or the body.
  const base::Json read = compose::python_reading(mail_.sent()[0]);
  EXPECT_EQ(read["to"], base::Json::array({"ann@example.org"}));
  EXPECT_EQ(read["cc"], base::Json::array({"bo@example.org"}));
  EXPECT_EQ(read["bcc"], base::Json::array({"hidden@example.org"}));
  EXPECT_EQ(read["body"], "Dinner at eight?\n");
  const std::string raw = mail_.sent()[0];
  // "Bcc: " is five characters long, so the first "hidden@" must start five places after the start
  // of its header. If neither text were found, the right side would wrap round to 4 and the
  // comparison would still fail.
  EXPECT_EQ(raw.find("hidden@"), raw.find("Bcc: hidden@") + 5);
  // Searching on from one place behind the first hit proves that there is no second occurrence
  // anywhere in the message.
  EXPECT_EQ(raw.find("hidden@", raw.find("hidden@") + 1), std::string::npos);

  // Confirming again finds nothing to send.
  auto again = confirm_and_send(*engine, op, deliver_through(transport_, calls), live());
  // The operation id, digest and token are the same as before, so the refusal comes from the state
  // of the record, which is no longer PREPARED.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "OPERATION_NOT_PREPARED");
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(send_requests(), 1u);
}

TEST_F(SendTest, AReplyIsSentInTheSourcesThread) {
  auto engine = open_engine();
  const ContextData source = compose::source();
  auto op = prepare_operation(*engine, compose::account(), source, compose::draft(Kind::REPLY), {},
                              kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_TRUE(op) << op.error();
  // The fake answers the thread it was given.
  auto receipt = confirm_and_send(*engine, *op, deliver_through(transport_), live(), source);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DeliveryState::SENT);
  EXPECT_EQ(receipt->provider_thread_id, "thread-1");
  const auto requests = mail_.requests();
  // All requests are counted here, not just sends, so the reply causes no other traffic to the
  // provider.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("\"threadId\":\"thread-1\""), std::string::npos);
}

TEST_F(SendTest, AFailedOrSilentProviderLeavesUnknownAndNothingIsSentAgain) {
  struct Case {
    const char* name;
    FakeMail::Fault fault;
    FailureReason want;
  };
  // The first four rows fail in the transport, so it is unknown whether the message left. In the
  // other two an answer arrives but is unusable. The id of 200 characters passes the string check
  // in deliver_through, so send_operation itself has to refuse it.
  const Case kCases[] = {
      {"server error 500", {.status = 500}, FailureReason::TRANSPORT_AMBIGUOUS},
      {"bad gateway 502", {.status = 502}, FailureReason::TRANSPORT_AMBIGUOUS},
      {"answer cut off", {.cut_after = 5}, FailureReason::TRANSPORT_AMBIGUOUS},
      {"no answer within the transport's wait", {.delay = std::chrono::seconds(16)}, FailureReason::TRANSPORT_AMBIGUOUS},
      {"an answer without a thread id", {.body = std::string(R"({"id":"m1"})")}, FailureReason::INVALID_PROVIDER_RECEIPT},
      {"a thread id of 200 characters", {.body = R"({"id":"m1","threadId":")" + std::string(200, 't') + "\"}"},
       FailureReason::INVALID_PROVIDER_RECEIPT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all rows, so its request log is emptied to let the count of 1 below
    // speak for this row alone.
    mail_.clear_requests();
    mail_.clear_faults();
    mail_.set_fault(FakeMail::Route::Send, c.fault);
    auto engine = open_engine();
    const auto op = prepare(*engine);
    auto receipt = confirm_and_send(*engine, op, deliver_through(transport_), live());
    // An unknown outcome is still a successful result with a receipt. Errors are kept for refusals
    // such as the second attempt below.
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, DeliveryState::UNKNOWN);
    EXPECT_EQ(receipt->reason, c.want);
    EXPECT_FALSE(receipt->provider_message_id) << "no id is stored from an unusable answer";
    EXPECT_TRUE(receipt->durable);
    EXPECT_EQ(send_requests(), 1u) << "one request, no retry";

    // With the fault lifted a second send would go through, so only the recorded state stands
    // between this call and a duplicate message.
    mail_.clear_faults();
    auto again = confirm_and_send(*engine, op, deliver_through(transport_), live());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "OPERATION_NOT_PREPARED");
    auto reopened = open_engine();
    EXPECT_EQ(stored(*reopened, op.operation_id).state, DeliveryState::UNKNOWN) << "a restart does not retry";
    EXPECT_EQ(send_requests(), 1u);
  }
}

TEST_F(SendTest, OutcomesDecidedWithoutCallingTheProvider) {
  auto engine = open_engine();
  struct Case {
    const char* name;
    // A factory, so that the run counter starts at zero when the row uses it. The counter is
    // shared because copies of the authority must go on counting together.
    std::function<LiveAuthority()> authority;
    FailureReason want;
  };
  const fs::path session = journal_ / ".outgoing-session-v1";
  const Case kCases[] = {
      // Runs: send's first check (1), the SENDING write's guard (2, 3), the check after SENDING (4).
      {"authority withdrawn after SENDING", [] {
         auto seen = std::make_shared<int>(0);
         return LiveAuthority([seen]() -> std::optional<std::string> {
           // The first three runs agree, so SENDING reaches the journal, and every run from the
           // fourth on refuses. The record checked at the end is written all the same, so a
           // withdrawn authority does not keep the outcome from being stored.
           return ++*seen >= 4 ? std::optional<std::string>("TRANSMIT_WINDOW_HIDDEN") : std::nullopt;
         });
       }, FailureReason::AUTHORITY_WITHDRAWN},
      {"journal session taken over after SENDING", [&] {
         auto seen = std::make_shared<int>(0);
         return LiveAuthority([seen, session]() -> std::optional<std::string> {
           // The session file is overwritten once, at the fourth run, with 32 other characters.
           // The authority itself goes on agreeing, so the failure comes from the changed session
           // and is reported as PERSISTENCE_UNCERTAIN.
           if (++*seen == 4) {
             const int fd = ::open(session.c_str(), O_WRONLY | O_TRUNC);
             if (fd >= 0) {
               (void)!::write(fd, std::string(32, '7').data(), 32);
               ::close(fd);
             }
           }
           return std::nullopt;
         });
       }, FailureReason::PERSISTENCE_UNCERTAIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The row before opened a second engine on this journal and may have overwritten the session
    // file, so each row starts from a newly opened one.
    engine = open_engine();
    const auto op = prepare(*engine);
    auto calls = std::make_shared<int>(0);
    // Confirmation uses the ordinary authority. With the counting one its checks would use up
    // runs, and the change would strike before SENDING is written.
    auto request = confirm_operation(*engine, op.operation_id, op.preview_sha256, op.confirm_token, binding_for(),
                                     compose::kCreatedAt, live());
    ASSERT_TRUE(request) << request.error();
    auto receipt = send_operation(*engine, *request, binding_for(), compose::kCreatedAt, c.authority(),
                                  deliver_through(transport_, calls));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, DeliveryState::UNKNOWN);
    EXPECT_EQ(receipt->reason, c.want);
    EXPECT_EQ(*calls, 0) << "the provider was not called";
    EXPECT_EQ(send_requests(), 0u);
    auto reopened = open_engine();
    EXPECT_EQ(stored(*reopened, op.operation_id).reason, c.want) << "the UNKNOWN record was written as usual";
  }
}

// An exception thrown by the delivery step does not escape send_operation. It becomes an UNKNOWN
// receipt, because the message may have left before the throw.
TEST_F(SendTest, AFaultInsideTheDeliveryIsRecordedNotRetried) {
  auto engine = open_engine();
  const auto op = prepare(*engine);
  int calls = 0;
  const DeliveryStep faulting = [&](const FrozenData&) -> std::expected<ProviderIds, FailureReason> {
    ++calls;
    throw std::runtime_error("transport fault");
  };
  auto receipt = confirm_and_send(*engine, op, faulting, live());
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->state, DeliveryState::UNKNOWN);
  EXPECT_EQ(receipt->reason, FailureReason::TRANSPORT_PANIC);
  EXPECT_EQ(calls, 1);
}

TEST_F(SendTest, AReplyAnsweredInAnotherThreadIsNotAReceipt) {
  auto engine = open_engine();
  const ContextData source = compose::source();
  auto op = prepare_operation(*engine, compose::account(), source, compose::draft(Kind::REPLY), {},
                              kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_TRUE(op);
  // The ids are well formed, but the source belongs to "thread-1". A reply reported in another
  // thread is not accepted as proof of delivery, and its ids are not kept.
  const DeliveryStep other_thread = [](const FrozenData&) -> std::expected<ProviderIds, FailureReason> {
    return ProviderIds{"m1", "thread-2"};
  };
  auto receipt = confirm_and_send(*engine, *op, other_thread, live(), source);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->state, DeliveryState::UNKNOWN);
  EXPECT_EQ(receipt->reason, FailureReason::INVALID_PROVIDER_RECEIPT);
  EXPECT_FALSE(receipt->provider_thread_id);
}

TEST_F(SendTest, RefusalsBeforeSendingChangeNothing) {
  auto engine = open_engine();
  const auto op = prepare(*engine);
  std::string upper = op.confirm_token;
  // The token is refused for its form and not folded to lower case, so a caller has to pass it on
  // exactly as it was issued.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto format = confirm_operation(*engine, op.operation_id, op.preview_sha256, upper, binding_for(),
                                  compose::kCreatedAt, live());
  ASSERT_FALSE(format);
  EXPECT_EQ(format.error(), "INVALID_CONFIRMATION_FORMAT");

  // Built by hand to go round confirm_operation, so the two calls below exercise the checks that
  // send_operation makes for itself.
  const ConfirmRequest expired{op.operation_id, op.preview_sha256, op.confirm_token};
  int calls = 0;
  const DeliveryStep counting = [&](const FrozenData&) -> std::expected<ProviderIds, FailureReason> {
    ++calls;
    return ProviderIds{"m", "t"};
  };
  // The time is 300 after creation, and the request is already refused there, while the same kind
  // of request passes at 5 in the other tests.
  auto late = send_operation(*engine, expired, binding_for(), compose::kCreatedAt + 300, live(), counting);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "CONFIRMATION_BINDING_OR_EXPIRY");
  // The time goes back to the moment of creation, so the withdrawn authority is the only thing
  // left to refuse.
  live_ok_ = false;
  auto withdrawn = send_operation(*engine, expired, binding_for(), compose::kCreatedAt, live(), counting);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error(), "LIVE_AUTHORITY_WITHDRAWN");
  EXPECT_EQ(calls, 0);
  // The counting step would have returned usable ids, so any call of it would have changed the
  // record. PREPARED shows that a refused send does not use up the operation.
  EXPECT_EQ(stored(*engine, op.operation_id).state, DeliveryState::PREPARED);
}

// The provider has accepted the message but the SENT record cannot be written. The outcome must
// then be UNKNOWN, on disk if the repair write works and otherwise only in this engine's memory,
// which durable reports.
TEST_F(SendTest, AFailedFinalWriteIsRepairedOrRemembered) {
  struct Case {
    const char* name;
    bool repair_fails;
  };
  for (const auto& c : {Case{"the repair write succeeds", false}, Case{"the repair write fails too", true}}) {
    SCOPED_TRACE(c.name);
    auto engine = open_engine();
    const auto op = prepare(*engine);
    const bool repair_fails = c.repair_fails;
    // Once the provider has answered, the final write's rename fails (and with it the repair's, or not).
    const DeliveryStep sent_then_fail = [repair_fails](const FrozenData&) -> std::expected<ProviderIds, FailureReason> {
      auto renames = std::make_shared<int>(0);
      // Installed inside the delivery step, so the renames that stored PREPARED and SENDING are
      // already done and the next one belongs to the final write.
      base::set_fs_call_hook([renames, repair_fails](base::FsCall call, std::uint64_t) {
        if (call != base::FsCall::rename) return 0;
        // The first rename gets EIO in both rows. The second is the repair's: it gets 0 in the
        // first row and EIO in the second.
        return (++*renames == 1 || repair_fails) ? EIO : 0;
      });
      return ProviderIds{"m-1", "t-1"};
    };
    auto receipt = confirm_and_send(*engine, op, sent_then_fail, live());
    base::set_fs_call_hook({});
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, DeliveryState::UNKNOWN);
    EXPECT_EQ(receipt->reason, FailureReason::PERSISTENCE_UNCERTAIN);
    EXPECT_EQ(receipt->provider_message_id, "m-1") << "the ids of the would-be SENT are kept";
    EXPECT_EQ(receipt->durable, !c.repair_fails);

    auto gate = this->gate();
    auto row = load_operation_receipt(*engine, op.operation_id, *gate);
    ASSERT_TRUE(row) << row.error();
    // In the second row the file still says SENDING at this point, so the matching answer cannot
    // have come from the disk.
    EXPECT_EQ(row->receipt, *receipt) << "this process answers the remembered outcome";
    auto rows = list_operations(*engine, *gate);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->back().receipt, *receipt);

    // Opening the engine again stands for a restart: what was only remembered is lost, and a
    // record found in SENDING is turned into UNKNOWN with the reason INTERRUPTED.
    auto restarted = open_engine();
    const Record on_disk = stored(*restarted, op.operation_id);
    if (c.repair_fails) {
      EXPECT_EQ(on_disk.state, DeliveryState::UNKNOWN);
      EXPECT_EQ(on_disk.reason, FailureReason::INTERRUPTED) << "the file said SENDING until the restart";
    } else {
      EXPECT_EQ(on_disk.reason, FailureReason::PERSISTENCE_UNCERTAIN);
      EXPECT_EQ(on_disk.provider_message_id, "m-1");
    }
    // Removing the record leaves the next row a journal with only its own operation, which the
    // look at the last entry of the list relies on.
    fs::remove(record_path(op.operation_id));
  }
}

// The refusals come first and must leave the operation PREPARED. The abandon that succeeds
// afterwards proves that they did.
TEST_F(SendTest, Abandon) {
  auto engine = open_engine();
  auto gate = this->gate();
  const auto op = prepare(*engine);

  auto other = abandon_operation(*engine, op.operation_id, compose::account("acct-1", "else@example.org"), *gate);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "ACCOUNT_IDENTITY_CHANGED");
  // The id and address are the same as in the accepted call further down, so matching those two is
  // not enough.
  auto later = abandon_operation(*engine, op.operation_id, compose::account("acct-1", "owner@example.org", 1), *gate);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "ACCOUNT_IDENTITY_CHANGED");
  // The space makes the account id itself invalid, which gets a code of its own instead of
  // counting as a changed identity.
  auto malformed = abandon_operation(*engine, op.operation_id, compose::account("acct 1"), *gate);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), "INVALID_NATIVE_ACCOUNT");
  owner_ok_ = false;
  auto closed = abandon_operation(*engine, op.operation_id, compose::account(), *gate);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "OWNER_AUTHORITY_WITHDRAWN");
  // The gate follows this flag, so it has to be set back or the remaining calls would be refused
  // for the same reason.
  owner_ok_ = true;

  const AccountData moved = compose::account("acct-1", "owner@example.org", 1'600'000'000, std::string(64, 'e'));
  auto abandoned = abandon_operation(*engine, op.operation_id, moved, *gate);
  ASSERT_TRUE(abandoned) << abandoned.error();
  EXPECT_EQ(abandoned->state, DeliveryState::ABANDONED);
  EXPECT_TRUE(abandoned->durable);
  // ABANDONED is final: neither a second abandon nor the original confirmation token finds a
  // prepared operation any more.
  auto twice = abandon_operation(*engine, op.operation_id, compose::account(), *gate);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "OPERATION_NOT_PREPARED");
  auto confirm = confirm_and_send(*engine, op, deliver_through(transport_), live());
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "OPERATION_NOT_PREPARED");
  EXPECT_EQ(send_requests(), 0u);
}

}  // namespace
}  // namespace tolva::outgoing
