/*
 * Keeps the Gmail accounts connected under one app registration as a single JSON file in a private
 * folder. Loading returns the accounts with a digest of the exact bytes read, and saving takes
 * such a digest as `expected`: if the file on disk no longer matches it, the save is refused.
 * Account ids are derived from the client id and the normalized address, which lets a load
 * recompute them and turn away a file belonging to another registration. Saves go through a
 * temporary file that is renamed into place.
 */
#include "src/gmail/accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "src/base/ascii.hpp"
#include "src/base/private_files.hpp"
#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/random_token.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

namespace {

constexpr std::string_view kAddressInvalid = "Enter a valid Gmail or Google Workspace email address.";
constexpr std::string_view kLoadUncheckable = "Saved Gmail connections could not be checked.";
constexpr std::string_view kLoadNeedsReview = "Saved Gmail connections need review.";
constexpr std::string_view kLoadMismatch = "Saved Gmail connections do not match this app registration. Review the setup.";
constexpr std::string_view kSaveUncheckable = "Gmail connection settings could not be checked.";
constexpr std::string_view kSaveConflict = "Saved Gmail connections changed. Try again.";
constexpr std::string_view kSaveUnencodable = "Gmail connection settings could not be prepared.";
constexpr std::string_view kSaveStorageReview = "Gmail storage needs review.";
constexpr std::string_view kSaveFailed = "Gmail connection settings could not be saved.";
constexpr std::string_view kSaveChangedLate = "Gmail connection settings changed.";
constexpr std::string_view kSaveUnconfirmed = "Gmail connection settings could not be confirmed.";


using base::is_ascii_alnum;

bool is_local_part_char(char c) {
  static constexpr std::string_view kSpecials = ".!#$%&'*+-/=?^_`{|}~";
  return is_ascii_alnum(c) || kSpecials.find(c) != std::string_view::npos;
}

bool is_known_category(std::string_view c) {
  return c == "PERSONAL" || c == "WORK" || c == "PRIVATE" || c == "OTHER";
}

// 1..100 bytes without control characters.
bool is_account_name(std::string_view name) {
  // The limit counts bytes: 50 two-byte letters fit exactly, 51 make 102 and are refused.
  return !name.empty() && name.size() <= 100 && !base::contains_control(name);
}

std::string path_in(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(std::string(folder)) / std::string(name)).string();
}

// Decodes one `Account`: an object with exactly the five members of their types.
std::optional<Account> decode_account(const base::Json& value) {
  // Five members in total and five distinct keys found below leave no room for an unknown one, so
  // an entry with an extra member is refused.
  if (!value.is_object() || value.size() != 5) return std::nullopt;
  Account account;
  for (const char* key : {"id", "address", "name", "category"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
  }
  auto at = value.find("connected_at");
  if (at == value.end() || !base::is_json_integer(*at)) return std::nullopt;
  auto seconds = base::json_as_u64(*at);
  if (!seconds) return std::nullopt;
  account.id = value["id"].get<std::string>();
  account.address = value["address"].get<std::string>();
  account.name = value["name"].get<std::string>();
  account.category = value["category"].get<std::string>();
  account.connected_at = *seconds;
  return account;
}

std::optional<Accounts> decode_accounts(std::string_view bytes) {
  // Only the form is judged here. What schema and fingerprint say is compared in load_accounts,
  // which answers a different text for a well-formed file that does not fit.
  auto value = base::parse_strict_value(bytes);
  if (!value || !value->is_object() || value->size() != 3) return std::nullopt;
  auto schema = value->find("schema");
  auto fingerprint = value->find("client_fingerprint");
  auto list = value->find("accounts");
  if (schema == value->end() || !schema->is_string() || fingerprint == value->end() || !fingerprint->is_string() ||
      list == value->end() || !list->is_array()) {
    return std::nullopt;
  }
  Accounts accounts;
  accounts.schema = schema->get<std::string>();
  accounts.client_fingerprint = fingerprint->get<std::string>();
  for (const auto& entry : *list) {
    auto account = decode_account(entry);
    // One bad entry rejects the whole list; skipping it would drop that account for good at the
    // next save.
    if (!account) return std::nullopt;
    accounts.accounts.push_back(std::move(*account));
  }
  return accounts;
}

// `check_saved_accounts`: every stored account belongs to this registration, in stored order.
bool check_saved_accounts(const Accounts& accounts, const AppRegistration& registration) {
  std::set<std::string> seen;
  for (const auto& account : accounts.accounts) {
    auto normalized = normalize_gmail_address(account.address);
    // A stored address must already be in normalized form: one saved with a capital letter would
    // be lowered, differ from itself and fail the load.
    if (!normalized || *normalized != account.address) return false;
    if (account.id != account_id_for(registration, account.address)) return false;
    if (!is_account_name(account.name)) return false;
    if (!is_known_category(account.category)) return false;
    if (!seen.insert(account.id).second) return false;
  }
  return true;
}

// The digest of the current file, nothing when there is none. `uncheckable` is the text for an existence
// question that fails.
Result<std::optional<std::string>> current_digest(const std::string& path, std::string_view uncheckable) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and goes on to the private
  // read instead of passing for a missing file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(uncheckable);
  }
  auto bytes = read_private_bytes(path, kAccountsMaxBytes);
  if (!bytes) return propagate(bytes);
  std::string digest = base::sha256_hex(*bytes);
  wipe(*bytes);
  return std::optional<std::string>(std::move(digest));
}

std::optional<std::string> identity_text_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return file_identity(st, false);
}

std::optional<std::string> folder_identity_text(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  return file_identity(st, true);
}

}  // namespace

Result<std::string> normalize_gmail_address(std::string_view text) {
  // Surrounding white space and letter case do not matter, so a domain typed as Example.COM ends
  // as example.com. Dots and plus tags in the local part are kept: a.b and ab at the same domain
  // stay two accounts with two ids.
  std::string address(base::trim_white_space(text));
  for (char& c : address) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto at = address.find('@');
  if (at == std::string::npos || address.size() > 254) return fail(kAddressInvalid);
  std::string_view local = std::string_view(address).substr(0, at);
  std::string_view domain = std::string_view(address).substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty() || domain.size() > 253) return fail(kAddressInvalid);
  if (domain.front() == '.' || domain.back() == '.' || domain.find('.') == std::string_view::npos ||
      domain.find("..") != std::string_view::npos) {
    return fail(kAddressInvalid);
  }
  for (char c : local) {
    if (!is_local_part_char(c)) return fail(kAddressInvalid);
  }
  // A second at sign lands in the domain and is refused here.
  for (char c : domain) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return fail(kAddressInvalid);
  }
  return address;
}

std::string account_id_for(const AppRegistration& registration, std::string_view address) {
  // The address must be normalized beforehand, or one mailbox gets two ids. check_saved_accounts
  // recomputes this value, so changing the prefix, the separator or the hash makes files saved
  // earlier fail to load.
  return "gmail-" + base::sha256_hex(registration.client_id + "|" + std::string(address));
}

std::string accounts_json(const Accounts& accounts) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& account : accounts.accounts) {
    // decode_account and decode_accounts demand exactly the members written here, five in a row
    // and three in the document. Adding one on this side alone would make the next load refuse the
    // file.
    base::OrderedJson row = base::OrderedJson::object();
    row["id"] = account.id;
    row["address"] = account.address;
    row["name"] = account.name;
    row["category"] = account.category;
    row["connected_at"] = account.connected_at;
    list.push_back(std::move(row));
  }
  base::OrderedJson doc = base::OrderedJson::object();
  doc["schema"] = accounts.schema;
  doc["client_fingerprint"] = accounts.client_fingerprint;
  doc["accounts"] = std::move(list);
  return base::compact_json(doc);
}

Result<SavedAccounts> load_accounts(std::string_view folder, const AppRegistration& registration) {
  std::string path = path_in(folder, kAccountsFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(kLoadUncheckable);
    // No file yet is a normal start: an empty list with this registration's fingerprint, and no
    // digest. Passed to save_accounts as `expected`, that missing digest means the file must still
    // be absent.
    return SavedAccounts{Accounts{std::string(kAccountsSchema), client_fingerprint(registration), {}}, std::nullopt};
  }
  auto bytes = read_private_bytes(path, kAccountsMaxBytes);
  if (!bytes) return propagate(bytes);
  // The bytes are held once and used for both decoding and the digest, so the digest describes
  // what was decoded even if the file changes meanwhile.
  SecretText held(std::move(*bytes));
  auto accounts = decode_accounts(held.value());
  if (!accounts) return fail(kLoadNeedsReview);
  if (accounts->schema != kAccountsSchema || accounts->client_fingerprint != client_fingerprint(registration) ||
      accounts->accounts.size() > kMaxAccounts || !check_saved_accounts(*accounts, registration)) {
    return fail(kLoadMismatch);
  }
  return SavedAccounts{std::move(*accounts), base::sha256_hex(held.value())};
}

Status save_accounts(std::string_view folder_view, const Accounts& accounts, const std::optional<std::string>& expected,
                     const Check& guard, base::RandomSource& random) {
  const std::string folder(folder_view);
  const std::string path = path_in(folder, kAccountsFileName);
  // The guard runs before the disk is touched and twice more shortly before the rename, so a guard
  // that begins to fail midway still stops the save.
  if (auto ok = guard(); !ok) return ok;
  if (auto ok = check_private_dir(folder); !ok) return ok;

  auto before = current_digest(path, kSaveUncheckable);
  if (!before) return propagate(before);
  // Two empty optionals are equal, so a first save passes when no file exists. A file that
  // appeared, vanished or changed since the load gives a conflict.
  if (*before != expected) return fail(kSaveConflict);

  const std::string bytes = accounts_json(accounts);
  if (bytes.empty()) return fail(kSaveUnencodable);

  auto folder_identity = folder_identity_text(folder);
  if (!folder_identity) return fail(kSaveStorageReview);
  auto dir = base::DirChain::open(folder);
  if (!dir) return fail(kSaveStorageReview);

  const base::TempNameRule names{[&] { return ".accounts-" + random_token(random); }, {}};
  // The callbacks return only a bool, so the reason for a stop is left here and handed to the
  // caller when the publish error is marked by_store.
  Status stopped;
  std::optional<std::string> temp_identity;
  // Writing and syncing the temporary file takes time, so the conditions checked at the start are
  // checked again. The guard is repeated last because reading and hashing the current file takes
  // time too.
  auto before_rename = [&]() -> Status {
    if (auto ok = guard(); !ok) return ok;
    if (auto ok = check_private_dir(folder); !ok) return ok;
    auto now = current_digest(path, kSaveChangedLate);
    if (!now) return propagate(now);
    if (*now != expected) return fail(kSaveChangedLate);
    return guard();
  };
  const base::Publication how{
      .check =
          [&](const base::StagedFile&) {
            stopped = before_rename();
            return stopped.has_value();
          },
      // The temporary's identity is recorded once it is made and again once it is synced.
      .after =
          [&](base::PublishStep done, const base::StagedFile& staged) {
            // Other steps pass without a look. The identity is taken a second time because writing
            // changes the file's metadata, and may_remove compares with the latest one.
            if (done != base::PublishStep::create && done != base::PublishStep::sync) return true;
            temp_identity = identity_text_at(dir->fd(), staged.name());
            if (!temp_identity) stopped = fail(kSaveStorageReview);
            return temp_identity.has_value();
          },
      // The temporary is removed only while the folder and the file are provably still the ones made here.
      .may_remove =
          [&](const base::StagedFile& staged) {
            // The first test matters: when no identity was recorded and the name is gone, both
            // sides of the last comparison would be empty and so equal.
            return temp_identity && folder_identity_text(folder) == folder_identity &&
                   identity_text_at(dir->fd(), staged.name()) == temp_identity;
          }};
  auto placed = base::publish_file(dir->fd(), kAccountsFileName, bytes, names, how);
  if (!placed) {
    if (placed.error().by_store) return stopped;
    // A failed folder sync comes after the rename, so the new file may already be in place: the
    // text says unconfirmed, not failed.
    return fail(placed.error().step == base::PublishStep::sync_folder ? kSaveUnconfirmed : kSaveFailed);
  }
  return {};
}

Result<FoundAccount> find_saved_account(std::string_view folder, std::string_view account_id,
                                        std::string_view not_saved) {
  auto registration = load_app_registration(folder);
  if (!registration) return propagate(registration);
  auto saved = load_accounts(folder, *registration);
  if (!saved) return propagate(saved);
  const auto& list = saved->accounts.accounts;
  auto found = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == account_id; });
  if (found == list.end()) return fail(not_saved);
  // The position is returned instead of a pointer and is worked out before the move below, while
  // `list` still refers to the accounts in `saved`.
  const auto index = static_cast<std::size_t>(found - list.begin());
  return FoundAccount{std::move(*registration), std::move(*saved), index};
}

}  // namespace tolva::gmail
