#pragma once

// The local profile's source parsers: one file's text in, candidate values out to the fact filer.
// "csv-v1" reads tables, "ical-v1" calendar events, "json-v1" JSON exports and "labeled-text-v1" lines
// of a label, a colon and a value in md and txt files. A parser takes a whole file (answering its id) or
// refuses it whole (answering nothing); the caller then drops the working copy of the context it gave,
// so a file refused half-way leaves nothing behind. Parsers read nothing but the text and keep no state.

#include <optional>
#include <string>
#include <string_view>

#include "src/local_stores/scan_context.hpp"

namespace tolva::local_stores {

inline constexpr std::string_view kCsvParser = "csv-v1";
inline constexpr std::string_view kIcalParser = "ical-v1";
inline constexpr std::string_view kJsonParser = "json-v1";
inline constexpr std::string_view kLabeledTextParser = "labeled-text-v1";

// The JSON exports are read with at most this many arrays and objects open at once.
inline constexpr std::size_t kJsonExportDepth = 64;

// `ingest_profile_source`: refuses credential-like text, then hands the text to the parser of its
// lower-case extension ("md", "txt", "csv", "ics", "json"). `text` must be valid UTF-8.
std::optional<std::string> ingest_profile_source(ScanContext& run, std::string_view text,
                                                 std::string_view extension, const Json& source,
                                                 std::string_view file_sha256, std::string_view relative_path,
                                                 const AddProfileFact& add_fact);

// `add_profile_record`: maps the singular words (event, payment, project, interest, timezone) to their
// plural categories and splits "profile" into a name and a place candidate; other words pass unchanged.
void add_profile_record(ScanContext& run, std::string_view word, const Json& raw, const Json& source,
                        std::string_view file_sha256, const std::string& record_ref, std::string_view parser,
                        const AddProfileFact& add_fact);

// `is_refused_label`: trimmed and lower-cased, one of the twelve secret-bearing words.
bool is_refused_label(std::string_view label);
// `has_refused_key`: some object at any depth has a refused key.
bool has_refused_key(const Json& value);
// `ics_date_value`: YYYYMMDD as YYYY-MM-DD, YYYYMMDDTHHMMSSZ as YYYY-MM-DDTHH:MM:SSZ, when valid.
std::optional<std::string> ics_date_value(std::string_view text);

}  // namespace tolva::local_stores
