#pragma once

// The routing wire's two embedded JSON Schema documents, the registry that holds them, and the validator
// that checks a value against one named definition of the adapter document.
//
// The validator knows exactly the keywords the two documents use: $ref (which replaces its whole schema
// object; chains are followed), type, const, enum, allOf, anyOf, oneOf, if/then (no else), minimum,
// minLength/maxLength (in code points), the two patterns of the documents, format date-time, items,
// required, properties and additionalProperties false. Any other pattern or format fails, so a schema
// edit that needs more cannot pass silently. Nesting of schemas and references is limited to 64.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

// The documents' registry keys. The adapter's carries the shell word ("desktop").
inline constexpr std::string_view kAdapterSchemaId = "urn:brask:tolva:desktop-house-routing-consent-adapter:v1.2";
inline constexpr std::string_view kSendReceiptsSchemaId = "urn:brask:tolva:route-send-receipts:v1.2";

// The embedded texts.
std::string_view adapter_schema_text();
std::string_view send_receipts_schema_text();

// Parsed documents by $id.
using SchemaRegistry = std::map<std::string, base::Json, std::less<>>;

// The two embedded documents, parsed on first use (safe when several threads ask at once) and never
// changed afterwards. A text that does not parse or lacks a string $id stops the program.
const SchemaRegistry& schema_registry();

// Checks `value` against `schema`. "#..." references resolve in `root`; "ID#..." ones in the document of
// `registry` under ID. True when the value passes.
bool schema_accepts(const SchemaRegistry& registry, const base::Json& root, const base::Json& schema,
                    const base::Json& value);

// `validate_definition`: checks `value` against the adapter definition `name`. Fails with
// "RC_SCHEMA_MISMATCH:" + name (also for an unknown name), or "RC_SCHEMA_UNRESOLVED:adapter" /
// "RC_SCHEMA_UNRESOLVED:send" when a document is missing from the registry.
Status validate_definition(std::string_view name, const base::Json& value);

}  // namespace tolva::house
