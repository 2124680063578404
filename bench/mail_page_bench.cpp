// A folder page through the mail transport over HTTPS against the tests' fake provider on loopback: the
// list and one metadata read per message, each request on a connection of its own. The baseline is one
// profile read, a single request on its own connection, so a ratio says how many such requests a page
// costs. Pages of 5, 10 and 20 messages show how that cost follows the page's size; each row's label says
// how many requests the provider saw for one page and on how many connections they came.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "src/base/json.hpp"
#include "src/gmail/https_transport.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/gmail/memory_keyring.hpp"

using namespace tolva;
using base::Json;

namespace {

const std::string kAccess = "ya29.bench-access";

// A fake provider whose inbox holds `count` messages, and the transport that reads it.
struct Mailbox {
  explicit Mailbox(std::size_t count)
      : transport(std::make_shared<gmail::CredentialStore>(folder.path(), std::make_shared<gmail::testing::MemoryKeyring>()),
                  [](std::string_view) { return Status(); }, gmail::LoopbackProvider{mail.port(), mail.authority_pem()}) {
    mail.add_access_token(kAccess);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(i + 1);
      testing::FakeMail::Message message;
      message.resource = {
          {"id", "msg-" + n},
          {"threadId", "thr-" + n},
          {"labelIds", {"INBOX"}},
          {"snippet", "The snippet of message " + n + ", as the list shows it"},
          {"internalDate", std::to_string(1'700'000'000'000 + i)},
          {"payload",
           {{"mimeType", "text/plain"},
            {"headers",
             {{{"name", "From"}, {"value", "Grace <grace@example.net>"}},
              {{"name", "Subject"}, {"value", "Weekly note " + n}},
              {{"name", "Date"}, {"value", "Fri, 2 Jan 2026 10:00:00 +0000"}}}}}}};
      mail.add_message(std::move(message));
    }
  }

  // What the provider saw since the last call: requests, and the connections they came on.
  std::string seen() {
    const auto requests = mail.requests();
    mail.clear_requests();
    std::set<int> ports;
    for (const auto& request : requests) ports.insert(request.client_port);
    return std::to_string(requests.size()) + " requests on " + std::to_string(ports.size()) + " connections";
  }

  testing::FakeMail mail;
  gmail::testing::GmailFolder folder;
  gmail::HttpsGmailTransport transport;
};

Mailbox& mailbox(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Mailbox>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Mailbox>(count);
  return *slot;
}

void folder_page(benchmark::State& state) {
  Mailbox& box = mailbox(static_cast<std::size_t>(state.range(0)));
  box.seen();
  for (auto _ : state) {
    auto page = box.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
    if (!page || page->rows.size() != static_cast<std::size_t>(state.range(0))) std::abort();
    state.PauseTiming();
    state.SetLabel(box.seen() + " for a page");
    state.ResumeTiming();
  }
}

void profile_read(benchmark::State& state) {
  Mailbox& box = mailbox(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!box.transport.read_profile(kAccess)) std::abort();
  }
  box.seen();
}

}  // namespace

BENCHMARK(folder_page)->Name("mail folder page 5 messages/ours")->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(profile_read)->Name("mail folder page 5 messages/base")->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(folder_page)->Name("mail folder page 10 messages/ours")->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(profile_read)->Name("mail folder page 10 messages/base")->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(folder_page)->Name("mail folder page 20 messages/ours")->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(profile_read)->Name("mail folder page 20 messages/base")->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
