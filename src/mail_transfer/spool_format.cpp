#include "src/mail_transfer/spool_format.hpp"

#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::migration {

std::unexpected<std::string> shape_failure() { return fail("MAIL_TRANSFER_SHAPE"); }

bool exact_members(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (auto name : names) {
    if (!value.contains(name)) return false;
  }
  return true;
}

namespace {

using base::OrderedJson;

constexpr std::string_view kRecoveryIdTag = "TOLVA_RECOVERED_MAIL_ID_V1";
constexpr std::string_view kPayloadTag = "TOLVA_RECOVERED_MAIL_PAYLOAD_V1";

// Strings and member names are UTF-8 and numbers finite: what the writer can put down as JSON.
bool encodable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return base::is_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::array:
      for (const auto& element : value) {
        if (!encodable(element)) return false;
      }
      return true;
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!base::is_valid_utf8(key) || !encodable(member)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    default: return true;
  }
}

// A generic value inside a typed record keeps its sorted members.
OrderedJson ordered(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (const auto& [key, member] : value.items()) out[key] = ordered(member);
      return out;
    }
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& element : value) out.push_back(ordered(element));
      return out;
    }
    case Json::value_t::string: return OrderedJson(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return OrderedJson(value.get<bool>());
    case Json::value_t::number_unsigned: return OrderedJson(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return OrderedJson(value.get<std::int64_t>());
    case Json::value_t::number_float: return OrderedJson(value.get<double>());
    default: return OrderedJson(nullptr);
  }
}

Result<std::string> finish(const OrderedJson& value) {
  std::string text = base::compact_json(value);
  // Every piece was a valid value, but a typed record's own strings have not been looked at yet.
  if (!base::is_valid_utf8(text)) return fail("MAIL_TRANSFER_JSON");
  text += '\n';
  return text;
}

OrderedJson stamp_json(const SourceStamp& stamp) { return outgoing::source_stamp_json(stamp); }

OrderedJson proof_json(const SourceProof& proof) {
  OrderedJson files = OrderedJson::array();
  for (const auto& file : proof.files) {
    OrderedJson f = OrderedJson::object();
    f["name"] = file.name;
    f["sha256"] = file.sha256;
    f["generation"] = stamp_json(file.generation);
    files.push_back(std::move(f));
  }
  OrderedJson out = OrderedJson::object();
  out["kind"] = proof.kind;
  out["status"] = proof.status;
  out["files"] = std::move(files);
  return out;
}

OrderedJson item_json(const Item& item) {
  OrderedJson out = OrderedJson::object();
  out["recovery_id"] = item.recovery_id;
  out["filename"] = item.filename;
  out["variant"] = item.variant;
  out["origin_key"] = item.origin_key;
  out["payload_sha256"] = item.payload_sha256;
  out["bytes"] = item.bytes;
  out["source_state"] = item.source_state;
  return out;
}

OrderedJson proofs_json(const std::vector<SourceProof>& proofs) {
  OrderedJson out = OrderedJson::array();
  for (const auto& proof : proofs) out.push_back(proof_json(proof));
  return out;
}

// --- reading

Result<std::string> text_of(const Json& object, std::string_view key) {
  const Json& v = object.at(std::string(key));
  if (!v.is_string()) return shape_failure();
  return v.get<std::string>();
}

Result<std::uint64_t> unsigned_of(const Json& object, std::string_view key, std::uint64_t max = UINT64_MAX) {
  auto v = base::json_as_u64(object.at(std::string(key)));
  if (!v || *v > max) return shape_failure();
  return *v;
}

Result<std::int64_t> signed_of(const Json& object, std::string_view key) {
  auto v = base::json_as_i64(object.at(std::string(key)));
  if (!v) return shape_failure();
  return *v;
}

Result<FileProof> read_file_proof(const Json& value) {
  if (!exact_members(value, {"name", "sha256", "generation"})) return shape_failure();
  FileProof proof;
  auto name = text_of(value, "name");
  auto sha = text_of(value, "sha256");
  if (!name || !sha) return shape_failure();
  auto stamp = read_source_stamp(value.at("generation"));
  if (!stamp) return shape_failure();
  return FileProof{std::move(*name), std::move(*sha), *stamp};
}

Result<SourceProof> read_source_proof(const Json& value) {
  if (!exact_members(value, {"kind", "status", "files"})) return shape_failure();
  auto kind = text_of(value, "kind");
  auto status = text_of(value, "status");
  if (!kind || !status || !value.at("files").is_array()) return shape_failure();
  SourceProof proof{std::move(*kind), std::move(*status), {}};
  for (const auto& element : value.at("files")) {
    auto file = read_file_proof(element);
    if (!file) return propagate(file);
    proof.files.push_back(std::move(*file));
  }
  return proof;
}

Result<Item> read_item(const Json& value) {
  if (!exact_members(value, {"recovery_id", "filename", "variant", "origin_key", "payload_sha256", "bytes",
                             "source_state"})) {
    return shape_failure();
  }
  Item item;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"recovery_id", &item.recovery_id},
                            {"filename", &item.filename},
                            {"variant", &item.variant},
                            {"origin_key", &item.origin_key},
                            {"payload_sha256", &item.payload_sha256},
                            {"source_state", &item.source_state}}) {
    auto text = text_of(value, key);
    if (!text) return propagate(text);
    *field = std::move(*text);
  }
  auto bytes = unsigned_of(value, "bytes");
  if (!bytes) return propagate(bytes);
  item.bytes = *bytes;
  return item;
}

}  // namespace

bool is_variant(std::string_view text) {
  return text == kHouseReply || text == kNativeGmailReply || text == kOutgoingAuthored;
}

bool same_manifest(const Manifest& a, const Manifest& b) {
  return a.schema == b.schema && a.job_id == b.job_id && base::json_equal(a.source_binding, b.source_binding) &&
         base::json_equal(a.destination_binding, b.destination_binding) &&
         a.source_cut_sha256 == b.source_cut_sha256 && a.proofs == b.proofs && a.items == b.items &&
         a.source_bytes == b.source_bytes && a.payload_bytes == b.payload_bytes;
}

Result<std::string> encode_value(const Json& value) {
  if (!encodable(value)) return fail("MAIL_TRANSFER_JSON");
  std::string text = base::compact_json(value);
  text += '\n';
  return text;
}

Result<std::string> write_spool_manifest(const Manifest& m) {
  if (!encodable(m.source_binding) || !encodable(m.destination_binding)) return fail("MAIL_TRANSFER_JSON");
  OrderedJson items = OrderedJson::array();
  for (const auto& item : m.items) items.push_back(item_json(item));
  OrderedJson out = OrderedJson::object();
  out["schema"] = m.schema;
  out["job_id"] = m.job_id;
  out["source_binding"] = ordered(m.source_binding);
  out["destination_binding"] = ordered(m.destination_binding);
  out["source_cut_sha256"] = m.source_cut_sha256;
  out["proofs"] = proofs_json(m.proofs);
  out["items"] = std::move(items);
  out["source_bytes"] = m.source_bytes;
  out["payload_bytes"] = m.payload_bytes;
  return finish(out);
}

Result<SourceStamp> read_source_stamp(const Json& value) {
  if (!exact_members(value, {"dev", "ino", "uid", "mode", "links", "bytes", "mt", "mtn", "ct", "ctn"})) {
    return shape_failure();
  }
  SourceStamp s;
  auto dev = unsigned_of(value, "dev");
  auto ino = unsigned_of(value, "ino");
  auto uid = unsigned_of(value, "uid", UINT32_MAX);
  auto mode = unsigned_of(value, "mode", UINT32_MAX);
  auto links = unsigned_of(value, "links");
  auto bytes = unsigned_of(value, "bytes");
  auto mt = signed_of(value, "mt");
  auto mtn = signed_of(value, "mtn");
  auto ct = signed_of(value, "ct");
  auto ctn = signed_of(value, "ctn");
  if (!dev || !ino || !uid || !mode || !links || !bytes || !mt || !mtn || !ct || !ctn) return shape_failure();
  s.device = *dev;
  s.inode = *ino;
  s.owner_uid = static_cast<std::uint32_t>(*uid);
  s.mode = static_cast<std::uint32_t>(*mode);
  s.links = *links;
  s.bytes = *bytes;
  s.modified = *mt;
  s.modified_ns = *mtn;
  s.changed = *ct;
  s.changed_ns = *ctn;
  return s;
}

Result<Manifest> read_spool_manifest(std::string_view bytes) {
  auto value = base::parse_strict_json(bytes);
  if (!value) return propagate(value);
  const Json& v = *value;
  if (!exact_members(v, {"schema", "job_id", "source_binding", "destination_binding", "source_cut_sha256",
                         "proofs", "items", "source_bytes", "payload_bytes"})) {
    return shape_failure();
  }
  Manifest m;
  auto schema = text_of(v, "schema");
  auto job = text_of(v, "job_id");
  auto cut = text_of(v, "source_cut_sha256");
  auto source_bytes = unsigned_of(v, "source_bytes");
  auto payload_bytes = unsigned_of(v, "payload_bytes");
  if (!schema || !job || !cut || !source_bytes || !payload_bytes) return shape_failure();
  if (!v.at("proofs").is_array() || !v.at("items").is_array()) return shape_failure();
  m.schema = std::move(*schema);
  m.job_id = std::move(*job);
  m.source_binding = v.at("source_binding");
  m.destination_binding = v.at("destination_binding");
  m.source_cut_sha256 = std::move(*cut);
  for (const auto& element : v.at("proofs")) {
    auto proof = read_source_proof(element);
    if (!proof) return propagate(proof);
    m.proofs.push_back(std::move(*proof));
  }
  for (const auto& element : v.at("items")) {
    auto item = read_item(element);
    if (!item) return propagate(item);
    m.items.push_back(std::move(*item));
  }
  m.source_bytes = *source_bytes;
  m.payload_bytes = *payload_bytes;
  return m;
}

Result<std::string> encode_source_cut(const std::vector<SourceProof>& proofs) { return finish(proofs_json(proofs)); }

Result<std::string> encode_recovery_id_input(std::string_view job_id, std::string_view cut, std::string_view variant,
                                             std::string_view origin_key, std::string_view payload_sha256) {
  OrderedJson input = OrderedJson::array();
  for (auto text : {kRecoveryIdTag, job_id, cut, variant, origin_key, payload_sha256}) {
    input.push_back(std::string(text));
  }
  return finish(input);
}

std::string encode_filename_input(std::string_view recovery_id) {
  OrderedJson input = OrderedJson::array({std::string(kPayloadTag), std::string(recovery_id)});
  return base::compact_json(input) + "\n";
}

Result<std::vector<Json>> read_json_array(std::string_view bytes) {
  auto value = base::parse_strict_json(bytes);
  if (!value) return propagate(value);
  if (!value->is_array()) return shape_failure();
  return value->get<std::vector<Json>>();
}

Result<std::string> source_cut_sha256(const std::vector<SourceProof>& proofs) {
  auto bytes = encode_source_cut(proofs);
  if (!bytes) return bytes;
  return base::sha256_hex(*bytes);
}

Result<std::string> derive_recovery_id(std::string_view job_id, std::string_view cut, std::string_view variant,
                                       std::string_view origin_key, std::string_view payload_sha256) {
  auto bytes = encode_recovery_id_input(job_id, cut, variant, origin_key, payload_sha256);
  if (!bytes) return bytes;
  return base::sha256_hex(*bytes);
}

std::string derive_item_filename(std::string_view recovery_id) {
  return base::sha256_hex(encode_filename_input(recovery_id)).substr(0, 32) + ".json";
}

namespace {

bool is_item_filename(std::string_view name) {
  return name.size() == 37 && name.ends_with(".json") && base::is_lower_hex(name.substr(0, 32), 32);
}

Status check_binding_fields(const Manifest& m) {
  const auto binding = [] { return fail("MAIL_TRANSFER_MANIFEST_BINDING"); };
  if (m.schema != kSpoolSchema || !base::is_lower_hex(m.job_id, 64) || m.items.size() > kSpoolItemLimit ||
      m.source_bytes > kSourceBytesLimit || m.proofs.size() != 3 ||
      !base::is_lower_hex(m.source_cut_sha256, 64)) {
    return binding();
  }
  auto cut = source_cut_sha256(m.proofs);
  if (!cut) return propagate(cut);
  if (*cut != m.source_cut_sha256) return binding();
  return {};
}

Status check_proofs(const Manifest& m) {
  const std::string_view kinds[3] = {kHouseReply, kNativeGmailReply, kOutgoingAuthored};
  const auto bad = [] { return fail("MAIL_TRANSFER_SOURCE_PROOF"); };
  for (std::size_t i = 0; i < 3; ++i) {
    const SourceProof& proof = m.proofs[i];
    if (proof.kind != kinds[i]) return bad();
    if (proof.status != kVerified && proof.status != kAbsent) return bad();
    if (proof.status == kAbsent && !proof.files.empty()) return bad();
    std::set<std::string> names;
    for (const auto& file : proof.files) {
      if (!names.insert(file.name).second) return bad();
      if (!base::is_lower_hex(file.sha256, 64)) return bad();
      const SourceStamp& g = file.generation;
      if (g.bytes > kItemFileLimit || g.links != 1 || (g.mode & 07777) != 0600) return bad();
    }
    if (proof.status != kVerified) continue;
    if (i == 0 && names != std::set<std::string>{"transmit-drafts-v1.json"}) return bad();
    if (i == 1 && names != std::set<std::string>{"transmit-drafts-v1.json", ".legacy-principal-v1"}) return bad();
    if (i == 2) {
      if (!names.contains(".outgoing-owner-v1") || !names.contains(".outgoing-session-v1") ||
          names.size() > kOutgoingProofFileLimit) {
        return bad();
      }
      for (const auto& name : names) {
        if (name != ".outgoing-owner-v1" && name != ".outgoing-session-v1" && !is_item_filename(name)) return bad();
      }
    }
  }
  return {};
}

std::size_t variant_index(std::string_view variant) {
  return variant == kHouseReply ? 0 : variant == kNativeGmailReply ? 1 : 2;
}

Status check_item(const Manifest& m, const Item& item, std::set<std::string>& ids, std::set<std::string>& names,
                  std::set<std::pair<std::string, std::string>>& origins) {
  if (!is_variant(item.variant)) return fail("MAIL_TRANSFER_ITEM_VARIANT");
  const std::size_t at = variant_index(item.variant);
  if (m.proofs[at].status != kVerified || !base::is_lower_hex(item.recovery_id, 64) ||
      !base::is_lower_hex(item.payload_sha256, 64) || item.bytes < 1 || item.bytes > kItemFileLimit ||
      !is_item_filename(item.filename) ||
      !ids.insert(item.recovery_id).second || item.filename == kManifestName ||
      !names.insert(item.filename).second || !origins.emplace(item.variant, item.origin_key).second) {
    return fail("MAIL_TRANSFER_ITEM_SHAPE");
  }
  auto origin = read_json_array(item.origin_key);
  if (!origin) return propagate(origin);
  const std::size_t wanted = at == 0 ? 3 : at == 1 ? 2 : 1;
  if (origin->size() != wanted) return fail("MAIL_TRANSFER_ITEM_ORIGIN");
  for (const auto& element : *origin) {
    if (!element.is_string()) return fail("MAIL_TRANSFER_ITEM_ORIGIN");
  }
  auto id = derive_recovery_id(m.job_id, m.source_cut_sha256, item.variant, item.origin_key, item.payload_sha256);
  if (!id) return propagate(id);
  if (*id != item.recovery_id || derive_item_filename(*id) != item.filename) {
    return fail("MAIL_TRANSFER_ITEM_BINDING");
  }
  const std::string& s = item.source_state;
  const bool state_ok = at < 2 ? s == "UNSENT"
                               : (s == "SENT" || s == "SENDING" || s == "UNKNOWN" || s == "PREPARED" ||
                                  s == "ABANDONED");
  if (!state_ok) return fail("MAIL_TRANSFER_ITEM_STATE");
  return {};
}

}  // namespace

Status check_spool_manifest(const Manifest& m) {
  if (auto ok = check_binding_fields(m); !ok) return ok;
  if (auto ok = check_proofs(m); !ok) return ok;
  std::set<std::string> ids;
  std::set<std::string> names;
  std::set<std::pair<std::string, std::string>> origins;
  std::size_t counts[3] = {0, 0, 0};
  std::uint64_t total = 0;
  for (const auto& item : m.items) {
    if (is_variant(item.variant)) ++counts[variant_index(item.variant)];
    if (auto ok = check_item(m, item, ids, names, origins); !ok) return ok;
    if (total > UINT64_MAX - item.bytes) return fail("MAIL_TRANSFER_BUDGET");
    total += item.bytes;
  }
  if (counts[0] > kDraftItemLimit || counts[1] > kDraftItemLimit || counts[2] > kOutgoingItemLimit ||
      total != m.payload_bytes) {
    return fail("MAIL_TRANSFER_ITEM_LIMIT");
  }
  return {};
}

}  // namespace tolva::migration
