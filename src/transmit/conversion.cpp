/*
 * Turns a Gmail API message, given as JSON, into the plain-text view the program shows, and lists
 * its attachments. gmail_message_to_view checks identity and headers, then collect_body_texts
 * walks the part tree for text; walk_attachments makes a separate walk of the same tree for files.
 * Both walks carry a depth and a shared counter, so nesting and the total number of parts stay
 * bounded. Anything ambiguous, oversized or inconsistent fails the conversion with a fixed reason
 * instead of being repaired, except for the headers that serve only a reply.
 */
#include "src/transmit/conversion.hpp"

#include <array>
#include <utility>

#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/transmit/conversion_html.hpp"
#include "src/transmit/conversion_names.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

// Changes A to Z only and leaves other bytes alone, so UTF-8 text survives and the locale plays no
// part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// substr shortens itself to the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The pointer reaches into `object` and lives only as long as it does. Null covers both a missing
// member and one that is not a string.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json& value = base::member_or_null(object, key);
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}

const Json& headers_of(const Json& part) {
  // Static, because a reference to it is returned.
  static const Json kNoHeaders = Json::array();
  const Json& headers = base::member_or_null(part, "headers");
  return headers.is_array() ? headers : kNoHeaders;
}

// `header_value`: the one header of that name (ASCII case ignored); empty when there is none. Two of
// them, or a value that is not a short single-line text, fail.
Result<std::string> header_value(const Json& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const Json& entry : headers) {
    const std::string* entry_name = string_member(entry, "name");
    if (!entry_name || !equals_ignoring_ascii_case(*entry_name, name)) continue;
    // A repeated header fails even when both values agree, since neither can be taken as the one
    // that counts.
    if (found) return fail(kBodyUnsupported);
    found = string_member(entry, "value");
    if (!found) return fail(kBodyUnsupported);
  }
  if (!found) return std::string();
  if (found->size() > kMaxHeaderValueBytes || base::contains_control(*found)) return fail(kBodyUnsupported);
  return *found;
}

// Exactly one pair of angle brackets around printable ASCII without spaces, with an @ inside:
// "<a@b>" passes, while "<a b@c>" fails on the space, 0x20.
bool is_valid_message_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 998 || id.front() != '<' || id.back() != '>') return false;
  for (unsigned char c : id.substr(1, id.size() - 2)) {
    if (c < 0x21 || c > 0x7E || c == '<' || c == '>') return false;
  }
  return id.find('@') != std::string_view::npos;
}

Result<bool> is_attachment_disposition(const Json& part) {
  auto disposition = header_value(headers_of(part), "Content-Disposition");
  if (!disposition) return propagate(disposition);
  // Only the text before the first semicolon counts, so "Attachment; filename=x" is an attachment.
  // A part without the header gives an empty text and is not.
  std::string_view first = std::string_view(*disposition).substr(0, disposition->find(';'));
  return equals_ignoring_ascii_case(base::trim_white_space(first), "attachment");
}

// URL-safe base64 without padding, or else with canonical padding; unused bits zero in both.
std::optional<std::string> decode_url_safe(std::string_view data) {
  auto bytes = base::base64_decode(data, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded);
  if (bytes) return bytes;
  return base::base64_decode(data, base::Base64Alphabet::url_safe, base::Base64Padding::padded);
}

// `html` holds text already converted from HTML, not markup.
struct BodyTexts {
  std::vector<std::string> plain;
  std::vector<std::string> html;
};

// Expects the type in lower case, as collect_body_texts passes it.
bool is_refused_body_type(std::string_view type) {
  static constexpr std::array<std::string_view, 4> kRefused = {"multipart/encrypted", "application/pkcs7-mime",
                                                               "application/x-pkcs7-mime", "application/pgp-encrypted"};
  for (auto refused : kRefused) {
    if (type == refused) return true;
  }
  return starts_with(type, "message/");
}

Result<std::string> text_part(const Json& part) {
  auto content_type = header_value(headers_of(part), "Content-Type");
  if (!content_type) return propagate(content_type);
  if (auto charset = content_type_charset(*content_type)) {
    // A missing charset is let through. Whatever was declared, the decoded bytes must still be
    // valid UTF-8, of which ASCII is a subset.
    if (*charset != "utf-8" && *charset != "utf8" && *charset != "us-ascii" && *charset != "ascii") {
      return fail(kBodyUnsupported);
    }
  }
  const Json& body = base::member_or_null(part, "body");
  const std::string* data = string_member(body, "data");
  if (!data) return fail(kBodyUnsupported);
  // Measured before decoding, so that oversized data is never decoded.
  if (data->size() > kMaxEncodedTextBytes) return fail(kBodyTooLarge);
  auto text = decode_url_safe(*data);
  if (!text) return fail(kBodyUnsupported);
  if (text->size() > kMaxBodyBytes) return fail(kBodyTooLarge);
  auto size = base::json_as_u64(base::member_or_null(body, "size"));
  // The declared size must match the decoded one exactly, which catches a body that was cut short.
  if (!size || *size != text->size()) return fail(kBodyUnsupported);
  if (!base::is_valid_utf8(*text) || !is_clean_body_text(*text)) return fail(kBodyUnsupported);
  return std::move(*text);
}

std::size_t total_bytes(const BodyTexts& texts) {
  std::size_t total = 0;
  for (const auto& t : texts.plain) total += t.size();
  for (const auto& t : texts.html) total += t.size();
  return total;
}

// `collect_body_texts`: the plain and the HTML texts of a part and its children.
Result<BodyTexts> collect_body_texts(const Json& part, std::size_t depth, std::size_t& counter) {
  // The counter is shared by the whole walk and limits all parts together, while `depth` limits
  // one branch.
  ++counter;
  if (depth > kMaxPartDepth || counter > kMaxVisitedParts) return fail(kBodyUnsupported);
  const std::string* mime_type = string_member(part, "mimeType");
  if (!mime_type) return fail(kBodyUnsupported);
  const std::string type = ascii_lower(*mime_type);
  auto attachment = is_attachment_disposition(part);
  if (!attachment) return propagate(attachment);
  // Comes before the refused types: a message/rfc822 part marked as an attachment is skipped here,
  // but the same part without that mark fails the conversion.
  if (*attachment) return BodyTexts{};
  if (is_refused_body_type(type)) return fail(kBodyUnsupported);
  // A part with a file name is left to walk_attachments, which treats it as an attachment.
  if (const std::string* filename = string_member(part, "filename"); filename && !filename->empty()) {
    return BodyTexts{};
  }

  BodyTexts texts;
  if (starts_with(type, "multipart/")) {
    const Json& children = base::member_or_null(part, "parts");
    if (!children.is_array()) return fail(kBodyUnsupported);
    const bool alternative = type == "multipart/alternative";
    for (const Json& child : children) {
      auto got = collect_body_texts(child, depth + 1, counter);
      if (!got) return propagate(got);
      // The children of multipart/alternative are versions of one content, so the plain and HTML
      // versions are kept apart until all have been seen.
      if (alternative) {
        for (auto& t : got->plain) texts.plain.push_back(std::move(t));
        for (auto& t : got->html) texts.html.push_back(std::move(t));
      } else {
        // In other multiparts the children follow one another, so each adds its plain text, or its
        // HTML text when it has no plain one. A plain "A" followed by an HTML "B" gives the plain
        // list A, B, in that order.
        auto& chosen = got->plain.empty() ? got->html : got->plain;
        for (auto& t : chosen) texts.plain.push_back(std::move(t));
      }
    }
    if (alternative && !texts.plain.empty()) texts.html.clear();
    if (total_bytes(texts) > kMaxBodyBytes) return fail(kBodyTooLarge);
    return texts;
  }
  if (type == "text/plain" || type == "text/html") {
    auto text = text_part(part);
    if (!text) return propagate(text);
    if (type == "text/plain") {
      texts.plain.push_back(std::move(*text));
    } else {
      auto converted = html_to_text(*text);
      if (!converted) return propagate(converted);
      texts.html.push_back(std::move(*converted));
    }
    return texts;
  }
  // Text of another subtype cannot be shown and is not silently left out. Parts that are not text,
  // such as an image, add nothing here and are found by walk_attachments.
  if (starts_with(type, "text/")) return fail(kBodyUnsupported);
  return texts;
}

// One attachment part, checked; its path and type are the walk's.
Result<MessageAttachment> attachment_part(const Json& part, std::string path, std::string type,
                                          std::string filename) {
  if (!is_safe_attachment_name(filename)) return fail(kAttachmentNameHeld);
  // The type must have two valid halves: "image/png" is checked as "image" and "png".
  std::size_t slash = type.find('/');
  if (slash == std::string::npos || type.size() > 127 || !is_restricted_type_name(type.substr(0, slash)) ||
      !is_restricted_type_name(std::string_view(type).substr(slash + 1))) {
    return fail(kAttachmentMimeHeld);
  }
  const Json& body = base::member_or_null(part, "body");
  auto size = base::json_as_u64(base::member_or_null(body, "size"));
  if (!size || *size > kMaxDeclaredAttachmentSize) return fail(kAttachmentSizeChanged);
  std::optional<std::string> attachment_id;
  if (body.is_object() && body.contains("attachmentId")) {
    const Json& id = body["attachmentId"];
    // An id that is present but malformed fails; it is not treated as absent.
    if (!id.is_string() || !gmail::is_provider_id(id.get_ref<const std::string&>(), 1'024)) return fail(kAttachmentHeld);
    attachment_id = id.get<std::string>();
  }
  std::optional<std::string> data;
  if (const std::string* inline_data = string_member(body, "data")) data = *inline_data;
  // Content must come from one place. Empty data next to an id is tolerated, but real data next to
  // an id is a contradiction.
  if (data && !data->empty() && attachment_id) return fail(kAttachmentHeld);
  if (data && !attachment_id) {
    // Decoded only to prove that the data is sound and of the declared size; the attachment keeps
    // the encoded text.
    auto decoded = decode_attachment_data(*data, *size);
    if (!decoded) return propagate(decoded);
  }
  if (!data && !attachment_id) return fail(kAttachmentHeld);
  return MessageAttachment{std::move(path), filename.empty() ? std::string(kUnnamedAttachment) : std::move(filename),
                           std::move(type), std::move(attachment_id), std::move(data), *size};
}

Status walk_attachments(const Json& part, const std::string& path, std::size_t depth, std::size_t& counter,
                        std::vector<MessageAttachment>& found) {
  ++counter;
  if (depth > kMaxPartDepth || counter > kMaxVisitedParts || found.size() > kMaxAttachmentParts) {
    return fail(kBodyUnsupported);
  }
  const std::string* mime_type = string_member(part, "mimeType");
  if (!mime_type) return fail(kBodyUnsupported);
  std::string type = ascii_lower(*mime_type);
  const std::string* name = string_member(part, "filename");
  std::string filename = name ? *name : std::string();
  auto disposition = is_attachment_disposition(part);
  if (!disposition) return propagate(disposition);

  // Text, multipart and message parts count as attachments only when they have a file name or say
  // so in their disposition. Any other type always counts, named or not.
  const bool structural = starts_with(type, "text/") || starts_with(type, "multipart/") || starts_with(type, "message/");
  if (!structural || !filename.empty() || *disposition) {
    auto attachment = attachment_part(part, path, std::move(type), std::move(filename));
    if (!attachment) return propagate(attachment);
    found.push_back(std::move(*attachment));
    // An attachment is taken whole, and its children are not walked.
    return {};
  }
  const Json& children = base::member_or_null(part, "parts");
  if (!children.is_array()) return {};
  for (std::size_t i = 0; i < children.size(); ++i) {
    // The path records the child positions from the root "0": the second child of the root's first
    // child is "0.0.1".
    auto walked = walk_attachments(children[i], path + "." + std::to_string(i), depth + 1, counter, found);
    if (!walked) return walked;
  }
  return {};
}

}  // namespace

bool is_clean_body_text(std::string_view text) {
  if (text.size() > kMaxBodyBytes) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = base::next_scalar(text, pos);
    if (!c) return false;
    // Tab, line feed and carriage return are the only control characters allowed. DEL (0x7F) and
    // the range 0x80 to 0x9F are refused, and everything from 0xA0 up passes.
    bool ok = *c == '\t' || *c == '\n' || *c == '\r' || (*c >= 0x20 && *c <= 0x7E) || *c >= 0xA0;
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t start = 0;
  while (start <= content_type.size()) {
    std::size_t end = content_type.find(';', start);
    if (end == std::string_view::npos) end = content_type.size();
    std::string_view piece = base::trim_white_space(content_type.substr(start, end - start));
    std::size_t equals = piece.find('=');
    // The name must be exactly seven characters long, right up to the equals sign. In 'text/plain;
    // charset="UTF-8"' the second piece matches, loses its quotes and returns "utf-8".
    if (equals == 7 && equals_ignoring_ascii_case(piece.substr(0, 7), "charset")) {
      std::string_view value = base::trim_white_space(piece.substr(8));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      return ascii_lower(value);
    }
    // After the last piece this is one past the end, which stops the loop.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> reply_address(std::string_view from, std::string_view reply_to) {
  // Reply-To takes precedence, and From serves when it is blank.
  std::string_view source = base::is_blank(reply_to) ? from : reply_to;
  std::string_view t = base::trim_white_space(source);
  // A comma or semicolon may separate several addresses, and a reply needs a single recipient.
  if (t.find_first_of("\n\r,;") != std::string_view::npos) return std::nullopt;
  std::string_view candidate = t;
  if (std::size_t open = t.find('<'); open != std::string_view::npos) {
    if (t.substr(0, open).find('>') != std::string_view::npos) return std::nullopt;
    if (open + 1 == t.size() || t.back() != '>') return std::nullopt;
    // Takes what lies between the brackets: in "Ann <x>" the size is 7 and the bracket is at 4, so
    // 7 - 4 - 2 = 1 character remains.
    candidate = t.substr(open + 1, t.size() - open - 2);
    if (candidate.find_first_of("<>") != std::string_view::npos) return std::nullopt;
  } else if (t.find('>') != std::string_view::npos) {
    return std::nullopt;
  }
  auto normalized = gmail::normalize_gmail_address(candidate);
  if (!normalized) return std::nullopt;
  return std::move(*normalized);
}

Result<std::string> decode_attachment_data(std::string_view data, std::uint64_t declared_size) {
  // Both the encoded and the declared size are limited before any decoding is done.
  if (data.size() > kMaxEncodedAttachmentBytes || declared_size > kMaxDecodedAttachmentSize) {
    return fail(kAttachmentTooLarge);
  }
  auto bytes = decode_url_safe(data);
  if (!bytes) return fail(kAttachmentHeld);
  if (bytes->size() != declared_size) return fail(kAttachmentSizeChanged);
  return std::move(*bytes);
}

Result<std::vector<MessageAttachment>> collect_attachments(const Json& message) {
  std::vector<MessageAttachment> found;
  std::size_t counter = 0;
  auto walked = walk_attachments(base::member_or_null(message, "payload"), "0", 0, counter, found);
  if (!walked) return propagate(walked);
  // The walk tests the count only on entering a part, so an excess from the last part shows up
  // only here.
  if (found.size() > kMaxAttachmentParts) return fail(kBodyUnsupported);
  return found;
}

Result<Json> gmail_message_to_view(const Json& message, std::string_view requested_id) {
  const std::string* id = string_member(message, "id");
  // The answer must be for the message that was asked for; another message's content is never
  // returned under this id.
  if (!id || *id != requested_id) return fail(kBodyUnsupported);
  const std::string* thread_id = string_member(message, "threadId");
  if (!thread_id || !gmail::is_provider_id(*thread_id, 128)) return fail(kBodyUnsupported);
  const Json& payload = base::member_or_null(message, "payload");
  const Json& headers = base::member_or_null(payload, "headers");
  if (!headers.is_array()) return fail(kBodyUnsupported);

  auto sender = header_value(headers, "From");
  if (!sender) return propagate(sender);
  auto subject = header_value(headers, "Subject");
  if (!subject) return propagate(subject);
  auto received_at = header_value(headers, "Date");
  if (!received_at) return propagate(received_at);
  // The subject is measured in Unicode scalars, the other two in bytes. A subject that cannot be
  // counted becomes SIZE_MAX and so fails the limit.
  if (sender->size() > 254 || base::scalar_count(*subject).value_or(SIZE_MAX) > 512 || received_at->size() > 128) {
    return fail(kBodyUnsupported);
  }

  // A Reply-To, Message-ID or References header that cannot be read only costs the reply, not the message.
  std::string recipient;
  // A message without a Reply-To gives an empty text here, and reply_address then uses the sender.
  if (auto reply_to = header_value(headers, "Reply-To")) {
    recipient = reply_address(*sender, *reply_to).value_or(std::string());
  }
  std::string message_id_header = header_value(headers, "Message-ID").value_or(std::string());
  std::string references = header_value(headers, "References").value_or(std::string());

  std::size_t counter = 0;
  auto texts = collect_body_texts(payload, 0, counter);
  if (!texts) return propagate(texts);
  // Plain text wins; the HTML list is used only when there is none.
  const auto& pieces = texts->plain.empty() ? texts->html : texts->plain;
  // A message without any text is accepted only if it has an attachment, and its view then carries
  // an empty text.
  if (pieces.empty()) {
    auto attachments = collect_attachments(message);
    if (!attachments) return propagate(attachments);
    if (attachments->empty()) return fail(kBodyUnsupported);
  }
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) text += '\n';
    // Pieces are joined by line feeds, and the one just added already counts towards the limit.
    if (text.size() + pieces[i].size() > kMaxBodyBytes) return fail(kBodyTooLarge);
    text += pieces[i];
  }
  if (!is_clean_body_text(text)) return fail(kBodyUnsupported);

  Json view = Json::object();
  view["provider_message_id"] = std::string(requested_id);
  view["thread_id"] = *thread_id;
  view["sender"] = std::move(*sender);
  view["subject"] = std::move(*subject);
  view["received_at"] = std::move(*received_at);
  view["text"] = std::move(text);
  // Worked out before the next two lines move `recipient` and `message_id_header` away. It needs
  // both a usable address and a well-formed Message-ID.
  view["reply_eligible"] = !recipient.empty() && is_valid_message_id(message_id_header);
  view["recipient"] = std::move(recipient);
  view["message_id_header"] = std::move(message_id_header);
  view["references"] = std::move(references);
  view["content_kind"] = "GMAIL_FULL_TEXT";
  view["body_available"] = true;
  return view;
}

}  // namespace tolva::transmit
