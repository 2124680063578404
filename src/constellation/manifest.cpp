// Module manifest: the record, its reading from a JSON value, the identifier grammars and the manifest rules.

#include <algorithm>
#include <array>
#include <set>

#include "src/base/ascii.hpp"
#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/constellation/manifest.hpp"

namespace tolva::constellation {
namespace {

// Turns a JSON value into a Manifest and back, and judges the record by fixed rules.
// manifest_from_value settles shape only: the number of fields, their names or positions, and
// their types. check_manifest then judges content with the grammars for identifiers, versions,
// paths, hosts and scopes, so a record that was merely read may still hold unacceptable text.
// manifest_value goes the other way and gives the object form, whichever form was read. Nothing is
// remembered between calls, and refusals come back as codes.
constexpr std::size_t kManifestFields = 20;
constexpr std::size_t kListEntryLimit = 256;

// Gives one part more than there are separators, keeping empty ones: "a..b" split at '.' is "a",
// "", "b", and empty text is one empty part. Callers rely on this to refuse doubled or trailing
// separators and to use front() freely. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// A plain ASCII range test, independent of the locale; bytes of multi-byte UTF-8 characters fail
// it, so the grammars built on it admit ASCII only.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
using base::is_ascii_digit;
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// 1 to 256 bytes without a control character (publisher, state schema, list entries).
bool valid_short_text(std::string_view text) {
  return !text.empty() && text.size() <= kListEntryLimit && !base::contains_control(text);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so 'S' (83) becomes 83 - 65 + 97 = 115, 's'. Other bytes, dots
    // included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// --- reading a value as a Manifest -------------------------------------------------------------------------

std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::optional<std::vector<std::string>> texts_of(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    // One element that is not a string refuses the whole list. An empty array is a valid empty
    // list, distinct from nullopt.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get_ref<const std::string&>());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> files_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().get_ref<const std::string&>());
  }
  return out;
}

std::optional<EntryPoints> entrypoints_of(const Json& value) {
  const Json* service = nullptr;
  const Json* ui = nullptr;
  if (value.is_object()) {
    // Exactly two members with both names found leaves no room for an unknown one.
    if (value.size() != 2) return std::nullopt;
    auto s = value.find("service");
    auto u = value.find("ui");
    if (s == value.end() || u == value.end()) return std::nullopt;
    service = &*s;
    ui = &*u;
  } else if (value.is_array()) {
    // The array form goes by position: the service text first, then the list of UI paths.
    if (value.size() != 2) return std::nullopt;
    service = &value[0];
    ui = &value[1];
  } else {
    return std::nullopt;
  }
  auto service_text = text_of(*service);
  auto ui_texts = texts_of(*ui);
  if (!service_text || !ui_texts) return std::nullopt;
  return EntryPoints{std::move(*service_text), std::move(*ui_texts)};
}

// The order is a contract: an entry's index is its position in the array form and the number
// manifest_from_value uses to read it, such as 5 for entrypoints and 19 for files. Moving a name
// means changing those numbers too.
constexpr std::array<std::string_view, kManifestFields> kFieldNames = {
    "schema",           "module_id",        "module_version",     "module_sha256", "publisher",
    "entrypoints",      "ui_surfaces",      "service_entrypoint", "authority_effect", "House_reads",
    "House_writes",     "network_hosts",    "secrets",            "filesystem_scope", "Mirell_access",
    "permissions",      "dependencies",     "state_schema",       "lifecycle_schema", "files"};

// The members in field order, from either the object or the array form.
std::optional<std::array<const Json*, kManifestFields>> manifest_members(const Json& value) {
  std::array<const Json*, kManifestFields> members{};
  if (value.is_object()) {
    // The count and the lookups together demand exactly the known names. With "author" in place of
    // "publisher" the count is still 20, but the lookup fails. The returned pointers refer into
    // value, which must outlive them.
    if (value.size() != kManifestFields) return std::nullopt;
    for (std::size_t i = 0; i < kManifestFields; ++i) {
      auto it = value.find(std::string(kFieldNames[i]));
      if (it == value.end()) return std::nullopt;
      members[i] = &*it;
    }
    return members;
  }
  if (value.is_array()) {
    if (value.size() != kManifestFields) return std::nullopt;
    for (std::size_t i = 0; i < kManifestFields; ++i) members[i] = &value[i];
    return members;
  }
  return std::nullopt;
}

}  // namespace

Result<Manifest> manifest_from_value(const Json& value) {
  auto members = manifest_members(value);
  if (!members) return fail("MANIFEST_INVALID");
  const auto& m = *members;
  Manifest out;
  // The readers below clear this flag instead of returning, so a wrong type in one field does not
  // stop the others from being read. The single test at the end keeps a partly filled record from
  // reaching the caller.
  bool ok = true;
  auto text = [&](std::size_t i, std::string& field) {
    auto t = text_of(*m[i]);
    if (!t) ok = false;
    else field = std::move(*t);
  };
  auto list = [&](std::size_t i, std::vector<std::string>& field) {
    auto t = texts_of(*m[i]);
    if (!t) ok = false;
    else field = std::move(*t);
  };
  text(0, out.schema);
  text(1, out.module_id);
  text(2, out.module_version);
  text(3, out.module_sha256);
  text(4, out.publisher);
  if (auto e = entrypoints_of(*m[5])) out.entrypoints = std::move(*e);
  else ok = false;
  list(6, out.ui_surfaces);
  text(7, out.service_entrypoint);
  text(8, out.authority_effect);
  list(9, out.House_reads);
  list(10, out.House_writes);
  list(11, out.network_hosts);
  list(12, out.secrets);
  list(13, out.filesystem_scope);
  text(14, out.Mirell_access);
  list(15, out.permissions);
  list(16, out.dependencies);
  text(17, out.state_schema);
  text(18, out.lifecycle_schema);
  if (auto f = files_of(*m[19])) out.files = std::move(*f);
  else ok = false;
  if (!ok) return fail("MANIFEST_INVALID");
  return out;
}

Result<Json> manifest_value(const Manifest& manifest) {
  // Made an object explicitly so that a manifest without files renders as {} and not as null.
  auto files = Json::object();
  for (const auto& [path, digest] : manifest.files) files[path] = digest;
  Json value = {
      {"schema", manifest.schema},
      {"module_id", manifest.module_id},
      {"module_version", manifest.module_version},
      {"module_sha256", manifest.module_sha256},
      {"publisher", manifest.publisher},
      {"entrypoints", Json{{"service", manifest.entrypoints.service}, {"ui", manifest.entrypoints.ui}}},
      {"ui_surfaces", manifest.ui_surfaces},
      {"service_entrypoint", manifest.service_entrypoint},
      {"authority_effect", manifest.authority_effect},
      {"House_reads", manifest.House_reads},
      {"House_writes", manifest.House_writes},
      {"network_hosts", manifest.network_hosts},
      {"secrets", manifest.secrets},
      {"filesystem_scope", manifest.filesystem_scope},
      {"Mirell_access", manifest.Mirell_access},
      {"permissions", manifest.permissions},
      {"dependencies", manifest.dependencies},
      {"state_schema", manifest.state_schema},
      {"lifecycle_schema", manifest.lifecycle_schema},
      {"files", std::move(files)},
  };
  // The canonical text is dropped; only whether it can be made matters. Registry::list answers a
  // refusal here by failing the whole listing.
  if (!base::canonical_json(value)) return fail("MANIFEST_INVALID");
  return value;
}

// --- grammars --------------------------------------------------------------------------------------------

bool valid_module_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || !is_lower(text.front())) return false;
  for (char c : text) {
    if (!is_lower(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Together with the required leading lower-case letter, this rules out empty segments, so the
  // reserved-name tests below compare real names.
  if (text.find("..") != std::string_view::npos || text.back() == '.') return false;

  auto segments = split(text, '.');
  // A leading "tolva" is skipped as a prefix, so "tolva.notes" is judged from "notes". Only one is
  // skipped: "tolva.tolva" is refused by the reserved list.
  std::size_t first = 0;
  if (segments.front() == "tolva") first = 1;
  if (first == segments.size()) return false;  // "tolva" alone
  // These are refused in any judged position, as whole segments: "notes.signer" fails,
  // "notes.signers" passes.
  static constexpr std::array<std::string_view, 7> kReservedSegments = {
      "admission", "kestrelox", "mirell", "signer", "tolva", "house", "vorsk"};
  // These are refused only as the first judged segment: "memory.notes" and "tolva.memory" fail,
  // "notes.memory" passes.
  static constexpr std::array<std::string_view, 4> kReservedFirst = {"identity", "memory", "self", "core"};
  for (std::size_t i = first; i < segments.size(); ++i) {
    if (std::ranges::find(kReservedSegments, segments[i]) != kReservedSegments.end()) return false;
  }
  return std::ranges::find(kReservedFirst, segments[first]) == kReservedFirst.end();
}

bool valid_version(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 3) return false;
  for (auto part : parts) {
    // Needed before the digit test, which an empty part would pass, as in "1..0".
    if (part.empty()) return false;
    if (!std::ranges::all_of(part, is_ascii_digit)) return false;
    // Each number has one spelling: "1.0.0" passes, "1.02.0" does not. The digits are never
    // converted, so a long number cannot overflow.
    if (part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

bool valid_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 512 || text.front() == '/') return false;
  if (text.find('\\') != std::string_view::npos) return false;
  for (auto segment : split(text, '/')) {
    // The empty test refuses "a//b" and a trailing slash. Dots are refused only as a whole segment
    // "." or "..", so "a..b" and ".config" remain valid names.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      if (!is_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '-') return false;
    }
  }
  return true;
}

bool valid_network_host(std::string_view text) {
  if (text.size() > 253) return false;
  for (auto label : split(text, '.')) {
    // Empty text needs no test of its own, since it splits into one empty label. The same test
    // refuses a trailing dot, and the character test below refuses ports, wildcards and capitals.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_lower(c) && !is_ascii_digit(c) && c != '-') return false;
    }
  }
  return true;
}

bool valid_filesystem_scope(std::string_view text) {
  constexpr std::string_view kRoot = "$XDG_DATA_HOME";
  if (text == kRoot) return true;
  // The root has 14 characters, so the byte at index 14 must be '/' and the tail starts at 15.
  // "$XDG_DATA_HOMEX" fails here, while "$XDG_DATA_HOME/" fails below because its tail is empty.
  // The variable is matched as text and not expanded.
  if (!text.starts_with(kRoot) || text.size() <= kRoot.size() || text[kRoot.size()] != '/') return false;
  return valid_relative_path(text.substr(kRoot.size() + 1));
}

bool forbidden_permission(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kAuthority = {
      "sign", "admit", "execute", "approve", "signer.use", "house.commit", "mirell.submit",
      "tolva.identity", "admission.write"};
  // The whole text must match, whatever its case: "Sign" is forbidden, "signature" is not.
  return std::ranges::any_of(kAuthority, [&](std::string_view p) { return ascii_equal_ignoring_case(text, p); });
}

Status check_text_list(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  for (const auto& entry : list) {
    // Repeats are sought through the whole list before any entry's text is judged, so a list of
    // two empty strings is reported as a duplicate and not as invalid. An empty list passes both
    // loops.
    if (!seen.insert(entry).second) return fail("MANIFEST_DUPLICATE_VALUE");
  }
  for (const auto& entry : list) {
    if (!valid_short_text(entry)) return fail("MANIFEST_INVALID");
  }
  return {};
}

// 64 hex digits are the 32 bytes of a SHA-256. Capitals are refused, so equal digests are equal
// strings and can be compared directly.
bool is_digest_text(std::string_view text) { return base::is_lower_hex(text, 64); }

// --- the rules -------------------------------------------------------------------------------------------

Status check_manifest(const Manifest& m) {
  // The rules run in a fixed order, so a manifest that breaks several is always refused with the same code.
  // Identity and schema texts.
  if (m.schema != kManifestSchema || !valid_module_id(m.module_id) || !valid_version(m.module_version) ||
      !valid_short_text(m.publisher) || !valid_short_text(m.state_schema) ||
      m.lifecycle_schema != kLifecycleSchema) {
    return fail("MANIFEST_INVALID");
  }
  // Digests.
  if (!is_digest_text(m.module_sha256)) return fail("MODULE_HASH_INVALID");
  for (const auto& [path, digest] : m.files) {
    if (!is_digest_text(digest)) return fail("MODULE_HASH_INVALID");
  }
  // Authority.
  if (m.authority_effect != "NONE" || m.Mirell_access != "NONE") return fail("MODULE_AUTHORITY_FORBIDDEN");
  // Capabilities.
  if (!m.House_reads.empty() || !m.House_writes.empty() || !m.secrets.empty()) {
    return fail("MODULE_CAPABILITY_FORBIDDEN");
  }
  // List rules, one list after another in this order.
  for (const auto* list : {&m.ui_surfaces, &m.network_hosts, &m.filesystem_scope, &m.permissions,
                           &m.dependencies, &m.entrypoints.ui}) {
    // The first list that fails decides the code. The secrets and House lists are absent here
    // because they are already known to be empty.
    if (auto checked = check_text_list(*list); !checked) return checked;
  }
  // Authority permissions.
  if (std::ranges::any_of(m.permissions, forbidden_permission)) {
    return fail("MODULE_AUTHORITY_PERMISSION_FORBIDDEN");
  }
  // Paths.
  if (!m.service_entrypoint.empty() && !valid_relative_path(m.service_entrypoint)) {
    return fail("MODULE_PATH_INVALID");
  }
  for (const auto& [path, digest] : m.files) {
    // The manifest may not list itself; load_manifest adds "module.json" to the expected file set
    // on its own.
    if (!valid_relative_path(path) || path == "module.json") return fail("MODULE_PATH_INVALID");
  }
  // Judged before the lookup in files, so "../page" is reported as an invalid path and not as an
  // undeclared entry point.
  if (!std::ranges::all_of(m.entrypoints.ui, valid_relative_path)) return fail("MODULE_PATH_INVALID");
  // Entry points declared.
  if (m.entrypoints.service != m.service_entrypoint) return fail("MODULE_ENTRYPOINT_UNDECLARED");
  // files names what load_manifest hashes, so an entry point has to be among its keys to have its
  // bytes verified.
  if (!m.service_entrypoint.empty() && !m.files.contains(m.service_entrypoint)) {
    return fail("MODULE_ENTRYPOINT_UNDECLARED");
  }
  // A module needs a service or at least one UI path; either alone is enough.
  if (m.service_entrypoint.empty() && m.entrypoints.ui.empty()) return fail("MODULE_ENTRYPOINT_UNDECLARED");
  for (const auto& ui : m.entrypoints.ui) {
    if (!m.files.contains(ui)) return fail("MODULE_ENTRYPOINT_UNDECLARED");
  }
  // Dependencies.
  for (const auto& dependency : m.dependencies) {
    // Only a direct dependency on itself can be seen from one manifest. Longer loops are found by
    // check_dependencies, which follows the other manifests.
    if (!valid_module_id(dependency) || dependency == m.module_id) return fail("MODULE_DEPENDENCY_INVALID");
  }
  // Network hosts.
  if (!std::ranges::all_of(m.network_hosts, valid_network_host)) return fail("MODULE_NETWORK_HOST_INVALID");
  // Filesystem scope.
  if (!std::ranges::all_of(m.filesystem_scope, valid_filesystem_scope)) {
    return fail("MODULE_FILESYSTEM_SCOPE_INVALID");
  }
  return {};
}

}  // namespace tolva::constellation
