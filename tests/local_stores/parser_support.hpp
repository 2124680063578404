#pragma once
// A fact filer: records every candidate a parser hands on, one line each as
// "category record_ref raw-json", and counts them in records_read as the real filer would.
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/local_stores/scan_context.hpp"
#include "tests/local_stores/test_results.hpp"

namespace tolva::local_stores {

struct CandidateLog {
  std::vector<std::string> lines;

  AddProfileFact filer() {
    return [this](ScanContext& run, std::string_view category, const Json& raw, const Json&, std::string_view,
                  std::string_view record_ref, std::string_view) {
      lines.push_back(std::string(category) + " " + std::string(record_ref) + " " + base::compact_json(raw));
      ++run.records_read;
    };
  }
};

}  // namespace tolva::local_stores
