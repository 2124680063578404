#pragma once

// The Internet message (RFC 5322 headers, MIME body) of one outgoing operation. The text is stored in the
// journal, hashed into the preview digest, exported as an EML file and handed to the mail provider, so it
// is a wire format: the same inputs always give the same bytes. Every line ends with CR LF and the whole
// text is ASCII (the subject and every body are base64; a non-ASCII file name is percent-escaped).
//
// The renderer never fails: the composition has checked every input before (addresses and Message-IDs
// are plain ASCII without white space, file names and media types hold no control character, quotation
// mark or reverse solidus), so no input can end a header line early.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/outgoing/mail_types.hpp"

namespace tolva::outgoing {

// The host name of every Message-ID we write. Frozen: it is part of stored message texts and their
// digests, which are derived again from the stored inputs on every read.
inline constexpr std::string_view kMessageDomain = "outgoing.tolva.invalid";
// The longest header line a list header grows to, unless one item alone is longer.
inline constexpr std::size_t kFoldWidth = 78;
// The largest chunk of subject bytes in one encoded word.
inline constexpr std::size_t kSubjectChunkBytes = 42;

std::string render_mime_message(const Preview& preview, const std::optional<ContextData>& context,
                                const std::vector<BlobData>& blobs, std::string_view operation_id,
                                std::uint64_t created_at);

// "Name: a, b,\r\n c\r\n": items kept whole, lines folded before an item that would pass kFoldWidth bytes.
// An empty list gives an empty text.
std::string fold_list_header(std::string_view name, const std::vector<std::string>& items,
                             std::string_view separator);

// Appends the padded standard base64 of `bytes` in lines of at most 76 characters, each ending CR LF.
void push_base64_lines(std::string& target, std::string_view bytes);

// Letters, digits, "-", "." and "_" stay; every other byte becomes "%XX" (upper-case hex).
std::string percent_escape_filename(std::string_view name);

// "Thu, 01 Jan 1970 00:00:00 +0000" for 0: the date of a UTC Unix time.
std::string mail_date_text(std::uint64_t unix_seconds);

}  // namespace tolva::outgoing
