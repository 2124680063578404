// A folder page through the mail transport over HTTPS against the tests' fake provider on loopback: the
// list and one metadata read per message. The baseline is one profile read, a single request on a
// connection of its own, so a ratio says how many such requests a page costs. Pages of 5, 10 and 20
// messages show how that cost follows the page's size; each row's label says how many requests the
// provider saw for one page and on how many connections they came.
//
// Loopback has no round trip worth the name. The rows "with round trips" add a modelled one of 25 ms, as
// to the real provider, to each measured page and profile read: one for each request, two more for each new
// connection (its TCP and TLS handshakes), counted from what the provider saw.
#include <benchmark/benchmark.h>

#include <chrono>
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
constexpr std::chrono::duration<double> kRoundTrip = std::chrono::milliseconds(25);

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
  struct Seen {
    std::size_t requests = 0;
    std::size_t connections = 0;
    std::string text() const {
      return std::to_string(requests) + (requests == 1 ? " request on " : " requests on ") +
             std::to_string(connections) + (connections == 1 ? " connection" : " connections");
    }
    // The round trips a page of these would cost over a real network.
    std::chrono::duration<double> round_trips() const {
      return kRoundTrip * static_cast<double>(requests + 2 * connections);
    }
  };
  Seen seen() {
    const auto requests = mail.requests();
    mail.clear_requests();
    std::set<int> ports;
    for (const auto& request : requests) ports.insert(request.client_port);
    return {requests.size(), ports.size()};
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

void read_page(Mailbox& box, std::size_t count) {
  auto page = box.transport.list_folder_page(kAccess, "", "INBOX", std::nullopt, {});
  if (!page || page->rows.size() != count) std::abort();
}

void read_profile(Mailbox& box, std::size_t) {
  if (!box.transport.read_profile(kAccess)) std::abort();
}

void folder_page(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Mailbox& box = mailbox(count);
  box.seen();
  for (auto _ : state) {
    read_page(box, count);
    state.PauseTiming();
    state.SetLabel(box.seen().text() + " for a page");
    state.ResumeTiming();
  }
}

void profile_read(benchmark::State& state) {
  Mailbox& box = mailbox(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) read_profile(box, 0);
  box.seen();
}

// The same reads, each with the round trips of what the provider saw added to its measured time.
template <void (*Read)(Mailbox&, std::size_t)>
void with_round_trips(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Mailbox& box = mailbox(count);
  box.seen();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Read(box, count);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto seen = box.seen();
    state.SetIterationTime((took + seen.round_trips()).count());
    state.SetLabel(seen.text() + ", " +
                   std::to_string(static_cast<int>(std::chrono::duration<double, std::milli>(seen.round_trips()).count())) +
                   " ms of round trips");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each page size is one row, its page read beside one profile read; the same again with round trips.
  for (const int count : {5, 10, 20}) {
    const std::string row = "mail folder page " + std::to_string(count) + " messages";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), folder_page)->Arg(count)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((row + "/base").c_str(), profile_read)->Arg(count)->Unit(benchmark::kMillisecond);
  }
  for (const int count : {5, 10, 20}) {
    const std::string row = "mail folder page " + std::to_string(count) + " messages with round trips";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), with_round_trips<read_page>)
        ->Arg(count)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((row + "/base").c_str(), with_round_trips<read_profile>)
        ->Arg(count)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
