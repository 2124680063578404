#pragma once

// The House journal thread: one conversation per pinned House, named from the House id and key alone so
// every part of the desktop and the House itself name the same thread without storing it.

#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/house_client.hpp"

namespace tolva::house {

// "house-journal-" + json_digest(["brask.tolva.house-journal.v1", house_id, house_pubkey_b64]) (78
// characters), or "JOURNAL_ID_UNAVAILABLE" when the record holds no usable pin: no House id, one with
// surrounding white space or outside 1..256 characters, no key, or a key that is not the canonical
// standard base64 of 32 bytes.
Result<std::string> house_journal_thread_id(const house::Desktop& desktop);
// The same over the pin fields alone.
Result<std::string> house_journal_thread_id(const house::Store& store);

// Ties a thread-bound routing command (tolva_turn_send, tolva_routing_state_get,
// tolva_routing_consent_set, tolva_routing_consent_revoke) to the current thread: inserts thread_id
// when the input has none, refuses another one with "THREAD_NOT_CURRENT", and refuses any thread_id
// with "JOURNAL_ID_UNAVAILABLE" when no thread id can be formed. Other commands pass untouched. An input
// that is not an object is left alone (the command's own parser refuses it).
Status bind_routing_thread(std::string_view command, base::Json& input, const house::Desktop& desktop);

}  // namespace tolva::house
