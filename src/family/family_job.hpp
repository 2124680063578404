#pragma once

// `family_job`: the body of the page command `tolva_family`. Under the House client lock it takes the
// family root and binding from the House client, reads a snapshot, routes the request by its op through
// the mail gate, the source stamp checks and the store operations, and answers one JSON object or one
// failure text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/family/family_ops.hpp"
#include "src/house_client/house_client.hpp"

namespace tolva::family {

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the command saw of the routing and family command counters when it started, and the live counters.
struct FamilySourceStamp {
  std::uint64_t routing_seen = 0;
  SharedCounter routing_counter;
  std::uint64_t family_seen = 0;
  SharedCounter family_counter;
};

// Both counters still hold what the command saw (routing read first).
bool family_sources_unchanged(const FamilySourceStamp& stamp);

// The House as a family job reaches it, while the job holds the House client lock. A failure is the
// House client's display text.
struct FamilyHouse {
  std::filesystem::path root;
  std::string binding;
  // The House's verified mail orbit; an empty function counts as a House without one.
  std::function<Result<Json>()> mail_orbit;
  // The House's mail work requests (plan, approve, dispatch, cancel, status, policy_put). `check`, when
  // given, is asked before each step; its refusal fails the call.
  std::function<Result<Json>(const Json& request, const std::function<bool()>* check)> mail_work;
};

// The job over a locked House client: `lock_house_state` (a poisoned lock answers "Native routing state is
// held. Your draft stays here." once and is cleared), root = the client's folder, binding = its device id.
Result<Json> family_job(const Json& request, base::Guarded<house::Desktop>& house, const FamilySourceStamp& stamp,
                        const FamilyOpEnv& env = {});
// The routing itself, over a House already taken.
Result<Json> run_family_job(const Json& request, FamilyHouse& house, const FamilySourceStamp& stamp,
                            const FamilyOpEnv& env = {});

// --- the queue's exchanges with the House

// The House's plan for a queued JUNK, AUTO_REPLY or WRITE_EMAIL request.
Result<Json> plan_family_job(const FamilyHouse& house, const Json& request);
// Binds the queued job `job_id` to the House's planned intent (its plan becomes the reviewed plan and the
// approval token is formed anew). Answers the writer's answer with "queued", or a code.
Result<Json> bind_family_job_intent(const std::filesystem::path& root, std::string_view binding, const Json& job_id,
                                    const Json& intent, const FamilyEnv& env = {});
// {"ok": false, "error": text}: a failed approve or dispatch as the job records it.
Json house_failure_outcome(const std::string& error);
// Approve ("approve" only) and dispatch the job's intent at the House, then record the outcome.
Result<Json> run_family_job_exchange(const FamilyHouse& house, const FamilySourceStamp& stamp, std::string_view op,
                                     const Json& request_id, const Json& job, const FamilyEnv& env = {});
// Records a House outcome on an APPROVED_NEEDS_CONNECTOR job.
Result<Json> record_family_job_result(const std::filesystem::path& root, std::string_view binding, const Json& job_id,
                                      const Json& outcome, const FamilyEnv& env = {});
// The receipt of a COMPLETED intent, bound to the reviewed plan and its approval: a copy of it, or a code.
Result<Json> check_execution_receipt(const Json& intent, const Json& review_plan);

// The first queue entry whose id equals request.id as a JSON value, or null.
Json find_family_job(const Json& request, const Json& queue);
bool is_family_mail_request(std::string_view op, const Json& request, const Json& job_before);
// The mail gate: the orbit must be fresh, of this scope, and hold exactly the stored messages.
Status family_mail_availability(const std::filesystem::path& root, std::string_view binding, const Json& orbit,
                                const FamilyEnv& env = {});
// Withdraws the admitted mail and everything inferred from it (one write), or answers the data unchanged
// when no mail scope is stored.
Result<Json> clear_family_mail_scope(const std::filesystem::path& root, std::string_view binding,
                                     const FamilyEnv& env = {});

}  // namespace tolva::family
