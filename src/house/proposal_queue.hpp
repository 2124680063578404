#pragma once

// The open-proposals fold: which proposals of the House's approval application are still open, from the
// House journal's events alone.

#include <span>
#include <vector>

#include "src/base/json.hpp"

namespace tolva::house {

// The schema of the queue the approval-state answer carries.
inline constexpr std::string_view kOpenProposalsSchema = "brask.tolva.desktop.open-proposals.v1";

// Folds journal events (in journal order) into the open proposals, in the order of first creation.
// Ordinary proposals give {proposal_id, payload_sha256, payload}; a routing-continuation proposal shows
// only when every member proves it is a held planning-only proposal, projected to its 14 members. A
// closing event, a malformed creation or a conflicting repeat closes the id for the whole fold. Pure;
// never fails.
std::vector<base::Json> open_proposals(std::span<const base::Json> events);

}  // namespace tolva::house
