/*
 * Keeps Gmail secrets in the desktop keyring as framed records, each tied to one folder and one
 * key. Write, read and delete all begin with open_item, which gets the cached folder from
 * current_root, takes the file lock and works out the item's identity; the lock then lives in a
 * local until the method returns. lookup fetches items, and unwrap_found decides from attribute
 * and record whether a found item belongs here. Folder and lock file are verified again around
 * keyring calls, because either can be replaced while a call runs. check_keyring_for_setup chains
 * the three operations, each under its own lock.
 */
#include "src/gmail/credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/base/write_gate.hpp"
#include "src/gmail/private_read.hpp"

namespace tolva::gmail {

namespace {

// The explicit length 28 keeps the trailing NUL, which a string_view built from the bare literal
// would drop.
constexpr std::string_view kMagic{"TOLVA_GMAIL_MAC_KEYCHAIN_V1\0", 28};
// 28 magic bytes + 32 binding bytes + 4 length bytes = 64, so the largest record is 64 + 16,384 =
// 16,448 bytes.
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kMaxStoredBytes = kHeaderBytes + kMaxCredentialPayload;
constexpr std::string_view kAccountKeyPrefix = "gmail-oauth-v1-gmail-";
constexpr std::string_view kProbeKeyPrefix = "gmail-oauth-probe-";
constexpr std::string_view kCheckText = "tolva-gmail-keyring-check";
constexpr std::string_view kItemLabel = "Tolva Gmail connection";
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockInterval = std::chrono::milliseconds(25);


// Only a Status fault keeps its number in the text; every other kind becomes the same unavailable
// message.
std::unexpected<std::string> fault_text(const KeyringFault& fault) {
  if (fault.kind == KeyringFault::Kind::Status) return std::unexpected(keyring_held_message(fault.status));
  return fail(kKeyringUnavailable);
}

// No group or other bits may be set: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and fails.
bool is_private_mode(std::uint32_t mode) { return (mode & 077) == 0; }

}  // namespace

// The Gmail folder held open since the first operation.
struct CredentialStore::Root {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  base::UniqueFd handle;

  // `verify_mac_gmail_root`: the path still names the held folder, which is still private and ours.
  Status verify() const {
    // The folder is looked at twice, through the open handle and through the path. The handle
    // alone would still match after a rename, and the path alone could name a new folder; both
    // must agree with the recorded device, inode and owner. While the handle is open the inode
    // cannot be reused, so equal numbers mean the same folder.
    if (auto ok = check_private_dir(path); !ok) return ok;
    auto held = base::identity_of(handle.get());
    auto named = base::identity_of_path(path);
    if (!held || !named || !held->is_directory() || !named->is_directory()) return fail(kKeyringRoot);
    if (held->device != device || held->inode != inode || held->owner_uid != uid || named->device != device ||
        named->inode != inode || named->owner_uid != uid) {
      return fail(kKeyringRoot);
    }
    if (!is_private_mode(held->mode) || !is_private_mode(named->mode) || uid != base::effective_uid()) {
      return fail(kKeyringRoot);
    }
    return {};
  }
};

// The flock on ".gmail-keychain.lock", released when the descriptor closes.
struct CredentialStore::Lock {
  // Shares ownership of the folder, so the handle verify_lock opens through stays valid as long as
  // the lock does.
  std::shared_ptr<const Root> root;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  base::UniqueFd fd;
};

struct CredentialStore::Found {
  SecretText stored;
  std::optional<std::string> binding;  // the item's binding attribute
};

std::string keyring_held_message(int status) {
  return "Gmail keyring access held (status " + std::to_string(status) + "). Existing connections are preserved.";
}

// For device 1, inode 2 and uid 501 the root text is "TOLVA_GMAIL_MAC_ROOT_V1:1:2:501". Changing
// any part of this text, or the separators, gives other names, and items already stored would no
// longer be found.
ItemIdentity item_identity(std::uint64_t device, std::uint64_t inode, std::uint32_t uid, std::string_view key) {
  std::string root_text = "TOLVA_GMAIL_MAC_ROOT_V1:" + std::to_string(device) + ":" + std::to_string(inode) + ":" +
                          std::to_string(uid);
  ItemIdentity identity;
  identity.account = "root:" + base::sha256_hex(root_text) + "/key:" + base::sha256_hex(key);
  identity.binding = base::sha256_bytes(std::string(kKeyringService) + "|" + identity.account);
  return identity;
}

// `binding` must be exactly 32 bytes, since unwrap_credential reads at fixed offsets; the size is
// not tested here. The caller has also bounded the payload, so its length fits 32 bits.
std::string wrap_credential(std::string_view binding, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out.append(kMagic);
  out.append(binding);
  auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first: a payload of 300 bytes (0x12C) writes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(payload);
  return out;
}

std::optional<SecretText> unwrap_credential(std::string_view binding, std::string_view stored) {
  // The size test comes first because the reads below use offsets up to 63.
  if (binding.size() != 32 || stored.size() < kHeaderBytes || stored.size() > kMaxStoredBytes) return std::nullopt;
  if (stored.substr(0, 28) != kMagic || stored.substr(28, 32) != binding) return std::nullopt;
  std::uint32_t n = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended and setting
  // the higher bits of n. 2C 01 00 00 gives 44 + 256 = 300.
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(stored[60 + i])) << (8 * i);
  // The total must match exactly, so a record with n = 300 is 364 bytes; a cut-off record or one
  // with trailing bytes is refused.
  if (n < 1 || n > kMaxCredentialPayload || stored.size() != kHeaderBytes + n) return std::nullopt;
  return SecretText(std::string(stored.substr(kHeaderBytes)));
}

// Accepts two shapes only: the account prefix with 64 lowercase hex digits, or the probe prefix
// with 43 characters from A-Z, a-z, 0-9, "-" and "_". A key with anything before or after these is
// refused.
bool is_account_key(std::string_view key) {
  if (key.starts_with(kAccountKeyPrefix)) {
    std::string_view hex = key.substr(kAccountKeyPrefix.size());
    return base::is_lower_hex(hex, 64);
  }
  if (key.starts_with(kProbeKeyPrefix)) {
    std::string_view token = key.substr(kProbeKeyPrefix.size());
    if (token.size() != 43) return false;
    for (char c : token) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

// Touches neither disk nor keyring; the folder is opened by the first operation. The clock is kept
// by reference and must outlive the store.
CredentialStore::CredentialStore(std::string root_path, std::shared_ptr<KeyringBackend> backend,
                                 const base::Clock& clock)
    : root_path_(std::move(root_path)), backend_(std::move(backend)), clock_(clock) {}

CredentialStore::~CredentialStore() = default;

Result<std::shared_ptr<const CredentialStore::Root>> CredentialStore::current_root() {
  auto held = root_.lock();
  if (!held) return fail(kKeyringUnavailable);
  std::shared_ptr<const Root>& cached = **held;
  if (!cached) {
    // `open_mac_gmail_root`: nothing is cached on failure, so the next operation tries again.
    if (auto ok = check_private_dir(root_path_); !ok) return propagate(ok);
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_DIRECTORY refuses
    // anything but a folder.
    int fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(kKeyringRoot);
    auto root = std::make_shared<Root>();
    // Ownership passes to the handle at once, so the early returns below close the descriptor.
    root->handle.reset(fd);
    // The identity is read from the descriptor, not the path; verify() then shows whether the path
    // checked above still names the folder that was opened.
    auto id = base::identity_of(fd);
    if (!id) return fail(kKeyringRoot);
    root->path = root_path_;
    root->device = id->device;
    root->inode = id->inode;
    root->uid = id->owner_uid;
    if (auto ok = root->verify(); !ok) return propagate(ok);
    cached = std::move(root);
  }
  // A failed verification keeps the root cached: a replaced folder stops every later operation.
  if (auto ok = cached->verify(); !ok) return propagate(ok);
  return cached;
}

Status CredentialStore::verify_lock(const Lock& lock) const {
  if (auto ok = lock.root->verify(); !ok) return ok;
  // A flock belongs to the file, not to its name. If the name led to another file, a second
  // process could lock that one and both would go ahead, so the held descriptor and a fresh open
  // of the name must give the same inode. Closing the fresh descriptor does not release the flock,
  // which belongs to the other open.
  auto held = base::identity_of(lock.fd.get());
  auto again = base::open_file_at(lock.root->handle.get(), kKeyringLockName);
  if (!held || !again) return fail(kKeyringRoot);
  auto named = base::identity_of(again->get());
  if (!named) return fail(kKeyringRoot);
  for (const base::FileIdentity* id : {&*held, &*named}) {
    // links != 1 refuses a lock file that has been unlinked (0) or has a second hard link (2).
    if (!id->is_regular() || id->links != 1 || id->device != lock.device || id->inode != lock.inode ||
        id->owner_uid != lock.uid || id->owner_uid != base::effective_uid() || !is_private_mode(id->mode)) {
      return fail(kKeyringRoot);
    }
  }
  return lock.root->verify();
}

Result<CredentialStore::Lock> CredentialStore::take_lock(std::shared_ptr<const Root> root) {
  if (auto ok = root->verify(); !ok) return propagate(ok);
  const int dir = root->handle.get();
  auto fd = base::open_file_rw_at(dir, kKeyringLockName);
  // Two processes may both find the file absent. The one whose create answers Exists opens the
  // file the other made, so both end up locking the same one.
  if (!fd && fd.error().kind == base::FsFailure::NotFound) {
    fd = base::create_file_at(dir, kKeyringLockName, 0600);
    if (!fd && fd.error().kind == base::FsFailure::Exists) fd = base::open_file_rw_at(dir, kKeyringLockName);
  }
  if (!fd) return fail(kKeyringRoot);
  auto id = base::identity_of(fd->get());
  if (!id) return fail(kKeyringRoot);
  Lock lock{std::move(root), id->device, id->inode, id->owner_uid, std::move(*fd)};
  if (auto ok = verify_lock(lock); !ok) return propagate(ok);

  // The wait answers with an FsError, which has no room for a text; the failed verification's
  // message is kept here and returned in place of Changed.
  std::optional<std::string> check_failure;
  auto locked = base::lock_exclusive_with_wait(
      lock.fd.get(), clock_, kLockWait,
      [&]() -> base::FsResult<void> {
        if (auto ok = verify_lock(lock); !ok) {
          check_failure = ok.error();
          return std::unexpected(base::FsError{base::FsFailure::Changed, 0});
        }
        return {};
      },
      kLockInterval);
  if (!locked) {
    if (check_failure) return std::unexpected(*check_failure);
    if (locked.error().kind == base::FsFailure::Busy) return fail(kKeyringBusy);
    return fail(kKeyringRoot);
  }
  // The file or folder may have been replaced during the wait, so holding the lock counts only
  // after this check.
  if (auto ok = verify_lock(lock); !ok) return propagate(ok);
  return lock;
}

// `keychain_lookup`, between two lock checks: the one item of this name, if there is one.
Result<std::optional<CredentialStore::Found>> CredentialStore::lookup(const Lock& lock, const ItemIdentity& identity) {
  if (auto ok = verify_lock(lock); !ok) return propagate(ok);
  auto items = backend_->search(kKeyringService, identity.account);
  if (!items) return fault_text(items.error());
  std::optional<Found> found;
  // With two items of one name there is no telling which is meant, so neither is used.
  if (items->size() > 1) return fail(kKeyringUnavailable);
  if (items->size() == 1) {
    KeyringItem& item = items->front();
    auto attribute = [&](const char* name) -> std::optional<std::string> {
      auto it = item.attributes.find(name);
      if (it == item.attributes.end()) return std::nullopt;
      return it->second;
    };
    // The returned attributes are compared again instead of relying on the search. A missing
    // attribute is nullopt, which differs from any string and is refused too. The binding
    // attribute is only passed on, for unwrap_found to judge.
    if (attribute("service") != std::string(kKeyringService) || attribute("account") != identity.account ||
        !item.secret || item.secret->value().empty() || item.secret->value().size() > kMaxStoredBytes) {
      return fail(kKeyringUnavailable);
    }
    found = Found{std::move(*item.secret), attribute("binding")};
  }
  // An answer obtained while the folder or lock file changed is dropped.
  if (auto ok = verify_lock(lock); !ok) return propagate(ok);
  return found;
}

// An item is only ever opened for an account key, under the lock, inside a folder that is still the one
// the lock was taken on: its identity ties the item to that folder's (device, inode) and owner.
struct CredentialStore::OpenItem {
  Lock lock;
  ItemIdentity identity;
};

Result<CredentialStore::OpenItem> CredentialStore::open_item(std::string_view key) {
  auto root = current_root();
  if (!root) return propagate(root);
  // current_root has let go of its guard by now, so waiting for the file lock does not keep other
  // threads from the cached folder.
  auto lock = take_lock(*root);
  if (!lock) return propagate(lock);
  if (!is_account_key(key)) return fail(kKeyringRoot);
  if (auto ok = lock->root->verify(); !ok) return propagate(ok);
  ItemIdentity identity = item_identity(lock->root->device, lock->root->inode, lock->root->uid, key);
  return OpenItem{std::move(*lock), std::move(identity)};
}

namespace {

// The attributes that name an item in the keyring; store and remove must name it alike.
KeyringAttributes item_attributes(const ItemIdentity& identity) {
  // The binding is raw bytes in the record but hex here, since attributes are text; unwrap_found
  // compares against the same hex form.
  return KeyringAttributes{{"service", std::string(kKeyringService)},
                           {"account", identity.account},
                           {"binding", base::hex_encode(identity.binding)}};
}

// An item is ours only when both its binding attribute and its stored record name this binding.
std::optional<SecretText> unwrap_found(const std::optional<std::string>& binding_attribute, const SecretText& stored,
                                       const ItemIdentity& identity) {
  if (binding_attribute != base::hex_encode(identity.binding)) return std::nullopt;
  return unwrap_credential(identity.binding, stored.value());
}

}  // namespace

Status CredentialStore::keychain_write(std::string_view key, std::string_view payload) {
  auto item = open_item(key);
  if (!item) return propagate(item);
  // References into `item`, which holds the lock until the method returns. This is why the
  // read-back below sees no other store's change in between.
  const auto& [lock, identity] = *item;
  // A longer payload would make a record above kMaxStoredBytes, which lookup refuses.
  if (payload.empty() || payload.size() > kMaxCredentialPayload) return fail(kKeyringRole);
  SecretText wrapped(wrap_credential(identity.binding, payload));

  auto existing = lookup(lock, identity);
  if (!existing) return propagate(existing);
  // Bytes this store did not write for this folder and key are never overwritten.
  if (*existing && !unwrap_found((*existing)->binding, (*existing)->stored, identity)) return fail(kKeyringRole);

  if (auto ok = verify_lock(lock); !ok) return ok;
  // The keyring is outside the disk's seam: its changes ask the call's write gate themselves.
  if (!base::may_write()) return fail(kKeyringUnavailable);
  if (auto stored = backend_->store(item_attributes(identity), kItemLabel, wrapped.value()); !stored) {
    return fault_text(stored.error());
  }

  auto back = lookup(lock, identity);
  if (!back) return propagate(back);
  if (!*back) return fail(kKeyringUnavailable);
  // The read-back separates two failures: a record that does not carry this binding answers the
  // role message, a proper record with other content the unavailable one.
  auto payload_back = unwrap_found((*back)->binding, (*back)->stored, identity);
  if (!payload_back) return fail(kKeyringRole);
  if (payload_back->value() != payload) return fail(kKeyringUnavailable);
  return verify_lock(lock);
}

Result<SecretText> CredentialStore::keychain_read(std::string_view key) {
  auto item = open_item(key);
  if (!item) return propagate(item);
  const auto& [lock, identity] = *item;
  auto found = lookup(lock, identity);
  if (!found) return propagate(found);
  if (!*found) return fail(kKeyringUnavailable);
  auto payload = unwrap_found((*found)->binding, (*found)->stored, identity);
  if (!payload) return fail(kKeyringRole);
  // The payload is promised as text. keychain_write compares bytes only, so callers must pass
  // valid UTF-8 to be able to read it again.
  if (!base::is_valid_utf8(payload->value())) return fail(kKeyringUnavailable);
  if (auto ok = verify_lock(lock); !ok) return propagate(ok);
  return std::move(*payload);
}

Status CredentialStore::keychain_delete(std::string_view key) {
  auto item = open_item(key);
  if (!item) return propagate(item);
  const auto& [lock, identity] = *item;
  auto found = lookup(lock, identity);
  if (!found) return propagate(found);
  if (*found) {
    // Bytes this store did not write for this folder and key are never deleted.
    if (!unwrap_found((*found)->binding, (*found)->stored, identity)) return fail(kKeyringRole);
    if (auto ok = verify_lock(lock); !ok) return ok;
    if (!base::may_write()) return fail(kKeyringUnavailable);
    // The removal's result is held back until the keyring has been searched again. An item still
    // present answers unavailable whatever the backend said; a reported fault is returned even
    // when the item is gone.
    auto removed = backend_->remove(item_attributes(identity));
    auto after = lookup(lock, identity);
    if (!after) return propagate(after);
    if (*after) return fail(kKeyringUnavailable);
    if (!removed) return fault_text(removed.error());
  }
  // Reached both when nothing was there and after a removal, so success always rests on a search
  // that found no item.
  auto gone = lookup(lock, identity);
  if (!gone) return propagate(gone);
  if (*gone) return fail(kKeyringUnavailable);
  return verify_lock(lock);
}

Status CredentialStore::check_keyring_for_setup(std::string_view key, const Check& given) {
  // No check given: nothing stops the probe early.
  const Check check = given ? given : Check([] { return Status{}; });
  if (auto ok = check(); !ok) return ok;
  if (auto written = keychain_write(key, kCheckText); !written) return written;

  // From here every step runs and the first failure is the answer; the probe item goes whatever happened.
  Status answer;
  // Keeps the first failure only: if the check below reports a cancelled setup and the delete then
  // fails as well, the caller still gets the cancellation.
  auto keep = [&](Status step) {
    if (answer && !step) answer = std::move(step);
  };
  // Each keychain call takes and releases the lock itself, so `check` runs without it.
  keep(check());
  auto read = keychain_read(key);
  if (!read) keep(std::unexpected(read.error()));
  keep(check());
  if (read) {
    // A mismatch is recorded, not returned, so that the delete below still runs.
    if (read->value() != kCheckText) keep(fail(kKeyringNotConfirmed));
    wipe(read->value());
  }
  keep(keychain_delete(key));
  if (!answer) return answer;
  // The setup may have ended during the delete, so the last word is a fresh check.
  return check();
}

}  // namespace tolva::gmail
