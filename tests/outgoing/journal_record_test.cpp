// The outgoing journal record: its binding and state rules, its strict file form, and its reads and
// writes through the journal.

#include <gtest/gtest.h>

#include "src/base/digest.hpp"
#include "src/outgoing/journal_record.hpp"
#include "tests/outgoing/journal_fixture.hpp"
#include "tests/outgoing/sample_mail.hpp"

namespace tolva::outgoing {
namespace {

using namespace testing::sample;
using testing::JournalTest;
using tolva::testing::read_file;
using tolva::testing::write_file;


// Returns a copy of the valid sample record after `change` has edited it, so each case states only
// how it departs from a record that is accepted.
template <class F>
Record changed(F change) {
  Record r = record();
  change(r);
  return r;
}

// Builds a SENT record with both provider ids and no reason. The sample's context stays for a
// reply or a forward; a compose answers nothing, so its context is cleared.
Record sent(Kind kind, std::string thread) {
  return changed([&](Record& r) {
    r.frozen.draft.kind = kind;
    if (kind == Kind::COMPOSE) r.frozen.context.reset();
    r.state = DeliveryState::SENT;
    r.provider_message_id = "m-1";
    r.provider_thread_id = std::move(thread);
  });
}

// Runs each record through the binding check alone, with no journal involved, and compares the
// exact code, since the codes tell a wrong binding, state, receipt and thread apart.
TEST(JournalRecord, BindingRules) {
  struct Case {
    const char* name;
    Record value;
    const char* code;  // nullptr: accepted
  };
  // The expiry must lie after creation and at most 300 seconds later: 0 and 301 are refused, 300
  // passes. A SENT reply must stay in the thread of its context, here "thread-1", while a compose
  // or a forward may land in any thread.
  const Case kCases[] = {
      {"prepared record", record(), nullptr},
      {"another owner", changed([](Record& r) { r.owner = std::string(64, 'f'); }), "JOURNAL_RECORD_BINDING"},
      {"another schema", changed([](Record& r) { r.schema = "TOLVA_OUTGOING_JOURNAL_V2"; }), "JOURNAL_RECORD_BINDING"},
      {"upper-case operation id", changed([](Record& r) { r.frozen.operation_id = std::string(32, 'A'); }),
       "INVALID_OPERATION_ID"},
      {"other file name", changed([](Record& r) { r.frozen.operation_id = std::string(32, '2'); }),
       "JOURNAL_RECORD_BINDING"},
      {"short session", changed([](Record& r) { r.session.pop_back(); }), "JOURNAL_RECORD_BINDING"},
      {"upper-case nonce", changed([](Record& r) { r.nonce[0] = 'E'; }), "JOURNAL_RECORD_BINDING"},
      {"window with a dot", changed([](Record& r) { r.window = "main.window"; }), "JOURNAL_RECORD_BINDING"},
      {"window of 129", changed([](Record& r) { r.window = std::string(129, 'w'); }), "JOURNAL_RECORD_BINDING"},
      {"empty window", changed([](Record& r) { r.window = ""; }), "JOURNAL_RECORD_BINDING"},
      {"expires at creation", changed([](Record& r) { r.expires_at = r.frozen.created_at; }),
       "JOURNAL_RECORD_BINDING"},
      {"expires after 300 s", changed([](Record& r) { r.expires_at = r.frozen.created_at + 300; }), nullptr},
      {"expires after 301 s", changed([](Record& r) { r.expires_at = r.frozen.created_at + 301; }),
       "JOURNAL_RECORD_BINDING"},
      {"SENT reply in its thread", sent(Kind::REPLY, "thread-1"), nullptr},
      {"SENT reply in another thread", sent(Kind::REPLY, "thread-2"), "INVALID_STORED_THREAD"},
      {"SENT reply without context", changed([](Record& r) {
         // The ids are complete, but without a context there is no thread to compare them with, so
         // the reply is refused and not waved through.
         r = sent(Kind::REPLY, "thread-1");
         r.frozen.context.reset();
       }), "INVALID_STORED_THREAD"},
      {"SENT compose in any thread", sent(Kind::COMPOSE, "thread-9"), nullptr},
      {"SENT forward in any thread", sent(Kind::FORWARD, "thread-9"), nullptr},
      {"SENT with null ids", changed([](Record& r) { r.state = DeliveryState::SENT; }), "INVALID_STORED_STATE"},
      {"SENT with a reason", changed([](Record& r) {
         // SENT is a settled result and a reason explains an unsettled one, so a record may not
         // hold both.
         r = sent(Kind::COMPOSE, "t");
         r.reason = FailureReason::TRANSPORT_PANIC;
       }), "INVALID_STORED_STATE"},
      {"thread id without message id", changed([](Record& r) { r.provider_thread_id = "t"; }),
       "INVALID_STORED_RECEIPT"},
      {"message id without thread id", changed([](Record& r) {
         // The state and its reason would be fine by themselves. The refusal comes from the ids,
         // which must be both present or both null.
         r.state = DeliveryState::UNKNOWN;
         r.reason = FailureReason::TRANSPORT_AMBIGUOUS;
         r.provider_message_id = "m";
       }), "INVALID_STORED_RECEIPT"},
      {"provider id of 129", changed([](Record& r) { r = sent(Kind::COMPOSE, std::string(129, 't')); }),
       "INVALID_STORED_RECEIPT"},
      {"provider id with a dot", changed([](Record& r) { r = sent(Kind::COMPOSE, "t.1"); }),
       "INVALID_STORED_RECEIPT"},
      {"UNKNOWN with ids and a reason", changed([](Record& r) {
         // UNKNOWN may keep the ids the provider gave, as long as a reason says why the result is
         // not SENT.
         r.state = DeliveryState::UNKNOWN;
         r.reason = FailureReason::INVALID_PROVIDER_RECEIPT;
         r.provider_message_id = "m";
         r.provider_thread_id = "t";
       }), nullptr},
      {"UNKNOWN with ids, no reason", changed([](Record& r) {
         // Ids do not stand in for a reason: UNKNOWN without one is refused whether or not ids are
         // there.
         r.state = DeliveryState::UNKNOWN;
         r.provider_message_id = "m";
         r.provider_thread_id = "t";
       }), "INVALID_STORED_STATE"},
      {"UNKNOWN without a reason", changed([](Record& r) { r.state = DeliveryState::UNKNOWN; }),
       "INVALID_STORED_STATE"},
      {"PREPARED with a reason", changed([](Record& r) { r.reason = FailureReason::INTERRUPTED; }),
       "INVALID_STORED_STATE"},
      {"SENDING with ids", changed([](Record& r) {
         // While a send is under way no provider answer has been recorded, so SENDING with ids
         // contradicts itself.
         r.state = DeliveryState::SENDING;
         r.provider_message_id = "m";
         r.provider_thread_id = "t";
       }), "INVALID_STORED_STATE"},
      {"ABANDONED with a reason", changed([](Record& r) {
         // A reason goes with UNKNOWN; the table refuses one on PREPARED, SENT and ABANDONED
         // alike.
         r.state = DeliveryState::ABANDONED;
         r.reason = FailureReason::AUTHORITY_WITHDRAWN;
       }), "INVALID_STORED_STATE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto checked = check_record_binding(c.value, kOwner, kName, accept_frozen);
    if (c.code == nullptr) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.code);
    }
  }
  // The same frozen check runs twice. Here it sees the untouched sample, whose preview and draft
  // subjects agree, so the refusal further down can only come from the edit.
  auto edited = check_record_binding(record(), kOwner, kName, [](const FrozenData& f) -> Status {
    if (f.preview.subject != f.draft.subject) return std::unexpected("PREVIEW_MISMATCH");
    return {};
  });
  EXPECT_TRUE(edited);
  // Only the preview's subject is edited. The binding rules have nothing against this record, so
  // the result depends on the check passed in.
  auto refused = check_record_binding(changed([](Record& r) { r.frozen.preview.subject = "edited"; }), kOwner,
                                      kName, [](const FrozenData& f) -> Status {
                                        if (f.preview.subject != f.draft.subject) {
                                          return std::unexpected("PREVIEW_MISMATCH");
                                        }
                                        return {};
                                      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "PREVIEW_MISMATCH") << "the frozen check's code passes through";
}

// Fixes the text form from both ends, reads it back, and then makes small edits to it that the
// reader must refuse.
TEST(JournalRecord, FileFormIsCompactInDeclaredOrderAndReadStrictly) {
  const std::string text = serialize_record(record());
  // Comparing literal text, not parsed JSON, is what fixes the key order and the absence of
  // spaces. Stored hashes are taken over such text, so a change of form would change them.
  EXPECT_TRUE(text.starts_with(R"({"schema":"TOLVA_OUTGOING_JOURNAL_V1","owner":")" + kOwner + R"(","frozen":{)"));
  EXPECT_TRUE(text.ends_with(R"(,"expires_at":1700000400,"state":"PREPARED","provider_message_id":null,)"
                             R"("provider_thread_id":null,"reason":null})"));
  auto back = parse_record(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record());

  const std::string tail = R"(,"provider_message_id":null,"provider_thread_id":null,"reason":null})";
  // Cuts the three null keys together with the closing brace and puts the brace back, so the text
  // ends in "state":"PREPARED"}.
  const std::string without_nullables = text.substr(0, text.size() - tail.size()) + "}";
  auto short_form = parse_record(without_nullables);
  ASSERT_TRUE(short_form) << "the three nullable keys may be absent";
  EXPECT_EQ(*short_form, record());

  // Edits a fresh copy of the valid text at the first match, so each case has a single fault.
  // `from` must occur in the text, as there is no fallback when it is not found.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The repeated key carries the same value as the first one and is still refused, so the reader
  // does not simply keep one of the two. The last case drops only the closing brace.
  const Case kCases[] = {
      {"extra key", replace(R"("reason":null})", R"("reason":null,"note":1})")},
      {"without state", replace(R"(,"state":"PREPARED")", "")},
      {"state in lower case", replace(R"("PREPARED")", R"("prepared")")},
      {"unknown reason", replace(R"("reason":null)", R"("reason":"TIMEOUT")")},
      {"repeated key", replace(R"("reason":null})", R"("reason":null,"state":"PREPARED"})")},
      {"expires_at as text", replace("1700000400", "\"1700000400\"")},
      {"frozen unreadable", replace(R"("mime":)", R"("mime2":)")},
      {"an array", "[" + text + "]"},
      {"not JSON", text.substr(0, text.size() - 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto read = parse_record(c.text);
    ASSERT_FALSE(read);
    // Broken JSON, wrong types, unknown names and an unreadable frozen part share one code, so
    // callers cannot tell from it which fault was found.
    EXPECT_EQ(read.error(), "JOURNAL_RECORD_INVALID");
  }
}

TEST_F(JournalTest, EveryUnknownReasonIsWrittenAndReadBack) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  const FailureReason kReasons[] = {FailureReason::TRANSPORT_AMBIGUOUS,     FailureReason::TRANSPORT_PANIC,
                                    FailureReason::INTERRUPTED,             FailureReason::AUTHORITY_WITHDRAWN,
                                    FailureReason::INVALID_PROVIDER_RECEIPT, FailureReason::PERSISTENCE_UNCERTAIN};
  // Starts empty because no record exists yet. After that it carries the hash of the last write,
  // so each round replaces the record of the round before.
  Expectation expected;
  for (FailureReason reason : kReasons) {
    SCOPED_TRACE(reason_name(reason));
    Record r = changed([&](Record& x) {
      x.state = DeliveryState::UNKNOWN;
      x.reason = reason;
    });
    auto written = write_operation_record(binding(), *lock, r, expected, CustodyGuard::none());
    ASSERT_TRUE(written) << written.error();
    // Looks at the raw file as well, because a reader and a writer that shared a wrong spelling
    // would still agree with each other.
    EXPECT_NE(read_file(path(kName)).find(std::string(R"("reason":")") + reason_name(reason) + "\""),
              std::string::npos);
    auto read = read_operation_record(binding(), *lock, kName);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->record, r);
    // The hash a write returns is the one a read reports, so a caller can go on to the next write
    // without reading the record again.
    EXPECT_EQ(read->sha256, *written);
    expected = *written;
  }
}

TEST_F(JournalTest, RecordReadsAndWritesRefuseWhatDoesNotBind) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  auto missing = read_operation_record(binding(), *lock, kName);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OPERATION_NOT_FOUND");

  // A record stored under another operation's name.
  const std::string other = std::string(32, '2') + ".json";
  // The record itself is valid but names another operation than the file does. It is written
  // directly because the journal's writer is not what is being tested here.
  write_file(path(other), serialize_record(record()));
  auto misplaced = read_operation_record(binding(), *lock, other);
  ASSERT_FALSE(misplaced);
  EXPECT_EQ(misplaced.error(), "JOURNAL_RECORD_BINDING");

  // This is well-formed JSON without the required keys, so it fails as an invalid record before
  // any binding is compared.
  write_file(path(kName), "{}");
  auto invalid = read_operation_record(binding(), *lock, kName);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "JOURNAL_RECORD_INVALID");
  // The file must be gone before the refused writes below, or the checks that nothing was created
  // would mean nothing.
  std::filesystem::remove(path(kName));

  auto foreign = read_operation_record(RecordBinding{std::string(64, 'f'), accept_frozen}, *lock, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "JOURNAL_RECORD_BINDING");

  // SENT without provider ids breaks the state rules. The writer applies the same rules as the
  // reader and does so before it touches the file.
  auto unbound = write_operation_record(binding(), *lock, changed([](Record& r) { r.state = DeliveryState::SENT; }),
                                        std::nullopt, CustodyGuard::none());
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error(), "INVALID_STORED_STATE");
  EXPECT_FALSE(std::filesystem::exists(path(kName))) << "a record that would not read back is never written";

  // This record is valid and would be written; only the guard, which answers that authority is
  // gone, stops it, and it leaves no file behind.
  auto withdrawn = write_operation_record(binding(), *lock, record(), std::nullopt,
                                          CustodyGuard::live_authority([] { return false; }));
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error(), "LIVE_AUTHORITY_WITHDRAWN");
  EXPECT_FALSE(std::filesystem::exists(path(kName)));
}

TEST_F(JournalTest, ARecordLeftSendingSettlesAsInterruptedAndOthersStayAsTheyAre) {
  PrivateRoot root = open_root();
  auto lock = lock_journal(root);
  ASSERT_TRUE(lock) << lock.error();
  struct Case {
    const char* name;
    Record stored;
    DeliveryState after;
  };
  const Case kCases[] = {
      {"SENDING", changed([](Record& r) { r.state = DeliveryState::SENDING; }), DeliveryState::UNKNOWN},
      {"PREPARED", record(), DeliveryState::PREPARED},
      {"SENT", sent(Kind::REPLY, "thread-1"), DeliveryState::SENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case is written with no expected hash, that is as a new record, so the file of the
    // previous case has to go first.
    std::filesystem::remove(path(kName));
    ASSERT_TRUE(write_operation_record(binding(), *lock, c.stored, std::nullopt, CustodyGuard::none()));
    const std::string before = read_file(path(kName));
    // Settling returns the record as it stands afterwards, and the read below checks that the file
    // says the same.
    auto settled = settle_interrupted_record(binding(), *lock, kName);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, c.after);
    auto read = read_operation_record(binding(), *lock, kName);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->record, *settled);
    // Only the SENDING case ends as UNKNOWN. A send cut off in the middle may or may not have
    // reached the provider, so the record says so and does not go back to PREPARED.
    if (c.after == DeliveryState::UNKNOWN) {
      EXPECT_EQ(read->record.reason, FailureReason::INTERRUPTED);
    } else {
      // Comparing bytes is stricter than comparing records: a hash taken before settling still
      // matches the file.
      EXPECT_EQ(read_file(path(kName)), before);
    }
  }
}

}  // namespace
}  // namespace tolva::outgoing
