#pragma once

// The directory chain of the channel migration: an absolute folder opened from "/" one component at a
// time without following links, with the (device, inode) of every component recorded, so that a folder
// moved away and replaced by another, even an identical one, is noticed when the chain is walked again.

#include <filesystem>
#include <vector>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::migration {

// One (device, inode) pair per named component, from the first below "/" to the folder itself. Two
// chains are equal when they have the same pairs in the same order.
using DirectoryChain = std::vector<base::FileKey>;

// "/" and every folder above the walked one, held open from the walk that recorded them, so that the
// chain can be proved again by looking each name up in its held parent instead of opening it afresh.
struct HeldParents {
  base::FileKey root;                   // the identity of "/" when it was opened
  std::vector<base::UniqueFd> handles;  // "/" first; one per named component but the last
};

struct OpenedChain {
  base::UniqueFd folder;  // the folder itself, open for reading
  DirectoryChain chain;
  HeldParents parents;
};

// `open_directory_chain`: the path must be absolute without "." or ".." components; every component
// must open as a folder without following a link; the folder itself must be owned by the effective user
// with permission bits exactly 0700 (folders above it only need to open). Every failure is
// "TWIN_MIGRATION_LEASE_UNSAFE"; callers that report it under a code of their own map it.
Result<OpenedChain> open_directory_chain(const std::filesystem::path& path);

// Whether a walk of `path` made now would record `chain` and end at a folder of the walk's rule, proved
// with one status call per component: "/" is still the held one, and each name looked up in the held
// handle of its parent, without following a link, is still the recorded folder (an open handle's identity
// never changes, so each held parent is the folder its own name was just shown to lead to). False when
// anything differs or cannot be told; the caller then walks, which names the failure.
bool same_chain_by_status(const std::filesystem::path& path, const HeldParents& parents, const DirectoryChain& chain);

// Two paths compared component by component: repeated and trailing separators and "." components name
// nothing; ".." is a component like any other.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolva::migration
