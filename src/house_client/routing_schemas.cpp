/*
 * Interprets a subset of JSON Schema over two embedded documents. validate_definition picks a
 * definition by name from the adapter document and hands it to Checker, which follows references,
 * applies the keywords and recurses into sub-schemas and into the value. The documents are parsed
 * once, on first use, into a registry keyed by their $id that is not changed afterwards, so
 * pointers taken into it stay good. A keyword that Checker does not read has no effect, whereas a
 * pattern or format it does not know refuses the string.
 */
#include "src/house_client/routing_schemas.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/base/ascii.hpp"
#include "src/base/rfc3339.hpp"
#include "src/base/utf8.hpp"

namespace tolva::house {
namespace {

using base::Json;

// Schemas nested deeper than this (references counted) fail.
constexpr int kDeepestSchema = 64;

// These texts are looked up, not run: matches_pattern compares a schema's pattern with them byte
// for byte, so a changed pattern in a schema needs the same change here and in its matcher.
constexpr std::string_view kSha256Pattern = "^[0-9a-f]{64}$";
constexpr std::string_view kUtcPattern = R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?Z$)";

using base::is_ascii_digit;

bool matches_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS, optionally "." and 1 to 9 digits, then "Z" (by bytes).
bool matches_utc(std::string_view text) {
  const std::size_t n = text.size();
  // The length test comes first: it keeps n - 1 and the fixed positions up to 18 inside the text.
  if (n < 20 || text[n - 1] != 'Z') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_ascii_digit(text[i])) return false;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return false;
  if (n == 20) return true;
  // From 22 bytes (one fraction digit) to 30 (nine), the digits fill positions 20 to n - 2. A
  // length of 21 would be a dot with no digit.
  if (n < 22 || n > 30 || text[19] != '.') return false;
  for (std::size_t i = 20; i + 1 < n; ++i) {
    if (!is_ascii_digit(text[i])) return false;
  }
  return true;
}

bool matches_pattern(std::string_view pattern, std::string_view text) {
  if (pattern == kSha256Pattern) return matches_sha256(text);
  if (pattern == kUtcPattern) return matches_utc(text);
  return false;
}

bool has_type(const Json& value, std::string_view name) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "number") return value.is_number();
  if (name == "integer") return base::is_json_integer(value);
  if (name == "string") return value.is_string();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  return false;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// RFC 6901: "" is the whole document; otherwise "/"-separated tokens with ~1 for "/" and ~0 for "~".
const Json* resolve_pointer(const Json& document, std::string_view pointer) {
  const Json* at = &document;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    // One left-to-right pass, so an unescaped character is not read again: ~01 gives ~1, not a
    // slash. A lone ~ makes the pointer invalid.
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token.push_back(pointer[i]);
      } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token.push_back(pointer[++i] == '0' ? '~' : '/');
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      at = member(*at, token);
      if (at == nullptr) return nullptr;
    } else if (at->is_array()) {
      // An array index has no leading zeros, so 01 is refused while 0 is fine. At most 18 digits
      // keep the sum below within 64 bits.
      if (token.empty() || (token.size() > 1 && token[0] == '0') || token.size() > 18) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        if (!is_ascii_digit(c)) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return at;
    pos = end + 1;
  }
}

// Holds a reference to the registry, which must outlive it. root is passed along with each
// sub-schema because a reference beginning with # is resolved in the document that contains it.
class Checker {
 public:
  explicit Checker(const SchemaRegistry& registry) : registry_(registry) {}

  bool check(const Json* root, const Json* schema, const Json& value, int depth) const {
    if (depth > kDeepestSchema) return false;
    // References: each hop counts as one level; the target replaces the whole schema object.
    while (true) {
      // Counting hops stops a reference that leads back to itself: from depth 0, 64 hops are
      // followed and the next fails.
      ++depth;
      const Json* ref = member(*schema, "$ref");
      if (ref == nullptr || !ref->is_string()) break;
      const std::string_view text = ref->get_ref<const std::string&>();
      const std::size_t hash = text.find('#');
      if (hash == std::string_view::npos) return false;
      // Text before # names another document by its $id and makes it the root for everything
      // below; with nothing before #, the current root stays.
      if (hash > 0) {
        auto document = registry_.find(text.substr(0, hash));
        if (document == registry_.end()) return false;
        root = &document->second;
      }
      const Json* target = resolve_pointer(*root, text.substr(hash + 1));
      if (target == nullptr || depth > kDeepestSchema) return false;
      schema = target;
    }
    return check_keywords(*root, *schema, value, depth);
  }

 private:
  // Each keyword present has to pass: first those for a value of whatever type, then those of its
  // own type. Sub-schemas receive the depth already reached, so nesting in the schema, references
  // and nesting in the value draw on the same limit of 64.
  bool check_keywords(const Json& root, const Json& schema, const Json& value, int depth) const {
    if (const Json* type = member(schema, "type")) {
      if (type->is_string()) {
        if (!has_type(value, type->get_ref<const std::string&>())) return false;
      } else if (type->is_array()) {
        bool any = false;
        for (const Json& name : *type) any = any || (name.is_string() && has_type(value, name.get_ref<const std::string&>()));
        if (!any) return false;
      } else {
        return false;
      }
    }
    if (const Json* constant = member(schema, "const"); constant && !base::json_equal(value, *constant)) return false;
    if (const Json* choices = member(schema, "enum"); choices && choices->is_array()) {
      bool any = false;
      for (const Json& choice : *choices) any = any || base::json_equal(value, choice);
      if (!any) return false;
    }
    if (const Json* all = member(schema, "allOf"); all && all->is_array()) {
      for (const Json& sub : *all) {
        if (!check(&root, &sub, value, depth)) return false;
      }
    }
    if (const Json* some = member(schema, "anyOf"); some && some->is_array()) {
      bool any = false;
      for (const Json& sub : *some) {
        if (check(&root, &sub, value, depth)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    if (const Json* one = member(schema, "oneOf"); one && one->is_array()) {
      int passed = 0;
      // oneOf has to count on past the first match, since a second one makes the value fail.
      for (const Json& sub : *one) passed += check(&root, &sub, value, depth) ? 1 : 0;
      if (passed != 1) return false;
    }
    if (const Json* condition = member(schema, "if")) {
      // A value that does not meet the condition is not a failure; then simply does not apply.
      if (check(&root, condition, value, depth)) {
        if (const Json* then = member(schema, "then"); then && !check(&root, then, value, depth)) return false;
      }
    }
    if (value.is_number()) return check_number(schema, value);
    if (value.is_string()) return check_string(schema, value.get_ref<const std::string&>());
    if (value.is_array()) return check_array(root, schema, value, depth);
    if (value.is_object()) return check_object(root, schema, value, depth);
    return true;
  }

  static double as_double(const Json& number) {
    // The unsigned test comes first because is_number_integer is also true for unsigned numbers,
    // and 18446744073709551615 read as int64_t would turn into -1.
    if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
    if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
    return number.get<double>();
  }

  static bool check_number(const Json& schema, const Json& value) {
    const Json* minimum = member(schema, "minimum");
    return minimum == nullptr || !minimum->is_number() || as_double(value) >= as_double(*minimum);
  }

  static bool check_string(const Json& schema, const std::string& text) {
    const Json* min_length = member(schema, "minLength");
    const Json* max_length = member(schema, "maxLength");
    const auto min = min_length ? base::json_as_u64(*min_length) : std::nullopt;
    const auto max = max_length ? base::json_as_u64(*max_length) : std::nullopt;
    // Length is counted only if a limit is set; text that scalar_count cannot count is then
    // refused.
    if (min || max) {
      auto length = base::scalar_count(text);
      if (!length) return false;
      if (min && *length < *min) return false;
      if (max && *length > *max) return false;
    }
    if (const Json* pattern = member(schema, "pattern"); pattern && pattern->is_string()) {
      if (!matches_pattern(pattern->get_ref<const std::string&>(), text)) return false;
    }
    if (const Json* format = member(schema, "format"); format && format->is_string()) {
      // date-time is the one format known here; a schema naming another refuses each string.
      if (*format != "date-time" || !base::parse_rfc3339(text)) return false;
    }
    return true;
  }

  bool check_array(const Json& root, const Json& schema, const Json& value, int depth) const {
    const Json* items = member(schema, "items");
    if (items == nullptr) return true;
    for (const Json& element : value) {
      if (!check(&root, items, element, depth)) return false;
    }
    return true;
  }

  bool check_object(const Json& root, const Json& schema, const Json& value, int depth) const {
    if (const Json* required = member(schema, "required"); required && required->is_array()) {
      for (const Json& name : *required) {
        // Presence is enough: a member that is null still counts as there.
        if (!name.is_string() || !value.contains(name.get_ref<const std::string&>())) return false;
      }
    }
    const Json* properties = member(schema, "properties");
    if (properties == nullptr || !properties->is_object()) return true;
    const Json* additional = member(schema, "additionalProperties");
    const bool closed = additional && additional->is_boolean() && !additional->get<bool>();
    if (closed) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!properties->contains(it.key())) return false;
      }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      const Json* sub = member(*properties, it.key());
      if (sub != nullptr && !check(&root, sub, it.value(), depth)) return false;
    }
    return true;
  }

  const SchemaRegistry& registry_;
};

// The texts are built into the program, so this means a broken build rather than bad input, and
// the process ends.
[[noreturn]] void registry_broken(std::string_view what) {
  std::fprintf(stderr, "embedded routing schema is broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

SchemaRegistry build_registry() {
  SchemaRegistry registry;
  for (std::string_view text : {adapter_schema_text(), send_receipts_schema_text()}) {
    auto document = base::parse_strict_value(text);
    if (!document) registry_broken("text does not parse");
    const Json* id = member(*document, "$id");
    if (id == nullptr || !id->is_string()) registry_broken("no string $id");
    // id points into the document, so the key is copied out before the document is moved into the
    // map.
    std::string key = id->get<std::string>();
    registry.emplace(std::move(key), std::move(*document));
  }
  return registry;
}

}  // namespace

const SchemaRegistry& schema_registry() {
  // Built by the first call; the language makes concurrent first calls wait for that one
  // initialization.
  static const SchemaRegistry registry = build_registry();
  return registry;
}

bool schema_accepts(const SchemaRegistry& registry, const Json& root, const Json& schema, const Json& value) {
  return Checker(registry).check(&root, &schema, value, 0);
}

// Answers RC_SCHEMA_MISMATCH plus the name, for example RC_SCHEMA_MISMATCH:route, for a refused
// value and also for a name the adapter does not define.
Status validate_definition(std::string_view name, const Json& value) {
  const SchemaRegistry& registry = schema_registry();
  auto adapter = registry.find(kAdapterSchemaId);
  // Both documents are required up front, even for a definition that does not refer to the second.
  // One whose $id differs from the constant shows up here, not in build_registry.
  if (adapter == registry.end()) return fail("RC_SCHEMA_UNRESOLVED:adapter");
  if (registry.find(kSendReceiptsSchemaId) == registry.end()) return fail("RC_SCHEMA_UNRESOLVED:send");
  const std::string mismatch = "RC_SCHEMA_MISMATCH:" + std::string(name);
  const Json* definitions = member(adapter->second, "$defs");
  const Json* definition = definitions ? member(*definitions, name) : nullptr;
  if (definition == nullptr || definition->is_null()) return fail(mismatch);
  if (!schema_accepts(registry, adapter->second, *definition, value)) return fail(mismatch);
  return {};
}

}  // namespace tolva::house
