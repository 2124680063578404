#include "src/migration/directory_chain.hpp"

namespace tolva::migration {

Result<OpenedChain> open_directory_chain(const std::filesystem::path& path) {
  const auto unsafe = [] { return fail("TWIN_MIGRATION_LEASE_UNSAFE"); };
  auto names = base::split_absolute_path(path.native());
  if (!names) return unsafe();
  auto current = base::open_root_dir();
  if (!current) return unsafe();
  OpenedChain opened;
  // Only the component being walked is held: each open is relative to the one before and refuses a
  // link, so the recorded pairs are exactly the folders the walk went through.
  for (const auto& name : *names) {
    auto next = base::open_dir_at(current->get(), name);
    if (!next) return unsafe();
    auto identity = base::identity_of(next->get());
    if (!identity) return unsafe();
    opened.chain.push_back(identity->key());
    *current = std::move(*next);
  }
  auto identity = base::identity_of(current->get());
  if (!identity || !base::require_private_directory(*identity, 0700)) return unsafe();
  opened.folder = std::move(*current);
  return opened;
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
