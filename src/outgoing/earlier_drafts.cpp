/*
 * Shows stored drafts as historical records and lets the owner approve a store that is not yet
 * approved. handle_earlier_drafts checks the gate, makes sure of the folder and builds the Context
 * that all roads read the store through. Listing, reading and exporting share one road, which
 * reads the store again at the end and drops the answer if anything moved. Recovery runs over two
 * requests joined by a single pending import in the shared side store: the prepare puts it there,
 * and the confirm takes it out, compares it and opens the store under the digest it names.
 */
#include "src/outgoing/earlier_drafts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/random_token.hpp"
#include "src/outgoing/local_answers.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/outgoing_dispatch.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/transmit/drafts_custody.hpp"
#include "src/transmit/drafts_store.hpp"
#include "src/transmit/native_drafts.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

inline constexpr std::string_view kImportRequired = "TRANSMIT_LEGACY_IMPORT_REQUIRED";
inline constexpr std::string_view kImportNotRequired = "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED";
inline constexpr std::string_view kDraftHeld = "TRANSMIT_LEGACY_DRAFT_HELD";
inline constexpr std::string_view kExportTooLarge = "TRANSMIT_LEGACY_EXPORT_TOO_LARGE";
inline constexpr std::string_view kConfirmHeld = "TRANSMIT_LEGACY_CONFIRM_HELD";

// The key must be present and hold a string. The result refers into the request, which must
// outlive it.
const std::string& text(const Json& request, const char* key) { return request[key].get_ref<const std::string&>(); }

Json member_or_null_copy(const Json& draft, const char* key) {
  const Json& value = base::member_or_null(draft, key);
  return value;
}

// Same length, then every byte compared whatever the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differing bits are collected and never cleared: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03, and
  // later equal bytes cannot bring that back to 0.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// What every road needs to reach the store; guard checks the owner gate again whenever the store
// code calls it.
struct Context {
  std::string folder;
  std::string binding;
  transmit::StoreGuard guard;
};

// The drafts folder, made private when it is missing.
Status ensure_drafts_folder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a link, so a link standing at this path counts as present and goes on to
  // check_private_dir. Only a path that does not exist leads to making the folder.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(transmit::kStorageCustody);
    auto made = base::make_dir(folder, 0700);
    // Exists means that another process made the folder after the lstat; the check below then
    // decides about it as about any other.
    if (!made && made.error().kind != base::FsFailure::Exists) return fail(transmit::kStorageCustody);
  }
  return gmail::check_private_dir(folder);
}

Result<transmit::DraftsRead> read_store(const Context& c) {
  return transmit::read_drafts(c.folder, c.binding, c.guard);
}

// Two readings agree only in digest, approval, presence of a document and its content. Two
// readings without a document agree once digest and approval do.
bool same_reading(const transmit::DraftsRead& a, const transmit::DraftsRead& b) {
  if (a.digest != b.digest || a.approved != b.approved) return false;
  if (a.document.has_value() != b.document.has_value()) return false;
  return !a.document || base::json_equal(*a.document, *b.document);
}

// A missing document or a "drafts" member that is not an array reads as no drafts. The empty array
// is static because a reference is returned; any other result refers into read and lives only as
// long as it.
const Json& stored_drafts(const transmit::DraftsRead& read) {
  static const Json kNone = Json::array();
  if (!read.document) return kNone;
  const Json& drafts = base::member_or_null(*read.document, "drafts");
  return drafts.is_array() ? drafts : kNone;
}

// The answer is built from the first reading and given out only if the gate still holds and a
// second reading is the same, so a store that changed meanwhile gives an error instead of a stale
// view.
Result<Json> list_read_export(const Context& c, const Json& request, const base::SharedOwnerGate& gate, Json answer) {
  auto first = read_store(c);
  if (!first) return propagate(first);
  Json chosen = Json::array();
  // An approved store shows its drafts, an unapproved one with drafts asks for the import, and a
  // missing document or an unapproved store without drafts gives an empty list.
  if (first->document) {
    if (first->approved) {
      chosen = stored_drafts(*first);
    } else if (!stored_drafts(*first).empty()) {
      return fail(kImportRequired);
    }
  }
  const Json views = legacy_draft_views(chosen, c.binding);
  const std::string& action = text(request, "action");
  if (action == "outgoing_legacy_drafts") {
    answer["drafts"] = views;
  } else {
    auto view = find_legacy_draft(views, request);
    if (!view) return fail(kDraftHeld);
    if (action == "outgoing_legacy_read") {
      answer["draft"] = std::move(*view);
    } else {
      const bool as_text = text(request, "format") == "TEXT";
      const Json& body = base::member_or_null(*view, "text");
      // A draft whose text is missing or not a string exports as an empty text file. Any format
      // other than "TEXT" exports the whole view as JSON.
      const std::string bytes = as_text ? (body.is_string() ? body.get<std::string>() : std::string())
                                        : base::pretty_json(*view);
      // Measures the content before export_object wraps it; exactly 1,048,576 bytes still pass.
      if (bytes.size() > kLegacyExportLimit) return fail(kExportTooLarge);
      const std::string name = (*view)["draft_id"].get<std::string>() + (as_text ? ".txt" : ".json");
      answer["export"] = export_object(name, as_text ? "text/plain;charset=utf-8" : "application/json", bytes);
    }
  }
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  auto second = read_store(c);
  if (!second) return propagate(second);
  if (!same_reading(*first, *second)) return fail(transmit::kStorageChanged);
  return answer;
}

Status gate_and_store_unchanged(const base::SharedOwnerGate& gate, const gmail::PrivateFileSnapshot& proof) {
  if (auto ok = check_owner_gate(gate); !ok) return ok;
  return gmail::verify_registration_unchanged(proof);
}

// Offers an import only for a store that holds drafts and is not approved. Nothing is approved
// here; the confirm does that.
Result<Json> recovery_prepare(const Context& c, OutgoingSide& side, const base::SharedOwnerGate& gate, Json answer) {
  auto read = read_store(c);
  if (!read) return propagate(read);
  if (read->approved || !read->document || stored_drafts(*read).empty()) return fail(kImportNotRequired);
  const auto path = (std::filesystem::path(c.folder) / std::string(transmit::kDraftsFileName)).string();
  auto file = gmail::read_private_file(path, transmit::kStoreFileLimit);
  if (!file) return propagate(file);
  // The file is read a second time to get a snapshot of it. Equal digests tie that snapshot to the
  // drafts counted below, and an absent digest compares unequal, so read->digest holds a value
  // from here on.
  if (base::sha256_hex(file->bytes) != read->digest) return fail(transmit::kStorageChanged);

  LegacyImportHandle pending;
  // Handle and token come from separate random draws, so knowing the handle tells nothing about
  // the token.
  pending.handle = "legacy-import-" + base::sha256_hex(gmail::random_token(*side.random));
  pending.confirm_token = base::sha256_hex(gmail::random_token(*side.random));
  pending.sha256 = *read->digest;
  pending.window_key = gate->session_key;
  pending.store_proof = file->snapshot;
  if (auto ok = gate_and_store_unchanged(gate, pending.store_proof); !ok) return propagate(ok);

  // This wall-clock time only informs the window: at unix time 1000 the answer says 1120. The
  // confirm measures the 120 s on the monotonic clock, which a change of the system time does not
  // move.
  const auto expires_at = std::max<std::int64_t>(0, side.clock->unix_seconds()) + kLegacyImportWindow.count();
  // Filled before pending is moved into the store below.
  answer["recovery"] = Json{{"count", stored_drafts(*read).size()},
                            {"handle", pending.handle},
                            {"sha256", pending.sha256},
                            {"expires_at", expires_at},
                            {"confirm_token", pending.confirm_token}};
  pending.created = side.clock->monotonic_now();
  // Storing replaces an earlier pending import, so only the latest prepare can be confirmed.
  auto store = side.store.lock();
  if (!store) return fail(kOutgoingRequestHeld);
  (*store)->pending_import = std::move(pending);
  return answer;
}

Result<Json> recovery_confirm(const Context& c, OutgoingSide& side, const Json& request,
                              const base::SharedOwnerGate& gate, Json answer) {
  std::optional<LegacyImportHandle> pending;
  {
    auto store = side.store.lock();
    if (!store) return fail(kOutgoingRequestHeld);
    // Taken out and cleared under the lock before anything is compared, so each prepare allows one
    // attempt: after a wrong token, too, the owner has to prepare again. The lock is released
    // before the file work starts.
    pending = std::exchange((*store)->pending_import, std::nullopt);
  }
  if (!pending) return fail(kConfirmHeld);
  const auto elapsed = side.clock->monotonic_now() - pending->created;
  // An elapsed time of exactly 120 s is still accepted. All mismatches end in the same code, which
  // does not say which value was wrong.
  const bool matches = text(request, "handle") == pending->handle && text(request, "sha256") == pending->sha256 &&
                       same_secret(text(request, "confirm_token"), pending->confirm_token) &&
                       gate->session_key == pending->window_key && elapsed <= kLegacyImportWindow;
  if (!matches) return fail(kConfirmHeld);
  if (auto ok = gate_and_store_unchanged(gate, pending->store_proof); !ok) return propagate(ok);
  if (auto ok = transmit::open_drafts_store(c.folder, c.binding, pending->sha256, c.guard); !ok) {
    return propagate(ok);
  }
  // Repeats the check from before the approval, so "imported" is answered only if the gate held
  // and the drafts file stayed as it was throughout. open_drafts_store must therefore leave that
  // file untouched.
  if (auto ok = gate_and_store_unchanged(gate, pending->store_proof); !ok) return propagate(ok);
  answer["imported"] = true;
  return answer;
}

}  // namespace

Json legacy_draft_views(const Json& drafts, std::string_view owner_binding) {
  Json views = Json::array();
  for (const auto& draft : drafts) {
    // The whole draft goes into the hash, including fields that the view leaves out, so an edit to
    // any of them gives a new id. Two identical drafts share one id.
    const Json handle = Json::array({"TOLVA_LEGACY_HANDLE_V1", owner_binding, draft});
    views.push_back(Json{{"draft_id", "legacy-" + base::sha256_hex(base::compact_json(handle))},
                         {"account_id", member_or_null_copy(draft, "account_id")},
                         {"account_address", member_or_null_copy(draft, "account_address")},
                         {"subject", member_or_null_copy(draft, "subject")},
                         {"text", member_or_null_copy(draft, "text")},
                         {"recipient", member_or_null_copy(draft, "recipient")},
                         {"state", "HISTORICAL_LOCAL"},
                         {"historical_source", true},
                         {"source_current_verified", false},
                         {"requires_fresh_review", true},
                         {"delivery_available", false}});
  }
  return views;
}

Result<Json> handle_earlier_drafts(const gmail::SharedGmail& gmail, OutgoingSide& side, const Json& request,
                                   const base::SharedOwnerGate& gate) {
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  if (!gmail->owner_binding) return fail(kNativeOwnerRequired);
  const std::string folder = (std::filesystem::path(gmail->folder) / std::string(transmit::kNativeDraftsFolder)).string();
  if (auto ok = ensure_drafts_folder(folder); !ok) return propagate(ok);
  // The lambda holds its own copy of the shared gate, which keeps the gate alive as long as the
  // guard.
  Context c{folder, *gmail->owner_binding, [gate]() { return check_owner_gate(gate); }};
  Json answer = owner_local_answer_head(text(request, "action"));
  const std::string& action = text(request, "action");
  if (action == "outgoing_legacy_recovery_confirm") return recovery_confirm(c, side, request, gate, std::move(answer));
  if (action == "outgoing_legacy_recovery_prepare") return recovery_prepare(c, side, gate, std::move(answer));
  // Takes the listing, the reading and, for any other action, the export.
  return list_read_export(c, request, gate, std::move(answer));
}

}  // namespace tolva::outgoing
