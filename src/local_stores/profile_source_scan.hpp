#pragma once

// The file-system side of the local profile: checking a path the owner chose and turning it into a
// source record, and the bounded walk of a source during a refresh that hands each readable text file to
// the parsers and records one observation per file they take.
//
// Files chosen by the owner are outside input: every open is relative to a held folder, never follows a
// link and never blocks (a named pipe or a device is refused, not opened for reading); every file read is
// bounded and its identity compared before and after. Failures are "LOCAL_PROFILE_" + PATH_INVALID,
// PRIVATE_SOURCE_REFUSED, SOURCE_UNAVAILABLE, UNSAFE_SOURCE, FORMAT_UNSUPPORTED or SOURCE_CHANGED; limits
// are noted in the `ScanContext` and end the walk early without failing it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/local_stores/scan_context.hpp"

namespace tolva::local_stores {

inline constexpr std::size_t kSourcePathLimit = 4096;
inline constexpr std::uint64_t kSourceFileLimit = 2'097'152;
inline constexpr std::uint64_t kScanEntryLimit = 4096;
inline constexpr std::uint64_t kScanDepthLimit = 8;
inline constexpr std::uint64_t kScanFilesLimit = 256;
inline constexpr std::uint64_t kScanBytesLimit = 16'777'216;
inline constexpr std::int64_t kScanSecondsLimit = 9;  // reached when more whole seconds have passed
inline constexpr std::size_t kRecordRefLimit = 1800;
inline constexpr std::size_t kSourceLabelChars = 160;

// `is_private_profile_name`: a name (one path component) that starts with ".", is or starts with one of
// the private names followed by ".", or ends with a key or database extension.
bool is_private_profile_name(std::string_view name);

// `profile_file_kind`: the lower-cased extension when it is md, csv, txt, ics or json.
std::optional<std::string> profile_file_kind(std::string_view name);

// `source_binding`: {"dev", "ino", "uid"} of a status.
Json source_binding(const base::FileIdentity& identity);

// `scan_profile_source`: the source record for a chosen path (select_source).
Result<Json> scan_profile_source(std::string_view path);

// `refresh_profile_source`: re-opens the source, proves its binding, walks it and proves its identity
// again. Observations are appended to `source["observations"]`; the parsers' candidates go to `add_fact`.
Status refresh_profile_source(Json& source, ScanContext& context, const AddProfileFact& add_fact);

}  // namespace tolva::local_stores
