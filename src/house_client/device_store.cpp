/*
 * Keeps the desktop's device identity, an Ed25519 key seed with its pairing data, in device.json
 * inside a private folder, and supplies the key, path and fingerprint helpers around it.
 * Desktop::open settles leftovers, takes the device lock, then loads the saved identity or mints
 * one if the folder has no records. From then on the key in memory is the reference:
 * verify_custody reads the file again and compares seeds, and save does so before and after taking
 * the lock. Texts and buffers that held the secret are wiped as they are given up, on failure
 * paths too.
 */
#include "src/house_client/device_store.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/http_agent.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {
namespace {

constexpr std::string_view kDeviceRecord = "device.json";
constexpr std::string_view kDeviceLock = ".device.lock";
constexpr std::string_view kDraftsLock = ".drafts.lock";
constexpr std::string_view kDraftsRecord = "drafts.json";
constexpr std::string_view kRouteForever = "route_forever.json";

std::unexpected<HouseError> local(std::string detail) { return std::unexpected(HouseError::local(std::move(detail))); }

// sodium_init may be called repeatedly and reports a negative value only on failure, so each entry
// point that needs libsodium can call this without knowing who ran first. No key work can go on
// without the library, hence the abort instead of an error.
void ensure_sodium() {
  if (sodium_init() < 0) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

// A start after a process was stopped part-way through publishing one of this folder's records: its
// temporary name may still be there, alone or as a second link of the record it was publishing. A lone
// temporary does not say whose it is, and another instance's live publication looks the same until it
// completes, so settling waits for every lock under which records of this folder are published: the
// device lock (device.json), then the drafts lock (drafts.json), in the order open takes them. A folder
// without such a name is not touched.
HouseStatus settle_stopped_publications(const PrivateDirRef& dir, const DesktopEnv& env) {
  auto pending = has_private_temporaries(*dir);
  if (!pending) return local(pending.error());
  if (!*pending) return {};
  auto device_lock = acquire_private_lock(dir, kDeviceLock, kHouseLockWait, *env.clock);
  if (!device_lock) return local(device_lock.error());
  auto drafts_lock = acquire_private_lock(dir, kDraftsLock, kHouseLockWait, *env.clock);
  if (!drafts_lock) return local(drafts_lock.error());
  // Checked once both locks are held, because waiting for the second takes time in which the first
  // may have stopped belonging to this folder.
  for (const PrivateLock* held : {&*device_lock, &*drafts_lock}) {
    if (auto binds = lock_still_binds(dir, *held); !binds) return local(binds.error());
  }
  static constexpr std::string_view kRecords[] = {kDeviceRecord, kDraftsRecord, kRouteForever};
  if (auto settled = settle_private_publications(*dir, kRecords); !settled) return local(settled.error());
  return {};
}

// ---- device.json reading

Result<std::string> required_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  // A null counts as a wrong type here, while optional_string below takes it as absent.
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  // Missing and null read the same. write_store writes null for an empty optional, so a saved
  // record reads back to the same Store.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// The decoded key seed, or the decoder's or the size's message.
Result<std::string> decode_seed(const std::string& text) {
  auto decoded = base::base64_decode(text);
  if (!decoded) return fail("device_secret_b64 is not canonical standard base64 with padding");
  // The right length is 32 bytes, which is 44 characters of padded base64. A text of another
  // length may still be key material, so it is wiped before the refusal.
  if (decoded->size() != crypto_sign_SEEDBYTES) {
    wipe(*decoded);
    return fail("bad device key");
  }
  return std::move(*decoded);
}

// A generic value in the ordered form, member by member in its held (sorted) order, number kinds kept.
base::OrderedJson to_ordered(const Json& value) {
  if (value.is_object()) {
    base::OrderedJson out = base::OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
    return out;
  }
  if (value.is_array()) {
    base::OrderedJson out = base::OrderedJson::array();
    for (const auto& element : value) out.push_back(to_ordered(element));
    return out;
  }
  if (value.is_string()) return base::OrderedJson(value.get_ref<const std::string&>());
  if (value.is_boolean()) return base::OrderedJson(value.get<bool>());
  // Must come before the signed test, because is_number_integer is also true for unsigned values:
  // 18446744073709551615 read as int64 would be written back as -1.
  if (value.is_number_unsigned()) return base::OrderedJson(value.get<std::uint64_t>());
  if (value.is_number_integer()) return base::OrderedJson(value.get<std::int64_t>());
  if (value.is_number_float()) return base::OrderedJson(value.get<double>());
  return base::OrderedJson(nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Shared helpers

void wipe(std::string& text) {
  // The whole buffer: a moved-from or shortened text may still hold bytes past its size.
  sodium_memzero(text.data(), text.capacity());
  // Zeroing leaves the length as it was; without this the text would still read as a run of NUL
  // characters.
  text.clear();
}

// Returns a view into the caller's text, which must outlive it. An address of slashes alone ends
// up empty.
std::string_view without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}

std::optional<std::string> path_segment(std::string_view value) {
  // Has to be refused before encoding, since dots stay literal and ".." would come out unchanged.
  if (value.empty() || value == "." || value == "..") return std::nullopt;
  // Everything a path segment may hold as it is stays literal: unreserved characters, sub-delims, ":" and
  // "@". "/", "?", "#", "%", space, control bytes, non-ASCII and the other characters no segment may hold
  // are escaped.
  std::string out;
  // The extra characters listed are kept, the rest is escaped: "a/b" becomes "a%2Fb" and remains
  // one segment.
  base::append_percent_encoded(out, value, "!$&'()*+,;=:@");
  return out;
}

bool is_usable_public_key(std::string_view key) {
  ensure_sodium();
  // The size is tested first because libsodium takes a bare pointer and reads 32 bytes however
  // short the view is.
  return key.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key.data())) == 1;
}

bool signature_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  ensure_sodium();
  // Both lengths are checked up front, as the verify call reads fixed sizes from the pointers. A
  // wrong length answers false, just like a bad signature.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

Result<Json> read_answer_json(const HouseResponse& answer) {
  // A body that hit the limit is refused before parsing, because a cut text can still be valid
  // JSON with another meaning, such as 12345 cut to 12.
  if (answer.body_capped) return fail("answer body exceeds " + std::to_string(answer.limit) + " bytes");
  return base::parse_general_json(answer.body);
}

// ---------------------------------------------------------------------------------------------------
// The device record

std::string write_store(const Store& store) {
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
  };
  // The ordered form writes members in the sequence they are set here. The names must match those
  // parse_store reads: a field added to Store but not to both functions is lost over a save and
  // reload.
  base::OrderedJson record = base::OrderedJson::object();
  record["device_id"] = store.device_id;
  record["device_secret_b64"] = store.device_secret_b64;
  record["house_url"] = text_or_null(store.house_url);
  record["house_id"] = text_or_null(store.house_id);
  record["house_pubkey_b64"] = text_or_null(store.house_pubkey_b64);
  // A generic value: its objects keep sorted keys in the ordered form as well.
  record["credential"] = store.credential ? to_ordered(*store.credential) : base::OrderedJson(nullptr);
  record["pairing_id"] = text_or_null(store.pairing_id);
  record["approval_code"] = text_or_null(store.approval_code);
  record["revoked"] = store.revoked;
  // The returned text holds the secret in the clear, so the caller has to wipe it once it is
  // published, as open and save do.
  std::string text = base::pretty_json(record);
  wipe_secret_member(record);  // the ordered copy held the secret as well
  return text;
}

Result<Store> parse_store(std::string_view bytes) {
  // Repeated keys are refused, so a record that names device_id twice is an error and neither
  // value silently wins.
  auto parsed = base::parse_json(bytes, {.duplicates = base::DuplicateKeys::refuse, .max_depth = 127});
  if (!parsed) return fail(parsed.error());
  // The parsed tree holds the secret too: it is wiped on every way out, like the text it came from.
  struct WipeOnExit {
    // The guard is declared after the parsed tree and is therefore destroyed before it, while the
    // referenced tree still exists.
    Json& tree;
    ~WipeOnExit() { wipe_secret_member(tree); }
  } wipe_on_exit{*parsed};
  const Json& object = *parsed;
  if (!object.is_object()) return fail("invalid type: expected a device record object");
  Store store;
  auto device_id = required_string(object, "device_id");
  if (!device_id) return fail(device_id.error());
  store.device_id = std::move(*device_id);
  auto secret = required_string(object, "device_secret_b64");
  if (!secret) return fail(secret.error());
  store.device_secret_b64 = std::move(*secret);
  auto revoked = object.find("revoked");
  // Required, unlike the optional members below: a record without it must not pass for a device
  // that is not revoked.
  if (revoked == object.end()) return fail("missing field `revoked`");
  if (!revoked->is_boolean()) return fail("invalid type for `revoked`: expected a boolean");
  store.revoked = revoked->get<bool>();

  struct Optional {
    const char* key;
    std::optional<std::string> Store::*field;
  };
  // Pairs each JSON key with the Store member it fills, so one loop handles them all. A new
  // optional text needs only a row here, plus its line in write_store.
  static constexpr Optional kOptional[] = {
      {"house_url", &Store::house_url},   {"house_id", &Store::house_id},
      {"house_pubkey_b64", &Store::house_pubkey_b64}, {"pairing_id", &Store::pairing_id},
      {"approval_code", &Store::approval_code},
  };
  for (const auto& o : kOptional) {
    auto value = optional_string(object, o.key);
    if (!value) return fail(value.error());
    store.*(o.field) = std::move(*value);
  }
  // Kept as whatever JSON value it is; its shape is not checked here.
  if (auto it = object.find("credential"); it != object.end() && !it->is_null()) store.credential = *it;
  return store;
}

Store::Store(Store&& other) noexcept
    : device_id(std::move(other.device_id)),
      device_secret_b64(std::move(other.device_secret_b64)),
      house_url(std::move(other.house_url)),
      house_id(std::move(other.house_id)),
      house_pubkey_b64(std::move(other.house_pubkey_b64)),
      credential(std::move(other.credential)),
      pairing_id(std::move(other.pairing_id)),
      approval_code(std::move(other.approval_code)),
      revoked(other.revoked) {
  // Moving a std::string may copy its characters instead of handing over the buffer, so the source
  // is wiped explicitly.
  wipe(other.device_secret_b64);
}

Store& Store::operator=(const Store& other) {
  // The copy is made in full before anything here changes, so a copy that throws leaves this store
  // as it was. The move assignment then wipes the old secret.
  if (this != &other) *this = Store(other);
  return *this;
}

Store& Store::operator=(Store&& other) noexcept {
  if (this == &other) return *this;
  // Wiped before the assignment, which may release or reuse the old buffer without clearing it.
  wipe(device_secret_b64);
  device_id = std::move(other.device_id);
  device_secret_b64 = std::move(other.device_secret_b64);
  house_url = std::move(other.house_url);
  house_id = std::move(other.house_id);
  house_pubkey_b64 = std::move(other.house_pubkey_b64);
  credential = std::move(other.credential);
  pairing_id = std::move(other.pairing_id);
  approval_code = std::move(other.approval_code);
  revoked = other.revoked;
  wipe(other.device_secret_b64);
  return *this;
}

Store::~Store() { wipe(device_secret_b64); }

// The store wipes its own secret; the key seed is wiped here.
SavedIdentity::SavedIdentity(SavedIdentity&& other) noexcept
    : store(std::move(other.store)), key(std::move(other.key)) {
  wipe(other.key);
}

SavedIdentity& SavedIdentity::operator=(SavedIdentity&& other) noexcept {
  if (this != &other) {
    // The old seed goes first, for the same reason as in Store; the store's own assignment takes
    // care of its secret.
    wipe(key);
    store = std::move(other.store);
    key = std::move(other.key);
    wipe(other.key);
  }
  return *this;
}

SavedIdentity::~SavedIdentity() { wipe(key); }

// Three outcomes: an identity, an empty optional when there is no record at all, or an error. The
// empty optional lets open mint a new identity, whereas verify_custody treats it as a loss.
HouseResult<std::optional<SavedIdentity>> load_saved_identity(const PrivateDir& dir) {
  auto bytes = read_private_record(dir, kDeviceRecord);
  if (!bytes) return local(bytes.error());
  if (!bytes->has_value()) {
    // A missing device.json means a new folder only if these records are missing too. With
    // drafts.json alone present, the identity was lost, and minting another would hide that.
    for (std::string_view beside : {kDraftsRecord, kRouteForever}) {
      auto exists = private_record_exists(dir, beside);
      if (!exists) return local(exists.error());
      if (*exists) return local("identity missing beside existing private records; nothing was minted");
    }
    return std::optional<SavedIdentity>{};
  }
  auto store = parse_store(**bytes);
  // Done before the parse result is looked at, so that a record that fails to parse is wiped as
  // well.
  wipe(**bytes);
  if (!store) return local(store.error());
  SavedIdentity identity;
  identity.store = std::move(*store);
  // parse_store accepts an empty device_id, so it is refused here.
  if (identity.store.device_id.empty()) return local("invalid saved device identity; nothing was minted");
  auto seed = decode_seed(identity.store.device_secret_b64);
  if (!seed) return local(seed.error());
  identity.key = std::move(*seed);
  return std::optional<SavedIdentity>(std::move(identity));
}

std::string fingerprint(std::string_view bytes) {
  // Uses the first 16 hex digits, 64 bits of the SHA-256: a digest starting 0123456789abcdef gives
  // 0123-4567-89ab-cdef.
  const std::string hex = base::sha256_hex(bytes);
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

// ---------------------------------------------------------------------------------------------------
// Desktop: open, custody, save

Desktop::Desktop(std::filesystem::path folder, Store store, PrivateDirRef dir, std::unique_ptr<SigningKey> key,
                 DesktopEnv env)
    : folder_path_(std::move(folder)),
      store_(std::move(store)),
      dir_(std::move(dir)),
      key_(std::move(key)),
      agent_(std::make_unique<HttpAgent>()),
      env_(env) {}

Desktop::Desktop(Desktop&& other) noexcept = default;
Desktop& Desktop::operator=(Desktop&& other) noexcept = default;

Desktop::~Desktop() = default;

HouseResult<PrivateLock> Desktop::acquire_lock(const PrivateDirRef& dir, std::string_view name) const {
  auto lock = acquire_private_lock(dir, name, kHouseLockWait, *env_.clock);
  if (!lock) return local(lock.error());
  return std::move(*lock);
}

// The length is compared first because sodium_memcmp reads that many bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool Desktop::key_matches(std::string_view seed) const {
  return seed.size() == crypto_sign_SEEDBYTES && sodium_memcmp(seed.data(), key_->seed().data(), seed.size()) == 0;
}

HouseResult<Desktop> Desktop::open(const std::filesystem::path& folder, DesktopEnv env) {
  ensure_sodium();
  auto dir = open_private_dir(folder, /*create=*/true);
  if (!dir) return local(dir.error());
  if (auto settled = settle_stopped_publications(*dir, env); !settled) return propagate(settled);
  // An absent record is fine at this point; only a failed lookup stops open.
  for (std::string_view name : {kDeviceRecord, kDraftsRecord, kRouteForever}) {
    if (auto exists = private_record_exists(**dir, name); !exists) return local(exists.error());
  }
  // A first look without the lock: refuses an unusable folder before any lock file is made.
  if (auto first = load_saved_identity(**dir); !first) return house_fail(first.error());

  auto device_lock = acquire_private_lock(*dir, kDeviceLock, kHouseLockWait, *env.clock);
  if (!device_lock) return local(device_lock.error());
  if (auto binds = lock_still_binds(*dir, *device_lock); !binds) return local(binds.error());

  // Read again under the lock: another instance may have minted an identity since the first look,
  // and it must be adopted instead of a second one being made.
  auto saved = load_saved_identity(**dir);
  if (!saved) return house_fail(saved.error());

  auto key = std::make_unique<SigningKey>();
  Store store;
  if (saved->has_value()) {
    SavedIdentity& identity = **saved;
    // The same seed always derives the same pair. The seed is known to be 32 bytes long, as
    // load_saved_identity refused any other size.
    crypto_sign_seed_keypair(key->public_key.data(), key->secret.data(),
                             reinterpret_cast<const unsigned char*>(identity.key.data()));
    store = std::move(identity.store);
  } else {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    env.random->fill(seed);
    crypto_sign_seed_keypair(key->public_key.data(), key->secret.data(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    // Eight random bytes become 16 hex digits, so the id has 20 characters with its prefix.
    store.device_id = "dev-" + base::hex_encode(env.random->bytes(8));
    // Taken from the key pair, whose secret part begins with the seed; the local seed array is
    // already zeroed.
    store.device_secret_b64 = base::base64_encode(key->seed());
    std::string text = write_store(store);
    // Published before a Desktop exists, so no client ever runs under a new identity that failed
    // to reach the disk.
    auto published = publish_private_record(**dir, kDeviceRecord, text, *env.random);
    wipe(text);
    if (!published) {
      wipe(store.device_secret_b64);
      return local(published.error());
    }
  }

  Desktop desktop(folder, std::move(store), *dir, std::move(key), env);
  // A drafts.json the upgrade cannot use is left exactly as it is, for repair: the client still opens, and
  // drafts() answers what it can read. Custody, lock and write failures still stop open.
  if (auto upgraded = desktop.upgrade_legacy_drafts(); !upgraded && !is_drafts_content_failure(upgraded.error())) {
    return house_fail(upgraded.error());
  }
  // Reads the record back and compares it with the key in memory, for a minted identity as well as
  // a loaded one.
  if (auto custody = desktop.verify_custody(); !custody) return house_fail(custody.error());
  if (auto binds = lock_still_binds(*dir, *device_lock); !binds) return local(binds.error());
  return desktop;
}

// Answers the held folder only while its path is the one opened and device.json still has this
// key. It compares the seed alone, not the device id; verified_local_device_id adds that.
HouseResult<PrivateDirRef> Desktop::verify_custody() const {
  // Compared component by component, so "/a//b" and "/a/b" name the same folder.
  if (!std::equal(folder_path_.begin(), folder_path_.end(), dir_->path().begin(), dir_->path().end())) {
    return local("Desktop directory changed; original private custody is held");
  }
  // The folder check comes first: reading device.json starts with it, and nothing lies between.
  auto saved = load_saved_identity(*dir_);
  if (!saved) return house_fail(saved.error());
  if (!saved->has_value()) return local("saved device identity disappeared; nothing was recreated");
  if (!key_matches((*saved)->key)) return local("saved device key changed; original identity remains held");
  return dir_;
}

// Writes the store in memory to device.json. The caller changes store_ first; on an error the
// change stays in memory and is not undone here.
HouseStatus Desktop::save() {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto lock = acquire_lock(*dir, kDeviceLock);
  if (!lock) return house_fail(lock.error());
  // Repeated because the record may have been changed or removed while this call waited for the
  // lock.
  if (auto again = verify_custody(); !again) return house_fail(again.error());
  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());

  // write_store takes the secret from store_, not from key_, so the two are compared here;
  // otherwise a store with an empty id or another secret could replace the good record.
  auto seed = base::base64_decode(store_.device_secret_b64);
  if (!seed) return local("device_secret_b64 is not canonical standard base64 with padding");
  const bool whole = !store_.device_id.empty() && key_matches(*seed);
  wipe(*seed);
  if (!whole) return local("refusing a partial or different device key");

  std::string text = write_store(store_);
  auto published = publish_private_record(**dir, kDeviceRecord, text, *env_.random);
  wipe(text);
  if (!published) return local(published.error());
  return {};
}

// Answers the id as read from disk, after checking that both id and key agree with memory, so a
// caller never gets an id the saved record does not back.
HouseResult<std::string> Desktop::verified_local_device_id() const {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto saved = load_saved_identity(**dir);
  if (!saved) return house_fail(saved.error());
  if (!saved->has_value()) return local("saved native identity missing");
  if ((*saved)->store.device_id != store_.device_id || !key_matches((*saved)->key)) {
    return local("saved native identity changed");
  }
  // The folder is checked once more after the read, before the id is given out.
  if (auto verified = verify_private_dir(**dir); !verified) return local(verified.error());
  return (*saved)->store.device_id;
}

std::string Desktop::device_pubkey_b64() const {
  return base::base64_encode(
      std::string_view(reinterpret_cast<const char*>(key_->public_key.data()), key_->public_key.size()));
}

std::uint64_t Desktop::now() const {
  // A clock set before 1970 gives 0. Without the test, -1 would turn into 18446744073709551615, a
  // time far in the future.
  const std::int64_t seconds = env_.clock->unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string Desktop::payload_digest(const Json& payload) { return base::json_digest(payload); }

}  // namespace tolva::house
