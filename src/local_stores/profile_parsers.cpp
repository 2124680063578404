/*
 * Turns the text of one source file into raw profile values and hands them to add_fact, which
 * decides what is kept. ingest_profile_source screens the text for credentials, then picks a
 * parser by file extension. CSV rows and most JSON records go on through add_profile_record, which
 * maps a record's kind word to a category and splits a profile record into name and place. Each
 * parser that can refuse a file does so before its first add_fact call, so a refused file leaves
 * no facts behind in the run.
 */
#include "src/local_stores/profile_parsers.hpp"

#include <array>
#include <map>
#include <vector>

#include "src/base/utf8.hpp"
#include "src/local_stores/profile_text.hpp"

namespace tolva::local_stores {
namespace {

constexpr std::array<std::string_view, 12> kRefusedLabels = {
    "token",       "apikey",      "secret",       "api_key",        "password",      "credential",
    "private_key", "credentials", "access_token", "refresh_token", "authorization", "password_confirm",
};

// Lines split at line feeds, a carriage return just before the line feed dropped with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
}

std::string ref(std::string_view relative_path, std::string_view suffix) {
  std::string out(relative_path);
  out += suffix;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// csv-v1

using Record = std::vector<std::string>;

constexpr std::size_t kCsvFieldBytes = 4096;
// With 64 commas a record still passes and has 65 fields; the 65th comma refuses the table.
constexpr std::size_t kCsvRecordFields = 64;  // completed fields before the last one
constexpr std::size_t kCsvRecords = 2000;

// Reads character by character with two states besides plain text: inside quotes, where commas and
// line breaks are content, and after a closing quote, where only white space may precede the next
// comma or line feed. Any breach gives no table at all rather than a partial one; empty text gives
// an empty table.
std::optional<std::vector<Record>> read_csv_table(std::string_view text) {
  std::vector<Record> table;
  Record record;
  std::string field;
  bool in_quotes = false;
  bool after_quote = false;
  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
    after_quote = false;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t at = pos;
    // Moves pos past the character, so the bytes from at to pos are that character and can be
    // copied as they are. Text that does not decode refuses the table.
    auto scalar = base::next_scalar(text, pos);
    if (!scalar) return std::nullopt;
    char32_t c = *scalar;
    if (in_quotes) {
      if (c == U'"') {
        // The field "a""b" reads as a"b; pos is moved once more so that the second quote does not
        // close the field.
        if (pos < text.size() && text[pos] == '"') {
          field.push_back('"');
          ++pos;
        } else {
          in_quotes = false;
          after_quote = true;
        }
      } else {
        field.append(text.substr(at, pos - at));
      }
    } else if (c == U'\n') {
      end_field();
      table.push_back(std::move(record));
      record.clear();
      if (table.size() > kCsvRecords) return std::nullopt;
    } else if (c == U'\r') {
      // dropped outside quotes
    } else if (c == U',') {
      end_field();
      if (record.size() > kCsvRecordFields) return std::nullopt;
    } else if (c == U'"') {
      // A quote may only open a field: ab"c is refused because the field is not empty, and "" "x"
      // because of after_quote, which is needed since the field is still empty there.
      if (!field.empty() || after_quote) return std::nullopt;
      in_quotes = true;
    } else if (after_quote) {
      if (!base::is_white_space(c)) return std::nullopt;
    } else {
      field.append(text.substr(at, pos - at));
    }
    if (field.size() > kCsvFieldBytes) return std::nullopt;
  }
  if (in_quotes) return std::nullopt;
  // Takes in a last record without a line feed. Text that ends with one leaves both empty, so no
  // extra record is added.
  if (!field.empty() || !record.empty()) {
    end_field();
    table.push_back(std::move(record));
  }
  return table;
}

// The category word of a data record: its kind column, else the first present marker column.
std::string csv_category(const Json& row) {
  if (row.contains("kind")) return row["kind"].get<std::string>();
  // The order decides when several markers are present: a row with due_date and start counts as
  // payments.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMarkers = {{
      {"due_date", "payments"},
      {"start", "events"},
      {"relation", "family"},
      {"topic", "interests"},
      {"zone", "timezones"},
      {"postal", "profile"},
      {"zip", "profile"},
  }};
  for (const auto& [column, word] : kMarkers) {
    if (row.contains(std::string(column))) return std::string(word);
  }
  return "unknown";
}

bool parse_csv(ScanContext& run, std::string_view text, const Json& source, std::string_view sha,
               std::string_view relative_path, const AddProfileFact& add_fact) {
  auto table = read_csv_table(text);
  if (!table) return false;
  if (table->empty()) return true;
  const Record& header = table->front();
  for (const auto& name : header) {
    if (is_refused_label(name)) return false;
  }
  std::vector<std::string> keys;
  // Column names match whatever their case and outer white space: " Zip " becomes "zip". If two
  // names fall together, the later column's cell replaces the earlier one in the row.
  for (const auto& name : header) keys.push_back(unicode_lower(base::trim_white_space(name)));
  for (std::size_t index = 1; index < table->size(); ++index) {
    const Record& record = (*table)[index];
    // A row of the wrong width cannot be tied to its columns, so it is counted as skipped, which
    // makes last_refresh_of report PARTIAL. A blank line under a header of several columns ends up
    // here, as one empty field.
    if (record.size() != header.size()) {
      ++run.skipped;
      continue;
    }
    Json row = Json::object();
    for (std::size_t column = 0; column < keys.size(); ++column) row[keys[column]] = record[column];
    // Row numbers start at 1 with the header, so the first data record is "#row/2". They count
    // records, not lines, since a quoted field may hold line breaks.
    add_profile_record(run, csv_category(row), row, source, sha, ref(relative_path, "#row/" + std::to_string(index + 1)),
                       kCsvParser, add_fact);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// ical-v1

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Json ics_date_json(std::string_view value) {
  auto date = ics_date_value(value);
  return date ? Json(*date) : Json(nullptr);
}

void parse_ical(ScanContext& run, std::string_view text, const Json& source, std::string_view sha,
                std::string_view relative_path, const AddProfileFact& add_fact) {
  std::optional<Json> event;
  std::uint64_t closed = 0;
  for (std::string_view line : split_lines(text)) {
    std::string_view trimmed = base::trim_white_space(line);
    if (trimmed == "BEGIN:VEVENT") {
      event = Json::object();
      continue;
    }
    if (trimmed == "END:VEVENT") {
      if (!event) continue;
      // Only closed events are numbered, so the first reference is "#event/1"; an event still open
      // at the end of the text is not filed.
      ++closed;
      add_fact(run, "events", *event, source, sha, ref(relative_path, "#event/" + std::to_string(closed)),
               kIcalParser);
      event.reset();
      continue;
    }
    if (!event) continue;
    // Uses the untrimmed line and exact names, so a continuation line, which starts with white
    // space, is not mistaken for a property. The first colon splits, and later ones stay in the
    // value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (name == "SUMMARY") {
      (*event)["title"] = replace_all(replace_all(std::string(value), "\\,", ","), "\\;", ";");
    } else if (name == "DTSTART") {
      (*event)["start"] = ics_date_json(value);
    } else if (name == "DTEND") {
      (*event)["end"] = ics_date_json(value);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// json-v1

bool parse_json_export(ScanContext& run, std::string_view text, const Json& source, std::string_view sha,
                       std::string_view relative_path, const AddProfileFact& add_fact) {
  auto value = base::parse_json(text, {.duplicates = base::DuplicateKeys::last_wins, .max_depth = kJsonExportDepth});
  if (!value) return false;
  if (has_refused_key(*value)) return false;
  auto kind_of = [](const Json& item) -> std::optional<std::string> {
    const Json& kind = base::member_or_null(item, "kind");
    if (!kind.is_string()) return std::nullopt;
    return kind.get<std::string>();
  };
  // Elements without a string kind are passed over without counting as skipped, but they keep
  // their place in the numbering: if only the third has one, its reference is "#/2".
  if (value->is_array()) {
    for (std::size_t i = 0; i < value->size(); ++i) {
      const Json& element = (*value)[i];
      if (auto kind = kind_of(element)) {
        add_profile_record(run, *kind, element, source, sha, ref(relative_path, "#/" + std::to_string(i)),
                           kJsonParser, add_fact);
      }
    }
    return true;
  }
  // A kind at the top makes the whole object a single record, and its lists are then not read.
  if (auto kind = kind_of(*value)) {
    add_profile_record(run, *kind, *value, source, sha, ref(relative_path, "#/"), kJsonParser, add_fact);
    return true;
  }
  if (const Json& profile = base::member_or_null(*value, "profile"); profile.is_object()) {
    add_profile_record(run, "profile", profile, source, sha, ref(relative_path, "#/profile"), kJsonParser, add_fact);
  }
  // Filed after the profile object: with add_profile_fact, which keeps the first place it accepts,
  // a usable place in profile wins over this one.
  if (const Json& place = base::member_or_null(*value, "place"); place.is_object()) {
    add_fact(run, "place", place, source, sha, ref(relative_path, "#/place"), kJsonParser);
  }
  for (std::string_view key : {"family", "interests", "payments", "events", "projects", "timezones"}) {
    const Json& list = base::member_or_null(*value, key);
    if (!list.is_array()) continue;
    for (std::size_t j = 0; j < list.size(); ++j) {
      add_profile_record(run, key, list[j], source, sha,
                         ref(relative_path, "#/" + std::string(key) + "/" + std::to_string(j)), kJsonParser, add_fact);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// labeled-text-v1

std::vector<std::string_view> split_parts(std::string_view value) {
  // Gives at least one part, so index 0 is valid even for an empty value; "a||b" gives three, the
  // middle one empty.
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = value.find('|', pos);
    if (end == std::string_view::npos) {
      parts.push_back(base::trim_white_space(value.substr(pos)));
      return parts;
    }
    parts.push_back(base::trim_white_space(value.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// The fallback is for a missing part only. "Rent | 2030-05-01" has no third part and gets it, but
// a closing '|' makes an empty third part, which is kept as "".
Json part_or(const std::vector<std::string_view>& parts, std::size_t index, Json fallback) {
  return index < parts.size() ? Json(std::string(parts[index])) : fallback;
}

bool parse_labeled_text(ScanContext& run, std::string_view text, const Json& source, std::string_view sha,
                        std::string_view relative_path, const AddProfileFact& add_fact) {
  // Postal code, label and country may stand on separate lines, so they are gathered here and
  // filed once at the end; a repeated line replaces the earlier value.
  Json place = {{"country", ""}, {"postal", ""}, {"label", ""}};
  struct Found {
    std::string category;
    Json value;
    std::string record_ref;
  };
  // Candidates are held until the whole file is read: a refused label on a later line refuses all.
  std::vector<Found> found;
  std::size_t number = 0;
  for (std::string_view raw_line : split_lines(text)) {
    ++number;
    std::string_view line = base::trim_white_space(raw_line);
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = base::trim_white_space(line);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view label_text = base::trim_white_space(line.substr(0, colon));
    if (is_refused_label(label_text)) return false;
    const std::string label = unicode_lower(label_text);
    const std::string_view value = base::trim_white_space(line.substr(colon + 1));
    const auto parts = split_parts(value);
    const std::size_t n = parts.size();
    const std::string line_ref = ref(relative_path, "#line/" + std::to_string(number));
    auto p = [&](std::size_t i) { return std::string(parts[i]); };
    if (label == "my name" || label == "owner name") {
      found.push_back({"name", std::string(value), line_ref});
    } else if (label == "zip" || label == "zip code" || label == "postal" || label == "postal code") {
      place["postal"] = std::string(value);
    } else if (label == "place" || label == "location") {
      place["label"] = std::string(value);
    } else if (label == "country") {
      place["country"] = std::string(value);
    } else if (label == "family" && n == 2) {
      found.push_back({"family", {{"name", p(0)}, {"relation", p(1)}}, line_ref});
    } else if (label == "interest") {
      found.push_back({"interests", {{"topic", p(0)}, {"label", n >= 2 ? p(1) : p(0)}}, line_ref});
    } else if (label == "timezone") {
      found.push_back({"timezones", {{"zone", p(0)}, {"country", part_or(parts, 1, "")}, {"label", part_or(parts, 2, "")}},
                       line_ref});
    } else if (label == "event" && n >= 2) {
      found.push_back({"events", {{"title", p(0)}, {"start", p(1)}, {"end", part_or(parts, 2, nullptr)}}, line_ref});
    } else if (label == "payment" && n >= 2) {
      found.push_back({"payments",
                       {{"title", p(0)},
                        {"due_date", p(1)},
                        {"amount", part_or(parts, 2, nullptr)},
                        {"currency", part_or(parts, 3, nullptr)}},
                       line_ref});
    } else if (label == "project") {
      found.push_back({"projects",
                       {{"title", p(0)}, {"next_step", part_or(parts, 1, "")}, {"status", part_or(parts, 2, "IDEA")}},
                       line_ref});
    }
  }
  for (const auto& candidate : found) {
    add_fact(run, candidate.category, candidate.value, source, sha, candidate.record_ref, kLabeledTextParser);
  }
  add_fact(run, "place", place, source, sha, ref(relative_path, "#place"), kLabeledTextParser);
  return true;
}

}  // namespace

// Compares whole labels, not parts of them: " API_KEY " is refused, "token count" is not.
bool is_refused_label(std::string_view label) {
  const std::string lowered = unicode_lower(base::trim_white_space(label));
  for (std::string_view refused : kRefusedLabels) {
    if (lowered == refused) return true;
  }
  return false;
}

bool has_refused_key(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_refused_label(key) || has_refused_key(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (has_refused_key(element)) return true;
    }
  }
  return false;
}

std::optional<std::string> ics_date_value(std::string_view text) {
  // The sizes and cuts below count bytes, so non-ASCII text is turned away first.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (text.size() == 8) {
    std::string date = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                       std::string(text.substr(6, 2));
    if (is_calendar_date(date)) return date;
    return std::nullopt;
  }
  // Takes UTC times only: "20300501T093000Z" becomes "2030-05-01T09:30:00Z", while a time without
  // the final Z is 15 characters long and gives no value.
  if (text.size() == 16 && text[8] == 'T' && text[15] == 'Z') {
    std::string time = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                       std::string(text.substr(6, 2)) + "T" + std::string(text.substr(9, 2)) + ":" +
                       std::string(text.substr(11, 2)) + ":" + std::string(text.substr(13, 2)) + "Z";
    if (is_date_or_utc_time(time)) return time;
  }
  return std::nullopt;
}

void add_profile_record(ScanContext& run, std::string_view word, const Json& raw, const Json& source,
                        std::string_view file_sha256, const std::string& record_ref, std::string_view parser,
                        const AddProfileFact& add_fact) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPlurals = {{
      {"event", "events"},
      {"payment", "payments"},
      {"project", "projects"},
      {"interest", "interests"},
      {"timezone", "timezones"},
  }};
  for (const auto& [singular, plural] : kPlurals) {
    if (word == singular) {
      add_fact(run, plural, raw, source, file_sha256, record_ref, parser);
      return;
    }
  }
  // Words outside the table go on as they are, plurals and csv_category's "unknown" included, so
  // add_fact has to cope with any word a file supplies.
  if (word != "profile") {
    add_fact(run, word, raw, source, file_sha256, record_ref, parser);
    return;
  }
  // Tells an absent member from one that is null or empty. For a raw value that is not an object
  // each lookup finds nothing, so no name is filed and the place gets its defaults.
  auto member = [&](std::string_view key) -> const Json* {
    if (!raw.is_object()) return nullptr;
    auto it = raw.find(std::string(key));
    return it == raw.end() ? nullptr : &*it;
  };
  // Presence decides, not content: an empty postal still hides a filled zip.
  auto first_of = [&](std::string_view a, std::string_view b, Json fallback) {
    if (const Json* found = member(a)) return *found;
    if (const Json* found = member(b)) return *found;
    return fallback;
  };
  const Json* name = member("name");
  if (name == nullptr) name = member("owner_name");
  // The suffix extends the record's reference, as in "#row/2/name", so the '#' that
  // provenance_matches looks for keeps its position.
  if (name != nullptr) add_fact(run, "name", *name, source, file_sha256, record_ref + "/name", parser);
  const Json* country = member("country");
  Json place = {{"country", country ? *country : Json(nullptr)},
                {"postal", first_of("postal", "zip", "")},
                {"label", first_of("location", "label", "")}};
  add_fact(run, "place", place, source, file_sha256, record_ref + "/place", parser);
}

// Returns the parser's name, or nothing if the file was refused or its extension has no parser. It
// is the same name the facts were given, and provenance_matches demands that name in the source's
// observation.
std::optional<std::string> ingest_profile_source(ScanContext& run, std::string_view text,
                                                 std::string_view extension, const Json& source,
                                                 std::string_view file_sha256, std::string_view relative_path,
                                                 const AddProfileFact& add_fact) {
  // Comes before the choice of parser, so it covers each file type, including calendar files,
  // whose parser refuses nothing itself.
  if (looks_like_credential(text)) return std::nullopt;
  if (extension == "csv") {
    if (!parse_csv(run, text, source, file_sha256, relative_path, add_fact)) return std::nullopt;
    return std::string(kCsvParser);
  }
  if (extension == "ics") {
    parse_ical(run, text, source, file_sha256, relative_path, add_fact);
    return std::string(kIcalParser);
  }
  if (extension == "json") {
    if (!parse_json_export(run, text, source, file_sha256, relative_path, add_fact)) return std::nullopt;
    return std::string(kJsonParser);
  }
  if (extension == "md" || extension == "txt") {
    if (!parse_labeled_text(run, text, source, file_sha256, relative_path, add_fact)) return std::nullopt;
    return std::string(kLabeledTextParser);
  }
  return std::nullopt;
}

}  // namespace tolva::local_stores
