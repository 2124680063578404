/*
 * Checks that a staged spool is accepted when it matches the recorded manifest digest and job, and
 * refused with a specific code when the files, the digest, the job or the path do not fit. The
 * fixture builds on StagedChannel: populate fills the sources, stage_spool writes the spool and
 * keeps job_ and staged_, and verify then judges what lies on disk. Staging has to come first,
 * since verify, manifest and rewrite_manifest work on the spool folder it makes. Tests make their
 * changes between staging and verifying.
 */
#include "src/mail_transfer/spool_verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "src/base/digest.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "tests/mail_transfer/staged_spool.hpp"
#include "tests/support/lock_holder.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::read_file;
using tolva::testing::write_file;

// The helpers open the spool's files afresh at each call, so they show a test's own changes and
// not what staging returned.
class SpoolVerification : public StagedChannel {
 protected:
  Result<VerifiedSpool> verify(const std::string& digest, const TransferJob& job) {
    return verify_passive_spool(spool().string(), digest, job, clock_);
  }

  // Every file of the spool with its bytes.
  std::map<std::string, std::string> spool_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(spool())) files[entry.path().filename()] = read_file(entry.path());
    return files;
  }

  Manifest manifest() const {
    auto m = read_spool_manifest(read_file(spool() / std::string(kManifestName)));
    // A fatal ASSERT cannot be used in a function that returns a value, so an unreadable manifest
    // is reported here and an empty one answered.
    EXPECT_TRUE(m) << m.error();
    return m ? *m : Manifest{};
  }

  // Writes `m` as the spool's manifest and answers its digest, as if the driver had recorded that one.
  std::string rewrite_manifest(const Manifest& m) {
    auto bytes = write_spool_manifest(m);
    EXPECT_TRUE(bytes) << bytes.error();
    write_file(spool() / std::string(kManifestName), *bytes);
    // The digest is taken from the very bytes written, so the digest check passes and a test
    // reaches the checks behind it.
    return base::sha256_hex(*bytes);
  }

  const Item& item_in_state(const Manifest& m, std::string_view state) {
    for (const auto& item : m.items) {
      if (item.source_state == state && item.variant == kOutgoingAuthored) return item;
    }
    ADD_FAILURE() << "no item in state " << state;
    return m.items.front();
  }

  base::FakeClock clock_;
};

TEST_F(SpoolVerification, StagedSpoolVerifiesAgainstTheRecordedDigest) {
  populate(1, 1);
  stage_spool();
  auto verified = verify(staged_.manifest_sha256, job_);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->manifest_sha256, staged_.manifest_sha256);
  EXPECT_EQ(verified->path, spool().string());
  EXPECT_TRUE(same_manifest(verified->manifest, manifest()));
  EXPECT_EQ(verified->manifest.items.size(), staged_.items);
}

TEST_F(SpoolVerification, EmptySpoolHoldingOnlyManifestAndLockVerifies) {
  // Nothing was populated, so the manifest lists no item and its payload total is 0. The lock file
  // must not count as an unexpected file.
  stage_spool();
  auto verified = verify(staged_.manifest_sha256, job_);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->manifest.items.empty());
  EXPECT_EQ(verified->manifest.payload_bytes, 0u);
}

// Every way a spool can differ from what staging wrote and the driver recorded, each refused with its own
// code, and the check leaves the spool exactly as it found it.
TEST_F(SpoolVerification, SpoolThatDiffersFromTheRecordIsRefused) {
  populate(1, 1);
  using Change = std::function<void(std::string& digest, TransferJob& job)>;
  struct Case {
    const char* name;
    Change change;
    const char* want;
  };
  // Reads the manifest at each call, so it names an item of the spool staged for the current case,
  // and it has to run while the manifest is still readable.
  const auto first_item = [this] { return spool() / manifest().items.front().filename; };
  const Case kCases[] = {
      {"an added file", [this](auto&, auto&) { write_file(spool() / (std::string(32, 'e') + ".json"), "{}\n"); },
       "MAIL_TRANSFER_SPOOL_FILESET"},
      {"an added temporary", [this](auto&, auto&) { write_file(spool() / (".tmp-" + std::string(32, 'e')), "x"); },
       "MAIL_TRANSFER_SPOOL_FILESET"},
      {"a removed item", [&, this](auto&, auto&) { fs::remove(first_item()); }, "MAIL_TRANSFER_ITEM_MISSING"},
      {"a renamed item",
       [&, this](auto&, auto&) { fs::rename(first_item(), spool() / (std::string(32, 'd') + ".json")); },
       "MAIL_TRANSFER_ITEM_MISSING"},
      {"a changed item byte",
       [&, this](auto&, auto&) {
         std::string bytes = read_file(first_item());
         // Flipping the lowest bit of the middle byte keeps the file's size, so comparing sizes
         // alone would miss it.
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(first_item(), bytes);
       },
       "MAIL_TRANSFER_ITEM_CHANGED"},
      {"an item with a byte appended",
       [&, this](auto&, auto&) { write_file(first_item(), read_file(first_item()) + " "); },
       "MAIL_TRANSFER_ITEM_CHANGED"},
      {"an item swapped for another item of the spool",
       [&, this](auto&, auto&) {
         const auto m = manifest();
         write_file(first_item(), read_file(spool() / m.items.back().filename));
       },
       "MAIL_TRANSFER_ITEM_CHANGED"},
      {"a changed manifest byte",
       [this](auto&, auto&) {
         std::string bytes = read_file(spool() / std::string(kManifestName));
         // One letter changes case, so the length stays the same. The digest is left as recorded,
         // and that is what gives the change away.
         bytes[bytes.find("UNSENT")] = 'u';
         write_file(spool() / std::string(kManifestName), bytes);
       },
       "MAIL_TRANSFER_MANIFEST_CHANGED"},
      {"a manifest of another job", [](auto&, auto& job) { job.job_id = std::string(64, '8'); },
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"another destination owner",
       [](auto&, auto& job) { job.destination_binding["identity_file_sha256"] = std::string(64, '0'); },
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"another source owner",
       [](auto&, auto& job) { job.source_binding["generation"]["inode"] = 1u; },
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      {"a binding equal in value but of another number kind",
       [](auto&, auto& job) {
         // Inode 1234, say, becomes 1234.0: equal when compared as a number but stored as another
         // JSON kind, so the binding check must compare kinds too.
         job.destination_binding["generation"]["inode"] =
             static_cast<double>(job.destination_binding["generation"]["inode"].template get<std::uint64_t>());
       },
       "MAIL_TRANSFER_MANIFEST_BINDING"},
      // A manifest re-written with a recorded digest still cannot claim a sending message was sent: the
      // state is not part of the item's id, so only the item file itself can refute it.
      {"a manifest that calls a sending message sent",
       [this](auto& digest, auto&) {
         Manifest m = manifest();
         for (auto& item : m.items) {
           if (item.source_state == "SENDING") item.source_state = "SENT";
         }
         digest = rewrite_manifest(m);
       },
       "MAIL_TRANSFER_ITEM_BINDING"},
      {"a manifest whose two entries name one file",
       [this](auto& digest, auto&) {
         Manifest m = manifest();
         // The copy's bytes are added to the total as well, so that two entries naming one file is
         // the one thing wrong: if the last item has 300 bytes, the total grows by 300.
         m.items.push_back(m.items.back());
         m.payload_bytes += m.items.back().bytes;
         digest = rewrite_manifest(m);
       },
       "MAIL_TRANSFER_ITEM_SHAPE"},
      {"a manifest without its last entry",
       [this](auto& digest, auto&) {
         Manifest m = manifest();
         // Subtract before removing, since back() names another entry afterwards. The dropped
         // item's file stays in the folder and is now one the manifest does not list.
         m.payload_bytes -= m.items.back().bytes;
         m.items.pop_back();
         digest = rewrite_manifest(m);
       },
       "MAIL_TRANSFER_SPOOL_FILESET"},
      {"no manifest", [this](auto&, auto&) { fs::remove(spool() / std::string(kManifestName)); },
       "MAIL_TRANSFER_MANIFEST_MISSING"},
      {"no lock file", [this](auto&, auto&) { fs::remove(spool() / ".outgoing.lock"); },
       "MAIL_TRANSFER_SOURCE_EXISTING_LOCK_REQUIRED"},
      {"a recorded digest in upper case",
       [](auto& digest, auto&) {
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "MAIL_TRANSFER_SPOOL_BINDING"},
      {"a recorded digest of 63 digits", [](auto& digest, auto&) { digest.pop_back(); },
       "MAIL_TRANSFER_SPOOL_BINDING"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly staged spool, so the damage done by one cannot cause the
    // refusal of the next.
    fs::remove_all(spool());
    stage_spool();
    std::string digest = staged_.manifest_sha256;
    TransferJob job = job_;
    c.change(digest, job);
    // Taken after the change, so the comparison below shows what the check itself did to the
    // folder.
    const auto before = spool_files();
    auto verified = verify(digest, job);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.want);
    EXPECT_EQ(spool_files(), before);
  }
}

TEST_F(SpoolVerification, PathThatIsRelativeOrClimbsIsRefusedBeforeAnythingIsOpened) {
  stage_spool();
  for (const std::string& path : {std::string("home.brask.tolva.lite/.channel-upgrade-v1/mail"),
                                 (upgrade_folder() / ".." / ".channel-upgrade-v1" / "mail").string()}) {
    SCOPED_TRACE(path);
    // Digest and job are the right ones here, so the form of the path alone must bring the
    // refusal.
    auto verified = verify_passive_spool(path, staged_.manifest_sha256, job_, clock_);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), "MAIL_TRANSFER_SPOOL_BINDING");
  }
}

TEST_F(SpoolVerification, SpoolHeldByAnotherProcessIsBusy) {
  populate(1, 0);
  stage_spool();
  tolva::testing::LockHolder holder(spool() / ".outgoing.lock");
  ASSERT_TRUE(holder.holding());
  auto verified = verify(staged_.manifest_sha256, job_);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "MAIL_TRANSFER_SOURCE_BUSY");
  holder.release();
  // The same call passes once the lock is let go, so the refusal came from the lock and left
  // nothing behind that blocks a later check.
  EXPECT_TRUE(verify(staged_.manifest_sha256, job_));
}

TEST_F(SpoolVerification, ItemValueIsAnsweredOnlyWhenItReadsAsAPassiveItem) {
  populate(1, 0);
  stage_spool();
  auto item = base::parse_strict_json(read_file(spool() / manifest().items.front().filename));
  ASSERT_TRUE(item) << item.error();
  auto same = validated_item_value(*item);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(base::json_equal(*same, *item));
  (*item)["retry_available"] = true;
  // The value is still well-formed JSON; one field set to true is enough for it not to count as a
  // passive item.
  auto refused = validated_item_value(*item);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MAIL_TRANSFER_PASSIVE_SHAPE");
}

}  // namespace
}  // namespace tolva::migration::testing
