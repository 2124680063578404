// Local conversation drafts: drafts.json beside device.json, guarded by ".drafts.lock".

#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/client_internal.hpp"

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

}  // namespace

bool is_drafts_content_failure(const HouseError& error) {
  return error.kind == HouseErrorKind::Local &&
         (error.detail.starts_with(kInvalidDrafts) || error.detail == kMissingText);
}

HouseResult<std::vector<Json>> Desktop::load_drafts() const {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto bytes = read_private_record(**dir, kDraftsRecord);
  if (!bytes) return local(bytes.error());
  if (!bytes->has_value()) return std::vector<Json>{};
  return parse_drafts(**bytes);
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
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto lock = acquire_lock(*dir, kDraftsLock);
  if (!lock) return house_fail(lock.error());
  auto list = load_drafts();
  if (!list) return house_fail(list.error());

  Json draft = Json::object();
  draft["client_msg_id"] = base::hex_encode(env_.random->bytes(8));
  draft["saved_at"] = now();
  draft["state"] = "LOCAL_DRAFT_NOT_SENT";
  draft["text"] = std::string(text);
  list->push_back(draft);

  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  if (auto published = publish_private_record(**dir, kDraftsRecord, drafts_text(*list), *env_.random); !published) {
    return local(published.error());
  }
  return draft;
}

HouseResult<bool> Desktop::discard_draft(std::string_view draft_id) {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto lock = acquire_lock(*dir, kDraftsLock);
  if (!lock) return house_fail(lock.error());
  if (auto again = verify_custody(); !again) return house_fail(again.error());
  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  auto list = load_drafts();
  if (!list) return house_fail(list.error());

  auto found = std::find_if(list->begin(), list->end(), [&](const Json& element) {
    if (!element.is_object()) return false;
    auto id = element.find("client_msg_id");
    return id != element.end() && id->is_string() && id->get_ref<const std::string&>() == draft_id;
  });
  if (found == list->end()) return false;
  list->erase(found);

  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  if (auto published = publish_private_record(**dir, kDraftsRecord, drafts_text(*list), *env_.random); !published) {
    return local(published.error());
  }
  return true;
}

HouseStatus Desktop::upgrade_legacy_drafts() {
  auto dir = verify_custody();
  if (!dir) return house_fail(dir.error());
  auto lock = acquire_lock(*dir, kDraftsLock);
  if (!lock) return house_fail(lock.error());
  auto bytes = read_private_record(**dir, kDraftsRecord);
  if (!bytes) return local(bytes.error());
  if (!bytes->has_value()) return {};
  auto list = parse_drafts(**bytes);
  if (!list) return house_fail(list.error());

  bool changed = false;
  for (auto& element : *list) {
    auto text = element.is_object() ? element.find("text") : element.end();
    if (!element.is_object() || text == element.end() || !text->is_string()) {
      return local(std::string(kMissingText));
    }
    auto id = element.find("client_msg_id");
    if (id != element.end() && id->is_string()) continue;
    element["client_msg_id"] = base::hex_encode(env_.random->bytes(8));
    element["state"] = "LEGACY_DELIVERY_UNKNOWN";
    changed = true;
  }
  if (!changed) return {};

  if (auto binds = lock_still_binds(*dir, *lock); !binds) return local(binds.error());
  if (auto published = publish_private_record(**dir, kDraftsRecord, drafts_text(*list), *env_.random); !published) {
    return local(published.error());
  }
  return {};
}

}  // namespace tolva::house
