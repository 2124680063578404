#pragma once

// The House client: the device identity and its private store, local drafts, the signed House
// requests, pairing, the status and brain view, and proposal decisions.
//
// Every `Desktop` operation after `Desktop::open` runs with the application's `House` lock held, so at
// most one House request of the client is in flight and the record changes only under that lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/http_client.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"
#include "src/house_client/unix_private.hpp"

namespace tolva::house {

using base::Json;

// ---------------------------------------------------------------------------------------------------
// Errors and connection state

enum class HouseErrorKind { Offline, FakeHouse, Revoked, RepairRequired, Refused, Protocol, Local };

// The error of every House client operation. `detail` is empty for Revoked.
struct HouseError {
  HouseErrorKind kind = HouseErrorKind::Local;
  std::string detail;

  static HouseError offline(std::string detail) { return {HouseErrorKind::Offline, std::move(detail)}; }
  static HouseError fake_house(std::string detail) { return {HouseErrorKind::FakeHouse, std::move(detail)}; }
  static HouseError revoked() { return {HouseErrorKind::Revoked, {}}; }
  static HouseError repair_required(std::string detail) {
    return {HouseErrorKind::RepairRequired, std::move(detail)};
  }
  static HouseError refused(std::string detail) { return {HouseErrorKind::Refused, std::move(detail)}; }
  static HouseError protocol(std::string detail) { return {HouseErrorKind::Protocol, std::move(detail)}; }
  static HouseError local(std::string detail) { return {HouseErrorKind::Local, std::move(detail)}; }

  // "HOUSE_OFFLINE: ", "FAKE_HOUSE: ", "REPAIR_REQUIRED: ", "REFUSED: ", "PROTOCOL: ", "LOCAL: " + detail,
  // or "REVOKED" alone. Commands answer this text; start-up ends with it.
  std::string display() const;

  friend bool operator==(const HouseError&, const HouseError&) = default;
};

template <class T>
using HouseResult = std::expected<T, HouseError>;
using HouseStatus = std::expected<void, HouseError>;

inline std::unexpected<HouseError> house_fail(HouseError error) { return std::unexpected(std::move(error)); }

// The connection state shown to the page as `conn`.
enum class ConnState { Unpaired, Pairing, Connected, Degraded, Offline, Revoked, RepairRequired, FakeHouse };

// The state's name exactly ("Unpaired", ..., "FakeHouse"); the page reads it as a JSON string.
std::string_view conn_state_name(ConnState state);

// ---------------------------------------------------------------------------------------------------
// The device record device.json

// Every value wipes its device secret text when it lets go of it: when destroyed, moved from or assigned
// over. Copies are made (a connection attempt works on a snapshot taken under the House lock), and none
// may leave the secret behind in freed memory.
struct Store {
  std::string device_id;
  std::string device_secret_b64;
  std::optional<std::string> house_url;
  std::optional<std::string> house_id;
  std::optional<std::string> house_pubkey_b64;
  std::optional<Json> credential;  // never holds JSON null: null reads as absent
  std::optional<std::string> pairing_id;
  std::optional<std::string> approval_code;
  bool revoked = false;

  Store() = default;
  Store(const Store&) = default;
  Store(Store&& other) noexcept;
  Store& operator=(const Store& other);
  Store& operator=(Store&& other) noexcept;
  ~Store();
};

// The record's text: nine keys in declared order, two-space pretty, absent values as null, no final
// newline. Objects inside credential come out with sorted keys.
std::string write_store(const Store& store);
// Parses device.json. Required keys: device_id, device_secret_b64, revoked; repeated keys and trailing
// text are refused; unknown keys are ignored. The error is the reader's message.
Result<Store> parse_store(std::string_view bytes);

// A loaded record with its decoded 32-byte key seed (wiped when dropped).
struct SavedIdentity {
  Store store;
  std::string key;  // 32 bytes
  SavedIdentity() = default;
  SavedIdentity(SavedIdentity&&) noexcept;
  SavedIdentity& operator=(SavedIdentity&&) noexcept;
  SavedIdentity(const SavedIdentity&) = delete;
  SavedIdentity& operator=(const SavedIdentity&) = delete;
  ~SavedIdentity();
};

// device.json of the folder: nothing when there is no identity yet; refuses to answer "no identity" beside
// drafts.json or route_forever.json.
HouseResult<std::optional<SavedIdentity>> load_saved_identity(const PrivateDir& dir);

// SHA-256 of the bytes as hex; the first 16 digits in four groups joined by "-" (19 characters).
std::string fingerprint(std::string_view bytes);

// ---------------------------------------------------------------------------------------------------
// House addresses and answers

inline constexpr std::string_view kDesktopPrefix = "/desktop/v1";

// Accepts https with any host and port, or http to exactly 127.0.0.1; the path must be "/" and there may
// be no user name, password, query or fragment.
HouseStatus check_house_url(std::string_view url);

// Maps a 401 "error" code.
HouseError credential_error(std::string_view code);

// The largest answer body the client reads; more aborts the transfer.
inline constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;
// The journal read's own limit: every thread page reads the whole journal, which grows for years.
inline constexpr std::size_t kJournalAnswerLimit = 512 * 1024 * 1024;

// An answer of the House that arrived: the HTTP status and the body bytes. `body_capped` when the House
// sent more than the client reads (`limit`); the body is then unreadable.
struct HttpAnswer : base::HttpAnswer {
  std::size_t limit = kAnswerLimit;
};

// A transport failure (no answer) is Offline with its text; an error status is Refused with the status,
// one space and the body text (empty when it is not text).
HouseError net_err(const std::expected<HttpAnswer, std::string>& outcome);

// The reader's failure on an answer body as Protocol.
HouseError protocol_error(std::string reader_message);

struct HouseHello {
  std::string house_id;
  std::string house_pubkey;  // base64 text exactly as the House sent it
  std::string fingerprint;
};

struct SignedHeaders {
  std::string device_id;
  std::string ts;
  std::string sig;  // standard base64 of the 64-byte signature
};

// The brain member of a status answer in a fixed shape; never fails.
Json brain_view_from(const Json& status);

// A caller's authority: answers true while it holds.
using AuthorityCheck = std::function<bool()>;

// ---------------------------------------------------------------------------------------------------
// Desktop

// What the client reads the time and random bytes from; tests inject fakes. Both must outlive the
// Desktop.
struct DesktopEnv {
  const base::Clock* clock = &base::system_clock();
  base::RandomSource* random = &base::system_random();
};

class HttpAgent;

class Desktop {
 public:
  // Opens (creating missing folders 0700) the private folder, loads or mints the identity under
  // ".device.lock", builds the HTTP agent and upgrades legacy drafts. No failure leaves a partial
  // device.json or mints beside existing records. A drafts.json whose content the upgrade cannot use is
  // left untouched and does not stop open.
  static HouseResult<Desktop> open(const std::filesystem::path& folder, DesktopEnv env = {});

  Desktop(Desktop&&) noexcept;
  Desktop& operator=(Desktop&&) noexcept;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  // The record as loaded, minted or last changed in memory. Changes reach disk only through save().
  const Store& store() const { return store_; }
  // Test seam: lets a test stage a record in memory. The client changes its record only through its own
  // operations; nothing in the program calls this.
  Store& store_for_test() { return store_; }
  const std::filesystem::path& folder_path() const { return folder_path_; }

  // The check run before touching any record: same folder, same chain, same key on disk.
  HouseResult<PrivateDirRef> verify_custody() const;
  // Writes the in-memory record to device.json under ".device.lock".
  HouseStatus save();
  // The device id on disk when it is still the one and the key this client loaded.
  HouseResult<std::string> verified_local_device_id() const;

  // The device's Ed25519 public key in standard base64 (44 characters).
  std::string device_pubkey_b64() const;
  // Whole seconds since the Unix epoch (0 before it).
  std::uint64_t now() const;

  // --- local drafts (drafts.json beside device.json)
  // The list in file order; any failure answers the empty list and is kept in last_drafts_failure().
  // Every read reads the file; its parse is reused while the bytes' digest is the one parsed.
  std::vector<Json> drafts();
  // The failure that made the last drafts() answer the empty list; nothing after a successful read.
  const std::optional<HouseError>& last_drafts_failure() const { return last_drafts_failure_; }
  HouseResult<std::vector<Json>> load_drafts() const;
  // Appends a new draft and answers it exactly as stored (its id is what the page later sends under).
  // A save that would make drafts.json larger than a read accepts is refused before anything is
  // written, with the read's own "private record exceeds bounded read limit".
  HouseResult<Json> save_draft(std::string_view text);
  HouseResult<bool> discard_draft(std::string_view draft_id);
  // Gives every draft without a string id its id and "LEGACY_DELIVERY_UNKNOWN"; an unreadable file or an
  // element without a string text answers its failure and writes nothing.
  HouseStatus upgrade_legacy_drafts();

  // --- House requests
  // house_url without trailing "/", then "/desktop/v1", then `path`.
  HouseResult<std::string> url(std::string_view path) const;
  // The unsigned hello challenge; compares the pin when the record holds one.
  HouseResult<HouseHello> hello(std::string_view house_url) const;
  SignedHeaders signed_headers(std::string_view method, std::string_view path, std::string_view body) const;
  // Every authenticated request: refuses a revoked or unpaired record before sending anything, repeats
  // the hello, signs and sends; a 401 "REVOKED" marks the record revoked and saves it.
  HouseResult<Json> signed_call(std::string_view method, std::string_view path, const Json* body = nullptr);
  // The same with `check` asked after the hello and again immediately before sending; a false answer
  // fails with Refused `refusal` and nothing (more) is sent. The answer body may take `answer_limit` bytes.
  HouseResult<Json> signed_call_checked(std::string_view method, std::string_view path, const Json* body,
                                        const AuthorityCheck& check, std::string_view refusal,
                                        std::size_t answer_limit = kAnswerLimit);
  HouseResult<Json> status();
  // The journal since `since`; its answer may take kJournalAnswerLimit bytes.
  HouseResult<Json> thread(std::uint64_t since);
  // The status read with `check` asked before anything, after the hello and before sending.
  HouseResult<Json> status_while_authorized(const AuthorityCheck& check);
  HouseResult<Json> brain_view();

  // --- mail (checks in mail_work.hpp)
  // The verified mail orbit: signed, for this device and a fresh challenge.
  HouseResult<Json> mail_orbit();
  // One mail work request after a fresh orbit whose scope the verified answer must carry; a "plan" must
  // also have been made from the message as that orbit shows it.
  HouseResult<Json> mail_work(const Json& request);
  // The same, asking `check` before anything, after the orbit, after the work hello and immediately
  // before sending; a false answer fails with Refused "MAIL_AUTHORITY_CHANGED" and sends nothing more.
  HouseResult<Json> mail_work_while_authorized(const Json& request, const AuthorityCheck& check);

  // --- routing wire
  // One routing request: validate_request (refused: Protocol with the check's code, nothing sent), the
  // signed POST "/routing-consent", then validate_response against the request (refused: Protocol with
  // the check's code; the answer is dropped). Failures of the signed call come back unchanged.
  HouseResult<Json> routing_request(Json request);

  // --- pairing
  HouseResult<Json> begin_pairing(std::string_view house_url, std::string_view device_name,
                                  std::string_view confirmed_fingerprint);
  HouseResult<ConnState> poll_pairing();

  // --- proposal decisions
  static std::string payload_digest(const Json& payload);
  HouseStatus require_inline_decisions();
  HouseResult<Json> decide(const Json& proposal, bool approve);

 private:
  struct SigningKey;
  Desktop(std::filesystem::path folder, Store store, PrivateDirRef dir, std::unique_ptr<SigningKey> key,
          DesktopEnv env);

  HouseResult<HttpAnswer> send(std::string_view method, const std::string& address,
                               const SignedHeaders* signature, const std::string* body) const;
  HouseResult<Json> answer_of_signed(const std::expected<HttpAnswer, std::string>& outcome);
  bool key_matches(std::string_view seed) const;
  HouseResult<PrivateLock> acquire_lock(const PrivateDirRef& dir, std::string_view name) const;

  // drafts.json as last read or written by this client: the digest of its bytes, their parse, and
  // whether the bytes are exactly the list's written form (unknown until a save asks).
  struct KeptDrafts {
    std::string digest;
    std::vector<Json> list;
    std::optional<bool> written_form;
  };
  // Reads drafts.json (after the custody check) and leaves its parse in kept_drafts_, parsing only bytes
  // whose digest differs from the kept one; answers the bytes, or nothing when the file is absent.
  HouseResult<std::optional<std::string>> read_drafts() const;
  // What every change of drafts.json starts with: the custody check, ".drafts.lock" and the read
  // (`read_drafts`). With `recheck`, the custody and the lock's binding are checked again once the lock is
  // held, before the read.
  struct HeldDrafts {
    PrivateDirRef dir;
    PrivateLock lock;
    std::optional<std::string> bytes;
  };
  HouseResult<HeldDrafts> hold_drafts(bool recheck) const;
  // Publishes `text` as drafts.json under `lock` and keeps `list` as its parse; refuses a text above
  // the read bound. On failure nothing is kept.
  HouseStatus publish_drafts(const PrivateDirRef& dir, const PrivateLock& lock, std::string text,
                             std::vector<Json> list);

  std::filesystem::path folder_path_;
  Store store_;
  PrivateDirRef dir_;
  std::unique_ptr<SigningKey> key_;
  std::unique_ptr<HttpAgent> agent_;
  DesktopEnv env_;
  std::optional<HouseError> last_drafts_failure_;
  mutable std::optional<KeptDrafts> kept_drafts_;
};

// The credential check of pairing: signed by the pinned House over the compact body, naming this device
// and its key.
HouseStatus verify_credential(const Desktop& desktop, const Json& credential);

// The lock wait of ".device.lock" and ".drafts.lock".
inline constexpr std::chrono::seconds kHouseLockWait{2};

}  // namespace tolva::house
