/*
 * Turns replies into libmicrohttpd responses and reads what a request's head says. The checks on
 * an announced body build on the header readers: repeated lines are compared first, since a single
 * lookup yields just one value, and then the length is parsed.
 */
#include "src/shell/bridge_http.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <system_error>

namespace tolva::shell::detail {

BridgeReply refusal_answer(int status) {
  BridgeReply answer{static_cast<unsigned>(status), {}, {}};
  if (status == 403) {
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = "{\"error\":\"forbidden\"}";
  }
  return answer;
}

// The body is copied, so the reply may be destroyed as soon as this returns. Destroying the
// response drops this function's own reference only; a queued response is held by the server until
// it is sent.
MHD_Result queue(MHD_Connection* connection, const BridgeReply& answer) {
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

// Reports the length unchanged, so percent escapes stay in the text as they came.
std::size_t keep_escaped(void*, MHD_Connection*, char* text) { return std::strlen(text); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, left to right: "%2F" gives 2 * 16 + 15 = 47, a slash. An escape cut short or with
// a bad digit, such as "%4" or "%zz", is kept literally.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

bool has_header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name) != nullptr;
}

std::vector<std::string> header_lines(MHD_Connection* connection, const char* name) {
  struct Lines {
    const char* name;
    std::vector<std::string> values;
  } lines{name, {}};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* found, MHD_ValueKind, const char* key, const char* value) {
        auto& into = *static_cast<Lines*>(found);
        if (::strcasecmp(key, into.name) == 0) into.values.emplace_back(value ? value : "");
        // Goes on to the next header, so that repeated lines are all collected.
        return MHD_YES;
      },
      &lines);
  return std::move(lines.values);
}

bool announces_body(MHD_Connection* connection) {
  if (has_header(connection, "Transfer-Encoding")) return true;
  const std::string length = header(connection, "Content-Length");
  // Compared as text: only a missing or empty length, or exactly "0", means no body.
  return !length.empty() && length != "0";
}

// No value when the length cannot be known beforehand: a transfer encoding, lines that disagree,
// or text that is not wholly a number that fits, such as "12x". Without a length line it is 0.
std::optional<std::size_t> announced_length(MHD_Connection* connection) {
  if (has_header(connection, "Transfer-Encoding") || lengths_differ(connection)) return std::nullopt;
  const std::string text = header(connection, "Content-Length");
  if (text.empty()) return 0;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool lengths_differ(MHD_Connection* connection) {
  const auto lengths = header_lines(connection, "Content-Length");
  // Neighbours suffice: if all adjacent pairs match, all lines do. The comparison is textual, so
  // "5" and "05" differ.
  return std::adjacent_find(lengths.begin(), lengths.end(), std::not_equal_to<>()) != lengths.end();
}

}  // namespace tolva::shell::detail
