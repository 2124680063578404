/*
 * Resolves and checks the two channel roots of a mail transfer, settles where its spool may go,
 * and works out whether the volume has room. resolve_transfer_root builds the TransferJob: it
 * opens both roots, matches each to its owner binding and refuses roots that overlap. Later steps
 * go back to the held bindings through the verify functions or the checkpoint guard, because a job
 * holds only copied values. The path rules share one splitter, components, so repeated and
 * trailing slashes never matter. The budgets use checked 64-bit arithmetic and fail on overflow.
 * No function here writes to disk.
 */
#include "src/mail_transfer/mail_transfer_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>

#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/mail_transfer/mail_transfer_directories.hpp"

namespace tolva::migration {

namespace {

constexpr std::string_view kPrefix = "MAIL_TRANSFER_";

// The names of a path split at "/", empty components dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text, so they must not outlive it. "//a/b/" gives "a" and
  // "b": an empty stretch has end == at and is skipped, and setting at to end + 1 after the last
  // stretch ends the loop.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool is_absolute_without_dotdot(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (auto name : components(path)) {
    // Only a whole component counts, so a name such as "a..b" is accepted.
    if (name == "..") return false;
  }
  return true;
}

std::optional<std::string> canonical(std::string_view path) {
  std::string text(path);
  // realpath stops at the first NUL and would resolve a shorter path than the one given.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // realpath follows links and needs the path to exist; with a null buffer it allocates the
  // result, which must be freed here.
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// `inner` is `outer` or lies inside it, component by component.
bool is_within(std::string_view inner, std::string_view outer) {
  auto a = components(inner);
  auto b = components(outer);
  // Comparing whole names keeps "/a/bc" out of "/a/b", which a plain text prefix test would let
  // in. Equal paths count as within, and "/" has no components, so it contains everything.
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool add(std::uint64_t& total, std::uint64_t value) {
  // Tested by subtraction because the sum itself could wrap; on failure the total is left as it
  // was.
  if (total > UINT64_MAX - value) return false;
  total += value;
  return true;
}

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

std::string transfer_code(std::string_view custody_code) {
  // A code that already has the prefix stays as it is, so passing a failure through several steps
  // does not stack prefixes.
  if (custody_code.starts_with(kPrefix)) return std::string(custody_code);
  return std::string(kPrefix) + std::string(custody_code);
}

namespace {

std::string destination_family(std::string_view code) {
  if (code == "TWIN_SOURCE_OWNER_INVALID") return "TWIN_DESTINATION_OWNER_INVALID";
  if (code == "TWIN_SOURCE_OWNER_UNSAFE") return "TWIN_DESTINATION_OWNER_UNSAFE";
  return "TWIN_DESTINATION_OWNER_CHANGED";
}

}  // namespace

Status verify_destination_binding(const HeldOwnerBinding& destination) {
  auto ok = destination.verify();
  if (!ok) return fail(destination_family(ok.error()));
  return {};
}

Status verify_transfer_authority(const TransferAuthority& authority) {
  if (auto ok = authority.lease.verify(); !ok) return ok;
  if (auto ok = authority.source.verify(); !ok) return ok;
  return verify_destination_binding(authority.destination);
}

TransferGuard transfer_checkpoint_guard(const HeldOwnerBinding& destination, const TransferAuthority& authority) {
  // The authority is copied into the guard, but its members are references, so the copy keeps
  // neither the lease nor the bindings alive. The caller's TransferAuthority object itself may go
  // away.
  return [&destination, authority]() -> Status {
    if (!destination.verify()) return fail("DESTINATION_OWNER_CHANGED");
    if (!authority.lease.verify() || !authority.source.verify() || !authority.destination.verify()) {
      return fail("TRANSFER_CHECKPOINT");
    }
    return {};
  };
}

bool same_path_components(std::string_view path, std::string_view other) {
  return path.starts_with('/') && other.starts_with('/') && components(path) == components(other);
}

Result<PrivateRoot> open_fixed_channel_root(std::string_view path, std::string_view bundle_id) {
  auto names = components(path);
  // The empty test must come before names.back(): "/" is absolute yet has no last name.
  if (!is_absolute_without_dotdot(path) || names.empty() || !base::is_valid_utf8(names.back()) ||
      names.back() != bundle_id) {
    return fail("MAIL_TRANSFER_FIXED_ROOT");
  }
  auto root = PrivateRoot::open(path);
  if (!root) return transfer_failure(root);
  return std::move(*root);
}

Status check_owner_root_binding(const PrivateRoot& root, const Json& binding) {
  // Only the stamp of device.json is used, not its content: the binding is tied to the file's
  // device and inode, so a copy with equal bytes under another inode does not match.
  auto stamp = read_transfer_file(root, "device.json");
  if (!stamp) return transfer_failure(stamp);
  if (!*stamp) return fail("MAIL_TRANSFER_OWNER_MISSING");
  const Json& generation = base::member_or_null(binding, "generation");
  // Only integers count: a device number written as 1.0 is not the number read from the disk.
  auto device = base::json_as_u64(base::member_or_null(generation, "device"));
  auto inode = base::json_as_u64(base::member_or_null(generation, "inode"));
  if (!device || !inode || *device != (*stamp)->device || *inode != (*stamp)->inode) {
    return fail("MAIL_TRANSFER_OWNER_ROOT_BINDING");
  }
  return {};
}

Result<TransferJob> resolve_transfer_root(std::string_view source_root, std::string_view destination_root,
                                          std::string_view job_id, const HeldSourceBinding& source,
                                          const HeldOwnerBinding& destination) {
  if (auto ok = source.verify(); !ok) return propagate(ok);
  if (auto ok = verify_destination_binding(destination); !ok) return propagate(ok);
  if (!base::is_lower_hex(job_id, 64)) return fail("MAIL_TRANSFER_JOB_ID");
  auto free_root = open_fixed_channel_root(source_root, channel::kFreeBundleId);
  if (!free_root) return propagate(free_root);
  auto lite_root = open_fixed_channel_root(destination_root, channel::kLiteBundleId);
  if (!lite_root) return propagate(lite_root);
  // The values are copied out between two rounds of verification; the second round, after the disk
  // checks, catches a binding that stopped holding in the meantime.
  Json source_value = source.value();
  Json destination_value = destination.value();
  if (auto ok = check_owner_root_binding(*free_root, source_value); !ok) return propagate(ok);
  if (auto ok = check_owner_root_binding(*lite_root, destination_value); !ok) return propagate(ok);
  auto free_path = canonical(source_root);
  auto lite_path = canonical(destination_root);
  if (!free_path || !lite_path) return fail("MAIL_TRANSFER_ROOT");
  // Canonical paths are compared so that links cannot hide an overlap. Both directions are needed,
  // since either root could be the outer one.
  if (is_within(*free_path, *lite_path) || is_within(*lite_path, *free_path)) return fail("MAIL_TRANSFER_ROOT_ALIAS");
  if (auto ok = source.verify(); !ok) return propagate(ok);
  if (auto ok = verify_destination_binding(destination); !ok) return propagate(ok);
  return TransferJob{std::string(job_id), std::string(source_root), std::string(destination_root),
                     std::move(source_value), std::move(destination_value)};
}

Status verify_destination_authority(const TransferJob& job, const HeldOwnerBinding& destination) {
  if (auto ok = verify_destination_binding(destination); !ok) return ok;
  // A binding can verify and still differ from the one the job was made with, so its value is
  // compared before the root on disk is checked against the job's copy.
  if (!base::json_equal(destination.value(), job.destination_binding)) {
    return fail("MAIL_TRANSFER_DESTINATION_OWNER_CHANGED");
  }
  auto root = open_fixed_channel_root(job.destination_root, channel::kLiteBundleId);
  if (!root) return propagate(root);
  return check_owner_root_binding(*root, job.destination_binding);
}

Result<SpoolLocation> prepare_spool_path(std::string_view source_root, std::string_view spool_path) {
  if (!is_absolute_without_dotdot(spool_path)) return fail("MAIL_TRANSFER_SPOOL_PATH");
  auto names = components(spool_path);
  if (names.empty() || !base::is_valid_utf8(names.back())) return fail("MAIL_TRANSFER_SPOOL_PATH");
  const std::string name(names.back());
  std::string parent_path;
  // Joins all names but the last: "/a//b/" gives "/a", while "/b" gives an empty text that the
  // next line turns into "/".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) parent_path += "/" + std::string(names[i]);
  if (parent_path.empty()) parent_path = "/";
  auto parent = PrivateRoot::open(parent_path);
  if (!parent) return transfer_failure(parent);
  auto source = canonical(source_root);
  auto parent_canonical = canonical(parent_path);
  if (!source || !parent_canonical) return fail("MAIL_TRANSFER_SPOOL_PATH");
  // The spool itself must not exist yet, so realpath could not resolve it; its parent is resolved
  // instead and the name appended.
  if (is_within(join_path(*parent_canonical, name), *source)) return fail("MAIL_TRANSFER_SPOOL_IN_SOURCE");
  struct stat st {};
  // Looked up relative to the open parent and without following links, so even a dangling link
  // under this name counts as existing.
  if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail("MAIL_TRANSFER_SPOOL_EXISTS");
  return SpoolLocation{std::move(*parent), name};
}

std::optional<VolumeSpace> query_volume(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  // f_bavail is counted in units of f_frsize, so these two must be multiplied together, not
  // f_bsize.
  return VolumeSpace{static_cast<std::uint64_t>(vfs.f_frsize), static_cast<std::uint64_t>(vfs.f_bavail)};
}

Status compare_space(const std::optional<VolumeSpace>& space, std::uint64_t needed) {
  if (!space) return fail("MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE");
  std::uint64_t available = 0;
  if (!multiply(space->fragment_size, space->available_blocks, available)) {
    return fail("MAIL_TRANSFER_TRANSFER_SPACE_OVERFLOW");
  }
  // Exactly enough space passes.
  if (available < needed) return fail("MAIL_TRANSFER_INSUFFICIENT_SPACE");
  return {};
}

Result<std::uint64_t> write_budget(const std::optional<VolumeSpace>& space, const std::vector<const Item*>& entries,
                                   std::uint64_t manifest_bytes) {
  // A zero fragment size would divide by zero in the rounding below.
  if (!space || space->fragment_size == 0) return fail("MAIL_TRANSFER_TRANSFER_SPACE_UNAVAILABLE");
  std::uint64_t product = 0;
  // Only the overflow matters here; the free space is compared with a need in compare_space.
  if (!multiply(space->fragment_size, space->available_blocks, product)) {
    return fail("MAIL_TRANSFER_TRANSFER_SPACE_OVERFLOW");
  }
  const std::uint64_t f = space->fragment_size;
  const auto budget = [] { return fail("MAIL_TRANSFER_BUDGET"); };
  std::uint64_t needed = 0;
  for (const Item* entry : entries) {
    std::uint64_t rounded = 0;
    // Rounds up without adding to bytes first, which could wrap. With 4096-byte fragments, 4097
    // bytes take 2 blocks, so 8192 rounded and 16384 doubled.
    const std::uint64_t blocks = entry->bytes / f + (entry->bytes % f != 0 ? 1 : 0);
    std::uint64_t twice = 0;
    if (!multiply(blocks, f, rounded) || !multiply(rounded, 2, twice) || !add(needed, twice)) return budget();
  }
  std::uint64_t manifest_part = 0;
  std::uint64_t slots = 0;
  std::uint64_t slot_part = 0;
  if (!multiply(manifest_bytes, 4, manifest_part) || !add(needed, manifest_part)) return budget();
  // Example with f = 4096, one entry of 5000 bytes and a manifest of 1000: 16384 for the entry,
  // 4000 for the manifest and 24 slots of 4096 = 98304, together 118688. With no entries the 16
  // fixed slots remain.
  if (!multiply(static_cast<std::uint64_t>(entries.size()), 8, slots) || !add(slots, 16) ||
      !multiply(f, slots, slot_part) || !add(needed, slot_part)) {
    return budget();
  }
  return needed;
}

Status check_transfer_space(const PrivateRoot& root, std::uint64_t needed) {
  // A failure of the root gets the prefix here, whereas the codes of compare_space already carry
  // it.
  if (auto ok = root.verify(); !ok) return transfer_failure(ok);
  return compare_space(query_volume(root.fd()), needed);
}

Result<std::uint64_t> spool_write_budget(const PrivateRoot& root, const std::vector<const Item*>& entries,
                                         std::uint64_t manifest_bytes) {
  if (auto ok = root.verify(); !ok) return transfer_failure(ok);
  return write_budget(query_volume(root.fd()), entries, manifest_bytes);
}

Result<std::uint64_t> check_source_budget(const std::vector<SourceProof>& proofs) {
  std::uint64_t total = 0;
  for (const auto& proof : proofs) {
    for (const auto& file : proof.files) {
      // The drafts file counts in a proof of any kind, other ".json" files only in a
      // kOutgoingAuthored proof; the remaining files add nothing to the total.
      const bool counted = file.name == "transmit-drafts-v1.json" ||
                           (proof.kind == kOutgoingAuthored && file.name.size() >= 5 && file.name.ends_with(".json"));
      if (counted && !add(total, file.generation.bytes)) return fail("MAIL_TRANSFER_BUDGET");
    }
  }
  // A total equal to the limit is still accepted.
  if (total > kSourceBytesLimit) return fail("MAIL_TRANSFER_BUDGET");
  return total;
}

}  // namespace tolva::migration
