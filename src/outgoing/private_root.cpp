#include "src/base/result.hpp"
#include "src/outgoing/private_root.hpp"

#include <utility>

namespace tolva::outgoing {

namespace {

constexpr std::string_view kInvalidRoot = "INVALID_PRIVATE_ROOT";
constexpr std::string_view kRootCustody = "PRIVATE_ROOT_CUSTODY";
constexpr std::string_view kRootReplaced = "PRIVATE_ROOT_REPLACED";
constexpr std::string_view kRootUnavailable = "PRIVATE_ROOT_UNAVAILABLE";
constexpr std::string_view kFileCustody = "JOURNAL_FILE_CUSTODY";


// One walk of the path with the root's private folder rule; the chain holds "/" first, the root last.
Result<base::DirChain> walk_private_root(std::string_view path) {
  if (!base::split_absolute_path(path)) return fail(kInvalidRoot);
  auto chain = base::DirChain::open(path);
  if (!chain) {
    auto kind = chain.error().kind;
    if (kind == base::FsFailure::InvalidPath || kind == base::FsFailure::NulInName) return fail(kInvalidRoot);
    return fail(kRootCustody);
  }
  auto id = chain->identity();
  if (!id || !base::require_private_directory(*id)) return fail(kRootCustody);
  return std::move(*chain);
}

Result<FileKey> key_of(int fd) {
  auto id = base::identity_of(fd);
  if (!id) return fail(kRootCustody);
  return id->key();
}

}  // namespace

Result<PrivateRoot> PrivateRoot::open(std::string_view path) {
  auto chain = walk_private_root(path);
  if (!chain) return propagate(chain);
  auto key = key_of(chain->fd());
  if (!key) return propagate(key);
  PrivateRoot root(std::move(*chain), *key);
  root.path_ = std::string(path);
  return root;
}

Status PrivateRoot::verify() const {
  // The usual case, settled without a walk: every name of the path, looked up in its held parent, still
  // leads to the held folder, and the root is still a private folder. These are the lookups both passes
  // below make, as one status call each with nothing opened; anything else goes through the passes, which
  // name the failure.
  const auto settled = chain_.verify_by_status(
      [this](const base::FileIdentity& fresh) -> base::FsResult<void> {
        if (fresh.key() != key_) return std::unexpected(base::FsError{base::FsFailure::Changed, 0});
        return base::require_private_directory(fresh);
      });
  if (settled && *settled) return {};
  // First pass: a fresh chain, compared pair by pair with the held descriptors (root first). The held
  // descriptors stay open, so a folder moved away and replaced by an equally private one is caught.
  {
    auto fresh = walk_private_root(path_);
    if (!fresh) return propagate(fresh);
    const auto& held_links = chain_.links();
    const auto& fresh_links = fresh->links();
    if (held_links.size() != fresh_links.size()) return fail(kRootReplaced);
    // Both chains recorded each descriptor's key when they opened it, and an open descriptor's device and
    // inode never change, so the recorded keys are the descriptors' statuses.
    for (std::size_t i = held_links.size(); i-- > 0;) {
      if (held_links[i].key != fresh_links[i].key) return fail(kRootReplaced);
    }
  }
  // Second pass, one descriptor at a time: the folder now at the path is the one recorded at open.
  auto current = base::open_dir_path(path_);
  if (!current) {
    const base::FsFailure kind = current.error().error.kind;
    if (kind == base::FsFailure::InvalidPath || kind == base::FsFailure::NulInName) return fail(kInvalidRoot);
    return fail(current.error().at_root ? kRootUnavailable : kRootCustody);
  }
  auto id = base::identity_of(current->get());
  if (!id || !base::require_private_directory(*id)) return fail(kRootCustody);
  if (id->key() != key_) return fail(kRootReplaced);
  return {};
}

bool passes_private_file_rule(const base::FileIdentity& id) {
  return id.is_regular() && id.bytes <= kPrivateRootFileLimit && base::require_private_file(id).has_value();
}

Result<base::FileIdentity> private_file_identity(int fd) {
  auto id = base::identity_of(fd);
  if (!id || !passes_private_file_rule(*id)) return fail(kFileCustody);
  return *id;
}

Status check_private_file(int fd) {
  auto id = private_file_identity(fd);
  if (!id) return propagate(id);
  return {};
}

namespace {

// The status of `name` in `dir_fd` without following a link, when it settles what opening the name with
// the reading modes and judging the open file would find: absent, or a private file. A private file of the
// effective user opens for reading, and the open file's status is the one the name shows. Nothing when the
// status shows anything else; the caller then opens the name, which names the outcome.
std::optional<std::optional<base::FileIdentity>> settled_by_status(int dir_fd, std::string_view name) {
  if (!base::check_file_name(name)) return std::nullopt;
  auto named = base::identity_at(dir_fd, name);
  if (!named) {
    if (named.error().kind == base::FsFailure::NotFound) return std::optional<base::FileIdentity>{};
    return std::nullopt;
  }
  if (!passes_private_file_rule(*named)) return std::nullopt;
  return std::optional<base::FileIdentity>(*named);
}

}  // namespace

Result<std::optional<FileKey>> entry_identity(int dir_fd, std::string_view name) {
  if (auto settled = settled_by_status(dir_fd, name)) {
    if (!*settled) return std::optional<FileKey>{};
    return std::optional<FileKey>((*settled)->key());
  }
  auto file = base::open_file_at(dir_fd, name);
  if (!file) {
    if (file.error().kind == base::FsFailure::NotFound) return std::optional<FileKey>{};
    return fail(kFileCustody);
  }
  auto id = private_file_identity(file->get());
  if (!id) return propagate(id);
  return std::optional<FileKey>(id->key());
}

Result<bool> is_same_file(int dir_fd, std::string_view name, int held_fd) {
  if (auto settled = settled_by_status(dir_fd, name)) {
    if (!*settled) return false;
    auto held = base::identity_of(held_fd);
    if (!held) return fail(kFileCustody);
    return held->key() == (*settled)->key();
  }
  auto file = base::open_file_at(dir_fd, name);
  if (!file) return false;
  auto now = private_file_identity(file->get());
  if (!now) return propagate(now);
  auto held = base::identity_of(held_fd);
  if (!held) return fail(kFileCustody);
  return held->key() == now->key();
}

base::OrderedJson source_stamp_json(const SourceStamp& stamp) {
  base::OrderedJson out = base::OrderedJson::object();
  out["dev"] = stamp.device;
  out["ino"] = stamp.inode;
  out["uid"] = stamp.owner_uid;
  out["mode"] = stamp.mode;
  out["links"] = stamp.links;
  out["bytes"] = stamp.bytes;
  out["mt"] = stamp.modified;
  out["mtn"] = stamp.modified_ns;
  out["ct"] = stamp.changed;
  out["ctn"] = stamp.changed_ns;
  return out;
}

}  // namespace tolva::outgoing
