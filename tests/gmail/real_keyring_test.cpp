// The credential store on the real libsecret backend. These tests only run inside the private session
// that tests/gmail/keyring_session.sh sets up (a throwaway HOME, a private D-Bus without service
// activation and, in the "ready" phase, a gnome-keyring-daemon unlocked from standard input); elsewhere
// they skip, so they never touch the keyring of whoever runs the suite.

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>

#include "src/gmail/accounts.hpp"
#include "src/gmail/credential_store.hpp"
#include "src/gmail/random_token.hpp"
#include "src/gmail/refresh_record.hpp"
#include "src/gmail/secret_service_keyring.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_memory.hpp"

namespace tolva::gmail {
namespace {

using tolva::testing::bytes_in_use;

std::string session_phase() {
  const char* phase = std::getenv("TOLVA_TEST_KEYRING_SESSION");
  return phase == nullptr ? "" : phase;
}

std::string account_key_of(const Account& account) { return "gmail-oauth-v1-" + account.id; }

Account owner_account() {
  auto registration = testing::test_registration();
  return Account{account_id_for(registration, "owner@example.com"), "owner@example.com", "Home", "PERSONAL", 1};
}

// Whether any file below `folder` holds `needle` (it is compared, never printed).
bool some_file_holds(const std::filesystem::path& folder, const std::string& needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(RealKeyring, WithoutASecretServiceEveryOperationIsUnavailableAndNothingIsWritten) {
  if (session_phase() != "absent") GTEST_SKIP() << "runs only in the private keyring session (no daemon phase)";
  testing::GmailFolder gmail;
  CredentialStore store(gmail.path(), secret_service_keyring());
  const std::string key = account_key_of(owner_account());
  const std::string unavailable(kKeyringUnavailable);
  auto written = store.keychain_write(key, "refresh");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), unavailable);
  auto read = store.keychain_read(key);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), unavailable);
  auto probe = store.check_keyring_for_setup("gmail-oauth-probe-" + random_token(), [] { return Status{}; });
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), unavailable);
  // No fallback to a file: the folder holds only the lock file.
  EXPECT_EQ(tolva::testing::names_in(gmail.folder), std::set<std::string>{".gmail-keychain.lock"});
}

TEST(RealKeyring, RoundTripOfARefreshRecord) {
  if (session_phase() != "ready") GTEST_SKIP() << "runs only in the private keyring session";
  testing::GmailFolder gmail;
  CredentialStore store(gmail.path(), secret_service_keyring());
  const Account account = owner_account();
  const std::string key = account_key_of(account);
  const std::string token = "1//" + random_token();
  auto record = refresh_record_json(testing::kClientId, account, token);
  ASSERT_TRUE(record.has_value());

  ASSERT_TRUE(store.check_keyring_for_setup("gmail-oauth-probe-" + random_token(), [] { return Status{}; }).has_value());

  auto never = store.keychain_read(key);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), std::string(kKeyringUnavailable));

  ASSERT_TRUE(store.keychain_write(key, "placeholder").has_value());
  ASSERT_TRUE(store.keychain_write(key, record->value()).has_value());
  auto read = store.keychain_read(key);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->value() == record->value());
  auto read_token = read_refresh_record(read->value(), testing::kClientId, account);
  ASSERT_TRUE(read_token.has_value());
  EXPECT_TRUE(read_token->value() == token);

  const std::string largest(16'384, 'p');
  const std::string other_key = account_key_of(Account{account_id_for(testing::test_registration(), "x@example.com"),
                                                    "x@example.com", "X", "WORK", 1});
  ASSERT_TRUE(store.keychain_write(other_key, largest).has_value());
  auto large = store.keychain_read(other_key);
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(large->value() == largest);
  auto too_large = store.keychain_write(other_key, largest + "p");
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), std::string(kKeyringRole));
  ASSERT_TRUE(store.keychain_delete(other_key).has_value());

  // The token is in no file: not in the Gmail folder, and the keyring's own files keep it encrypted.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_FALSE(some_file_holds(gmail.folder, token));
  EXPECT_FALSE(some_file_holds(home, token));

  ASSERT_TRUE(store.keychain_delete(key).has_value());
  auto gone = store.keychain_read(key);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), std::string(kKeyringUnavailable));
}

TEST(RealKeyring, AnotherProgramsItemUnderTheSameNameIsLeftAlone) {
  if (session_phase() != "ready") GTEST_SKIP() << "runs only in the private keyring session";
  testing::GmailFolder gmail;
  auto backend = secret_service_keyring();
  CredentialStore store(gmail.path(), backend);
  const std::string key = account_key_of(owner_account());
  // Learn the item's name through a write of our own, then put a foreign item in its place.
  ASSERT_TRUE(store.keychain_write(key, "ours").has_value());
  auto items = backend->search(kKeyringService, [&] {
    struct stat st {};
    ::stat(gmail.folder.c_str(), &st);
    return item_identity(st.st_dev, st.st_ino, st.st_uid, key).account;
  }());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  KeyringAttributes attributes = items->front().attributes;
  ASSERT_TRUE(store.keychain_delete(key).has_value());
  attributes.erase("binding");
  attributes.erase("xdg:schema");
  ASSERT_TRUE(backend->store(attributes, "someone else", "their password").has_value());

  auto written = store.keychain_write(key, "mine");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::string(kKeyringRole));
  auto deleted = store.keychain_delete(key);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), std::string(kKeyringRole));
  auto still = backend->search(kKeyringService, attributes["account"]);
  ASSERT_TRUE(still.has_value());
  ASSERT_EQ(still->size(), 1u);
  ASSERT_TRUE(still->front().secret.has_value());
  EXPECT_TRUE(still->front().secret->value() == "their password");
  ASSERT_TRUE(backend->remove(attributes).has_value());
}

// Every mail operation reads the account's record and may write back a rotated token. Each keyring call
// leaves work queued for GLib (the released objects' unsubscriptions, which hold them) on the context its
// objects were made under, and libsecret's own search keeps each answer it reads: unrun and unreleased,
// they kept kilobytes per call. A few hundred calls after a warm-up must leave the process's allocations
// where they were, and no work on the global default context, which nothing runs in bridge mode.
TEST(RealKeyring, HundredsOfCallsKeepNothing) {
  if (session_phase() != "ready") GTEST_SKIP() << "runs only in the private keyring session";
  testing::GmailFolder gmail;
  CredentialStore store(gmail.path(), secret_service_keyring());
  const Account account = owner_account();
  const std::string key = account_key_of(account);
  auto record = refresh_record_json(testing::kClientId, account, "1//" + random_token());
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(store.keychain_write(key, record->value()).has_value());

  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case kCases[] = {
      {"a read of the record",
       [&]() -> Status {
         auto read = store.keychain_read(key);
         if (!read) return std::unexpected(read.error());
         return {};
       }},
      {"a rotated token written back",
       [&]() -> Status {
         auto rotated = refresh_record_json(testing::kClientId, account, "1//" + random_token());
         if (!rotated) return std::unexpected(rotated.error());
         return store.keychain_write(key, rotated->value());
       }},
  };
  constexpr int kWarmUp = 50;
  constexpr int kCalls = 300;
  // Far below the kilobytes a call kept; above the few D-Bus messages (a released object's unsubscriptions
  // and their answers) still on their way when a call returns, which come and go.
  constexpr std::int64_t kKeptPerCall = 32;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(c.call().has_value());
    EXPECT_FALSE(g_main_context_pending(nullptr)) << "keyring work left on the default context";
    const std::int64_t before = bytes_in_use();
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(c.call().has_value());
    const std::int64_t kept = bytes_in_use() - before;
    EXPECT_FALSE(g_main_context_pending(nullptr)) << "keyring work left on the default context";
    EXPECT_LE(kept, kKeptPerCall * kCalls) << kept / kCalls << " bytes kept per call over " << kCalls << " calls";
  }
  ASSERT_TRUE(store.keychain_delete(key).has_value());
}

// The session bus connection is the whole process's, and GLib's default for it sends the process SIGTERM
// when the bus goes away. A keyring whose bus went away fails its calls; the program goes on. Run alone,
// last, in a session of its own: it ends the session's bus.
TEST(RealKeyring, ABusThatGoesAwayFailsTheCallsAndEndsNothing) {
  if (session_phase() != "ready" || std::getenv("TOLVA_TEST_KEYRING_BUS_ENDS") == nullptr) {
    GTEST_SKIP() << "runs only in a private keyring session whose bus it may end";
  }
  testing::GmailFolder gmail;
  CredentialStore store(gmail.path(), secret_service_keyring());
  const std::string key = account_key_of(owner_account());
  ASSERT_TRUE(store.keychain_write(key, "before the bus went").has_value());
  ASSERT_TRUE(store.keychain_read(key).has_value());

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  // The bus daemon as the bus itself names it.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.DBus"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(answer, nullptr) << error->message;
  guint32 daemon = 0;
  g_variant_get(answer, "(u)", &daemon);
  g_variant_unref(answer);
  ASSERT_EQ(::kill(static_cast<pid_t>(daemon), SIGTERM), 0);
  EXPECT_TRUE(tolva::testing::eventually([&] { return g_dbus_connection_is_closed(bus); }));
  g_object_unref(bus);

  // The connection's end waits on the keyring's context, which each call runs: both calls run it.
  EXPECT_FALSE(store.keychain_read(key).has_value());
  EXPECT_FALSE(store.keychain_write(key, "after the bus went").has_value());
}

}  // namespace
}  // namespace tolva::gmail
