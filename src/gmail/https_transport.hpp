#pragma once

// The one `GmailTransport`: the provider's token endpoint and Gmail REST API over HTTPS, the keyring
// credential store, and the browser opener it is given.
//
// The endpoints are compiled in (provider.hpp); the only other place a transport can talk to is a loopback
// test provider, through the test constructor, which also hands in the one authority to trust. TLS is
// always verified. Every call builds its own client with the provider's limits (`kProviderLimits`), no
// redirect followed (a 3xx is an ordinary answer), no proxy from the environment, the call's answer limit
// enforced while the body arrives. The client lives as long as the call: a folder page's list and message
// reads ride its one connection, and no call leaves a connection open after it, a send included. No
// request is ever sent twice (src/base/http_client.hpp says how).
//
// Holds nothing between calls but the credential store; shared by every thread without a lock of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/http_client.hpp"
#include "src/gmail/credential_store.hpp"
#include "src/gmail/provider_answers.hpp"
#include "src/gmail/transport.hpp"

namespace tolva::gmail {

// Opens an address in the owner's browser: nothing, or the text to answer.
using UrlOpener = std::function<Status(std::string_view url)>;

// The time limits of every provider call's client.
struct ProviderLimits {
  std::chrono::milliseconds connect{5'000};  // the connection and its TLS handshake
  std::chrono::milliseconds stall{8'000};    // no byte read or written: the read and write time-outs
  std::chrono::milliseconds total{15'000};   // the whole exchange
};
inline constexpr ProviderLimits kProviderLimits{};

// The options of every provider call's client: HTTPS only, these limits (connect, stall as the read and
// write time-outs, total), the call's answer limit, and the one authority to trust when given (the
// system's otherwise).
base::HttpClientOptions provider_client_options(const ProviderLimits& limits, std::size_t body_limit,
                                                std::optional<std::string> authority_pem);

// A provider on this machine, for tests: https://127.0.0.1:`port`, trusting only `authority_pem`.
struct LoopbackProvider {
  std::uint16_t port = 0;
  std::string authority_pem;
  // A sanitizer build on a loaded machine needs longer for the largest messages (the fake decodes 35 MiB
  // before it answers a byte); a test of the stall rule wants a short one.
  ProviderLimits limits = kProviderLimits;
};

class HttpsGmailTransport final : public GmailTransport {
 public:
  HttpsGmailTransport(std::shared_ptr<CredentialStore> credentials, UrlOpener open_url);
  // Test only.
  HttpsGmailTransport(std::shared_ptr<CredentialStore> credentials, UrlOpener open_url, LoopbackProvider provider);

  Status check_keyring_for_setup(std::string_view key, const Check& check) override;
  Status open_browser(std::string_view url) override;
  Result<TokenResponse> exchange_code(const AppRegistration& registration, std::string_view code,
                                      std::string_view code_verifier, std::string_view redirect_uri) override;
  Result<TokenResponse> refresh_access_token(const AppRegistration& registration,
                                             std::string_view refresh_token) override;
  Result<std::string> read_profile(std::string_view access_token) override;
  Result<base::Json> get_message(std::string_view access_token, std::string_view message_id) override;
  Result<FolderPage> list_folder_page(std::string_view access_token, std::string_view search_text,
                                      std::string_view folder_id, const std::optional<std::string>& cursor,
                                      const Check& check) override;
  Result<base::Json> list_labels(std::string_view access_token, const Check& check) override;
  Result<base::Json> get_attachment(std::string_view access_token, std::string_view message_id,
                                    std::string_view attachment_id, const Check& check) override;
  Result<base::Json> send_message(std::string_view access_token, std::string_view raw_message,
                                  const std::optional<std::string>& thread_id) override;
  Status write_credential(std::string_view key, std::string_view payload) override;
  Result<SecretText> read_credential(std::string_view key) override;
  Status delete_credential(std::string_view key) override;

  // The limits its calls' clients get.
  const ProviderLimits& limits() const { return limits_; }

 private:
  base::HttpClient client(std::size_t body_limit) const;
  Result<base::Json> get(base::HttpClient& client, std::string_view access_token, const std::string& path) const;
  Result<TokenResponse> token_call(const SecretText& form, TokenCall call) const;

  std::shared_ptr<CredentialStore> credentials_;
  UrlOpener open_url_;
  std::string token_endpoint_;
  std::string api_base_;
  std::optional<std::string> authority_pem_;
  ProviderLimits limits_ = kProviderLimits;
};

}  // namespace tolva::gmail
