#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/pairing.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::failure_of;
using testing::HouseHttpTest;
using tolva::testing::FakeHouse;

TEST_F(HouseHttpTest, FullPairingStoresThePinAndTheCredential) {
  auto begun = desktop().begin_pairing(house_.url() + "/", "test-mac", house_.fingerprint());
  ASSERT_TRUE(begun) << begun.error().display();
  EXPECT_EQ((*begun)["approval_code"], "482913");
  EXPECT_EQ((*begun)["status"], "PENDING");

  const Store& store = desktop().store();
  EXPECT_EQ(store.house_url, house_.url());  // stored without the trailing "/"
  EXPECT_EQ(store.house_id, FakeHouse::kHouseId);
  EXPECT_EQ(store.house_pubkey_b64, house_.house_pubkey_b64());
  EXPECT_EQ(store.pairing_id, "pair-0001");
  EXPECT_EQ(store.approval_code, "482913");
  auto saved = parse_store(device_json());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->approval_code, "482913");

  // The pairing request: unsigned, JSON, naming this device and its key.
  auto log = house_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/desktop/v1/session/pair");
  EXPECT_EQ(log[1].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(log[1].headers.count("X-Brask-Sig"), 0u);
  EXPECT_EQ(log[1].body, "{\"device_id\":\"" + store.device_id + "\",\"device_name\":\"test-mac\",\"device_pubkey\":\"" +
                             desktop().device_pubkey_b64() + "\"}");

  house_.push_poll(FakeHouse::Poll::Pending);
  EXPECT_EQ(desktop().poll_pairing().value(), ConnState::Pairing);
  house_.push_poll(FakeHouse::Poll::Approved);
  EXPECT_EQ(desktop().poll_pairing().value(), ConnState::Connected);
  EXPECT_TRUE(store.credential.has_value());
  EXPECT_FALSE(store.pairing_id.has_value());
  EXPECT_FALSE(store.approval_code.has_value());
  saved = parse_store(device_json());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->credential.has_value());
  EXPECT_FALSE(saved->pairing_id.has_value());

  // Polls go straight to the pairing, without a hello or a signature.
  log = house_.requests();
  EXPECT_EQ(log.back().target, "/desktop/v1/session/pair/pair-0001");

  house_.clear_requests();
  house_.set_reply("GET", "/house/status", 200, R"({"ok":true})");
  ASSERT_TRUE(desktop().status());
  EXPECT_TRUE(house_.requests().back().signature_ok);
}

TEST_F(HouseHttpTest, FingerprintTheOwnerDidNotConfirmSendsNoPairing) {
  auto begun = desktop().begin_pairing(house_.url(), "test-mac", "0000-0000-0000-0000");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(),
            HouseError::fake_house("fingerprint " + house_.fingerprint() + " is not the one the owner confirmed"));
  ASSERT_EQ(house_.requests().size(), 1u);  // the hello only
  EXPECT_FALSE(desktop().store().house_id.has_value());
}

TEST_F(HouseHttpTest, ApprovalCodeMustBeSixDigits) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case kCases[] = {
      {"five digits", R"({"approval_code":"12345","pairing_id":"p"})"},
      {"a letter", R"({"approval_code":"12a456","pairing_id":"p"})"},
      {"a number", R"({"approval_code":123456,"pairing_id":"p"})"},
      {"seven digits", R"({"approval_code":"1234567","pairing_id":"p"})"},
      {"missing", R"({"pairing_id":"p"})"},
      {"not an object", R"(["123456"])"},
  };
  const std::string before = device_json();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.set_pair_answer(c.answer);
    auto begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), HouseError::protocol("missing approval code"));
    EXPECT_FALSE(desktop().store().house_id.has_value());
    EXPECT_FALSE(desktop().store().approval_code.has_value());
    EXPECT_EQ(device_json(), before);
  }
}

TEST_F(HouseHttpTest, PairingAnswerErrors) {
  house_.set_pair_answer("no", 503);
  EXPECT_EQ(desktop().begin_pairing(house_.url(), "m", house_.fingerprint()).error().display(), "REFUSED: 503 no");
  house_.set_pair_answer("{", 200);
  EXPECT_EQ(desktop().begin_pairing(house_.url(), "m", house_.fingerprint()).error().kind, HouseErrorKind::Protocol);
}

TEST_F(HouseHttpTest, AnswerWithoutPairingIdCannotBePolled) {
  house_.set_pair_answer(R"({"approval_code":"000111","status":"PENDING"})");
  ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
  EXPECT_EQ(desktop().store().approval_code, "000111");
  EXPECT_EQ(desktop().store().house_id, FakeHouse::kHouseId);
  house_.clear_requests();
  EXPECT_EQ(desktop().poll_pairing().error(), HouseError::local("not pairing"));
  EXPECT_TRUE(house_.requests().empty());
}

TEST_F(HouseHttpTest, BeginPairingClearsTheRevokedMark) {
  desktop().store_for_test().revoked = true;
  ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
  EXPECT_FALSE(desktop().store().revoked);
  EXPECT_FALSE(parse_store(device_json())->revoked);
}

TEST_F(HouseHttpTest, OtherPollAnswersStayPending) {
  ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
  const std::string before = device_json();
  for (const char* body : {R"({"status":"approved"})", R"({})", R"({"status":7})", R"({"status":"PENDING"})"}) {
    SCOPED_TRACE(body);
    house_.push_poll_raw(body);
    EXPECT_EQ(desktop().poll_pairing().value(), ConnState::Pairing);
    EXPECT_EQ(device_json(), before);
  }
}

TEST_F(HouseHttpTest, CredentialChecks) {
  struct Case {
    const char* name;
    FakeHouse::Poll poll;
    std::string want_display;  // empty: Connected
  };
  const Case kCases[] = {
      {"signed by another key", FakeHouse::Poll::ApprovedForeignKey,
       "FAKE_HOUSE: credential not signed by the pinned House"},
      {"for another device", FakeHouse::Poll::ApprovedOtherDevice, "PROTOCOL: credential is for another device"},
      {"for another key", FakeHouse::Poll::ApprovedOtherKey, "PROTOCOL: credential is for another device"},
      {"unsigned", FakeHouse::Poll::ApprovedUnsigned, "PROTOCOL: unsigned credential"},
      {"re-serialised body", FakeHouse::Poll::ApprovedReserialised, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
    const std::string before = device_json();
    house_.push_poll(c.poll);
    auto state = desktop().poll_pairing();
    if (c.want_display.empty()) {
      ASSERT_TRUE(state) << state.error().display();
      EXPECT_EQ(*state, ConnState::Connected);
      desktop().store_for_test().credential.reset();
      ASSERT_TRUE(desktop().save());
    } else {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().display(), c.want_display);
      // The pairing stays pending and nothing is stored.
      EXPECT_EQ(desktop().store().pairing_id, "pair-0001");
      EXPECT_FALSE(desktop().store().credential.has_value());
      EXPECT_EQ(device_json(), before);
    }
  }
}

TEST_F(HouseHttpTest, VerifyCredentialNeedsAUsablePin) {
  desktop().store_for_test().house_pubkey_b64.reset();
  EXPECT_EQ(verify_credential(desktop(), Json::object()).error(), HouseError::local("no pinned House"));
  desktop().store_for_test().house_pubkey_b64 = "AAAA";
  EXPECT_EQ(verify_credential(desktop(), Json::object()).error(), HouseError::local("no pinned House"));
  desktop().store_for_test().house_pubkey_b64 = house_.house_pubkey_b64();
  EXPECT_EQ(verify_credential(desktop(), Json(nullptr)).error(), HouseError::protocol("unsigned credential"));
  Json credential = house_.credential_for(desktop().store().device_id, desktop().device_pubkey_b64());
  EXPECT_TRUE(verify_credential(desktop(), credential));
  // The neutral point as pin.
  desktop().store_for_test().house_pubkey_b64 = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_EQ(verify_credential(desktop(), credential).error(), HouseError::local("bad pin"));
}

TEST_F(HouseHttpTest, RefusalClearsThePairingAndKeepsThePin) {
  ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
  house_.push_poll(FakeHouse::Poll::Refused);
  auto state = desktop().poll_pairing();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().display(), "REFUSED: The owner refused this device");
  auto saved = parse_store(device_json());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->pairing_id.has_value());
  EXPECT_FALSE(saved->approval_code.has_value());
  EXPECT_EQ(saved->house_id, FakeHouse::kHouseId);
  EXPECT_EQ(saved->house_pubkey_b64, house_.house_pubkey_b64());
  EXPECT_EQ(saved->house_url, house_.url());

  // The pin holds: another House cannot be paired now.
  house_.set_hello({.foreign_key = true});
  auto again = desktop().begin_pairing(house_.url(), "test-mac", fingerprint(house_.foreign_pubkey_b64()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HouseErrorKind::FakeHouse);
}

// A pairing step sets the record in memory and then saves it; a failed save is answered and the step's
// values stay in memory. After a begun pairing that means the owner is still shown the code, the pairing
// can still be polled, and once device.json can be written again the same pairing completes and is saved.
TEST_F(HouseHttpTest, APairingStepWhoseSaveFailsKeepsItsValuesInMemory) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::optional<FakeHouse::Poll> poll;  // none: the step begins the pairing; else a begun pairing is polled
    bool still_pending;                   // the pairing id and the code are in memory after the failed save
    bool credential;                      // a credential is in memory after the failed save
  };
  const Case kCases[] = {
      {"begin", std::nullopt, true, false},
      {"refused", FakeHouse::Poll::Refused, false, false},
      {"approved", FakeHouse::Poll::Approved, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tolva::testing::TempDir home;
    auto opened = Desktop::open(home.path());
    ASSERT_TRUE(opened) << opened.error().display();
    Desktop& d = *opened;
    if (c.poll) {
      ASSERT_TRUE(d.begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
    }
    const fs::path record = home / "device.json";
    const std::string before = tolva::testing::read_file(record);

    // A folder in the record's place: no save can replace it.
    fs::rename(record, home / "device.json.aside");
    fs::create_directory(record);
    tolva::testing::write_file(record / "in-the-way", "x");
    std::optional<HouseError> failure;
    if (c.poll) {
      house_.push_poll(*c.poll);
      failure = failure_of(d.poll_pairing());
    } else {
      failure = failure_of(d.begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
    }
    // The save's own error, not the refusal nor a success.
    const auto save_error = d.save();
    ASSERT_FALSE(save_error);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, save_error.error());

    const Store& memory = d.store();
    EXPECT_EQ(memory.house_url, house_.url());
    EXPECT_EQ(memory.house_pubkey_b64, house_.house_pubkey_b64());
    EXPECT_EQ(memory.pairing_id, c.still_pending ? std::optional<std::string>("pair-0001") : std::nullopt);
    EXPECT_EQ(memory.approval_code, c.still_pending ? std::optional<std::string>("482913") : std::nullopt);
    EXPECT_EQ(memory.credential.has_value(), c.credential);
    if (c.still_pending) {
      house_.push_poll(FakeHouse::Poll::Pending);
      auto pending = d.poll_pairing();
      ASSERT_TRUE(pending) << pending.error().display();
      EXPECT_EQ(*pending, ConnState::Pairing);
    }

    fs::remove_all(record);
    fs::rename(home / "device.json.aside", record);
    EXPECT_EQ(tolva::testing::read_file(record), before) << "nothing reached the file";
    if (c.still_pending) {
      // The same pairing completes, and its record is saved.
      house_.push_poll(FakeHouse::Poll::Approved);
      auto next = d.poll_pairing();
      ASSERT_TRUE(next) << next.error().display();
      EXPECT_EQ(*next, ConnState::Connected);
      EXPECT_TRUE(d.store().credential.has_value());
      EXPECT_FALSE(d.store().approval_code.has_value());
    } else {
      // Nothing is pending any more; the next save writes what memory holds.
      auto next = d.poll_pairing();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), HouseError::local("not pairing"));
      ASSERT_TRUE(d.save());
    }
    EXPECT_EQ(tolva::testing::read_file(record), write_store(d.store()));
  }
}

TEST_F(HouseHttpTest, PairingIdIsSentAsOnePathSegment) {
  struct Case {
    const char* id;
    std::string want_target;  // empty: refused before sending
  };
  const Case kCases[] = {
      {"pair-0002", "/desktop/v1/session/pair/pair-0002"},
      {"../../house/status", "/desktop/v1/session/pair/..%2F..%2Fhouse%2Fstatus"},
      {"a?b#c", "/desktop/v1/session/pair/a%3Fb%23c"},
      {"pair:7+x=y@h", "/desktop/v1/session/pair/pair:7+x=y@h"},
      {"a b%", "/desktop/v1/session/pair/a%20b%25"},
      {"..", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    house_.set_pair_answer(std::string(R"({"approval_code":"123456","pairing_id":)") + "\"" + c.id + "\"}");
    ASSERT_TRUE(desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint()));
    house_.clear_requests();
    auto state = desktop().poll_pairing();
    if (c.want_target.empty()) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind, HouseErrorKind::Protocol);
      EXPECT_TRUE(house_.requests().empty());
    } else {
      ASSERT_TRUE(state) << state.error().display();
      ASSERT_EQ(house_.requests().size(), 1u);
      EXPECT_EQ(house_.requests()[0].target, c.want_target);
    }
  }
}

}  // namespace
}  // namespace tolva::house
