#pragma once

// Opening the sign-in address in the owner's default browser: xdg-open, found on PATH, started with an
// argument vector (never a shell) and the program's environment.

#include <string_view>

#include "src/base/result.hpp"

namespace tolva::gmail {

// `open_authorization_url`: check_authorization_url, then xdg-open with the address as its one argument.
// A missing xdg-open, a failed start and a non-zero exit answer "Google account setup could not be
// opened.". An opener still running after two seconds has handed the address on: it is left to finish
// and reaped by a thread of its own.
Status open_authorization_url(std::string_view url);

}  // namespace tolva::gmail
