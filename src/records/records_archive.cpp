#include "src/records/records_archive.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "src/base/child_process.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"

namespace tolva::records {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kRecordsDeadline{10};
// The reader's own nesting limit for the child's answer.
constexpr std::size_t kRecordsMaxDepth = 128;

// An existing file, links followed.
bool is_existing_file(const fs::path& path) {
  struct ::stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether a path has a parent in the sense of "drop the last component": not for "" or "/".
bool has_parent(const fs::path& path) { return !path.empty() && path.has_relative_path(); }

std::string message_for(const base::ChildError& error) {
  using base::ChildFailure;
  if (error.kind == ChildFailure::SpawnFailed) return std::string(kRecordsReaderUnavailable);
  if (error.kind == ChildFailure::NoPipe) return std::string(kRecordsNoOutputStream);
  if (error.kind == ChildFailure::OutputTooLarge) return std::string(kRecordsOutputTooLarge);
  // Exited, but the output never reached its end by the deadline, or could not be read.
  if (error.kind == ChildFailure::OutputTimeout || error.kind == ChildFailure::ReadFailed ||
      error.kind == ChildFailure::EndOfStream) {
    return std::string(kRecordsOutputTimedOut);
  }
  // Still running at the deadline, or the child could not be polled.
  return std::string(kRecordsTimedOut);
}

}  // namespace

RecordsArchive make_records_archive(const fs::path& resource_folder, const fs::path& default_store) {
  RecordsArchive archive;
  archive.script = resource_folder / "local-records" / "records_store.py";
  archive.store = records_store_folder(default_store);
  return archive;
}

fs::path records_store_folder(const fs::path& default_folder) {
  const char* value = std::getenv("TOLVA_LOCAL_RECORDS_STORE");
  return records_store_folder(default_folder, value ? std::optional<std::string>(value) : std::nullopt);
}

fs::path records_store_folder(const fs::path& default_folder, const std::optional<std::string>& override_value) {
  if (override_value && fs::path(*override_value).is_absolute()) return fs::path(*override_value);
  return default_folder;
}

bool is_record_id(std::string_view text) {
  return text.size() == 70 && text.starts_with("recc1-") && base::is_lower_hex(text.substr(6), 64);
}

Status check_records_read_bounds(std::string_view id, std::uint64_t offset, std::uint64_t limit) {
  if (!is_record_id(id) || offset > kRecordsMaxOffset || limit < kRecordsMinReadLimit ||
      limit > kRecordsMaxReadLimit) {
    return fail(kRecordsBoundsRefused);
  }
  return {};
}

Result<base::Json> list_records(const RecordsArchive& archive, std::uint64_t limit,
                                const std::optional<std::string>& after) {
  if (limit < 1 || limit > kRecordsMaxPageLimit) return fail(kRecordsPageLimitRefused);
  std::vector<std::string> action{"list", "--limit", std::to_string(limit)};
  if (after) {
    // Offset 0 and limit 4 always pass: only the cursor's form can fail here.
    if (auto ok = check_records_read_bounds(*after, 0, kRecordsMinReadLimit); !ok) return propagate(ok);
    action.insert(action.end(), {"--after", *after});
  }
  return run_records_reader(archive, action);
}

Result<base::Json> records_catalog(const RecordsArchive& archive) { return run_records_reader(archive, {"catalog"}); }

Result<base::Json> read_record(const RecordsArchive& archive, std::string_view conversation_id, std::uint64_t offset,
                               std::uint64_t limit) {
  if (auto ok = check_records_read_bounds(conversation_id, offset, limit); !ok) return propagate(ok);
  return run_records_reader(archive, {"read", "--conversation-id", std::string(conversation_id), "--offset",
                                      std::to_string(offset), "--limit", std::to_string(limit)});
}

Result<base::Json> run_records_reader(const RecordsArchive& archive, const std::vector<std::string>& action) {
  if (!is_existing_file(archive.script) || !is_existing_file(archive.store / "records.sqlite3")) {
    return fail(kRecordsUnavailable);
  }
  if (!has_parent(archive.script)) return fail(kRecordsResourcePathInvalid);
  const fs::path script_folder = archive.script.parent_path();
  if (!has_parent(script_folder)) return fail(kRecordsResourcePathInvalid);
  const fs::path resources = script_folder.parent_path();

  // The folder is verified before every child, never once for all: it may change between reads. The child
  // runs the runtime and script that this check hashed, through their descriptors.
  const RecordsResourceManifest& manifest = archive.manifest ? *archive.manifest : compiled_records_manifest();
  auto verified = verify_records_script(resources, manifest, archive.script.filename().native(),
                                        !archive.interpreter.has_value());
  if (!verified) return propagate(verified);

  base::ChildSpec spec;
  spec.args = {"--store", archive.store.native()};
  spec.args.insert(spec.args.end(), action.begin(), action.end());
  start_verified_script(*verified, archive.interpreter, {"-I", "-B"}, spec);
  spec.environment = {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  spec.new_process_group = true;
  spec.stdin_mode = base::StdioMode::Null;
  spec.stdout_mode = base::StdioMode::Pipe;
  spec.stderr_mode = base::StdioMode::Null;

  const base::Clock& clock = archive.clock ? *archive.clock : base::system_clock();
  const auto deadline = clock.monotonic_now() + kRecordsDeadline;
  // The helper kills the whole group at the deadline, also when the child has exited but something it
  // left in its group still holds the output open, and always reaps the child.
  auto run = base::run_captured(spec, kRecordsOutputLimit, clock, deadline);
  if (!run) return std::unexpected(message_for(run.error()));
  if (!run->status.success()) return fail(kRecordsHeld);

  base::ReadOptions options;
  options.duplicates = base::DuplicateKeys::last_wins;
  options.max_depth = kRecordsMaxDepth;
  auto value = base::parse_json(run->output, options);
  if (!value) return fail(kRecordsInvalidResult);
  return std::move(*value);
}

}  // namespace tolva::records
