#include "src/migration/directory_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace tolva::migration {

Result<OpenedChain> open_directory_chain(const std::filesystem::path& path) {
  const auto unsafe = [] { return fail("TWIN_MIGRATION_LEASE_UNSAFE"); };
  auto names = base::split_absolute_path(path.native());
  if (!names) return unsafe();
  auto current = base::open_root_dir();
  if (!current) return unsafe();
  auto root = base::identity_of(current->get());
  if (!root) return unsafe();
  OpenedChain opened;
  opened.parents.root = root->key();
  // Each open is relative to the one before and refuses a link, so the recorded pairs are exactly the
  // folders the walk went through; the folders passed are kept for later re-checks.
  for (const auto& name : *names) {
    auto next = base::open_dir_at(current->get(), name);
    if (!next) return unsafe();
    auto identity = base::identity_of(next->get());
    if (!identity) return unsafe();
    opened.chain.push_back(identity->key());
    opened.parents.handles.push_back(std::move(*current));
    *current = std::move(*next);
  }
  auto identity = base::identity_of(current->get());
  if (!identity || !base::require_private_directory(*identity, 0700)) return unsafe();
  opened.folder = std::move(*current);
  return opened;
}

namespace {

base::FileKey key_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool same_chain_by_status(const std::filesystem::path& path, const HeldParents& parents, const DirectoryChain& chain) {
  auto names = base::split_absolute_path(path.native());
  if (!names || names->size() != chain.size() || parents.handles.size() != chain.size() || chain.empty()) {
    return false;
  }
  struct stat st {};
  if (::stat("/", &st) != 0 || key_of(st) != parents.root) return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (::fstatat(parents.handles[i].get(), (*names)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode) || key_of(st) != chain[i]) return false;
  }
  // The folder's own rule, as the walk applies it.
  return (st.st_mode & 07777) == 0700 && st.st_uid == base::effective_uid();
}

namespace {

std::vector<std::filesystem::path> components_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components_of(a) == components_of(b);
}

}  // namespace tolva::migration
