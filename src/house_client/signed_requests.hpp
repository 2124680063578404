#pragma once

// House addresses and answers: the address check, what a request to the House answers and how its
// failures read, the hello's proof, and the signed headers of an authenticated request.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/http_client.hpp"
#include "src/house_client/house_error.hpp"

namespace tolva::house {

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
struct HouseResponse : base::HttpResponse {
  std::size_t limit = kAnswerLimit;
};

// A transport failure (no answer) is Offline with its text; an error status is Refused with the status,
// one space and the body text (empty when it is not text).
HouseError net_err(const std::expected<HouseResponse, std::string>& outcome);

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

// A caller's authority: answers true while it holds.
using AuthorityCheck = std::function<bool()>;

// What a request does to the House. `Changes`: it changes the House's record (a pairing request, a
// proposal decision, a routing request other than a state or turn status read, mail work other than a
// status or analysis read); the write gate of the call the thread works for (src/base/write_gate.hpp) is
// asked just before it is sent, as before a change of a store: refused, nothing is sent. `Reads`: a hello,
// a status, the journal, a pairing poll, the mail orbit; sent without asking.
enum class HouseEffect { Reads, Changes };

// The failure of a request that changes the House's record when the call's write gate refuses it (the
// program stopped waiting for the call and answered it): Local, and nothing was sent.
HouseError house_change_not_sent();

}  // namespace tolva::house
