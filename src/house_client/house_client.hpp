#pragma once

// The House client's handle, `Desktop`: the device identity and its private store, local drafts, the signed
// House requests, mail work, the routing request, pairing, the status and brain view, and proposal
// decisions. The rest of the client has a header per concept: house_error.hpp (the error, the result types
// and the connection state), device_store.hpp (the device record, its loading and the key fingerprint),
// signed_requests.hpp (House addresses and answers, the hello and the signed headers), brain_view.hpp (the
// brain view of a status answer) and pairing.hpp (the credential check).
//
// Every `Desktop` operation after `Desktop::open` runs with the application's `House` lock held, so at
// most one House request of the client is in flight and the record changes only under that lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/signed_requests.hpp"
#include "src/house_client/unix_private.hpp"

namespace tolva::house {

using base::Json;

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
  // the hello, signs and sends; a 401 "REVOKED" marks the record revoked and saves it. A request whose
  // `effect` is Changes is sent only when the call's write gate lets it (house_change_not_sent()).
  HouseResult<Json> signed_call(HouseEffect effect, std::string_view method, std::string_view path,
                                const Json* body = nullptr);
  // The same with `check` asked after the hello and again immediately before sending; a false answer
  // fails with Refused `refusal` and nothing (more) is sent. The answer body may take `answer_limit` bytes.
  HouseResult<Json> signed_call_checked(HouseEffect effect, std::string_view method, std::string_view path,
                                        const Json* body, const AuthorityCheck& check, std::string_view refusal,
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
  // Each step changes the record in memory and then saves it. A save error is answered and the change
  // stays in memory: after a begun pairing the House shows its code and will answer polls, so the code is
  // kept to be shown, polled and completed; the next save writes it. Every other failure changes nothing.
  HouseResult<Json> begin_pairing(std::string_view house_url, std::string_view device_name,
                                  std::string_view confirmed_fingerprint);
  // Pairing while the House has not decided; Connected once the approved credential is verified, stored
  // and saved. A refusal clears the pending pairing, saves, and answers Refused (or the save error).
  HouseResult<ConnState> poll_pairing();

  // --- proposal decisions
  static std::string payload_digest(const Json& payload);
  HouseStatus require_inline_decisions();
  HouseResult<Json> decide(const Json& proposal, bool approve);

 private:
  struct SigningKey;
  Desktop(std::filesystem::path folder, Store store, PrivateDirRef dir, std::unique_ptr<SigningKey> key,
          DesktopEnv env);

  // Every request of the client leaves here and nowhere else, so that none that changes the House's
  // record escapes the call's write gate: such a request asks it once, just before it is sent, and a
  // refusal sends nothing (house_change_not_sent()). Answers any answer that arrived, error statuses
  // included; no answer is Offline, and an answer this process had no memory to hold is Local.
  HouseResult<HouseResponse> transmit(HouseEffect effect, std::string_view method, const std::string& address,
                                      const std::vector<std::string>& headers, const std::string* body,
                                      std::size_t answer_limit = kAnswerLimit) const;
  // An unsigned request (the hello, pairing): an error status fails as net_err reads it.
  HouseResult<HouseResponse> send(HouseEffect effect, std::string_view method, const std::string& address,
                                  const std::string* body) const;
  HouseResult<Json> answer_of_signed(const HouseResponse& answer);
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

}  // namespace tolva::house
