#pragma once

// A private folder held open as a chain of descriptors from "/", so that a folder moved away and replaced
// underneath is noticed.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/private_fs.hpp"

namespace tolva::base {

// Where a walk from "/" stopped: at "/" itself, or at a name below it (or at the path's own shape,
// InvalidPath, before anything was opened).
struct WalkFailure {
  FsError error;
  bool at_root = false;
};

// The walk alone, for a store that holds only the folder: opens `path` (split_absolute_path rules) from
// "/" one name at a time without following links, and answers the folder's descriptor.
std::expected<UniqueFd, WalkFailure> open_dir_path(std::string_view path);
// The same walk over names the caller split by its own rules. With `any_file`, each name is opened as
// open_file_at opens it (no O_DIRECTORY), for a walk whose end may be a file: a file above the end then
// fails at the name below it.
std::expected<UniqueFd, WalkFailure> open_names(std::span<const std::string_view> names, bool any_file = false);

// A folder held open from "/" one component at a time without following links. Holding the descriptors
// means a folder that is moved away and replaced, even by an equally private one, is noticed by verify().
class DirChain {
 public:
  struct Link {
    std::string name;  // "" for "/"
    UniqueFd fd;
    FileKey key;
  };

  // Walks `path` (split_absolute_path rules). With `create`, a missing component is made with mode 0700
  // (a folder that appears meanwhile is accepted), its parent is synced, and it is opened again.
  // The folder itself gets no rule check here: callers apply require_private_directory to identity().
  static FsResult<DirChain> open(std::string_view path, bool create = false);

  // Opens "/" and every component afresh. "/" with another key is RootChanged; any component whose fresh
  // key differs from the recorded one or from its held descriptor's is Changed; an open failure is its
  // own failure. The folder's fresh descriptor must also satisfy `rule` when one is given.
  FsResult<void> verify(const std::function<FsResult<void>(const FileIdentity&)>& rule = {}) const;

  // The usual case of verify(), with nothing opened: the answer when every name, looked up in the held
  // descriptor of its parent, leads to the held folder (the lookups a walk of fresh descriptors from "/"
  // makes, as one status call each); nothing when anything else is found, which a walk must then name.
  std::optional<FsResult<void>> verify_by_status(const std::function<FsResult<void>(const FileIdentity&)>& rule) const;

  const std::string& path() const { return path_; }
  // The folder itself ("/" for the path "/").
  int fd() const { return links_.back().fd.get(); }
  FileKey key() const { return links_.back().key; }
  FsResult<FileIdentity> identity() const { return identity_of(fd()); }
  // "/" first, the folder itself last.
  const std::vector<Link>& links() const { return links_; }

 private:
  FsResult<void> verify_by_opening(const std::function<FsResult<void>(const FileIdentity&)>& rule) const;

  std::string path_;
  std::vector<Link> links_;
};

}  // namespace tolva::base
