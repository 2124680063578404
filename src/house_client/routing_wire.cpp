/*
 * Replaces one routing store file as a whole while holding its folder's lock. The JSON form
 * serialises the value first and hands the bytes to the writer form, which checks the path, opens
 * the parent folder, takes the lock and publishes last. The lock is held until the call returns.
 */
#include "src/house_client/routing_wire.hpp"

#include "src/base/utf8.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/unix_private.hpp"

namespace tolva::house {

HouseStatus write_owner_record_with(const std::filesystem::path& path, const base::ContentWriter& write,
                                    const base::Clock& clock, base::RandomSource& random) {
  auto local = [](std::string detail) { return std::unexpected(HouseError::local(std::move(detail))); };
  const std::filesystem::path parent = path.parent_path();
  const std::filesystem::path name = path.filename();
  // Only "/" and the empty path have no parent; a bare relative name has the empty one.
  if (path.empty() || path == path.root_path()) return local("missing owner directory");
  // A path ending in a slash has an empty last part and is refused here.
  const std::string record = name.string();
  if (record.empty() || record == "." || record == ".." || !base::is_valid_utf8(record)) {
    return local("invalid owner record name");
  }

  auto dir = open_private_dir(parent, /*create=*/false);
  if (!dir) return local(dir.error());
  // Only a failure counts: an absent record is as good as a present one. A target that breaks the
  // record rules stops the call before the lock file is touched.
  if (auto exists = private_record_exists(**dir, record); !exists) return local(exists.error());
  auto lock = acquire_private_lock(*dir, kRoutingLock, kHouseLockWait, clock);
  if (!lock) return local(lock.error());
  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  if (auto published = publish_private_record(**dir, record, write, random); !published) {
    return local(published.error());
  }
  return {};
}

HouseStatus write_owner_record(const std::filesystem::path& path, const base::Json& value,
                               const base::Clock& clock, base::RandomSource& random) {
  // The writer borrows these bytes, which outlive the publication.
  const std::string bytes = base::compact_json(value);
  return write_owner_record_with(path, [&bytes](int fd) { return base::write_all(fd, bytes); }, clock, random);
}

}  // namespace tolva::house
