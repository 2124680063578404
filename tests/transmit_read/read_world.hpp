#pragma once

// A Transmit read on real peers: the Gmail world of the account tests (private Gmail folder with the
// synthetic registration, the fake provider over HTTPS, the credential store over an in-memory keyring, a
// switchable owner gate) on a fake clock, with one saved account whose mailbox holds the fake's four
// fixtures, and a mail session to compose the answers.

#include <memory>
#include <string>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/transmit/draft_actions.hpp"
#include "src/transmit/read_answer.hpp"
#include "src/transmit/read_dispatch.hpp"
#include "tests/gmail/gmail_world.hpp"

namespace tolva::transmit::testing {

using base::Json;
using tolva::testing::FakeMail;

// A plain text message of the INBOX, the `n`th newest after the fixtures' dates.
inline FakeMail::Message text_message(const std::string& id, int n, const std::string& text = "Hello there") {
  Json headers = Json::array({Json{{"name", "From"}, {"value", "Grace <grace@example.net>"}},
                              Json{{"name", "Subject"}, {"value", "Note " + std::to_string(n)}},
                              Json{{"name", "Date"}, {"value", "Fri, 2 Jan 2026 10:00:00 +0000"}},
                              Json{{"name", "Message-ID"}, {"value", "<" + id + "@example.net>"}}});
  Json payload = {{"mimeType", "text/plain"},
                  {"filename", ""},
                  {"headers", headers},
                  {"body",
                   {{"size", text.size()},
                    {"data", base::base64_encode(text, base::Base64Alphabet::url_safe, base::Base64Padding::unpadded)}}}};
  return {Json{{"id", id},
               {"threadId", "thr-" + id},
               {"labelIds", Json::array({"INBOX"})},
               {"snippet", text},
               {"internalDate", std::to_string(1'767'300'000'000LL + n * 1'000LL)},
               {"payload", payload}},
          {}};
}

// A message whose one attachment part declares `size` bytes, fetched by the provider attachment id
// "att-data"; `data` (URL-safe base64) is what the provider answers for it.
inline FakeMail::Message attachment_message(const std::string& id, std::uint64_t size, const std::string& data) {
  FakeMail::Message message = text_message(id, 900);
  Json text_part = message.resource["payload"];
  message.resource["payload"] = {
      {"mimeType", "multipart/mixed"},
      {"filename", ""},
      {"headers", text_part["headers"]},
      {"body", {{"size", 0}}},
      {"parts", Json::array({Json{{"mimeType", "text/plain"},
                                  {"filename", ""},
                                  {"headers", Json::array()},
                                  {"body", text_part["body"]}},
                             Json{{"mimeType", "application/octet-stream"},
                                  {"filename", "data.bin"},
                                  {"headers", Json::array()},
                                  {"body", {{"size", size}, {"attachmentId", "att-data"}}}}})}};
  message.attachments["att-data"] = data;
  return message;
}

struct ReadWorld {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  gmail::testing::GmailWorld world{gmail::testing::WorldOptions{.clock = clock}};
  gmail::Account account;
  MailSessionRecord session;

  explicit ReadWorld(bool with_account = true) {
    world.mail.seed_fixtures();
    if (with_account) account = world.save_account(FakeMail::kAddress, "refresh-token-1");
  }

  base::MailWindowContext context(std::string key = "main-w1-s1") const { return {std::move(key), world.gate}; }

  Result<LocalGmailSnapshot> read(const Json& request, bool setup_complete = true) {
    return dispatch_transmit_read(world.gmail, "main", request, setup_complete, context());
  }

  // The read composed into the page's answer, as the command does.
  Result<Json> answer(const Json& request) {
    auto snapshot = read(request);
    if (!snapshot) return std::unexpected(snapshot.error());
    return compose_transmit_read(session, request, std::move(*snapshot), session.generation,
                                 static_cast<double>(clock->unix_seconds()), native_draft_actions());
  }

  std::size_t provider_requests() const { return world.mail.requests().size(); }

  // The inbox row of a provider message, from a fresh inbox answer.
  Json inbox_row(const std::string& provider_id) {
    auto inbox = answer(Json{{"action", "inbox"}, {"account_id", account.id}});
    EXPECT_TRUE(inbox.has_value()) << inbox.error();
    if (!inbox) return nullptr;
    for (const auto& row : (*inbox)["messages"]) {
      if (row["source_ref"] == Json("local-gmail-preview:" + account.id + ":" + provider_id)) return row;
    }
    ADD_FAILURE() << "no inbox row for " << provider_id;
    return nullptr;
  }

  Json message_request(const Json& row) const {
    return Json{{"action", "message"},
                {"account_id", account.id},
                {"id", row["id"]},
                {"generation", session.scope_generation},
                {"source_revision", row["source_revision"]}};
  }

  // Opens a message as the page does: its inbox row, then the full read.
  Json open_message(const std::string& provider_id) {
    Json row = inbox_row(provider_id);
    auto full = answer(message_request(row));
    EXPECT_TRUE(full.has_value()) << full.error();
    if (!full || (*full)["messages"].size() != 1) return nullptr;
    return (*full)["messages"][0];
  }

  std::map<std::string, gmail::AttachmentRecord> attachment_table() {
    auto lock = world.gmail->locked.lock_ignoring_poison();
    return lock->read_tables.attachment_table;
  }
};

}  // namespace tolva::transmit::testing
