#include "src/migration/directory_chain.hpp"


namespace tolva::migration {

namespace {

bool private_folder(const base::FileIdentity& id) { return base::require_private_directory(id, 0700).has_value(); }

}  // namespace

Result<OpenedChain> open_chain(const std::filesystem::path& path, bool (*accepts)(const base::FileIdentity&),
                               std::string_view unsafe) {
  // Each open is relative to the one before and refuses a link, so the recorded pairs are exactly the
  // folders the walk went through; the folders passed are kept for later re-checks.
  auto held = base::DirChain::open(path.native());
  if (!held) return fail(unsafe);
  auto identity = held->identity();
  if (!identity || !accepts(*identity)) return fail(unsafe);
  auto folder = base::open_dir_again(held->fd());
  if (!folder) return fail(unsafe);
  OpenedChain opened{std::move(*folder), {}, std::move(*held)};
  for (std::size_t i = 1; i < opened.held.links().size(); ++i) opened.chain.push_back(opened.held.links()[i].key);
  return opened;
}

Result<OpenedChain> open_directory_chain(const std::filesystem::path& path) {
  return open_chain(path, private_folder, "TWIN_MIGRATION_LEASE_UNSAFE");
}

bool same_chain_by_status(const base::DirChain& held) {
  // The folder's own rule, as the walk applies it.
  auto settled = held.verify_by_status([](const base::FileIdentity& id) -> base::FsResult<void> {
    return base::require_private_directory(id, 0700);
  });
  return settled && *settled;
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
