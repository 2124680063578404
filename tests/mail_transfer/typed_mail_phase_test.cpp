#include "src/migration/typed_mail_phase.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "src/base/digest.hpp"
#include "src/mail_transfer/recovered_mail_format.hpp"
#include "src/mail_transfer/spool_format.hpp"
#include "tests/mail_transfer/lite_mail_home.hpp"
#include "tests/support/crash_points.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::write_file;

class TypedMailPhase : public LiteMailHome {
 protected:
  // Every file under `folder`, by path, with its bytes.
  static std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
  }

  // The store's item documents, each read back with the strict reader.
  std::vector<Json> store_items() const {
    std::vector<Json> items;
    for (const auto& name : names_in(store())) {
      if (!name.starts_with("b")) continue;
      auto item = base::parse_strict_json(read_file(store() / name));
      EXPECT_TRUE(item) << name;
      if (item) items.push_back(*item);
    }
    return items;
  }

  // A job left in state IMPORTING: the spool staged and verified, the store's folder blocked by a file.
  void leave_importing() {
    write_file(store(), "");
    auto done = run_phase();
    ASSERT_FALSE(done);
    ASSERT_EQ(receipt_["typed_mail"]["state"], "IMPORTING");
    fs::remove(store());
  }
};

TEST_F(TypedMailPhase, FreeChannelMailArrivesAsPassiveItemsWithATerminalReceipt) {
  write_free_mail(free_root(), kFreeDeviceId);
  hold();
  const auto free_before = files_under(free_root());
  auto done = run_phase();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);

  const Json& mail = receipt_["typed_mail"];
  EXPECT_EQ(mail["state"], "IMPORTED");
  EXPECT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail["terminal_receipt"]["items"], 9u);
  EXPECT_EQ(mail["terminal_receipt"]["verified_items"], 9u);
  EXPECT_TRUE(base::json_equal(saved_receipt()["typed_mail"], mail));
  EXPECT_EQ(files_under(free_root()), free_before);  // the free channel is only read

  // Every item is passive: never available for delivery or retry, never current. The message that was
  // being sent in the free channel arrives with that history and nothing more.
  const auto items = store_items();
  ASSERT_EQ(items.size(), 9u);
  int sending = 0;
  for (const auto& item : items) {
    EXPECT_EQ(item["delivery_available"], false);
    EXPECT_EQ(item["retry_available"], false);
    EXPECT_EQ(item["requires_fresh_review"], true);
    EXPECT_EQ(item["source_current_verified"], false);
    if (item["data"].contains("source_delivery_state") && item["data"]["source_delivery_state"] == "SENDING") {
      ++sending;
      EXPECT_EQ(item["data"]["source_provider_message_id"], nullptr);
    }
  }
  EXPECT_EQ(sending, 1);
  // Nothing was put where the lite channel's own outgoing mail would pick it up.
  EXPECT_FALSE(fs::exists(lite_root() / "gmail"));

  // A finished job is only proved again: nothing is written, the spool is not touched.
  const auto lite_before = files_under(lite_root());
  auto again = run_phase();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(files_under(lite_root()), lite_before);
  EXPECT_TRUE(verify_typed_mail_completion(*lease_, *destination_, receipt_["typed_mail"]));
}

TEST_F(TypedMailPhase, FreeChannelWithoutMailEndsAbsent) {
  hold();
  auto done = run_phase();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(receipt_["typed_mail"]["state"], "ABSENT");
  EXPECT_EQ(receipt_["typed_mail"]["terminal_receipt"]["outcome"], "ABSENT");
  EXPECT_EQ(receipt_["typed_mail"]["terminal_receipt"]["items"], 0u);
}

// After the terminal receipt is recorded, any change of the store is caught at every later start and by
// the completion check.
TEST_F(TypedMailPhase, FinishedJobWhoseStoreChangedFailsEveryStart) {
  write_free_mail(free_root(), kFreeDeviceId, 1, 0, false);
  hold();
  ASSERT_TRUE(run_phase());
  std::string item;
  for (const auto& name : names_in(store())) {
    if (name.starts_with("b")) item = name;
  }
  ASSERT_FALSE(item.empty());
  // The same bytes written again: a new modification time.
  const std::string bytes = read_file(store() / item);
  fs::remove(store() / item);
  write_file(store() / item, bytes);
  for (int start = 0; start < 2; ++start) {
    auto done = run_phase();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
  }
  auto completed = verify_typed_mail_completion(*lease_, *destination_, receipt_["typed_mail"]);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), "MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
}

TEST_F(TypedMailPhase, JobWhoseBindingChangedAfterStagingIsRefusedAndImportsNothing) {
  write_free_mail(free_root(), kFreeDeviceId, 1, 0, false);
  hold();
  leave_importing();
  receipt_["typed_binding"]["destination_identity_sha256"] = std::string(64, '0');
  auto done = run_phase();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "TWIN_TYPED_MAIL_JOB_CHANGED");
  EXPECT_FALSE(fs::exists(store()));
}

// A record that does not say what the phase needs, or an import that does not account for exactly what
// was staged, stops the phase with its code.
TEST_F(TypedMailPhase, RecordThatCannotBeResumedStopsThePhase) {
  write_free_mail(free_root(), kFreeDeviceId, 1, 1, false);
  hold();
  leave_importing();
  const Json importing = receipt_["typed_mail"];
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* want;
  };
  const Case kCases[] = {
      {"an unknown state", [](Json& m) { m["state"] = "RESUMING"; }, "TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED"},
      {"no manifest digest", [](Json& m) { m.erase("manifest_sha256"); }, "TWIN_TYPED_JOB_INVALID"},
      {"a negative item count", [](Json& m) { m["items"] = -1; }, "TWIN_TYPED_JOB_INVALID"},
      {"another manifest digest", [](Json& m) { m["manifest_sha256"] = std::string(64, 'f'); },
       "MAIL_TRANSFER_MANIFEST_CHANGED"},
      {"one item more than staged", [](Json& m) { m["items"] = 3u; }, "TWIN_TYPED_MAIL_METADATA_INVALID"},
      {"another snapshot", [](Json& m) { m["snapshot_sha256"] = std::string(64, 'f'); },
       "TWIN_TYPED_MAIL_METADATA_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    receipt_["typed_mail"] = importing;
    c.change(receipt_["typed_mail"]);
    auto done = run_phase();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.want);
  }
  receipt_["typed_mail"] = importing;
  auto done = run_phase();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(receipt_["typed_mail"]["state"], "IMPORTED");
}

TEST_F(TypedMailPhase, UnfinishedJobNeedsTheFreeChannelsOwner) {
  hold();
  source_.reset();
  auto done = run_phase();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED");
}

// SIGKILL at every file-system call of the phase (staging, the receipt's saves, the store, the import),
// then the driver's next start with the receipt as saved: the job ends final with every item once.
TEST_F(TypedMailPhase, StartStoppedAnywhereEndsFinalOnTheNextStart) {
  // One item: the import's own crash test walks the road from item to item.
  write_free_mail(free_root(), kFreeDeviceId, 1, 0, false);
  hold();
  const Json initial = receipt_;
  const auto tried = tolva::testing::run_crash_points(
      [&](const tolva::testing::Acknowledge&) { return run_phase().has_value(); },
      [&](const tolva::testing::CrashPoint& point) {
        SCOPED_TRACE(point.call);
        receipt_ = fs::exists(receipt_path()) ? saved_receipt() : initial;
        auto done = run_phase();
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(receipt_["typed_mail"]["state"], "IMPORTED");
        EXPECT_EQ(receipt_["typed_mail"]["terminal_receipt"]["items"], 1u);
        std::set<std::string> names = names_in(store());
        std::size_t targets = 0;
        for (const auto& name : names) targets += name.starts_with("b") ? 1 : 0;
        EXPECT_EQ(targets, 1u);
        EXPECT_EQ(names.size(), 4u);  // the lock file, header, ledger and the item
        fs::remove_all(lite_root() / ".channel-upgrade-v1");
        fs::remove_all(store());
        fs::remove(receipt_path());
        receipt_ = initial;
      });
  EXPECT_GT(tried, 20u);
}

}  // namespace
}  // namespace tolva::migration::testing
