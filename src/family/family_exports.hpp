#pragma once

// The two local exports of the family store, built in memory from the family data and returned in the
// answer: an iCalendar text of the family events and the care hand-off document. Nothing is written.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.hpp"

namespace tolva::family {

using Json = base::Json;

// The domain of the UID lines of exported events.
inline constexpr std::string_view kCalendarUidDomain = "family.tolva.invalid";

// The calendar of data.events, every line ending CR LF and folded at 75 octets.
std::string family_calendar_ics(const Json& data);
// An iCalendar TEXT value: backslash, ";" and "," escaped, line feed as "\n", carriage return dropped.
std::string escape_ics_text(std::string_view text);
// Appends `line` folded (CR LF and one space before a character that would pass 75 octets), then CR LF.
void fold_ics_line(std::string& out, std::string_view line);
// The hand-off document: projects, events, memories, notes and interest labels, nothing else.
Json build_care_handoff(const Json& data, std::int64_t created_at);

// The answer members: {filename, content, status} and {content, filename, integrity_sha256, status}.
Json calendar_export(const Json& data);
Json mobile_export(const Json& data, std::int64_t created_at);

}  // namespace tolva::family
