/*
 * Reads a staged spool back twice, with the project's format code and with a Python script that
 * shares none of it. expect_complete_spool goes from the manifest to each item file, derives the
 * entry's fields again from the item and finally compares the folder's names with those it has
 * gathered. python_spool_check runs its script on the same folder and returns the script's output.
 */
#include "tests/mail_transfer/spool_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "src/base/digest.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::migration::testing {

namespace fs = std::filesystem;

void expect_complete_spool(const fs::path& spool, const std::string& manifest_sha256, const TransferJob& job) {
  const std::string bytes = tolva::testing::read_file(spool / std::string(kManifestName));
  EXPECT_EQ(base::sha256_hex(bytes), manifest_sha256);
  auto manifest = read_spool_manifest(bytes);
  // ASSERT leaves only this function. A caller goes on after a fatal failure here unless it checks
  // for one itself.
  ASSERT_TRUE(manifest) << manifest.error();
  auto ok = check_spool_manifest(*manifest);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(manifest->job_id, job.job_id);
  EXPECT_TRUE(base::json_equal(manifest->source_binding, job.source_binding));
  EXPECT_TRUE(base::json_equal(manifest->destination_binding, job.destination_binding));
  // Starts with the two files that are not items and gains a name for each entry, so the
  // comparison at the end catches strays as well as missing files.
  std::set<std::string> expected{std::string(kManifestName), ".outgoing.lock"};
  for (const auto& entry : manifest->items) {
    SCOPED_TRACE(entry.filename);
    expected.insert(entry.filename);
    const std::string item_bytes = tolva::testing::read_file(spool / entry.filename);
    EXPECT_EQ(item_bytes.size(), entry.bytes);
    EXPECT_EQ(base::sha256_hex(item_bytes), entry.payload_sha256);
    auto item = base::parse_strict_json(item_bytes);
    ASSERT_TRUE(item) << item.error();
    auto checked = check_passive_mail_item(*item);
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ((*item)["variant"], entry.variant);
    // A key that cannot be derived becomes an empty string and shows up as a mismatch with the
    // entry's key, rather than as an exception.
    EXPECT_EQ(passive_origin_key(entry.variant, (*item)["data"]).value_or(""), entry.origin_key);
    EXPECT_EQ(passive_source_state(entry.variant, (*item)["data"]), entry.source_state);
    EXPECT_EQ(tolva::testing::mode_of(spool / entry.filename), 0600u);
  }
  EXPECT_EQ(tolva::testing::names_in(spool), expected);
  EXPECT_EQ(tolva::testing::mode_of(spool), 0700u);
}

std::string python_spool_check(const fs::path& spool) {
  // The digests build on each other: the cut is the hash of the proofs, the recovery id hashes the
  // cut with the entry's fields, and the file name is the first 32 hex digits of a hash over that
  // id. Each text is compact JSON with a line feed, and leaving out the line feed would change
  // every digest. Items must have sorted members, whereas the manifest keeps the order it was read
  // in.
  static const char* kScript = R"PY(
import hashlib, json, os, sys
spool = sys.argv[1]
def pairs(items):
    names = [k for k, _ in items]
    if len(names) != len(set(names)):
        raise SystemExit("duplicate member")
    return dict(items)
def compact(value, sort=False):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=sort)
def sha(data):
    return hashlib.sha256(data).hexdigest()
raw = open(os.path.join(spool, "0" * 32 + ".json"), "rb").read()
manifest = json.loads(raw.decode("utf-8"), object_pairs_hook=pairs)
if (compact(manifest) + "\n").encode() != raw:
    raise SystemExit("manifest is not its own compact text")
cut = sha((compact(manifest["proofs"]) + "\n").encode())
if cut != manifest["source_cut_sha256"]:
    raise SystemExit("source cut differs")
total = 0
for entry in manifest["items"]:
    rid = sha((compact(["TOLVA_RECOVERED_MAIL_ID_V1", manifest["job_id"], cut, entry["variant"],
                        entry["origin_key"], entry["payload_sha256"]]) + "\n").encode())
    if rid != entry["recovery_id"]:
        raise SystemExit("recovery id differs")
    name = sha((compact(["TOLVA_RECOVERED_MAIL_PAYLOAD_V1", rid]) + "\n").encode())[:32] + ".json"
    if name != entry["filename"]:
        raise SystemExit("file name differs")
    data = open(os.path.join(spool, name), "rb").read()
    if sha(data) != entry["payload_sha256"] or len(data) != entry["bytes"]:
        raise SystemExit("item bytes differ")
    item = json.loads(data.decode("utf-8"), object_pairs_hook=pairs)
    if (compact(item, sort=True) + "\n").encode() != data:
        raise SystemExit("item is not sorted compact JSON")
    total += len(data)
if total != manifest["payload_bytes"]:
    raise SystemExit("payload bytes differ")
print("OK", end="")
)PY";
  // The script is placed beside the spool, not in it, because expect_complete_spool accepts no
  // additional name in the folder.
  const fs::path script = spool.parent_path() / "check_spool.py";
  tolva::testing::write_file(script, kScript);
  const std::string command = "python3 '" + script.string() + "' '" + spool.string() + "' 2>&1";
  auto run = tolva::testing::run_command(command);
  fs::remove(script);
  return run.status == -1 ? "python3 could not be started" : run.out;
}

}  // namespace tolva::migration::testing
