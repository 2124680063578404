#pragma once

// The browser bridge's HTTP pieces over the server library: an answer to queue, and what a request's
// head says. Not part of the bridge's interface; none of it keeps state or takes a lock.

#include <microhttpd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::shell::detail {

// An HTTP answer to queue: status, headers and body.
struct BridgeReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A refusal or a "try again later" (503): no body, but the 403 of a wrong key says so in JSON.
BridgeReply refusal_answer(int status);

MHD_Result queue(MHD_Connection* connection, const BridgeReply& answer);

// Only the request's path is decoded, by us (percent escapes as bytes, a NUL kept as a byte that names
// no asset); the server library would hand on a C string cut at the first escaped NUL.
std::size_t keep_escaped(void*, MHD_Connection*, char* text);

int hex_digit(char c);
std::string percent_decoded(std::string_view text);

// The value of the head's `name` line, empty when it has none.
std::string header(MHD_Connection* connection, const char* name);
bool has_header(MHD_Connection* connection, const char* name);

// The values of every `name` line of the head, in order (header names are matched without regard to
// case).
std::vector<std::string> header_lines(MHD_Connection* connection, const char* name);

// Whether the request announces a body (a length above zero, or a chunked one).
bool announces_body(MHD_Connection* connection);

// The announced body length; nullopt when it is chunked, not a number, or announced twice differently.
std::optional<std::size_t> announced_length(MHD_Connection* connection);

// Content-Length lines that disagree: where the body ends, and so where the next request on the
// connection begins, could be read two ways.
bool lengths_differ(MHD_Connection* connection);

}  // namespace tolva::shell::detail
