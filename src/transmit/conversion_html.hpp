#pragma once

// The plain-text rendering of an HTML mail body. A single left-to-right pass over the text: it never
// runs a script, loads a resource or follows a link, and its cost is linear in the input. Block elements
// become line breaks, the content of head, script, style and template elements is dropped, tags and their
// attributes never reach the output, and a few character references are resolved.

#include <string>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::transmit {

// `html_to_text`: the text, trimmed of white space at both ends. "TRANSMIT_LOCAL_GMAIL_BODY_UNSUPPORTED"
// for an unterminated comment, a "<" without its ">" and an element still skipped at the end;
// "TRANSMIT_LOCAL_GMAIL_BODY_TOO_LARGE" when the output would pass 262,144 bytes.
Result<std::string> html_to_text(std::string_view html);

}  // namespace tolva::transmit
