#pragma once

// A private folder of the outgoing journal, held as the chain of open directory descriptors from "/"
// down to it, and the identity rules every file operation of the journal shares.
//
// Failures are fixed code texts:
//   "INVALID_PRIVATE_ROOT"     path not absolute; a "." or ".." component; a NUL byte
//   "PRIVATE_ROOT_CUSTODY"     a folder of the path cannot be opened without following a link; the root
//                              is not a 0700 folder of the effective user; a status read failed
//   "PRIVATE_ROOT_REPLACED"    a folder of the chain, or the root, is no longer the one held at open
//   "PRIVATE_ROOT_UNAVAILABLE" "/" cannot be opened again
//   "JOURNAL_FILE_CUSTODY"     a file fails the private file rule

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/dir_chain.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::outgoing {

using FileKey = base::FileKey;

// Private files under the root are at most this large; exactly this much passes.
inline constexpr std::uint64_t kPrivateRootFileLimit = 67'108'864;

class PrivateRoot {
 public:
  // Walks `path` from "/" one component at a time without following links; the folder itself must be a
  // directory of mode exactly 0700 owned by the effective user. The folder is not created here.
  static Result<PrivateRoot> open(std::string_view path);

  // Walks the path twice more and proves that every folder of the chain, and the root, are still the
  // ones held since open. Never changes the root.
  Status verify() const;

  const std::string& path() const { return path_; }
  int fd() const { return chain_.fd(); }
  FileKey key() const { return key_; }

 private:
  explicit PrivateRoot(base::DirChain chain, FileKey key) : chain_(std::move(chain)), key_(key) {}
  std::string path_;
  base::DirChain chain_;  // "/" first, the root last
  FileKey key_;
};

// Regular, at most kPrivateRootFileLimit bytes, one link, mode exactly 0600, owned by the effective user.
Status check_private_file(int fd);
// The same rule, answering the status it judged.
Result<base::FileIdentity> private_file_identity(int fd);
// The same rule on a status already read.
bool passes_private_file_rule(const base::FileIdentity& id);

// The FileKey of the private file `name` in `dir_fd`; nothing when the name is absent.
Result<std::optional<FileKey>> entry_identity(int dir_fd, std::string_view name);

// Whether `name` in `dir_fd` leads to the same file as `held_fd`. A name that cannot be opened is false;
// a file under the name that fails the private file rule is "JOURNAL_FILE_CUSTODY".
Result<bool> is_same_file(int dir_fd, std::string_view name, int held_fd);

// Ten integers of one status call, pinning which version of a file was read: the whole snapshot, since a
// record that embeds it must also show a change of links, owner or mode.
using SourceStamp = base::FileIdentity;
// Its stored form: the object with the keys dev, ino, uid, mode, links, bytes, mt, mtn, ct, ctn in that order.
base::OrderedJson source_stamp_json(const SourceStamp& stamp);

}  // namespace tolva::outgoing
