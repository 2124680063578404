#include "src/mail_transfer/recovered_mail_format.hpp"

#include <initializer_list>
#include <utility>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::migration {

namespace {

using base::OrderedJson;

// A JSON string as the writer puts it down.
std::string json_text(std::string_view text) { return base::compact_json(Json(std::string(text))); }

bool read_text(const Json& object, std::string_view key, std::string& out) {
  const Json& v = object.at(std::string(key));
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_unsigned(const Json& object, std::string_view key, std::uint64_t& out) {
  auto v = base::json_as_u64(object.at(std::string(key)));
  if (!v) return false;
  out = *v;
  return true;
}

Result<Intent> read_intent(const Json& value) {
  if (!exact_members(value, {"state", "stage", "target", "payload_sha256", "stamp"})) return shape_failure();
  Intent intent;
  if (!read_text(value, "state", intent.state) || !read_text(value, "stage", intent.stage) ||
      !read_text(value, "target", intent.target) || !read_text(value, "payload_sha256", intent.payload_sha256)) {
    return shape_failure();
  }
  auto stamp = read_source_stamp(value.at("stamp"));
  if (!stamp) return shape_failure();
  intent.stamp = *stamp;
  return intent;
}

}  // namespace

bool same_header(const Header& a, const Header& b) {
  return a.schema == b.schema && a.owner == b.owner && a.device == b.device && a.inode == b.inode &&
         same_manifest(a.manifest, b.manifest) && a.manifest_sha256 == b.manifest_sha256;
}

SlotNames recovery_slot_names(std::string_view recovery_id) {
  const std::string_view prefix = recovery_id.substr(0, 31);
  return {"a" + std::string(prefix) + ".json", "b" + std::string(prefix) + ".json"};
}

Result<std::string> write_recovered_header(const Header& header) {
  // The manifest is nested exactly as the spool writes it, so its own encoding is the one place that
  // decides its bytes.
  auto manifest = write_spool_manifest(header.manifest);
  if (!manifest) return propagate(manifest);
  manifest->pop_back();  // its line feed; the header's own ends the file
  std::string text;
  text.reserve(manifest->size() + 256);
  text += "{\"schema\":" + json_text(header.schema);
  text += ",\"owner\":" + json_text(header.owner);
  text += ",\"device\":" + std::to_string(header.device);
  text += ",\"inode\":" + std::to_string(header.inode);
  text += ",\"manifest\":" + *manifest;
  text += ",\"manifest_sha256\":" + json_text(header.manifest_sha256);
  text += "}\n";
  if (!base::is_valid_utf8(text)) return fail("MAIL_TRANSFER_JSON");
  return text;
}

Result<Header> read_recovered_header(std::string_view bytes) {
  auto value = base::parse_strict_json(bytes);
  if (!value) return propagate(value);
  const Json& v = *value;
  if (!exact_members(v, {"schema", "owner", "device", "inode", "manifest", "manifest_sha256"})) return shape_failure();
  Header header;
  if (!read_text(v, "schema", header.schema) || !read_text(v, "owner", header.owner) ||
      !read_unsigned(v, "device", header.device) || !read_unsigned(v, "inode", header.inode) ||
      !read_text(v, "manifest_sha256", header.manifest_sha256)) {
    return shape_failure();
  }
  // The nested manifest converts by the spool's own rules, which are defined over its text: numbers keep
  // their kind through the compact writer, so 1.0 or -1 is refused there as in a spool.
  auto text = encode_value(v.at("manifest"));
  if (!text) return shape_failure();
  auto manifest = read_spool_manifest(*text);
  if (!manifest) return shape_failure();
  header.manifest = std::move(*manifest);
  return header;
}

namespace {

OrderedJson intent_json(const Intent& intent) {
  OrderedJson e = OrderedJson::object();
  e["state"] = intent.state;
  e["stage"] = intent.stage;
  e["target"] = intent.target;
  e["payload_sha256"] = intent.payload_sha256;
  e["stamp"] = outgoing::source_stamp_json(intent.stamp);
  return e;
}

}  // namespace

Result<std::string> write_recovery_ledger(const Ledger& ledger) {
  OrderedJson entries = OrderedJson::object();
  for (const auto& [id, intent] : ledger.entries) {
    // The map hands its keys over sorted and unique: appended as they come, not searched for one by one
    // (an ordered object's lookup is linear, which made each rewrite of a growing ledger quadratic).
    entries.get_ref<OrderedJson::object_t&>().emplace_back(id, intent_json(intent));
  }
  OrderedJson out = OrderedJson::object();
  out["schema"] = ledger.schema;
  out["job_id"] = ledger.job_id;
  out["source_cut_sha256"] = ledger.source_cut_sha256;
  out["entries"] = std::move(entries);
  std::string text = base::compact_json(out);
  if (!base::is_valid_utf8(text)) return fail("MAIL_TRANSFER_JSON");
  text += '\n';
  return text;
}

Result<std::string> LedgerEncoding::encode(const Ledger& ledger) {
  // The compact text of an object is its members' texts joined by commas inside braces, so the ledger
  // is the text of an object whose last member, "entries", is opened empty and filled in place.
  OrderedJson head = OrderedJson::object();
  head["schema"] = ledger.schema;
  head["job_id"] = ledger.job_id;
  head["source_cut_sha256"] = ledger.source_cut_sha256;
  head["entries"] = OrderedJson::object();
  std::string text = base::compact_json(head);
  if (!text.ends_with("{}}")) return fail("MAIL_TRANSFER_JSON");
  text.resize(text.size() - 2);
  std::erase_if(entries_, [&](const auto& kept) { return !ledger.entries.contains(kept.first); });
  bool first = true;
  for (const auto& [id, intent] : ledger.entries) {
    auto kept = entries_.find(id);
    if (kept == entries_.end() || !(kept->second.first == intent)) {
      OrderedJson member = OrderedJson::object();
      member[id] = intent_json(intent);
      std::string piece = base::compact_json(member);
      // "{" + member + "}": the member alone.
      piece = piece.substr(1, piece.size() - 2);
      kept = entries_.insert_or_assign(id, std::pair{intent, std::move(piece)}).first;
    }
    if (!first) text += ',';
    first = false;
    text += kept->second.second;
  }
  text += "}}";
  if (!base::is_valid_utf8(text)) return fail("MAIL_TRANSFER_JSON");
  text += '\n';
  return text;
}

Result<Ledger> read_recovery_ledger(std::string_view bytes) {
  auto value = base::parse_strict_json(bytes);
  if (!value) return propagate(value);
  const Json& v = *value;
  if (!exact_members(v, {"schema", "job_id", "source_cut_sha256", "entries"}) || !v.at("entries").is_object()) {
    return shape_failure();
  }
  Ledger ledger;
  if (!read_text(v, "schema", ledger.schema) || !read_text(v, "job_id", ledger.job_id) ||
      !read_text(v, "source_cut_sha256", ledger.source_cut_sha256)) {
    return shape_failure();
  }
  for (const auto& [id, entry] : v.at("entries").items()) {
    auto intent = read_intent(entry);
    if (!intent) return propagate(intent);
    ledger.entries.emplace(id, std::move(*intent));
  }
  return ledger;
}

}  // namespace tolva::migration
