/*
 * Reads a small file into a string and cuts text into fields; the views split_blank returns point
 * into the caller's text, which must outlive them.
 */
#include "src/base/proc_text.hpp"

#include <fcntl.h>

#include <utility>

#include "src/base/bounded_read.hpp"
#include "src/base/private_fs.hpp"

namespace tolva::base {

std::optional<std::string> read_proc_text(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto bytes = read_up_to(file.get(), 16'384);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    // Trailing blanks leave `at` and `end` both at the text's end, so "a b\n" gives two fields,
    // never an empty third.
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace tolva::base
