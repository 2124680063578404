#pragma once

// Re-sealing of the onboarding and local profile store files when the channel migration moves them to
// another channel's folder: the bytes must be sealed for the source identity and hold a valid document;
// the answer is the same document sealed for the destination identity, as compact JSON with sorted keys.
// Nothing is read or written here; the migration driver hands in the bytes and writes the answer.
// Failures are "ONBOARDING_" or "LOCAL_PROFILE_" + STORE_LIMIT, STORE_CORRUPT, OBJECT_REQUIRED,
// UNKNOWN_OR_MISSING_FIELD, STORE_BINDING_INVALID, ENCODE_FAILED or the document check's code.

#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/local_stores/profile_values.hpp"

namespace tolva::local_stores {

// The onboarding state is upgraded on the way; its generation and every other value are kept.
Result<std::string> rebind_onboarding_store(std::string_view bytes, std::string_view source_identity,
                                            std::string_view destination_identity);

// The profile document is carried over unchanged.
Result<std::string> rebind_profile_store(std::string_view bytes, std::string_view source_identity,
                                         std::string_view destination_identity,
                                         const ProfileValueRules& rules = {});

}  // namespace tolva::local_stores
