/*
 * Runs one mail read from the permission checks to a snapshot ready for composition. After the
 * window, the request and the setup state are checked, the registration and account list are
 * loaded as one consistent source, and provider work is done against it. Page reads fill rows and
 * inventory together; the other actions get an inventory without fetched pages and then do their
 * own step. Records kept in the shared preview table link a later message or draft request to what
 * an earlier read showed. Each table access takes the lock briefly, and the source is verified
 * once more before the snapshot is returned.
 */
#include "src/transmit/read_dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/registration.hpp"
#include "src/transmit/draft_actions.hpp"
#include "src/transmit/drafts_store.hpp"
#include "src/transmit/message_read.hpp"
#include "src/transmit/native_drafts.hpp"
#include "src/transmit/read_folders.hpp"
#include "src/transmit/read_pages.hpp"
#include "src/transmit/request.hpp"
#include "src/transmit/source_state.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

// The checks run in a fixed order that decides which code the caller sees: a bad key is reported
// before a missing or refusing gate, and both come before a wrong window label. The key limit of
// 128 counts bytes, not characters.
Status check_window(std::string_view window_label, const base::MailWindowContext& context) {
  const std::string& key = context.mail_window_key;
  if (key.empty() || key.size() > 128 || !base::is_valid_utf8(key) || base::contains_control(key)) {
    return fail(kOutgoingWindowHeld);
  }
  if (!context.gate) return fail(gmail::kOwnerWindowChanged);
  if (auto refused = base::check_owner_gate(*context.gate)) return std::unexpected(std::move(*refused));
  if (window_label != "main") return fail(kMainWindowRequired);
  return {};
}

// The source as it is now, read under the Gmail lock, into the snapshot skeleton.
Result<std::vector<gmail::Account>> load_source(gmail::Gmail& state, LocalGmailSnapshot& snapshot) {
  auto lock = gmail::lock_gmail_state(state);
  if (!lock) return propagate(lock);
  auto file = gmail::read_registration_file(state.folder);
  if (!file) return propagate(file);
  gmail::SecretText bytes(std::move(file->bytes));
  auto value = base::parse_strict_value(bytes.value());
  if (!value) return fail(gmail::kLocalConfigHeld);
  auto registration = gmail::parse_app_registration(*value);
  // Wiped before the result is tested, so the parsed registration is cleared on the failure path
  // as well as on success.
  gmail::wipe_json(*value);
  if (!registration) return propagate(registration);
  auto saved = gmail::load_accounts(state.folder, *registration);
  if (!saved) return propagate(saved);

  snapshot.registration = std::move(file->snapshot);
  snapshot.client_fingerprint = gmail::client_fingerprint(*registration);
  snapshot.account_list_digest = saved->content_sha256;
  // This count is the mark of the configuration the read belongs to. Preview records carry a copy
  // of it, and a record with a different count is refused later.
  snapshot.account_change_count = (*lock)->config_generation;
  // A clock before the epoch is clamped to 0, because a cast of -5 to an unsigned value would wrap
  // to a time far in the future.
  snapshot.read_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.clock->unix_seconds()));
  return std::move(saved->accounts.accounts);
}

// An account that was not fetched is still listed, with a count of 0 and its own reason, so the
// page can tell it from an account whose fetched page held no messages.
Json inventory_object(const gmail::Account& account, std::size_t count, bool fetched) {
  return Json{{"account_id", account.id},
              {"address", account.address},
              {"provider", "LOCAL_GMAIL"},
              {"status", "PARTIAL"},
              {"coverage",
               {{"complete", false},
                {"message_count", count},
                {"reason", fetched ? "BOUNDED_GMAIL_PREVIEWS_ONLY" : "NOT_FETCHED_IN_THIS_READ"}}}};
}

// Takes the lock itself, so callers must not be holding it. An existing record under the same
// message id is replaced, and the message must carry a string id.
Status remember_message(gmail::Gmail& state, const Json& message, gmail::PreviewRecord record) {
  auto lock = gmail::lock_gmail_state(state);
  if (!lock) return propagate(lock);
  (*lock)->read_tables.preview_table.insert_or_assign(message["id"].get<std::string>(), std::move(record));
  return {};
}

// "message" and "draft_save": the full text of a row an earlier read showed.
Status read_message(gmail::Gmail& state, LocalGmailSnapshot& snapshot, const Json& request) {
  // A missing generation compares as null and is refused like a wrong one. This comes before the
  // look-up because ids shown by another source have no meaning here.
  if (base::member_or_null(request, "generation") != Json(source_generation(snapshot))) {
    return fail(kSourceChanged);
  }
  std::optional<gmail::PreviewRecord> entry;
  {
    auto lock = gmail::lock_gmail_state(state);
    if (!lock) return propagate(lock);
    const auto& table = (*lock)->read_tables.preview_table;
    // The record is copied out so that the lock is released before the provider is called and
    // later table changes cannot invalidate it.
    if (auto it = table.find(request["id"].get<std::string>()); it != table.end()) entry = it->second;
  }
  if (!entry || entry->account_change_count != snapshot.account_change_count) return fail(kSourceChanged);
  const bool for_draft = request["action"] == "draft_save";
  const Json& revision = request["source_revision"];
  // Opening a message accepts either revision in the record, while saving a draft accepts the
  // source revision alone. If the record holds source revision B and message revision A, a request
  // naming A can open the message but cannot save a draft.
  if (revision != Json(entry->source_revision) && (for_draft || revision != Json(entry->message_revision))) {
    return fail(kSourceChanged);
  }
  if (const Json& account = base::member_or_null(request, "account_id");
      account.is_string() && account != Json(entry->account_id)) {
    return fail(kSourceChanged);
  }
  auto message = read_local_gmail_message(state, entry->account_id, entry->provider_message_id,
                                          source_still_current(snapshot));
  if (!message) return propagate(message);
  const Json& read_revision = base::member_or_null(*message, "source_revision");
  // A draft must rest on the exact text the page was shown, so a new revision refuses the save.
  // Opening a message goes on with the new text and records its revision below.
  if (for_draft && read_revision != Json(entry->source_revision)) return fail(kSourceChanged);
  // The source revision is renewed but the message revision is carried over, so a page that still
  // holds the message revision from its list can open the message again.
  gmail::PreviewRecord fresh{entry->account_id, entry->provider_message_id, read_revision.get<std::string>(),
                             entry->message_revision, snapshot.account_change_count};
  if (auto ok = remember_message(state, *message, std::move(fresh)); !ok) return ok;
  snapshot.rows = {std::move(*message)};
  return {};
}

// The result points into the given list and is valid only while that list lives unchanged. Null
// covers both an id that is not a string and one that no saved account has.
const gmail::Account* find_account(const std::vector<gmail::Account>& saved, const Json& id) {
  if (!id.is_string()) return nullptr;
  auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& a) { return a.id == id.get_ref<const std::string&>(); });
  return it == saved.end() ? nullptr : &*it;
}

// "drafts" and "draft_discard": the messages the stored drafts answer, read again. Every draft is checked
// before the first message is read, so a malformed draft refuses the read without a provider call.
Status read_draft_sources(gmail::Gmail& state, LocalGmailSnapshot& snapshot, const std::vector<gmail::Account>& saved) {
  auto stored = read_native_drafts(snapshot);
  if (!stored) return propagate(stored);
  // No stored document is a normal state and gives a successful read without rows.
  if (!stored->document) return {};
  const Json& drafts = base::member_or_null(*stored->document, "drafts");
  if (!drafts.is_array() || drafts.size() > kMaxStoredDrafts) return fail(kStoredDraftHeld);

  std::set<std::pair<std::string, std::string>> seen;
  for (const Json& draft : drafts) {
    // This check must come first: the field accesses below use operator[] on a const object and do
    // not handle a missing key.
    if (auto ok = message_projection(draft); !ok) return ok;
    // Uniqueness is by id and source revision together, so two drafts may answer the same message
    // at different revisions, but an exact repeat refuses the whole read.
    if (!seen.emplace(draft["id"].get<std::string>(), draft["source_revision"].get<std::string>()).second) {
      return fail(kStoredDraftHeld);
    }
    const std::string& recipient = draft["recipient"].get_ref<const std::string&>();
    auto normalized = gmail::normalize_gmail_address(recipient);
    if (!normalized) return propagate(normalized);
    // The stored recipient must already be in normal form. An address that normalizing would alter
    // is refused, not silently corrected.
    if (*normalized != recipient) return fail(kStoredDraftBinding);
    // A draft whose account is no longer saved passes here and is skipped in the second loop; a
    // saved account with a different address is a refusal.
    if (const auto* account = find_account(saved, draft["account_id"]);
        account != nullptr && draft["account_address"] != Json(account->address)) {
      return fail(kStoredDraftBinding);
    }
  }

  for (const Json& draft : drafts) {
    const auto* account = find_account(saved, draft["account_id"]);
    // A draft belongs to one connection of an account, not just to its id. If the draft recorded
    // 100 and the account was connected again at 200, the draft is passed over and its message is
    // not read.
    if (account == nullptr || base::json_as_u64(draft["connected_at"]) != std::optional(account->connected_at)) {
      continue;
    }
    auto message = read_local_gmail_message(state, account->id, draft["provider_message_id"].get<std::string>(),
                                            source_still_current(snapshot));
    if (!message) return propagate(message);
    if (!base::json_equal(base::member_or_null(*message, "id"), draft["id"]) ||
        !base::json_equal(base::member_or_null(*message, "source_revision"), draft["source_revision"])) {
      continue;  // the message changed at the provider since the draft was kept
    }
    const std::string revision = draft["source_revision"].get<std::string>();
    // Both revisions are set to the draft's own, which the check above has just matched, so a
    // follow-up message request can name no other revision.
    gmail::PreviewRecord record{account->id, draft["provider_message_id"].get<std::string>(), revision, revision,
                                snapshot.account_change_count};
    if (auto ok = remember_message(state, *message, std::move(record)); !ok) return ok;
    snapshot.rows.push_back(std::move(*message));
  }
  return {};
}

// Walks all saved accounts even for actions without pages, because this is where the inventory is
// built. Pages are read only for accounts that have an entry in the prepared cursor's next tokens.
Status run_pages(gmail::Gmail& state, LocalGmailSnapshot& snapshot, const Json& request,
                 const std::vector<gmail::Account>& saved, bool paged) {
  std::optional<gmail::CursorRecord> working;
  if (paged) {
    auto prepared = prepare_page(state, snapshot, request, saved);
    if (!prepared) return propagate(prepared);
    working = std::move(*prepared);
  }
  NextTokens next_tokens;
  for (const auto& account : saved) {
    // Checked again for each account, since the provider calls for the one before may have taken
    // long enough for the source to change.
    if (auto ok = verify_local_gmail_source(snapshot); !ok) return ok;
    const bool fetched = working && working->next_tokens.contains(account.id);
    std::size_t count = 0;
    if (fetched) {
      auto rows = read_account_page(state, snapshot, account, *working, next_tokens);
      if (!rows) return propagate(rows);
      count = rows->size();
      for (auto& row : *rows) snapshot.rows.push_back(std::move(row));
    }
    snapshot.inventory.push_back(inventory_object(account, count, fetched));
  }
  if (paged) {
    // Reached only when every account's page was read; a failure in one account returns earlier
    // and leaves this step undone.
    auto pagination = complete_page(state, snapshot, request, *working, next_tokens);
    if (!pagination) return propagate(pagination);
    snapshot.pagination = std::move(*pagination);
  }
  return {};
}

}  // namespace

Result<LocalGmailSnapshot> dispatch_transmit_read(const gmail::SharedGmail& gmail, std::string_view window_label,
                                                  const Json& request, bool setup_complete,
                                                  const base::MailWindowContext& context) {
  if (auto ok = check_window(window_label, context); !ok) return propagate(ok);
  if (auto ok = validate_transmit_request(request); !ok) return propagate(ok);
  if (!setup_complete) return fail(kSetupRequired);

  gmail::Gmail& state = *gmail;
  LocalGmailSnapshot snapshot;
  snapshot.owner_gate = context.gate;
  snapshot.request = request;
  snapshot.gmail = std::make_shared<GmailStateSource>(gmail);
  auto saved = load_source(state, snapshot);
  if (!saved) return propagate(saved);
  // An unknown account is refused before any provider call. Without this check it would match
  // nothing in the later steps and look like an empty result.
  if (const Json& account = base::member_or_null(request, "account_id");
      account.is_string() && find_account(*saved, account) == nullptr) {
    return fail(kAccountUnavailable);
  }

  const std::string& action = request["action"].get_ref<const std::string&>();
  const bool paged = action == "inbox" || action == "search";
  if (auto ok = run_pages(state, snapshot, request, *saved, paged); !ok) return propagate(ok);

  // Starts out as success, which is what inbox and search keep, their work having been done by the
  // page run above.
  Status work;
  if (action == "folders") {
    auto folders = list_folders(state, snapshot, request, *saved);
    if (folders) snapshot.folders = std::move(*folders);
    else work = std::unexpected(folders.error());
  } else if (action == "attachment") {
    auto answer = read_attachment(state, snapshot, request);
    if (answer) snapshot.attachment_answer = std::move(*answer);
    else work = std::unexpected(answer.error());
  } else if (action == "message" || action == "draft_save") {
    work = read_message(state, snapshot, request);
  } else if (action == "drafts" || action == "draft_discard") {
    work = read_draft_sources(state, snapshot, *saved);
  }
  if (!work) return propagate(work);

  // The rows here are the messages of stored drafts that were read again unchanged. A draft
  // skipped for a changed message or a lost account adds no row, so a discard resting on it alone
  // is refused.
  if (action == "draft_discard") {
    const Json& id = request["id"];
    if (std::none_of(snapshot.rows.begin(), snapshot.rows.end(),
                     [&](const Json& row) { return base::json_equal(base::member_or_null(row, "id"), id); })) {
      return fail(kSourceChanged);
    }
  }
  // Catches a source that changed during the last provider step, so that such a snapshot is not
  // handed on.
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
  return snapshot;
}

}  // namespace tolva::transmit
