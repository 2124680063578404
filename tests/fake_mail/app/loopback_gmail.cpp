// Linked only into the test build of the program (brask-tolva-free-loopback-mail), in place of the
// shipped Gmail state: its transport reaches the fake mail provider of tests/fake_mail/server at
// https://127.0.0.1:$FAKE_MAIL_PORT and trusts only the authority in the PEM file $FAKE_MAIL_CA; its
// credentials live in a keyring held in memory for the life of the process, so a browser test never
// needs a desktop keyring, unless $FAKE_MAIL_KEYRING is "desktop": then in the desktop keyring, as the
// shipped program keeps them (the mail memory measurement, bench/mail_memory.js, runs it so in a private
// session). The browser is still xdg-open from PATH (the tests put a fake one there).
// $FAKE_MAIL_TIMEOUT_MS, when set, is the whole-call limit of every provider call.
//
// The shipped programs never contain this file: they link src/gmail/system_gmail.cpp and read none of
// these variables.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "src/gmail/browser_open.hpp"
#include "src/gmail/credential_store.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/https_transport.hpp"
#include "src/gmail/secret_service_keyring.hpp"
#include "tests/gmail/memory_keyring.hpp"

namespace tolva::gmail {

namespace {

// The memory keyring is one object shared by every command thread: one call at a time.
class SerialKeyring final : public KeyringBackend {
 public:
  KeyringResult<std::vector<KeyringItem>> search(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return keyring_.search(service, account);
  }
  KeyringResult<void> store(const KeyringAttributes& attributes, std::string_view label,
                            std::string_view secret) override {
    std::lock_guard lock(mutex_);
    return keyring_.store(attributes, label, secret);
  }
  KeyringResult<void> remove(const KeyringAttributes& attributes) override {
    std::lock_guard lock(mutex_);
    return keyring_.remove(attributes);
  }

 private:
  std::mutex mutex_;
  testing::MemoryKeyring keyring_;
};

std::uint64_t number_from_env(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  std::uint64_t value = 0;
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) {
    std::fprintf(stderr, "loopback mail: %s is not a number\n", name);
    return fallback;
  }
  return value;
}

std::string authority_from_env() {
  const char* path = std::getenv("FAKE_MAIL_CA");
  if (!path) {
    std::fprintf(stderr, "loopback mail: FAKE_MAIL_CA is not set; every provider call will fail\n");
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) std::fprintf(stderr, "loopback mail: cannot read %s\n", path);
  return bytes.str();
}

}  // namespace

SharedGmail make_gmail(std::string folder, std::optional<std::string> owner_binding) {
  const char* keyring = std::getenv("FAKE_MAIL_KEYRING");
  std::shared_ptr<KeyringBackend> backend = std::make_shared<SerialKeyring>();
  if (keyring != nullptr && std::string_view(keyring) == "desktop") backend = secret_service_keyring();
  auto store = std::make_shared<CredentialStore>(folder, std::move(backend));
  LoopbackProvider provider;
  provider.port = static_cast<std::uint16_t>(number_from_env("FAKE_MAIL_PORT", 0));
  provider.authority_pem = authority_from_env();
  provider.limits.total = std::chrono::milliseconds(number_from_env("FAKE_MAIL_TIMEOUT_MS", 60'000));
  GmailServices services;
  services.transport =
      std::make_shared<HttpsGmailTransport>(std::move(store), open_authorization_url, std::move(provider));
  services.clock = std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
  services.random = std::shared_ptr<base::RandomSource>(&base::system_random(), [](base::RandomSource*) {});
  return make_gmail(std::move(folder), std::move(owner_binding), std::move(services));
}

}  // namespace tolva::gmail
