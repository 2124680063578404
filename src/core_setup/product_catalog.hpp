#pragma once

// The product catalog compiled into the program and the offer check against it. Codes:
// CORE_OFFER_INVALID, CORE_DIAGNOSTIC_CONSENT_REQUIRED; a catalog without its commerce block is
// CORE_STATE_CORRUPT.

#include <string_view>

#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"

namespace tolva::core_setup {

inline constexpr std::string_view kCoreOfferInvalid = "CORE_OFFER_INVALID";
inline constexpr std::string_view kCoreDiagnosticConsentRequired = "CORE_DIAGNOSTIC_CONSENT_REQUIRED";

// The catalog compiled into the program, byte for byte the page's web/product-catalog.json.
std::string_view product_catalog_text();

// The offer's product, or CORE_OFFER_INVALID / CORE_DIAGNOSTIC_CONSENT_REQUIRED, judged against the
// embedded catalog (parsed on every call) or against the given catalog text.
Result<Product> check_offer(const OfferIntent& offer);
Result<Product> check_offer_in(std::string_view catalog_text, const OfferIntent& offer);

// True when the offer fails the check or belongs to another product than `product`.
bool offer_mismatch(Product product, const OfferIntent& offer);

// The catalog's commerce block {state, reason}, which a stored commerce must equal.
Result<Commerce> catalog_commerce();

}  // namespace tolva::core_setup
