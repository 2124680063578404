/*
 * Derives the name of a House's journal thread from the pinned id and key, and holds routing
 * commands to that name. The Desktop overload forwards its store to the Store overload, which
 * checks the pin and hashes it. bind_routing_thread asks for the name again at each bound command
 * and then inserts or compares thread_id in the caller's JSON, in place. No name is cached here,
 * so a changed pin takes effect at the next call.
 */
#include "src/house/journal_thread_id.hpp"

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"

namespace tolva::house {
namespace {

constexpr std::string_view kUnavailable = "JOURNAL_ID_UNAVAILABLE";
constexpr std::string_view kDomain = "brask.tolva.house-journal.v1";

bool is_thread_bound(std::string_view command) {
  return command == "tolva_turn_send" || command == "tolva_routing_state_get" ||
         command == "tolva_routing_consent_set" || command == "tolva_routing_consent_revoke";
}

// The routing schemas' "id" definition: a string of 1 to 256 code points.
bool is_schema_id(std::string_view text) {
  // The limit counts code points, not bytes: 256 two-byte characters (512 bytes) still pass.
  auto count = base::scalar_count(text);
  return count && *count >= 1 && *count <= 256;
}

}  // namespace

Result<std::string> house_journal_thread_id(const house::Store& store) {
  if (!store.house_id) return fail(kUnavailable);
  const std::string& id = *store.house_id;
  if (!base::is_valid_utf8(id) || base::trim_white_space(id) != id || !is_schema_id(id)) {
    return fail(kUnavailable);
  }
  if (!store.house_pubkey_b64) return fail(kUnavailable);
  const std::string& key = *store.house_pubkey_b64;
  auto decoded = base::base64_decode(key);
  // The digest covers the base64 text, not the decoded bytes, so two spellings of one key would
  // name two threads; encoding again and comparing admits one spelling.
  if (!decoded || decoded->size() != 32 || base::base64_encode(*decoded) != key) {
    return fail(kUnavailable);
  }
  const base::Json triple = base::Json::array({std::string(kDomain), id, key});
  return "house-journal-" + base::json_digest(triple);
}

Result<std::string> house_journal_thread_id(const house::Desktop& desktop) {
  return house_journal_thread_id(desktop.store());
}

Status bind_routing_thread(std::string_view command, base::Json& input, const house::Desktop& desktop) {
  if (!is_thread_bound(command)) return {};
  if (!input.is_object()) return {};
  auto thread = house_journal_thread_id(desktop);
  auto given = input.find("thread_id");
  if (thread) {
    if (given == input.end()) {
      input["thread_id"] = *thread;
      return {};
    }
    if (!given->is_string() || given->get_ref<const std::string&>() != *thread) return fail("THREAD_NOT_CURRENT");
    return {};
  }
  // With no name to compare against, a supplied id is refused, while an input without one succeeds
  // unchanged.
  if (given != input.end()) return fail(kUnavailable);
  return {};
}

}  // namespace tolva::house
