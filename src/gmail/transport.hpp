#pragma once

// `GmailTransport`: every exchange with the mail provider goes through one object of this interface,
// created once and shared by every thread that uses Gmail. Besides the provider calls it carries the
// keyring credential operations and the opening of the sign-in page, so that one object stands for
// everything outside the program.
//
// Every operation blocks until its answer; callers run it on the blocking pool or on the connection
// thread, never on the main thread. No operation repeats a request. Every failure is one text: a provider
// message (https_transport.hpp), an operation's own code, or a caller's check text passed on unchanged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/registration.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

// A usable token answer: tokens of 1 to 8,192 bytes, each 0x21 to 0x7E.
struct TokenResponse {
  SecretText access_token;
  std::optional<SecretText> refresh_token;  // on a refresh: a rotated token the caller stores
  bool scope_returned = false;              // the answer carried a "scope" member
};

// One message of a folder page, its texts cleaned of control characters and cut to 512 (subject), 254
// (from), 128 (date) and 1,024 (snippet) characters.
struct InboxSummary {
  std::string id;
  std::string subject;
  std::string from;
  std::string date;
  std::string snippet;
  bool operator==(const InboxSummary&) const = default;
};

struct FolderPage {
  std::vector<InboxSummary> rows;  // at most 20, in the provider's order
  std::optional<std::string> next_page_token;
};

class GmailTransport {
 public:
  virtual ~GmailTransport() = default;

  // Writes, reads and deletes a probe credential under `key`, running `check` between the steps.
  virtual Status check_keyring_for_setup(std::string_view key, const Check& check) = 0;
  // Opens the sign-in address in the owner's browser.
  virtual Status open_browser(std::string_view url) = 0;
  // Trades the code of the browser's return for tokens; the answer must carry a refresh token and a
  // scope of exactly the two Gmail scopes.
  virtual Result<TokenResponse> exchange_code(const AppRegistration& registration, std::string_view code,
                                              std::string_view code_verifier, std::string_view redirect_uri) = 0;
  virtual Result<TokenResponse> refresh_access_token(const AppRegistration& registration,
                                                     std::string_view refresh_token) = 0;
  // The signed-in account's address, normalised.
  virtual Result<std::string> read_profile(std::string_view access_token) = 0;
  // The message resource in its full form. TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD for an unusable id.
  virtual Result<base::Json> get_message(std::string_view access_token, std::string_view message_id) = 0;
  // One page of a folder (INBOX, SENT, STARRED, IMPORTANT, SPAM, TRASH, PROVIDER_DRAFTS, ALL, ARCHIVE):
  // the list, then each message's headers, with `check` run before and after every request. `cursor` is
  // the provider's token of the page wanted, none for the first. Codes: TRANSMIT_FOLDERS_HELD,
  // TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD, TRANSMIT_CURSOR_HELD.
  virtual Result<FolderPage> list_folder_page(std::string_view access_token, std::string_view search_text,
                                              std::string_view folder_id, const std::optional<std::string>& cursor,
                                              const Check& check) = 0;
  virtual Result<base::Json> list_labels(std::string_view access_token, const Check& check) = 0;
  // The attachment body resource. TRANSMIT_ATTACHMENT_HELD for an unusable id.
  virtual Result<base::Json> get_attachment(std::string_view access_token, std::string_view message_id,
                                            std::string_view attachment_id, const Check& check) = 0;
  // Sends a raw message of 1 to 33,554,432 bytes, in the thread when one is given, exactly once.
  // TRANSMIT_SEND_PAYLOAD_HELD before any request when the message or thread id is unusable.
  virtual Result<base::Json> send_message(std::string_view access_token, std::string_view raw_message,
                                          const std::optional<std::string>& thread_id) = 0;
  virtual Status write_credential(std::string_view key, std::string_view payload) = 0;
  virtual Result<SecretText> read_credential(std::string_view key) = 0;
  virtual Status delete_credential(std::string_view key) = 0;
};

}  // namespace tolva::gmail
