/*
 * Writes and reads back the JSON record that ties a refresh token to one client and one account.
 * Both directions use the same six members, so a member added or renamed on the writing side must
 * change on the reading side too, or saved records are refused. The reader takes the token out
 * before it judges the rest, and hands it over only when everything matches.
 */
#include "src/gmail/refresh_record.hpp"

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/provider.hpp"

namespace tolva::gmail {

namespace {

constexpr std::string_view kCannotPrepare = "Gmail connection could not be prepared for your keyring.";
constexpr std::string_view kReconnect =
    "Reconnect this Gmail account to grant read and send access. Your saved connection and local mail have been "
    "preserved.";

bool is_refresh_token(std::string_view token) {
  if (token.empty() || token.size() > 8192) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool string_member_is(const base::Json& record, const char* name, std::string_view want) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

Result<SecretText> refresh_record_json(std::string_view client_id, const Account& account,
                                       std::string_view refresh_token) {
  // JSON strings carry UTF-8, so a token with other bytes is refused before a record is built.
  if (!base::is_valid_utf8(refresh_token)) return fail(kCannotPrepare);
  base::OrderedJson record = base::OrderedJson::object();
  record["schema"] = kRefreshSchema;
  record["scope"] = kGmailScopePair;
  record["client_fingerprint"] = base::sha256_hex(client_id);
  record["account_id"] = account.id;
  record["address"] = account.address;
  record["refresh_token"] = std::string(refresh_token);
  SecretText text(base::compact_json(record));
  // The serialised text has its own copy by now, so the one in the tree can go.
  wipe(record["refresh_token"].get_ref<std::string&>());
  return text;
}

Result<SecretText> read_refresh_record(std::string_view text, std::string_view client_id, const Account& account) {
  auto parsed = base::parse_strict_value(text);
  if (!parsed || !parsed->is_object()) return fail(kReconnect);
  base::Json& record = *parsed;
  auto token_it = record.find("refresh_token");
  if (token_it == record.end() || !token_it->is_string()) return fail(kReconnect);
  SecretText token(std::move(token_it->get_ref<std::string&>()));
  // Moving a short string copies its characters, so the source may still hold token bytes.
  wipe(token_it->get_ref<std::string&>());
  record.erase(token_it);
  // With the token erased, exactly five members must remain; an extra one makes the count six and
  // refuses the record even if all known members match.
  bool ok = record.size() == 5 && string_member_is(record, "schema", kRefreshSchema) &&
            string_member_is(record, "scope", kGmailScopePair) &&
            string_member_is(record, "client_fingerprint", base::sha256_hex(client_id)) &&
            string_member_is(record, "account_id", account.id) && string_member_is(record, "address", account.address) &&
            is_refresh_token(token.value());
  if (!ok) return fail(kReconnect);
  return token;
}

}  // namespace tolva::gmail
