#pragma once

// The Transmit request check: the eight read and draft actions of the Transmit window, the exact key set
// of each and the value rules of every field. Pure; runs on any thread (the command body, the read job
// and the answer composition each run it).

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kRequestHeld = "TRANSMIT_REQUEST_HELD";

// At most this many messages in one read answer; offsets are multiples of it.
inline constexpr std::size_t kPageLimit = 40;
inline constexpr std::uint64_t kMaxOffset = 100'000;

// `validate_transmit_request`: nothing, or "TRANSMIT_REQUEST_HELD" for every refusal. Actions and their
// keys:
//   inbox          account_id offset folder cursor generation
//   search         account_id q* offset folder cursor generation
//   folders        account_id
//   message        account_id* id* generation* source_revision*
//   attachment     account_id* id* generation* source_revision* attachment_id* attachment_revision*
//   drafts         (none)
//   draft_save     id* generation* source_revision* text* subject*
//   draft_discard  id*
// (* required). For inbox and search, cursor and generation come together, and never with an offset.
// Lengths are counted in Unicode scalar values.
Status validate_transmit_request(const base::Json& request);

}  // namespace tolva::transmit
