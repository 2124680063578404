// Local conversation drafts: drafts.json beside device.json, guarded by ".drafts.lock".

#include <algorithm>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/house_client/client_internal.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"

namespace tolva::house {
namespace {

constexpr std::string_view kDraftsRecord = "drafts.json";
constexpr std::string_view kDraftsLock = ".drafts.lock";
constexpr std::string_view kInvalidDrafts = "invalid drafts.json: ";
constexpr std::string_view kMissingText = "legacy draft missing text";

std::unexpected<HouseError> local(std::string detail) { return std::unexpected(HouseError::local(std::move(detail))); }

// Any JSON array; the elements stay exactly as they are.
HouseResult<std::vector<Json>> parse_drafts(std::string_view bytes) {
  auto parsed = base::parse_general_json(bytes);
  if (!parsed) return local(std::string(kInvalidDrafts) + parsed.error());
  if (!parsed->is_array()) return local(std::string(kInvalidDrafts) + "invalid type: expected a JSON array");
  return std::move(parsed->get_ref<Json::array_t&>());
}

std::string drafts_text(const std::vector<Json>& list) { return base::pretty_json(Json(list)); }

// One element as the written list holds it: its pretty text one level in, without a separator.
std::string element_text(const Json& element) {
  const std::string alone = base::pretty_json(Json::array({element}));  // "[\n" + element + "\n]"
  return alone.substr(2, alone.size() - 4);
}

// The written form of `list` with `element` appended, from `written`, the written form of `list`: the
// element goes before the closing bracket, so nothing already written is written out again.
std::string append_to_written(const std::string& written, const std::string& element) {
  if (written == "[]") return "[\n" + element + "\n]";
  std::string out;
  out.reserve(written.size() + element.size() + 2);
  out.append(written, 0, written.size() - 2);  // without "\n]"
  out += ",\n";
  out += element;
  out += "\n]";
  return out;
}

}  // namespace

bool is_drafts_content_failure(const HouseError& error) {
  return error.kind == HouseErrorKind::Local &&
         (error.detail.starts_with(kInvalidDrafts) || error.detail == kMissingText);
}

HouseResult<std::optional<std::string>> Desktop::read_drafts() const {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto bytes = read_private_record(**dir, kDraftsRecord);
  if (!bytes) return local(bytes.error());
  if (!bytes->has_value()) {
    kept_drafts_ = KeptDrafts{.digest = {}, .list = {}, .written_form = std::nullopt};
    return std::optional<std::string>{};
  }
  // The bytes decide, never the file's times: equal digests are the bytes already parsed.
  std::string digest = base::sha256_bytes(**bytes);
  if (kept_drafts_ && !kept_drafts_->digest.empty() && kept_drafts_->digest == digest) return std::move(*bytes);
  kept_drafts_.reset();
  auto list = parse_drafts(**bytes);
  if (!list) return propagate(list);
  kept_drafts_ = KeptDrafts{.digest = std::move(digest), .list = std::move(*list), .written_form = std::nullopt};
  return std::move(*bytes);
}

HouseResult<Desktop::HeldDrafts> Desktop::hold_drafts(bool recheck) const {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto lock = acquire_lock(*dir, kDraftsLock);
  if (!lock) return house_fail(lock.error());
  if (recheck) {
    if (auto again = verify_custody(); !again) return house_fail(again.error());
    if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  }
  auto bytes = read_drafts();
  if (!bytes) return house_fail(bytes.error());
  return HeldDrafts{std::move(*dir), std::move(*lock), std::move(*bytes)};
}

HouseStatus Desktop::publish_drafts(const PrivateDirRef& dir, const PrivateLock& lock, std::string text,
                                    std::vector<Json> list) {
  kept_drafts_.reset();
  // A record past the read bound could never be read again: every draft in it would be lost to the
  // owner. Refused before anything is written; the file stays as it was.
  if (text.size() > kPrivateReadLimit) return local(std::string(kPrivateReadLimitExceeded));
  if (auto binds = lock_still_binds(dir, lock); !binds) return local(binds.error());
  if (auto published = publish_private_record(*dir, kDraftsRecord, text, *env_.random); !published) {
    return local(published.error());
  }
  kept_drafts_ = KeptDrafts{.digest = base::sha256_bytes(text), .list = std::move(list), .written_form = true};
  return {};
}

HouseResult<std::vector<Json>> Desktop::load_drafts() const {
  auto bytes = read_drafts();
  if (!bytes) return propagate(bytes);
  return kept_drafts_->list;
}

std::vector<Json> Desktop::drafts() {
  auto list = load_drafts();
  if (!list) {
    // The page's contract is a list; the failure stays visible to callers that ask.
    last_drafts_failure_ = list.error();
    return {};
  }
  last_drafts_failure_.reset();
  return std::move(*list);
}

HouseResult<Json> Desktop::save_draft(std::string_view text) {
  // Text that is not UTF-8 would make drafts.json unreadable and hide every draft in it.
  if (!base::is_valid_utf8(text)) return local("draft text is not valid UTF-8");
  // Already too long on its own: refused before the file is read.
  if (text.size() > kPrivateReadLimit) return local(std::string(kPrivateReadLimitExceeded));
  auto held = hold_drafts(false);
  if (!held) return propagate(held);
  std::optional<std::string>& bytes = held->bytes;
  KeptDrafts& kept = *kept_drafts_;

  Json draft = Json::object();
  draft["client_msg_id"] = base::hex_encode(env_.random->bytes(8));
  draft["saved_at"] = now();
  draft["state"] = "LOCAL_DRAFT_NOT_SENT";
  draft["text"] = std::string(text);

  // The whole list is written again; when the file is exactly the list's written form (as this client
  // writes it), that form is extended instead of produced again from the list.
  std::string next;
  if (!bytes.has_value()) {
    next = append_to_written("[]", element_text(draft));
  } else {
    if (!kept.written_form) kept.written_form = drafts_text(kept.list) == *bytes;
    if (*kept.written_form) next = append_to_written(*bytes, element_text(draft));
  }
  std::vector<Json> list = std::move(kept.list);
  list.push_back(draft);
  if (next.empty()) next = drafts_text(list);
  bytes.reset();
  if (auto published = publish_drafts(held->dir, held->lock, std::move(next), std::move(list)); !published) {
    return propagate(published);
  }
  return draft;
}

HouseResult<bool> Desktop::discard_draft(std::string_view draft_id) {
  auto held = hold_drafts(true);
  if (!held) return propagate(held);
  std::vector<Json>& kept = kept_drafts_->list;

  auto found = std::find_if(kept.begin(), kept.end(), [&](const Json& element) {
    if (!element.is_object()) return false;
    auto id = element.find("client_msg_id");
    return id != element.end() && id->is_string() && id->get_ref<const std::string&>() == draft_id;
  });
  if (found == kept.end()) return false;
  const auto index = found - kept.begin();
  std::vector<Json> list = std::move(kept);
  list.erase(list.begin() + index);
  std::string text = drafts_text(list);
  if (auto published = publish_drafts(held->dir, held->lock, std::move(text), std::move(list)); !published) {
    return propagate(published);
  }
  return true;
}

HouseStatus Desktop::upgrade_legacy_drafts() {
  // The parse is kept: the first list the page asks for after a start is not parsed a second time.
  auto held = hold_drafts(false);
  if (!held) return propagate(held);
  if (!held->bytes.has_value()) return {};
  held->bytes.reset();

  // Checked before anything changes, so a failure leaves the kept parse as the file is.
  const std::vector<Json>& kept = kept_drafts_->list;
  bool changes = false;
  for (const auto& element : kept) {
    auto text = element.is_object() ? element.find("text") : element.end();
    if (!element.is_object() || text == element.end() || !text->is_string()) {
      return local(std::string(kMissingText));
    }
    auto id = element.find("client_msg_id");
    changes = changes || id == element.end() || !id->is_string();
  }
  if (!changes) return {};

  std::vector<Json> list = std::move(kept_drafts_->list);
  for (auto& element : list) {
    auto id = element.find("client_msg_id");
    if (id != element.end() && id->is_string()) continue;
    element["client_msg_id"] = base::hex_encode(env_.random->bytes(8));
    element["state"] = "LEGACY_DELIVERY_UNKNOWN";
  }
  std::string text = drafts_text(list);
  return publish_drafts(held->dir, held->lock, std::move(text), std::move(list));
}

}  // namespace tolva::house
