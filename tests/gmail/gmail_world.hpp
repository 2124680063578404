#pragma once

// A Gmail state on real peers for the account tests: a private Gmail folder holding the synthetic
// registration, the fake provider over HTTPS, an in-memory keyring behind the real credential store, an
// injected clock and a switchable owner gate. The browser is a callable that records the addresses it is
// asked to open (or the real xdg-open road, when the test says so).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/owner_gate.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/browser_open.hpp"
#include "src/gmail/credential_store.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/https_transport.hpp"
#include "src/gmail/refresh_record.hpp"
#include "src/gmail/registration.hpp"
#include "src/gmail/url_form.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/gmail/memory_keyring.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::gmail::testing {

// An owner gate whose answer the test changes while requests run.
struct GateSwitch {
  std::mutex mutex;
  std::optional<std::string> refusal;
  void set(std::optional<std::string> value) {
    std::lock_guard lock(mutex);
    refusal = std::move(value);
  }
};

inline base::SharedOwnerGate switchable_gate(const std::shared_ptr<GateSwitch>& state,
                                             std::string key = "main-w1-s1") {
  return base::make_owner_gate(std::move(key), [state]() -> std::optional<std::string> {
    std::lock_guard lock(state->mutex);
    return state->refusal;
  });
}

// Monotonic time that runs `factor` times faster than real time (its sleeps are that much shorter), for
// waits whose limits are seconds long.
class FastClock final : public base::Clock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
  }
  std::chrono::steady_clock::time_point monotonic_now() const override { return mono_start_ + elapsed(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d / factor_); }

 private:
  std::chrono::nanoseconds elapsed() const { return (std::chrono::steady_clock::now() - mono_start_) * factor_; }
  int factor_;
  std::chrono::steady_clock::time_point mono_start_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
};

struct WorldOptions {
  std::shared_ptr<const base::Clock> clock = std::make_shared<base::FakeClock>();
  bool real_browser = false;  // xdg-open from PATH instead of the recording callable
  ThreadStarter start_thread = start_detached_thread;
  // The keyring behind the credential store: the world's in-memory one when not given.
  std::shared_ptr<KeyringBackend> keyring = nullptr;
};

struct GmailWorld {
  tolva::testing::FakeMail mail;
  GmailFolder dir;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  std::shared_ptr<GateSwitch> gate_state = std::make_shared<GateSwitch>();
  base::SharedOwnerGate gate = switchable_gate(gate_state);
  std::shared_ptr<const base::Clock> clock;
  std::shared_ptr<std::mutex> opened_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<HttpsGmailTransport> transport;
  SharedGmail gmail;

  explicit GmailWorld(WorldOptions options = {}) : clock(options.clock) {
    mail.set_client(kClientId, kClientSecret);
    auto installed = install_carried_registration(dir.path(), kCarried, base::system_clock());
    EXPECT_TRUE(installed) << (installed ? "" : installed.error());
    UrlOpener opener = [m = opened_mutex, o = opened](std::string_view url) -> Status {
      std::lock_guard lock(*m);
      o->emplace_back(url);
      return {};
    };
    if (options.real_browser) opener = open_authorization_url;
    auto credentials = std::make_shared<CredentialStore>(dir.path(), options.keyring ? options.keyring : keyring);
    transport = std::make_shared<HttpsGmailTransport>(std::move(credentials), std::move(opener),
                                                      LoopbackProvider{mail.port(), mail.authority_pem()});
    GmailServices services;
    services.transport = transport;
    services.clock = clock;
    services.random = std::shared_ptr<base::RandomSource>(&base::system_random(), [](base::RandomSource*) {});
    services.start_thread = options.start_thread;
    gmail = make_gmail(dir.path(), std::nullopt, std::move(services));
  }

  ~GmailWorld() {
    // Every setup thread ends before its peers go away.
    if (auto lock = gmail->locked.lock_ignoring_poison(); lock->pending) lock->pending->cancel->store(true);
    EXPECT_TRUE(tolva::testing::eventually([&] { return gmail->setup_threads.load() == 0; }));
  }

  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(*opened_mutex);
    return *opened;
  }

  // Saves `address` as an account with a refresh token the fake provider accepts, as a finished
  // connection would have left it.
  Account save_account(const std::string& address, const std::string& refresh_token) {
    const auto registration = test_registration();
    auto saved = load_accounts(dir.path(), registration);
    EXPECT_TRUE(saved);
    Account account{account_id_for(registration, address), address, "Home", "PERSONAL", 1'700'000'000};
    saved->accounts.accounts.push_back(account);
    EXPECT_TRUE(save_accounts(dir.path(), saved->accounts, saved->content_sha256, [] { return Status{}; }));
    auto record = refresh_record_json(kClientId, account, refresh_token);
    EXPECT_TRUE(record);
    EXPECT_TRUE(transport->write_credential("gmail-oauth-v1-" + account.id, record->value()));
    mail.add_refresh_token(refresh_token);
    return account;
  }

  std::vector<Account> accounts() const {
    auto saved = load_accounts(dir.path(), test_registration());
    EXPECT_TRUE(saved);
    return saved ? saved->accounts.accounts : std::vector<Account>{};
  }

  std::optional<std::string> credential(const std::string& account_id) const {
    auto read = transport->read_credential("gmail-oauth-v1-" + account_id);
    if (!read) return std::nullopt;
    return read->value();
  }

  std::optional<PendingSetup> pending() {
    auto lock = gmail->locked.lock_ignoring_poison();
    return lock->pending;
  }
};

// The parameters of a sign-in address.
inline std::map<std::string, std::string> url_parameters(const std::string& url) {
  std::map<std::string, std::string> out;
  auto pairs = form_pairs(std::string_view(url).substr(url.find('?') + 1));
  if (pairs) {
    for (auto& [key, value] : *pairs) out[key] = value;
  }
  return out;
}

// Sends `bytes` to 127.0.0.1:`port` and answers everything the peer wrote before it closed (bounded).
// A loopback connection to `port` that has sent `bytes`; -1 when the connection is refused.
inline int connect_and_send(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Sends `bytes` and answers what comes back until the listener closes the connection (or `limit` passed:
// a bound against a hang, far above any answer's time on a busy machine).
inline std::string exchange_bytes(std::uint16_t port, const std::string& bytes,
                                  std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const int fd = connect_and_send(port, bytes);
  if (fd < 0) return "<connect failed>";
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace tolva::gmail::testing
