/*
 * Screens a routing command's input in two stages: first the member names against a table kept per
 * command, then the values by a check picked by the command name. A check returns nothing when it
 * passes and an error at its first failure, so the order of the tests decides which error the
 * caller sees. The table is built on first use and only read afterwards.
 */
#include "src/routing/command_parse.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "src/house_client/routing_schemas.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

using Check = std::optional<RoutingError>;

// Lists the members a command may carry, not the ones it must carry; required members are enforced
// by the value checks. The transparent comparator lets a string_view be looked up without building
// a string.
const std::map<std::string, std::vector<std::string>, std::less<>>& members_by_command() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"tolva_routing_state_get", {"thread_id"}},
      {"tolva_routing_consent_set", {"choice", "expected_route", "clear_override", "thread_id"}},
      {"tolva_routing_consent_revoke", {"scope", "expected_route", "thread_id"}},
      {"tolva_turn_send", {"thread_id", "client_message_id", "payload"}},
      {"tolva_turn_status_get", {"turn_id"}},
      {"tolva_brain_rotate", {"target_brain"}},
      {"tolva_session_end", {"reason"}},
  };
  return table;
}

RoutingError invalid(std::string message) { return {"INVALID_INPUT", std::move(message), false, false}; }

constexpr std::string_view kStableThread = "THIS_THREAD requires a stable thread id.";
constexpr std::string_view kClearOnlyOverride = "Clear applies only to a turn override.";

// Unicode scalar values of a UTF-8 text (the reader accepts only well-formed text).
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For the two bytes C3 A9 the
  // first counts and the second does not, which gives one character.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool has(const Json& input, std::string_view key) { return input.find(std::string(key)) != input.end(); }

// The limit is 1 to 256 characters, not bytes: 256 two-byte letters take 512 bytes and still pass.
// A missing member, a non-string and an empty string get the same error.
Check identifier(const Json& input, std::string_view key) {
  const Json& value = member_or_null(input, key);
  if (value.is_string()) {
    const std::size_t n = characters(value.get_ref<const std::string&>());
    if (n >= 1 && n <= 256) return std::nullopt;
  }
  return invalid("A required routing identifier is missing or invalid.");
}

// Only a truly absent member is excused; an explicit null counts as present and is refused.
Check optional_identifier(const Json& input, std::string_view key) {
  return has(input, key) ? identifier(input, key) : std::nullopt;
}

Check route(const Json& input) {
  if (house::validate_definition("route", member_or_null(input, "expected_route"))) return std::nullopt;
  return RoutingError{"INVALID_ROUTE", "Review the current model route before choosing consent.", false, false};
}

// The word "current" is a well-formed identifier, so it needs its own refusal where consent is
// tied to one particular thread.
Check stable_thread(const Json& input) {
  if (auto bad = identifier(input, "thread_id")) return bad;
  if (member_or_null(input, "thread_id") == "current") return invalid(std::string(kStableThread));
  return std::nullopt;
}

// After ONCE, FOREVER and THIS_THREAD: clearing is for the ONCE override only, and a choice that arms
// or records consent names the route the owner reviewed.
Check clear_check(const Json& input, const std::string& choice) {
  if (has(input, "clear_override")) {
    // Only the literal true is accepted, so sending false is refused rather than read as "do not
    // clear". With THIS_THREAD or FOREVER, any clear_override fails here.
    if (member_or_null(input, "clear_override") != Json(true) || choice != "ONCE") {
      return invalid(std::string(kClearOnlyOverride));
    }
    // Clearing may leave the route out or send null, but a route that is given must still be
    // valid.
    if (!member_or_null(input, "expected_route").is_null()) return route(input);
    return std::nullopt;
  }
  return route(input);
}

Check consent_set(const Json& input) {
  if (auto bad = optional_identifier(input, "thread_id")) return bad;
  const Json& choice_value = member_or_null(input, "choice");
  // The string test must precede get_ref, which throws on a value of another type.
  if (!choice_value.is_string()) return invalid("Choose a consent scope.");
  const std::string& choice = choice_value.get_ref<const std::string&>();
  if (choice == "ONCE" || choice == "FOREVER") return clear_check(input, choice);
  if (choice == "THIS_THREAD") {
    if (auto bad = stable_thread(input)) return bad;
    return clear_check(input, choice);
  }
  // This choice needs no route and also accepts a true clear_override, so it does not go through
  // clear_check, which would demand both ONCE for clearing and a route otherwise.
  if (choice == "LOCAL_PRIVATE") {
    if (has(input, "clear_override") && member_or_null(input, "clear_override") != Json(true)) {
      return invalid(std::string(kClearOnlyOverride));
    }
    if (!member_or_null(input, "expected_route").is_null()) return route(input);
    return std::nullopt;
  }
  return invalid("Unknown consent choice.");
}

Check consent_revoke(const Json& input) {
  if (auto bad = optional_identifier(input, "thread_id")) return bad;
  const Json& scope = member_or_null(input, "scope");
  // A missing or non-string scope compares unequal to both words and is refused here without a
  // separate type test.
  if (scope != "FOREVER" && scope != "THIS_THREAD") return invalid("Revocation requires a standing consent scope.");
  if (scope == "THIS_THREAD") {
    if (auto bad = stable_thread(input)) return bad;
  }
  return route(input);
}

Check turn_send(const Json& input) {
  if (auto bad = identifier(input, "thread_id")) return bad;
  if (auto bad = identifier(input, "client_message_id")) return bad;
  const Json& payload = member_or_null(input, "payload");
  // Only the empty string is refused; a payload of spaces passes, and no upper length is applied
  // here.
  if (!payload.is_string() || payload.get_ref<const std::string&>().empty()) {
    return invalid("A turn needs a nonempty text payload.");
  }
  return std::nullopt;
}

}  // namespace

std::optional<RoutingError> parse_routing_command(std::string_view command, const Json& input) {
  if (!input.is_object()) return invalid("Routing input must be an object.");
  const auto& table = members_by_command();
  auto row = table.find(command);
  static const std::vector<std::string> kNone;
  // An unknown command gets an empty list, so any member it carries is reported as an unaccepted
  // field. Only with an empty object does it reach the "Unknown routing command." error at the
  // end.
  const std::vector<std::string>& allowed = row == table.end() ? kNone : row->second;
  for (const auto& [key, value] : input.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return invalid("Routing input contains fields this command does not accept.");
    }
  }
  if (command == "tolva_turn_send") return turn_send(input);
  if (command == "tolva_session_end") {
    if (member_or_null(input, "reason") == "END_SESSION") return std::nullopt;
    return RoutingError{"UI_MAY_ONLY_REQUEST_END_SESSION", "The app may request End session only.", false, false};
  }
  if (command == "tolva_brain_rotate") {
    const Json& target = member_or_null(input, "target_brain");
    if (target == "SOL" || target == "SONNET_5_5") return std::nullopt;
    return invalid("Unknown target brain.");
  }
  if (command == "tolva_turn_status_get") return identifier(input, "turn_id");
  if (command == "tolva_routing_state_get") return optional_identifier(input, "thread_id");
  if (command == "tolva_routing_consent_set") return consent_set(input);
  if (command == "tolva_routing_consent_revoke") return consent_revoke(input);
  return invalid("Unknown routing command.");
}

}  // namespace tolva::routing
