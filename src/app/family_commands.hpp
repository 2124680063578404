#pragma once

// The body of `tolva_family`: counts the owner's family decisions, takes the source stamp and runs the
// family job as one job on the blocking pool. The dispatcher answers another window before this runs.

#include <memory>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/family/family_job.hpp"

namespace tolva::app {

// The ops that count as the owner's decisions: each one stops family jobs that started before it.
bool is_family_decision(const Json& request);

// What the command saw when it arrived: the routing counter, and the family counter, raised first by one
// for a decision (whose stamp then holds the value of its own increment).
family::FamilySourceStamp family_source_stamp(const Json& request, const RoutingHandle& routing, const Family& family);

// Resolves the job's answer, rejects its failure text; a job that did not complete comes back as the
// join error (the row answers "FAMILY_REQUEST_FAILED").
Outcome tolva_family(const Json& request, const House& house, const RoutingHandle& routing, const Family& family,
                     base::Executor& executor);

}  // namespace tolva::app
