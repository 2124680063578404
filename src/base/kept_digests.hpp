#pragma once

// Digests of files kept by path and by the identity of the file generation that was hashed, so a large
// file that has not changed is not hashed again.
//
// The identity (device, inode, size, modification and status-change times) does not always move with the
// bytes: a write through a shared memory mapping into a page that is already dirty changes neither time.
// So a digest is kept only for a file that the effective user cannot change at all: owned by another user,
// with no group or other write bit, in folders of the same kind up to the resource root, and never when
// the effective user is root. Every other file is hashed every time. For the files kept, a replacement
// shows another inode or a newer status-change time, which no process without root can set back. Times
// are kept at the file system's granularity, so a file changed in the same tick as our read could still
// show the old times: only files last changed well before the hash began are kept.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/base/clock.hpp"
#include "src/base/file_status.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::base {

// Whether the effective user cannot change a file's bytes or a folder's entries with this status: another
// owner, no group or other write bit, and the effective user is not root.
bool beyond_user_reach(const FileIdentity& id);

// Kept digests of type `Digest`, shared by the threads that use one instance.
template <class Digest>
class KeptDigests {
 public:
  explicit KeptDigests(const Clock& clock = system_clock()) : clock_(clock) {}
  KeptDigests(const KeptDigests&) = delete;
  KeptDigests& operator=(const KeptDigests&) = delete;

  // The digest of the file open at `fd` under `path`, whose status was `before` when opened:
  // `folders_beyond_reach` tells whether every folder from the file's own up to the resource root is
  // beyond the user's reach (beyond_user_reach). When that holds for the file too, the kept digest when it
  // was computed from this very generation, else what `compute()` answers, kept only when the file still
  // has that identity afterwards and had settled before the hash began. Otherwise always `compute()`.
  template <class Compute>
  Result<Digest> digest(const std::string& path, int fd, const FileIdentity& before, bool folders_beyond_reach,
                        Compute&& compute) {
    const FileGeneration generation = before.generation();
    const bool keepable = folders_beyond_reach && beyond_user_reach(before);
    if (keepable) {
      std::lock_guard lock(mutex_);
      auto kept = kept_.find(path);
      if (kept != kept_.end() && kept->second.first == generation) return kept->second.second;
    }
    const auto started = clock_.wall_now();
    Result<Digest> computed = compute();
    std::lock_guard lock(mutex_);
    ++computed_;
    if (!computed || !keepable) {
      kept_.erase(path);
      return computed;
    }
    const auto after = identity_of(fd);
    if (after && after->generation() == generation && settled_before(generation, started)) {
      kept_.insert_or_assign(path, std::pair{generation, *computed});
    } else {
      kept_.erase(path);
    }
    return computed;
  }

  // Whether a digest is kept for `path` at this very generation: a hint for a caller deciding where to
  // ask for it (the answer itself still comes from digest(), which applies every rule).
  bool holds(const std::string& path, const FileGeneration& generation) const {
    std::lock_guard lock(mutex_);
    auto kept = kept_.find(path);
    return kept != kept_.end() && kept->second.first == generation;
  }

  // How many digests were computed rather than reused.
  std::uint64_t computed() const {
    std::lock_guard lock(mutex_);
    return computed_;
  }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<FileGeneration, Digest>> kept_;
  std::uint64_t computed_ = 0;
};

}  // namespace tolva::base
