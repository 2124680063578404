/*
 * Takes a sealed envelope apart, proves that it belongs to the source owner, and builds a new one
 * around the same document for the destination owner. Both public functions hand their bytes to
 * rebind with rules that supply the store's spec, the mapping from identity to owner, and the
 * document's own checks. Everything happens in memory, and nothing is sealed before the old seal
 * and the document have passed.
 */
#include "src/local_stores/store_rebind.hpp"

#include <functional>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/local_stores/onboarding_state.hpp"
#include "src/local_stores/profile_document.hpp"
#include "src/local_stores/store_envelope.hpp"

namespace tolva::local_stores {
namespace {

struct RebindRules {
  const StoreSpec& spec;
  std::function<std::string(std::string_view)> owner;
  // Runs on rebind's own copy, and what it leaves there is what gets sealed.
  std::function<Status(Json&)> import;  // upgrades and checks the data in place
};

Result<std::string> rebind(const RebindRules& rules, std::string_view bytes, std::string_view source,
                           std::string_view destination) {
  const std::string prefix(rules.spec.code_prefix);
  if (bytes.size() > rules.spec.limit) return fail(prefix + "STORE_LIMIT");
  auto envelope = base::parse_strict_value(bytes);
  if (!envelope) return fail(prefix + "STORE_CORRUPT");
  // All four keys are proved present first, so the lookups below cannot insert nulls.
  if (auto keys = check_object_keys(*envelope, {"schema", "machine_id", "data", "checksum"}, true, prefix); !keys) {
    return propagate(keys);
  }
  const std::string source_owner = rules.owner(source);
  const std::string destination_owner = rules.owner(destination);
  const Json& schema = (*envelope)["schema"];
  const Json& machine = (*envelope)["machine_id"];
  const Json& checksum = (*envelope)["checksum"];
  Json data = (*envelope)["data"];
  // The old checksum has to be compared before the import, since an upgrade changes the data it
  // was made over. The type tests stand before each get_ref, which needs a string.
  if (!schema.is_string() || schema.get_ref<const std::string&>() != rules.spec.schema || !machine.is_string() ||
      machine.get_ref<const std::string&>() != source_owner || !checksum.is_string() ||
      checksum.get_ref<const std::string&>() != envelope_checksum(rules.spec, source_owner, data)) {
    return fail(prefix + "STORE_BINDING_INVALID");
  }
  if (auto imported = rules.import(data); !imported) return propagate(imported);
  Json sealed = Json::object();
  // Taken before the next line moves `data` away; in the other order it would seal an emptied
  // value.
  sealed["checksum"] = envelope_checksum(rules.spec, destination_owner, data);
  sealed["data"] = std::move(data);
  sealed["machine_id"] = destination_owner;
  sealed["schema"] = std::string(rules.spec.schema);
  // Only tests that the envelope can be encoded; the answer is the text from compact_json.
  auto text = base::canonical_json(sealed);
  if (!text) return fail(prefix + "ENCODE_FAILED");
  return base::compact_json(sealed);
}

}  // namespace

Result<std::string> rebind_onboarding_store(std::string_view bytes, std::string_view source_identity,
                                            std::string_view destination_identity) {
  // Upgrade first, so that validation sees only the current form.
  RebindRules rules{kOnboardingStore, onboarding_machine_id, [](Json& state) -> Status {
                      if (auto upgraded = upgrade_onboarding_state(state); !upgraded) return upgraded;
                      return validate_onboarding_state(state);
                    }};
  return rebind(rules, bytes, source_identity, destination_identity);
}

Result<std::string> rebind_profile_store(std::string_view bytes, std::string_view source_identity,
                                         std::string_view destination_identity, const ProfileValueRules& values) {
  // Holding `values` by reference is enough: the rules are used only inside this call.
  RebindRules rules{kProfileStore, profile_owner,
                    [&values](Json& document) { return validate_profile_document(document, values); }};
  return rebind(rules, bytes, source_identity, destination_identity);
}

}  // namespace tolva::local_stores
