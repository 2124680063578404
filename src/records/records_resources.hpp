#pragma once

// The records resource folder: before any records script runs, the folder "local-records" of the
// resource folder is compared with the manifest compiled into the program (every file, its size,
// permission bits and digest; no entry more, no link, no writable folder; the folder chain unchanged
// from the first check to the last), and only then is the Python runtime in it located and accepted.
//
// Every failure is "TWIN_TYPED_" followed by a code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/base/kept_digests.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::records {

// A manifest of the "local-records" folder: the JSON document {"complete", "files", "version"} and the
// program's own list of the required paths (relative, "/"-separated, sorted by byte value).
struct RecordsResourceManifest {
  std::string document;
  std::vector<std::string> required_paths;
};

// The manifest generated at build time from the folder that ships beside the program.
const RecordsResourceManifest& compiled_records_manifest();

// Where the Python runtime sits inside the resource folder.
inline constexpr std::string_view kRecordsPythonPath = "local-records/vendor/python-runtime/bin/python3.12";

// A folder opened from "/" one component at a time without following links, with the (device, inode)
// and the status of every component after "/".
struct ChannelPath {
  base::UniqueFd fd;
  std::vector<base::FileKey> chain;
  std::vector<base::FileIdentity> folders;
};

// Codes: TWIN_TYPED_CHANNEL_PATH_INVALID (relative, ".", ".." or NUL), TWIN_TYPED_RESOURCE_UNAVAILABLE.
Result<ChannelPath> open_channel_path(const std::filesystem::path& path);

// Refuses any entry under `root` that `manifest` does not account for, and any folder of the directory
// set that is not owned by root or the effective user or is writable by group or others.
// Codes: TWIN_TYPED_RESOURCE_UNAVAILABLE, TWIN_TYPED_RESOURCE_CUSTODY_INVALID,
// TWIN_TYPED_RESOURCE_EXTRA_ENTRY.
Status check_resource_directory(const std::filesystem::path& root, const RecordsResourceManifest& manifest);

// Verifies <resources>/local-records against the compiled manifest (or the given one). Reads everything
// and changes nothing; a file's digest is reused from `kept` (process-wide by default) while the file's
// identity is unchanged, and only for a file that it and its folders up to local-records put beyond the
// user's reach (src/base/kept_digests.hpp). Codes: TWIN_TYPED_RESOURCE_MANIFEST_INVALID,
// TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE, TWIN_TYPED_CHANNEL_PATH_INVALID,
// TWIN_TYPED_RESOURCE_UNAVAILABLE, TWIN_TYPED_RESOURCE_CUSTODY_INVALID, TWIN_TYPED_RESOURCE_EXTRA_ENTRY,
// TWIN_TYPED_RESOURCE_BYTES_CHANGED, TWIN_TYPED_RESOURCE_ROOT_CHANGED.
Status verify_records_resources(const std::filesystem::path& resources);
Status verify_records_resources(const std::filesystem::path& resources, const RecordsResourceManifest& manifest);
Status verify_records_resources(const std::filesystem::path& resources, const RecordsResourceManifest& manifest,
                                base::KeptDigests<base::PinDigest>& kept);

// The Python runtime and one script of the folder, opened by the check that verified them and held open,
// so that the child runs these very files: a file swapped after the check is never the one that runs.
struct VerifiedScript {
  base::UniqueFd python;       // the runtime (kRecordsPythonPath), run with execveat
  base::UniqueFd script;       // the script, handed to the child as descriptor 3
  std::filesystem::path python_path;  // the runtime's canonical path: argv[0], from which it finds its library
};

// `verify_records_resources`, then `resolve_records_python`, keeping the descriptors of the runtime and of
// `script` ("records_store.py" or "records_upgrade.py") that the check hashed. Their codes. Without
// `with_runtime` (a test's stand-in interpreter), only the script is held and the runtime is not looked for.
Result<VerifiedScript> verify_records_script(const std::filesystem::path& resources,
                                             const RecordsResourceManifest& manifest, std::string_view script,
                                             bool with_runtime = true);

// How a verified script is started: the runtime from its descriptor (or `interpreter`, a test's stand-in,
// by path), the script as /dev/fd/3, after the interpreter's own flags `flags`.
void start_verified_script(const VerifiedScript& verified, const std::optional<std::filesystem::path>& interpreter,
                           const std::vector<std::string>& flags, base::ChildSpec& spec);

// The canonical path of the Python runtime in the resource folder, accepted only as an executable regular
// file of root or the effective user, not writable by group or others, in a folder with the same rules.
// Codes: TWIN_TYPED_PYTHON_UNAVAILABLE, TWIN_TYPED_PYTHON_CUSTODY_INVALID, and those of
// `open_channel_path`.
Result<std::filesystem::path> resolve_records_python(const std::filesystem::path& resources);

}  // namespace tolva::records
