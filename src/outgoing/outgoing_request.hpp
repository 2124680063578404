#pragma once

// The one check every "outgoing_" request of the Transmit window passes before anything looks at it, and
// the head every outgoing answer starts with. The check accepts or refuses a request as it came; it never
// rewrites it, reads no state, no clock and no file, and its one failure says nothing about which rule
// failed: "TRANSMIT_OUTGOING_REQUEST_HELD".

#include <expected>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kOutgoingRequestHeld = "TRANSMIT_OUTGOING_REQUEST_HELD";
inline constexpr std::string_view kOutgoingSchema = "TOLVA_TRANSMIT_OUTGOING_V1";

// The fourteen actions, each with its required and optional keys, and each key's value rule.
Status normalize_outgoing_request(const base::Json& request);

// The request-level form of a draft: exactly kind, to, cc, bcc, subject, body, blob_ids within their
// limits. Empty recipient lists pass here (the composition decides what a message needs).
bool check_draft_input_form(const base::Json& draft);

// {"id": "mail-" + 64 lower hex, "source_revision": 64 lower hex}, nothing else.
bool check_source_reference(const base::Json& source);

// The window's code for a code of the engine or of the native types: "TRANSMIT_OUTGOING_" + `code`.
std::unexpected<std::string> transmit_outgoing_code(std::string_view code);

// The text of a member of a request that normalize_outgoing_request accepted with that member present.
const std::string& request_text(const base::Json& request, const char* key);

// {schema, ok true, source "LOCAL_GMAIL", action, delivery_available true}.
base::Json outgoing_answer_head(std::string_view action);

// The outgoing head with delivery_available false, owner_local true, historical_source true,
// source_current_verified false and owner_local_drafts_available true: the window refuses an owner-local
// answer whose five flags differ from these.
base::Json owner_local_answer_head(std::string_view action);

}  // namespace tolva::outgoing
