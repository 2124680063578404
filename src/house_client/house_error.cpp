// The House client's error text and the connection state's names.

#include "src/house_client/house_error.hpp"

namespace tolva::house {

// Turns an error into one line of text by its kind: a Refused error with detail
// "MAIL_AUTHORITY_CHANGED" reads "REFUSED: MAIL_AUTHORITY_CHANGED".
std::string HouseError::display() const {
  switch (kind) {
    case HouseErrorKind::Offline: return "HOUSE_OFFLINE: " + detail;
    case HouseErrorKind::FakeHouse: return "FAKE_HOUSE: " + detail;
    // Any detail set on a Revoked error is dropped here.
    case HouseErrorKind::Revoked: return "REVOKED";
    case HouseErrorKind::RepairRequired: return "REPAIR_REQUIRED: " + detail;
    case HouseErrorKind::Refused: return "REFUSED: " + detail;
    case HouseErrorKind::Protocol: return "PROTOCOL: " + detail;
    case HouseErrorKind::Local: return "LOCAL: " + detail;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "LOCAL: " + detail;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view conn_state_name(ConnState state) {
  switch (state) {
    case ConnState::Unpaired: return "Unpaired";
    case ConnState::Pairing: return "Pairing";
    case ConnState::Connected: return "Connected";
    case ConnState::Degraded: return "Degraded";
    case ConnState::Offline: return "Offline";
    case ConnState::Revoked: return "Revoked";
    case ConnState::RepairRequired: return "RepairRequired";
    case ConnState::FakeHouse: return "FakeHouse";
  }
  // A value outside the enumerators reads as Degraded, not as Connected.
  return "Degraded";
}

}  // namespace tolva::house
