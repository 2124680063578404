#pragma once

// The two attachment actions of the outgoing window. outgoing_blob takes a file's bytes from the window;
// outgoing_blob_import copies an attachment of a message the window has read in full. Both hold the
// bytes in memory as a `HeldBlob` that a later prepare names by its id; nothing touches the disk.
//
// Limits: 16 blobs at a time, 16 MiB over all of them, 5 MiB each; a blob older than 299 whole seconds
// is dropped at the next store. A store changes the blob map at one point only, and takes the blob back
// when the authority check right after it fails.
//
// Codes: "TRANSMIT_OUTGOING_REQUEST_HELD" (Base64 that is not the one canonical encoding, or over 5 MiB),
// "TRANSMIT_ATTACHMENT_HELD", "TRANSMIT_SOURCE_CHANGED", "TRANSMIT_ATTACHMENT_SIZE_CHANGED",
// "TRANSMIT_OUTGOING_BUSY" (the blob store lock is poisoned), "TRANSMIT_OUTGOING_BLOB_LIMIT"; the texts
// of the authority check, the authorized Gmail call and the message read pass through.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/outgoing_side.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kOutgoingBusy = "TRANSMIT_OUTGOING_BUSY";
inline constexpr std::string_view kBlobLimit = "TRANSMIT_OUTGOING_BLOB_LIMIT";
inline constexpr std::string_view kAttachmentHeld = "TRANSMIT_ATTACHMENT_HELD";
inline constexpr std::string_view kAttachmentSizeChanged = "TRANSMIT_ATTACHMENT_SIZE_CHANGED";

Result<base::Json> handle_outgoing_blob(OutgoingSide& side, const base::Json& request,
                                        const SharedAuthority& authority);
Result<base::Json> handle_outgoing_blob_import(OutgoingSide& side, const base::Json& request,
                                               const SharedAuthority& authority);

}  // namespace tolva::outgoing
