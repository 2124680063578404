/*
 * Carries out the Gmail calls over HTTPS and passes credential work on to the store it was built
 * with. Each provider operation makes its own client with a body limit for that kind of answer,
 * sends through send_once and reads the result as JSON; a failure at any step becomes the result
 * of the operation. The folder, label and attachment reads also take a caller's check and run it
 * before and after each request, so they can be stopped between requests and a late answer is
 * dropped.
 */
#include "src/gmail/https_transport.hpp"

#include <utility>

#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/provider.hpp"

namespace tolva::gmail {
namespace {

using base::Json;

// Runs a caller's check, when there is one.
Status run(const Check& check) { return check ? check() : Status(); }

std::string loopback(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

// "Authorization: Bearer <token>", zeroed when it goes away.
SecretText bearer_line(std::string_view access_token) {
  SecretText line;
  // "Authorization: Bearer " is 22 characters long, so the whole line fits the reserved space.
  // Without it, growing the string while appending could leave a piece of the token behind in
  // freed memory.
  line.value().reserve(22 + access_token.size());
  line.value().append("Authorization: Bearer ").append(access_token);
  return line;
}

// Sends one request and zeroes the copy of every header line the request held.
Result<base::HttpResponse> send_once(base::HttpClient& client, base::HttpRequest request) {
  // The request is taken by value, so its header strings are this function's own and can be wiped
  // whether the send succeeded or not. The body is only pointed to and stays with the caller.
  auto answer = client.send(request);
  for (auto& line : request.headers) wipe(line);
  return answer;
}

}  // namespace

// The fixed provider addresses are used here, and limits_ and authority_pem_ keep their defaults.
HttpsGmailTransport::HttpsGmailTransport(std::shared_ptr<CredentialStore> credentials, UrlOpener open_url)
    : credentials_(std::move(credentials)),
      open_url_(std::move(open_url)),
      token_endpoint_(kTokenEndpoint),
      api_base_(kGmailApiBase) {}

// Both addresses point at this machine, with the same paths after them, so every method runs
// unchanged against a loopback peer. The peer's certificate authority and time limits come with
// it.
HttpsGmailTransport::HttpsGmailTransport(std::shared_ptr<CredentialStore> credentials, UrlOpener open_url,
                                         LoopbackProvider provider)
    : credentials_(std::move(credentials)),
      open_url_(std::move(open_url)),
      token_endpoint_(loopback(provider.port) + "/token"),
      api_base_(loopback(provider.port) + "/gmail/v1/users/me"),
      authority_pem_(std::move(provider.authority_pem)),
      limits_(provider.limits) {}

// Only https is allowed as a protocol. The body limit is a separate argument because it differs
// per operation, while the time limits are the same for all of them.
base::HttpClientOptions provider_client_options(const ProviderLimits& limits, std::size_t body_limit,
                                                std::optional<std::string> authority_pem) {
  return {.protocols = "https",
          .connect_timeout = limits.connect,
          .total_timeout = limits.total,
          .stall_timeout = limits.stall,
          .body_limit = body_limit,
          .authority_pem = std::move(authority_pem)};
}

base::HttpClient HttpsGmailTransport::client(std::size_t body_limit) const {
  return base::HttpClient(provider_client_options(limits_, body_limit, authority_pem_));
}

Result<Json> HttpsGmailTransport::get(base::HttpClient& client, std::string_view access_token,
                                      const std::string& path) const {
  // Kept in a named SecretText so that this copy of the token is zeroed on return.
  SecretText authorization = bearer_line(access_token);
  return read_json_answer(
      send_once(client, {.method = "GET", .url = api_base_ + path, .headers = {authorization.value()}}));
}

// The form is sent by pointer, so it must outlive the send; both callers pass a temporary that
// lives until this call returns. The call kind goes to the parser along with the answer, which is
// how an exchange and a refresh are told apart.
Result<TokenResponse> HttpsGmailTransport::token_call(const SecretText& form, TokenCall call) const {
  auto http = client(kTokenAnswerLimit);
  auto answer = read_json_answer(send_once(http, {.method = "POST",
                                                  .url = token_endpoint_,
                                                  .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                                  .body = &form.value()}));
  if (!answer) return propagate(answer);
  return parse_token_response(*answer, call);
}

Status HttpsGmailTransport::check_keyring_for_setup(std::string_view key, const Check& check) {
  // An absent check is replaced by one that always passes, so the store receives something it can
  // call.
  return credentials_->check_keyring_for_setup(key, check ? check : Check([] { return Status(); }));
}

Status HttpsGmailTransport::open_browser(std::string_view url) { return open_url_(url); }

Result<TokenResponse> HttpsGmailTransport::exchange_code(const AppRegistration& registration, std::string_view code,
                                                         std::string_view code_verifier,
                                                         std::string_view redirect_uri) {
  // The pairs are views into the registration and the arguments, so those must stay alive until
  // token_form has built the form.
  std::vector<std::pair<std::string_view, std::string_view>> fields{{"grant_type", "authorization_code"},
                                                                    {"client_id", registration.client_id},
                                                                    {"code", code},
                                                                    {"code_verifier", code_verifier},
                                                                    {"redirect_uri", redirect_uri}};
  // The secret is sent only when the registration has one; otherwise the field is left out rather
  // than sent empty.
  if (registration.client_secret) fields.emplace_back("client_secret", registration.client_secret->value());
  return token_call(token_form(fields), TokenCall::Exchange);
}

Result<TokenResponse> HttpsGmailTransport::refresh_access_token(const AppRegistration& registration,
                                                                std::string_view refresh_token) {
  std::vector<std::pair<std::string_view, std::string_view>> fields{
      {"grant_type", "refresh_token"}, {"client_id", registration.client_id}, {"refresh_token", refresh_token}};
  if (registration.client_secret) fields.emplace_back("client_secret", registration.client_secret->value());
  return token_call(token_form(fields), TokenCall::Refresh);
}

// Finds out which address the token belongs to. The address is returned in normalized form, so it
// can be compared with other normalized addresses.
Result<std::string> HttpsGmailTransport::read_profile(std::string_view access_token) {
  auto http = client(kProfileAnswerLimit);
  auto profile = get(http, access_token, "/profile");
  if (!profile) return propagate(profile);
  auto address = profile->is_object() ? profile->find("emailAddress") : profile->end();
  // The string test has to come before get_ref below, which requires that type. An answer such as
  // {"emailAddress": 5} ends here as kProfileUnidentified.
  if (!profile->is_object() || address == profile->end() || !address->is_string()) {
    return fail(kProfileUnidentified);
  }
  return normalize_gmail_address(address->get_ref<const std::string&>());
}

Result<Json> HttpsGmailTransport::get_message(std::string_view access_token, std::string_view message_id) {
  // The id goes into the URL path as it stands, without encoding, so it has to pass this test
  // before any request is made.
  if (!is_provider_id(message_id)) return fail(kMessageHeld);
  auto http = client(kMessageAnswerLimit);
  return get(http, access_token, "/messages/" + std::string(message_id) + "?format=full");
}

// Reads a page in two stages: one list request for the ids, then one metadata request per id, one
// after another on the same client. A page of 20 ids takes 21 requests and 42 runs of the check.
// The first failure gives up the whole page, so the caller never gets a partial one.
Result<FolderPage> HttpsGmailTransport::list_folder_page(std::string_view access_token, std::string_view search_text,
                                                         std::string_view folder_id,
                                                         const std::optional<std::string>& cursor,
                                                         const Check& check) {
  // The query is formed before any request and used again in page_row, so the rows are judged by
  // the same query the list was asked with.
  auto query = folder_query(folder_id, search_text);
  if (!query) return fail(kFoldersHeld);
  auto http = client(kListAnswerLimit);

  if (auto ok = run(check); !ok) return propagate(ok);
  auto list = get(http, access_token, "/messages?" + base::encode_query(folder_list_parameters(*query, cursor)));
  if (!list) return propagate(list);
  if (auto ok = run(check); !ok) return propagate(ok);

  auto ids = page_message_ids(*list);
  if (!ids) return propagate(ids);
  FolderPage page;
  // The cursor that led to this page is passed in too, so the new token can be judged against it.
  // This happens before the metadata loop, so a refused token costs no further requests.
  auto next = next_page_token(*list, cursor);
  if (!next) return propagate(next);
  page.next_page_token = std::move(*next);

  // The same for every message, so it is encoded once outside the loop.
  const std::string metadata_query = "?" + base::encode_query(metadata_parameters());
  for (const auto& id : *ids) {
    if (auto ok = run(check); !ok) return propagate(ok);
    auto metadata = get(http, access_token, "/messages/" + id + metadata_query);
    if (!metadata) return propagate(metadata);
    if (auto ok = run(check); !ok) return propagate(ok);
    auto row = page_row(*metadata, id, *query);
    if (!row) return propagate(row);
    // A row can succeed and still be empty; such a message is left out, so a page may hold fewer
    // rows than the list had ids.
    if (*row) page.rows.push_back(std::move(**row));
  }
  return page;
}

Result<Json> HttpsGmailTransport::list_labels(std::string_view access_token, const Check& check) {
  if (auto ok = run(check); !ok) return propagate(ok);
  auto http = client(kLabelsAnswerLimit);
  auto labels = get(http, access_token, "/labels");
  if (!labels) return labels;
  // Run again because the owner's permission may have gone while the request was under way; the
  // labels are then dropped.
  if (auto ok = run(check); !ok) return propagate(ok);
  return labels;
}

Result<Json> HttpsGmailTransport::get_attachment(std::string_view access_token, std::string_view message_id,
                                                 std::string_view attachment_id, const Check& check) {
  // Both ids become parts of the path. The attachment id is given its own length limit of 1,024 in
  // place of the default used for message ids.
  if (!is_provider_id(message_id) || !is_provider_id(attachment_id, 1'024)) {
    return fail(kAttachmentHeld);
  }
  if (auto ok = run(check); !ok) return propagate(ok);
  auto http = client(kAttachmentAnswerLimit);
  auto body = get(http, access_token, "/messages/" + std::string(message_id) + "/attachments/" +
                                          std::string(attachment_id));
  if (!body) return body;
  if (auto ok = run(check); !ok) return propagate(ok);
  return body;
}

// Takes no check, so a caller that needs one has to run it before this call. The body is built
// first, and if that fails nothing is sent.
Result<Json> HttpsGmailTransport::send_message(std::string_view access_token, std::string_view raw_message,
                                               const std::optional<std::string>& thread_id) {
  auto body = send_body(raw_message, thread_id);
  if (!body) return propagate(body);
  SecretText authorization = bearer_line(access_token);
  auto http = client(kSendAnswerLimit);
  // The body is passed by pointer into the local above, which stays alive until the answer has
  // been read.
  return read_json_answer(send_once(http, {.method = "POST",
                                           .url = api_base_ + "/messages/send",
                                           .headers = {authorization.value(), "Content-Type: application/json"},
                                           .body = &body->value()}));
}

Status HttpsGmailTransport::write_credential(std::string_view key, std::string_view payload) {
  return credentials_->keychain_write(key, payload);
}

// The credential comes back as SecretText, so it is zeroed when the caller lets go of it.
Result<SecretText> HttpsGmailTransport::read_credential(std::string_view key) {
  return credentials_->keychain_read(key);
}

Status HttpsGmailTransport::delete_credential(std::string_view key) { return credentials_->keychain_delete(key); }

}  // namespace tolva::gmail
