/*
 * Locates, reads, checks and digests the file that names the House machine to reach over ssh.
 * house_transport_config_path builds the folder; read_transport_config opens the file inside it,
 * checks owner, mode and links, and confirms that nothing moved during the read. The bytes then go
 * to parse_transport_config, which accepts two JSON shapes and validates the values before
 * returning them. A missing file is a success holding an empty optional, so callers must test the
 * Result and then the optional.
 */
#include "src/house/transport_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "src/base/ascii.hpp"
#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

namespace fs = std::filesystem;
using base::Json;

namespace {

// ---------------------------------------------------------------------------------------------------
// Configuration helpers

bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path) {
    // Whole components are compared, so "a..b" passes and "a/../b" does not.
    if (part == "..") return true;
  }
  return false;
}

// Every prefix of the path, from the root down, examined without following links. A missing prefix is
// passed over (the open that follows answers "not configured"); a link or any other error is unsafe.
bool path_free_of_links(const fs::path& folder) {
  fs::path prefix = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    struct ::stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

bool same_mtime(const struct ::stat& a, const struct ::stat& b) {
  // Nanoseconds count too, since seconds alone would miss a rewrite within the same second.
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool is_house_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

using base::is_ascii_alnum;

// This order is shared: it gives the positions in the array form and the slots that
// config_from_values reads, five strings and then the port. Reordering it means changing both.
const char* const kMemberNames[] = {"schema", "house_id", "house_pubkey_b64", "ssh_host", "ssh_user", "ssh_port"};

// The six values in the file's order, from either JSON form.
std::optional<Config> config_from_values(const Json* values[6]) {
  Config config;
  std::string* texts[] = {&config.schema, &config.house_id, &config.house_pubkey_b64, &config.ssh_host,
                          &config.ssh_user};
  for (int i = 0; i < 5; ++i) {
    if (!values[i]->is_string()) return std::nullopt;
    *texts[i] = values[i]->get_ref<const std::string&>();
  }
  auto port = base::json_as_u64(*values[5]);
  // The range is tested before narrowing, as 65537 would otherwise become port 1. Zero passes here
  // and is refused by validate_transport_config.
  if (!port || *port > 65535) return std::nullopt;
  config.ssh_port = static_cast<std::uint16_t>(*port);
  return config;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Configuration

Result<fs::path> house_transport_config_path(std::string_view channel) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return house_transport_config_path(channel, env("XDG_CONFIG_HOME"), env("HOME"));
}

Result<fs::path> house_transport_config_path(std::string_view channel, const std::optional<std::string>& xdg_config_home,
                                             const std::optional<std::string>& home) {
  fs::path base;
  // An empty XDG_CONFIG_HOME counts as unset. An empty HOME gives the relative path ".config",
  // which the absolute-path test below refuses. With HOME "/home/u" and channel "lite" the result
  // is /home/u/.config/brask-tolva/native-house/lite.
  if (xdg_config_home && !xdg_config_home->empty()) {
    base = *xdg_config_home;
  } else if (home) {
    base = fs::path(*home) / ".config";
  } else {
    return fail(kHouseConfigPathRefused);
  }
  if (!base.is_absolute() || has_dot_dot(base)) return fail(kHouseConfigPathRefused);
  // The channel becomes the last path component, so only two fixed names are let through and no
  // separator or ".." can enter the path.
  if (channel != "free" && channel != "lite") return fail(kHouseConfigPathRefused);
  return base / "brask-tolva" / "native-house" / std::string(channel);
}

Result<std::optional<Config>> read_transport_config(const fs::path& folder) {
  if (!folder.is_absolute() || has_dot_dot(folder)) return fail(kHouseConfigUnsafe);
  // O_NOFOLLOW on the open below covers the last component only; links higher up have to be found
  // by this walk.
  if (!path_free_of_links(folder)) return fail(kHouseConfigUnsafe);

  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::optional<Config>{};
    return fail(kHouseConfigUnsafe);
  }
  struct ::stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) return fail(kHouseConfigUnsafe);
  // The mask includes the set-id and sticky bits, so the mode must be exactly 0700: both 0750 and
  // 01700 are refused.
  if (!S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid() || (dir_st.st_mode & 07777) != 0700) {
    return fail(kHouseConfigUnsafe);
  }

  // The file is opened relative to the descriptor just checked, so it comes from that folder even
  // if the path is renamed meanwhile.
  const std::string name(kTransportConfigFile);
  // O_NONBLOCK: a named pipe put in the file's place must not hang the reader; it fails the type check.
  base::UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<Config>{};
    return fail(kHouseConfigUnsafe);
  }
  struct ::stat before {};
  if (::fstat(file.get(), &before) != 0) return fail(kHouseConfigUnsafe);
  // A link count of 1 matters because a second hard link would let the file be reached and changed
  // under a name outside this folder.
  if (!S_ISREG(before.st_mode) || before.st_uid != dir_st.st_uid || (before.st_mode & 07777) != 0600 ||
      before.st_nlink != 1 || before.st_size < 0 || static_cast<std::size_t>(before.st_size) > kTransportConfigLimit) {
    return fail(kHouseConfigUnsafe);
  }

  auto read = base::read_within(file.get(), kTransportConfigLimit);
  if (!read) return fail(kHouseConfigUnsafe);
  const std::string bytes = std::move(*read);

  struct ::stat after {};
  if (::fstat(file.get(), &after) != 0) return fail(kHouseConfigUnsafe);
  // The size must agree three times: before the read, in the bytes received and after it. A file
  // that grows from 200 to 260 bytes meanwhile is refused instead of being parsed half old, half
  // new.
  if (after.st_size != before.st_size ||
      bytes.size() != static_cast<std::size_t>(after.st_size) || after.st_mode != before.st_mode || after.st_nlink != 1) {
    return fail(kHouseConfigUnsafe);
  }
  // The path is walked again, and the folder it now names is compared with the one opened at the
  // start, so a folder swapped during the read is noticed.
  if (!path_free_of_links(folder)) return fail(kHouseConfigUnsafe);
  struct ::stat dir_now {};
  if (::lstat(folder.c_str(), &dir_now) != 0) return fail(kHouseConfigUnsafe);
  if (S_ISLNK(dir_now.st_mode) || base::FileKey::of(dir_now) != base::FileKey::of(dir_st) ||
      dir_now.st_uid != dir_st.st_uid || dir_now.st_mode != dir_st.st_mode || after.st_uid != dir_st.st_uid ||
      !same_mtime(after, before)) {
    return fail(kHouseConfigUnsafe);
  }
  struct ::stat named {};
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail(kHouseConfigUnsafe);
  // A file moved aside and replaced keeps its own size, mode, time and link count, so the earlier
  // comparisons on the open descriptor would pass. This one asks whether the name still leads to
  // the file that was read.
  if (base::FileKey::of(named) != base::FileKey::of(after)) return fail(kHouseConfigUnsafe);

  auto config = parse_transport_config(bytes);
  if (!config) return propagate(config);
  return std::optional<Config>(std::move(*config));
}

Result<base::StoredMatch> compare_transport_config(const fs::path& folder, const Config& config) {
  auto read = read_transport_config(folder);
  // An unsafe or invalid stored file stays an error; it is not reported as Different.
  if (!read) return propagate(read);
  if (!*read) return base::StoredMatch::Absent;
  return **read == config ? base::StoredMatch::Same : base::StoredMatch::Different;
}

Result<Config> parse_transport_config(std::string_view bytes) {
  auto value = base::parse_strict_value(bytes);
  if (!value) return fail(kHouseConfigInvalid);
  const Json* values[6] = {};
  if (value->is_object()) {
    // Exactly six members plus six successful lookups of distinct names leave no room for an
    // unknown member.
    if (value->size() != 6) return fail(kHouseConfigInvalid);
    for (int i = 0; i < 6; ++i) {
      auto found = value->find(kMemberNames[i]);
      if (found == value->end()) return fail(kHouseConfigInvalid);
      values[i] = &*found;
    }
  } else if (value->is_array()) {
    if (value->size() != 6) return fail(kHouseConfigInvalid);
    for (std::size_t i = 0; i < 6; ++i) values[i] = &(*value)[i];
  } else {
    return fail(kHouseConfigInvalid);
  }
  auto config = config_from_values(values);
  if (!config) return fail(kHouseConfigInvalid);
  if (auto valid = validate_transport_config(*config); !valid) return propagate(valid);
  return *config;
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so value stays below 1000 and cannot overflow. In
    // "1234.1.1.1" the scan stops at "4", which then fails the test for a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    // A lone "0" passes, but "010" is refused: some address parsers read a leading zero as octal,
    // and the text would then mean 8 to them and 10 here.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

Status validate_transport_config(const Config& config) {
  bool ok = config.schema == kTransportConfigSchema;
  ok = ok && !config.house_id.empty() && config.house_id.size() <= 128;
  for (unsigned char c : config.house_id) ok = ok && is_house_id_char(c);
  auto key = base::base64_decode(config.house_pubkey_b64);
  ok = ok && key && key->size() == 32;
  auto host = parse_dotted_ipv4(config.ssh_host);
  ok = ok && host && is_private_ipv4(*host);
  // The emptiness test must come before the first character is read. Requiring a letter or digit
  // there also matters to ssh_tunnel_arguments, where a leading "-" would make the user@host
  // argument look like an option.
  ok = ok && !config.ssh_user.empty() && config.ssh_user.size() <= 64 &&
       is_ascii_alnum(config.ssh_user[0]);
  for (char c : config.ssh_user) ok = ok && (is_ascii_alnum(c) || c == '.' || c == '_' || c == '-');
  ok = ok && config.ssh_port != 0;
  if (!ok) return fail(kHouseConfigInvalid);
  return {};
}

std::string typed_config_digest(const Config& config) {
  // The digest is built from the typed fields, not the file's bytes, so the object and array forms
  // of the same values give the same result, whatever their spacing.
  Json value = Json::object();
  value["schema"] = config.schema;
  value["house_id"] = config.house_id;
  value["house_pubkey_b64"] = config.house_pubkey_b64;
  value["ssh_host"] = config.ssh_host;
  value["ssh_user"] = config.ssh_user;
  value["ssh_port"] = static_cast<std::uint64_t>(config.ssh_port);
  return base::json_digest(value);
}

}  // namespace tolva::house
