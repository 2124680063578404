#pragma once

// The answer to one Transmit read: the composition of a read snapshot into the JSON the page receives
// (schema "TOLVA_TRANSMIT_MAIL_V1"), under the `MailSession` lock, with the refusals of stale reads and
// the binding of the session to the snapshot's source.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/transmit/drafts_custody.hpp"
#include "src/transmit/read_session.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kMailSchema = "TOLVA_TRANSMIT_MAIL_V1";
inline constexpr std::string_view kStaleRead = "TRANSMIT_STALE_READ";

// A read composed longer ago than this, or this much ahead of the clock, is stale.
inline constexpr double kMaxReadAgeSeconds = 60.0;
inline constexpr double kMaxReadAheadSeconds = 30.0;

// The drafts side of the composition: answers "drafts", "draft_save" and "draft_discard" once the session
// is bound to the snapshot and its rows are in `read_rows`. Supplied by the drafts store; without one the
// draft actions answer "TRANSMIT_STORAGE_CUSTODY".
using DraftActions =
    std::function<Result<base::Json>(MailSessionRecord& session, const base::Json& request, LocalGmailSnapshot& snapshot)>;

// `compose_transmit_read`, with the session's lock held. `captured_generation` is the session generation
// the command read before its read job; `now` the wall clock after the job (seconds since the Unix
// epoch). Refusals: the request check's; "TRANSMIT_STALE_READ" when the generation moved (session
// untouched); the errors of `reuse_read_snapshot` and "TRANSMIT_STALE_READ" outside the clock window
// (session advanced); the source check's before an attachment answer. The snapshot is used up in every
// outcome.
Result<base::Json> compose_transmit_read(MailSessionRecord& session, const base::Json& request,
                                         LocalGmailSnapshot snapshot, std::uint64_t captured_generation, double now,
                                         const DraftActions& drafts = {});

// `page_summary`: {"account_id", "offset", "limit": 40, "next_offset", "total_cached"}.
base::Json page_summary(const std::optional<std::string>& account_id, std::uint64_t offset, std::uint64_t total);

// `matches_query`: true when the provider already searched (`paginated`) or the query is empty; else
// when the lower-cased "sender", "subject" or "text" of the row contains the (lower-cased) query.
bool matches_query(std::string_view query, bool paginated, const base::Json& row);

// Unicode lower case of UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace tolva::transmit
