#pragma once

// What both halves of the mail transfer share: the job and its two channel roots, the checks that the
// roots still belong to the same owner, the spool path rules, and the space and budget checks.
//
// The migration driver holds the migration lease and the two owner bindings for the whole mail phase and
// lends them to every step as a TransferAuthority; the steps re-prove them before each write.
//
// Every code of the transfer begins with "MAIL_TRANSFER_"; a code of the file custody layer reaching a
// transfer step gets that prefix put in front (transfer_code). The lease and owner-binding codes of the
// driver (TWIN_...) pass unchanged. Codes of this component: MAIL_TRANSFER_FIXED_ROOT,
// MAIL_TRANSFER_OWNER_MISSING, MAIL_TRANSFER_OWNER_ROOT_BINDING, MAIL_TRANSFER_JOB_ID, MAIL_TRANSFER_ROOT,
// MAIL_TRANSFER_ROOT_ALIAS, MAIL_TRANSFER_DESTINATION_OWNER_CHANGED, MAIL_TRANSFER_SPOOL_PATH,
// MAIL_TRANSFER_SPOOL_IN_SOURCE, MAIL_TRANSFER_SPOOL_EXISTS, MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE,
// MAIL_TRANSFER_TRANSFER_SPACE_OVERFLOW, MAIL_TRANSFER_INSUFFICIENT_SPACE, MAIL_TRANSFER_BUDGET.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/mail_transfer_directories.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "src/outgoing/private_root.hpp"

namespace tolva::migration {

using outgoing::PrivateRoot;

// The held migration lease: still the lease file and folders taken (else TWIN_MIGRATION_LEASE_CHANGED).
class HeldLease {
 public:
  virtual ~HeldLease() = default;
  virtual Status verify() const = 0;
};

// A held owner binding of a channel root. verify() answers the source family of codes
// (TWIN_SOURCE_OWNER_CHANGED, _UNSAFE, _INVALID) for either root; value() is the saved public owner
// record as a JSON value, equal for the same binding every time.
class HeldOwnerBinding {
 public:
  virtual ~HeldOwnerBinding() = default;
  virtual Status verify() const = 0;
  virtual Json value() const = 0;
};

// The free root's binding, with the owner values its mail stores must carry (64 lower-case hex each).
class HeldSourceBinding : public HeldOwnerBinding {
 public:
  virtual std::string house_owner_sha256() const = 0;
  virtual std::string outgoing_owner_sha256() const = 0;
  virtual std::string legacy_principal_sha256() const = 0;
};

struct TransferAuthority {
  const HeldLease& lease;
  const HeldSourceBinding& source;
  const HeldOwnerBinding& destination;
};

struct TransferJob {
  std::string job_id;
  std::string source_root;
  std::string destination_root;
  Json source_binding;
  Json destination_binding;
};

struct SpoolLocation {
  PrivateRoot parent;
  std::string name;
};

// "MAIL_TRANSFER_" + a code of the custody layer.
std::string transfer_code(std::string_view custody_code);
template <class T>
std::unexpected<std::string> transfer_failure(const Result<T>& failed) {
  return std::unexpected(transfer_code(failed.error()));
}

// The held destination binding verified, its failure in the destination's family of codes
// (TWIN_DESTINATION_OWNER_INVALID, _UNSAFE, or _CHANGED for anything else).
Status verify_destination_binding(const HeldOwnerBinding& destination);

Status verify_transfer_authority(const TransferAuthority& authority);
Status verify_destination_authority(const TransferJob& job, const HeldOwnerBinding& destination);

// The guard of a publication into the destination: the destination owner first (else
// "DESTINATION_OWNER_CHANGED"), then the lease and both owner bindings (else "TRANSFER_CHECKPOINT").
// Changes nothing on disk. The bindings and the lease must outlive the guard.
TransferGuard transfer_checkpoint_guard(const HeldOwnerBinding& destination, const TransferAuthority& authority);

Result<PrivateRoot> open_fixed_channel_root(std::string_view path, std::string_view bundle_id);
Status check_owner_root_binding(const PrivateRoot& root, const Json& binding);

Result<TransferJob> resolve_transfer_root(std::string_view source_root, std::string_view destination_root,
                                          std::string_view job_id, const HeldSourceBinding& source,
                                          const HeldOwnerBinding& destination);

Result<SpoolLocation> prepare_spool_path(std::string_view source_root, std::string_view spool_path);

Status check_transfer_space(const PrivateRoot& root, std::uint64_t needed);
Result<std::uint64_t> spool_write_budget(const PrivateRoot& root, const std::vector<const Item*>& entries,
                                         std::uint64_t manifest_bytes);
Result<std::uint64_t> check_source_budget(const std::vector<SourceProof>& proofs);

// The volume figures of the space checks (fstatvfs of the root's folder): fragment size and the blocks
// available to unprivileged users. The two pure rules below are the checks' arithmetic.
struct VolumeSpace {
  std::uint64_t fragment_size = 0;
  std::uint64_t available_blocks = 0;
};
// Nothing when the volume cannot be queried.
std::optional<VolumeSpace> query_volume(int fd);
// MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE (no figures), _OVERFLOW, MAIL_TRANSFER_INSUFFICIENT_SPACE.
Status compare_space(const std::optional<VolumeSpace>& space, std::uint64_t needed);
// 2 x each entry rounded up to the fragment + 4 x the manifest + fragment x (8 x entries + 16).
Result<std::uint64_t> write_budget(const std::optional<VolumeSpace>& space, const std::vector<const Item*>& entries,
                                   std::uint64_t manifest_bytes);

// Whether the path names exactly the same components as `other` (both absolute, "//" and a trailing "/"
// ignored).
bool same_path_components(std::string_view path, std::string_view other);

}  // namespace tolva::migration
