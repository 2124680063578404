#pragma once

// The error of every House client operation, its result types, and the connection state shown to the page.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolva::house {

enum class HouseErrorKind { Offline, FakeHouse, Revoked, RepairRequired, Refused, Protocol, Local };

// The error of every House client operation. `detail` is empty for Revoked.
struct HouseError {
  HouseErrorKind kind = HouseErrorKind::Local;
  std::string detail;

  static HouseError offline(std::string detail) { return {HouseErrorKind::Offline, std::move(detail)}; }
  static HouseError fake_house(std::string detail) { return {HouseErrorKind::FakeHouse, std::move(detail)}; }
  static HouseError revoked() { return {HouseErrorKind::Revoked, {}}; }
  static HouseError repair_required(std::string detail) {
    return {HouseErrorKind::RepairRequired, std::move(detail)};
  }
  static HouseError refused(std::string detail) { return {HouseErrorKind::Refused, std::move(detail)}; }
  static HouseError protocol(std::string detail) { return {HouseErrorKind::Protocol, std::move(detail)}; }
  static HouseError local(std::string detail) { return {HouseErrorKind::Local, std::move(detail)}; }

  // "HOUSE_OFFLINE: ", "FAKE_HOUSE: ", "REPAIR_REQUIRED: ", "REFUSED: ", "PROTOCOL: ", "LOCAL: " + detail,
  // or "REVOKED" alone. Commands answer this text; start-up ends with it.
  std::string display() const;

  friend bool operator==(const HouseError&, const HouseError&) = default;
};

template <class T>
using HouseResult = std::expected<T, HouseError>;
using HouseStatus = std::expected<void, HouseError>;

inline std::unexpected<HouseError> house_fail(HouseError error) { return std::unexpected(std::move(error)); }

// The connection state shown to the page as `conn`.
enum class ConnState { Unpaired, Pairing, Connected, Degraded, Offline, Revoked, RepairRequired, FakeHouse };

// The state's name exactly ("Unpaired", ..., "FakeHouse"); the page reads it as a JSON string.
std::string_view conn_state_name(ConnState state);

}  // namespace tolva::house
