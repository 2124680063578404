#pragma once

// `ScanContext`: the state of one refresh of the local profile, shared by the source walk and the
// parsers. Its counters and limits accumulate over all sources of the refresh.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"

namespace tolva::local_stores {

using base::Json;

struct ScanContext {
  std::vector<std::string> limits;  // each code at most once, in the order first reached
  std::chrono::steady_clock::time_point started;
  Json facts;                       // read and changed only by the parsers' fact filer
  std::int64_t observed_at = 0;     // whole Unix seconds at the start of the refresh
  std::uint64_t files_read = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t entries_seen = 0;
  std::uint64_t records_read = 0;  // changed only by the fact filer
  std::uint64_t skipped = 0;
  const base::Clock* clock = &base::system_clock();

  // Whole seconds since `started` on `clock`.
  std::int64_t elapsed_seconds() const;
};

// `new_scan_context`: empty limits, zero counters, started now, observed_at the wall clock's whole Unix
// seconds (0 before 1970), facts the parser's initial value.
ScanContext new_scan_context(Json initial_facts, const base::Clock& clock = base::system_clock());

// `note_scan_limit`: appends `code` unless it is already there.
void note_scan_limit(ScanContext& context, std::string_view code);

// One candidate value found by a parser, filed by the local profile's fact rules (`add_profile_fact`):
// (run, category word, raw value, source record, file sha256, record_ref, parser id).
using AddProfileFact = std::function<void(ScanContext& run, std::string_view category, const Json& raw,
                                          const Json& source, std::string_view file_sha256,
                                          std::string_view record_ref, std::string_view parser)>;

}  // namespace tolva::local_stores
