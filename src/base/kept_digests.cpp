#include "src/base/kept_digests.hpp"

#include <sys/stat.h>

namespace tolva::base {

FileGeneration FileGeneration::of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

FileGeneration FileGeneration::of(const FileIdentity& identity) {
  return {identity.device, identity.inode,      identity.bytes,      identity.modified,
          identity.modified_ns, identity.changed, identity.changed_ns};
}

std::optional<FileGeneration> FileGeneration::of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return of(st);
}

bool settled_before(const FileGeneration& generation, std::chrono::system_clock::time_point started) {
  const std::int64_t started_s =
      std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  return std::max(generation.modified_s, generation.changed_s) + kSettledAge.count() < started_s;
}

bool beyond_user_reach(const FileIdentity& id) {
  const std::uint32_t me = effective_uid();
  return me != 0 && id.owner_uid != me && (id.mode & 022) == 0;
}

}  // namespace tolva::base
