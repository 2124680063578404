/*
 * Stages a verified spool, fills the recovered-mail store from it and reads the store's files back
 * for the tests. stage_and_verify leaves its job in job_, which prepare passes on, so staging
 * comes before preparing. fill then takes the manifest's items through the ledger, which is saved
 * before and after each publication and decides what is still to do. ledger_on_disk and
 * write_ledger go straight to the ledger file, while python_store_check judges the folder without
 * the C++ format code.
 */
#include "tests/mail_transfer/recovered_store_fixture.hpp"

#include <cstdio>

#include "src/base/digest.hpp"
#include "src/mail_transfer/spool_staging.hpp"
#include "src/outgoing/journal.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::migration::testing {

Result<VerifiedSpool> TestSpoolVerifier::operator()(std::string_view path, std::string_view digest,
                                                    const TransferJob& job) const {
  if (replace) return *replace;
  return verify_passive_spool(path, digest, job);
}

VerifiedSpool RecoveredStore::stage_and_verify() {
  auto j = job();
  // gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
  // VerifiedSpool is returned. The streamed error() is evaluated only when the expectation fails;
  // on a result that holds a value it must not be called.
  EXPECT_TRUE(j) << j.error();
  if (!j) return {};
  job_ = *j;
  auto staged = stage_passive_mail_spool(free_root().string(), source_, job_, spool().string(), authority(),
                                         convert_outgoing_record);
  EXPECT_TRUE(staged) << staged.error();
  if (!staged) return {};
  auto verified = TestSpoolVerifier{}(spool().string(), staged->manifest_sha256, job_);
  EXPECT_TRUE(verified) << verified.error();
  return verified ? *verified : VerifiedSpool{};
}

Result<RecoveredMailStore> RecoveredStore::prepare(const VerifiedSpool& spool, const TestSpoolVerifier& verifier) {
  return prepare_recovered_mail_store(lite_root().string(), destination_, job_, spool, verifier);
}

// The journal lock is held from the first read of the ledger to the last save. A failing step
// returns at once and leaves the ledger as last saved, which is where the next call resumes.
Status RecoveredStore::fill(const RecoveredMailStore& opened, const VerifiedSpool& spool) {
  auto lock = outgoing::lock_journal(opened.root);
  if (!lock) return transfer_failure(lock);
  auto file = outgoing::read_journal_file(*lock, kRecoveryLedgerName);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_RECOVERY_LEDGER");
  auto ledger = parse_recovery_ledger(opened, (*file)->bytes);
  if (!ledger) return std::unexpected(ledger.error());
  std::string token = (*file)->sha256;
  // token is the digest of the ledger as last read or written, and goes along with the next write.
  // It moves on only after a successful write; a new item saves twice, so the second save needs
  // the digest of the first.
  const auto save = [&]() -> Status {
    auto bytes = write_recovery_ledger(*ledger);
    if (!bytes) return std::unexpected(bytes.error());
    auto written = outgoing::write_private_record(*lock, kRecoveryLedgerName, token, *bytes,
                                                  destination_owner_guard(destination_));
    if (!written) return transfer_failure(written);
    token = base::sha256_hex(*bytes);
    return {};
  };
  for (const auto& item : spool.manifest.items) {
    const SlotNames slots = recovery_slot_names(item.recovery_id);
    auto entry = ledger->entries.find(item.recovery_id);
    if (entry != ledger->entries.end() && entry->second.state == kIntentCommitted) continue;
    // An item already PREPARED skips this block and is published with the stamp the ledger
    // recorded; its bytes are not staged again.
    if (entry == ledger->entries.end()) {
      const std::string bytes = tolva::testing::read_file(fs::path(spool.path) / item.filename);
      auto staged = outgoing::write_private_record(*lock, slots.stage, std::nullopt, bytes,
                                                   destination_owner_guard(destination_));
      if (!staged) return transfer_failure(staged);
      // The stamp is read back under the same lock because publication is given it, also in a
      // later run that has only the ledger to go by.
      auto stamp = read_locked_transfer_file(*lock, slots.stage);
      if (!stamp) return transfer_failure(stamp);
      if (!*stamp) return fail("MAIL_TRANSFER_STAGE_MISSING");
      Intent prepared{std::string(kIntentPrepared), slots.stage, slots.target, item.payload_sha256, **stamp};
      entry = ledger->entries.emplace(item.recovery_id, std::move(prepared)).first;
      // The PREPARED entry has to be on disk before the target is published. If the run stops
      // between publication and the next save, the ledger still names the item's slots and its
      // stage stamp.
      if (auto ok = save(); !ok) return ok;
    }
    auto published = publish_transfer_stage(*lock, slots.stage, slots.target, entry->second.stamp,
                                            item.payload_sha256, nullptr);
    if (!published) return transfer_failure(published);
    entry->second.state = kIntentCommitted;
    // From here the entry describes the target, so the stage file's stamp gives way to the one
    // publication returned. python_store_check compares its inode and size with the target file.
    entry->second.stamp = *published;
    if (auto ok = save(); !ok) return ok;
  }
  return {};
}

Ledger RecoveredStore::ledger_on_disk() const {
  // Takes no journal lock and no opened store, unlike fill, which parses the ledger against the
  // store it was given.
  auto ledger = read_recovery_ledger(tolva::testing::read_file(store() / std::string(kRecoveryLedgerName)));
  EXPECT_TRUE(ledger) << ledger.error();
  return ledger ? *ledger : Ledger{};
}

void RecoveredStore::write_ledger(const Ledger& ledger) const {
  auto bytes = write_recovery_ledger(ledger);
  ASSERT_TRUE(bytes) << bytes.error();
  tolva::testing::write_file(store() / std::string(kRecoveryLedgerName), *bytes);
}

std::string python_store_check(const fs::path& store, const fs::path& scratch) {
  // Each failed check ends the script with its message, and OK is printed only after the last one.
  // Parsing keeps member order, so encoding a file's value again must give the very bytes read.
  // Slot names are recomputed: the first 31 characters of the recovery id follow an a for the
  // stage and a b for the target. An entry that is not COMMITTED is checked for form, slot names
  // and digest, but its target is not opened.
  static const char* kScript = R"PY(
import hashlib, json, os, sys
store = sys.argv[1]
def pairs(items):
    names = [k for k, _ in items]
    if len(names) != len(set(names)):
        raise SystemExit("duplicate member")
    return dict(items)
def read(name):
    raw = open(os.path.join(store, name), "rb").read()
    value = json.loads(raw.decode("utf-8"), object_pairs_hook=pairs)
    if (json.dumps(value, ensure_ascii=False, separators=(",", ":")) + "\n").encode() != raw:
        raise SystemExit(name + " is not compact JSON with one line feed")
    return value
def order(value, names, what):
    if list(value.keys()) != names:
        raise SystemExit(what + " members are " + ",".join(value.keys()))
def sha(data):
    return hashlib.sha256(data).hexdigest()
STAMP = ["dev", "ino", "uid", "mode", "links", "bytes", "mt", "mtn", "ct", "ctn"]
header = read("0" * 32 + ".json")
order(header, ["schema", "owner", "device", "inode", "manifest", "manifest_sha256"], "header")
manifest = header["manifest"]
order(manifest, ["schema", "job_id", "source_binding", "destination_binding", "source_cut_sha256", "proofs",
                 "items", "source_bytes", "payload_bytes"], "manifest")
for binding in ("source_binding", "destination_binding"):
    if list(manifest[binding].keys()) != sorted(manifest[binding].keys()):
        raise SystemExit(binding + " members are not sorted")
text = json.dumps(manifest, ensure_ascii=False, separators=(",", ":")) + "\n"
if sha(text.encode()) != header["manifest_sha256"]:
    raise SystemExit("manifest digest differs")
folder = os.stat(store)
if (folder.st_dev, folder.st_ino) != (header["device"], header["inode"]):
    raise SystemExit("folder identity differs")
items = {item["recovery_id"]: item for item in manifest["items"]}
ledger = read("1" * 32 + ".json")
order(ledger, ["schema", "job_id", "source_cut_sha256", "entries"], "ledger")
if ledger["schema"] != "TOLVA_RECOVERED_MAIL_IMPORT_V1" or ledger["job_id"] != manifest["job_id"] \
        or ledger["source_cut_sha256"] != manifest["source_cut_sha256"]:
    raise SystemExit("ledger binding differs")
if list(ledger["entries"].keys()) != sorted(ledger["entries"].keys()):
    raise SystemExit("entries are not sorted")
for rid, entry in ledger["entries"].items():
    order(entry, ["state", "stage", "target", "payload_sha256", "stamp"], "entry")
    order(entry["stamp"], STAMP, "stamp")
    if entry["stage"] != "a" + rid[:31] + ".json" or entry["target"] != "b" + rid[:31] + ".json":
        raise SystemExit("slot names differ")
    if entry["payload_sha256"] != items[rid]["payload_sha256"]:
        raise SystemExit("entry digest differs")
    if entry["state"] == "COMMITTED":
        path = os.path.join(store, entry["target"])
        data = open(path, "rb").read()
        st = os.stat(path)
        if sha(data) != entry["payload_sha256"] or len(data) != items[rid]["bytes"]:
            raise SystemExit("target bytes differ")
        if (st.st_ino, st.st_size, st.st_nlink) != (entry["stamp"]["ino"], entry["stamp"]["bytes"], 1):
            raise SystemExit("target identity differs")
print("OK", end="")
)PY";
  const fs::path script = scratch / "check_store.py";
  tolva::testing::write_file(script, kScript);
  // SystemExit puts its message on stderr, so 2>&1 is what brings it into the answer. The quotes
  // allow spaces in the paths, which must not contain a single quote themselves.
  const std::string command = "python3 '" + script.string() + "' '" + store.string() + "' 2>&1";
  auto run = tolva::testing::run_command(command);
  fs::remove(script);
  return run.status == -1 ? "python3 could not be started" : run.out;
}

}  // namespace tolva::migration::testing
