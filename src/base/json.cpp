/*
 * Turns JSON text into nlohmann values and values back into text, with its own grammar and number
 * formatting instead of the library's. Parsing is one recursive descent over a byte view: a single
 * cursor moves forward, each step answers true or false, and the first fault stops everything and
 * is reported with its line and column. General writing goes through one template that a small
 * style record steers, and a separate writer yields the RFC 8785 form with its own key order and
 * number limits. All of them share one string escaper, and so does the streaming writer, which
 * tracks only whether a comma is due. The last functions compare and convert numbers with the
 * signed and unsigned integer kinds treated as one.
 */
#include "src/base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "src/base/utf8.hpp"

#ifndef __OPTIMIZE__
// GCC and Clang define __OPTIMIZE__ from -O1 up, so these explicit instantiations exist in
// unoptimised builds only. Each one emits the class's ordinary members here, once, for both the
// sorted and the insertion-ordered JSON type.
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::iter_impl<const nlohmann::json>;
template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
#endif

namespace tolva::base {
namespace {

// Recursion of the reader is bounded by the depth limit; a caller asking for more than this gets this.
constexpr std::size_t kDeepestSupported = 512;

// ---------------------------------------------------------------------------------------------------
// Reader

class Reader {
 public:
  // Only a view of the text and a pointer to the hand-off are kept, so both must outlive the
  // reader. A null hand-off means that the whole document is built in memory.
  Reader(std::string_view in, const ReadOptions& options, const ElementHandoff* handoff = nullptr)
      : in_(in),
        duplicates_(options.duplicates),
        max_depth_(std::min(options.max_depth, kDeepestSupported)),
        handoff_(handoff) {}

  Result<Json> run() {
    Json value;
    skip_white_space();
    if (!parse_value(value, 0)) return fail(describe());
    skip_white_space();
    if (pos_ != in_.size()) {
      // Whatever follows the value is refused: "1 2" stops at the byte 2 and reports column 3.
      reason_ = "trailing characters";
      return fail(describe());
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  // The caller must have ruled out the end first: the view has no terminator that would stop a
  // read past it.
  char peek() const { return in_[pos_]; }

  // Keeps the pointer alone, so a reason has to be a string literal. The cursor stays where it is
  // and becomes the reported position; code that wants to blame an earlier byte moves it back
  // before calling.
  bool fault(const char* reason) {
    reason_ = reason;
    return false;
  }

  std::string describe() const {
    std::size_t line = 1;
    std::size_t column = 0;
    std::size_t stop = std::min(pos_, in_.size());
    for (std::size_t i = 0; i < stop; ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    if (pos_ < in_.size()) ++column;  // the column of the offending byte, counted from 1
    return std::string(reason_) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }

  // These four bytes are all the white space JSON allows; a form feed or a no-break space is a
  // fault.
  void skip_white_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // `depth` is the number of arrays and objects already open around this value.
  bool parse_value(Json& out, std::size_t depth) {
    // The first byte alone decides the kind of value. Callers skip white space beforehand, and on
    // false `out` may be half filled, which is harmless because run() then answers only the error.
    if (at_end()) return fault("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        // The limit is checked before descending, so 100,000 open brackets cost one frame.
        if (depth + 1 > max_depth_) return fault("recursion limit exceeded");
        // The depth passed on counts this array too. With a limit of 1, "[1]" is read, and "[[1]]"
        // fails at its second bracket because 1 + 1 > 1.
        return parse_array(out, depth + 1);
      case '{':
        if (depth + 1 > max_depth_) return fault("recursion limit exceeded");
        return parse_object(out, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
        return fault("expected value");
    }
  }

  // On a mismatch the cursor rests on the first differing byte. What follows the word is left to
  // the caller: "nullx" matches here and then fails as trailing characters, or as a missing comma
  // inside a list.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fault("EOF while parsing a value");
      if (peek() != c) return fault("expected ident");
      ++pos_;
    }
    return true;
  }

  bool parse_array(Json& out, std::size_t depth) {
    ++pos_;  // '['
    out = Json::array();
    // The vector inside `out` is filled directly. The reference holds because `out` is not
    // assigned again while its elements are read.
    auto& elements = out.get_ref<Json::array_t&>();
    // An array at depth 2 inside the top-level object is the value of one of its members.
    const std::string* handed_member = depth == 2 ? member_ : nullptr;
    skip_white_space();
    if (at_end()) return fault("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (handed_member != nullptr) {
        // A handed-over element is built in a local and given away, so the array in the result
        // stays empty and only one element is held here at a time. Elements go out as they are
        // read: a fault later in the text does not take back those already delivered.
        Json element;
        if (!parse_value(element, depth)) return false;
        if (handoff_->element) handoff_->element(*handed_member, std::move(element));
      } else {
        // The element is parsed in its final place, which saves a move. Nested values grow their
        // own containers, never this one, so the reference from back() stays good during the call.
        elements.emplace_back();
        if (!parse_value(elements.back(), depth)) return false;
      }
      skip_white_space();
      if (at_end()) return fault("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fault("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      // Checked here so that "[1,]" is named a trailing comma; otherwise parse_value would meet
      // the bracket and say "expected value". Input that ends after the comma is left to
      // parse_value, which reports the EOF.
      if (!at_end() && peek() == ']') return fault("trailing comma");
    }
  }

  bool parse_object(Json& out, std::size_t depth) {
    ++pos_;  // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_white_space();
    if (at_end()) return fault("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return fault("EOF while parsing an object");
      // The empty object has returned already, so a closing brace at this point can only come
      // after a comma.
      if (peek() != '"') return fault(peek() == '}' ? "trailing comma" : "key must be a string");
      // Remembered so that a repeated name is reported at its opening quote, not at the colon or
      // value after it.
      std::size_t key_start = pos_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() != ':') return fault("expected `:`");
      ++pos_;
      skip_white_space();

      // Names are compared after their escapes are resolved, so "\u0061" repeats "a". A name after the
      // greatest so far (members written in sorted order) goes to the end without a search.
      Json::object_t::iterator slot;
      if (members.empty() || members.rbegin()->first < key) {
        // With the end as a correct hint the insertion takes amortised constant time, so an object
        // written in sorted order is built without tree searches.
        slot = members.emplace_hint(members.end(), std::move(key), Json());
      } else {
        auto [found, inserted] = members.try_emplace(std::move(key));
        if (!inserted && duplicates_ == DuplicateKeys::refuse) {
          pos_ = key_start;
          return fault("duplicate JSON field");
        }
        // Under last_wins this is the slot of the earlier member, and the new value replaces the
        // old one whole, without merging: {"a":{"x":1},"a":{"y":2}} leaves only y.
        slot = found;
      }
      // The members of the top-level object are named to the hand-off while their values are read.
      const std::string* member = nullptr;
      if (handoff_ != nullptr && depth == 1) {
        // Points at the key inside the map node, which does not move, so the name stays valid for
        // as long as the member's value is being read.
        member = &slot->first;
        member_ = member;
      }
      if (!parse_value(slot->second, depth)) return false;
      if (member != nullptr) {
        // Cleared before the callback, so the name is set only while a value is being read. The
        // callback runs after every top-level member whatever its kind, not just after arrays.
        member_ = nullptr;
        if (handoff_->member_read) handoff_->member_read(*member);
      }

      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fault("expected `,` or `}`");
      ++pos_;
      skip_white_space();
    }
  }

  // Takes exactly four hex digits of either case, the first being the highest: "00e9" gives 0xe9.
  // On a bad digit the cursor stays on it.
  bool parse_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fault("EOF while parsing a string");
      char c = peek();
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fault("invalid escape");
      }
      value = (value << 4) | static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    ++pos_;  // '\'
    if (at_end()) return fault("EOF while parsing a string");
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      // The cursor has already passed the letter, so it steps back to make the error point at it.
      default: --pos_; return fault("invalid escape");
    }
    std::uint32_t unit;
    if (!parse_hex4(unit)) return false;
    // A trailing surrogate cannot come first, and on its own it has no UTF-8 form.
    if (unit >= 0xdc00 && unit <= 0xdfff) return fault("lone leading surrogate in hex escape");
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A leading surrogate must be followed at once by an escaped trailing one.
      if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
        return fault("unexpected end of hex escape");
      }
      // Skips the backslash and the u that were just checked, leaving the cursor on the four
      // digits.
      pos_ += 2;
      std::uint32_t low;
      if (!parse_hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fault("lone leading surrogate in hex escape");
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  // Starts on the opening quote, ends just past the closing one, and appends the resolved text to
  // `out`, which callers pass in empty.
  bool parse_string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (at_end()) return fault("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c < 0x80) {
        // A run of plain ASCII is taken in one piece: long texts are most of a large document.
        std::size_t end = pos_ + 1;
        while (end < in_.size()) {
          const unsigned char d = static_cast<unsigned char>(in_[end]);
          // The run ends before any byte that needs a decision of its own; the outer loop then
          // looks at that byte again.
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        out.append(in_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      std::size_t start = pos_;
      // Bytes from 0x80 up must form a valid UTF-8 sequence. The cursor moves past it, and the
      // bytes between are copied unchanged, so no parsed string holds malformed UTF-8 from the
      // input.
      if (!next_scalar(in_, pos_)) return fault("invalid unicode code point");
      out.append(in_.substr(start, pos_ - start));
    }
  }

  // Works in two passes: the first walks the JSON number grammar and marks the token, the second
  // converts it. The spelling picks the type: without a point or exponent the number becomes an
  // integer if it fits, while "1.0" and "1e2" are doubles.
  bool parse_number(Json& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    auto is_digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!is_digit()) return fault(at_end() ? "EOF while parsing a value" : "invalid number");
    std::size_t int_start = pos_;
    // A leading zero stands alone. "012" ends after the 0, and the caller then faults on the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (is_digit()) ++pos_;
    }
    std::size_t int_end = pos_;
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!is_digit()) return fault(at_end() ? "EOF while parsing a value" : "invalid number");
      while (is_digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!is_digit()) return fault(at_end() ? "EOF while parsing a value" : "invalid number");
      while (is_digit()) ++pos_;
    }
    std::string_view token = in_.substr(start, pos_ - start);

    if (integral) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (std::size_t i = int_start; i < int_end; ++i) {
        auto digit = static_cast<std::uint64_t>(in_[i] - '0');
        // Tests before multiplying, since the unsigned product would wrap silently. For
        // 18446744073709551615 the last step compares 1844674407370955161 with (max - 5) / 10,
        // which is equal, so it fits; with a final 6 the bound drops by one and the number goes on
        // to the double path.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      // Every integer from zero up is stored unsigned, so the signed kind produced by this reader
      // is always negative.
      if (fits && !negative) {
        out = magnitude;
        return true;
      }
      // The magnitude of the smallest int64 is 2^63, one more than the largest positive int64. It
      // gets its own case below, because negating it as a signed number would overflow.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (fits && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        out = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        return true;
      }
      // "-0" and integers outside both ranges are doubles.
    }
    double value;
    if (!to_double(token, value)) {
      // Moves back to the sign or first digit, so the error names where the number begins.
      pos_ = start;
      return fault("number out of range");
    }
    out = value;
    return true;
  }

  // Reads a grammar-checked number token. Underflow gives a signed zero; overflow is refused.
  static bool to_double(std::string_view token, double& value) {
    // from_chars gives the same error for a number too large and one too small and leaves `value`
    // unset, so the token's own exponent has to tell them apart: "1e400" has exponent 400 and is
    // refused, "1e-400" becomes 0.0. Testing the sign is enough, as numbers near 1 are never out
    // of range.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc() && end == token.data() + token.size()) return std::isfinite(value);
    if (ec != std::errc::result_out_of_range) return false;
    if (decimal_exponent(token) >= 0) return false;
    value = token.front() == '-' ? -0.0 : 0.0;
    return true;
  }

  // The decimal exponent of the first significant digit of a non-zero number token, saturated.
  static long long decimal_exponent(std::string_view token) {
    // For "0.0012e3" there is one integer digit, so counting starts at exponent 0; the 1 is
    // reached at -3, and adding the explicit 3 gives 0, as 1.2 should. Leading zeros only move the
    // position down.
    std::size_t i = token.front() == '-' ? 1 : 0;
    long long position = -1;  // exponent of the digit under the cursor, before the explicit exponent
    long long first = std::numeric_limits<long long>::min();
    std::size_t int_digits = 0;
    std::size_t j = i;
    while (j < token.size() && token[j] >= '0' && token[j] <= '9') ++int_digits, ++j;
    position = static_cast<long long>(int_digits) - 1;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
      if (token[i] == '.') continue;
      if (token[i] != '0' && first == std::numeric_limits<long long>::min()) first = position;
      --position;
    }
    long long exponent = 0;
    bool exponent_negative = false;
    if (i < token.size()) {
      ++i;
      // Reading the byte after the e is in bounds, because the grammar pass demanded at least one
      // digit there.
      if (token[i] == '+' || token[i] == '-') exponent_negative = token[i++] == '-';
      for (; i < token.size(); ++i) {
        // Digits past this size are ignored, which keeps an absurdly long exponent from
        // overflowing while its sign and rough size survive.
        if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (token[i] - '0');
      }
    }
    if (first == std::numeric_limits<long long>::min()) return -1;  // zero: never overflows
    return first + (exponent_negative ? -exponent : exponent);
  }

  std::string_view in_;
  // Index of the next unread byte; it never passes the end of the view.
  std::size_t pos_ = 0;
  DuplicateKeys duplicates_;
  std::size_t max_depth_;
  const ElementHandoff* handoff_;
  // The member of the top-level object whose value is being read, while there is a hand-off.
  const std::string* member_ = nullptr;
  const char* reason_ = "invalid JSON";
};

// ---------------------------------------------------------------------------------------------------
// Writers

enum class DoubleForm {
  canonical,  // exponent sign always written (1e+16)
  shortest,   // shortest round-trip form: no plus sign (1e16)
};

// True for the bytes a string cannot hold as they are: '"', '\\' and those below 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes `text` as a JSON string; answers whether every byte was ASCII (then it is valid UTF-8 too).
bool write_escaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written; they need no escape
  // Collects the bits of all bytes; its top bit is set as soon as one byte is not ASCII, so the
  // answer costs no second pass.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    seen |= c;
    if (!needs_escape(c)) continue;
    // Clean bytes are copied in runs. For "a", line feed, "b" this writes the a, the switch writes
    // the escape, and the append after the loop writes the b.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return seen < 0x80;
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room and its error code needs no check.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// Writes `value` positionally when it is n / 10^k for an integer n below 10^15 and k at most 8, with
// the first significant digit at exponent -5 or above; false otherwise. Two different decimals of at
// most 15 significant digits never round to the same double, so n's digits are then the shortest
// round-trip digits, and the text is the one the general path would write. Most numbers people write
// take this path, without the general shortest-digits search.
bool write_short_decimal(double value, std::string& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr double kLimit = 1e15;
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-5) || !(magnitude < kLimit)) return false;
  // Tries the fewest decimal places first. For 0.25 the products are 0.25, 2.5 and 25; the last is
  // whole, 25 / 100 gives the value back, and "0.25" is written.
  for (std::size_t k = 0; k < std::size(kPow10); ++k) {
    const double scaled = magnitude * kPow10[k];
    if (!(scaled < kLimit)) return false;
    const auto n = static_cast<std::uint64_t>(scaled);
    // A whole product is not yet proof, since the multiplication may have rounded to it; the
    // division that follows is what confirms the digits.
    if (static_cast<double>(n) != scaled) continue;
    // Both operands are exact, so the quotient is the double nearest to n / 10^k.
    if (static_cast<double>(n) / kPow10[k] != magnitude) continue;
    std::uint64_t integer = n;
    std::uint64_t fraction = 0;
    std::size_t places = k;
    if (k > 0) {
      const auto scale = static_cast<std::uint64_t>(kPow10[k]);
      integer = n / scale;
      fraction = n % scale;
      // A smaller k can be missed when its product rounds away from a whole number, so a later one
      // may bring trailing zeros. They are cut, as the shortest digits have none.
      while (places > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --places;
      }
    }
    if (integer == 0) {
      // The first significant digit sits `places - digits(fraction) + 1` places after the point.
      std::size_t digits = 0;
      for (std::uint64_t f = fraction; f > 0; f /= 10) ++digits;
      // 0.00001234 is 1234 / 10^8: 8 - 4 + 1 = 5, so its first digit is in the fifth place and it
      // is still written positionally.
      if (places - digits + 1 > 5) return false;
    }
    if (value < 0) out.push_back('-');
    write_integer(integer, out);
    out.push_back('.');
    if (places == 0) {
      out.push_back('0');
      return true;
    }
    char buffer[8];
    // Filled from the right so that leading zeros of the fraction survive: 3.05 has fraction 5 and
    // two places, which gives "05".
    for (std::size_t i = places; i > 0; --i) {
      buffer[i - 1] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    out.append(buffer, places);
    return true;
  }
  return false;
}

// Writes a finite double from its shortest round-trip digits: positional when the exponent E of the
// first significant digit is in [-5, 15], scientific otherwise.
void write_double(double value, DoubleForm form, std::string& out) {
  if (value == 0) {
    // Zero has no significant digit to work from, so it is written apart. The ".0" makes the text
    // read back as a double, and the sign of a negative zero is kept.
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  if (write_short_decimal(value, out)) return;
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));  // "-1.2345e+16"
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find('e');
  char digit_buffer[32];  // at most 17 significant digits
  std::size_t digit_count = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digit_buffer[digit_count++] = c;
  }
  std::string_view digits(digit_buffer, digit_count);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = exp_text.front() == '-';
  // from_chars does not accept a leading plus sign, so the sign is taken off and applied
  // afterwards.
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;

  if (negative) out.push_back('-');
  auto count = static_cast<int>(digits.size());
  if (exponent >= 0 && exponent <= 15) {
    // All digits lie before the point and zeros fill the gap: 1.5e15 has digits "15" and exponent
    // 15, so 16 - 2 = 14 zeros follow, then ".0".
    if (count <= exponent + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(exponent + 1)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(exponent + 1)));
    }
  } else if (exponent < 0 && exponent >= -5) {
    out.append("0.");
    // An exponent of -1 needs no zeros after the point, -5 needs four: 0.30000000000000004 is "0."
    // and its digits at once.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    if (exponent < 0) {
      out.push_back('-');
    } else if (form == DoubleForm::canonical) {
      out.push_back('+');
    }
    // Written from the parsed number, which drops the padding to_chars puts in: "1.5e-07" comes
    // out as 1.5e-7.
    write_integer(exponent < 0 ? -exponent : exponent, out);
  }
}

struct WriteStyle {
  DoubleForm doubles = DoubleForm::shortest;
  bool strict = false;  // refuse what cannot be written instead of writing a stand-in
  bool pretty = false;
};

// Walks a value recursively and appends to `out` as it goes. J is either JSON type, and members
// come out in the container's own order: sorted for Json, as inserted for OrderedJson. False is
// possible only in strict style, and the output then holds a partial text.
template <class J>
class Writer {
 public:
  Writer(const WriteStyle& style, std::string& out) : style_(style), out_(out) {}

  bool write(const J& value, std::size_t level) {
    using T = typename J::value_t;
    switch (value.type()) {
      case T::null:
        out_.append("null");
        return true;
      case T::boolean:
        out_.append(*value.template get_ptr<const typename J::boolean_t*>() ? std::string_view("true")
                                                                            : std::string_view("false"));
        return true;
      case T::number_unsigned:
        write_integer(*value.template get_ptr<const typename J::number_unsigned_t*>(), out_);
        return true;
      case T::number_integer:
        write_integer(*value.template get_ptr<const typename J::number_integer_t*>(), out_);
        return true;
      case T::number_float: {
        double d = *value.template get_ptr<const typename J::number_float_t*>();
        // JSON has no spelling for infinities and NaN, so they are refused in strict style and
        // written as null otherwise.
        if (!std::isfinite(d)) {
          if (style_.strict) return false;
          out_.append("null");
          return true;
        }
        write_double(d, style_.doubles, out_);
        return true;
      }
      case T::string: {
        // ASCII text is valid UTF-8 already, so the separate validity check runs only for strict
        // output with other bytes in it.
        const auto& text = value.template get_ref<const std::string&>();
        // Checked after writing: a refused value leaves the output unused.
        return write_escaped(text, out_) || !style_.strict || is_valid_utf8(text);
      }
      case T::array:
        return write_array(value, level);
      case T::object:
        return write_object(value, level);
      default:  // binary, discarded
        if (style_.strict) return false;
        out_.append("null");
        return true;
    }
  }

 private:
  void newline(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
  }

  bool write_array(const J& value, std::size_t level) {
    out_.push_back('[');
    bool first = true;
    // The held containers are walked directly: nlohmann's own iterators check the value's kind on
    // every step.
    for (const auto& element : value.template get_ref<const typename J::array_t&>()) {
      if (!first) out_.push_back(',');
      if (style_.pretty) newline(level + 1);
      first = false;
      if (!write(element, level + 1)) return false;
    }
    // An empty array stays "[]" in pretty output too; otherwise the closing bracket goes on its
    // own line at the array's own indentation.
    if (style_.pretty && !first) newline(level);
    out_.push_back(']');
    return true;
  }

  bool write_object(const J& value, std::size_t level) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.template get_ref<const typename J::object_t&>()) {
      if (!first) out_.push_back(',');
      if (style_.pretty) newline(level + 1);
      first = false;
      if (!write_escaped(key, out_) && style_.strict && !is_valid_utf8(key)) return false;
      out_.append(style_.pretty ? std::string_view(": ") : std::string_view(":"));
      if (!write(member, level + 1)) return false;
    }
    if (style_.pretty && !first) newline(level);
    out_.push_back('}');
    return true;
  }

  // Held by reference: a style made as a temporary lives only to the end of its full expression,
  // so the writer must be used within that expression.
  const WriteStyle& style_;
  std::string& out_;
};

// The answer of write() is dropped, which holds only for styles that are not strict, where it is
// always true. A strict style has to go through write_canonical instead.
template <class J>
std::string write_with(const J& value, const WriteStyle& style) {
  std::string out;
  Writer<J>(style, out).write(value, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// RFC 8785

constexpr std::size_t kJcsDeepest = 64;
// Below 2^53 every integer is exact as a double, so a reader that keeps numbers as doubles sees
// the same value. 9007199254740991 is accepted, 9007199254740992 is not.
constexpr std::uint64_t kJcsLimit = std::uint64_t{1} << 53;  // |n| must stay below

// RFC 8785 orders names by UTF-16 code units, which differs from UTF-8 byte order: U+1F600 starts
// with the unit 0xd83d and so sorts before U+FB33, although its bytes sort after. Answers nothing
// when the text is not valid UTF-8.
std::optional<std::u16string> utf16_units(std::string_view text) {
  std::u16string units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = next_scalar(text, pos);
    if (!scalar) return std::nullopt;
    char32_t c = *scalar;
    if (c >= 0x10000) {
      c -= 0x10000;
      units.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
      units.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

class JcsWriter {
 public:
  explicit JcsWriter(std::string& out) : out_(out) {}

  // The top value has depth 0, so a value may lie inside up to 64 containers. `omit_key` reaches
  // only the outermost object, since nested calls pass an empty one, which omits nothing. After a
  // failure `out` holds a partial text.
  Status write(const Json& value, std::size_t depth, std::string_view omit_key) {
    if (depth > kJcsDeepest) return fail("RC_JCS_DEPTH");
    switch (value.type()) {
      case Json::value_t::null:
        out_.append("null");
        return {};
      case Json::value_t::boolean:
        out_.append(value.get<bool>() ? "true" : "false");
        return {};
      case Json::value_t::number_unsigned: {
        auto n = value.get<std::uint64_t>();
        if (n >= kJcsLimit) return fail("RC_JCS_UNSUPPORTED_NUMBER");
        out_.append(std::to_string(n));
        return {};
      }
      case Json::value_t::number_integer: {
        auto n = value.get<std::int64_t>();
        if (n <= -static_cast<std::int64_t>(kJcsLimit) || n >= static_cast<std::int64_t>(kJcsLimit)) {
          return fail("RC_JCS_UNSUPPORTED_NUMBER");
        }
        out_.append(std::to_string(n));
        return {};
      }
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (!is_valid_utf8(text)) return fail("RC_JCS_STRING");
        // The shared escaper already gives the form RFC 8785 asks for: short escapes where they
        // exist, lower-case hex otherwise, and all other characters as they are.
        write_escaped(text, out_);
        return {};
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : value) {
          if (!first) out_.push_back(',');
          first = false;
          if (auto s = write(element, depth + 1, {}); !s) return s;
        }
        out_.push_back(']');
        return {};
      }
      case Json::value_t::object:
        return write_object(value, depth, omit_key);
      default:  // doubles (RFC 8785 restricted to integers), binary, discarded
        return fail("RC_JCS_UNSUPPORTED_NUMBER");
    }
  }

 private:
  Status write_object(const Json& value, std::size_t depth, std::string_view omit_key) {
    struct Member {
      std::u16string order;
      const std::string* key;
      const Json* value;
    };
    // Holds each sort key with pointers into `value`, so no member is copied; `value` must not
    // change until the object is written.
    std::vector<Member> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!omit_key.empty() && it.key() == omit_key) continue;
      auto order = utf16_units(it.key());
      if (!order) return fail("RC_JCS_STRING");
      members.push_back({std::move(*order), &it.key(), &it.value()});
    }
    // Names within an object are unique, so there are no ties and the order is fully determined.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.order < b.order; });
    out_.push_back('{');
    bool first = true;
    for (const auto& member : members) {
      if (!first) out_.push_back(',');
      first = false;
      write_escaped(*member.key, out_);
      out_.push_back(':');
      if (auto s = write(*member.value, depth + 1, {}); !s) return s;
    }
    out_.push_back('}');
    return {};
  }

  std::string& out_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------

Result<Json> parse_json(std::string_view bytes, const ReadOptions& options) {
  return Reader(bytes, options).run();
}

// In the answered document, top-level members that were arrays are empty, since their elements
// went to the hand-off; everything else is complete. The hand-off is used only during the call.
Result<Json> parse_json(std::string_view bytes, const ReadOptions& options, const ElementHandoff& handoff) {
  return Reader(bytes, options, &handoff).run();
}

// Replaces the reader's reason and position with one fixed code, so the error says nothing about
// the input.
Result<Json> parse_strict_value(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value) return fail("JSON_INVALID");
  return value;
}

Result<Json> parse_strict_json(std::string_view bytes) {
  auto value = parse_json(bytes);
  if (!value) return fail("MAIL_TRANSFER_STRICT_JSON");
  return value;
}

Result<Json> parse_general_json(std::string_view bytes) {
  return parse_json(bytes, ReadOptions{.duplicates = DuplicateKeys::last_wins});
}

// Appends to `out`, and on failure leaves there what was written before the refused value.
Status write_canonical(const Json& value, std::string& out) {
  WriteStyle style{.doubles = DoubleForm::canonical, .strict = true, .pretty = false};
  if (!Writer<Json>(style, out).write(value, 0)) return fail("JSON_INVALID");
  return {};
}

Result<std::string> canonical_json(const Json& value) {
  std::string out;
  if (auto s = write_canonical(value, out); !s) return fail(s.error());
  return out;
}

std::string compact_json(const Json& value) { return write_with(value, WriteStyle{}); }
std::string compact_json(const OrderedJson& value) { return write_with(value, WriteStyle{}); }
void write_compact(const Json& value, std::string& out) { Writer<Json>(WriteStyle{}, out).write(value, 0); }

// Each name and value calls this first, and the flag says whether something complete stands before
// it at the same level. Opening a container or writing a name clears it, finishing a value or
// container sets it: an object with a and b gets its comma when name("b") is called. Nesting is
// not checked, so callers must balance begin and end and put a name before each member's value.
void CompactWriter::separate() {
  if (owed_comma_) out_.push_back(',');
}

CompactWriter& CompactWriter::begin_object() {
  separate();
  out_.push_back('{');
  owed_comma_ = false;
  return *this;
}

CompactWriter& CompactWriter::end_object() {
  out_.push_back('}');
  owed_comma_ = true;
  return *this;
}

CompactWriter& CompactWriter::begin_array() {
  separate();
  out_.push_back('[');
  owed_comma_ = false;
  return *this;
}

CompactWriter& CompactWriter::end_array() {
  out_.push_back(']');
  owed_comma_ = true;
  return *this;
}

CompactWriter& CompactWriter::name(std::string_view key) {
  separate();
  write_escaped(key, out_);
  out_.push_back(':');
  owed_comma_ = false;
  return *this;
}

CompactWriter& CompactWriter::text(std::string_view value) {
  separate();
  write_escaped(value, out_);
  owed_comma_ = true;
  return *this;
}

CompactWriter& CompactWriter::value(const Json& value) {
  separate();
  write_compact(value, out_);
  owed_comma_ = true;
  return *this;
}

std::string pretty_json(const Json& value) { return write_with(value, WriteStyle{.pretty = true}); }
std::string pretty_json(const OrderedJson& value) { return write_with(value, WriteStyle{.pretty = true}); }

// The text is built in a local string, so a failure answers the code alone and no partial text.
Result<std::string> write_jcs(const Json& value, std::string_view omit_top_level_key) {
  std::string out;
  if (auto s = JcsWriter(out).write(value, 0, omit_top_level_key); !s) return fail(s.error());
  return out;
}

bool is_json_integer(const Json& value) {
  return value.is_number_unsigned() || value.is_number_integer();
}

std::optional<std::uint64_t> json_as_u64(const Json& value) {
  // The unsigned kind has to be asked first, because nlohmann's is_number_integer() is true for it
  // as well; read as int64, a value from 2^63 up would turn negative and be lost. Doubles give
  // nothing, even 1.0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // Compared as unsigned, before the cast, so that a value above the int64 range is refused
    // instead of wrapping.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool json_equal(const Json& a, const Json& b) {
  // nlohmann's own == converts between integers and doubles and would call 5 and 5.0 equal. Here
  // an integer equals only an integer, whichever of the two kinds holds it.
  if (is_json_integer(a) || is_json_integer(b)) {
    if (!is_json_integer(a) || !is_json_integer(b)) return false;
    auto au = json_as_u64(a);
    auto bu = json_as_u64(b);
    // If either side is zero or more, both must be and must match: -1 against 5 compares an empty
    // optional with 5 and is unequal. Past this line both are negative and fit int64.
    if (au || bu) return au == bu;
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      // Json keeps its members sorted by name, so equal objects line up step by step; the size
      // check above keeps the second iterator in range.
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Answers a reference, either into `object`, valid only as long as that member, or to one shared
// null. A missing member, a member holding null and a value that is no object look the same to the
// caller.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull = nullptr;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace tolva::base
