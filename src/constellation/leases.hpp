#pragma once

// Owner leases: one module's exclusive flock on "leases/<id>.owner" under the registry root, held by the
// registry handle while the module's service runs.

#include <filesystem>
#include <string_view>
#include <utility>

#include "src/base/result.hpp"
#include "src/constellation/custody.hpp"

namespace tolva::constellation {

class Registry;

// One held owner lease: an exclusive flock on the module's lease file. Dropping it releases the lock when the
// file still checks out, and closes the file in every case.
class OwnerLease {
 public:
  OwnerLease(std::filesystem::path path, Fd file) : path_(std::move(path)), file_(std::move(file)) {}
  OwnerLease(OwnerLease&&) noexcept = default;
  OwnerLease& operator=(OwnerLease&& other) noexcept;
  ~OwnerLease();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return file_.get(); }

 private:
  void release();

  std::filesystem::path path_;
  Fd file_;
};

// The module's lease: handed over from the registry's table when held there, else "leases/<id>.owner"
// locked once without waiting ("MODULE_OWNED_ELSEWHERE").
Result<OwnerLease> take_owner_lease(Registry& registry, std::string_view module_id);
Status check_owner_lease(const std::filesystem::path& registry_root, std::string_view module_id,
                         const OwnerLease& lease);
// "MODULE_RECOVERY_REQUIRED" when the registry holds no lease for the module; the lease stays in the table.
Status require_held_lease(const Registry& registry, std::string_view module_id);

}  // namespace tolva::constellation
