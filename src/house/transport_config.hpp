#pragma once

// The House transport's configuration: the owner places mac-house-transport-v1.json naming a household
// machine on the private network; this is where the file lives, its custody and format rules, and its
// digest. Codes are MAC_HOUSE_CONFIG_* texts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/base/stored_match.hpp"

namespace tolva::house {

inline constexpr std::string_view kHouseConfigPathRefused = "MAC_HOUSE_CONFIG_PATH_REFUSED";
inline constexpr std::string_view kHouseConfigUnsafe = "MAC_HOUSE_CONFIG_UNSAFE";
inline constexpr std::string_view kHouseConfigInvalid = "MAC_HOUSE_CONFIG_INVALID";
inline constexpr std::string_view kHouseConfigRemoved = "MAC_HOUSE_CONFIG_REMOVED";

inline constexpr std::string_view kTransportConfigFile = "mac-house-transport-v1.json";
inline constexpr std::string_view kTransportConfigSchema = "TOLVA_MAC_HOUSE_TRANSPORT_V1";
inline constexpr std::size_t kTransportConfigLimit = 4096;

// The file's typed content, members in the file's order.
struct Config {
  std::string schema;
  std::string house_id;
  std::string house_pubkey_b64;
  std::string ssh_host;
  std::string ssh_user;
  std::uint16_t ssh_port = 0;
  friend bool operator==(const Config&, const Config&) = default;
};

// The configuration folder: the configuration home (XDG_CONFIG_HOME when set and not empty, else
// HOME/.config), then "brask-tolva/native-house", then the channel word. MAC_HOUSE_CONFIG_PATH_REFUSED
// without a home, for a relative home or one with a ".." component, or a channel other than "free" and
// "lite". Nothing on disk is examined.
Result<std::filesystem::path> house_transport_config_path(std::string_view channel);
// The same rule over given environment values (nullopt: unset).
Result<std::filesystem::path> house_transport_config_path(std::string_view channel,
                                                          const std::optional<std::string>& xdg_config_home,
                                                          const std::optional<std::string>& home);

// Reads mac-house-transport-v1.json in `folder`: nothing when the folder or file does not exist, else the
// checked configuration, MAC_HOUSE_CONFIG_UNSAFE (a link on the path, wrong owner or mode, more than one
// link or 4096 bytes, a change around the read, any other file-system error) or MAC_HOUSE_CONFIG_INVALID.
// Read afresh by every caller; nothing is created or repaired.
Result<std::optional<Config>> read_transport_config(const std::filesystem::path& folder);
// The same read compared with `config`: Absent, Same (every member equal) or Different.
Result<base::StoredMatch> compare_transport_config(const std::filesystem::path& folder, const Config& config);

// The file's JSON form (an object with exactly the six members, or an array of the six values in order)
// followed by `validate_transport_config`. MAC_HOUSE_CONFIG_INVALID on any failure.
Result<Config> parse_transport_config(std::string_view bytes);

// Every rule of the configuration: schema, house id characters and length, a 32-byte House key in
// canonical padded base64, ssh_host a private dotted-decimal IPv4 address, ssh_user characters, port not 0.
Status validate_transport_config(const Config& config);

// The four numbers of a dotted-decimal IPv4 address (0 to 255, no leading zeros, signs or spaces).
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);
// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& address);

// json_digest of the six members as an object (ssh_port a number).
std::string typed_config_digest(const Config& config);

}  // namespace tolva::house
