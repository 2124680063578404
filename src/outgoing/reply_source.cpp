/*
 * Resolves the source message of a reply or forward into a context, and builds the delivery step
 * that sends a frozen operation through Gmail. The step uses the same resolver: it proves the
 * account by its address, resolves the source afresh, compares fingerprints with the frozen
 * context and only then posts once. The authority is checked again after each stage that talks to
 * the provider before the post, so losing it during a slow call stops the send. Problems found
 * before the post come back as AUTHORITY_WITHDRAWN; after it, they say that the outcome is not
 * proven.
 */
#include "src/outgoing/reply_source.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/secret_text.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/transmit/message_read.hpp"

namespace tolva::outgoing {

namespace {

using base::Json;

std::optional<std::string> text_member(const Json& view, const char* key) {
  const Json& value = base::member_or_null(view, key);
  // A value of another type counts as absent, but an empty string counts as present.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The references text split at Unicode white space.
std::vector<std::string> split_references(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = base::next_scalar(text, pos);
    if (!c) {
      // A byte that does not decode stays in the current word and is passed over, so malformed
      // text neither ends a reference nor stalls the loop.
      current.push_back(text[pos++]);
      continue;
    }
    if (base::is_white_space(*c)) {
      // Leading or repeated white space adds no empty entry: "<a>  <b>" gives two references.
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A provider id of 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_provider_id(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& id = value.get_ref<const std::string&>();
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<ContextData> resolve_reply_source(const SharedAuthority& authority, const AccountData& account,
                                         std::string_view provider_message_id, std::string_view source_revision,
                                         bool reply) {
  if (auto ok = check_outgoing_authority(*authority); !ok) return propagate(ok);
  auto view = transmit::read_local_gmail_message(*authority->gmail, authority->account.id, provider_message_id,
                                                 authority_check(authority));
  if (!view) return propagate(view);
  // Compared as JSON values, so a revision that is null or not a string also counts as a changed
  // source.
  if (base::member_or_null(*view, "source_revision") != Json(source_revision)) return fail(kOutgoingSourceChanged);
  std::vector<std::string> references;
  if (reply) {
    // Only the JSON value true lets a reply through; null or the string "true" refuses it.
    if (base::member_or_null(*view, "reply_eligible") != Json(true)) return fail(kReplyUnavailable);
    if (auto text = text_member(*view, "references")) references = split_references(*text);
  }
  auto thread_id = text_member(*view, "thread_id");
  auto sender = text_member(*view, "sender");
  auto subject = text_member(*view, "subject");
  auto body = text_member(*view, "text");
  // Forwards need these four texts as well as replies. Only their presence is tested here, not
  // their content.
  if (!thread_id || !sender || !subject || !body) return fail(kOutgoingRequestHeld);
  std::optional<std::string> reply_to;
  std::optional<std::string> message_id;
  // Unlike the four texts above, these two may be absent. A forward leaves both unset and its
  // references empty.
  if (reply) {
    reply_to = text_member(*view, "recipient");
    message_id = text_member(*view, "message_id_header");
  }
  auto context = ContextData::create(account, std::string(provider_message_id), std::move(*thread_id),
                                     std::string(source_revision), std::move(*sender), std::move(reply_to),
                                     std::move(message_id), std::move(references), std::move(*subject),
                                     std::move(*body));
  if (!context) return transmit_outgoing_code(context.error());
  return context;
}

DeliveryStep deliver_through_gmail(SharedAuthority authority, gmail::SecretText access_token) {
  // std::function needs a copyable callable. Through the shared pointer, copies of the step share
  // one token instead of each holding the secret.
  auto token = std::make_shared<gmail::SecretText>(std::move(access_token));
  return [authority = std::move(authority), token](const FrozenData& frozen) -> std::expected<ProviderIds, FailureReason> {
    const auto withdrawn = std::unexpected(FailureReason::AUTHORITY_WITHDRAWN);
    if (!check_outgoing_authority(*authority)) return withdrawn;
    auto& transport = *authority->gmail->transport;
    auto profile = transport.read_profile(token->value());
    if (!profile) return withdrawn;
    if (!check_outgoing_authority(*authority)) return withdrawn;
    // The token itself must belong to the frozen account: the address is normalized before the
    // comparison, so a mere difference in spelling that normalizing removes does not stop the
    // send.
    auto address = gmail::normalize_gmail_address(*profile);
    if (!address || *address != authority->account.address) return withdrawn;
    if (frozen.context) {
      // The frozen revision is passed in, so a new revision already fails in the resolver; the
      // fingerprints then catch a difference in the context under the same revision.
      auto fresh = resolve_reply_source(authority, frozen.account, frozen.context->provider_id,
                                        frozen.context->source_revision, frozen.draft.kind == Kind::REPLY);
      if (!fresh || context_fingerprint(*fresh) != context_fingerprint(*frozen.context)) return withdrawn;
    }
    // Resolving the source may have taken time at the provider, so the authority is asked once
    // more right before the post, the last point where stopping still means nothing was sent.
    if (!check_outgoing_authority(*authority)) return withdrawn;

    std::optional<std::string> thread_id;
    if (frozen.draft.kind == Kind::REPLY && frozen.context) thread_id = frozen.context->thread_id;
    auto answer = transport.send_message(token->value(), frozen.mime, thread_id);
    // Whatever went wrong at the transport, the message may have left.
    if (!answer) return std::unexpected(FailureReason::TRANSPORT_AMBIGUOUS);
    const Json& id = base::member_or_null(*answer, "id");
    const Json& thread = base::member_or_null(*answer, "threadId");
    // The post has already been accepted here, so a malformed id is reported as a bad receipt and
    // not as a failed send.
    if (!is_provider_id(id) || !is_provider_id(thread)) return std::unexpected(FailureReason::INVALID_PROVIDER_RECEIPT);
    return ProviderIds{id.get<std::string>(), thread.get<std::string>()};
  };
}

}  // namespace tolva::outgoing
