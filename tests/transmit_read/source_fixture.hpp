#pragma once

// A local Gmail source on real files: a private Gmail folder with the synthetic app registration, an
// optional account list, and a small Gmail state over it (the configuration generation and the lock),
// with the read of the source a read job makes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/registration.hpp"
#include "src/transmit/source_gmail.hpp"
#include "src/transmit/source_snapshot.hpp"
#include "tests/gmail/gmail_test_support.hpp"

namespace tolva::transmit::testing {

class TestGmail final : public GmailSource {
 public:
  TestGmail(std::string folder, std::optional<std::string> binding)
      : folder_(std::move(folder)), binding_(std::move(binding)) {}
  const std::string& folder() const override { return folder_; }
  const std::optional<std::string>& owner_binding() const override { return binding_; }
  Status with_gmail_lock(const std::function<Status(std::uint64_t)>& step) override {
    std::lock_guard lock(mutex_);
    if (poisoned) return fail(std::string(kGmailBusy));
    return step(config_generation);
  }
  // Changed by the test between steps, as a connect or disconnect would.
  std::uint64_t config_generation = 0;
  bool poisoned = false;

 private:
  std::string folder_;
  std::optional<std::string> binding_;
  std::mutex mutex_;
};

struct SourceFixture {
  gmail::testing::GmailFolder dir;
  std::shared_ptr<TestGmail> gmail;

  explicit SourceFixture(std::optional<std::string> binding = std::nullopt) {
    tolva::testing::write_file(dir / std::string(gmail::kRegistrationFileName), gmail::testing::kCarried);
    gmail = std::make_shared<TestGmail>(dir.path(), std::move(binding));
  }

  gmail::AppRegistration registration() const { return gmail::testing::test_registration(); }

  // Saves the account list with these addresses (replacing whatever is there).
  void save_accounts(const std::vector<std::string>& addresses) {
    auto current = gmail::load_accounts(dir.path(), registration());
    ASSERT_TRUE(current.has_value()) << current.error();
    gmail::Accounts list{std::string(gmail::kAccountsSchema), gmail::client_fingerprint(registration()), {}};
    for (const auto& address : addresses) {
      list.accounts.push_back({gmail::account_id_for(registration(), address), address, "Home", "PERSONAL", 1'700'000'000});
    }
    auto saved = gmail::save_accounts(dir.path(), list, current->content_sha256, [] { return Status{}; });
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // The source as a read job loads it, into a snapshot for `request`.
  LocalGmailSnapshot read(base::Json request, std::uint64_t read_at = 1'767'261'600,
                          base::SharedOwnerGate gate = nullptr) {
    LocalGmailSnapshot snapshot;
    auto file = gmail::read_private_file((dir / std::string(gmail::kRegistrationFileName)).string(),
                                         gmail::kRegistrationMaxBytes);
    EXPECT_TRUE(file.has_value());
    if (!file) return snapshot;
    snapshot.registration = file->snapshot;
    snapshot.client_fingerprint = gmail::client_fingerprint(registration());
    auto loaded = gmail->with_gmail_lock([&](std::uint64_t generation) -> Status {
      auto saved = gmail::load_accounts(dir.path(), registration());
      if (!saved) return std::unexpected(saved.error());
      snapshot.account_list_digest = saved->content_sha256;
      snapshot.account_change_count = generation;
      return {};
    });
    EXPECT_TRUE(loaded.has_value());
    snapshot.owner_gate = std::move(gate);
    snapshot.request = std::move(request);
    snapshot.gmail = gmail;
    snapshot.read_at = read_at;
    return snapshot;
  }
};

}  // namespace tolva::transmit::testing
