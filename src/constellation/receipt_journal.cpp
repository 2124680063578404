// The lifecycle receipt journal: receipts and their rules, the hash chain, the head and the identity.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "src/constellation/receipt_journal.hpp"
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
  if (!value) return propagate(value);
  if (!value->is_object() || value->size() != 2) return fail("JOURNAL_INVALID");
  const auto* schema = member_text(*value, "schema");
  const auto* catalogue = member_text(*value, "catalogue_sha256");
  if (schema == nullptr || catalogue == nullptr) return fail("JOURNAL_INVALID");
  if (*schema != kIdentitySchema || !is_digest_text(*catalogue)) return fail("JOURNAL_INVALID");
  return Identity{*schema, *catalogue};
}

Result<Head> read_head(const std::filesystem::path& path) {
  auto value = read_canonical_file(path);
  if (!value) return propagate(value);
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
  if (state.receipt_count != 0) return fail("JOURNAL_INVALID");
  if (exists_no_follow(root / kHeadFile) && !is_empty_journal_head(root / kHeadFile)) {
    return fail("JOURNAL_INVALID");
  }
  auto journal = open_private_file(root / kJournalFile, false);
  if (!journal) return propagate(journal);
  if (!base::sync_fd(journal->get())) return fail("JOURNAL_WRITE_FAILED");
  if (auto head = write_head(registry, registry.catalogue_sha256, 0, kZeroDigest); !head) return head;
  Json identity = {{"schema", kIdentitySchema}, {"catalogue_sha256", registry.catalogue_sha256}};
  if (auto written = replace_private_file(registry, kIdentityFile, identity); !written) return written;
  state.catalogue_sha256 = registry.catalogue_sha256;
  return {};
}

// Checks the identity and the head against the journal whose receipts' digests are `chain` (64 characters
// each, in order), initialising a fresh root and rolling a lagging head forward.
Status reconcile_identity_and_head(Registry& registry, JournalState& state, std::string_view chain) {
  const auto& root = registry.registry_root;
  if (!exists_no_follow(root / kIdentityFile)) return initialise_root(registry, state);

  auto identity = read_identity(root / kIdentityFile);
  if (!identity) return propagate(identity);
  auto head = read_head(root / kHeadFile);
  if (!head) return propagate(head);
  const std::uint64_t count = state.receipt_count;
  if (head->schema != kHeadSchema || head->catalogue_sha256 != identity->catalogue_sha256 ||
      !is_digest_text(head->receipt_sha256) || head->sequence > count) {
    return fail("JOURNAL_INVALID");
  }
  const std::string_view named = head->sequence == 0 ? std::string_view(kZeroDigest)
                                                     : chain.substr((head->sequence - 1) * 64, 64);
  if (head->receipt_sha256 != named) return fail("JOURNAL_INVALID");
  state.catalogue_sha256 = identity->catalogue_sha256;
  if (head->sequence < count) {
    return write_head(registry, state.catalogue_sha256, count, state.last_receipt_sha256);
  }
  return {};
}

// The journal bytes that loads and appends of this process verified for one registry root, and what they
// verified to. Verification depends on the bytes alone, so a journal that begins with exactly these bytes
// needs only its further lines checked; a journal that differs anywhere in them is checked whole again.
// The proof is a kept copy of the bytes compared in full on every load (a SHA-256 of the same bytes costs
// several times more), never the file's times or size.
struct VerifiedJournal {
  std::mutex mutex;  // guards the members; taken under the registry lock, never the other way round
  std::string bytes;                       // whole lines, each of them checked
  std::string chain;                       // every receipt's digest in `bytes`, 64 characters each, in order
  std::map<std::string, Receipt> latest;   // each module's latest receipt in `bytes`
  std::uint64_t lines_checked = 0;         // lines the loads parsed and checked

  std::uint64_t count() const { return chain.size() / 64; }
  std::string last() const { return chain.empty() ? kZeroDigest : chain.substr(chain.size() - 64); }
  void forget() {
    std::string().swap(bytes);
    std::string().swap(chain);
    latest.clear();
  }
};

// The kept state of a root, made empty on first use. Kept for the life of the process.
std::shared_ptr<VerifiedJournal> verified_journal(const std::filesystem::path& root) {
  static std::mutex mutex;
  static auto* kept = new std::map<std::string, std::shared_ptr<VerifiedJournal>>();
  std::lock_guard hold(mutex);
  auto& slot = (*kept)[root.string()];
  if (!slot) slot = std::make_shared<VerifiedJournal>();
  return slot;
}

// Checks `text` (whole lines, each ending in "\n") as the receipts that follow the chain `chain`, with
// each module's latest receipt so far in `latest`: every line must be the canonical text of a receipt
// with the next sequence, the chain's link, its own digest and its event's rule. Appends each receipt's
// digest to `chain` and moves `latest` along. Counts the lines it looked at into `lines`.
Status check_lines(std::string_view text, std::string& chain, std::map<std::string, Receipt>& latest,
                   std::uint64_t& lines) {
  std::string running = chain.empty() ? kZeroDigest : chain.substr(chain.size() - 64);
  std::uint64_t count = chain.size() / 64;
  std::string_view rest = text;
  if (!rest.empty()) rest.remove_suffix(1);
  while (!text.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    ++lines;
    if (line.empty()) return fail("JOURNAL_INVALID");
    auto value = base::parse_strict_value(line);
    if (!value) return fail("JOURNAL_INVALID");
    auto canonical = base::canonical_json(*value);
    if (!canonical || *canonical != line) return fail("JOURNAL_INVALID");
    auto receipt = receipt_from_value(*value);
    if (!receipt) return fail("JOURNAL_INVALID");
    if (receipt->schema != kReceiptSchema || receipt->sequence != count + 1 || receipt->previous_sha256 != running ||
        !is_digest_text(receipt->receipt_sha256)) {
      return fail("JOURNAL_INVALID");
    }
    auto digest = receipt_digest(*receipt);
    if (!digest || *digest != receipt->receipt_sha256) return fail("JOURNAL_INVALID");
    auto previous = latest.find(receipt->module_id);
    if (!check_receipt(previous == latest.end() ? nullptr : &previous->second, *receipt)) {
      return fail("JOURNAL_INVALID");
    }
    running = receipt->receipt_sha256;
    chain += running;
    ++count;
    latest.insert_or_assign(receipt->module_id, std::move(*receipt));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// The journal's bytes as read: when the file begins with `verified`, only the bytes after them (`whole`
// false); otherwise the whole content. `size` is what fstat showed, to size the buffer.
struct JournalRead {
  std::string bytes;
  bool whole = true;
};

Result<JournalRead> read_journal(int fd, std::string_view verified, std::uint64_t size) {
  if (!verified.empty() && size >= verified.size()) {
    // Compared through one small buffer: the verified bytes are never copied out of the file again.
    auto compared = base::read_compare(fd, verified, verified.size());
    if (!compared) return fail("JOURNAL_INVALID");
    if (compared->equal) {
      auto rest = base::read_within(fd, kReceiptJournalLimit - verified.size(), size - verified.size());
      if (!rest) return fail("JOURNAL_INVALID");
      return JournalRead{std::move(*rest), false};
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail("JOURNAL_INVALID");
  }
  auto all = base::read_within(fd, kReceiptJournalLimit, size);
  if (!all) return fail("JOURNAL_INVALID");
  return JournalRead{std::move(*all), true};
}

// The size of an unfinished last line at the end of `bytes`: what an append killed inside its write leaves
// (the kernel may stop a write between pages once a fatal signal is pending). It begins a receipt's text and
// lacks the "\n" that ends every finished line, and its append never returned, so the head cannot name it.
// Only an initialised root has one; anything else stays for the checks to refuse.
std::size_t unfinished_line_size(const std::filesystem::path& root, std::string_view bytes) {
  if (bytes.empty() || bytes.back() == '\n' || !exists_no_follow(root / kIdentityFile)) return 0;
  const std::size_t last_end = bytes.rfind('\n');
  const std::size_t start = last_end == std::string_view::npos ? 0 : last_end + 1;
  return bytes[start] == '{' ? bytes.size() - start : 0;
}

// Checks `lines` as the receipts after the kept ones and, when every one passes, adds them to the kept state;
// otherwise the kept state is left as it was.
Status extend(VerifiedJournal& kept, std::string_view lines, std::uint64_t& counted) {
  const std::size_t chain_before = kept.chain.size();
  auto latest = kept.latest;  // one receipt per module: small
  if (auto checked = check_lines(lines, kept.chain, latest, counted); !checked) {
    kept.chain.resize(chain_before);
    return checked;
  }
  kept.bytes += lines;
  kept.latest = std::move(latest);
  return {};
}

// Brings the kept state up to the journal just read: the new lines checked after the kept ones, or the
// whole content checked from the start. The kept state only ever holds bytes that passed every check; a
// failure leaves it as it was (new lines) or empty (whole content).
Status verify_journal(VerifiedJournal& kept, JournalRead read) {
  const std::size_t size = (read.whole ? 0 : kept.bytes.size()) + read.bytes.size();
  if (size > kReceiptJournalLimit) return fail("JOURNAL_INVALID");
  if (!read.bytes.empty() && read.bytes.back() != '\n') return fail("JOURNAL_INVALID");
  if (read.whole) {
    kept.forget();
    std::string chain;
    std::map<std::string, Receipt> latest;
    if (auto checked = check_lines(read.bytes, chain, latest, kept.lines_checked); !checked) return checked;
    kept.bytes = std::move(read.bytes);
    kept.chain = std::move(chain);
    kept.latest = std::move(latest);
    return {};
  }
  if (read.bytes.empty()) return {};
  return extend(kept, read.bytes, kept.lines_checked);
}

// After `append` made `line` durable: when the file held exactly the kept bytes before it and the state
// was loaded from them, the line is checked as a load would check it and joins the kept bytes, so the next
// load reads it as already verified. Otherwise the kept state stays, and the next load finds out itself.
void keep_appended(const std::filesystem::path& root, const JournalState& state, std::uint64_t size_before,
                   std::string_view line) {
  auto kept = verified_journal(root);
  std::lock_guard hold(kept->mutex);
  if (kept->bytes.size() != size_before || kept->count() != state.receipt_count ||
      kept->last() != state.last_receipt_sha256) {
    return;
  }
  std::uint64_t lines = 0;
  (void)extend(*kept, line, lines);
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
  if (!text) return propagate(text);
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

Result<JournalState> load_journal(Registry& registry) {
  const auto& root = registry.registry_root;
  if (auto legacy = check_legacy_leases(root / kModulesFolder); !legacy) return propagate(legacy);
  if (auto unchanged = check_catalogue_unchanged(registry); !unchanged) return propagate(unchanged);
  if (exists_no_follow(root / kIdentityFile) && !exists_no_follow(root / kJournalFile)) {
    return fail("JOURNAL_INVALID");
  }
  auto journal = open_private_file(root / kJournalFile, false);
  if (!journal) return propagate(journal);
  struct stat st{};
  if (::fstat(journal->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kReceiptJournalLimit) {
    return fail("JOURNAL_INVALID");
  }
  auto kept = verified_journal(root);
  std::lock_guard hold(kept->mutex);
  auto read = read_journal(journal->get(), kept->bytes, static_cast<std::uint64_t>(st.st_size));
  if (!read) return propagate(read);
  const std::size_t unfinished = unfinished_line_size(root, read->bytes);
  read->bytes.resize(read->bytes.size() - unfinished);
  if (auto verified = verify_journal(*kept, std::move(*read)); !verified) return propagate(verified);

  JournalState state;
  state.receipt_count = kept->count();
  state.last_receipt_sha256 = kept->last();
  state.latest = kept->latest;
  if (auto reconciled = reconcile_identity_and_head(registry, state, kept->chain); !reconciled) {
    return propagate(reconciled);
  }
  if (unfinished != 0) {
    // Everything before the unfinished line checked out and the head counts none of it: cut it off, so the
    // next append starts on a line of its own.
    if (!base::truncate_fd(journal->get(), kept->bytes.size()) || !base::sync_fd(journal->get())) {
      return fail("JOURNAL_WRITE_FAILED");
    }
    // Bytes leave the journal only here: say so, so that a cut is never silent.
    std::fprintf(stderr, "BRASK.TOLVA: module receipt journal %s: cut %zu bytes of an unfinished last line\n",
                 (root / kJournalFile).c_str(), unfinished);
  }
  return state;
}

Result<Receipt> append(Registry& registry, JournalState& state, Receipt receipt) {
  receipt.schema = std::string(kReceiptSchema);
  receipt.sequence = state.receipt_count + 1;
  receipt.previous_sha256 = state.last_receipt_sha256;
  auto nanos = detail::wall_time_ns(*registry.clock);
  if (!nanos) return fail("CLOCK_INVALID");
  receipt.timestamp_ns = *nanos;
  auto digest = receipt_digest(receipt);
  if (!digest) return propagate(digest);
  receipt.receipt_sha256 = *digest;
  auto latest = state.latest.find(receipt.module_id);
  if (auto checked = check_receipt(latest == state.latest.end() ? nullptr : &latest->second, receipt); !checked) {
    return propagate(checked);
  }
  auto text = base::canonical_json(receipt_value(receipt));
  if (!text) return propagate(text);
  std::string line = std::move(*text) + "\n";

  auto journal = open_private_file(registry.registry_root / kJournalFile, true);
  if (!journal) return propagate(journal);
  struct stat st{};
  if (::fstat(journal->get(), &st) != 0) return fail("JOURNAL_WRITE_FAILED");
  const auto before = st.st_size;
  // A journal past its cap is refused by every later load; refuse the line instead of bricking the root.
  if (static_cast<std::uint64_t>(before) + line.size() > kReceiptJournalLimit) return fail("JOURNAL_WRITE_FAILED");
  if (!base::write_all(journal->get(), line) || !base::sync_fd(journal->get())) {
    // Cut a partial line off again, so a full disk does not leave a journal every later load refuses.
    if (base::truncate_fd(journal->get(), static_cast<std::uint64_t>(before))) (void)base::sync_fd(journal->get());
    return fail("JOURNAL_WRITE_FAILED");
  }
  journal->reset();
  // The line is in the file from here on, whatever fails next, so the kept state may take it now.
  keep_appended(registry.registry_root, state, static_cast<std::uint64_t>(before), line);
  if (!detail::sync_folder(registry.registry_root)) return fail("JOURNAL_WRITE_FAILED");
  if (auto head = write_head(registry, state.catalogue_sha256, receipt.sequence, receipt.receipt_sha256); !head) {
    return propagate(head);
  }
  state.latest.insert_or_assign(receipt.module_id, receipt);
  state.receipt_count = receipt.sequence;
  state.last_receipt_sha256 = receipt.receipt_sha256;
  return receipt;
}

std::uint64_t journal_lines_checked(const std::filesystem::path& registry_root) {
  auto kept = verified_journal(registry_root);
  std::lock_guard hold(kept->mutex);
  return kept->lines_checked;
}

}  // namespace tolva::constellation
