#pragma once

// The second way a store keeps its folder, beside the chain held from "/" (dir_chain): a folder kept by its
// path. The store checks the path by its own rule (no link from "/" down, a private folder of ours), then
// opens what it needs by that path each time, with only the last name of each open unfollowed. A folder
// moved away and replaced between the check and an open is not noticed as a held chain notices it: such a
// store relies on its check of every file it opens, by the file's own handle (owner, mode, links).
//
// The core state and the module registry keep their folders so: their rules are written as a check of
// the path followed by opens of it, and their stored layouts are named by path. Every other store holds a
// DirChain (or, holding only the folder, open_dir_path).

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/private_fs.hpp"

namespace tolva::base {

class CheckedPath {
 public:
  explicit CheckedPath(std::string folder) : folder_(std::move(folder)) {}

  const std::string& path() const { return folder_; }
  // The path of `name` in the folder.
  std::string path_of(std::string_view name) const;

  // Makes each missing folder of the path with `mode` (make_dirs): what was there already is passed as
  // it is, for the store's check that follows.
  FsResult<void> make_missing(std::uint32_t mode = 0700) const;
  // The folder itself, as open_dir_at opens a folder (a link in its place is refused).
  FsResult<UniqueFd> open() const;
  // A file in it for reading, as open_file_at opens one; `name` is one file name.
  FsResult<UniqueFd> open_file(std::string_view name) const;
  // A file in it for writing, made with `mode` when missing (open_or_create_file, through the seam).
  FsResult<UniqueFd> open_or_create_file(std::string_view name, std::uint32_t mode = 0600,
                                         Writes writes = Writes::at_offset) const;
  // Opens the folder and syncs it, after a name in it was made, replaced or removed.
  FsResult<void> sync() const;

 private:
  std::string folder_;
};

}  // namespace tolva::base
