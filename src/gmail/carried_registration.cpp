/*
 * Hands out the registration bytes compiled into the program as a sized view, without copying
 * them.
 */
#include <cstddef>
#include <string_view>

#include "src/gmail/registration.hpp"

namespace tolva::gmail {

namespace {
#include "gmail_carried_registration.inc"
}  // namespace

std::string_view carried_registration() {
  return std::string_view(reinterpret_cast<const char*>(kCarriedRegistrationBytes), kCarriedRegistrationSize);
}

}  // namespace tolva::gmail
