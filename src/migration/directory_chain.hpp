#pragma once

// The directory chain of the channel migration: an absolute folder opened from "/" one component at a
// time without following links, with the (device, inode) of every component recorded, so that a folder
// moved away and replaced by another, even an identical one, is noticed when the chain is walked again.

#include <filesystem>
#include <string_view>
#include <vector>

#include "src/base/dir_chain.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::migration {

// One (device, inode) pair per named component, from the first below "/" to the folder itself. Two
// chains are equal when they have the same pairs in the same order.
using DirectoryChain = std::vector<base::FileKey>;

struct OpenedChain {
  base::UniqueFd folder;  // the folder itself, open for reading
  DirectoryChain chain;
  // "/", every folder above and the folder itself, held open from the walk that recorded them, so that
  // the chain can be proved again by looking each name up in its held parent instead of opening it afresh.
  base::DirChain held;
};

// `open_directory_chain`: the path must be absolute without "." or ".." components; every component
// must open as a folder without following a link; the folder itself must be owned by the effective user
// with permission bits exactly 0700 (folders above it only need to open). Every failure is
// "TWIN_MIGRATION_LEASE_UNSAFE"; callers that report it under a code of their own map it.
Result<OpenedChain> open_directory_chain(const std::filesystem::path& path);

// The same walk for a folder of another rule (`accepts`), every failure answered as `unsafe`.
Result<OpenedChain> open_chain(const std::filesystem::path& path, bool (*accepts)(const base::FileIdentity&),
                               std::string_view unsafe);

// Whether a walk of the held chain's path made now would record the same chain and end at a folder of
// open_directory_chain's rule, proved with one status call per component (DirChain::verify_by_status).
// False when anything differs or cannot be told; the caller then walks, which names the failure.
bool same_chain_by_status(const base::DirChain& held);

// Two paths compared component by component: repeated and trailing separators and "." components name
// nothing; ".." is a component like any other.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolva::migration
