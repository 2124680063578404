#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/base/json.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/device_store.hpp"
#include "src/house_client/http_agent.hpp"
#include "src/house_client/signed_requests.hpp"
#include "tests/house_http/house_http_support.hpp"
#include "tests/support/allocation_limit/allocation_limit.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::HouseHttpTest;
using tolva::testing::FakeHouse;

// A loopback port held by this process: bound only, connections are refused; listening, the kernel
// completes them and nobody ever answers. No other test can take the port meanwhile.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  explicit HeldPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port = ntohs(address.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST(CheckHouseUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string kInvalid = "ROUTE_CLOSED_INVALID_HOUSE_URL";
  const std::string kInsecure = "ROUTE_CLOSED_INSECURE_TRANSPORT: remote House requires HTTPS";
  struct Case {
    const char* url;
    std::string want;  // empty: accepted
  };
  const Case kCases[] = {
      {"http://127.0.0.1:7433/", ""},
      {"http://127.0.0.1:7433", ""},
      {"http://127.0.0.1/", ""},
      {"https://house.example:8443/", ""},
      {"https://house.example", ""},
      {"http://localhost:7433/", kInsecure},
      {"http://[::1]:7433/", kInsecure},
      {"http://house.example/", kInsecure},
      {"ftp://127.0.0.1/", kInsecure},
      {"http://127.0.0.1:7433/x", kInvalid},
      {"http://127.0.0.1:7433/?a=1", kInvalid},
      {"http://127.0.0.1:7433/?", kInvalid},
      {"http://127.0.0.1:7433/#top", kInvalid},
      {"http://owner@127.0.0.1:7433/", kInvalid},
      {"http://:secret@127.0.0.1:7433/", kInvalid},
      {"https://owner:secret@house.example/", kInvalid},
      {"not a url", kInvalid},
      {"", kInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto checked = check_house_url(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), HouseError::refused(c.want));
    }
  }
}

TEST(CredentialError, MapsCodes) {
  struct Case {
    const char* code;
    std::string display;
  };
  const Case kCases[] = {
      {"REVOKED", "REVOKED"},
      {"BAD_SCOPE", "REPAIR_REQUIRED: BAD_SCOPE"},
      {"UNKNOWN_DEVICE", "REPAIR_REQUIRED: UNKNOWN_DEVICE"},
      {"REPAIR_REQUIRED", "REPAIR_REQUIRED: REPAIR_REQUIRED"},
      {"CREDENTIAL_EXPIRED", "REPAIR_REQUIRED: CREDENTIAL_EXPIRED"},
      {"CREDENTIAL_INVALID", "REPAIR_REQUIRED: CREDENTIAL_INVALID"},
      {"UNKNOWN_AUTH_ERROR", "REFUSED: UNKNOWN_AUTH_ERROR"},
      {"", "REFUSED: "},
      {"revoked", "REFUSED: revoked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(credential_error(c.code).display(), c.display);
  }
}

TEST_F(HouseHttpTest, UrlDropsTrailingSlashesBeforeThePrefix) {
  desktop().store_for_test().house_url = "http://127.0.0.1:7433/";
  EXPECT_EQ(desktop().url("/house/status").value(), "http://127.0.0.1:7433/desktop/v1/house/status");
  desktop().store_for_test().house_url.reset();
  EXPECT_EQ(desktop().url("/house/status").error(), HouseError::local("no House address"));
  desktop().store_for_test().house_url = "http://localhost:7433/";
  EXPECT_EQ(desktop().url("/x").error().kind, HouseErrorKind::Refused);
}

TEST_F(HouseHttpTest, HelloProvesTheHousesKey) {
  auto hello = desktop().hello(house_.url() + "/");
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->house_id, FakeHouse::kHouseId);
  EXPECT_EQ(hello->house_pubkey, house_.house_pubkey_b64());
  EXPECT_EQ(hello->fingerprint, house_.fingerprint());
  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].target.starts_with("/desktop/v1/hello?challenge="));
  EXPECT_EQ(log[0].target.size(), std::string("/desktop/v1/hello?challenge=").size() + 48);
  EXPECT_EQ(log[0].headers.count("X-Brask-Sig"), 0u);
}

TEST_F(HouseHttpTest, HelloRefusesBentAnswers) {
  // The neutral point: it decodes, but no signature under it can be trusted.
  const std::string small_order = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    const char* name;
    FakeHouse::HelloScript script;
    HouseError want;
  };
  auto key_text = house_.house_pubkey_b64();
  const Case kCases[] = {
      {"no house_id", {.omit_house_id = true}, HouseError::protocol("no house_id")},
      {"no house_pubkey", {.omit_house_pubkey = true}, HouseError::protocol("no house_pubkey")},
      {"no sig", {.omit_sig = true}, HouseError::protocol("no sig")},
      {"key without padding", {.house_pubkey = key_text.substr(0, 43)}, HouseError::protocol("bad house key")},
      {"key of 31 bytes", {.house_pubkey = std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")},
       HouseError::protocol("bad house key")},
      {"key of small order", {.house_pubkey = small_order}, HouseError::protocol("bad house key")},
      {"short sig", {.sig = std::string("AAAA")}, HouseError::protocol("bad sig")},
      {"signature over another text", {.sign_other_text = true},
       HouseError::fake_house("House did not sign the challenge")},
      {"status 500", {.raw_body = std::string("boom"), .status = 500}, HouseError::refused("500 boom")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.set_hello(c.script);
    auto hello = desktop().hello(house_.url());
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error(), c.want);
  }
  house_.set_hello({.raw_body = std::string("not json")});
  auto hello = desktop().hello(house_.url());
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, HouseErrorKind::Protocol);
}

TEST_F(HouseHttpTest, HelloComparesThePin) {
  const std::string pinned_fp = house_.fingerprint();
  struct Case {
    const char* name;
    bool pinned;
    FakeHouse::HelloScript script;
    std::string want_display;  // empty: accepted
  };
  const Case kCases[] = {
      {"no pin accepts any House that signs", false, {.foreign_key = true}, ""},
      {"pinned House", true, {}, ""},
      {"other id, same key", true, {.house_id = std::string("house-other")},
       "FAKE_HOUSE: pinned " + pinned_fp + " but this House presents " + pinned_fp},
      {"other key", true, {.foreign_key = true},
       "FAKE_HOUSE: pinned " + pinned_fp + " but this House presents " + fingerprint(house_.foreign_pubkey_b64())},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.pinned) {
      desktop().store_for_test().house_id = FakeHouse::kHouseId;
      desktop().store_for_test().house_pubkey_b64 = house_.house_pubkey_b64();
    } else {
      desktop().store_for_test().house_id.reset();
      desktop().store_for_test().house_pubkey_b64.reset();
    }
    house_.set_hello(c.script);
    auto hello = desktop().hello(house_.url());
    if (c.want_display.empty()) {
      EXPECT_TRUE(hello) << hello.error().display();
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error().display(), c.want_display);
    }
  }
}

TEST_F(HouseHttpTest, NoAnswerIsOffline) {
  HeldPort refusing(false);
  ASSERT_NE(refusing.port, 0);
  auto hello = desktop().hello(refusing.url());
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, HouseErrorKind::Offline);
  EXPECT_TRUE(hello.error().display().starts_with("HOUSE_OFFLINE: "));
}

// A revoked or unpaired record refuses before anything leaves the machine, not even the hello.
TEST_F(HouseHttpTest, RevokedAndUnpairedRecordsSendNothing) {
  struct Case {
    const char* name;
    bool revoked;
    bool credential;
    bool url;
    HouseError want;
  };
  const Case kCases[] = {
      {"revoked with a credential", true, true, true, HouseError::revoked()},
      {"no credential", false, false, true, HouseError::local("device not paired")},
      {"no House address", false, true, false, HouseError::local("no House address")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Store& store = desktop().store_for_test();
    store.revoked = c.revoked;
    store.credential = c.credential ? std::optional<Json>(Json::object()) : std::nullopt;
    store.house_url = c.url ? std::optional<std::string>(house_.url()) : std::nullopt;
    EXPECT_EQ(desktop().status().error(), c.want);
    EXPECT_EQ(desktop().thread(0).error(), c.want);
    EXPECT_EQ(desktop().brain_view().error(), c.want);
    EXPECT_EQ(desktop().status_while_authorized([] { return true; }).error(), c.want);
    Json proposal = {{"proposal_id", "prop-1"}};
    EXPECT_EQ(desktop().decide(proposal, false).error(), c.want);
    EXPECT_TRUE(house_.requests().empty());
  }
}

TEST_F(HouseHttpTest, SignedStatusIsAcceptedByTheHousesCheck) {
  pair();
  house_.set_reply("GET", "/house/status", 200, R"({"ok":true,"mirell_detail":{"open_proposals":2}})");
  auto status = desktop().status();
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ((*status)["mirell_detail"]["open_proposals"], 2);
  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 2u);  // the hello first, then the signed read
  EXPECT_TRUE(log[0].target.starts_with("/desktop/v1/hello?challenge="));
  EXPECT_EQ(log[1].target, "/desktop/v1/house/status");
  EXPECT_TRUE(log[1].signature_ok);
  EXPECT_EQ(log[1].headers.at("X-Brask-Device"), desktop().store().device_id);
  EXPECT_EQ(log[1].headers.at("X-Brask-Sig").size(), 88u);
  EXPECT_EQ(log[1].headers.count("Content-Type"), 0u);
  EXPECT_TRUE(log[1].body.empty());
}

TEST_F(HouseHttpTest, ThreadSignsThePathWithItsQuery) {
  pair();
  house_.set_reply("GET", "/tolva/thread", 200, R"({"events":[],"head":42})");
  auto thread = desktop().thread(42);
  ASSERT_TRUE(thread) << thread.error().display();
  EXPECT_EQ((*thread)["head"], 42);
  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].target, "/desktop/v1/tolva/thread?since=42");
  EXPECT_TRUE(log[1].signature_ok);
}

TEST_F(HouseHttpTest, UnauthorisedAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string display;
  };
  const Case kCases[] = {
      {"credential expired", R"({"error":"CREDENTIAL_EXPIRED"})", "REPAIR_REQUIRED: CREDENTIAL_EXPIRED"},
      {"numeric error", R"({"error":42})", "REFUSED: UNKNOWN_AUTH_ERROR"},
      {"empty body", "", "REFUSED: UNKNOWN_AUTH_ERROR"},
      {"not JSON", "nope", "REFUSED: UNKNOWN_AUTH_ERROR"},
      {"other code", R"({"error":"SLOW_DOWN"})", "REFUSED: SLOW_DOWN"},
  };
  pair();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.set_reply("GET", "/house/status", 401, c.body);
    auto status = desktop().status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().display(), c.display);
    EXPECT_FALSE(desktop().store().revoked);
    EXPECT_TRUE(desktop().store().credential.has_value());
  }
}

TEST_F(HouseHttpTest, RevokedAnswerIsPersistedAndTheNextCallSendsNothing) {
  pair();
  house_.set_reply("GET", "/house/status", 401, R"({"error":"REVOKED"})");
  auto status = desktop().status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "REVOKED");
  EXPECT_TRUE(desktop().store().revoked);
  EXPECT_FALSE(desktop().store().credential.has_value());
  const auto saved = parse_store(device_json());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->revoked);
  EXPECT_FALSE(saved->credential.has_value());
  EXPECT_NE(device_json().find("\"credential\": null"), std::string::npos);

  house_.clear_requests();
  EXPECT_EQ(desktop().status().error(), HouseError::revoked());
  EXPECT_TRUE(house_.requests().empty());
}

TEST_F(HouseHttpTest, ErrorStatusesAndUnreadableAnswers) {
  pair();
  house_.set_reply("GET", "/house/status", 500, "boom");
  EXPECT_EQ(desktop().status().error().display(), "REFUSED: 500 boom");
  house_.set_reply("GET", "/house/status", 404, "");
  EXPECT_EQ(desktop().status().error().display(), "REFUSED: 404 ");
  house_.set_reply("GET", "/house/status", 200, "not json");
  EXPECT_EQ(desktop().status().error().kind, HouseErrorKind::Protocol);
}

// A faulty House cannot fill memory: the answer is cut off at the limit and refused as unreadable.
TEST_F(HouseHttpTest, OversizedAnswerIsRefused) {
  pair();
  house_.set_reply("GET", "/house/status", 200, std::string(kAnswerLimit + 1, ' '));
  EXPECT_EQ(desktop().status().error().kind, HouseErrorKind::Protocol);
  house_.set_reply("GET", "/house/status", 200, std::string(kAnswerLimit - 2, ' ') + "{}");
  EXPECT_TRUE(desktop().status());

  // The journal grows for years; its read has a limit of its own.
  house_.set_reply("GET", "/tolva/thread", 200, std::string(kAnswerLimit + 1, ' ') + R"({"events":[],"head":0})");
  auto thread = desktop().thread(0);
  EXPECT_TRUE(thread) << thread.error().display();
}

// A journal this process has no memory to hold is its own failure, not a House gone offline nor a faulty
// answer: the read ends and answers Local with the reason, and once there is memory the same read works.
TEST_F(HouseHttpTest, AJournalThisProcessCannotHoldAnswersALocalError) {
  pair();
  // Over the limit below, and small enough to cross the agent's fixed time for an exchange on a busy machine.
  house_.set_reply("GET", "/tolva/thread", 200, std::string(1536 * 1024, ' ') + R"({"events":[],"head":0})");
  {
    tolva::testing::AllocationLimit limit(1024 * 1024);
    auto thread = desktop().thread(0);
    ASSERT_FALSE(thread);
    EXPECT_GT(limit.refused(), 0u);
    EXPECT_EQ(thread.error().kind, HouseErrorKind::Local);
    EXPECT_TRUE(thread.error().detail.starts_with("no memory to hold the answer body")) << thread.error().display();
  }
  auto thread = desktop().thread(0);
  EXPECT_TRUE(thread) << thread.error().display();
}

// Each read names its own limit: one byte above it drops the body, marks it capped and names that limit.
// The cases go out one after another through one agent: a limit of one read does not stay for the next.
TEST_F(HouseHttpTest, EachReadHasItsOwnAnswerLimit) {
  house_.set_hello({.raw_body = std::string(1000, 'x')});
  struct Case {
    const char* name;
    std::size_t limit;
    bool capped;
  };
  const Case kCases[] = {
      {"exactly the limit", 1000, false},
      {"one byte above", 999, true},
      {"far above", 10, true},
      {"the journal's limit after smaller ones", kJournalAnswerLimit, false},
      {"one byte above again", 999, true},
  };
  HttpAgent agent;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = agent.send("GET", house_.url() + "/desktop/v1/hello?challenge=00", {}, nullptr, c.limit);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body_capped, c.capped);
    EXPECT_EQ(answer->body.size(), c.capped ? 0u : 1000u);
    if (c.capped) {
      auto parsed = read_answer_json(*answer);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "answer body exceeds " + std::to_string(c.limit) + " bytes");
    }
  }
}

// Proxy settings of the environment are never used: the House is reached directly.
TEST_F(HouseHttpTest, EnvironmentProxiesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto hello = desktop().hello(house_.url());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  EXPECT_TRUE(hello) << hello.error().display();
}

// A redirect is an answer, never followed: a House address that points elsewhere could otherwise send
// the desktop's requests to a peer the owner never confirmed.
TEST_F(HouseHttpTest, RedirectsAreNotFollowed) {
  tolva::testing::LoopbackServer<> elsewhere;
  const std::string target = house_.url() + "/desktop/v1/hello";
  elsewhere.Get(R"(.*)", [&](const httplib::Request& request, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", target + "?" + request.target.substr(request.target.find('?') + 1));
  });
  const int port = elsewhere.bind_loopback(0).value_or(0);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(elsewhere.serve("elsewhere"));
  auto hello = desktop().hello("http://127.0.0.1:" + std::to_string(port) + "/");
  elsewhere.stop();
  ASSERT_FALSE(hello);
  // Below 400 the body is read as the answer; a redirect carries none the House would sign.
  EXPECT_EQ(hello.error().kind, HouseErrorKind::Protocol) << hello.error().display();
  EXPECT_TRUE(house_.requests().empty()) << "the redirect target was reached";
}

// A House that takes the connection and never answers ends the request at the overall time limit.
TEST_F(HouseHttpTest, SilentHouseEndsAtTheTimeLimit) {
  HeldPort silent(true);
  ASSERT_NE(silent.port, 0);
  const auto start = std::chrono::steady_clock::now();
  auto hello = desktop().hello(silent.url());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().kind, HouseErrorKind::Offline) << hello.error().display();
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the request must not hang";
}

TEST_F(HouseHttpTest, SignatureOfAnotherDeviceIsRefusedByTheHouse) {
  pair();
  // The House now expects another device's key: our signature cannot verify.
  house_.set_device(desktop().store().device_id, house_.foreign_pubkey_b64());
  auto status = desktop().status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().display(), "REPAIR_REQUIRED: UNKNOWN_DEVICE");
}

// The check is asked before anything, after the hello and just before sending; a false answer stops
// the call there.
TEST_F(HouseHttpTest, StatusWhileAuthorizedAsksTheCheckThreeTimes) {
  pair();
  house_.set_reply("GET", "/house/status", 200, R"({"ok":true})");
  struct Case {
    const char* name;
    int false_at;  // 1-based call of the check that answers false; 0: never
    std::size_t requests_sent;
  };
  const Case kCases[] = {
      {"false before anything", 1, 0},
      {"false after the hello", 2, 1},
      {"false just before sending", 3, 1},
      {"always true", 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    int calls = 0;
    auto check = [&] { return ++calls != c.false_at; };
    auto status = desktop().status_while_authorized(check);
    if (c.false_at == 0) {
      ASSERT_TRUE(status) << status.error().display();
      EXPECT_EQ(calls, 3);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().display(), "REFUSED: HOUSE_STATUS_AUTHORITY_CHANGED");
      EXPECT_EQ(calls, c.false_at);
    }
    const auto log = house_.requests();
    ASSERT_EQ(log.size(), c.requests_sent);
    if (!log.empty()) {
      EXPECT_TRUE(log.front().target.starts_with("/desktop/v1/hello"));
    }
    if (c.false_at == 0) {
      EXPECT_EQ(log.back().target, "/desktop/v1/house/status");
    }
  }
}

TEST_F(HouseHttpTest, StatusWhileAuthorizedOnRevokedRecord) {
  desktop().store_for_test().revoked = true;
  desktop().store_for_test().credential = Json::object();
  desktop().store_for_test().house_url = house_.url();
  EXPECT_EQ(desktop().status_while_authorized([] { return true; }).error(), HouseError::revoked());
  EXPECT_EQ(desktop().status_while_authorized([] { return false; }).error().display(),
            "REFUSED: HOUSE_STATUS_AUTHORITY_CHANGED");
  EXPECT_TRUE(house_.requests().empty());
}

TEST_F(HouseHttpTest, BrainViewOfTheStatus) {
  pair();
  house_.set_reply("GET", "/house/status", 200,
                   R"({"brain":{"active":"local","model":"m","effort":3,"lease":{"since":17,"age_days":1.5}}})");
  auto view = desktop().brain_view();
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(base::compact_json(*view),
            R"({"active":"local","effort":null,"fallback":null,"lease":{"active":null,"age_days":1.5,)"
            R"("expires_at":null,"flips":null,"since":17},"model":"m"})");
}

}  // namespace
}  // namespace tolva::house
