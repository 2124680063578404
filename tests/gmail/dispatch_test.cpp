/*
 * Drives dispatch_gmail_request with state, connect, disconnect and cancel requests and checks the
 * answer along with the state left in a GmailWorld. The tests pin the order in which a request is
 * judged: the action before the window, the window before the other fields, and the owner gate
 * before the question whether local setup is finished. Cancel differs, as it goes through whatever
 * the gate says and only reports the verdict. Setups are put straight into the locked state, so no
 * sign-in has to run, and a poisoned lock must turn each of the four actions into a busy answer.
 */
#include "src/gmail/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/gmail/gmail_world.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using base::Json;
using testing::GmailWorld;

const std::string kNotUnderstood(kRequestNotUnderstood);

// A bad literal fails the test and gives a null value, so the loop goes on to the next row instead
// of reading from an error.
Json parse(const std::string& text) {
  auto value = base::parse_strict_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// A WAITING setup as a Connect leaves it, without a thread behind it.
void put_setup(GmailWorld& w, const std::string& flow_id, const std::string& state,
               std::chrono::seconds left = std::chrono::seconds(300)) {
  auto lock = w.gmail->locked.lock_ignoring_poison();
  PendingSetup setup;
  setup.flow_id = flow_id;
  setup.address = "owner@gmail.com";
  setup.message = "Finish Google sign-in in your browser, then return here.";
  setup.deadline = w.clock->monotonic_now() + left;
  setup.state = state;
  setup.owner_gate = w.gate;
  lock->pending = setup;
}

TEST(GmailRequest, RequestsThatDoNotReadAsOneOfTheFourActionsAreNotUnderstood) {
  GmailWorld w;
  struct Case {
    const char* name;
    std::string request;
    std::string window;
    std::string want;
  };
  // Near misses of valid requests: one key too many, one too few, a wrong case or a wrong type
  // gets the same answer, and no field is guessed or converted.
  const Case kCases[] = {
      {"unknown key", R"({"action":"state","x":1})", "main", kNotUnderstood},
      {"missing field", R"({"action":"cancel"})", "main", kNotUnderstood},
      {"action in upper case", R"({"action":"STATE"})", "main", kNotUnderstood},
      {"an array", R"([{"action":"state"}])", "main", kNotUnderstood},
      {"no action", R"({"flow_id":"x"})", "main", kNotUnderstood},
      {"action not a string", R"({"action":1})", "main", kNotUnderstood},
      {"a fifth action", R"({"action":"refresh"})", "main", kNotUnderstood},
      {"field not a string", R"({"action":"disconnect","account_id":7})", "main", kNotUnderstood},
      {"connect missing category", R"({"action":"connect","address":"a@gmail.com","name":"A"})", "main",
       kNotUnderstood},
      // The action is looked at before the window, the window before the rest of the request.
      {"bad action from another window", R"({"action":"refresh"})", "transmit", kNotUnderstood},
      {"another window", R"({"action":"state"})", "transmit", std::string(kMainWindowOnly)},
      {"another window, bad fields", R"({"action":"state","x":1})", "transmit", std::string(kMainWindowOnly)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Local setup counts as done and the gate passes, so the refusal can only come from the
    // request or the window.
    auto answer = dispatch_gmail_request(w.gmail, c.window, parse(c.request), true, w.gate);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
  }
}

TEST(GmailRequest, StateAnswersTheTwelveKeysForEachRegistrationState) {
  const auto twelve = [](const Json& answer) {
    std::vector<std::string> keys;
    // The object yields its keys in alphabetical order, the order in which kKeys lists them.
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    return keys;
  };
  const std::vector<std::string> kKeys = {"accounts",       "configuration_required", "flow",
                                          "house_admitted", "mail_access",            "message",
                                          "preview_access", "schema",                 "secure_storage",
                                          "send_default",   "source",                 "state"};
  const std::string registration(kRegistrationFileName);
  {
    SCOPED_TRACE("READY, one account saved and one connected");
    GmailWorld w;
    const auto saved = w.save_account("saved@gmail.com", "1//r-saved");
    const auto connected = w.save_account("connected@gmail.com", "1//r-connected");
    // This set makes the difference between the two accounts: one that is saved but not in it
    // shows as SAVED.
    w.gmail->locked.lock_ignoring_poison()->connected_accounts.insert(connected.id);
    // The false says local setup is not finished; state answers all the same, unlike connect and
    // disconnect.
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"state"})"), false, w.gate);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(twelve(*answer), kKeys);
    const Json want = {
        {"schema", "TOLVA_GMAIL_LOCAL_V1"},
        {"state", "READY"},
        {"message", nullptr},
        {"accounts",
         {{{"id", saved.id}, {"address", "saved@gmail.com"}, {"name", "Home"}, {"category", "PERSONAL"},
           {"connected_at", 1'700'000'000u}, {"state", "SAVED"}},
          {{"id", connected.id}, {"address", "connected@gmail.com"}, {"name", "Home"}, {"category", "PERSONAL"},
           {"connected_at", 1'700'000'000u}, {"state", "CONNECTED"}}}},
        {"flow", nullptr},
        {"source", "LOCAL_GMAIL"},
        {"mail_access", "FULL_SCOPE_OWNER_GATED"},
        {"preview_access", "READ_ONLY"},
        {"send_default", "OWNER_REVIEW_REQUIRED"},
        {"house_admitted", false},
        {"configuration_required", false},
        {"secure_storage", "SYSTEM_KEYRING"}};
    // Compared as text, so a key too many, a missing one or a value of another type all fail.
    EXPECT_EQ(base::compact_json(*answer), base::compact_json(want));
  }
  {
    SCOPED_TRACE("NOT_CONFIGURED: no registration file");
    GmailWorld w;
    std::filesystem::remove(w.dir / registration);
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"state"})"), true, w.gate);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(twelve(*answer), kKeys);
    EXPECT_EQ((*answer)["state"], "NOT_CONFIGURED");
    EXPECT_EQ((*answer)["configuration_required"], true);
    EXPECT_EQ((*answer)["message"], "Gmail app registration is not configured yet.");
    EXPECT_EQ((*answer)["accounts"], Json::array());
  }
  {
    SCOPED_TRACE("CONFIGURATION_HELD: a malformed file, even with accounts saved");
    GmailWorld w;
    w.save_account("saved@gmail.com", "1//r-saved");
    // A file that is there but cannot be parsed is held, not treated as absent:
    // configuration_required stays false, and the saved account is left out of the answer.
    tolva::testing::write_file(w.dir / registration, "{not json", 0600);
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"state"})"), true, w.gate);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(twelve(*answer), kKeys);
    EXPECT_EQ((*answer)["state"], "CONFIGURATION_HELD");
    EXPECT_EQ((*answer)["configuration_required"], false);
    EXPECT_EQ((*answer)["message"], "The Gmail app registration file needs review.");
    EXPECT_EQ((*answer)["accounts"], Json::array());
  }
}

TEST(GmailRequest, FlowShowsTheWholeSecondsLeftOnlyWhileTheSetupIsActive) {
  auto clock = std::make_shared<base::FakeClock>();
  GmailWorld w({.clock = clock});
  put_setup(w, "flow-1", "WAITING");
  auto flow = [&] {
    auto answer = gmail_configuration_status(*w.gmail);
    EXPECT_TRUE(answer);
    return answer ? (*answer)["flow"] : Json();
  };
  EXPECT_EQ(flow(), Json({{"id", "flow-1"},
                          {"address", "owner@gmail.com"},
                          {"state", "WAITING"},
                          {"expires_in_seconds", 300u},
                          {"message", "Finish Google sign-in in your browser, then return here."}}));
  clock->advance(std::chrono::milliseconds(100'500));
  // 100.5 of the 300 seconds are gone, and the 199.5 left are cut down to 199.
  EXPECT_EQ(flow()["expires_in_seconds"], 199u);
  clock->advance(std::chrono::seconds(500));
  // At 600.5 seconds the difference would be negative; the answer stops at 0.
  EXPECT_EQ(flow()["expires_in_seconds"], 0u) << "past the deadline but not yet marked EXPIRED";
  // This setup has 300 fresh seconds, yet a state that is no longer active shows 0.
  put_setup(w, "flow-2", "FAILED");
  EXPECT_EQ(flow()["expires_in_seconds"], 0u);
}

// A session key must have 1 to 128 characters and no control characters, or the gate refuses
// without running its check. A refusal by the check passes through if it is one of the known
// window codes; another one, such as HOUSE_LOCK_LOST, is turned into
// TRANSMIT_OWNER_WINDOW_CHANGED.
TEST(GmailRequest, OwnerGateCodesPassOrBecomeTheWindowChangedCode) {
  GmailWorld w;
  struct Case {
    const char* name;
    std::string session_key;
    std::optional<std::string> refusal;
    std::string want;  // "" = the State answer
    bool check_runs;
  };
  // The bytes c2 85 are the UTF-8 form of U+0085, a control character beyond ASCII, so a test for
  // single bytes below 0x20 or equal to 0x7f would miss it.
  const Case kCases[] = {
      {"passing gate", "main-w1-s1", std::nullopt, "", true},
      {"hidden window passes through", "main-w1-s1", "TRANSMIT_WINDOW_HIDDEN", "TRANSMIT_WINDOW_HIDDEN", true},
      {"profile changed passes through", "main-w1-s1", "TRANSMIT_NATIVE_PROFILE_CHANGED",
       "TRANSMIT_NATIVE_PROFILE_CHANGED", true},
      {"another refusal", "main-w1-s1", "HOUSE_LOCK_LOST", "TRANSMIT_OWNER_WINDOW_CHANGED", true},
      {"empty session key", "", std::nullopt, "TRANSMIT_OWNER_WINDOW_CHANGED", false},
      {"129-character session key", std::string(129, 'k'), std::nullopt, "TRANSMIT_OWNER_WINDOW_CHANGED", false},
      {"128-character session key", std::string(128, 'k'), std::nullopt, "", true},
      {"control character in the key", "main-w1\x7f", std::nullopt, "TRANSMIT_OWNER_WINDOW_CHANGED", false},
      {"C1 control in the key", "main-w1\xc2\x85", std::nullopt, "TRANSMIT_OWNER_WINDOW_CHANGED", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Shared with the gate's check, so the count can still be read here however the gate is copied
    // or kept.
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto gate = base::make_owner_gate(c.session_key, [runs, refusal = c.refusal] {
      ++*runs;
      return refusal;
    });
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"state"})"), true, gate);
    if (c.want.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["schema"], "TOLVA_GMAIL_LOCAL_V1");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want);
    }
    // Whether the check ran is pinned, not how often, so dispatch may ask the gate more than once.
    EXPECT_EQ(*runs > 0, c.check_runs);
  }
}

TEST(GmailRequest, ConnectAndDisconnectWaitForLocalSetupButOnlyAfterTheGate) {
  GmailWorld w;
  const std::string connect = R"({"action":"connect","address":"a@gmail.com","name":"A","category":"WORK"})";
  const std::string disconnect = R"({"action":"disconnect","account_id":"gmail-x"})";
  for (const auto& request : {connect, disconnect}) {
    SCOPED_TRACE(request);
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(request), false, w.gate);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kFinishLocalSetup);
    // Now both reasons to refuse are present, and the gate's code has to win over the local setup
    // text.
    w.gate_state->set("TRANSMIT_SETUP_REQUIRED");
    answer = dispatch_gmail_request(w.gmail, "main", parse(request), false, w.gate);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "TRANSMIT_SETUP_REQUIRED");
    // The second request uses the same world and has to start from a passing gate.
    w.gate_state->set(std::nullopt);
  }
  // The refused connect got neither as far as the browser nor to a pending setup.
  EXPECT_TRUE(w.opened_urls().empty());
  EXPECT_FALSE(w.pending());
}

TEST(GmailRequest, CancelEndsAWaitingSetupWhateverTheGateSays) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    std::string owner_state;
  };
  // The gate's verdict is only reported: no refusal is CURRENT, the hidden code is HIDDEN, and the
  // other refusals are WITHDRAWN.
  const Case kCases[] = {
      {"owner current", std::nullopt, "CURRENT"},
      {"window hidden", "TRANSMIT_WINDOW_HIDDEN", "HIDDEN"},
      {"owner gone", "TRANSMIT_OWNER_WINDOW_CHANGED", "WITHDRAWN"},
      {"other refusal", "HOUSE_LOCK_LOST", "WITHDRAWN"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailWorld w;
    put_setup(w, "flow-1", "WAITING");
    // Taken before the cancel: a running setup would watch this same flag, so it has to be raised
    // and not just replaced.
    const auto cancel = w.pending()->cancel;
    w.gate_state->set(c.refusal);
    auto answer = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"cancel","flow_id":"flow-1"})"), true,
                                         w.gate);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"schema", "TOLVA_GMAIL_CANCEL_V1"}, {"ok", true}, {"owner_state", c.owner_state}}));
    EXPECT_TRUE(cancel->load());
    auto setup = w.pending();
    EXPECT_EQ(setup->state, "CANCELLED");
    EXPECT_EQ(setup->message, "Account setup canceled.");
    // w.gate is still alive here, so an expired reference means the cancel itself let go of it.
    EXPECT_TRUE(setup->owner_gate.expired());

    w.gate_state->set(std::nullopt);
    auto state = gmail_configuration_status(*w.gmail);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["flow"]["state"], "CANCELLED");
    EXPECT_EQ((*state)["flow"]["expires_in_seconds"], 0u);

    // By now the setup is CANCELLED, so the same request finds nothing left to cancel, even with
    // the gate passing again.
    auto again = dispatch_gmail_request(w.gmail, "main", parse(R"({"action":"cancel","flow_id":"flow-1"})"), true,
                                        w.gate);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kNoLongerWaiting);
  }
}

TEST(GmailRequest, OnlyAnUnfinishedSetupOfTheSameFlowCanBeCancelled) {
  struct Case {
    const char* state;
    const char* flow_id;
    bool cancels;
  };
  // FAILED and EXPIRED can still be cancelled, while DENIED, CONNECTED and CANCELLED are final.
  // The last row has the right state but another flow id, so a request for an old flow cannot end
  // a newer setup.
  const Case kCases[] = {
      {"WAITING", "flow-1", true},     {"CONNECTING", "flow-1", true}, {"FAILED", "flow-1", true},
      {"EXPIRED", "flow-1", true},     {"DENIED", "flow-1", false},    {"CONNECTED", "flow-1", false},
      {"CANCELLED", "flow-1", false},  {"WAITING", "flow-2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.flow_id);
    GmailWorld w;
    put_setup(w, "flow-1", c.state);
    const Json request = {{"action", "cancel"}, {"flow_id", c.flow_id}};
    // Local setup is not finished here, and cancel does not ask for it.
    auto answer = dispatch_gmail_request(w.gmail, "main", request, false, w.gate);
    EXPECT_EQ(bool(answer), c.cancels);
    EXPECT_EQ(w.pending()->state, c.cancels ? "CANCELLED" : c.state);
    if (!c.cancels) {
      EXPECT_EQ(answer.error(), kNoLongerWaiting);
    }
  }
}

TEST(GmailRequest, APoisonedLockAnswersBusyToEveryLaterRequest) {
  GmailWorld w;
  put_setup(w, "flow-1", "WAITING");
  try {
    // The exception destroys this lock while unwinding, which marks the shared state as poisoned,
    // since its contents may be half changed.
    auto lock = w.gmail->locked.lock();
    throw std::runtime_error("a holder failed half-way");
  } catch (const std::runtime_error&) {
  }
  const std::string kRequests[] = {
      R"({"action":"state"})",
      R"({"action":"cancel","flow_id":"flow-1"})",
      R"({"action":"connect","address":"a@gmail.com","name":"A","category":"WORK"})",
      R"({"action":"disconnect","account_id":"gmail-x"})",
  };
  // The second round shows that answering busy does not clear the poison.
  for (int round = 0; round < 2; ++round) {
    for (const auto& request : kRequests) {
      SCOPED_TRACE(request);
      auto answer = dispatch_gmail_request(w.gmail, "main", parse(request), true, w.gate);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kGmailBusy);
    }
  }
  EXPECT_TRUE(w.opened_urls().empty());
}

}  // namespace
}  // namespace tolva::gmail
