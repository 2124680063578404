#pragma once

// The draft actions of the answer composition ("drafts", "draft_save", "draft_discard"), run with the
// mail session's lock held once the session is bound to the read's source and its rows: the stored
// drafts are read through the native drafts bridge, those whose message is among the rows (same revision,
// reply-eligible, same bound fields) are bound to the session, and a save or discard rewrites the store
// under a compare-and-swap on the digest of the file read.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/transmit/read_answer.hpp"
#include "src/transmit/read_session.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kStoredDraftBinding = "TRANSMIT_STORED_DRAFT_BINDING";

// Answers the action's object, or: the drafts bridge's texts, "TRANSMIT_STORED_DRAFT_HELD" (a malformed or
// repeated stored draft), "TRANSMIT_STORED_DRAFT_BINDING" (a stored draft disagrees with its row),
// "TRANSMIT_REQUEST_HELD" (discarding a draft that is not bound, saving for a message not among the rows,
// a 51st draft), "TRANSMIT_SOURCE_CHANGED" (a save for another source or revision, or for a message that
// cannot be replied to). `bound_drafts` changes only after a successful write.
Result<base::Json> compose_draft_action(MailSessionRecord& session, const base::Json& request,
                                        LocalGmailSnapshot& snapshot);

// The drafts side the command hands to `compose_transmit_read`.
DraftActions native_draft_actions();

}  // namespace tolva::transmit
