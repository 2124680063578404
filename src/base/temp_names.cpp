/*
 * Recognises generated names by their shape and walks the entries of an open folder. The listings
 * here all run through visit_names_at, which keeps the readdir loop and its error handling in one
 * place, while its callers supply a visitor. remove_stale_temporaries collects the names first and
 * unlinks afterwards, so the folder is not changed while it is being read.
 */
#include "src/base/temp_names.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolva::base {

bool is_hex_temp_name(std::string_view name, std::string_view prefix, std::size_t hex_digits,
                      std::string_view suffix) {
  // The exact length comes first, so prefix and suffix cannot overlap and the substr below stays
  // inside the name.
  if (name.size() != prefix.size() + hex_digits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), hex_digits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_new_id(std::string_view text, std::string_view prefix) {
  // For the prefix "job" the text must be 3 + 1 + 48 = 52 bytes. starts_with has to run first,
  // because substr throws when the prefix is longer than the text.
  return text.starts_with(prefix) && is_hex_temp_name(text.substr(prefix.size()), "-", 48);
}

FsResult<void> visit_names_at(int dir_fd, const std::function<bool(std::string_view)>& visit, DotNames dots) {
  // The folder opened again, not a duplicate of the caller's descriptor: a duplicate shares its reading
  // position, so two listings of one held folder at once would each miss names. closedir closes it.
  auto listing_fd = open_dir_again(dir_fd);
  if (!listing_fd) return std::unexpected(listing_fd.error());
  DIR* listing = ::fdopendir(listing_fd->get());
  if (listing == nullptr) return std::unexpected(fs_error_from_errno(errno));
  // The stream owns the descriptor from here on; a UniqueFd still holding it would close it a
  // second time.
  listing_fd->release();
  for (;;) {
    // readdir answers null both at the end and on failure, and only errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    const bool dot = name == "." || name == "..";
    if ((!dot || dots == DotNames::Show) && !visit(name)) {
      // The visitor may have left errno set, and a stop it asked for is not a listing error.
      errno = 0;
      break;
    }
  }
  // Saved first, because closedir may change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(fs_error_from_errno(error));
  return {};
}

Status check_names_at(int dir_fd, const std::function<Status(std::string_view)>& check,
                      std::string_view listing_failed, DotNames dots) {
  Status checked;
  auto listed = visit_names_at(
      dir_fd,
      [&](std::string_view name) {
        checked = check(name);
        return checked.has_value();
      },
      dots);
  // A refusal ends the walk without an error, so this branch is the listing's own failure.
  if (!listed) return fail(listing_failed);
  return checked;
}

FsResult<std::vector<std::string>> list_names_at(int dir_fd) {
  std::vector<std::string> names;
  auto listed = visit_names_at(dir_fd, [&names](std::string_view name) {
    names.emplace_back(name);
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

void remove_stale_temporaries(int dir_fd, const std::function<bool(std::string_view)>& is_temporary) {
  auto names = list_names_at(dir_fd);
  if (!names) return;
  for (const auto& name : *names) {
    if (!is_temporary(name)) continue;
    auto seen = identity_at(dir_fd, name);
    if (!seen || !seen->is_regular() || seen->owner_uid != effective_uid()) continue;
    (void)unlink_at(dir_fd, name);
  }
}

}  // namespace tolva::base
