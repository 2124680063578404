/*
 * Runs the disconnect of one saved Gmail account inside a GmailWorld and checks what goes and what
 * stays. A successful one removes the keyring item and the account's entry, cancels a setup
 * waiting for the same address, drops the account's previews and connected mark, and raises
 * config_generation. A refused one leaves the credential, the account list and the setup as they
 * were. The tests reach into the shared state under its lock and must give the lock back before
 * calling the code under test, which takes it too.
 */
#include "src/gmail/disconnect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "src/gmail/dispatch.hpp"
#include "tests/gmail/gmail_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using base::Json;
using testing::GmailWorld;

// Every file of the Gmail folder but accounts.json, with its bytes.
std::map<std::string, std::string> other_files(const GmailWorld& w) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(w.dir.folder)) {
    const auto name = entry.path().filename().string();
    // Left out because a disconnect rewrites it; the rest must match byte for byte.
    if (name != std::string(kAccountsFileName)) files[name] = tolva::testing::read_file(entry.path());
  }
  return files;
}

// Stands in for a Connect in progress. No thread is started for it, so its state changes only when
// the code under test changes it.
void put_waiting_setup(GmailWorld& w, const std::string& address) {
  auto lock = w.gmail->locked.lock_ignoring_poison();
  PendingSetup setup;
  setup.flow_id = "flow-1";
  setup.address = address;
  setup.deadline = w.clock->monotonic_now() + std::chrono::seconds(300);
  setup.state = "WAITING";
  lock->pending = setup;
}

TEST(DisconnectGmailAccount, RemovesTheKeyringItemAndTheAccountAndNothingElse) {
  GmailWorld w;
  const auto kept = w.save_account("kept@gmail.com", "1//r-kept");
  const auto removed = w.save_account("removed@gmail.com", "1//r-removed");
  {
    auto lock = w.gmail->locked.lock_ignoring_poison();
    lock->connected_accounts = {kept.id, removed.id};
    lock->read_tables.preview_table["mail-1"] = PreviewRecord{removed.id, "m1", "", "", 0};
    // A start value other than 0, so the check for 5 below shows one step up and not a reset.
    lock->config_generation = 4;
  }
  put_waiting_setup(w, "removed@gmail.com");
  // Fetched before the call: the flag is shared, so whoever holds the old setup learns of the
  // cancel through it.
  const auto cancel = w.pending()->cancel;
  const auto kept_record = w.credential(kept.id);
  const auto files = other_files(w);

  auto answer = dispatch_gmail_request(w.gmail, "main", Json{{"action", "disconnect"}, {"account_id", removed.id}},
                                       true, w.gate);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["schema"], "TOLVA_GMAIL_LOCAL_V1");
  ASSERT_EQ((*answer)["accounts"].size(), 1u);
  EXPECT_EQ((*answer)["accounts"][0]["id"], kept.id);
  EXPECT_EQ((*answer)["accounts"][0]["state"], "CONNECTED");
  EXPECT_EQ((*answer)["flow"]["state"], "CANCELLED");
  EXPECT_EQ((*answer)["flow"]["message"], "Account setup canceled.");
  EXPECT_TRUE(cancel->load());

  EXPECT_EQ(w.accounts(), std::vector<Account>{kept});
  EXPECT_FALSE(w.credential(removed.id));
  EXPECT_EQ(w.credential(kept.id), kept_record);
  EXPECT_EQ(w.keyring->items.size(), 1u);
  EXPECT_EQ(other_files(w), files) << "the registration and every other file stay as they were";
  auto lock = w.gmail->locked.lock_ignoring_poison();
  EXPECT_EQ(lock->config_generation, 5u);
  EXPECT_TRUE(lock->read_tables.preview_table.empty());
  EXPECT_EQ(lock->connected_accounts, std::set<std::string>{kept.id});
}

TEST(DisconnectGmailAccount, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(GmailWorld&)> before;
    std::string id;  // "" = the saved account's id
    std::string want;
  };
  const Case kCases[] = {
      {"an id that is not saved", [](GmailWorld&) {}, "gmail-not-saved", std::string(kNoLongerSaved)},
      {"no registration", [](GmailWorld& w) { std::filesystem::remove(w.dir / std::string(kRegistrationFileName)); },
       "", "Gmail app registration is not configured yet."},
      {"owner gone", [](GmailWorld& w) { w.gate_state->set("TRANSMIT_WINDOW_HIDDEN"); }, "", "TRANSMIT_WINDOW_HIDDEN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailWorld w;
    const auto account = w.save_account("owner@gmail.com", "1//r-owner");
    // For the very address being disconnected, so a disconnect that got too far would show up as a
    // cancelled setup.
    put_waiting_setup(w, "owner@gmail.com");
    c.before(w);
    auto answer = disconnect_gmail_account(*w.gmail, c.id.empty() ? account.id : c.id, w.gate);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
    EXPECT_TRUE(w.credential(account.id));
    EXPECT_EQ(w.pending()->state, "WAITING");
    EXPECT_EQ(w.gmail->locked.lock_ignoring_poison()->config_generation, 0u);
    EXPECT_EQ(w.accounts().size(), 1u);
  }
}

TEST(DisconnectGmailAccount, AnAlreadyMissingItemAndTheLastAccountStillDisconnect) {
  GmailWorld w;
  const auto account = w.save_account("owner@gmail.com", "1//r-owner");
  put_waiting_setup(w, "other@gmail.com");
  // Takes the credential away beforehand; a missing keyring item counts as already removed, so the
  // account can still be taken off the list.
  ASSERT_TRUE(w.transport->delete_credential("gmail-oauth-v1-" + account.id));
  auto answer = disconnect_gmail_account(*w.gmail, account.id, w.gate);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["accounts"], Json::array());
  EXPECT_EQ((*answer)["flow"]["state"], "WAITING") << "a setup for another address goes on";
  EXPECT_TRUE(std::filesystem::exists(w.dir / std::string(kAccountsFileName))) << "rewritten, not removed";
  EXPECT_TRUE(w.accounts().empty());
}

}  // namespace
}  // namespace tolva::gmail
