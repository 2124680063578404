// Paging through a mailbox in the Transmit window: each step reads the next provider page of the inbox
// through the read dispatcher (source load, cursor, previews, inventory, source checks) and composes the
// page's answer, following the cursor of the previous page and starting over at the end. The provider is
// an in-process mailbox of 100, 1,000 or 10,000 messages that answers any page in constant time, so the
// figures are our own cost per page. The baseline is the same walk over the 100-message mailbox: a ratio
// near 1 means a page costs the same however large the mailbox is.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/refresh_record.hpp"
#include "src/gmail/registration.hpp"
#include "src/transmit/draft_actions.hpp"
#include "src/transmit/read_answer.hpp"
#include "src/transmit/read_dispatch.hpp"
#include "tests/gmail/gmail_test_support.hpp"

using namespace tolva;
using base::Json;

namespace {

constexpr std::size_t kProviderPage = 20;
const std::string kAddress = "owner@gmail.com";

// The provider side of one account: a mailbox, newest first, paged 20 at a time by offset tokens.
class Mailbox final : public gmail::GmailTransport {
 public:
  Mailbox(std::size_t count, gmail::Account account) : account_(std::move(account)) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string n = std::to_string(count - i);
      summaries_.push_back({"msg-" + n, "Weekly note " + n, "Grace <grace@example.net>",
                            "Fri, 2 Jan 2026 10:00:00 +0000", "The snippet of message " + n + ", as the list shows it"});
    }
  }

  Status check_keyring_for_setup(std::string_view, const gmail::Check&) override { return {}; }
  Status open_browser(std::string_view) override { return {}; }
  Result<gmail::TokenResponse> exchange_code(const gmail::AppRegistration&, std::string_view, std::string_view,
                                             std::string_view) override {
    return fail("not used");
  }
  Result<gmail::TokenResponse> refresh_access_token(const gmail::AppRegistration&, std::string_view) override {
    gmail::TokenResponse tokens;
    tokens.access_token = gmail::SecretText("access-token");
    return tokens;
  }
  Result<std::string> read_profile(std::string_view) override { return kAddress; }
  Result<Json> get_message(std::string_view, std::string_view) override { return fail("not used"); }
  Result<gmail::FolderPage> list_folder_page(std::string_view, std::string_view, std::string_view,
                                             const std::optional<std::string>& cursor,
                                             const gmail::Check& check) override {
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    const std::size_t offset = cursor ? std::stoul(cursor->substr(1)) : 0;
    gmail::FolderPage page;
    for (std::size_t i = offset; i < summaries_.size() && i < offset + kProviderPage; ++i) {
      page.rows.push_back(summaries_[i]);
    }
    if (offset + kProviderPage < summaries_.size()) page.next_page_token = "p" + std::to_string(offset + kProviderPage);
    if (auto ok = check(); !ok) return std::unexpected(ok.error());
    return page;
  }
  Result<Json> list_labels(std::string_view, const gmail::Check&) override { return fail("not used"); }
  Result<Json> get_attachment(std::string_view, std::string_view, std::string_view, const gmail::Check&) override {
    return fail("not used");
  }
  Result<Json> send_message(std::string_view, std::string_view, const std::optional<std::string>&) override {
    return fail("not used");
  }
  Status write_credential(std::string_view, std::string_view) override { return {}; }
  Result<gmail::SecretText> read_credential(std::string_view) override {
    auto record = gmail::refresh_record_json(gmail::testing::kClientId, account_, "refresh-token");
    if (!record) return std::unexpected(record.error());
    return std::move(*record);
  }
  Status delete_credential(std::string_view) override { return {}; }

 private:
  gmail::Account account_;
  std::vector<gmail::InboxSummary> summaries_;
};

// A Gmail folder with the registration and one saved account whose mailbox holds `count` messages, and
// the page walk over it.
struct Walk {
  explicit Walk(std::size_t count) {
    if (!gmail::install_carried_registration(dir.path(), gmail::testing::kCarried, base::system_clock())) std::abort();
    const auto registration = gmail::testing::test_registration();
    account = {gmail::account_id_for(registration, kAddress), kAddress, "Home", "PERSONAL", 1'700'000'000};
    gmail::Accounts list{std::string(gmail::kAccountsSchema), gmail::client_fingerprint(registration), {account}};
    if (!gmail::save_accounts(dir.path(), list, std::nullopt, [] { return Status{}; })) std::abort();
    gmail::GmailServices services;
    services.transport = std::make_shared<Mailbox>(count, account);
    services.clock = std::shared_ptr<const base::Clock>(&base::system_clock(), [](const base::Clock*) {});
    services.random = std::shared_ptr<base::RandomSource>(&base::system_random(), [](base::RandomSource*) {});
    gmail = gmail::make_gmail(dir.path(), std::nullopt, std::move(services));
    context = {"main-w0-s0", base::make_owner_gate("main-w0-s0", [] { return std::optional<std::string>(); })};
  }

  // Reads the next page and composes its answer; the walk starts over after the last page.
  void next_page() {
    Json request = {{"action", "inbox"}, {"account_id", account.id}};
    if (cursor) {
      request["cursor"] = *cursor;
      request["generation"] = session.scope_generation;
    }
    auto snapshot = transmit::dispatch_transmit_read(gmail, "main", request, true, context);
    if (!snapshot) std::abort();
    auto answer = transmit::compose_transmit_read(session, request, std::move(*snapshot), session.generation,
                                                  static_cast<double>(base::system_clock().unix_seconds()));
    if (!answer || (*answer)["messages"].empty()) std::abort();
    const Json& next = (*answer)["pagination"]["next_cursor"];
    cursor = next.is_string() ? std::optional<std::string>(next.get<std::string>()) : std::nullopt;
    benchmark::DoNotOptimize(answer);
  }

  gmail::testing::GmailFolder dir;
  gmail::Account account;
  gmail::SharedGmail gmail;
  base::MailWindowContext context;
  transmit::MailSessionRecord session;
  std::optional<std::string> cursor;
};

Walk& walk(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Walk>> made;
  auto& slot = made[count];
  if (!slot) slot = std::make_unique<Walk>(count);
  return *slot;
}

void page(benchmark::State& state) {
  Walk& w = walk(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) w.next_page();
}

}  // namespace

BENCHMARK(page)->Name("inbox page, 100 messages/ours")->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(page)->Name("inbox page, 100 messages/base")->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(page)->Name("inbox page, 1,000 messages/ours")->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(page)->Name("inbox page, 1,000 messages/base")->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(page)->Name("inbox page, 10,000 messages/ours")->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(page)->Name("inbox page, 10,000 messages/base")->Arg(100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
