// Prepare and the confirmation token: the token's input and known answers, the confirmation window, and
// the binding a confirmation must match.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "src/outgoing/send.hpp"
#include "tests/outgoing/engine_fixture.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A live authority that answers yes to its first `calls` runs only.
LiveAuthority allow_calls(int calls, std::shared_ptr<int> seen = std::make_shared<int>(0)) {
  // The counter sits behind a shared pointer, so copies of the function count together. With calls
  // = 1, the first run sees 0 and answers nullopt, meaning allowed; the second sees 1 and returns
  // a refusal. The refusal text is not what prepare_operation reports: its callers get
  // LIVE_AUTHORITY_WITHDRAWN.
  return [calls, seen]() -> std::optional<std::string> {
    if ((*seen)++ < calls) return std::nullopt;
    return std::string("TRANSMIT_OUTGOING_SOURCE_CHANGED");
  };
}

// Fills just the fields that enter the token input. The long values use different letters, so two
// swapped fields would change the text and not go unnoticed.
Record fixed_record() {
  Record r;
  r.owner = std::string(64, 'c');
  r.session = std::string(32, 'd');
  r.nonce = std::string(32, 'e');
  r.window = "main-w1-s2";
  r.expires_at = 1'700'000'400;
  r.frozen.operation_id = compose::kOperationId;
  r.frozen.preview_sha256 = std::string(64, 'f');
  return r;
}

TEST_F(EngineTest, TokenVectors) {
  // Pins the exact bytes that are authenticated: a JSON array without spaces, led by a fixed
  // label, with the expiry as a bare number. The order is owner, session, nonce, window, expiry,
  // operation id, preview digest. Any change in order or spacing changes every token.
  const std::string input =
      "[\"TOLVA_OUTGOING_CONFIRM_V1\",\"" + std::string(64, 'c') + "\",\"" + std::string(32, 'd') + "\",\"" +
      std::string(32, 'e') + "\",\"main-w1-s2\",1700000400,\"0123456789abcdef0123456789abcdef\",\"" +
      std::string(64, 'f') + "\"]";
  EXPECT_EQ(confirmation_token_input(fixed_record()), input);

  // The key of an engine opened first on a counting source is the bytes 0x10..0x2f; the answers are
  // HMAC-SHA-256 computed by Python's hmac module over the text above.
  CountingRandom random;
  auto engine = open_engine(random);
  ASSERT_TRUE(engine);
  EXPECT_EQ(confirmation_token(*engine, fixed_record()),
            "37f54073de25951079ef107a5f85c91b5aa96f10b73db89feb83dc8b27898ca4");
  Record later = fixed_record();
  // One second more, 1700000401 in place of 1700000400, is enough to give a different token.
  later.expires_at += 1;
  EXPECT_NE(confirmation_token(*engine, later), confirmation_token(*engine, fixed_record()))
      << "every bound value is covered";
}

// Checks the answer against the record on disk, so the caller's copy and the stored copy can't
// drift apart.
TEST_F(EngineTest, PrepareWritesOnePreparedRecordAndAnswersItsToken) {
  auto engine = open_engine();
  const auto op = prepare(*engine);
  EXPECT_TRUE(is_lower_hex(op.operation_id, 32));
  EXPECT_EQ(op.expires_at, compose::kCreatedAt + 300);
  auto lock = lock_engine_journal(*engine);
  ASSERT_TRUE(lock);
  auto stored = read_operation_record(engine->record_binding(), *lock, op.operation_id + ".json");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->record.state, DeliveryState::PREPARED);
  // The record names the engine session that prepared it, and that value is also part of the token
  // input.
  EXPECT_EQ(stored->record.session, engine->session_id());
  EXPECT_EQ(stored->record.frozen.preview, op.preview);
  // The token can be computed again from the stored record and the engine's key, which is what
  // makes a later check possible.
  EXPECT_EQ(op.confirm_token, confirmation_token(*engine, stored->record));
}

TEST_F(EngineTest, PrepareRefusals) {
  auto engine = open_engine();
  struct Case {
    const char* name;
    std::string window;
    std::uint64_t now;
    std::uint64_t lifetime;
    // An empty string means that the prepare must succeed.
    std::string want;
  };
  // The lifetime must lie in 1 to 300 seconds; both 0 and 301 are refused. In the last case the
  // sum would pass 64 bits and wrap round to 289, an expiry far in the past, so it is refused with
  // a code of its own.
  const Case kCases[] = {
      {"lifetime 300", kWindow, compose::kCreatedAt, 300, ""},
      {"lifetime 301", kWindow, compose::kCreatedAt, 301, "INVALID_CONFIRMATION_SCOPE"},
      {"lifetime 0", kWindow, compose::kCreatedAt, 0, "INVALID_CONFIRMATION_SCOPE"},
      {"window of 129 characters", std::string(129, 'w'), compose::kCreatedAt, 300, "INVALID_CONFIRMATION_SCOPE"},
      {"window with a dot", "main.w1", compose::kCreatedAt, 300, "INVALID_CONFIRMATION_SCOPE"},
      {"expiry past 64 bits", kWindow, UINT64_MAX - 10, 300, "INVALID_EXPIRY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prepared = prepare_operation(*engine, compose::account(), std::nullopt, compose::draft(), {},
                                      kStoredAttachmentPolicy, c.window, c.now, c.lifetime, live());
    if (c.want.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.want);
    }
  }
  // An empty recipient list fails in composition, with window, time and lifetime all valid.
  auto bad_draft = prepare_operation(*engine, compose::account(), std::nullopt, compose::draft(Kind::COMPOSE, {}), {},
                                     kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_FALSE(bad_draft);
  EXPECT_EQ(bad_draft.error(), "INVALID_AUTHORED_CONTENT") << "composition codes pass through";
}

// The limit is 1,024 operations, and the refusal must come before anything is added to the
// directory.
TEST_F(EngineTest, AFullJournalTakesNoMoreOperations) {
  auto engine = open_engine();
  // The files are left empty and would not parse as records. The expected code is still the limit,
  // so the journal is judged by its count of names and not by what they hold.
  for (int i = 0; i < 1024; ++i) {
    char name[40];
    // Pads to 32 hex digits to match the form of an operation id: 1023 becomes 29 zeros and then
    // 3ff. With ".json" and the terminator that takes 38 of the 40 bytes.
    std::snprintf(name, sizeof name, "%032x.json", i);
    // O_EXCL refuses a name that already exists, so each pass adds exactly one file and the total
    // stays exact.
    const int fd = ::open((journal_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto prepared = prepare_operation(*engine, compose::account(), std::nullopt, compose::draft(), {},
                                    kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, live());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "JOURNAL_OPERATION_LIMIT");
  EXPECT_EQ(std::distance(fs::directory_iterator(journal_), fs::directory_iterator()), 1024 + 3)
      << "nothing was written (1,024 records, lock, owner and session files)";
}

// Authority is asked for again at each stage, and this test withdraws it at three different points
// to see what stays on disk.
TEST_F(EngineTest, LiveAuthorityLostBeforeOrAfterTheWrite) {
  auto engine = open_engine();
  // Counts by extension, which leaves out the lock, owner and session files.
  auto count_records = [&] {
    return std::count_if(fs::directory_iterator(journal_), fs::directory_iterator(),
                         [](const auto& e) { return e.path().extension() == ".json"; });
  };
  struct Case {
    const char* name;
    int allowed;
    long records_left;
  };
  // Runs: before anything (1), the writer's guard before reading and before the rename (2, 3), after (4).
  const Case kCases[] = {{"before the prepare", 0, 0}, {"inside the write", 1, 0}, {"after the write", 3, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the last case leaves a record behind and the journal is
    // shared by the whole loop.
    const long before = count_records();
    auto prepared = prepare_operation(*engine, compose::account(), std::nullopt, compose::draft(), {},
                                      kStoredAttachmentPolicy, kWindow, compose::kCreatedAt, 300, allow_calls(c.allowed));
    ASSERT_FALSE(prepared);
    // The code is the same at every stage, so a caller can't tell from it whether a record was
    // written. With 1 run allowed, the second check fails inside the writer and nothing remains.
    // With 3 allowed, the fourth fails after the rename, and the record stays although the prepare
    // reports an error.
    EXPECT_EQ(prepared.error(), "LIVE_AUTHORITY_WITHDRAWN");
    EXPECT_EQ(count_records() - before, c.records_left);
  }
}

// Starts from a confirmation that is valid and changes one thing per case, so each refusal has a
// single cause.
TEST_F(EngineTest, ConfirmationWindowAndBinding) {
  auto engine = open_engine();
  const ContextData source = compose::source();
  DraftInput reply = compose::draft(Kind::REPLY);
  auto prepared = prepare_operation(*engine, compose::account(), source, reply, {}, kStoredAttachmentPolicy, kWindow,
                                    compose::kCreatedAt, 300, live());
  ASSERT_TRUE(prepared) << prepared.error();
  const PreparedOperation& op = *prepared;
  // The same source in all but its revision, as if the message had changed after the preview was
  // made.
  ContextData moved = source;
  moved.source_revision = std::string(64, 'c');

  struct Case {
    const char* name;
    // Edits the request, the binding or the time in place, just before the check.
    std::function<void(ConfirmRequest&, ConfirmBinding&, std::uint64_t&)> change;
    std::string want;
  };
  // The window includes its first second and excludes its last: created_at up to created_at + 299
  // passes, while 300 and the second before the prepare do not. A wrong or cut token, a malformed
  // account and a malformed source have their own codes. Values that are well formed but don't
  // match share CONFIRMATION_BINDING_OR_EXPIRY, so that code doesn't say which one differed.
  const Case kCases[] = {
      {"at the prepare's second", [](auto&, auto&, auto&) {}, ""},
      {"at second 299 of the window", [](auto&, auto&, std::uint64_t& now) { now += 299; }, ""},
      {"at second 300, the expiry", [](auto&, auto&, std::uint64_t& now) { now += 300; }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"at second 301", [](auto&, auto&, std::uint64_t& now) { now += 301; }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"before the prepare", [](auto&, auto&, std::uint64_t& now) { now -= 1; }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"token of 63 characters", [](ConfirmRequest& r, auto&, auto&) { r.confirm_token.pop_back(); }, "INVALID_CONFIRMATION_TOKEN"},
      {"token differing in its last character",
       [](ConfirmRequest& r, auto&, auto&) { r.confirm_token.back() = r.confirm_token.back() == '0' ? '1' : '0'; },
       "INVALID_CONFIRMATION_TOKEN"},
      {"the token with another preview digest",
       [](ConfirmRequest& r, auto&, auto&) { r.preview_sha256 = std::string(64, '0'); }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"another window", [](auto&, ConfirmBinding& b, auto&) { b.window = "main-w2-s1"; }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"account generation moved",
       [](auto&, ConfirmBinding& b, auto&) { b.account.generation = std::string(64, 'e'); }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"source revision moved", [&](auto&, ConfirmBinding& b, auto&) { b.context = moved; }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"no source for a reply", [](auto&, ConfirmBinding& b, auto&) { b.context.reset(); }, "CONFIRMATION_BINDING_OR_EXPIRY"},
      {"a malformed account", [](auto&, ConfirmBinding& b, auto&) { b.account.id = ""; }, "INVALID_NATIVE_ACCOUNT"},
      {"a malformed source", [](auto&, ConfirmBinding& b, auto&) { b.context->thread_id = "a b"; }, "INVALID_NATIVE_CONTEXT"},
  };
  auto lock = lock_engine_journal(*engine);
  ASSERT_TRUE(lock);
  // The check takes the record as an argument, so one read serves all the cases.
  auto stored = read_operation_record(engine->record_binding(), *lock, op.operation_id + ".json");
  ASSERT_TRUE(stored);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built again on each pass, so that an edit made by one case can't reach the next.
    ConfirmRequest request{op.operation_id, op.preview_sha256, op.confirm_token};
    ConfirmBinding binding = binding_for(source);
    std::uint64_t now = compose::kCreatedAt;
    c.change(request, binding, now);
    auto checked = check_confirmation(*engine, stored->record, request, binding, now);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.want);
    }
  }
  Record compose_record = stored->record;
  // The context is not part of the token input, so the token still fits this record. The refusal
  // therefore has to come from comparing the contexts, and this is the reverse of the reply
  // confirmed without a source.
  compose_record.frozen.context.reset();
  auto with_context = check_confirmation(*engine, compose_record, {op.operation_id, op.preview_sha256, op.confirm_token},
                                         binding_for(source), compose::kCreatedAt);
  ASSERT_FALSE(with_context);
  EXPECT_EQ(with_context.error(), "CONFIRMATION_BINDING_OR_EXPIRY") << "a compose confirmed with a source";
}

// Confirming needs the exact account state of the prepare, while resuming needs only the same
// account identity. The test runs both against one record.
TEST_F(EngineTest, VerifyAndResume) {
  auto engine = open_engine();
  DraftInput with_file = compose::draft();
  // Gives the draft a file, so that the resume has an input to rebuild from the record.
  with_file.blob_ids = {"f1"};
  auto op = prepare_operation(*engine, compose::account(), std::nullopt, with_file,
                              {compose::blob("f1", "a.txt", "text/plain", "abc")}, kStoredAttachmentPolicy, kWindow,
                              compose::kCreatedAt, 300, live());
  ASSERT_TRUE(op) << op.error();
  // On success the answer is the operation's own token, ready to be used for the confirmation.
  auto token = verify_prepared_operation(*engine, *op, binding_for(), compose::kCreatedAt, live());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, op->confirm_token);

  // The generation moved since: a confirmation is refused, a resume is not.
  const AccountData moved = compose::account("acct-1", "owner@example.org", 1'600'000'000, std::string(64, 'e'));
  // The id, digest, token and time are all right; only the account generation differs from the
  // prepare.
  auto confirm = confirm_operation(*engine, op->operation_id, op->preview_sha256, op->confirm_token,
                                   binding_for(std::nullopt, moved), compose::kCreatedAt, live());
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error(), "CONFIRMATION_BINDING_OR_EXPIRY");
  auto resumed = load_resumable_operation(*engine, op->operation_id, moved, live());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->preview_sha256, op->preview_sha256);
  // The file's bytes are not passed in again: they come back from the stored operation, with the
  // fingerprint of the account given now.
  auto blobs = take_resumed_inputs(*engine, op->operation_id, moved, live());
  ASSERT_TRUE(blobs) << blobs.error();
  ASSERT_EQ(blobs->size(), 1u);
  EXPECT_EQ((*blobs)[0].account_fingerprint, account_fingerprint(moved)) << "rebuilt for the account given";
  EXPECT_EQ((*blobs)[0].bytes, "abc");

  // Keeps the id but changes the address. That counts as another account, so an equal id alone is
  // not enough to resume.
  auto other = load_resumable_operation(*engine, op->operation_id, compose::account("acct-1", "else@example.org"), live());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "ACCOUNT_IDENTITY_CHANGED");
  // The form of the id is checked here as well, and gets its own code.
  auto upper = load_resumable_operation(*engine, "0123456789ABCDEF0123456789abcdef", moved, live());
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), "INVALID_OPERATION_ID");
}

}  // namespace
}  // namespace tolva::outgoing
