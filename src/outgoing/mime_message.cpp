/*
 * Builds the full text of one outgoing mail in a single string: headers first, then the body and
 * any attachments as base64. render_mime_message fixes the order and leaves folding, subject
 * encoding, file names and the date to helpers that keep no state, so the result depends on the
 * arguments alone. Without blobs the mail is one text part; with blobs it is multipart/mixed, text
 * first, then the blobs in their given order. A change to header order, spacing or fold points
 * alters the bytes derived for messages already stored.
 */
#include "src/outgoing/mime_message.hpp"

#include <array>
#include <cstdio>

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"

namespace tolva::outgoing {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The UTF-8 bytes cut into chunks of at most kSubjectChunkBytes without splitting a character.
std::vector<std::string_view> subject_chunks(std::string_view subject) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < subject.size()) {
    std::size_t next = pos;
    // The composition accepts only valid UTF-8; a stray byte still moves on by one, never loops.
    if (!base::next_scalar(subject, next)) next = pos + 1;
    // Cuts before the character that would pass the limit: with 41 bytes collected, a two-byte
    // character starts the next chunk. A full chunk of 42 bytes is 56 base64 characters, 68 with
    // the encoded-word frame, so even the first line with "Subject: " stays at 77.
    if (next - start > kSubjectChunkBytes) {
      chunks.push_back(subject.substr(start, pos - start));
      start = pos;
    }
    pos = next;
  }
  chunks.push_back(subject.substr(start));
  return chunks;
}

void push_subject(std::string& out, std::string_view subject) {
  out += "Subject: ";
  if (!subject.empty()) {
    bool first = true;
    // Each chunk is encoded on its own, so every encoded word decodes to whole characters. Mail
    // readers drop the white space between neighbouring encoded words, so the fold adds no space
    // to the subject.
    for (std::string_view chunk : subject_chunks(subject)) {
      if (!first) out += "\r\n ";
      first = false;
      out += "=?UTF-8?B?";
      out += base::base64_encode(chunk);
      out += "?=";
    }
  }
  out += kLineEnd;
}

// The reference list of a reply: the source's references, ending with the source's own Message-ID.
std::vector<std::string> reply_references(const ContextData& context) {
  std::vector<std::string> references = context.references;
  // Only the last entry is compared: references a, b with Message-ID b stay as they are, while b,
  // a become b, a, b.
  if (references.empty() || references.back() != context.message_id) references.push_back(context.message_id);
  return references;
}

bool is_ascii(std::string_view text) {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and pass as ASCII.
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string filename_parameter(std::string_view filename) {
  // The name is quoted without escaping, which relies on the composition having refused quotation
  // marks and reverse solidi.
  if (is_ascii(filename)) return "filename=\"" + std::string(filename) + "\"";
  // The extended form names the charset and leaves the language between the apostrophes empty:
  // "é.txt" becomes filename*=UTF-8''%C3%A9.txt.
  return "filename*=UTF-8''" + percent_escape_filename(filename);
}

std::string two_digits(unsigned value) {
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%02u", value % 100);
  return buffer.data();
}

}  // namespace

std::string fold_list_header(std::string_view name, const std::vector<std::string>& items,
                             std::string_view separator) {
  if (items.empty()) return {};
  std::string out = std::string(name) + ": " + items.front();
  std::size_t line = out.size();
  // At a fold the line break and its leading space replace the separator's trailing blanks: ", "
  // leaves "," at the line end, and " " leaves nothing.
  std::string_view bare = separator;
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    if (line + separator.size() + item.size() <= kFoldWidth) {
      out += separator;
      out += item;
      line += separator.size() + item.size();
    } else {
      out += bare;
      out += "\r\n ";
      out += item;
      // The count restarts at the new line, where the 1 is the folding space.
      line = 1 + item.size();
    }
  }
  out += kLineEnd;
  return out;
}

void push_base64_lines(std::string& target, std::string_view bytes) {
  const std::string encoded = base::base64_encode(bytes);
  // 76 is a multiple of four, so each full line holds 57 whole bytes; 58 bytes give one line of 76
  // characters and one of 4. Empty input appends nothing.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    target.append(encoded, at, 76);
    target += kLineEnd;
  }
}

std::string percent_escape_filename(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() * 3);
  for (unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string mail_date_text(std::uint64_t unix_seconds) {
  // The table starts at Thursday because day 0, 1 January 1970, was one.
  static constexpr std::array<const char*, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t days = unix_seconds / 86'400;
  const std::uint64_t of_day = unix_seconds % 86'400;
  // Proleptic Gregorian date of a day count from 1970-01-01, in 400-year eras starting on 1 March.
  const std::uint64_t z = days + 719'468;
  // An era is 400 years or 146097 days, and years starting in March put the leap day last. Traced
  // for day 0: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1 and
  // month 1. January and February belong to the next calendar year, so year is 369 + 1600 + 1 =
  // 1970.
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::array<char, 8> year_text{};
  std::snprintf(year_text.data(), year_text.size(), "%04u", static_cast<unsigned>(year % 10'000));
  return std::string(kWeekdays[days % 7]) + ", " + two_digits(day) + " " + kMonths[month - 1] + " " +
         year_text.data() + " " + two_digits(static_cast<unsigned>(of_day / 3'600)) + ":" +
         two_digits(static_cast<unsigned>((unix_seconds % 3'600) / 60)) + ":" +
         two_digits(static_cast<unsigned>(unix_seconds % 60)) + " +0000";
}

std::string render_mime_message(const Preview& preview, const std::optional<ContextData>& context,
                                const std::vector<BlobData>& blobs, std::string_view operation_id,
                                std::uint64_t created_at) {
  std::string out;
  out += "From: " + preview.from + "\r\n";
  out += fold_list_header("To", preview.to, ", ");
  out += fold_list_header("Cc", preview.cc, ", ");
  out += fold_list_header("Bcc", preview.bcc, ", ");
  out += "Date: " + mail_date_text(created_at) + "\r\n";
  out += "Message-ID: <" + std::string(operation_id) + "@" + std::string(kMessageDomain) + ">\r\n";
  push_subject(out, preview.subject);
  // A FORWARD gets no threading headers, even when a context is given.
  if (preview.kind == Kind::REPLY && context) {
    out += "In-Reply-To: " + context->message_id + "\r\n";
    out += fold_list_header("References", reply_references(*context), " ");
  }
  out += "MIME-Version: 1.0\r\n";
  if (blobs.empty()) {
    out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    push_base64_lines(out, preview.body);
    return out;
  }
  // The underscore is outside the standard base64 alphabet, so no encoded line can be mistaken for
  // a delimiter.
  const std::string boundary = "tolva_" + std::string(operation_id);
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  push_base64_lines(out, preview.body);
  for (const BlobData& blob : blobs) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + blob.media_type + "\r\n";
    out += "Content-Disposition: attachment; " + filename_parameter(blob.filename) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    push_base64_lines(out, blob.bytes);
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace tolva::outgoing
