#pragma once

// The rule book of mail work with the House: the request check before a request leaves, and the checks
// of every signed House answer (the attestation over a whole answer, signed records, the mail orbit, the
// mail work answer and the message a plan was made from). Every failure is Refused with a MAIL_ code,
// raised by the first failing step. The checks keep no state; `now` is whole seconds since the epoch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/signed_requests.hpp"

namespace tolva::house {

inline constexpr std::string_view kMailOrbitTag = "brask-tolva-mail-orbit-v1|";
inline constexpr std::string_view kMailWorkTag = "brask-tolva-mail-work-v1|";
inline constexpr std::string_view kMailApprovalTag = "brask-tolva-mail-approval-v1|";
inline constexpr std::string_view kMailHouseReceiptTag = "brask-tolva-mail-house-receipt-v1|";
inline constexpr std::string_view kMailExecutionReceiptTag = "brask-tolva-mail-mirell-receipt-v1|";

inline constexpr std::size_t kMailRequestLimit = 65536;
inline constexpr std::size_t kMailAttestationLimit = 4194304;
inline constexpr std::size_t kMailOrbitMessageLimit = 500;

namespace mail_work {
// The request as the House may receive it: an object of at most kMailRequestLimit compact bytes whose
// `op` names one of the seven operations and whose other members are those allowed for it.
HouseStatus validate_request(const base::Json& request);
// "status" and "analyze" only report; every other operation (plan, approve, dispatch, cancel, policy_put)
// changes the House's record of the owner's mail work.
HouseEffect effect_of(const base::Json& request);
}  // namespace mail_work

// A signed record {body, canonical, signature}: answers the record parsed from `canonical`.
HouseResult<base::Json> verify_signed_envelope(const base::Json& envelope, std::string_view key_text,
                                               std::string_view tag);

// An attested answer: its house_attestation signs the rest of the answer, which names this device and
// challenge and was observed within 60 s of now. Answers the answer unchanged.
HouseResult<base::Json> verify_house_attestation(const base::Json& answer, std::string_view key_text,
                                                 std::string_view device_id, std::string_view challenge,
                                                 std::string_view tag, std::int64_t now);

HouseResult<base::Json> verify_orbit(const base::Json& answer, std::string_view key_text, std::string_view device_id,
                                     std::string_view challenge, const std::optional<std::string>& expected_scope,
                                     std::int64_t now);

// A mail work answer to `request`: attested, bound to the plan, this device and `scope`, in the state the
// operation needs, with verified approval and receipts where it carries them.
HouseResult<base::Json> verify_work(const base::Json& request, const base::Json& answer, std::string_view key_text,
                                    std::string_view device_id, std::string_view challenge, std::string_view scope,
                                    std::int64_t now, bool allow_fixture_receipts);

// A new plan was made from the message exactly as the orbit shows it now.
HouseStatus verify_plan_source(const base::Json& intent, const base::Json& orbit);

}  // namespace tolva::house
