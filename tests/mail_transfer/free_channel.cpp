/*
 * Builds the on-disk mail of a free channel installation for the transfer tests, along with the
 * owner bindings and record converter that the transfer needs. The constructor makes the free and
 * lite roots, each with a device.json that its TestBinding measures. populate() then writes the
 * three sources: the House store as plain JSON, and the native drafts and outgoing journal through
 * the stores' own writing code. job() resolves a transfer between the two roots from those
 * bindings. Contents follow from small numbers or characters, so tests can predict names, counts
 * and digests.
 */
#include "tests/mail_transfer/free_channel.hpp"

#include <sys/stat.h>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/outgoing/journal.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/outgoing/sample_mail.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::migration::testing {

namespace {

// Returns the root so that it can be used directly as a constructor argument; device.json then
// exists before TestBinding examines it.
fs::path make_channel_root(const fs::path& root) {
  make_private_dir(root);
  tolva::testing::write_file(root / "device.json", R"({"device_id":"dev-1"})");
  return root;
}

// Goes through text because the two JSON types are different. A failed parse is recorded as a test
// failure and yields null, so the caller can still finish its object.
Json ordered_to_json(const base::OrderedJson& value) {
  auto parsed = base::parse_strict_value(base::compact_json(value));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Json();
}

// A missing file gives no digest rather than an error, which is how write_native_store() tells a
// first save from a replacement.
std::optional<std::string> digest_of(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return base::sha256_hex(tolva::testing::read_file(path));
}

// A guard that lets the save go ahead in every case, since the fixture has no ownership change to
// detect.
transmit::StoreGuard pass() {
  return [] { return Status{}; };
}

}  // namespace

// Creates missing folders from the top down and gives each new one mode 0700, whatever the umask.
// Doing it one level at a time matters, as create_directories would leave the parents with default
// modes. A folder that already exists returns early and keeps its mode.
void make_private_dir(const fs::path& path) {
  if (fs::exists(path)) return;
  if (path.has_parent_path() && !fs::exists(path.parent_path())) make_private_dir(path.parent_path());
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Records the identity of device.json, both its file attributes and the hash of its bytes, as it
// is at construction. The file must exist by then, and lstat describes the entry itself even if it
// is a link.
TestBinding::TestBinding(fs::path root, std::string schema) : root_(std::move(root)) {
  struct stat st {};
  EXPECT_EQ(::lstat((root_ / "device.json").c_str(), &st), 0);
  value_ = Json{{"schema", schema},
                {"generation",
                 {{"device", static_cast<std::uint64_t>(st.st_dev)},
                  {"inode", static_cast<std::uint64_t>(st.st_ino)},
                  {"owner_uid", static_cast<std::uint64_t>(st.st_uid)},
                  {"mode", static_cast<std::uint64_t>(st.st_mode)},
                  {"links", static_cast<std::uint64_t>(st.st_nlink)},
                  {"bytes", static_cast<std::uint64_t>(st.st_size)}}},
                {"identity_file_sha256", base::sha256_hex(tolva::testing::read_file(root_ / "device.json"))}};
  // The lite root's binding names the owner its recovered mail is kept for.
  if (schema == "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1") {
    value_["recovered_mail_owner_sha256"] = recovered_mail_owner_sha256("dev-1");
  }
}

// Compares only the inode with the recorded one: rewriting device.json in place still passes,
// while putting a file with another inode there fails. Setting broken forces the failure without
// touching the disk.
Status TestBinding::verify() const {
  struct stat st {};
  if (broken || ::lstat((root_ / "device.json").c_str(), &st) != 0 ||
      static_cast<std::uint64_t>(st.st_ino) != value_["generation"]["inode"].get<std::uint64_t>()) {
    return fail("TWIN_SOURCE_OWNER_CHANGED");
  }
  return {};
}

// Uses the same kPrincipalText that write_native_store() puts in the approval file, so the binding
// and the approved store name the same principal.
std::string TestBinding::legacy_principal_sha256() const { return transmit::principal_digest(kPrincipalText); }

// The same n gives the same row, and another n changes the id, subject, origin and hashes:
// house_row(1) has subject "Dinner 1" and source_ref "house-journal:1". Passing one number twice
// therefore makes the duplicate origin that the staging tests need.
Json house_row(int n) {
  const std::string tag = std::to_string(n);
  return Json{{"id", "mail-" + base::sha256_hex("house-row-" + tag)},
              {"account_id", "acct-1"},
              {"sender", "Ann <ann@example.org>"},
              {"recipient", "owner@example.org"},
              {"subject", "Dinner " + tag},
              {"text", "See you at eight.\nAnn"},
              {"source_ref", "house-journal:" + tag},
              {"body_sha256", base::sha256_hex("body-" + tag)},
              {"projection_sha256", base::sha256_hex("projection-" + tag)},
              {"source_revision", std::string(64, 'e')},
              {"generation", std::string(64, 'f')},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"},
              {"received_at", "2026-12-01T10:00:00Z"}};
}

Json native_draft(int n) { return transmit::testing::valid_record("m" + std::to_string(n)); }

// Turns the bytes of one journal file into the transfer's JSON item. The record must parse and
// must belong to the given owner and file name before its contents are used; either failure is
// passed on with its own error.
Result<Json> convert_outgoing_record(std::string_view bytes, std::string_view owner, std::string_view name) {
  auto record = outgoing::parse_record(bytes);
  if (!record) return std::unexpected(record.error());
  if (auto ok = outgoing::check_record_binding(*record, owner, name, outgoing::testing::sample::accept_frozen); !ok) {
    return std::unexpected(ok.error());
  }
  const outgoing::FrozenData& f = record->frozen;
  // Stays null for mail that answers nothing, so the key is present in both cases.
  Json source_history = nullptr;
  if (f.context) {
    source_history = Json{{"provider_id", f.context->provider_id}, {"thread_id", f.context->thread_id},
                          {"source_revision", f.context->source_revision}, {"sender", f.context->sender},
                          {"reply_to", f.context->reply_to}, {"message_id", f.context->message_id},
                          {"references", f.context->references}, {"subject", f.context->subject},
                          {"body", f.context->body}};
  }
  Json attachments = Json::array();
  // Attachment bytes can be arbitrary binary, which a JSON string cannot hold, so they are stored
  // as base64 beside their hash.
  for (const auto& blob : f.blobs) {
    attachments.push_back(Json{{"origin_blob_id", blob.id}, {"filename", blob.filename},
                               {"media_type", blob.media_type}, {"data_base64", base::base64_encode(blob.bytes)},
                               {"sha256", blob.sha256}});
  }
  // Absent values become an explicit null instead of a missing key, so converted items all have
  // the same set of keys.
  const auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"origin_operation_id", f.operation_id},
              {"kind", outgoing::kind_name(f.draft.kind)},
              {"to", f.draft.to},
              {"cc", f.draft.cc},
              {"bcc", f.draft.bcc},
              {"subject", f.draft.subject},
              {"text", f.draft.body},
              {"origin_blob_ids", f.draft.blob_ids},
              {"account_history",
               {{"id", f.account.id}, {"address", f.account.address}, {"connected_at", f.account.connected_at},
                {"generation", f.account.generation}}},
              {"source_history", source_history},
              {"attachments", attachments},
              {"saved_preview", ordered_to_json(outgoing::to_json(f.preview))},
              {"eml", f.mime},
              {"created_at", f.created_at},
              {"source_delivery_state", outgoing::state_name(record->state)},
              {"source_reason", record->reason ? Json(outgoing::reason_name(*record->reason)) : Json(nullptr)},
              {"source_provider_message_id", optional_text(record->provider_message_id)},
              {"source_provider_thread_id", optional_text(record->provider_thread_id)}};
}

// Makes the operation id by repeating one character 32 times, then adds the fields that go with
// the state: '3' as SENT gets provider message id "gm-3" and a thread, and UNKNOWN gets
// INTERRUPTED as its reason. Other states keep what the sample record holds.
outgoing::Record outgoing_record(char id, outgoing::DeliveryState state) {
  outgoing::Record r = outgoing::testing::sample::record(std::string(32, id));
  r.state = state;
  if (state == outgoing::DeliveryState::SENT) {
    r.provider_message_id = std::string("gm-") + id;
    r.provider_thread_id = "thread-1";
  }
  if (state == outgoing::DeliveryState::UNKNOWN) r.reason = outgoing::FailureReason::INTERRUPTED;
  return r;
}

FreeChannel::FreeChannel()
    : source_(make_channel_root(temp_ / "home.brask.tolva.free"), "TOLVA_SAVED_SOURCE_PUBLIC_OWNER_BINDING_V1"),
      destination_(make_channel_root(temp_ / "home.brask.tolva.lite"),
                   "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1") {
  make_private_dir(upgrade_folder());
}

// Writes the document without checking the rows, so tests can store sets that break the rules,
// such as 51 rows or a sent one. Calling it again replaces the store.
void FreeChannel::write_house_store(const Json& rows) {
  make_private_dir(state());
  // The House reply store: the drafts document of the Transmit store format, whose rows are House reply
  // rows, beside its lock file.
  const Json document{{"schema", "TOLVA_TRANSMIT_DRAFT_STORE_V1"},
                      {"owner", source_.house_owner_sha256()},
                      {"generation", std::string(64, '1')},
                      {"drafts", rows}};
  tolva::testing::write_file(state() / "transmit-drafts-v1.json", base::compact_json(document));
  // An existing lock file is left as it is, so rewriting the store does not alter it.
  if (!fs::exists(state() / ".transmit.lock")) tolva::testing::write_file(state() / ".transmit.lock", "");
}

// Saves through save_drafts(), so the file has the store's real format. The digest of the present
// file is passed as the expected state, and is empty on the first save.
void FreeChannel::write_native_store(const Json& drafts) {
  make_private_dir(native());
  transmit::DraftsStoreConfig config{native().string(), kNativeOwner};
  auto ok = transmit::save_drafts(config, Json{{"generation", std::string(64, '2')}, {"drafts", drafts}},
                                  digest_of(native() / "transmit-drafts-v1.json"), pass());
  ASSERT_TRUE(ok) << ok.error();
  // The owner approved this store for the current native owner.
  const std::string approved = *digest_of(native() / "transmit-drafts-v1.json");
  // The approval lists the digest of the store as just saved, so it has to be written after the
  // save; any later change to the drafts would leave it naming other bytes.
  tolva::testing::write_file(native() / ".legacy-principal-v1",
                             transmit::testing::principal_bytes(kPrincipalText, kNativeOwner, {approved}));
}

// Follows the journal's own order: open the root, take the lock, read the current file, then write
// under that same lock. Reading first supplies the hash the write expects, so a second call with
// the same operation id can replace the record.
void FreeChannel::write_record(const outgoing::Record& record) {
  auto root = outgoing::PrivateRoot::open(outgoing().string());
  ASSERT_TRUE(root) << root.error();
  auto lock = outgoing::lock_journal(*root);
  ASSERT_TRUE(lock) << lock.error();
  const std::string name = record.frozen.operation_id + ".json";
  auto current = outgoing::read_journal_file(*lock, name);
  ASSERT_TRUE(current) << current.error();
  // Left at its default when no such file exists yet.
  outgoing::Expectation expected;
  if (*current) expected = (*current)->sha256;
  auto written = outgoing::write_operation_record(outgoing::testing::sample::binding(), *lock, record, expected,
                                                  outgoing::CustodyGuard::none());
  ASSERT_TRUE(written) << written.error();
}

void FreeChannel::write_outgoing_journal() {
  make_private_dir(outgoing());
  {
    // The inner scope ends the lock's life before write_record() runs, since that opens the root
    // and takes the journal lock for itself.
    auto root = outgoing::PrivateRoot::open(outgoing().string());
    ASSERT_TRUE(root) << root.error();
    auto lock = outgoing::lock_journal(*root);
    ASSERT_TRUE(lock) << lock.error();
    // The owner file gets 64 characters and the session file 32; tests that spoil these files
    // start from these lengths.
    for (auto [name, bytes] : {std::pair<std::string_view, std::string>{outgoing::kOwnerFileName, std::string(64, 'c')},
                               {outgoing::kSessionFileName, std::string(32, 'd')}}) {
      auto ok = outgoing::write_private_record(*lock, name, std::nullopt, bytes, outgoing::CustodyGuard::none());
      ASSERT_TRUE(ok) << ok.error();
    }
  }
  using outgoing::DeliveryState;
  // One record for each of five delivery states, with ids '1' to '5', so the first is stored under
  // thirty-two 1s and ".json". Tests rely on both the names and the count of five.
  write_record(outgoing_record('1', DeliveryState::PREPARED));
  write_record(outgoing_record('2', DeliveryState::SENDING));
  write_record(outgoing_record('3', DeliveryState::SENT));
  write_record(outgoing_record('4', DeliveryState::UNKNOWN));
  write_record(outgoing_record('5', DeliveryState::ABANDONED));
}

// Writes all three sources, numbering rows and drafts from 0. populate(1, 1) gives 1 + 1 + 5 = 7
// mails, because the journal's five records are written whatever the arguments.
void FreeChannel::populate(int house, int natives) {
  Json rows = Json::array();
  for (int i = 0; i < house; ++i) rows.push_back(house_row(i));
  write_house_store(rows);
  Json drafts = Json::array();
  for (int i = 0; i < natives; ++i) drafts.push_back(native_draft(i));
  write_native_store(drafts);
  write_outgoing_journal();
}

// Resolved on each call instead of being kept, and a failure comes back as a Result for the caller
// to handle.
Result<TransferJob> FreeChannel::job() const {
  return resolve_transfer_root(free_root().string(), lite_root().string(), kJobId, source_, destination_);
}

}  // namespace tolva::migration::testing
