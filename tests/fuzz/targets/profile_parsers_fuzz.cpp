// The local profile's four source parsers on any text: the first byte picks the file kind, the rest is
// the file. No crash, and every candidate a taken file hands on refers into that file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/utf8.hpp"
#include "src/local_stores/profile_parsers.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;
using namespace tolva::local_stores;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKinds[] = {"csv", "ics", "json", "md"};
  const std::string_view extension = kKinds[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!base::is_valid_utf8(text)) return 0;  // the walk hands the parsers valid UTF-8 only
  const std::string relative = "f." + std::string(extension);
  bool refs_ok = true;
  AddProfileFact filer = [&](ScanContext& run, std::string_view, const Json&, const Json&, std::string_view,
                             std::string_view record_ref, std::string_view) {
    refs_ok = refs_ok && record_ref.starts_with(relative + "#");
    ++run.records_read;
  };
  ScanContext run = new_scan_context(Json::object());
  auto parser = ingest_profile_source(run, text, extension, Json::object(), std::string(64, '0'), relative, filer);
  if (parser) FUZZ_CHECK(refs_ok);
  return 0;
}
