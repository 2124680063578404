#pragma once

// The temporary files of the writers: telling their names from data, and removing those a writer stopped
// before its rename left behind; the listing of a folder's names every store uses.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::base {

// Whether `name` is exactly `prefix`, `hex_digits` lower-case hex digits and `suffix`: the shape of the
// names random_temp_name draws.
bool is_hex_temp_name(std::string_view name, std::string_view prefix, std::size_t hex_digits,
                      std::string_view suffix = {});

// Whether `text` has exactly the shape new_id(prefix) gives: the prefix, "-" and 48 lower-case hex digits.
bool is_new_id(std::string_view text, std::string_view prefix);

// The names in the folder `dir_fd` (without "." and ".."), listed through a descriptor of their own.
FsResult<std::vector<std::string>> list_names_at(int dir_fd);
// Whether a listing shows "." and "..": a store that counts every entry against its limit counts them too.
enum class DotNames { Skip, Show };
// The same one name at a time, in the folder's order, until `visit` answers false (a bounded listing, or
// a check that refused a name: the caller keeps its answer). A failure is the listing's own.
FsResult<void> visit_names_at(int dir_fd, const std::function<bool(std::string_view)>& visit,
                              DotNames dots = DotNames::Skip);
// The same with a check of each name, for a store that refuses what it finds: the first refusal ends the
// listing and is the answer; a failure of the listing itself is answered as `listing_failed`.
Status check_names_at(int dir_fd, const std::function<Status(std::string_view)>& check,
                      std::string_view listing_failed, DotNames dots = DotNames::Skip);

// Removes from `dir_fd` every regular file of the effective user whose name `is_temporary` accepts. For a
// writer that holds its lock: no temporary of its own is then in use, so each one it finds was left by a
// writer stopped before its rename. Best effort: a name that cannot be removed waits for the next time.
void remove_stale_temporaries(int dir_fd, const std::function<bool(std::string_view)>& is_temporary);

}  // namespace tolva::base
