/*
 * Turns HTML into plain text with one cursor that handles a comment, a tag, a character reference
 * or a single byte at each step. Tags go through read_tag, and their names decide between a line
 * break, the start of a skipped element and no effect. Text, resolved references and breaks all
 * enter one Output, which enforces the size limit, so a failure there ends the pass. The result is
 * trimmed only after the whole input has been read.
 */
#include "src/transmit/conversion_html.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/transmit/conversion.hpp"

namespace tolva::transmit {
namespace {

constexpr std::array<std::string_view, 10> kBlockNames = {"p",  "br", "li",  "tr",  "h1",
                                                          "h2", "h3", "div", "pre", "blockquote"};
constexpr std::array<std::string_view, 4> kSkippedNames = {"head", "script", "style", "template"};
// Bytes examined after "&", the semicolon included, so a reference body has at most 16 bytes. The
// fixed window keeps a text full of "&" from causing long searches.
constexpr std::size_t kEntityWindow = 17;

bool is_one_of(std::string_view name, const auto& names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// The text between "<" and ">" as the pass sees it: lower-cased, trimmed, split into a closing mark and
// a name.
struct Tag {
  // Set only by a leading slash: "/p" closes, while "br/" counts as an opening tag named "br".
  bool closing = false;
  std::string name;
};

Tag read_tag(std::string_view inside) {
  std::string text(base::trim_white_space(inside));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Tag tag;
  tag.closing = !text.empty() && text.front() == '/';
  std::size_t pos = text.find_first_not_of('/');
  if (pos == std::string::npos) return tag;
  std::size_t end = pos;
  while (end < text.size()) {
    std::size_t next = end;
    // Decoding advances a copy of the position, so the name's end moves only once the scalar is
    // known to belong to it.
    auto c = base::next_scalar(text, next);
    if (!c) {
      ++end;  // a stray byte belongs to the name; no listed name holds one
      continue;
    }
    if (*c == '/' || base::is_white_space(*c)) break;
    end = next;
  }
  tag.name = text.substr(pos, end - pos);
  return tag;
}

// The scalar of a numeric reference body ("#65", "#x41", "#X+41"), nothing when it is not one.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  // The size check above guarantees a first digit character here. For "#x41" the base becomes 16
  // and the digits "41" give 4 * 16 + 1 = 65, the letter A.
  unsigned base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + d;
    // Checked after each digit, so the 64-bit value cannot wrap however many digits follow.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Surrogates and values past U+10FFFF are not Unicode scalars and have no valid UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string> named_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos" || name == "#39") return "'";
  if (name == "nbsp") return " ";
  if (name == "amp") return "&";
  if (auto scalar = numeric_reference(name)) {
    std::string out;
    base::append_utf8(out, *scalar);
    return out;
  }
  return std::nullopt;
}

class Output {
 public:
  Status append(std::string_view text) {
    // Counts the untrimmed text, so blanks that finish() would remove still use up the limit.
    if (text_.size() + text.size() > kMaxBodyBytes) return fail(kBodyTooLarge);
    text_.append(text);
    return {};
  }
  Status line_break() {
    // Adjacent block tags share one break: "<div><p>Hi</p></div>" collects a break, "Hi" and a
    // break, and trimming leaves "Hi".
    if (!text_.empty() && text_.back() == '\n') return {};
    return append("\n");
  }
  std::string finish() const { return std::string(base::trim_white_space(text_)); }

 private:
  std::string text_;
};

}  // namespace

Result<std::string> html_to_text(std::string_view html) {
  Output out;
  std::optional<std::string> skip;
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        // The search starts after the opener so that its own dashes cannot serve as the end.
        // Comments are handled before the skip test, so a closing tag inside one does not end a
        // skipped element.
        std::size_t end = html.find("-->", i + 4);
        if (end == std::string_view::npos) return fail(kBodyUnsupported);
        i = end + 3;
        continue;
      }
      std::size_t close = i + 1;
      // A ">" inside a quoted attribute value does not end the tag, as in title="a>b".
      char quote = 0;
      for (; close < html.size(); ++close) {
        const char d = html[close];
        if (quote != 0) {
          if (d == quote) quote = 0;
        } else if (d == '"' || d == '\'') {
          quote = d;
        } else if (d == '>') {
          break;
        }
      }
      if (close >= html.size()) return fail(kBodyUnsupported);
      Tag tag = read_tag(html.substr(i + 1, close - i - 1));
      i = close + 1;
      if (skip) {
        // Only a closing tag with the same name ends the skip. Inside "head", a nested "style"
        // neither starts a skip of its own nor ends this one.
        if (tag.closing && tag.name == *skip) skip.reset();
        continue;
      }
      if (is_one_of(tag.name, kBlockNames)) {
        if (auto done = out.line_break(); !done) return propagate(done);
      } else if (!tag.closing && is_one_of(tag.name, kSkippedNames)) {
        skip = tag.name;
      }
      continue;
    }
    if (skip) {
      ++i;
      continue;
    }
    if (c == '&') {
      std::string_view window = html.substr(i + 1, kEntityWindow);
      std::size_t semicolon = window.find(';');
      if (semicolon != std::string_view::npos && semicolon >= 1) {
        if (auto text = named_reference(window.substr(0, semicolon))) {
          if (auto done = out.append(*text); !done) return propagate(done);
          // Steps over "&", the body and the semicolon: for "&lt;" the semicolon is at 2 and the
          // cursor moves 4. The replacement is not scanned again, so "&amp;lt;" yields the text
          // "&lt;".
          i += semicolon + 2;
          continue;
        }
      }
    }
    // Unresolved references stay as written, starting with their "&". Copying byte by byte keeps
    // UTF-8 intact, because "<" and "&" never occur inside a multi-byte sequence.
    if (auto done = out.append(html.substr(i, 1)); !done) return propagate(done);
    ++i;
  }
  if (skip) return fail(kBodyUnsupported);
  return out.finish();
}

}  // namespace tolva::transmit
