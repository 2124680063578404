#pragma once

// Shared pieces of the transport suites: configuration folders and texts, stub ssh programs written as
// shell scripts, a fixed probe, a line sink for the standard error reports, a bare TCP listener standing
// for "a House listens on this machine", and a complete core setup folder.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/house/transport_monitor.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::transport_testing {

using core_setup::CoreSetup;
using testing::eventually;
using house::Config;
using house::NetworkProbe;
using house::kTransportConfigFile;
using house::kTransportConfigSchema;

namespace fs = std::filesystem;

// A House key text of the right shape (32 bytes).
inline std::string test_house_key(char fill = '\x07') { return base::base64_encode(std::string(32, fill)); }

inline Config sample_config() {
  return Config{std::string(kTransportConfigSchema), "house-lan-01", test_house_key(), "192.168.1.20", "tolva", 2222};
}

// The object form of a configuration, members in the file's order.
inline std::string config_text(const Config& c) {
  base::OrderedJson o;
  o["schema"] = c.schema;
  o["house_id"] = c.house_id;
  o["house_pubkey_b64"] = c.house_pubkey_b64;
  o["ssh_host"] = c.ssh_host;
  o["ssh_user"] = c.ssh_user;
  o["ssh_port"] = c.ssh_port;
  return base::compact_json(o);
}

inline void make_dir(const fs::path& path, unsigned mode = 0700) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// A configuration folder (0700) under `root`, optionally with the file (0600).
inline fs::path config_folder(const fs::path& root, const std::optional<std::string>& text = std::nullopt) {
  fs::path folder = root / "config" / "brask-tolva" / "native-house" / "free";
  make_dir(folder);
  if (text) testing::write_file(folder / std::string(kTransportConfigFile), *text, 0600);
  return folder;
}

inline void write_config(const fs::path& folder, const std::string& text, unsigned mode = 0600) {
  fs::path file = folder / std::string(kTransportConfigFile);
  testing::write_file(file, text, mode);
  ::chmod(file.c_str(), mode);
}

// A program standing in for ssh: `body` runs under /bin/sh. "$D" in the body is the script's folder.
inline fs::path write_stub(const fs::path& folder, const std::string& name, const std::string& body) {
  fs::path path = folder / name;
  testing::write_file(path, "#!/bin/sh\nD=$(dirname \"$0\")\n" + body + "\n", 0700);
  ::chmod(path.c_str(), 0700);
  return path;
}

// Records that it ran, echoes its input: a well-behaved remote "/bin/cat".
inline const char* const kEchoStub = "echo $$ > \"$D/pid\"\nprintf '%s\\n' \"$0\" \"$@\" > \"$D/args\"\nexec cat";

inline NetworkProbe fixed_probe(std::int32_t result, std::int32_t reason) {
  return [result, reason](const char*, const char*, std::int32_t* out) {
    *out = reason;
    return result;
  };
}

// Collects the reported lines.
class LineSink {
 public:
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A listening TCP socket on a free loopback port; connections complete without being accepted.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port nobody listens on. The socket stays bound (without listening) for the rest of the test
// program, so a parallel test cannot be handed the same port and answer on it.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);  // fd is kept open on purpose
}

// A core folder holding a COMPLETE state with the standard selection (or none at all).
inline CoreSetup core_folder(const fs::path& root, bool complete = true) {
  fs::path folder = root / "core";
  make_dir(folder);
  if (complete) testing::write_file(folder / "state.json", base::compact_json(testing::complete_state()), 0600);
  return CoreSetup{folder, true};
}

// Whether `pid` is no longer a child of this process (reaped, never a zombie of ours).
inline bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

inline std::string outcome(const Status& s) { return s ? "ok" : s.error(); }

}  // namespace tolva::transport_testing
