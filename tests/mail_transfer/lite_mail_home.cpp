/*
 * Lays down a data home with mail to be moved, takes what the driver holds, runs the mail phase
 * and reads the outcome back. The mail's owner values are derived from the device id, so the id
 * given to the mail writers must be the one in the free folder's device.json. A LiteMailHome
 * starts with two device records and no mail; hold() then fills the lease, both owners and the
 * receipt that run_phase() works with. A failed ASSERT in a helper ends only that helper, and its
 * caller runs on.
 */
#include "tests/mail_transfer/lite_mail_home.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/typed_binding.hpp"
#include "src/outgoing/composition.hpp"
#include "src/outgoing/journal.hpp"
#include "src/outgoing/journal_record.hpp"
#include "src/outgoing/record_writer.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/mail_transfer/free_channel.hpp"
#include "tests/outgoing/compose_fixture.hpp"
#include "tests/outgoing/sample_mail.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::migration::testing {

namespace {

using tolva::testing::read_file;
using tolva::testing::write_file;

// The text the free channel's legacy principal names; its digest is the source owner's
// legacy_principal_sha256.
std::string principal_text(std::string_view device_id) {
  // For "dev-1" this gives the same text as kPrincipalText in free_channel.hpp.
  return "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|" + std::string(device_id);
}

// Runs the real composition, so the frozen data is derived from a draft and not made up. The
// operation id goes into the composition, so a record must get the result made for its own id. The
// draft names its attachment by blob id, and the blob passed beside it has to carry that same id.
outgoing::FrozenData composed(const std::string& operation_id) {
  namespace compose = outgoing::testing::compose;
  const auto account = compose::account();
  outgoing::DraftInput draft = compose::draft(outgoing::Kind::REPLY, {"ann@example.org"}, "Re: Hello", "Thanks.\n");
  draft.blob_ids = {"blob-1"};
  return compose::compose_ok(account, compose::source(account), draft,
                             {compose::blob("blob-1", "report.pdf", "application/pdf", "PDF", account)},
                             compose::kCreatedAt, operation_id);
}

// `count` more PREPARED replies beside the five of write_outgoing, under operation ids "f<31 hex>". The
// bytes are the ones the journal's writer stores; they are put in place without its syncs, since only the
// mail phase that reads them is measured.
void write_more_outgoing(const fs::path& folder, const std::string& owner, int count) {
  const outgoing::RecordBinding binding{owner, outgoing::check_frozen_message};
  // The same session text that write_outgoing stores in the session file, so the added records
  // name the session found on disk.
  const std::string session(32, 'd');
  for (int i = 0; i < count; ++i) {
    // "f" and 31 digest digits make a 32-character id. The five ids of write_outgoing start with
    // '1' to '5', so the two sets cannot meet, and the same i gives the same id on every run.
    const std::string id = "f" + base::sha256_hex("outgoing-" + std::to_string(i)).substr(0, 31);
    outgoing::Record r = outgoing::testing::sample::record(id);
    r.owner = owner;
    r.session = session;
    r.frozen = composed(id);
    r.state = outgoing::DeliveryState::PREPARED;
    const std::string name = id + ".json";
    // Writing the file directly goes past the journal's writer, so the record's binding to its
    // owner and file name is checked here first.
    auto ok = outgoing::check_record_binding(r, owner, name, binding.check_frozen_message);
    ASSERT_TRUE(ok) << ok.error();
    write_file(folder / name, outgoing::serialize_record(r));
  }
}

// The order matters: the folder has to exist before it is opened as a private root, and the
// journal lock taken on that root is what the later writes are made under. The owner and session
// files go in before the records that carry the same two values.
void write_outgoing(const fs::path& folder, const std::string& owner) {
  make_private_dir(folder);
  auto root = outgoing::PrivateRoot::open(folder.string());
  ASSERT_TRUE(root) << root.error();
  auto lock = outgoing::lock_journal(*root);
  ASSERT_TRUE(lock) << lock.error();
  const std::string session(32, 'd');
  for (auto [name, bytes] : {std::pair<std::string_view, std::string>{outgoing::kOwnerFileName, owner},
                             {outgoing::kSessionFileName, session}}) {
    auto ok = outgoing::write_private_record(*lock, name, std::nullopt, bytes, outgoing::CustodyGuard::none());
    ASSERT_TRUE(ok) << ok.error();
  }
  using outgoing::DeliveryState;
  const outgoing::RecordBinding binding{owner, outgoing::check_frozen_message};
  char id = '1';
  for (auto state : {DeliveryState::PREPARED, DeliveryState::SENDING, DeliveryState::SENT, DeliveryState::UNKNOWN,
                     DeliveryState::ABANDONED}) {
    // The ids run from thirty-two '1' characters for PREPARED to thirty-two '5' characters for
    // ABANDONED.
    outgoing::Record r = outgoing::testing::sample::record(std::string(32, id++));
    r.owner = owner;
    r.session = session;
    // Composed again under the record's own operation id, which replaces the sample's frozen
    // message.
    r.frozen = composed(r.frozen.operation_id);
    r.state = state;
    // Only SENT gets the provider's message and thread ids, and only UNKNOWN gets a reason; the
    // other states keep what the sample record has.
    if (state == DeliveryState::SENT) {
      r.provider_message_id = "gm-1";
      r.provider_thread_id = "thread-1";
    }
    if (state == DeliveryState::UNKNOWN) r.reason = outgoing::FailureReason::INTERRUPTED;
    auto written = outgoing::write_operation_record(binding, *lock, r, std::nullopt, outgoing::CustodyGuard::none());
    ASSERT_TRUE(written) << written.error();
  }
}

// The id is put into the JSON text without escaping, so it must hold no quote, backslash or
// control character.
void write_device(const fs::path& root, std::string_view id) {
  make_private_dir(root);
  write_file(root / "device.json", "{\"device_id\":\"" + std::string(id) + "\"}");
}

// Reads the store without any of the C++ readers. It starts from the ledger, whose file name is
// thirty-two '1' digits, and follows each entry to its target, which must be "b", the first 31
// digits of the recovery id and ".json". A repeated JSON member or an entry that is not COMMITTED
// ends the script with a failing exit status. Items with no source_delivery_state, such as reply
// drafts, are counted as UNSENT.
constexpr const char* kReadStore = R"PY(
import json, os, sys
store = sys.argv[1]
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise SystemExit("duplicate member")
    return dict(pairs)
ledger = json.load(open(os.path.join(store, "1" * 32 + ".json"), encoding="utf-8"), object_pairs_hook=unique)
summary = {"items": 0, "variants": {}, "states": {}, "passive": True}
for rid, intent in sorted(ledger["entries"].items()):
    if intent["state"] != "COMMITTED" or intent["target"] != "b" + rid[:31] + ".json":
        raise SystemExit("entry not committed: " + rid)
    item = json.load(open(os.path.join(store, intent["target"]), encoding="utf-8"), object_pairs_hook=unique)
    summary["items"] += 1
    summary["variants"][item["variant"]] = summary["variants"].get(item["variant"], 0) + 1
    state = item["data"].get("source_delivery_state", "UNSENT")
    summary["states"][state] = summary["states"].get(state, 0) + 1
    if (item["delivery_available"], item["retry_available"], item["requires_fresh_review"],
            item["source_current_verified"]) != (False, False, True, False):
        summary["passive"] = False
print(json.dumps(summary, sort_keys=True))
)PY";
}  // namespace

void write_free_mail(const fs::path& free_root, std::string_view device_id, int house, int natives,
                     bool outgoing) {
  Json rows = Json::array();
  for (int i = 0; i < house; ++i) rows.push_back(house_row(i));
  make_private_dir(free_root / "state");
  // The House store's document is put together by hand here, while the native drafts below go
  // through save_drafts.
  const Json document{{"schema", "TOLVA_TRANSMIT_DRAFT_STORE_V1"},
                      {"owner", house_owner_sha256(device_id)},
                      {"generation", std::string(64, '1')},
                      {"drafts", rows}};
  write_file(free_root / "state" / "transmit-drafts-v1.json", base::compact_json(document));
  write_file(free_root / "state" / ".transmit.lock", "");

  const fs::path native = free_root / "gmail" / "transmit-native-drafts";
  make_private_dir(native);
  Json drafts = Json::array();
  for (int i = 0; i < natives; ++i) drafts.push_back(native_draft(i));
  const transmit::DraftsStoreConfig config{native.string(), kNativeOwner};
  auto saved = transmit::save_drafts(config, Json{{"generation", std::string(64, '2')}, {"drafts", drafts}},
                                     std::nullopt, [] { return Status{}; });
  ASSERT_TRUE(saved) << saved.error();
  // Taken from the file after the save, because the principal record lists the digest of the exact
  // bytes stored.
  const std::string approved = base::sha256_hex(read_file(native / "transmit-drafts-v1.json"));
  write_file(native / ".legacy-principal-v1",
             transmit::testing::principal_bytes(principal_text(device_id), kNativeOwner, {approved}));

  if (outgoing) write_outgoing(free_root / "gmail" / "outgoing-v1", outgoing_owner_sha256(device_id));
}

void write_free_mail_items(const fs::path& free_root, std::string_view device_id, int items) {
  // Each step takes what the one before left over. With a store limit of 50, 120 items become 50
  // House rows, 50 native drafts and 20 outgoing messages, 15 of them added after the first five.
  const int house = std::min(items, static_cast<int>(transmit::kMaxStoredDrafts));
  const int natives = std::min(items - house, static_cast<int>(transmit::kMaxStoredDrafts));
  const int outgoing = items - house - natives;
  write_free_mail(free_root, device_id, house, natives, outgoing > 0);
  // The extra records need the folder that write_free_mail has just made. With exactly five
  // outgoing messages nothing is added.
  if (outgoing > 5) {
    write_more_outgoing(free_root / "gmail" / "outgoing-v1", outgoing_owner_sha256(device_id), outgoing - 5);
  }
}

// Python runs isolated (-I) and writes no bytecode files (-B), so the user's environment does not
// affect the reading. A failed run or unreadable output is recorded as a test failure and gives a
// null Json, so the caller's comparisons still run.
Json read_recovered_store(const fs::path& store) {
  base::ChildSpec spec;
  spec.program = "/usr/bin/python3";
  spec.args = {"-I", "-B", "-c", kReadStore, store.string()};
  auto run = base::run_captured(spec, 1 << 20, base::system_clock(),
                                std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(run && run->status.success()) << (run ? run->output : run.error().message());
  auto summary = run ? base::parse_strict_value(run->output) : Result<Json>(fail("no run"));
  EXPECT_TRUE(summary) << (run ? run->output : "");
  return summary ? *summary : Json();
}

LiteMailHome::LiteMailHome() {
  make_private_dir(data());
  write_device(free_root(), kFreeDeviceId);
  write_device(lite_root(), kLiteDeviceId);
}

// The steps build on each other: the binding is made from the two owners, and the receipt from the
// binding. If one fails, the later members stay unset, and run_phase() must not be called then,
// since it dereferences the lease and the destination.
void LiteMailHome::hold() {
  auto lease = take_migration_lease(lite_root());
  ASSERT_TRUE(lease) << lease.error();
  lease_.emplace(std::move(*lease));
  auto source = capture_free_owner(free_root());
  // Two failures are told apart here: an error while reading the owner, and a free folder that has
  // no device record.
  ASSERT_TRUE(source && *source) << (source ? "no device record" : source.error());
  source_.emplace(std::move(**source));
  auto destination = capture_destination_owner(lite_root(), kLiteDeviceId);
  ASSERT_TRUE(destination) << destination.error();
  destination_.emplace(std::move(*destination));
  auto binding = typed_channel_binding(free_root(), lite_root(), kLiteDeviceId, &*source_, &*destination_);
  ASSERT_TRUE(binding) << binding.error();
  receipt_ = Json{{"typed_binding", *binding}, {"typed_mail", {{"state", "PENDING_COMPONENT"}}}};
}

Result<bool> LiteMailHome::run_phase() {
  const fs::path receipt = receipt_path();
  const fs::path free = free_root();
  const fs::path lite = lite_root();
  // A missing source owner is passed on as a null pointer, unlike the lease and the destination,
  // which must be set.
  return run_typed_mail_phase(
      TypedMailStep{receipt, receipt_, *lease_, free, lite, source_ ? &*source_ : nullptr, *destination_});
}

// Reads the file and not receipt_, which hold() fills in memory only. Text that does not parse
// fails the test and gives a null Json.
Json LiteMailHome::saved_receipt() const {
  auto parsed = base::parse_strict_value(read_file(receipt_path()));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json();
}

}  // namespace tolva::migration::testing
