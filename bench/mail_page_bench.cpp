// A folder page through the mail transport over HTTPS against the tests' fake provider on loopback: the
// list and one metadata read per message. The baseline is one profile read, a single request on a
// connection of its own, so a ratio says how many such requests a page costs. Pages of 5, 10 and 20
// messages show how that cost follows the page's size; each row's label says how many requests the
// provider saw for one page and on how many connections they came.
//
// Loopback has no round trip worth the name. The rows "with round trips" add a modelled one of 25 ms, as
// to the real provider, to each measured page and profile read: one for each request, two more for each new
// connection (its TCP and TLS handshakes), counted from what the provider saw.
//
// The rows "mail memory" measure memory over a long run of mail calls: every call reads the account's record
// from the desktop keyring, refreshes the access token at the fake provider, which rotates the refresh
// token, writes the new record back and lists the labels, as each mail operation of the program does. Their
// figure is what the process keeps allocated over 100, 300 and 1,000 such calls after a warm-up, and each
// row's label says it per call. Each row runs its calls in a process of its own (the program again), started
// without the allocators' caches, whose filling would count as kept, and reads each count as the lowest over
// a few calls (tests/support/kept_memory.hpp). The baseline is the same calls on a keyring held
// in memory: what it keeps is the fake provider's, which runs in this process (the access tokens it issued,
// its TLS sessions), so a ratio of 1 is a desktop keyring that keeps nothing. The rows "with GLib's loop"
// run GLib's default context on a loop meanwhile, as the window's loop does; the others leave it unrun, as
// the browser bridge does. The desktop keyring is a private one: the program
// starts itself again inside a session of its own (tests/support/private_keyring) when it is not in one.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/child.hpp"
#include "src/base/json.hpp"
#include "src/base/thread.hpp"
#include "src/gmail/authorized_calls.hpp"
#include "src/gmail/https_transport.hpp"
#include "src/gmail/secret_service_keyring.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/gmail/gmail_world.hpp"
#include "tests/gmail/memory_keyring.hpp"
#include "tests/support/kept_memory.hpp"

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
      tolva::testing::FakeMail::Message message;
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

  tolva::testing::FakeMail mail;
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

// GLib's default context run on a thread of its own for as long as this lives, as the window's loop runs it.
class DefaultContextLoop {
 public:
  DefaultContextLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {
    auto started = base::start_thread("bench-glib-loop", [loop = loop_] { g_main_loop_run(loop); });
    if (!started) std::abort();
    thread_ = std::move(*started);
  }
  ~DefaultContextLoop() {
    // Quit from within the loop, so that a quit asked before the loop started is not lost.
    g_main_context_invoke(
        nullptr, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }
  DefaultContextLoop(const DefaultContextLoop&) = delete;
  DefaultContextLoop& operator=(const DefaultContextLoop&) = delete;

 private:
  GMainLoop* loop_;
  base::Thread thread_;
};

// A memory row's process is this program again, told its row in this variable ("DESKTOP LOOP CALLS", each
// a number); it prints one line "TOLVA_MAIL_KEPT " and the bytes kept, or "error: " and why not.
constexpr const char* kMemoryRowVariable = "TOLVA_BENCH_MAIL_MEMORY_ROW";
constexpr const char* kKeptLine = "TOLVA_MAIL_KEPT ";

// What `calls` mail calls keep after a warm-up, on the keyring `desktop` names (the desktop's, or one in
// memory); with `loop`, GLib's default context is run meanwhile.
std::expected<std::int64_t, std::string> kept_by_mail_calls(bool desktop, bool loop, int calls) {
  constexpr int kWarmUpCalls = 50;
  gmail::testing::WorldOptions options;
  if (desktop) options.keyring = gmail::secret_service_keyring();
  std::unique_ptr<DefaultContextLoop> running;
  if (loop) running = std::make_unique<DefaultContextLoop>();
  gmail::testing::GmailWorld world(std::move(options));
  const auto account = world.save_account("owner@gmail.com", "1//r-owner");
  if (!world.credential(account.id)) return std::unexpected("the desktop keyring is not reachable");
  world.mail.set_rotate_refresh(true);
  const auto call = [&]() -> Status {
    auto answer = gmail::with_gmail_access(*world.gmail, account.id, {}, [&](std::string_view token) -> Status {
      auto labels = world.transport->list_labels(token, {});
      if (!labels) return std::unexpected(labels.error());
      return {};
    });
    world.mail.clear_requests();
    if (!answer) return std::unexpected("mail call failed: " + answer.error());
    return {};
  };
  for (int i = 0; i < kWarmUpCalls; ++i) {
    if (auto done = call(); !done) return std::unexpected(done.error());
  }
  return tolva::testing::bytes_kept(calls, call);
}

// The memory row's process: measures and prints the row's line.
int memory_row_main(const char* row) {
  int desktop = 0;
  int loop = 0;
  int calls = 0;
  if (std::sscanf(row, "%d %d %d", &desktop, &loop, &calls) != 3) return 2;
  auto kept = kept_by_mail_calls(desktop != 0, loop != 0, calls);
  if (kept) std::printf("%s%lld\n", kKeptLine, static_cast<long long>(*kept));
  else std::printf("%serror: %s\n", kKeptLine, kept.error().c_str());
  std::fflush(stdout);
  return 0;
}

// `state.range(0)` mail calls on the keyring `Desktop` names, with GLib's default context run meanwhile
// with `Loop`, in a process of their own started without the allocators' caches.
template <bool Desktop, bool Loop>
void mail_calls(benchmark::State& state) {
  const auto calls = static_cast<int>(state.range(0));
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  std::vector<std::string> environment;
  for (const auto& [name, value] : tolva::testing::kAllocatorCachesOff) environment.push_back(name + "=" + value);
  environment.push_back(std::string(kMemoryRowVariable) + "=" + std::to_string(Desktop ? 1 : 0) + " " +
                        std::to_string(Loop ? 1 : 0) + " " + std::to_string(calls));
  for (auto _ : state) {
    bench::Child row({self}, environment);
    const auto line = row.line_after(kKeptLine, std::chrono::minutes(10));
    if (!line || line->starts_with("error: ")) {
      const std::string why = line ? line->substr(7) : "the memory row's process printed nothing";
      state.SkipWithError(why.c_str());
      break;
    }
    const std::int64_t kept = std::stoll(*line);
    state.counters["kept [bytes]"] = static_cast<double>(kept);
    state.SetLabel(std::to_string(kept / calls) + " bytes kept per call over " + std::to_string(calls) + " calls");
  }
}

// Inside a private desktop session with a keyring of its own, or on the way there: the program starts
// itself again through the session script. Where that cannot start, the keyring rows say so.
void enter_keyring_session(char** argv) {
  if (std::getenv("TOLVA_TEST_KEYRING_SESSION") != nullptr) return;
  static std::string script = std::string(TOLVA_SOURCE_DIR) + "/tests/support/private_keyring";
  std::error_code error;
  static std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "mail_page_bench: cannot name itself: %s\n", error.message().c_str());
    return;
  }
  std::vector<char*> args{const_cast<char*>("sh"), script.data(), self.data()};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("mail_page_bench: cannot start a private keyring session");
}

}  // namespace

int main(int argc, char** argv) {
  enter_keyring_session(argv);
  if (const char* row = std::getenv(kMemoryRowVariable)) return memory_row_main(row);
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
  for (const int calls : {100, 300, 1000}) {
    const std::string count = calls == 1000 ? "1,000" : std::to_string(calls);
    const std::string row = "mail memory " + count + " calls";
    benchmark::RegisterBenchmark((row + "/ours").c_str(), mail_calls<true, false>)->Arg(calls)->Iterations(1);
    benchmark::RegisterBenchmark((row + "/base").c_str(), mail_calls<false, false>)->Arg(calls)->Iterations(1);
    const std::string window_row = "mail memory with GLib's loop " + count + " calls";
    benchmark::RegisterBenchmark((window_row + "/ours").c_str(), mail_calls<true, true>)->Arg(calls)->Iterations(1);
    benchmark::RegisterBenchmark((window_row + "/base").c_str(), mail_calls<false, true>)->Arg(calls)->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
