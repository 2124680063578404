#pragma once

// Module manifests (module.json): the manifest value, its rules and the grammars the registry's other parts
// check names, versions, paths and digests by.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::constellation {

using Json = base::Json;

inline constexpr std::string_view kManifestSchema = "TOLVA_MODULE_MANIFEST_V1";
inline constexpr std::string_view kLifecycleSchema = "TOLVA_MODULE_LIFECYCLE_V1";

struct EntryPoints {
  std::string service;
  std::vector<std::string> ui;
};

// The twenty fields in their declared order. `files` maps relative module paths to pin digests and is
// ordered by the paths' bytes.
struct Manifest {
  std::string schema;
  std::string module_id;
  std::string module_version;
  std::string module_sha256;
  std::string publisher;
  EntryPoints entrypoints;
  std::vector<std::string> ui_surfaces;
  std::string service_entrypoint;
  std::string authority_effect;
  std::vector<std::string> House_reads;
  std::vector<std::string> House_writes;
  std::vector<std::string> network_hosts;
  std::vector<std::string> secrets;
  std::vector<std::string> filesystem_scope;
  std::string Mirell_access;
  std::vector<std::string> permissions;
  std::vector<std::string> dependencies;
  std::string state_schema;
  std::string lifecycle_schema;
  std::map<std::string, std::string> files;
};

// Reads a value as a `Manifest`: an object with exactly the twenty members, or an array of exactly twenty
// elements in field order; `entrypoints` likewise an object {service, ui} or a two-element array. Any other
// shape or member type answers "MANIFEST_INVALID". No member has a default.
Result<Manifest> manifest_from_value(const Json& value);

// The manifest as a JSON object with its twenty members (entry points as {service, ui}).
// "MANIFEST_INVALID" when it cannot be written as canonical JSON.
Result<Json> manifest_value(const Manifest& manifest);

// The manifest rules in their fixed order; the first failing rule's code.
Status check_manifest(const Manifest& manifest);

// Grammar checks used on their own by the catalogue, the receipts, the leases and the folder walk.
bool valid_module_id(std::string_view text);
bool valid_version(std::string_view text);
bool valid_relative_path(std::string_view text);
bool valid_network_host(std::string_view text);
bool valid_filesystem_scope(std::string_view text);
// An authority permission, compared with ASCII case ignored.
bool forbidden_permission(std::string_view text);
// No two equal entries ("MANIFEST_DUPLICATE_VALUE"), then each 1 to 256 bytes without a control
// character ("MANIFEST_INVALID").
Status check_text_list(const std::vector<std::string>& list);
// Exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);

}  // namespace tolva::constellation
