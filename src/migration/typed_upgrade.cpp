/*
 * Runs one action of the script in a child process and turns its JSON answer into checked values.
 * Preflight, export and import all pass through run_typed_upgrade, which checks the two folders,
 * verifies the script, notes the chain of each folder, runs the child and compares the chains
 * before it hands the answer back. The three callers then accept one exact object shape each, so
 * an extra, missing or mistyped member ends as METADATA_INVALID.
 */
#include "src/migration/typed_upgrade.hpp"

#include <array>
#include <chrono>

#include "src/base/child_process.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/migration/directory_chain.hpp"
#include "src/records/records_resources.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRunLimit{120};
// Compared as whole strings, so the answer to one action cannot pass for the answer to another.
constexpr std::string_view kStatusType = "TOLVA_TYPED_RECORDS_UPGRADE_STATUS_V1";
constexpr std::string_view kExportType = "TOLVA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1";
constexpr std::string_view kImportType = "TOLVA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1";

// The refusals a script may answer with, passed on behind the prefix.
constexpr std::array<std::string_view, 11> kScriptCodes = {
    "METADATA_LIMIT",          "ARGUMENTS_INVALID",       "UPGRADE_JOB_UNSAFE",
    "CHANNEL_PATH_INVALID",    "CHANNEL_ROOT_CHANGED",    "JSONSCHEMA_UNAVAILABLE",
    "RECORDS_UPGRADE_REFUSED", "DESTINATION_STORE_UNSAFE", "EXPORT_SPOOL_ALREADY_EXISTS",
    "RECORDS_COMPONENT_UNAVAILABLE", "WINDOWS_RECORDS_WRITER_UNQUALIFIED"};

// Hands back the bare unexpected value, which lets one helper serve functions that answer a Status
// and those that answer a Result.
std::unexpected<std::string> typed(std::string_view code) {
  return std::unexpected("TWIN_TYPED_" + std::string(code));
}

Status check_one_channel_folder(const fs::path& path) {
  auto opened = records::open_channel_path(path);
  if (!opened) return typed("CHANNEL_PATH_INVALID");
  // Mode and owner are read from the open descriptor, so they belong to the folder that was opened
  // even if the path is changed meanwhile. The mode must match exactly: 0750 is refused, and so is
  // 0500.
  auto identity = base::identity_of(opened->fd.get());
  if (!identity || identity->permissions() != 0700 || identity->owner_uid != base::effective_uid()) {
    return typed("CHANNEL_PATH_INVALID");
  }
  return {};
}

bool text_is(const base::Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Equal size plus the presence of each name rules out extra members, provided the names are
// distinct: type, ok, code and a fourth member fail on 4 against 3. Callers run this first because
// they then read members by name without testing that they exist.
bool has_exactly(const base::Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (auto name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

// A non-zero exit: the script's own refusal when it answered a well-formed status object.
std::string refusal_of(std::string_view output) {
  auto parsed = base::parse_json(output);
  // An object that says ok is true contradicts the non-zero exit and is not believed, whatever its
  // code.
  if (!parsed || !has_exactly(*parsed, {"type", "ok", "code"}) || !text_is((*parsed)["type"], kStatusType) ||
      !(*parsed)["ok"].is_boolean() || (*parsed)["ok"].get<bool>() || !(*parsed)["code"].is_string()) {
    return "TWIN_TYPED_COMPONENT_REFUSED";
  }
  const auto& code = (*parsed)["code"].get_ref<const std::string&>();
  // Only listed codes are passed on, so a caller never sees free text from the child.
  // METADATA_LIMIT becomes TWIN_TYPED_METADATA_LIMIT, while an unlisted code falls through to the
  // general refusal.
  for (auto known : kScriptCodes) {
    if (code == known) return "TWIN_TYPED_" + code;
  }
  return "TWIN_TYPED_COMPONENT_REFUSED";
}

std::string child_failure_code(const base::ChildError& error) {
  using base::ChildFailure;
  // Some kinds share a code: an output over the limit looks like a failed read, and the two
  // timeouts look alike. Kinds not named here end as PROCESS_FAILED.
  switch (error.kind) {
    case ChildFailure::SpawnFailed: return "TWIN_TYPED_PYTHON_UNAVAILABLE";
    case ChildFailure::OutputTooLarge:
    case ChildFailure::ReadFailed: return "TWIN_TYPED_METADATA_LIMIT";
    case ChildFailure::Timeout:
    case ChildFailure::OutputTimeout: return "TWIN_TYPED_TIMEOUT";
    default: return "TWIN_TYPED_PROCESS_FAILED";
  }
}

// The run proper: spawn, wait, evaluate. The child is killed with its group and reaped on every
// outcome but a clean exit (run_captured never leaves it behind).
Result<base::Json> run_child(const TypedUpgradeRunner& runner, const records::VerifiedScript& verified,
                             std::string_view action,
                             const fs::path& free_app, const fs::path& lite_app,
                             std::optional<std::string_view> manifest) {
  base::ChildSpec spec;
  spec.args = {"--action", std::string(action), "--free-app", free_app.string(), "--lite-app", lite_app.string()};
  // Without a digest the option is left out altogether, not passed with an empty value.
  if (manifest) {
    spec.args.push_back("--manifest-sha256");
    spec.args.emplace_back(*manifest);
  }
  // The runtime and the script run from the descriptors that the check hashed.
  records::start_verified_script(verified, std::nullopt, {"-I", "-B", "-X", "utf8"}, spec);
  // Works together with the flags above: -I makes Python ignore its own environment variables and
  // the user's site folder, and -B keeps it from writing bytecode files.
  spec.environment = {{"PATH", "/usr/bin:/bin"}};
  spec.working_directory = "/";
  spec.new_process_group = true;
  spec.stdin_mode = base::StdioMode::Null;
  spec.stdout_mode = base::StdioMode::Pipe;
  // Error text of the child, such as a traceback, is dropped; the exit status and standard output
  // are what remains to judge the run by.
  spec.stderr_mode = base::StdioMode::Null;
  const base::Clock& clock = *runner.clock;
  // The deadline is a point on the runner's monotonic clock, not a duration: a run started at 1000
  // s must end by 1120 s.
  auto run = base::run_captured(spec, kTypedUpgradeOutputLimit, clock, clock.monotonic_now() + kRunLimit);
  if (!run) return fail(child_failure_code(run.error()));
  // A non-zero exit is read as a refusal before the output is treated as an answer. Unparsable
  // output after a clean exit is METADATA_INVALID instead.
  if (!run->status.success()) return fail(refusal_of(run->output));
  auto parsed = base::parse_json(run->output);
  if (!parsed) return typed("METADATA_INVALID");
  return std::move(*parsed);
}

}  // namespace

Status check_channel_app_paths(const fs::path& free_app, const fs::path& lite_app) {
  if (auto ok = check_one_channel_folder(free_app); !ok) return ok;
  if (auto ok = check_one_channel_folder(lite_app); !ok) return ok;
  // Ties each argument to its role, so passing the two folders in swapped order fails here before
  // a child is started.
  if (free_app.filename() != channel::kFreeBundleId || lite_app.filename() != channel::kLiteBundleId) {
    return typed("CHANNEL_PATH_INVALID");
  }
  if (!same_path_components(free_app.parent_path(), lite_app.parent_path())) return typed("CHANNEL_PATH_INVALID");
  return {};
}

Result<base::Json> run_typed_upgrade(const TypedUpgradeRunner& runner, std::string_view action,
                                     const fs::path& free_app, const fs::path& lite_app,
                                     std::optional<std::string_view> manifest_sha256) {
  if (auto ok = check_channel_app_paths(free_app, lite_app); !ok) return propagate(ok);
  const auto& manifest = runner.manifest ? *runner.manifest : records::compiled_records_manifest();
  auto verified = records::verify_records_script(runner.resources, manifest, "records_upgrade.py");
  if (!verified) return propagate(verified);

  auto free_before = records::open_channel_path(free_app);
  if (!free_before) return propagate(free_before);
  auto lite_before = records::open_channel_path(lite_app);
  if (!lite_before) return propagate(lite_before);
  // The chains are all that the comparison after the run needs; both descriptors are let go before
  // the child starts.
  const auto free_chain = std::move(free_before->chain);
  const auto lite_chain = std::move(lite_before->chain);
  free_before->fd.reset();
  lite_before->fd.reset();

  // The outcome is deliberately not tested yet. If the run times out and a folder's chain has
  // changed as well, the caller gets CHANNEL_ROOT_CHANGED, not the timeout.
  auto outcome = run_child(runner, *verified, action, free_app, lite_app, manifest_sha256);

  // Whatever the child answered, it counts only while both folders and the resources are unchanged.
  for (const auto& [path, chain] : {std::pair{&free_app, &free_chain}, std::pair{&lite_app, &lite_chain}}) {
    auto after = records::open_channel_path(*path);
    // A folder that no longer opens reports the error of opening it; CHANNEL_ROOT_CHANGED is kept
    // for one that opens with a different chain.
    if (!after) return propagate(after);
    if (after->chain != *chain) return typed("CHANNEL_ROOT_CHANGED");
  }
  if (auto ok = records::verify_records_resources(runner.resources, manifest); !ok) return propagate(ok);
  return outcome;
}

Status typed_preflight(const TypedUpgradeRunner& runner, const fs::path& free_app, const fs::path& lite_app) {
  auto answer = run_typed_upgrade(runner, "preflight", free_app, lite_app);
  if (!answer) return propagate(answer);
  const base::Json& value = *answer;
  // Both ok and code must agree: ok true with a code other than READY is refused.
  if (!has_exactly(value, {"type", "ok", "code"}) || !text_is(value["type"], kStatusType) ||
      !value["ok"].is_boolean() || !value["ok"].get<bool>() || !text_is(value["code"], "READY")) {
    return typed("METADATA_INVALID");
  }
  return {};
}

Result<TypedExport> typed_export(const TypedUpgradeRunner& runner, const fs::path& free_app,
                                 const fs::path& lite_app) {
  auto answer = run_typed_upgrade(runner, "export", free_app, lite_app);
  if (!answer) return propagate(answer);
  const base::Json& value = *answer;
  if (!has_exactly(value, {"type", "manifest_sha256", "snapshot_sha256", "records", "payload_bytes"}) ||
      !text_is(value["type"], kExportType)) {
    return typed("METADATA_INVALID");
  }
  const auto records = base::json_as_u64(value["records"]);
  const auto payload = base::json_as_u64(value["payload_bytes"]);
  // The limits are inclusive, so 10000 records pass and 10001 do not, and an export of zero
  // records is valid. The digests must have the form that typed_import later demands of its
  // argument.
  if (!records || *records > kTypedRecordsLimit || !payload || *payload > kTypedPayloadLimit ||
      !base::is_lower_hex_digest(value["manifest_sha256"]) ||
      !base::is_lower_hex_digest(value["snapshot_sha256"])) {
    return typed("METADATA_INVALID");
  }
  return TypedExport{value["manifest_sha256"].get<std::string>(), value["snapshot_sha256"].get<std::string>(),
                     *records, *payload};
}

Result<TypedImport> typed_import(const TypedUpgradeRunner& runner, const fs::path& free_app,
                                 const fs::path& lite_app, std::string_view manifest_sha256) {
  // The records phase reads this digest back from its receipt, where it tests only that the value
  // is a string, so the form is checked here.
  if (!base::is_lower_hex_digest(base::Json(std::string(manifest_sha256)))) return typed("METADATA_INVALID");
  auto answer = run_typed_upgrade(runner, "import", free_app, lite_app, manifest_sha256);
  if (!answer) return propagate(answer);
  const base::Json& value = *answer;
  // The member source_authority_imported must be present and false; an answer that says true is
  // refused even when its counts are right.
  if (!has_exactly(value, {"type", "snapshot_sha256", "imported", "existing", "source_authority_imported"}) ||
      !text_is(value["type"], kImportType) || !value["source_authority_imported"].is_boolean() ||
      value["source_authority_imported"].get<bool>()) {
    return typed("METADATA_INVALID");
  }
  const auto imported = base::json_as_u64(value["imported"]);
  const auto existing = base::json_as_u64(value["existing"]);
  // Bounds the sum without adding. The first test keeps imported within the limit, so the
  // subtraction cannot wrap: 4000 imported leave room for at most 6000 existing.
  if (!imported || !existing || *imported > kTypedRecordsLimit || *existing > kTypedRecordsLimit - *imported ||
      !base::is_lower_hex_digest(value["snapshot_sha256"])) {
    return typed("METADATA_INVALID");
  }
  return TypedImport{value["snapshot_sha256"].get<std::string>(), *imported, *existing};
}

}  // namespace tolva::migration
