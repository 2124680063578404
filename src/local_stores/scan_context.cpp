/*
 * Starts the shared state of a refresh, measures its age and keeps its limit codes free of
 * duplicates.
 */
#include "src/local_stores/scan_context.hpp"

#include <algorithm>

namespace tolva::local_stores {

std::int64_t ScanContext::elapsed_seconds() const {
  // The cast drops the fraction: 9.9 seconds count as 9.
  return std::chrono::duration_cast<std::chrono::seconds>(clock->monotonic_now() - started).count();
}

ScanContext new_scan_context(Json initial_facts, const base::Clock& clock) {
  ScanContext context;
  // Only the address is kept, so `clock` must outlive the context.
  context.clock = &clock;
  context.started = clock.monotonic_now();
  context.facts = std::move(initial_facts);
  context.observed_at = std::max<std::int64_t>(0, clock.unix_seconds());
  return context;
}

void note_scan_limit(ScanContext& context, std::string_view code) {
  if (std::find(context.limits.begin(), context.limits.end(), code) == context.limits.end()) {
    context.limits.emplace_back(code);
  }
}

}  // namespace tolva::local_stores
