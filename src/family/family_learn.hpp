#pragma once

// Interest learning from the House's mail orbit: the admitted mail facts are recorded in the family data,
// everything inferred from an earlier scope is dropped when the scope changes, and newsletter-like
// messages yield interests, projects and memories through a built-in topic table.

#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/family/family_store.hpp"

namespace tolva::family {

// Checks the orbit, records its messages and infers from them; one write (generation + 1). Answers
// {"data": ..., "ok": true} or a code; a failure writes nothing.
Result<Json> learn_family_from_mail(const std::filesystem::path& root, std::string_view binding, const Json& orbit,
                                    const FamilyEnv& env = {});

// json_digest of [scope, source_account, id, message].
std::string mail_message_digest(std::string_view scope, std::string_view source_account, std::string_view id,
                                const Json& message);

// Removes what was inferred from mail: mail provenance inside the owner's interests, inferred interests,
// MAIL_INTEREST memories and projects.
void drop_mail_inferred_records(Json& data);

bool has_mail_provenance(const Json& provenance, std::string_view message_id, std::string_view account_id);
bool is_topic_suppressed(const Json& data, std::string_view topic);

// The text lowered for keyword matching (every scalar through the C library's lower-case mapping).
std::string family_lower(std::string_view text);

}  // namespace tolva::family
