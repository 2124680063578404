// The product catalog compiled into the program, and the offer check against it.

#include "src/core_setup/product_catalog.hpp"

#include <string>

#include "product_catalog_data.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_state.hpp"

namespace tolva::core_setup {

using base::Json;

std::string_view product_catalog_text() {
  return std::string_view(reinterpret_cast<const char*>(generated::kProductCatalogBytes),
                          generated::kProductCatalogSize);
}

Result<Product> check_offer_in(std::string_view catalog_text, const OfferIntent& offer) {
  auto invalid = [] { return fail(kCoreOfferInvalid); };
  auto consent_required = [] { return fail(kCoreDiagnosticConsentRequired); };
  auto catalog = base::parse_general_json(catalog_text);
  if (!catalog || !catalog->is_object()) return invalid();
  auto lineup = catalog->find("lineup");
  if (lineup == catalog->end() || !lineup->is_object()) return invalid();
  auto offers = lineup->find("offers");
  if (offers == lineup->end() || !offers->is_array() || offers->empty()) return invalid();
  const Json* row = nullptr;
  for (const Json& candidate : *offers) {
    if (!candidate.is_object()) continue;
    auto id = candidate.find("id");
    if (id != candidate.end() && id->is_string() && id->get_ref<const std::string&>() == offer.id) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return invalid();
  auto required = row->find("diagnostics_required");
  bool diagnostics_required = required != row->end() && required->is_boolean() && required->get<bool>();
  if (diagnostics_required) {
    if (!offer.diagnostic_consent || !offer.diagnostic_consent->accepted) return consent_required();
    auto diagnostics = lineup->find("diagnostics");
    if (diagnostics == lineup->end() || !diagnostics->is_object()) return consent_required();
    auto policy = diagnostics->find("policy_id");
    if (policy == diagnostics->end() || !policy->is_string() ||
        policy->get_ref<const std::string&>() != offer.diagnostic_consent->policy_id)
      return consent_required();
  } else if (offer.diagnostic_consent) {
    return consent_required();
  }
  auto product = row->find("product");
  if (product == row->end() || !product->is_string()) return invalid();
  const std::string& name = product->get_ref<const std::string&>();
  if (name == "APP") return Product::app;
  if (name == "OS") return Product::os;
  return invalid();
}

Result<Product> check_offer(const OfferIntent& offer) { return check_offer_in(product_catalog_text(), offer); }

bool offer_mismatch(Product product, const OfferIntent& offer) {
  auto checked = check_offer(offer);
  return !checked || *checked != product;
}

Result<Commerce> catalog_commerce() {
  auto catalog = base::parse_general_json(product_catalog_text());
  if (!catalog || !catalog->is_object()) return fail(kCoreStateCorrupt);
  auto block = catalog->find("commerce");
  if (block == catalog->end() || !block->is_object()) return fail(kCoreStateCorrupt);
  auto state = block->find("state");
  auto reason = block->find("reason");
  if (state == block->end() || !state->is_string() || reason == block->end() || !reason->is_string())
    return fail(kCoreStateCorrupt);
  return Commerce{state->get_ref<const std::string&>(), reason->get_ref<const std::string&>()};
}

}  // namespace tolva::core_setup
