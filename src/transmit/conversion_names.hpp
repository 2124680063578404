#pragma once

// Name checks for what a mail message says about its attachments: file names that are safe to show and
// to save on any desktop system, and the two halves of a media type. Pure; callable from any thread.

#include <string_view>

namespace tolva::transmit {

// `is_safe_attachment_name`: at most 720 bytes and 180 characters; no control character, none of
// / \ : * ? < > | and the double quote; not "." or ".."; no white space at either end and no "." at the
// end; none of the invisible formatting characters; a stem (before the first ".") that is not a reserved
// device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM1-9, LPT1-9, COM/LPT with a superscript
// digit). The empty name passes: callers that need a name check for emptiness themselves.
bool is_safe_attachment_name(std::string_view name);

// `is_restricted_type_name`: non-empty, every byte an ASCII letter, digit or one of ! # $ & ^ _ . + -.
bool is_restricted_type_name(std::string_view text);

}  // namespace tolva::transmit
