// Module service requests: the request's own checks, the network rules, and the one-line exchange with a
// real service, whose failures stop it and hold the module.

#include <gtest/gtest.h>

#include "tests/module_services/service_fixture.hpp"

namespace tolva::constellation {
namespace {

using testing::has_children;
using testing::kProbe;
using testing::ModuleSpec;
using testing::process_gone;

// Sends requests to the scripted probe service through a real registry and checks what each
// outcome leaves behind. SetUp catalogues one probe with no permissions and one declared network
// host; a test then opens a registry, steps the module up and asks. A refused request leaves the
// service running, while a failed exchange stops it and holds the module, so the exchange test
// calls recover between its failing cases.
class Requests : public testing::ServiceFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ModuleSpec spec = testing::probe_spec();
    spec.permissions = {};
    manifests = build({spec});
    // Declare one network host.
    Json manifest = manifests[0];
    manifest["network_hosts"] = Json{"api.example.org"};
    // Taken after the host is added, because the digest is derived from the manifest; module.json
    // and the catalogue then receive the same edited copy.
    manifest["module_sha256"] = base::module_sha256(manifest).value();
    testing::write_file(catalogue() / kProbe / "module.json", testing::canonical(manifest), 0644);
    testing::write_catalogue(catalogue(), {manifest});
  }

  // Binds the empty permission list that the spec above declares, where bring_to would bind two.
  // Target "ACTIVE" takes READY, then ACTIVE, and returns before QUIET.
  void bring_up(Registry& registry, const char* target) {
    ASSERT_TRUE(registry.install(kProbe));
    ASSERT_TRUE(registry.bind_permissions(kProbe, {}));
    for (const char* step : {"READY", "ACTIVE", "QUIET"}) {
      ASSERT_TRUE(registry.transition(kProbe, step));
      if (std::string(target) == step) return;
    }
  }
};

TEST_F(Requests, ExchangeOutcomes) {
  struct Case {
    const char* name;
    Json payload;
    const char* want;  // a code, or nothing for the empty object
  };
  // A lone newline ends a reply that is empty, hence invalid. Without a newline no reply is
  // complete, so the end of the process decides and the outcome is a crash.
  const Case kCases[] = {
      {"empty object", Json::object(), nullptr},
      {"two lines in one write", "two-lines", "MODULE_REPLY_INVALID"},
      {"a newline only", "newline", "MODULE_REPLY_INVALID"},
      {"no newline, then exit", "no-newline-exit", "MODULE_SERVICE_CRASHED"},
      {"no answer in 2 s", "silent", "MODULE_SERVICE_TIMEOUT"},
      {"reply past 64 KiB with its newline in the same read", "oversized", "MODULE_REPLY_TOO_LARGE"},
  };
  Registry registry = open_registry();
  bring_up(registry, "READY");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Read before asking, because a failed exchange stops this process and recover starts another.
    const pid_t pid = service_pid(registry);
    auto answer = ask(registry, c.payload);
    if (c.want == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(base::json_equal(*answer, Json::object()));
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
    // Signal 0 still reaches an ended child that was not reaped, so this also proves the reaping.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(events(registry).back(), (std::tuple<std::string, std::string, std::string>{"HEALTH_HOLD", "READY", "HOLD"}));
    // The payload that succeeded in the first case is refused now, so the refusal comes from the
    // hold and not from the request.
    auto next = ask(registry, Json::object());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "MODULE_RECOVERY_REQUIRED");
    ASSERT_TRUE(registry.recover(kProbe));
  }
}

TEST_F(Requests, RequestFormAndNetworkRules) {
  const std::string op256(256, 'o');
  struct Case {
    const char* name;
    Json request;
    const char* want;
  };
  // The size limit counts the payload as JSON text: 65,533 letters and two quotes make 65,535
  // bytes and pass, and one letter more is refused. A null host in the array form means no host,
  // while an empty text is refused. The U+0085 literal is split because the "b" would otherwise be
  // read as a hex digit.
  const Case kCases[] = {
      {"operation of 256 bytes", {{"operation", op256}, {"scope", "local"}, {"payload", 1}}, nullptr},
      {"the array form", Json{"probe", "local", 1, nullptr}, nullptr},
      {"operation of 257 bytes", {{"operation", op256 + "o"}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"empty operation", {{"operation", ""}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"tab in operation", {{"operation", "a\tb"}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"U+0085 in operation", {{"operation", "a\xC2\x85" "b"}, {"scope", "local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"scope in other case", {{"operation", "p"}, {"scope", "Local"}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"empty scope", {{"operation", "p"}, {"scope", ""}, {"payload", 1}}, "MODULE_REQUEST_INVALID"},
      {"local with an empty host", {{"operation", "p"}, {"scope", "local"}, {"payload", 1}, {"host", ""}}, "MODULE_REQUEST_INVALID"},
      {"a fifth key", {{"operation", "p"}, {"scope", "local"}, {"payload", 1}, {"extra", 1}}, "MODULE_REQUEST_INVALID"},
      {"payload missing", {{"operation", "p"}, {"scope", "local"}}, "MODULE_REQUEST_INVALID"},
      {"payload of 65,535 bytes", {{"operation", "p"}, {"scope", "local"}, {"payload", std::string(65'533, 'x')}}, nullptr},
      {"payload of 65,536 bytes", {{"operation", "p"}, {"scope", "local"}, {"payload", std::string(65'534, 'x')}}, "MODULE_REQUEST_TOO_LARGE"},
      {"network while quiet", {{"operation", "p"}, {"scope", "network"}, {"payload", 1}, {"host", "api.example.org"}}, "MODULE_NETWORK_INACTIVE"},
  };
  Registry registry = open_registry();
  // The cases share one registry without a recover, so the accepted large payload also shows that
  // the refusals before it did not hold the module.
  bring_up(registry, "QUIET");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = registry.request(kProbe, c.request);
    if (c.want == nullptr) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want);
    }
  }
}

TEST_F(Requests, NetworkRequestsNeedActiveAndADeclaredHost) {
  Registry registry = open_registry();
  bring_up(registry, "ACTIVE");
  struct Case {
    const char* name;
    Json host;
    const char* want;
  };
  // The whole name must match, case included: "example.org" is the parent of the declared host and
  // is still refused.
  const Case kCases[] = {
      {"declared host", "api.example.org", nullptr},
      {"no host", nullptr, "MODULE_NETWORK_HOST_UNDECLARED"},
      {"host in other case", "API.example.org", "MODULE_NETWORK_HOST_UNDECLARED"},
      {"another host", "example.org", "MODULE_NETWORK_HOST_UNDECLARED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = registry.request(
        kProbe, Json{{"operation", "p"}, {"scope", "network"}, {"payload", Json::object()}, {"host", c.host}});
    if (c.want == nullptr) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want);
    }
  }
}

TEST_F(Requests, ModuleStatesThatTakeNoRequests) {
  Registry registry = open_registry();
  auto missing = ask(registry, Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "MODULE_NOT_INSTALLED");
  ASSERT_TRUE(registry.install(kProbe));
  auto waiting = ask(registry, Json::object());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "MODULE_UNAVAILABLE");
  auto unknown = registry.request("tolva.nothing", Json{{"operation", "p"}, {"scope", "local"}, {"payload", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "MODULE_UNKNOWN");
  // Neither the install nor a refused request starts the service; an ended but unreaped child
  // would count here too.
  EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace tolva::constellation
