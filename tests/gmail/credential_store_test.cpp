/*
 * Exercises CredentialStore against an in-memory keyring, a temporary Gmail folder and a fake
 * clock. The tests look at both sides of a call: the text it answers with, and the items and call
 * counts it leaves in the keyring. Expected item names and bytes are worked out by hand, so a
 * change to the stored format fails here instead of quietly cutting owners off from saved
 * credentials. Faults and foreign items are tables whose rows each get a fresh fixture. The last
 * tests cover the setup probe, which writes, reads and removes an item of its own around a
 * caller's check.
 */
#include "src/gmail/credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/random_token.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/gmail/memory_keyring.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using testing::GmailFolder;
using testing::MemoryKeyring;
using Op = MemoryKeyring::Op;

const std::string kUnavailable(kKeyringUnavailable);
const std::string kRoot(kKeyringRoot);
const std::string kRole(kKeyringRole);

// The account id itself starts with gmail-, so a key reads gmail-oauth-v1-gmail- followed by hex
// digits.
std::string account_key(const std::string& address = "owner@example.com") {
  return "gmail-oauth-v1-" + account_id_for(testing::test_registration(), address);
}

struct StoreFixture {
  GmailFolder gmail;
  std::shared_ptr<MemoryKeyring> keyring = std::make_shared<MemoryKeyring>();
  base::FakeClock clock;
  // Members are initialised in the order they are declared, so the store has to stay last: it is
  // built from the folder, the keyring and the clock above it.
  CredentialStore store{gmail.path(), keyring, clock};

  // The item's name and binding worked out by hand from the folder's status.
  ItemIdentity expected_identity(const std::string& key) const {
    struct stat st {};
    ::stat(gmail.folder.c_str(), &st);
    // Device, inode and user id as decimal text. With device 8, inode 42 and user 1000 the hashed
    // text ends in V1:8:42:1000.
    std::string root = "TOLVA_GMAIL_MAC_ROOT_V1:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                       std::to_string(st.st_uid);
    ItemIdentity id;
    id.account = "root:" + base::sha256_hex(root) + "/key:" + base::sha256_hex(key);
    // The binding is the raw 32-byte digest, because it goes into the stored record as bytes;
    // attributes_for turns it into 64 hex digits for the keyring attribute.
    id.binding = base::sha256_bytes("BRASK.TOLVA.Gmail.v1|" + id.account);
    return id;
  }
  KeyringAttributes attributes_for(const std::string& key) const {
    auto id = expected_identity(key);
    return {{"service", "BRASK.TOLVA.Gmail.v1"}, {"account", id.account}, {"binding", base::hex_encode(id.binding)}};
  }
};

// Never prints secrets: payload comparisons are plain booleans.
bool reads_back(CredentialStore& store, const std::string& key, const std::string& payload) {
  auto read = store.keychain_read(key);
  return read.has_value() && read->value() == payload;
}

// The owner reads these texts on a Linux desktop, where the store is the desktop keyring: no text may name
// another platform's store.
TEST(CredentialStore, KeyringTextsNameTheDesktopKeyring) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case kCases[] = {
      {"unavailable", std::string(kKeyringUnavailable),
       "Gmail keyring access is unavailable or needs review. Existing connections are preserved."},
      {"root", std::string(kKeyringRoot), "Gmail private root or lock needs review."},
      {"busy", std::string(kKeyringBusy), "Gmail storage is busy. Try again."},
      {"role", std::string(kKeyringRole), "Gmail credential role or binding needs review."},
      {"held", keyring_held_message(7), "Gmail keyring access held (status 7). Existing connections are preserved."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.want);
  }
}

TEST(CredentialStore, RoundTripStoresOneBoundItemAndRemovesIt) {
  StoreFixture f;
  const std::string key = account_key();

  // A key that was never stored answers with the same text as an unreachable keyring, so a caller
  // cannot tell the two apart by the error.
  auto never = f.store.keychain_read(key);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), kUnavailable);
  ASSERT_TRUE(f.store.keychain_delete(key).has_value());
  // Deleting an absent item counts as done, and the keyring is not asked to remove anything.
  EXPECT_EQ(f.keyring->calls(Op::Remove), 0);

  ASSERT_TRUE(f.store.keychain_write(key, "first-token").has_value());
  EXPECT_TRUE(reads_back(f.store, key, "first-token"));
  ASSERT_TRUE(f.store.keychain_write(key, "second-token").has_value());
  EXPECT_TRUE(reads_back(f.store, key, "second-token"));

  ASSERT_EQ(f.keyring->items.size(), 1u) << "a second write updates the item in place";
  const auto& item = f.keyring->items.front();
  EXPECT_EQ(item.attributes, f.attributes_for(key));
  auto id = f.expected_identity(key);
  // The record is 27 bytes of magic, a zero byte, the 32-byte binding, a 4-byte little-endian
  // length and the payload. Here the length is 0x0c, the 12 bytes of second-token. The explicit
  // size matters: without the 4 the literal would end at its first zero byte.
  std::string stored = std::string("TOLVA_GMAIL_MAC_KEYCHAIN_V1", 27) + '\0' + id.binding + std::string("\x0c\0\0\0", 4) +
                       "second-token";
  EXPECT_TRUE(item.secret == stored);
  // 5 for root:, 64 hex digits, 5 for /key: and 64 more make 138.
  EXPECT_EQ(id.account.size(), 138u);

  // Nothing of the secret is in the folder: only the empty lock file.
  EXPECT_EQ(tolva::testing::names_in(f.gmail.folder), std::set<std::string>{".gmail-keychain.lock"});
  EXPECT_TRUE(tolva::testing::read_file(f.gmail / ".gmail-keychain.lock").empty());

  ASSERT_TRUE(f.store.keychain_delete(key).has_value());
  EXPECT_TRUE(f.keyring->items.empty());
  auto gone = f.store.keychain_read(key);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), kUnavailable);
}

// A payload must hold at least one byte and at most 16,384.
TEST(CredentialStore, PayloadOf16384BytesIsStoredAndOneMoreIsRefusedBeforeTheKeyring) {
  StoreFixture f;
  const std::string key = account_key();
  const std::string largest(16'384, 'p');
  ASSERT_TRUE(f.store.keychain_write(key, largest).has_value());
  EXPECT_TRUE(reads_back(f.store, key, largest));
  const int searches = f.keyring->calls(Op::Search);
  for (const std::string& payload : {std::string(16'385, 'p'), std::string()}) {
    SCOPED_TRACE(payload.size());
    auto written = f.store.keychain_write(key, payload);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kRole);
    EXPECT_EQ(f.keyring->calls(Op::Search), searches);
  }
  EXPECT_TRUE(reads_back(f.store, key, largest));
}

// An item under our service and account whose contents do not check out may belong to someone
// else, so all three operations must refuse and leave it alone. Answering kRole rather than
// kUnavailable shows that the item was found and judged, even where its binding attribute is wrong
// or missing.
TEST(CredentialStore, ForeignBytesAreNeitherReadOverwrittenNorDeleted) {
  const std::string key = account_key();
  struct Case {
    const char* name;
    // Built from the fixture because the binding depends on the folder's inode, which exists only
    // once that row's fixture has made its folder.
    std::function<MemoryKeyring::Item(const StoreFixture& f)> item;
  };
  auto ours = [&](const StoreFixture& f, std::string stored) {
    return MemoryKeyring::Item{f.attributes_for(key), std::move(stored)};
  };
  const Case kCases[] = {
      {"another magic",
       [&](const auto& f) {
         auto bytes = wrap_credential(f.expected_identity(key).binding, "token");
         bytes[0] = 'X';
         return ours(f, bytes);
       }},
      {"a record of another folder or key",
       [&](const auto& f) { return ours(f, wrap_credential(f.expected_identity(account_key("x@example.com")).binding, "token")); }},
      {"a length field that does not fit",
       [&](const auto& f) {
         auto bytes = wrap_credential(f.expected_identity(key).binding, "token");
         // Offset 60 is the low byte of the length: 28 bytes of magic and zero, then 32 of
         // binding. The payload token has 5 bytes, and the field now claims 6.
         bytes[60] = 6;
         return ours(f, bytes);
       }},
      {"a plain password of another program", [&](const auto& f) { return ours(f, "hunter2"); }},
      {"our record under another binding attribute",
       [&](const auto& f) {
         auto item = ours(f, wrap_credential(f.expected_identity(key).binding, "token"));
         // The record itself is valid here, so the attribute alone has to be enough for a refusal.
         item.attributes["binding"] = std::string(64, '0');
         return item;
       }},
      {"our record without a binding attribute",
       [&](const auto& f) {
         auto item = ours(f, wrap_credential(f.expected_identity(key).binding, "token"));
         item.attributes.erase("binding");
         return item;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.keyring->items.push_back(c.item(f));
    const auto before = f.keyring->items;

    auto written = f.store.keychain_write(key, "mine");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), kRole);
    auto deleted = f.store.keychain_delete(key);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), kRole);
    auto read = f.store.keychain_read(key);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kRole);

    EXPECT_EQ(f.keyring->calls(Op::Store), 0);
    EXPECT_EQ(f.keyring->calls(Op::Remove), 0);
    ASSERT_EQ(f.keyring->items.size(), 1u);
    EXPECT_TRUE(f.keyring->items.front().secret == before.front().secret);
  }
}

// Two key forms pass: an account key with lowercase hex digits and a probe key with a random
// token. A bad key may miss its form by as little as one uppercase digit, one missing digit or v2
// for v1, and is still answered with kRoot.
TEST(CredentialStore, KeysOfNeitherFormAreRefusedBeforeTheKeyring) {
  const std::string good_hex = account_id_for(testing::test_registration(), "owner@example.com").substr(6);
  std::string upper = good_hex;
  upper[10] = 'A';
  const std::string kKeys[] = {
      "gmail-oauth-v1-gmail-" + upper,
      "gmail-oauth-v1-gmail-" + good_hex.substr(1),
      "gmail-oauth-v2-gmail-" + good_hex,
      "gmail-oauth-probe-" + std::string(42, 'a'),
      "gmail-oauth-probe-" + std::string(42, 'a') + "=",
      "",
  };
  StoreFixture f;
  for (const auto& key : kKeys) {
    SCOPED_TRACE(key);
    for (auto result : {f.store.keychain_write(key, "x"), f.store.keychain_delete(key)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kRoot);
    }
    auto read = f.store.keychain_read(key);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kRoot);
  }
  EXPECT_EQ(f.keyring->calls(Op::Search), 0);
  EXPECT_TRUE(f.store.keychain_write("gmail-oauth-probe-" + random_token(), "x").has_value());
}

TEST(CredentialStore, LockHeldByAnotherProcessAnswersBusyAfterTheWait) {
  StoreFixture f;
  const std::string key = account_key();
  {
    tolva::testing::LockHolder holder(f.gmail / ".gmail-keychain.lock");
    ASSERT_TRUE(holder.holding());
    // The clock is fake, so the five seconds expected below must come from the store's own waiting
    // on it.
    const auto started = f.clock.monotonic_now();
    auto written = f.store.keychain_write(key, "token");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::string(kKeyringBusy));
    EXPECT_GE(f.clock.monotonic_now() - started, std::chrono::seconds(5));
    EXPECT_EQ(f.keyring->calls(Op::Search), 0);
  }
  EXPECT_TRUE(f.store.keychain_write(key, "token").has_value());
}

// The store is tied to the folder it started with, not to the path: a private folder with the same
// name is still refused.
TEST(CredentialStore, ReplacedFolderStopsEveryLaterOperation) {
  StoreFixture f;
  const std::string key = account_key();
  ASSERT_TRUE(f.store.keychain_write(key, "token").has_value());
  // Moved rather than deleted: while the old folder exists its inode cannot be handed to the new
  // one, so the two are sure to differ.
  std::filesystem::rename(f.gmail.folder, f.gmail.temp / "moved");
  ASSERT_EQ(::mkdir(f.gmail.folder.c_str(), 0700), 0);
  auto written = f.store.keychain_write(key, "token");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), kRoot);
  auto read = f.store.keychain_read(key);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kRoot);
  // A fresh store (the next start) works with the new folder, whose items have another name.
  CredentialStore next(f.gmail.path(), f.keyring, f.clock);
  // The old item is still in the keyring, but the new inode gives another account name, so the
  // search does not find it.
  auto other = next.keychain_read(key);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), kUnavailable);
}

TEST(CredentialStore, FolderThatIsNotPrivateAnswersTheFolderText) {
  StoreFixture f;
  ::chmod(f.gmail.folder.c_str(), 0750);
  auto written = f.store.keychain_write(account_key(), "token");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Your Gmail setup folder must be private to your account.");
}

// How keyring trouble reaches the owner. A status is quoted in the held message, so -25 gives
// keyring_held_message(-25), while an unreachable keyring and a result the store cannot confirm
// give kUnavailable. For a delete, what is left decides: status 2 is quoted only if the item is
// gone, and an item that stays gives kUnavailable.
TEST(CredentialStore, KeyringFaultsBecomeTheirTexts) {
  const std::string key = account_key();
  enum class Call { Write, Read, Delete };
  using Inject = MemoryKeyring::Injection;
  auto status = [](int code) { return KeyringFault{KeyringFault::Kind::Status, code}; };
  const KeyringFault none_reachable{KeyringFault::Kind::Unavailable, 0};
  struct Case {
    const char* name;
    bool stored_first;  // the key already holds "stored" through the store
    std::function<void(StoreFixture& f)> arrange;
    Call call;
    std::string want;
  };
  // The rows with store_ignored show that a write is read back and compared: finding the old text
  // instead of fresh is a failure too. The 16,449 bytes are one more than a full record, 64 bytes
  // of header plus 16,384 of payload. Bytes that are not UTF-8 are accepted by the write and
  // refused by the read.
  const Case kCases[] = {
      {"no keyring reachable on read", true, [&](auto& f) { f.keyring->inject(Op::Search, Inject{none_reachable}); },
       Call::Read, kUnavailable},
      {"no keyring reachable on write", false, [&](auto& f) { f.keyring->inject(Op::Search, Inject{none_reachable}); },
       Call::Write, kUnavailable},
      {"search refused", true, [&](auto& f) { f.keyring->inject(Op::Search, Inject{status(-25)}); }, Call::Read,
       keyring_held_message(-25)},
      {"store refused", false, [&](auto& f) { f.keyring->inject(Op::Store, Inject{status(13)}); }, Call::Write,
       keyring_held_message(13)},
      {"store without a keyring", false, [&](auto& f) { f.keyring->inject(Op::Store, Inject{none_reachable}); },
       Call::Write, kUnavailable},
      {"store that keeps nothing", false, [](auto& f) { f.keyring->store_ignored = true; }, Call::Write, kUnavailable},
      {"store that keeps the old payload", true, [](auto& f) { f.keyring->store_ignored = true; }, Call::Write,
       kUnavailable},
      {"read-back search refused", false,
       [&](auto& f) { f.keyring->inject(Op::Search, Inject{status(5), false, 1}); },
       Call::Write, keyring_held_message(5)},
      {"locked item", true, [](auto& f) { f.keyring->items.front().locked = true; }, Call::Read, kUnavailable},
      {"two items of one name", true,
       [](auto& f) {
         auto twin = f.keyring->items.front();
         // The extra attribute leaves service and account the same, so a search matches both
         // items, and the store answers an error instead of picking one.
         twin.attributes["label"] = "copy";
         f.keyring->items.push_back(twin);
       },
       Call::Read, kUnavailable},
      {"stored bytes over the limit", true,
       [](auto& f) { f.keyring->items.front().secret = std::string(16'449, 'x'); }, Call::Read, kUnavailable},
      {"empty stored bytes", true, [](auto& f) { f.keyring->items.front().secret.clear(); }, Call::Read, kUnavailable},
      {"payload that is not UTF-8", false,
       [&](auto& f) { ASSERT_TRUE(f.store.keychain_write(key, "\xff\xfe").has_value()); }, Call::Read, kUnavailable},
      {"delete refused, item stays", true, [&](auto& f) { f.keyring->inject(Op::Remove, Inject{status(2)}); },
       Call::Delete, kUnavailable},
      {"delete refused after removing", true,
       [&](auto& f) { f.keyring->inject(Op::Remove, Inject{status(2), true}); }, Call::Delete, keyring_held_message(2)},
      {"delete that removes nothing", true, [](auto& f) { f.keyring->remove_ignored = true; }, Call::Delete,
       kUnavailable},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    if (c.stored_first) {
      ASSERT_TRUE(f.store.keychain_write(key, "stored").has_value());
    }
    // Runs after the first write, so an injected fault hits the tested call and not the
    // preparation.
    c.arrange(f);
    std::optional<std::string> error;
    switch (c.call) {
      case Call::Write:
        if (auto r = f.store.keychain_write(key, "fresh"); !r) error = r.error();
        break;
      case Call::Read:
        if (auto r = f.store.keychain_read(key); !r) error = r.error();
        break;
      case Call::Delete:
        if (auto r = f.store.keychain_delete(key); !r) error = r.error();
        break;
    }
    EXPECT_EQ(error, std::optional<std::string>(c.want));
  }
}

// In a good round the check runs before the write, after it, and twice more after the read. A
// failed second run or a wrong text still gets a third run, and the fourth comes only when all
// before it went well; so failures at run 2 and at run 3 both count 3 runs. A later passing run
// does not clear an earlier error.
TEST(CredentialStore, SetupRoundTripRunsTheCheckAndAlwaysRemovesTheProbe) {
  const std::string key = "gmail-oauth-probe-" + random_token();
  const std::string check_failed = "TRANSMIT_OWNER_WINDOW_CHANGED";
  struct Case {
    const char* name;
    int failing_run;  // 0 = none
    bool tamper_at_second_run;
    std::string want;  // "" = success
    int runs;
    int stores;
  };
  const Case kCases[] = {
      {"all well", 0, false, "", 4, 1},
      {"check fails before anything", 1, false, check_failed, 1, 0},
      {"check fails after the write", 2, false, check_failed, 3, 1},
      {"check fails after the read", 3, false, check_failed, 3, 1},
      {"check fails at the end", 4, false, check_failed, 4, 1},
      {"another text read back", 0, true, std::string(kKeyringNotConfirmed), 3, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    int runs = 0;
    auto result = f.store.check_keyring_for_setup(key, [&]() -> Status {
      ++runs;
      if (c.tamper_at_second_run && runs == 2) {
        // Run 2 falls between the write and the read, so the item exists and can be swapped. The
        // new record has the right binding and length, so only comparing the text can catch it.
        f.keyring->items.front().secret = wrap_credential(f.expected_identity(key).binding, "something else");
      }
      if (runs == c.failing_run) return std::unexpected(check_failed);
      return {};
    });
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(f.keyring->calls(Op::Store), c.stores);
    EXPECT_TRUE(f.keyring->items.empty()) << "the probe item stayed";
  }
}

// Check() holds no function; the probe must go ahead without it and not take its absence for a
// refusal.
TEST(CredentialStore, SetupRoundTripWithoutACheckStillProbesAndRemovesTheItem) {
  StoreFixture f;
  auto result = f.store.check_keyring_for_setup("gmail-oauth-probe-" + random_token(), Check());
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(f.keyring->calls(Op::Store), 1);
  EXPECT_TRUE(f.keyring->items.empty());
}

}  // namespace
}  // namespace tolva::gmail
