// Owner leases: one process owns one module through an exclusive flock on its lease file.

#include <sys/file.h>

#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"
#include "src/constellation/leases.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"

namespace tolva::constellation {
namespace {

std::filesystem::path lease_path(const std::filesystem::path& registry_root, std::string_view module_id) {
  return registry_root / kLeasesFolder / (std::string(module_id) + ".owner");
}

}  // namespace

OwnerLease& OwnerLease::operator=(OwnerLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

OwnerLease::~OwnerLease() { release(); }

void OwnerLease::release() {
  if (!file_) return;
  // A file that no longer checks out is not unlocked explicitly: closing it ends the lock all the same.
  if (check_lease_file(file_.get(), path_)) ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

Result<OwnerLease> take_owner_lease(Registry& registry, std::string_view module_id) {
  if (auto legacy = check_legacy_leases(registry.registry_root / kModulesFolder); !legacy) {
    return propagate(legacy);
  }
  if (!valid_module_id(module_id)) return fail("MODULE_UNKNOWN");

  if (auto held = registry.held_leases.find(std::string(module_id)); held != registry.held_leases.end()) {
    // Hand the table's lease over: locking the file again through a second open would fail against itself.
    auto node = registry.held_leases.extract(held);
    if (auto checked = check_owner_lease(registry.registry_root, module_id, node.mapped()); !checked) {
      registry.held_leases.insert(std::move(node));
      return propagate(checked);
    }
    return std::move(node.mapped());
  }

  auto path = lease_path(registry.registry_root, module_id);
  auto file = open_private_file(path, false);
  if (!file) return fail("MODULE_OWNERSHIP_INVALID");
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return fail("MODULE_OWNED_ELSEWHERE");
  OwnerLease lease(std::move(path), std::move(*file));
  if (auto checked = check_owner_lease(registry.registry_root, module_id, lease); !checked) {
    return propagate(checked);
  }
  return lease;
}

Status check_owner_lease(const std::filesystem::path& registry_root, std::string_view module_id,
                         const OwnerLease& lease) {
  if (lease.path() != lease_path(registry_root, module_id)) return fail("MODULE_OWNERSHIP_INVALID");
  return check_lease_file(lease.fd(), lease.path());
}

Status require_held_lease(const Registry& registry, std::string_view module_id) {
  auto held = registry.held_leases.find(std::string(module_id));
  if (held == registry.held_leases.end()) return fail("MODULE_RECOVERY_REQUIRED");
  return check_owner_lease(registry.registry_root, module_id, held->second);
}

}  // namespace tolva::constellation
