/*
 * Tests owner and write bits against the effective user, refusing root outright.
 */
#include "src/base/kept_digests.hpp"

namespace tolva::base {

bool beyond_user_reach(const FileIdentity& id) {
  const std::uint32_t me = effective_uid();
  return me != 0 && id.owner_uid != me && (id.mode & 022) == 0;
}

}  // namespace tolva::base
