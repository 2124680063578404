/*
 * Splits raw form text at "&" and "=" before either half is decoded, so an encoded separator such
 * as "%26" ends up inside a key or value instead of dividing it.
 */
#include "src/gmail/url_form.hpp"

namespace tolva::gmail {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit missing at the end counts as -1, so "%4" is refused just as "%zz" is; "%41" gives
      // 4 * 16 + 1 = 65, "A".
      const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // With "<=" the piece after the last "&" is read even when empty: "a=1&" gives a second pair of
  // empty texts, and an empty query gives one.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto piece = query.substr(start, end - start);
    const auto mark = piece.find('=');
    auto key = form_decode(piece.substr(0, mark));
    auto value = form_decode(mark == std::string_view::npos ? std::string_view() : piece.substr(mark + 1));
    if (!key || !value) return std::nullopt;
    pairs.emplace_back(std::move(*key), std::move(*value));
    start = end + 1;
  }
  return pairs;
}

}  // namespace tolva::gmail
