#include "src/family/family_exports.hpp"

#include <algorithm>

#include "src/base/digest.hpp"

namespace tolva::family {

namespace {

std::string text_member(const Json& record, std::string_view key) {
  const Json& value = base::member_or_null(record, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A date of the family store as an iCalendar UTC time: 2025-03-01T09:30:00Z gives 20250301T093000Z.
std::string ics_time(const std::string& date) {
  std::string out;
  for (char c : date) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

// The length of the UTF-8 character starting with `lead`.
std::size_t char_octets(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

Json member_copy(const Json& record, std::string_view key) { return base::member_or_null(record, key); }

}  // namespace

std::string escape_ics_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

void fold_ics_line(std::string& out, std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t octets = std::min(char_octets(static_cast<unsigned char>(line[i])), line.size() - i);
    if (count + octets > 75) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line.substr(i, octets));
    count += octets;
    i += octets;
  }
  out += "\r\n";
}

std::string family_calendar_ics(const Json& data) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brask//Tolva Local Calendar//EN\r\nCALSCALE:GREGORIAN\r\n";
  for (const Json& event : base::member_or_null(data, "events")) {
    out += "BEGIN:VEVENT\r\n";
    // The id goes in escaped too: an id holding a line break or ";" must not start a calendar line of its
    // own or end the value early.
    fold_ics_line(out, "UID:" + escape_ics_text(text_member(event, "id")) + "@" + std::string(kCalendarUidDomain));
    fold_ics_line(out, "DTSTART:" + escape_ics_text(ics_time(text_member(event, "start"))));
    fold_ics_line(out, "DTEND:" + escape_ics_text(ics_time(text_member(event, "end"))));
    fold_ics_line(out, "SUMMARY:" + escape_ics_text(text_member(event, "title")));
    fold_ics_line(out, "DESCRIPTION:" + escape_ics_text(text_member(event, "notes")));
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

Json build_care_handoff(const Json& data, std::int64_t created_at) {
  Json interests = Json::array();
  for (const Json& interest : base::member_or_null(data, "interests")) {
    interests.push_back(Json{{"label", member_copy(interest, "label")}, {"status", member_copy(interest, "status")}});
  }
  Json memories = Json::array();
  for (const Json& memory : base::member_or_null(data, "memories")) {
    memories.push_back(Json{{"text", member_copy(memory, "text")}, {"title", member_copy(memory, "title")}});
  }
  return Json{{"authority", "NONE"},
              {"created_at", created_at},
              {"delivery", "MANUAL_PRIVATE_HANDOFF"},
              {"events", member_copy(data, "events")},
              {"generation", member_copy(data, "generation")},
              {"interests", std::move(interests)},
              {"memories", std::move(memories)},
              {"notes", member_copy(data, "mobile")},
              {"projects", member_copy(data, "projects")},
              {"schema", "brask.tolva.care-handoff.v1"}};
}

Json calendar_export(const Json& data) {
  return Json{{"content", family_calendar_ics(data)}, {"filename", "tolva-calendar.ics"}, {"status", "LOCAL_EXPORT"}};
}

Json mobile_export(const Json& data, std::int64_t created_at) {
  std::string content = base::compact_json(build_care_handoff(data, created_at));
  std::string integrity = base::digest(content);
  return Json{{"content", std::move(content)},
              {"filename", "tolva-care-handoff.json"},
              {"integrity_sha256", std::move(integrity)},
              {"status", "LOCAL_EXPORT"}};
}

}  // namespace tolva::family
