#include "src/base/dir_chain.hpp"

#include "src/base/private_fs_internal.hpp"
#include "src/base/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tolva::base {

using fs_internal::fail_kind;
using fs_internal::identity_from_stat;

std::expected<UniqueFd, WalkFailure> open_dir_path(std::string_view path) {
  auto names = split_absolute_path(path);
  if (!names) return std::unexpected(WalkFailure{names.error()});
  const std::vector<std::string_view> views(names->begin(), names->end());
  return open_names(views);
}

std::expected<UniqueFd, WalkFailure> open_names(std::span<const std::string_view> names, bool any_file) {
  auto current = open_root_dir();
  if (!current) return std::unexpected(WalkFailure{current.error(), true});
  UniqueFd folder = std::move(*current);
  for (const std::string_view name : names) {
    auto next = any_file ? open_file_at(folder.get(), name) : open_dir_at(folder.get(), name);
    if (!next) return std::unexpected(WalkFailure{next.error()});
    folder = std::move(*next);
  }
  return folder;
}

FsResult<DirChain> DirChain::open(std::string_view path, bool create) {
  auto names = split_absolute_path(path);
  if (!names) return propagate(names);
  DirChain chain;
  chain.path_ = std::string(path);
  auto root = open_root_dir();
  if (!root) return propagate(root);
  auto root_id = identity_of(root->get());
  if (!root_id) return propagate(root_id);
  chain.links_.push_back(Link{"", std::move(*root), root_id->key()});
  for (const auto& name : *names) {
    int parent = chain.links_.back().fd.get();
    auto dir = open_dir_at(parent, name);
    if (!dir && create && dir.error().kind == FsFailure::NotFound) {
      auto made = make_dir_at(parent, name, 0700);
      if (!made && made.error().kind != FsFailure::Exists) return propagate(made);
      // The new entry is only durable once its parent is synced.
      if (made) {
        if (auto synced = sync_fd(parent); !synced) return propagate(synced);
      }
      dir = open_dir_at(parent, name);
    }
    if (!dir) return propagate(dir);
    auto id = identity_of(dir->get());
    if (!id) return propagate(id);
    chain.links_.push_back(Link{name, std::move(*dir), id->key()});
  }
  return chain;
}

FsResult<void> DirChain::verify(const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  if (auto settled = verify_by_status(rule)) return *settled;
  return verify_by_opening(rule);
}

std::optional<FsResult<void>> DirChain::verify_by_status(
    const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  // Each name is looked up in the held descriptor of its parent, once the parent's own name was shown to
  // lead to that very folder: the same lookups as a walk of fresh descriptors from "/", with one status
  // call per component and nothing opened. Anything unexpected is left to the walk, for its failure.
  struct stat st;
  if (::stat("/", &st) != 0 || identity_from_stat(st).key() != links_.front().key) return std::nullopt;
  FileIdentity fresh = identity_from_stat(st);
  for (std::size_t i = 1; i < links_.size(); ++i) {
    if (::fstatat(links_[i - 1].fd.get(), links_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    fresh = identity_from_stat(st);
    if (fresh.key() != links_[i].key) return std::nullopt;
  }
  // The fresh status is the held folder's own (the same device and inode), so the rule runs once.
  if (rule) return rule(fresh);
  return FsResult<void>{};
}

FsResult<void> DirChain::verify_by_opening(const std::function<FsResult<void>(const FileIdentity&)>& rule) const {
  auto fresh = open_root_dir();
  if (!fresh) return propagate(fresh);
  auto fresh_id = identity_of(fresh->get());
  if (!fresh_id) return propagate(fresh_id);
  if (fresh_id->key() != links_.front().key) return fail_kind(FsFailure::RootChanged);
  UniqueFd current = std::move(*fresh);
  FileIdentity current_id = *fresh_id;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const Link& link = links_[i];
    if (i > 0) {
      auto next = open_dir_at(current.get(), link.name);
      if (!next) return propagate(next);
      auto next_id = identity_of(next->get());
      if (!next_id) return propagate(next_id);
      current = std::move(*next);
      current_id = *next_id;
    }
    auto held_id = identity_of(link.fd.get());
    if (!held_id) return propagate(held_id);
    if (current_id.key() != link.key || held_id->key() != link.key) {
      return fail_kind(i == 0 ? FsFailure::RootChanged : FsFailure::Changed);
    }
  }
  if (rule) {
    if (auto ok = rule(current_id); !ok) return ok;
    auto held_id = identity_of(fd());
    if (!held_id) return propagate(held_id);
    if (auto ok = rule(*held_id); !ok) return ok;
  }
  return {};
}

}  // namespace tolva::base
