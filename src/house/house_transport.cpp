/*
 * Keeps the local address bound to the one House named in a private configuration file, either
 * because a House already answers there or through an ssh child that forwards the port. The
 * tunnel, the digest of the configuration it was made for and the pairing hold live together in
 * TransportState, under the transport lock. start_transport binds from a snapshot of the store and
 * then makes the signed calls, checking the binding around them; the monitor repeats it, with
 * health checks in between. The file is read again at each decision, and code that needs both
 * locks takes the House lock first.
 */
#include "src/house/house_transport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/private_fs.hpp"
#include "platform/network_probe.hpp"

namespace tolva {

namespace fs = std::filesystem;
using base::Json;

namespace {

// ---------------------------------------------------------------------------------------------------
// Configuration helpers

std::unexpected<std::string> unsafe() { return fail(std::string(kMacHouseConfigUnsafe)); }
std::unexpected<std::string> invalid() { return fail(std::string(kMacHouseConfigInvalid)); }

// Compares whole components, so a folder named "a..b" passes while "/a/../b" does not.
bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Every prefix of the path, from the root down, examined without following links. A missing prefix is
// passed over (the open that follows answers "not configured"); a link or any other error is unsafe.
bool path_free_of_links(const fs::path& folder) {
  fs::path prefix = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    // A trailing slash gives an empty last component. Appending it would turn the prefix into
    // "dir/", and lstat follows a link when its name ends in a slash, so the link test would miss
    // it.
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

// The nanoseconds count too, so a rewrite within the same second is still noticed.
bool same_mtime(const struct ::stat& a, const struct ::stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Plain ASCII ranges, independent of the locale; a byte of a multi-byte character is refused.
bool is_house_id_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// This order is shared: parse_transport_config fills slot i from name i, and config_from_values
// takes slots 0 to 4 as texts and slot 5 as the port. The array form of the file carries no names
// and depends on the order alone, so a reorder here changes what such files mean.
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
  // The range is checked before narrowing, since 65558 would otherwise turn into port 22. A port
  // of 0 passes here and is refused by validate_transport_config.
  if (!port || *port > 65535) return std::nullopt;
  config.ssh_port = static_cast<std::uint16_t>(*port);
  return config;
}

// ---------------------------------------------------------------------------------------------------
// Tunnel helpers

std::uint32_t own_euid() { return static_cast<std::uint32_t>(::geteuid()); }
std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A setting in the environment object wins, also when it is false; the variable is looked at only
// without one, and nothing but "1" turns the diagnostics on.
bool diagnostics_on(const TransportEnv& env) {
  if (env.diagnostics) return *env.diagnostics;
  const char* value = std::getenv("TOLVA_MAC_HOUSE_DIAGNOSTICS");
  return value != nullptr && std::string_view(value) == "1";
}

// 16 fixed characters, 32 hexadecimal digits and the newline make 49 bytes. The digits are drawn
// anew for each tunnel, so only an echo of this session's own input can match the line.
std::string readiness_line(base::RandomSource& random) {
  return "TOLVA_MAC_HOUSE_" + base::hex_encode(random.bytes(16)) + "\n";
}

// Whether a House answers on the local House address: one TCP connection, closed at once.
bool local_house_answers(const TransportEnv& env) {
  std::int32_t reason = -1;
  const std::string port = std::to_string(env.local_port);
  return platform::network_probe(env.local_host.c_str(), port.c_str(), &reason,
                                 env.timings.local_connect_timeout) == platform::kProbeReady;
}

// ---------------------------------------------------------------------------------------------------
// Transport helpers

bool gate_open(const std::atomic<bool>& stop, const CoreSetup& core_setup) {
  // The acquire load pairs with the release store in MacHouseSupervisor::stop. The flag is read
  // first, so a stopping monitor does not go on to ask for the setup state.
  return !stop.load(std::memory_order_acquire) && core_setup_complete(core_setup);
}

bool bound_to(const TransportState& state, const std::string& digest) {
  return state.bound_config_digest && *state.bound_config_digest == digest;
}

// The start step shared by the monitor's attempt and the per-request starts: dispose of any old tunnel;
// a House answering on the local address binds directly, otherwise a fresh tunnel does. The configuration
// and the caller's permission are asked again after the slow part, since they may have changed meanwhile.
Status bind_fresh(TransportState& state, const Config& config, const std::string& digest,
                  const std::function<bool()>& still_allowed) {
  // The old tunnel goes first: if it still listened on the local port, the probe below could take
  // it for a local House, and the new ssh could not bind that port.
  state.tunnel.reset();
  if (local_house_answers(state.env)) {
    if (transport_config_unchanged(state, config) && still_allowed()) {
      state.bound_config_digest = digest;
      return {};
    }
    unbind_transport(state);
    return fail(std::string(kMacHouseStartChanged));
  }
  auto tunnel = spawn_ssh_tunnel(config, state.env);
  if (!tunnel) return fail(tunnel.error());
  if (transport_config_unchanged(state, config) && still_allowed()) {
    state.tunnel.emplace(std::move(*tunnel));
    state.bound_config_digest = digest;
    return {};
  }
  // This tunnel has not been moved into the state, so unbind_transport cannot reach it and it is
  // ended on its own.
  tunnel->dispose();
  unbind_transport(state);
  return fail(std::string(kMacHouseStartChanged));
}

// Serves the starts made for a single request and expects the caller to hold the transport lock.
// Success means one of two things: there is no configuration and nothing was bound, or the state
// is bound to the digest of the current file. The permission is asked before the slow work and
// again after it.
Status ensure_transport(TransportState& state, const house::Store& store,
                        const std::optional<std::string>& fingerprint, const CoreSetup& core_setup,
                        bool pairing) {
  auto read = read_transport_config(state.config_dir);
  if (!read) {
    unbind_transport(state);
    return fail(read.error());
  }
  if (!*read) {
    // With no file and nothing bound there is nothing to manage, and the request goes on without
    // this transport. If something is bound, the file was there earlier, so its absence now ends
    // the binding and fails the request.
    if (!state.tunnel && !state.bound_config_digest) return {};
    unbind_transport(state);
    return fail(std::string(kMacHouseConfigRemoved));
  }
  const Config& config = **read;
  const std::string local = state.env.local_address();
  // Asks for the setup state afresh at each call; the configuration, fingerprint and local address
  // are the ones fixed above.
  auto still_allowed = [&] {
    return request_matches_config(store, core_setup_complete(core_setup), config, fingerprint, local);
  };
  if (!still_allowed()) {
    unbind_transport(state);
    return fail(std::string(kMacHouseRequestRefused));
  }
  if (!validate_transport_config(config) || !transport_config_unchanged(state, config) || !still_allowed()) {
    unbind_transport(state);
    return fail(std::string(kMacHouseStartRefused));
  }
  const std::string digest = typed_config_digest(config);
  // A tunnel made for another configuration leads to the House of that earlier file, so it must go
  // before the reuse test below, which looks at the process and not at the digest.
  if (state.bound_config_digest && *state.bound_config_digest != digest) unbind_transport(state);
  // Only a tunnel can be reused. A binding to a House that answers locally has none, so it goes
  // through bind_fresh and is probed again at each request.
  if (state.tunnel && verify_tunnel_child(*state.tunnel)) {
    if (!transport_config_unchanged(state, config) || !still_allowed()) {
      unbind_transport(state);
      return fail(std::string(kMacHouseStartChanged));
    }
  } else if (auto bound = bind_fresh(state, config, digest, still_allowed); !bound) {
    return bound;
  }
  // Set after the bind, because unbind_transport clears the hold. It lets the tunnel outlive the
  // time in which the store has a pairing id but no credential yet; without it the monitor's next
  // look would find an unpaired store and close the tunnel.
  if (pairing) {
    state.pairing_hold = PairingHold{store.device_id, digest,
                                     state.env.clock->monotonic_now() + state.env.timings.pairing_hold};
  }
  return {};
}

void monitor_thread(std::shared_ptr<MonitorControl> control, TransportHandle transport, HouseHandle house,
                    CoreSetup core_setup) {
  {
    // The inner scope destroys the monitor before `ended` is set, so whoever sees the flag knows
    // that the loop is over and the handles the monitor held are released.
    HouseTransportMonitor monitor(std::move(transport), std::move(house), std::move(core_setup), control);
    monitor.run();
  }
  control->ended.store(true, std::memory_order_release);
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

// An empty XDG_CONFIG_HOME counts as unset, but a relative one is refused without falling back to
// HOME. An empty HOME gives the relative path ".config" and is refused as well. With HOME
// "/home/u" and channel "lite" the answer is "/home/u/.config/brask-tolva/native-house/lite".
Result<fs::path> house_transport_config_path(std::string_view channel, const std::optional<std::string>& xdg_config_home,
                                             const std::optional<std::string>& home) {
  const auto refused = [] { return fail(std::string(kMacHouseConfigPathRefused)); };
  fs::path base;
  if (xdg_config_home && !xdg_config_home->empty()) {
    base = *xdg_config_home;
  } else if (home) {
    base = fs::path(*home) / ".config";
  } else {
    return refused();
  }
  if (!base.is_absolute() || has_dot_dot(base)) return refused();
  // The channel becomes a path component, so it is matched against the two known names and cannot
  // bring in a slash or a ".." of its own.
  if (channel != "free" && channel != "lite") return refused();
  return base / "brask-tolva" / "native-house" / std::string(channel);
}

// Gives an empty optional when the folder or file does not exist, an error when something about
// them is unsafe or the text is invalid, and otherwise a validated configuration. Callers rely on
// the difference between absent and unsafe. The checks are made on open descriptors and then
// repeated by name after the read, so that a swap in between is refused.
Result<std::optional<Config>> read_transport_config(const fs::path& folder) {
  if (!folder.is_absolute() || has_dot_dot(folder)) return unsafe();
  if (!path_free_of_links(folder)) return unsafe();

  // O_NOFOLLOW covers only the last component, which is why the whole path is walked for links
  // before this open and once more after the read.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return std::optional<Config>{};
    return unsafe();
  }
  struct ::stat dir_st {};
  if (::fstat(dir.get(), &dir_st) != 0) return unsafe();
  // The mask keeps the set-id and sticky bits, so the mode must be exactly 0700: 02700 is refused
  // just as 0750 is.
  if (!S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid() || (dir_st.st_mode & 07777) != 0700) return unsafe();

  const std::string name(kTransportConfigFile);
  // O_NONBLOCK: a named pipe put in the file's place must not hang the reader; it fails the type check.
  base::UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<Config>{};
    return unsafe();
  }
  struct ::stat before {};
  if (::fstat(file.get(), &before) != 0) return unsafe();
  // A link count of 1 rules out a second hard link, a name outside this folder through which the
  // same contents could be changed. The owner is compared with the folder's, already shown to be
  // the effective user.
  if (!S_ISREG(before.st_mode) || before.st_uid != dir_st.st_uid || (before.st_mode & 07777) != 0600 ||
      before.st_nlink != 1 || before.st_size < 0 || static_cast<std::size_t>(before.st_size) > kTransportConfigLimit) {
    return unsafe();
  }

  // One byte more than the limit is asked for, so a file that grew after the size check shows up
  // as too long instead of being cut to an acceptable length.
  auto read = base::read_up_to(file.get(), kTransportConfigLimit + 1);
  if (!read) return unsafe();
  const std::string bytes = std::move(*read);

  struct ::stat after {};
  if (::fstat(file.get(), &after) != 0) return unsafe();
  // The size before, the size after and the number of bytes read must all agree; a file growing or
  // shrinking during the read breaks one of the equalities.
  if (after.st_size != before.st_size || bytes.size() > kTransportConfigLimit ||
      bytes.size() != static_cast<std::size_t>(after.st_size) || after.st_mode != before.st_mode || after.st_nlink != 1) {
    return unsafe();
  }
  if (!path_free_of_links(folder)) return unsafe();
  struct ::stat dir_now {};
  // The name must still lead to the directory that was opened, by device and inode, with owner and
  // mode as before. The file's modification time is compared here too, which catches a rewrite of
  // the same length that the size test cannot see.
  if (::lstat(folder.c_str(), &dir_now) != 0) return unsafe();
  if (S_ISLNK(dir_now.st_mode) || dir_now.st_dev != dir_st.st_dev || dir_now.st_ino != dir_st.st_ino ||
      dir_now.st_uid != dir_st.st_uid || dir_now.st_mode != dir_st.st_mode || after.st_uid != dir_st.st_uid ||
      !same_mtime(after, before)) {
    return unsafe();
  }
  struct ::stat named {};
  // A file replaced by rename leaves the open descriptor on the old inode. Looking the name up
  // again shows whether the bytes just read still belong to the file that stands there.
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return unsafe();
  if (named.st_dev != after.st_dev || named.st_ino != after.st_ino) return unsafe();

  auto config = parse_transport_config(bytes);
  if (!config) return std::unexpected(config.error());
  return std::optional<Config>(std::move(*config));
}

Result<Config> parse_transport_config(std::string_view bytes) {
  auto value = base::parse_strict_value(bytes);
  if (!value) return invalid();
  // These point into `value`, which must stay alive until config_from_values has copied the texts
  // out.
  const Json* values[6] = {};
  if (value->is_object()) {
    // Exactly six members, with each of the six names found below, leaves no room for an unknown
    // one.
    if (value->size() != 6) return invalid();
    for (int i = 0; i < 6; ++i) {
      auto found = value->find(kMemberNames[i]);
      if (found == value->end()) return invalid();
      values[i] = &*found;
    }
  } else if (value->is_array()) {
    if (value->size() != 6) return invalid();
    for (std::size_t i = 0; i < 6; ++i) values[i] = &(*value)[i];
  } else {
    return invalid();
  }
  auto config = config_from_values(values);
  if (!config) return invalid();
  if (auto valid = validate_transport_config(*config); !valid) return std::unexpected(valid.error());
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
    // Stopping after three digits keeps `value` at 999 or less. For "1234.0.0.1" the loop ends
    // after 123, and the next part then finds "4" where it needs a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Folds every test into `ok` and answers one code, so the caller does not learn which field
// failed. Later terms depend on the short circuit: the key and the host are dereferenced only
// after they are known to be present.
Status validate_transport_config(const Config& config) {
  bool ok = config.schema == kTransportConfigSchema;
  ok = ok && !config.house_id.empty() && config.house_id.size() <= 128;
  for (unsigned char c : config.house_id) ok = ok && is_house_id_char(c);
  auto key = base::base64_decode(config.house_pubkey_b64);
  ok = ok && key && key->size() == 32;
  auto host = parse_dotted_ipv4(config.ssh_host);
  ok = ok && host && is_private_ipv4(*host);
  // The user name starts the "user@host" argument of ssh. Requiring a letter or digit first keeps
  // that argument from beginning with "-" and being read as an option.
  ok = ok && !config.ssh_user.empty() && config.ssh_user.size() <= 64 &&
       is_alnum(static_cast<unsigned char>(config.ssh_user[0]));
  for (unsigned char c : config.ssh_user) ok = ok && (is_alnum(c) || c == '.' || c == '_' || c == '-');
  ok = ok && config.ssh_port != 0;
  if (!ok) return invalid();
  return {};
}

// Digests the values and not the file's bytes, so a file rewritten with other spacing, or as an
// array instead of an object, keeps its digest and with it the binding.
std::string typed_config_digest(const Config& config) {
  Json value = Json::object();
  value["schema"] = config.schema;
  value["house_id"] = config.house_id;
  value["house_pubkey_b64"] = config.house_pubkey_b64;
  value["ssh_host"] = config.ssh_host;
  value["ssh_user"] = config.ssh_user;
  value["ssh_port"] = static_cast<std::uint64_t>(config.ssh_port);
  return base::json_digest(value);
}

// ---------------------------------------------------------------------------------------------------
// Environment

std::string TransportEnv::local_address() const { return "http://" + local_host + ":" + std::to_string(local_port); }

void TransportEnv::report(std::string_view line) const {
  // An injected writer gets the line without the newline that the standard error path adds.
  if (write_line) {
    write_line(line);
    return;
  }
  // One write, so lines from other threads do not interleave within it.
  std::string text(line);
  text += '\n';
  (void)base::write_all(STDERR_FILENO, text);
}

// ---------------------------------------------------------------------------------------------------
// Tunnel

std::optional<TunnelIdentity> read_tunnel_identity(std::int32_t pid) {
  // The kernel reuses pids, so a pid alone does not name a process for good. The start time tells
  // a later process with the same number apart, and comparisons of identities rest on it.
  auto seen = base::read_process_identity(pid);
  if (!seen || seen->pid != pid) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  // Seconds and remainder are converted apart, which keeps the tick count from being multiplied as
  // a whole. At 100 ticks per second, 12,345 ticks are 123 s and 45 * 1,000,000 / 100 = 450,000
  // us, together 123,450,000 us. A sum that does not fit gives no identity.
  const std::uint64_t seconds = seen->start_ticks / tps;
  const std::uint64_t fraction_us = (seen->start_ticks % tps) * 1'000'000 / tps;
  std::uint64_t whole_us = 0;
  std::uint64_t start_us = 0;
  if (__builtin_mul_overflow(seconds, std::uint64_t{1'000'000}, &whole_us) ||
      __builtin_add_overflow(whole_us, fraction_us, &start_us)) {
    return std::nullopt;
  }
  return TunnelIdentity{start_us, pid, seen->effective_uid, static_cast<std::uint32_t>(seen->parent_pid)};
}

// An empty identity is accepted, so the child has an owner before its identity is judged. If such
// a child outlasts the wait, dispose() answers Unverified instead of Killed.
TunnelChild::TunnelChild(std::optional<TunnelIdentity> identity, base::ChildProcess child, const TransportEnv& env)
    : identity_(identity),
      child_(std::move(child)),
      clock_(env.clock),
      dispose_wait_(env.timings.dispose_wait),
      dispose_poll_(env.timings.dispose_poll) {}

TunnelChild::~TunnelChild() { dispose(); }

TunnelChild::TunnelChild(TunnelChild&& other) noexcept
    : identity_(other.identity_),
      child_(std::move(other.child_)),
      clock_(other.clock_),
      dispose_wait_(other.dispose_wait_),
      dispose_poll_(other.dispose_poll_) {
  // An optional stays engaged after being moved from; without the reset the source's dispose()
  // would work on an emptied child handle.
  other.child_.reset();
}

TunnelChild& TunnelChild::operator=(TunnelChild&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended while its handle, identity and waits are still in place.
    dispose();
    identity_ = other.identity_;
    child_ = std::move(other.child_);
    other.child_.reset();
    clock_ = other.clock_;
    dispose_wait_ = other.dispose_wait_;
    dispose_poll_ = other.dispose_poll_;
  }
  return *this;
}

// First closes the pipes, then polls for the exit, and kills only a process still proven to be the
// recorded child. It can block for about dispose_wait, also when run by the destructor or by an
// assignment. A second call finds no child and answers None.
TunnelChild::Disposal TunnelChild::dispose() {
  if (!child_) return Disposal::None;
  // The remote "/bin/cat" sees the end of its input and the session ends.
  child_->close_stdin();
  child_->close_stdout();
  const auto deadline = clock_->monotonic_now() + dispose_wait_;
  for (;;) {
    auto status = child_->try_wait();
    if (!status) {
      child_.reset();
      return Disposal::Unverified;
    }
    if (status->has_value()) {
      child_->reap();
      child_.reset();
      return Disposal::Exited;
    }
    // Tested after the poll, so even a wait of zero looks at the child once.
    if (clock_->monotonic_now() >= deadline) break;
    clock_->sleep_for(dispose_poll_);
  }
  const auto now = read_tunnel_identity(child_->pid());
  // The recorded identity must name this process as the parent and this user as the owner, and a
  // fresh reading must equal it, start time included.
  const bool ours = identity_ && identity_->parent_pid == own_pid() && identity_->uid == own_euid() && now &&
                    *now == *identity_;
  if (ours) {
    child_->kill_and_reap();
    child_.reset();
    return Disposal::Killed;
  }
  // Not proven ours: no signal goes out by pid. The handle still holds the unreaped child (so its pid
  // cannot have been recycled) and ends it through its pidfd, so no zombie is left behind.
  child_.reset();
  return Disposal::Unverified;
}

// The child must run unattended and do nothing but forward. "-F /dev/null" keeps the user's and
// the system's ssh configuration out, BatchMode makes ssh fail where it would ask, and
// StrictHostKeyChecking refuses a host whose key is not already known. The Control options keep
// the session out of a shared master connection, whose life would not depend on this child.
std::vector<std::string> ssh_tunnel_arguments(const Config& config, std::uint16_t local_port) {
  // ExitOnForwardFailure ties the readiness echo to the forward: ssh ends if it cannot listen on
  // the local port. Two unanswered keepalives 5 seconds apart end ssh about 10 seconds after the
  // link dies, so a dead tunnel shows up as an exited child. The remote cat echoes the readiness
  // line and then keeps the session open until its input ends.
  return {"-F",
          "/dev/null",
          "-T",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=yes",
          "-o",
          "ExitOnForwardFailure=yes",
          "-o",
          "ConnectTimeout=8",
          "-o",
          "ServerAliveInterval=5",
          "-o",
          "ServerAliveCountMax=2",
          "-o",
          "ForwardAgent=no",
          "-o",
          "PermitLocalCommand=no",
          "-o",
          "ControlMaster=no",
          "-o",
          "ControlPath=none",
          "-o",
          "ControlPersist=no",
          "-L",
          "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:7433",
          "-p",
          std::to_string(config.ssh_port),
          config.ssh_user + "@" + config.ssh_host,
          "/bin/cat"};
}

// Hands out a tunnel only after a random line has come back through ssh, which shows that the
// login worked and the remote command runs. The network path is probed before ssh starts, so a
// network refusal gets a code of its own and does not surface as a failed readiness.
Result<TunnelChild> spawn_ssh_tunnel(const Config& config, const TransportEnv& env) {
  const auto readiness_failed = [] { return fail(std::string(kMacHouseReadinessFailed)); };
  if (auto valid = validate_transport_config(config); !valid) return std::unexpected(valid.error());
  auto address = parse_dotted_ipv4(config.ssh_host);
  if (!address) return invalid();

  const std::string host = dotted(*address);
  const std::string port = std::to_string(config.ssh_port);
  std::int32_t reason = -1;
  const std::int32_t result = env.probe ? env.probe(host.c_str(), port.c_str(), &reason)
                                        : tolva_network_probe(host.c_str(), port.c_str(), &reason);
  if (diagnostics_on(env)) {
    env.report("MAC_HOUSE_LOCAL_NETWORK_PATH result=" + std::to_string(result) +
               " unsatisfied_reason=" + std::to_string(reason));
  }
  if (result != platform::kProbeReady) {
    // Both values must say "denied"; a denied result with any other reason is reported as
    // unavailable.
    if (result == platform::kProbeLocalNetworkDenied && reason == platform::kUnsatisfiedLocalNetworkDenied) {
      return fail(std::string(kMacHouseLocalNetworkDenied));
    }
    return fail(std::string(kMacHouseLocalNetworkUnavailable));
  }

  // The readiness line goes out through one pipe and comes back through the other. Afterwards the
  // open input alone keeps the remote cat, and so the forward, alive; closing it is how dispose()
  // asks for the end.
  base::ChildSpec spec;
  spec.program = env.ssh_program;
  spec.args = ssh_tunnel_arguments(config, env.local_port);
  spec.inherit_environment = true;
  spec.stdin_mode = base::StdioMode::Pipe;
  spec.stdout_mode = base::StdioMode::Pipe;
  spec.stderr_mode = base::StdioMode::Null;
  auto started = base::ChildProcess::spawn(spec);
  if (!started) return fail(std::string(kMacHouseSshUnavailable));

  // From here on every failure disposes of the child through `tunnel`'s destructor.
  auto identity = read_tunnel_identity(started->pid());
  TunnelChild tunnel(identity, std::move(*started), env);
  // dispose() kills only a child recorded as belonging to this user and this process, so a tunnel
  // that could not meet that test later is not handed out.
  if (!identity || identity->uid != own_euid() || identity->parent_pid != own_pid()) {
    return fail(std::string(kMacHouseChildIdentityRequired));
  }

  const std::string line = readiness_line(*env.random);
  base::ChildProcess& child = *tunnel.child();
  if (child.stdin_fd() < 0) return readiness_failed();
  // Without close-on-exec, a program started later could inherit this end of the pipe. The remote
  // cat would then not see the end of its input when dispose() closes it here.
  const int fd_flags = ::fcntl(child.stdin_fd(), F_GETFD);
  if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) == 0) return fail(std::string(kMacHousePipeCustodyRequired));
  if (!child.write_stdin(line)) return readiness_failed();

  base::UniqueFd out = child.take_stdout();
  if (!out) return readiness_failed();
  // A blocking read could outlast the deadline; in non-blocking mode the loop gets to check the
  // time and the child between reads.
  const int fl_flags = ::fcntl(out.get(), F_GETFL);
  if (fl_flags < 0 || ::fcntl(out.get(), F_SETFL, fl_flags | O_NONBLOCK) != 0) return readiness_failed();

  const base::Clock& clock = *env.clock;
  const auto deadline = clock.monotonic_now() + env.timings.readiness_wait;
  std::string echoed;
  for (;;) {
    char chunk[128];
    ssize_t got = ::read(out.get(), chunk, sizeof chunk);
    // The end of the output means that ssh or the remote command is gone before the echo was
    // complete, for example after a refused login.
    if (got == 0) return readiness_failed();
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return readiness_failed();
    if (got > 0) echoed.append(chunk, static_cast<std::size_t>(got));
    if (echoed == line) break;
    // What has arrived must be a prefix of the line, so a stray banner fails at once. With 20 of
    // the 49 bytes read the loop goes on, and the other 29 complete the match above. When nothing
    // has come yet, the empty text counts as a prefix.
    if (echoed.size() > line.size() || line.compare(0, echoed.size(), echoed) != 0) return readiness_failed();
    if (clock.monotonic_now() >= deadline) return readiness_failed();
    if (!verify_tunnel_child(tunnel)) return readiness_failed();
    clock.sleep_for(env.timings.readiness_poll);
  }
  out.reset();
  return tunnel;
}

// Asks for the exit first, because an exited child that has not been reaped still holds its pid.
// An identity that cannot be read counts as a failure, so the callers replace the tunnel in doubt.
bool verify_tunnel_child(TunnelChild& tunnel) {
  base::ChildProcess* child = tunnel.child();
  if (child == nullptr) return false;
  auto status = child->try_wait();
  if (!status || status->has_value()) return false;
  if (!tunnel.identity()) return false;
  auto now = read_tunnel_identity(child->pid());
  return now && *now == *tunnel.identity();
}

// ---------------------------------------------------------------------------------------------------
// Supervisor

MacHouseSupervisor::MacHouseSupervisor(std::shared_ptr<MonitorControl> control, MacHouseTransport transport,
                                       bool monitor_started)
    : control_(std::move(control)), transport_(std::move(transport)), monitor_started_(monitor_started) {}

MacHouseSupervisor::~MacHouseSupervisor() { stop(); }

MacHouseSupervisor& MacHouseSupervisor::operator=(MacHouseSupervisor&& other) noexcept {
  if (this != &other) {
    // The monitor supervised so far is told to stop before its control is overwritten; afterwards
    // nothing here could reach it.
    stop();
    control_ = std::move(other.control_);
    transport_ = std::move(other.transport_);
    monitor_started_ = other.monitor_started_;
  }
  return *this;
}

// Signals and returns without joining the thread. When the lock is free the transport is unbound
// here, also when no monitor was started, since requests can bind it too; when it is busy, the
// monitor unbinds at the end of run(). A supervisor that was moved from or already stopped has no
// control and does nothing.
void MacHouseSupervisor::stop() {
  if (!control_) return;
  control_->stop.store(true, std::memory_order_release);
  if (transport_.state) {
    // Never wait here: the monitor may hold the lock through a tunnel start.
    if (auto locked = transport_.state->try_lock()) unbind_transport(**locked);
  }
  control_.reset();
  transport_.state.reset();
}

// ---------------------------------------------------------------------------------------------------
// Predicates

std::string store_binding_digest(const house::Store& store) {
  // Missing and empty stay apart, as null and "", and the position in the array tells the fields
  // from each other. A change to one of these seven values therefore changes the binding that
  // start_transport compares later.
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json array = Json::array();
  array.push_back(store.device_id);
  array.push_back(text_or_null(store.house_url));
  array.push_back(text_or_null(store.house_id));
  array.push_back(text_or_null(store.house_pubkey_b64));
  array.push_back(store.credential ? *store.credential : Json(nullptr));
  array.push_back(text_or_null(store.pairing_id));
  array.push_back(store.revoked);
  return base::json_digest(array);
}

bool store_paired_to_config(const house::Store& store, bool gate, const Config& config, std::string_view local_address) {
  // Describes a finished pairing: a credential is there, no pairing id is pending, and the
  // address, id and key of the House are all present and equal to the configuration. A missing
  // field refuses here, whereas request_matches_config lets it pass.
  return gate && validate_transport_config(config).has_value() && !store.revoked && !store.device_id.empty() &&
         store.credential.has_value() && !store.pairing_id.has_value() && store.house_url &&
         *store.house_url == local_address && store.house_id && *store.house_id == config.house_id &&
         store.house_pubkey_b64 && *store.house_pubkey_b64 == config.house_pubkey_b64;
}

bool request_matches_config(const house::Store& store, bool gate, const Config& config,
                            const std::optional<std::string>& fingerprint, std::string_view local_address) {
  if (!gate || !validate_transport_config(config) || store.device_id.empty()) return false;
  // The fingerprint given for a pairing must be that of the configured key, so a pairing meant for
  // another House does not open a tunnel to this one.
  if (fingerprint && *fingerprint != house::fingerprint(config.house_pubkey_b64)) return false;
  // Only values that are present are compared: a store that has not been paired yet knows no
  // address, id or key, and its first request must still get through.
  if (store.house_url && *store.house_url != local_address) return false;
  if (store.house_id && *store.house_id != config.house_id) return false;
  if (store.house_pubkey_b64 && *store.house_pubkey_b64 != config.house_pubkey_b64) return false;
  return true;
}

// Covers the time in which store_paired_to_config is still false because the approval is pending.
// The store must already name the configured House and carry a pairing id and a code of six
// digits. The file and the process are looked at last, after the comparisons in memory. Unbinding
// on a false answer is left to the callers.
bool pairing_hold_valid(TransportState& state, const house::Store& store, bool gate, const Config& config) {
  if (!state.pairing_hold) return false;
  const PairingHold& hold = *state.pairing_hold;
  // At the very moment of expiry the hold has already ended.
  if (!(state.env.clock->monotonic_now() < hold.expires_at)) return false;
  if (store.device_id != hold.device_id) return false;
  const std::string digest = typed_config_digest(config);
  if (hold.config_digest != digest || !gate) return false;
  if (store.revoked || !validate_transport_config(config)) return false;
  if (!store.house_url || *store.house_url != state.env.local_address()) return false;
  if (!store.house_id || *store.house_id != config.house_id) return false;
  if (!store.house_pubkey_b64 || *store.house_pubkey_b64 != config.house_pubkey_b64) return false;
  if (!store.pairing_id || store.pairing_id->empty()) return false;
  if (!store.approval_code || store.approval_code->size() != 6) return false;
  for (char c : *store.approval_code) {
    if (c < '0' || c > '9') return false;
  }
  if (!bound_to(state, digest) || !transport_config_unchanged(state, config)) return false;
  return state.tunnel && verify_tunnel_child(*state.tunnel);
}

// A failed read and an absent file count as changed, so callers give up the binding instead of
// trusting the copy they hold.
bool transport_config_unchanged(const TransportState& state, const Config& config) {
  auto read = read_transport_config(state.config_dir);
  return read && *read && **read == config;
}

// A setup state that cannot be read counts as incomplete, which keeps the gate closed.
bool core_setup_complete(const CoreSetup& core_setup) {
  auto complete = setup_complete(core_setup);
  return complete && *complete;
}

// ---------------------------------------------------------------------------------------------------
// Operations

void unbind_transport(TransportState& state) {
  // The digest goes together with the tunnel, otherwise bound_to would go on vouching for a
  // connection that has ended. Resetting a live tunnel runs its dispose() and can block for that
  // wait.
  state.tunnel.reset();
  state.bound_config_digest.reset();
  state.pairing_hold.reset();
}

// `binding` is the store's digest from the beginning of the start, compared here with the store
// and the file as they are now. A difference also unbinds, so no caller has to clean up after a
// failed check.
Status check_transport_binding(TransportState& state, std::string_view binding, const house::Store& store, bool gate,
                               const Config& config) {
  if (store_paired_to_config(store, gate, config, state.env.local_address()) && store_binding_digest(store) == binding &&
      transport_config_unchanged(state, config) && bound_to(state, typed_config_digest(config))) {
    return {};
  }
  unbind_transport(state);
  return fail(std::string(kMacHouseBindingChanged));
}

// Answers true once the signed status has come back over a binding that still stands, and false
// when there is no file or the store is not paired to it. False is an ordinary state and not a
// failure: the monitor then waits without reporting anything.
Result<bool> start_transport(const TransportHandle& transport, const HouseHandle& house, const CoreSetup& core_setup,
                             const std::atomic<bool>& stop) {
  const auto lock_failed = [] { return fail(std::string(kMacHouseLockFailed)); };
  const auto gate = [&] { return gate_open(stop, core_setup); };

  // 1-2. A snapshot of the record; the House lock is not held while the tunnel is checked or started.
  house::Store snapshot;
  {
    auto held = house->lock();
    if (!held) return lock_failed();
    snapshot = (*held)->store();
  }
  // Taken from the snapshot, so a change made to the record while the House lock is free shows up
  // at the first binding check below.
  const std::string binding = store_binding_digest(snapshot);

  // 3-8. Under the transport lock alone.
  std::optional<Config> bound_config;
  std::string local;
  {
    auto held = transport->lock();
    if (!held) return lock_failed();
    TransportState& state = **held;
    local = state.env.local_address();
    auto read = read_transport_config(state.config_dir);
    if (!read) {
      unbind_transport(state);
      return fail(read.error());
    }
    if (!*read) {
      unbind_transport(state);
      return false;
    }
    const Config& config = **read;
    if (!store_paired_to_config(snapshot, gate(), config, local)) {
      // An unpaired store may be in the middle of pairing; the tunnel that the pairing request
      // opened is kept for as long as its hold is valid.
      if (!pairing_hold_valid(state, snapshot, gate(), config)) unbind_transport(state);
      return false;
    }
    if (!validate_transport_config(config) || !transport_config_unchanged(state, config) ||
        !store_paired_to_config(snapshot, gate(), config, local)) {
      unbind_transport(state);
      return fail(std::string(kMacHouseStartRefused));
    }
    const std::string digest = typed_config_digest(config);
    if (state.bound_config_digest && *state.bound_config_digest != digest) unbind_transport(state);
    auto still_allowed = [&] { return store_paired_to_config(snapshot, gate(), config, local); };
    if (state.tunnel && verify_tunnel_child(*state.tunnel)) {
      if (!transport_config_unchanged(state, config) || !still_allowed()) {
        unbind_transport(state);
        return fail(std::string(kMacHouseStartChanged));
      }
    } else if (auto bound = bind_fresh(state, config, digest, still_allowed); !bound) {
      return std::unexpected(bound.error());
    }
    // Copied out because `config` refers into `read`, which ends with this block, while the checks
    // below need it after the transport lock is released.
    bound_config = config;
  }
  const Config& config = *bound_config;

  // 9-15. The House lock for the signed calls; the transport lock only around each binding check, so it
  // is free while the status call asks `house_status_allowed`.
  auto house_held = house->lock();
  if (!house_held) return lock_failed();
  house::Desktop& desktop = **house_held;
  // Called with the House lock held, so the order is House first and transport second, as in
  // check_transport_health and stop_transport. Taking them the other way round could deadlock
  // against those.
  const auto check_binding = [&]() -> Status {
    auto held = transport->lock();
    if (!held) return lock_failed();
    return check_transport_binding(**held, binding, desktop.store(), gate(), config);
  };
  if (auto checked = check_binding(); !checked) return std::unexpected(checked.error());

  auto hello = desktop.hello(local);
  if (!hello) return fail(std::string(kMacHouseSignedHelloUnavailable));
  {
    // The hello says which House answered, and that must be the configured one before the status
    // call follows. Both checks share one hold of the lock, so the binding cannot change between
    // them.
    auto held = transport->lock();
    if (!held) return lock_failed();
    if (auto peer = check_configured_peer(**held, hello->house_id, hello->house_pubkey); !peer) {
      return std::unexpected(peer.error());
    }
    if (auto checked = check_transport_binding(**held, binding, desktop.store(), gate(), config); !checked) {
      return std::unexpected(checked.error());
    }
  }

  auto status =
      desktop.status_while_authorized([&] { return house_status_allowed(stop, core_setup, transport, config); });
  if (!status) return fail(std::string(kMacHouseSignedStatusUnavailable));

  // The file, the setup state or the stop flag may have changed during the status call, so a good
  // status alone is not enough for true.
  if (auto checked = check_binding(); !checked) return std::unexpected(checked.error());
  return true;
}

// Starts nothing; it only drops a binding that neither a finished pairing nor a valid hold
// supports any longer. For a paired store the tunnel's process is not looked at here: the next
// start_transport verifies it and replaces it if needed.
void check_transport_health(const TransportHandle& transport, const HouseHandle& house, const CoreSetup& core_setup) {
  auto house_held = house->lock();
  if (!house_held) return;
  auto held = transport->lock();
  if (!held) return;
  TransportState& state = **held;
  const house::Store& store = (*house_held)->store();
  const bool gate = core_setup_complete(core_setup);
  auto read = read_transport_config(state.config_dir);
  if (!read || !*read) {
    unbind_transport(state);
    return;
  }
  const Config& config = **read;
  if (store_paired_to_config(store, gate, config, state.env.local_address()) && transport_config_unchanged(state, config) &&
      bound_to(state, typed_config_digest(config))) {
    return;
  }
  if (!pairing_hold_valid(state, store, gate, config)) unbind_transport(state);
}

// Clears up after a failed start but spares a tunnel under a valid pairing hold, so that the
// monitor's failure does not cut off a pairing in progress.
void stop_transport(const TransportHandle& transport, const HouseHandle& house, const CoreSetup& core_setup) {
  auto house_held = house->lock();
  if (!house_held) return;
  auto held = transport->lock();
  if (!held) return;
  TransportState& state = **held;
  auto read = read_transport_config(state.config_dir);
  if (!read || !*read) {
    unbind_transport(state);
    return;
  }
  if (!pairing_hold_valid(state, (*house_held)->store(), core_setup_complete(core_setup), **read)) {
    unbind_transport(state);
  }
}

Status ensure_transport_for_hello(TransportState& state, const house::Store& store, const CoreSetup& core_setup) {
  return ensure_transport(state, store, std::nullopt, core_setup, false);
}

// Unlike the plain hello, this checks the fingerprint and leaves a pairing hold, which keeps the
// monitor from closing the tunnel before the pairing is finished.
Status ensure_transport_for_pairing(TransportState& state, const house::Store& store, std::string_view fingerprint,
                                    const CoreSetup& core_setup) {
  return ensure_transport(state, store, std::string(fingerprint), core_setup, true);
}

Status check_configured_peer(TransportState& state, std::string_view house_id, std::string_view house_pubkey_b64) {
  const auto mismatch = [] { return fail(std::string(kMacHouseConfiguredPeerMismatch)); };
  auto read = read_transport_config(state.config_dir);
  if (!read) {
    unbind_transport(state);
    return fail(read.error());
  }
  if (!*read) {
    // Without a file or a binding there is no configured House to compare with, so the hello
    // stands; ensure_transport lets the same case through. A binding whose file has gone counts as
    // a mismatch.
    if (!state.tunnel && !state.bound_config_digest) return {};
    unbind_transport(state);
    return mismatch();
  }
  const Config& config = **read;
  if (house_id == config.house_id && house_pubkey_b64 == config.house_pubkey_b64 &&
      bound_to(state, typed_config_digest(config))) {
    return {};
  }
  unbind_transport(state);
  return mismatch();
}

// The first half of a pair around a hello, with check_peer_after_hello as the second. The
// transport lock is free between them, which is why the second half reads the file and the binding
// again.
Status ensure_transport_before_hello(const TransportHandle& transport, const house::Store& store,
                                     const std::optional<std::string>& confirmed_fingerprint,
                                     const CoreSetup& core_setup) {
  auto held = transport->lock();
  if (!held) return fail(std::string(kMacHouseLockFailed));
  if (confirmed_fingerprint) return ensure_transport_for_pairing(**held, store, *confirmed_fingerprint, core_setup);
  return ensure_transport_for_hello(**held, store, core_setup);
}

Status check_peer_after_hello(const TransportHandle& transport, const house::HouseHello& hello) {
  auto held = transport->lock();
  if (!held) return fail(std::string(kMacHouseLockFailed));
  return check_configured_peer(**held, hello.house_id, hello.house_pubkey);
}

// Takes the transport lock itself, so it must be called without it. start_transport passes it to
// the status call while holding only the House lock.
bool house_status_allowed(const std::atomic<bool>& stop, const CoreSetup& core_setup, const TransportHandle& transport,
                          const Config& config) {
  if (stop.load(std::memory_order_acquire) || !core_setup_complete(core_setup)) return false;
  auto held = transport->lock();
  if (!held) return false;
  return transport_config_unchanged(**held, config) && bound_to(**held, typed_config_digest(config));
}

// ---------------------------------------------------------------------------------------------------
// Monitor

HouseTransportMonitor::HouseTransportMonitor(TransportHandle transport, HouseHandle house, CoreSetup core_setup,
                                             std::shared_ptr<MonitorControl> control)
    : transport_(std::move(transport)),
      house_(std::move(house)),
      core_setup_(std::move(core_setup)),
      control_(std::move(control)) {
  // The injected environment is fixed at start-up; copying it once keeps the loop off the lock.
  env_ = transport_->lock_ignoring_poison()->env;
  // Due at once: the first step() tries a start and not a health check.
  deadline_ = env_.clock->monotonic_now();
}

// One turn of the loop. Until the deadline it only checks the health; after it, one start is
// tried, and the outcome sets the next deadline: the backoff after a failure, connected_recheck
// after a success, unpaired_retry when there is nothing to connect.
HouseTransportMonitor::Step HouseTransportMonitor::step() {
  if (control_->stop.load(std::memory_order_acquire)) return Step::Stopped;
  const base::Clock& clock = *env_.clock;
  if (clock.monotonic_now() < deadline_) {
    check_transport_health(transport_, house_, core_setup_);
    return Step::HealthCheck;
  }
  auto outcome = start_transport(transport_, house_, core_setup_, control_->stop);
  if (!outcome) {
    stop_transport(transport_, house_, core_setup_);
    // Only the first failure of a run is written; one after a connected period always is.
    if (backoff_ == std::chrono::seconds(1) || connected_) {
      env_.report(std::string(kMacHouseNotReadyLine) + " " + outcome.error());
    }
    // The wait uses the backoff as it stands and doubles it afterwards, counted from the end of
    // the attempt. With a cap of 30 seconds the waits would run 1, 2, 4, 8, 16, 30, 30, because 16
    // * 2 is already past the cap.
    deadline_ = clock.monotonic_now() + backoff_;
    backoff_ = backoff_ * 2 >= env_.timings.backoff_cap ? env_.timings.backoff_cap : backoff_ * 2;
    connected_ = false;
    last_code_ = outcome.error();
    return Step::Failed;
  }
  if (*outcome) {
    // Written on the change to connected only, not at each later recheck that succeeds.
    if (!connected_) env_.report(kMacHouseConnectedLine);
    deadline_ = clock.monotonic_now() + env_.timings.connected_recheck;
    connected_ = true;
    backoff_ = std::chrono::seconds(1);
    return Step::Connected;
  }
  // Being unpaired ends a run of failures: the backoff returns to 1 second, so the next failure is
  // reported again.
  deadline_ = clock.monotonic_now() + env_.timings.unpaired_retry;
  connected_ = false;
  backoff_ = std::chrono::seconds(1);
  return Step::NotConnected;
}

void HouseTransportMonitor::run() {
  while (step() != Step::Stopped) env_.clock->sleep_for(env_.timings.tick);
  // Ends a tunnel that the supervisor's stop() could not reach because this thread held the lock.
  // If stop() did reach it, nothing is left to undo.
  if (auto held = transport_->lock()) unbind_transport(**held);
}

Result<MacHouseSupervisor> spawn_house_transport_monitor(const MacHouseTransport& transport, const HouseHandle& house,
                                                         CoreSetup core_setup) {
  auto control = std::make_shared<MonitorControl>();
  Result<std::optional<Config>> read = std::optional<Config>{};
  {
    auto held = transport.state->lock();
    // A failed lock yields a supervisor without a monitor instead of an error, so the caller still
    // gets an object to hold and stop.
    if (!held) return MacHouseSupervisor(control, transport, false);
    read = read_transport_config((*held)->config_dir);
  }
  // An absent file starts no thread; an unreadable one does, so its code reaches standard error.
  if (read && !*read) return MacHouseSupervisor(control, transport, false);
  try {
    // The thread works on its own copies of the handles and of the shared control, so it can be
    // detached; the supervisor reaches it only through the stop flag.
    std::thread(monitor_thread, control, transport.state, house, std::move(core_setup)).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return MacHouseSupervisor(control, transport, true);
}

}  // namespace tolva
