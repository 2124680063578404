// The completion check: a receipt may say COMPLETE only while its typed members describe a finished move
// of this lite folder for this owner. The receipt under test is one a real move wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/base/json.hpp"
#include "src/migration/channel_migration.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/typed_completion.hpp"
#include "tests/migration/lite_home.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using base::Json;
using migration::check_typed_completion;
using migration::TypedMailHooks;
using testing::absent_mail;
using testing::kLiteDevice;
using testing::LiteHome;
using testing::read_file;

// Runs a whole move for `home` with the mail reported absent, then reads the receipt back from
// disk, so the tests start from what was saved and not from the move's return value. The checks
// here are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
Json completed_receipt(const LiteHome& home) {
  auto in = home.inputs();
  in.mail = absent_mail();
  auto outcome = migration::run_channel_migration(in);
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  auto parsed = base::parse_general_json(read_file(home.receipt()));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : Json();
}

// Each case makes one change to a copy of the same finished receipt, so the code it gets back
// belongs to that change alone. The first case changes nothing and shows that the starting point
// passes.
TEST(TypedCompletion, ReceiptTable) {
  LiteHome home;
  home.populate_free();
  const Json complete = completed_receipt(home);
  ASSERT_EQ(complete["status"], "COMPLETE");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;  // "" for success
  };
  const Case kCases[] = {
      {"the receipt as written", [](Json&) {}, ""},
      {"no typed members at all", [](Json& r) { r = Json{{"schema", "anything"}}; }, ""},
      {"a phase twice", [](Json& r) { r["phases"] = Json::array({"bound", "bound", "state", "archive"}); },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"a fourth store", [](Json& r) { r["rebind"]["drafts"] = "imported"; }, "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"a store not finished", [](Json& r) { r["rebind"]["family"] = "write_failed"; },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"10001 records", [](Json& r) {
         // Imported and existing still add up to records (10001 + 0), so this case is refused for
         // its size and not for its sum.
         r["typed_records"]["records"] = 10001;
         r["typed_records"]["imported"] = 10001;
         r["typed_records"]["existing"] = 0;
       },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"counts that do not add up", [](Json& r) {
         // 3 + 4 is 7, not 8, while each count is small enough on its own.
         r["typed_records"]["records"] = 8;
         r["typed_records"]["imported"] = 3;
         r["typed_records"]["existing"] = 4;
       },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"a mail outcome that differs from its state",
       [](Json& r) { r["typed_mail"]["terminal_receipt"]["outcome"] = "IMPORTED"; },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"a pending mail job", [](Json& r) { r["typed_mail"] = Json{{"state", "PENDING_COMPONENT"}}; },
       "TWIN_TYPED_COMPLETION_RESULTS_INVALID"},
      {"a binding of another type", [](Json& r) { r["typed_binding"]["type"] = "OTHER"; },
       "TWIN_TYPED_COMPLETION_BINDING_INVALID"},
      {"another lite folder", [](Json& r) { r["typed_binding"]["destination_inode"] = 1; },
       "TWIN_TYPED_COMPLETION_BINDING_CHANGED"},
      {"another lite device",
       [](Json& r) { r["typed_binding"]["destination_identity_sha256"] = std::string(64, '0'); },
       "TWIN_TYPED_COMPLETION_BINDING_CHANGED"},
  };
  auto lease = migration::take_migration_lease(home.lite_root());
  ASSERT_TRUE(lease.has_value()) << lease.error();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; without it one case's change would carry over into the next.
    Json receipt = complete;
    c.change(receipt);
    auto checked = check_typed_completion(*lease, home.lite_root(), kLiteDevice, receipt, absent_mail());
    if (c.want.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // This must stop the test, since reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.want);
    }
  }
  // The mail store is the mail transfer's to prove; its failure is the check's.
  auto unproved = check_typed_completion(*lease, home.lite_root(), kLiteDevice, complete);
  // The receipt is the unchanged one that passed as the first case. Only the mail hooks are left
  // out of the call, so the failure comes from the mail proof, and its code arrives unaltered.
  ASSERT_FALSE(unproved.has_value());
  EXPECT_EQ(unproved.error(), "MAIL_TRANSFER_RECOVERY_ABSENT");
}

// A finished receipt is checked again at the next start, and the binding follows the folder
// itself, not its path or what is in it.
TEST(TypedCompletion, ALiteFolderMovedAfterCompletionFailsTheNextStart) {
  LiteHome home;
  home.populate_free();
  const Json complete = completed_receipt(home);
  ASSERT_EQ(complete["status"], "COMPLETE");
  const fs::path away = home.temp() / "away";
  // The original is kept under another name and not deleted, so its inode number stays in use and
  // the copy cannot be given the same one.
  fs::rename(home.lite_root(), away);
  fs::copy(away, home.lite_root(), fs::copy_options::recursive);
  ::chmod(home.lite_root().c_str(), 0700);
  // The same inputs as the first run, so the replaced folder is the only difference.
  auto in = home.inputs();
  in.mail = absent_mail();
  auto outcome = migration::run_channel_migration(in);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "TWIN_TYPED_COMPLETION_BINDING_CHANGED");
}

}  // namespace
}  // namespace tolva
