// The lifecycle receipt journal: receipts and their rules, the hash chain, the head and the identity.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "src/base/digest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/registry_internal.hpp"

namespace tolva::constellation {
namespace {

using detail::kZeroDigest;

constexpr std::array<std::string_view, 8> kLifecycle = {"AVAILABLE", "VERIFIED", "PERMISSIONS", "BOUND",
                                                        "READY",     "ACTIVE",   "QUIET",       "DISCONNECTED"};
constexpr std::array<std::string_view, 6> kHealth = {"VERIFIED", "AWAITING_PERMISSIONS", "BOUND",
                                                     "RUNNING",  "STOPPED",              "HOLD"};

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_running_state(std::string_view state) { return state == "ACTIVE" || state == "READY" || state == "QUIET"; }

// Reads a registry file that must hold exactly the canonical text of one JSON object.
Result<Json> read_canonical_file(const std::filesystem::path& path) {
  auto bytes = read_private_file(path);
  if (!bytes) return fail("JOURNAL_INVALID");
  auto value = base::parse_strict_value(*bytes);
  if (!value) return fail("JOURNAL_INVALID");
  auto text = base::canonical_json(*value);
  if (!text || *text != *bytes) return fail("JOURNAL_INVALID");
  return std::move(*value);
}

struct Identity {
  std::string schema;
  std::string catalogue_sha256;
};

struct Head {
  std::string schema;
  std::string catalogue_sha256;
  std::uint64_t sequence = 0;
  std::string receipt_sha256;
};

const std::string* member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

Result<Identity> read_identity(const std::filesystem::path& path) {
  auto value = read_canonical_file(path);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || value->size() != 2) return fail("JOURNAL_INVALID");
  const auto* schema = member_text(*value, "schema");
  const auto* catalogue = member_text(*value, "catalogue_sha256");
  if (schema == nullptr || catalogue == nullptr) return fail("JOURNAL_INVALID");
  if (*schema != kIdentitySchema || !is_digest_text(*catalogue)) return fail("JOURNAL_INVALID");
  return Identity{*schema, *catalogue};
}

Result<Head> read_head(const std::filesystem::path& path) {
  auto value = read_canonical_file(path);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || value->size() != 4) return fail("JOURNAL_INVALID");
  const auto* schema = member_text(*value, "schema");
  const auto* catalogue = member_text(*value, "catalogue_sha256");
  const auto* receipt = member_text(*value, "receipt_sha256");
  auto sequence = value->find("sequence");
  if (schema == nullptr || catalogue == nullptr || receipt == nullptr || sequence == value->end()) {
    return fail("JOURNAL_INVALID");
  }
  auto count = base::json_as_u64(*sequence);
  if (!count) return fail("JOURNAL_INVALID");
  return Head{*schema, *catalogue, *count, *receipt};
}

// What the previous receipt must be, per event, besides the checks common to all.
Status check_event(const Receipt* previous, const Receipt& r) {
  const bool same_build = previous != nullptr && previous->module_version == r.module_version &&
                          previous->module_sha256 == r.module_sha256;
  const bool same_installation = same_build && previous->instance == r.instance;
  const bool open_installation = same_installation && !previous->removed;
  auto ok = [](bool holds) -> Status {
    if (!holds) return fail("JOURNAL_INVALID");
    return {};
  };

  if (r.event == "INSTALL") {
    const std::uint64_t instance = previous == nullptr ? 1 : previous->instance + 1;
    return ok((previous == nullptr || previous->removed) && r.state == "VERIFIED" && r.health == "VERIFIED" &&
              r.permissions.empty() && r.instance == instance && !r.removed);
  }
  if (r.event == "AWAIT_PERMISSIONS") {
    return ok(same_installation && previous->state == "VERIFIED" && r.state == "PERMISSIONS" &&
              r.health == "AWAITING_PERMISSIONS" && r.permissions.empty() && !r.removed);
  }
  if (r.event == "BIND") {
    return ok(same_installation && previous->state == "PERMISSIONS" && r.state == "BOUND" &&
              r.health == "BOUND" && !r.removed);
  }
  // The remaining events keep the bound permissions exactly, in order.
  const bool same_permissions = previous != nullptr && previous->permissions == r.permissions;
  if (r.event == "TRANSITION") {
    return ok(open_installation && lifecycle_step_allowed(previous->state, r.state) && same_permissions &&
              !r.removed);
  }
  if (r.event == "HEALTH_HOLD") {
    return ok(open_installation && r.state == previous->state && r.health == "HOLD" && same_permissions &&
              !r.removed);
  }
  if (r.event == "RECOVER") {
    return ok(open_installation && is_running_state(previous->state) && r.state == "READY" &&
              r.health == "RUNNING" && same_permissions && !r.removed);
  }
  if (r.event == "RECOVER_LOCAL") {
    return ok(open_installation && previous->state == "QUIET" && r.state == "QUIET" && r.health == "RUNNING" &&
              same_permissions && !r.removed);
  }
  if (r.event == "REMOVE") {
    return ok(open_installation && r.state == "DISCONNECTED" && r.health == "STOPPED" && same_permissions &&
              r.removed);
  }
  return fail("JOURNAL_INVALID");
}

// A head left behind by an initialisation that stopped before the identity was written: it names the empty
// journal and nothing else, so it carries nothing a fresh start could lose.
bool is_empty_journal_head(const std::filesystem::path& path) {
  auto head = read_head(path);
  return head && head->schema == kHeadSchema && is_digest_text(head->catalogue_sha256) && head->sequence == 0 &&
         head->receipt_sha256 == kZeroDigest;
}

Status initialise_root(Registry& registry, JournalState& state) {
  const auto& root = registry.registry_root;
  if (!state.receipts.empty()) return fail("JOURNAL_INVALID");
  if (exists_no_follow(root / kHeadFile) && !is_empty_journal_head(root / kHeadFile)) {
    return fail("JOURNAL_INVALID");
  }
  auto journal = open_private_file(root / kJournalFile, false);
  if (!journal) return std::unexpected(journal.error());
  if (!base::sync_fd(journal->get())) return fail("JOURNAL_WRITE_FAILED");
  if (auto head = write_head(registry, registry.catalogue_sha256, 0, kZeroDigest); !head) return head;
  Json identity = {{"schema", kIdentitySchema}, {"catalogue_sha256", registry.catalogue_sha256}};
  if (auto written = replace_private_file(registry, kIdentityFile, identity); !written) return written;
  state.catalogue_sha256 = registry.catalogue_sha256;
  return {};
}

}  // namespace

bool lifecycle_step_allowed(std::string_view from, std::string_view to) {
  auto a = std::ranges::find(kLifecycle, from);
  auto b = std::ranges::find(kLifecycle, to);
  return a != kLifecycle.end() && b != kLifecycle.end() && b == a + 1;
}

Json receipt_value(const Receipt& r) {
  return Json{{"schema", r.schema},
              {"sequence", r.sequence},
              {"previous_sha256", r.previous_sha256},
              {"receipt_sha256", r.receipt_sha256},
              {"timestamp_ns", r.timestamp_ns},
              {"module_id", r.module_id},
              {"module_version", r.module_version},
              {"module_sha256", r.module_sha256},
              {"instance", r.instance},
              {"event", r.event},
              {"state", r.state},
              {"permissions", r.permissions},
              {"health", r.health},
              {"removed", r.removed}};
}

Result<Receipt> receipt_from_value(const Json& value) {
  if (!value.is_object() || value.size() != 14) return fail("JOURNAL_INVALID");
  Receipt r;
  bool ok = true;
  auto text = [&](const char* key, std::string& field) {
    if (const auto* t = member_text(value, key)) field = *t;
    else ok = false;
  };
  auto count = [&](const char* key, std::uint64_t& field) {
    auto it = value.find(key);
    std::optional<std::uint64_t> n;
    if (it != value.end()) n = base::json_as_u64(*it);
    if (n) field = *n;
    else ok = false;
  };
  text("schema", r.schema);
  count("sequence", r.sequence);
  text("previous_sha256", r.previous_sha256);
  text("receipt_sha256", r.receipt_sha256);
  text("timestamp_ns", r.timestamp_ns);
  text("module_id", r.module_id);
  text("module_version", r.module_version);
  text("module_sha256", r.module_sha256);
  count("instance", r.instance);
  text("event", r.event);
  text("state", r.state);
  text("health", r.health);
  auto permissions = value.find("permissions");
  if (permissions == value.end() || !permissions->is_array()) {
    ok = false;
  } else {
    for (const auto& p : *permissions) {
      if (!p.is_string()) {
        ok = false;
        break;
      }
      r.permissions.push_back(p.get<std::string>());
    }
  }
  auto removed = value.find("removed");
  if (removed == value.end() || !removed->is_boolean()) ok = false;
  else r.removed = removed->get<bool>();
  if (!ok) return fail("JOURNAL_INVALID");
  return r;
}

Result<std::string> receipt_digest(const Receipt& receipt) {
  Json value = receipt_value(receipt);
  value.erase("receipt_sha256");
  auto text = base::canonical_json(value);
  if (!text) return std::unexpected(text.error());
  return base::sha256_hex(*text);
}

Status check_receipt(const Receipt* previous, const Receipt& r) {
  if (!valid_module_id(r.module_id) || !valid_version(r.module_version) || !is_digest_text(r.module_sha256)) {
    return fail("JOURNAL_INVALID");
  }
  if (r.instance == 0 || r.timestamp_ns.empty() ||
      !std::ranges::all_of(r.timestamp_ns, [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("JOURNAL_INVALID");
  }
  if (std::ranges::find(kHealth, r.health) == kHealth.end()) return fail("JOURNAL_INVALID");
  if (std::ranges::any_of(r.permissions, forbidden_permission) || !check_text_list(r.permissions)) {
    return fail("JOURNAL_INVALID");
  }
  if (previous != nullptr && previous->module_id != r.module_id) return fail("JOURNAL_INVALID");
  return check_event(previous, r);
}

Status write_head(const Registry& registry, std::string_view catalogue_sha256, std::uint64_t sequence,
                  std::string_view receipt_sha256) {
  Json head = {{"schema", kHeadSchema},
               {"catalogue_sha256", catalogue_sha256},
               {"sequence", sequence},
               {"receipt_sha256", receipt_sha256}};
  return replace_private_file(registry, kHeadFile, head);
}

Status reconcile_identity_and_head(Registry& registry, JournalState& state) {
  const auto& root = registry.registry_root;
  if (!exists_no_follow(root / kIdentityFile)) return initialise_root(registry, state);

  auto identity = read_identity(root / kIdentityFile);
  if (!identity) return std::unexpected(identity.error());
  auto head = read_head(root / kHeadFile);
  if (!head) return std::unexpected(head.error());
  const std::uint64_t count = state.receipts.size();
  if (head->schema != kHeadSchema || head->catalogue_sha256 != identity->catalogue_sha256 ||
      !is_digest_text(head->receipt_sha256) || head->sequence > count) {
    return fail("JOURNAL_INVALID");
  }
  const std::string& named = head->sequence == 0 ? kZeroDigest : state.receipts[head->sequence - 1].receipt_sha256;
  if (head->receipt_sha256 != named) return fail("JOURNAL_INVALID");
  state.catalogue_sha256 = identity->catalogue_sha256;
  if (head->sequence < count) {
    return write_head(registry, state.catalogue_sha256, count, state.receipts.back().receipt_sha256);
  }
  return {};
}

Result<JournalState> load_journal(Registry& registry) {
  const auto& root = registry.registry_root;
  if (auto legacy = check_legacy_leases(root / kModulesFolder); !legacy) return std::unexpected(legacy.error());
  if (auto unchanged = check_catalogue_unchanged(registry); !unchanged) return std::unexpected(unchanged.error());
  if (exists_no_follow(root / kIdentityFile) && !exists_no_follow(root / kJournalFile)) {
    return fail("JOURNAL_INVALID");
  }
  auto journal = open_private_file(root / kJournalFile, false);
  if (!journal) return std::unexpected(journal.error());
  struct stat st{};
  if (::fstat(journal->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kJournalLimit) {
    return fail("JOURNAL_INVALID");
  }
  auto read = base::read_up_to(journal->get(), kJournalLimit + 1);
  if (!read) return fail("JOURNAL_INVALID");
  std::string content = std::move(*read);
  journal->reset();
  if (content.size() > kJournalLimit) return fail("JOURNAL_INVALID");
  if (!content.empty() && content.back() != '\n') return fail("JOURNAL_INVALID");

  JournalState state;
  std::string running = kZeroDigest;
  std::string_view rest(content);
  if (!rest.empty()) rest.remove_suffix(1);
  while (!content.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.empty()) return fail("JOURNAL_INVALID");
    auto value = base::parse_strict_value(line);
    if (!value) return fail("JOURNAL_INVALID");
    auto canonical = base::canonical_json(*value);
    if (!canonical || *canonical != line) return fail("JOURNAL_INVALID");
    auto receipt = receipt_from_value(*value);
    if (!receipt) return fail("JOURNAL_INVALID");
    if (receipt->schema != kReceiptSchema || receipt->sequence != state.receipts.size() + 1 ||
        receipt->previous_sha256 != running || !is_digest_text(receipt->receipt_sha256)) {
      return fail("JOURNAL_INVALID");
    }
    auto digest = receipt_digest(*receipt);
    if (!digest || *digest != receipt->receipt_sha256) return fail("JOURNAL_INVALID");
    auto latest = state.latest.find(receipt->module_id);
    if (!check_receipt(latest == state.latest.end() ? nullptr : &latest->second, *receipt)) {
      return fail("JOURNAL_INVALID");
    }
    running = receipt->receipt_sha256;
    state.latest.insert_or_assign(receipt->module_id, *receipt);
    state.receipts.push_back(std::move(*receipt));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (auto reconciled = reconcile_identity_and_head(registry, state); !reconciled) {
    return std::unexpected(reconciled.error());
  }
  return state;
}

Result<Receipt> append(Registry& registry, JournalState& state, Receipt receipt) {
  receipt.schema = std::string(kReceiptSchema);
  receipt.sequence = state.receipts.size() + 1;
  receipt.previous_sha256 = state.receipts.empty() ? kZeroDigest : state.receipts.back().receipt_sha256;
  auto nanos = detail::wall_time_ns(*registry.clock);
  if (!nanos) return fail("CLOCK_INVALID");
  receipt.timestamp_ns = *nanos;
  auto digest = receipt_digest(receipt);
  if (!digest) return std::unexpected(digest.error());
  receipt.receipt_sha256 = *digest;
  auto latest = state.latest.find(receipt.module_id);
  if (auto checked = check_receipt(latest == state.latest.end() ? nullptr : &latest->second, receipt); !checked) {
    return std::unexpected(checked.error());
  }
  auto text = base::canonical_json(receipt_value(receipt));
  if (!text) return std::unexpected(text.error());
  std::string line = std::move(*text) + "\n";

  auto journal = open_private_file(registry.registry_root / kJournalFile, true);
  if (!journal) return std::unexpected(journal.error());
  struct stat st{};
  if (::fstat(journal->get(), &st) != 0) return fail("JOURNAL_WRITE_FAILED");
  const auto before = st.st_size;
  // A journal past its cap is refused by every later load; refuse the line instead of bricking the root.
  if (static_cast<std::uint64_t>(before) + line.size() > kJournalLimit) return fail("JOURNAL_WRITE_FAILED");
  if (!base::write_all(journal->get(), line) || !base::sync_fd(journal->get())) {
    // Cut a partial line off again, so a full disk does not leave a journal every later load refuses.
    if (::ftruncate(journal->get(), before) == 0) (void)base::sync_fd(journal->get());
    return fail("JOURNAL_WRITE_FAILED");
  }
  journal->reset();
  if (!detail::sync_folder(registry.registry_root)) return fail("JOURNAL_WRITE_FAILED");
  if (auto head = write_head(registry, state.catalogue_sha256, receipt.sequence, receipt.receipt_sha256); !head) {
    return std::unexpected(head.error());
  }
  state.latest.insert_or_assign(receipt.module_id, receipt);
  state.receipts.push_back(receipt);
  return receipt;
}

}  // namespace tolva::constellation
