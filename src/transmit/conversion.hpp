#pragma once

// Conversion of one provider message resource (the REST "full" format: ids and a tree of MIME parts with
// headers and URL-safe base64 bodies) into the local message view the Transmit window shows, and the list
// of its attachment parts.
//
// Every resource is outside input and may be hostile: header texts are checked, only UTF-8 text bodies
// are taken, base64 is decoded strictly, file names and media types are checked, and every walk and text
// is bounded (depth 16, 256 parts, 40 attachments, 262,144 bytes of text). Anything malformed, unexpected
// or unsafe fails the whole conversion with one code; there is never a partial view. Pure functions of
// their input; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kBodyUnsupported = "TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED";
inline constexpr std::string_view kBodyTooLarge = "TRANSMIT_LOCAL_GMAIL_BODY_TOO_LARGE";
inline constexpr std::string_view kAttachmentNameHeld = "TRANSMIT_ATTACHMENT_NAME_HELD";
inline constexpr std::string_view kAttachmentMimeHeld = "TRANSMIT_ATTACHMENT_MIME_HELD";
inline constexpr std::string_view kAttachmentSizeChanged = "TRANSMIT_ATTACHMENT_SIZE_CHANGED";
inline constexpr std::string_view kAttachmentHeld = "TRANSMIT_ATTACHMENT_HELD";
inline constexpr std::string_view kAttachmentTooLarge = "TRANSMIT_ATTACHMENT_TOO_LARGE";

inline constexpr std::size_t kMaxPartDepth = 16;
inline constexpr std::size_t kMaxVisitedParts = 256;
inline constexpr std::size_t kMaxAttachmentParts = 40;
inline constexpr std::size_t kMaxHeaderValueBytes = 4'096;
inline constexpr std::size_t kMaxEncodedTextBytes = 349'533;
// One decoded text part, the texts gathered under one multipart part, the HTML converter's output and the
// final body text.
inline constexpr std::size_t kMaxBodyBytes = 262'144;
inline constexpr std::uint64_t kMaxDeclaredAttachmentSize = 1'073'741'824;
inline constexpr std::uint64_t kMaxDecodedAttachmentSize = 5'242'880;
inline constexpr std::size_t kMaxEncodedAttachmentBytes = 6'990'514;
inline constexpr std::string_view kUnnamedAttachment = "Unnamed attachment";

struct MessageAttachment {
  std::string part_path;  // "0" for the root, then "." and the child index per level: "0.0.1"
  std::string filename;   // "Unnamed attachment" when the part has none
  std::string mime_type;  // ASCII lower-cased
  std::optional<std::string> attachment_id;
  std::optional<std::string> data;  // inline data as received, still encoded
  std::uint64_t size = 0;           // declared size in bytes
  bool operator==(const MessageAttachment&) const = default;
};

// `gmail_message_to_view`: the view {provider_message_id, thread_id, sender, subject, received_at, text,
// recipient, reply_eligible, message_id_header, references, content_kind "GMAIL_FULL_TEXT",
// body_available true}. The resource's id must equal `requested_id`. Codes: the seven above.
Result<base::Json> gmail_message_to_view(const base::Json& message, std::string_view requested_id);

// `collect_attachments`: the attachment parts in walk order; inline data is decoded once to prove it
// matches its declared size, and not kept.
Result<std::vector<MessageAttachment>> collect_attachments(const base::Json& message);

// `decode_attachment_data`: exactly `declared_size` bytes. "TRANSMIT_ATTACHMENT_TOO_LARGE" (over the read
// limits, checked before decoding), "TRANSMIT_ATTACHMENT_HELD" (not strict URL-safe base64, unpadded or
// canonically padded), "TRANSMIT_ATTACHMENT_SIZE_CHANGED" (another decoded length).
Result<std::string> decode_attachment_data(std::string_view data, std::uint64_t declared_size);

// `is_clean_body_text`: at most 262,144 bytes of valid UTF-8 whose characters are tab, line feed,
// carriage return, U+0020-007E or U+00A0 and above.
bool is_clean_body_text(std::string_view text);

// `content_type_charset`: the lower-cased value of the first `charset=` parameter, unquoted; nothing
// when there is none ("charset = x", with blanks around "=", is none).
std::optional<std::string> content_type_charset(std::string_view content_type);

// `reply_address`: the one address a reply goes to (Reply-To when it is not blank, else From), trimmed
// and lower-cased; nothing for a list, a group or a malformed address.
std::optional<std::string> reply_address(std::string_view from, std::string_view reply_to);

}  // namespace tolva::transmit
