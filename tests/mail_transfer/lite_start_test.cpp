// The lite program started on a data home whose free channel holds House reply drafts, native Gmail reply
// drafts and outgoing mail in every delivery state: its start-up runs the whole move, the mail included,
// and the recovered items are read back from the lite channel's folder by Python's standard library.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "base/child_process.hpp"
#include "base/json.hpp"
#include "tests/mail_transfer/lite_mail_home.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::read_file;

// Reads every recovered item of the store and answers a summary:
// {"items": n, "variants": {variant: n}, "states": {state: n}, "passive": true when every item is flagged
// as never deliverable, never retried, needing a fresh review and not current}.
constexpr const char* kReadStore = R"PY(
import json, os, sys
store = sys.argv[1]
def unique(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise SystemExit("duplicate member")
    return dict(pairs)
ledger = json.load(open(os.path.join(store, "1" * 32 + ".json"), encoding="utf-8"), object_pairs_hook=unique)
summary = {"items": 0, "variants": {}, "states": {}, "passive": True}
for rid, intent in sorted(ledger["entries"].items()):
    if intent["state"] != "COMMITTED" or intent["target"] != "b" + rid[:31] + ".json":
        raise SystemExit("entry not committed: " + rid)
    item = json.load(open(os.path.join(store, intent["target"]), encoding="utf-8"), object_pairs_hook=unique)
    summary["items"] += 1
    summary["variants"][item["variant"]] = summary["variants"].get(item["variant"], 0) + 1
    state = item["data"].get("source_delivery_state", "UNSENT")
    summary["states"][state] = summary["states"].get(state, 0) + 1
    if (item["delivery_available"], item["retry_available"], item["requires_fresh_review"],
            item["source_current_verified"]) != (False, False, True, False):
        summary["passive"] = False
print(json.dumps(summary, sort_keys=True))
)PY";

class LiteStart : public LiteMailHome {
 protected:
  std::map<std::string, std::string> free_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(free_root())) {
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
  }

  Json read_store_with_python() const {
    base::ChildSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {"-I", "-B", "-c", kReadStore, store().string()};
    auto run = base::run_captured(spec, 1 << 20, base::system_clock(),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->output : run.error().message());
    auto summary = run ? base::parse_strict_value(run->output) : Result<Json>(fail("no run"));
    EXPECT_TRUE(summary) << (run ? run->output : "");
    return summary ? *summary : Json();
  }
};

TEST_F(LiteStart, LiteStartMovesTheFreeChannelsMailAsRecoveredItemsAndSendsNothing) {
  write_free_mail(free_root(), kFreeDeviceId);
  // The lite channel has no folder yet: the program makes it, with its own device record, on its first
  // start.
  fs::remove_all(lite_root());
  const auto before = free_files();

  base::ChildSpec spec;
  spec.program = std::string(TOLVA_BINARY_DIR) + "/brask-tolva-lite";
  spec.args = {"--bridge", "0"};
  const std::string home = temp_.path().string();
  spec.environment = {{"HOME", home},
                      {"XDG_DATA_HOME", data().string()},
                      {"XDG_STATE_HOME", home + "/state"},
                      {"XDG_CACHE_HOME", home + "/cache"},
                      {"XDG_CONFIG_HOME", home + "/config"},
                      {"PATH", "/usr/bin:/bin"}};
  spec.new_process_group = true;
  auto app = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(app) << app.error().message();
  auto line = app->read_line(4096, base::system_clock(), std::chrono::steady_clock::now() + std::chrono::seconds(120));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_TRUE(line->starts_with("TOLVA_BRIDGE http://127.0.0.1:")) << *line;
  // Start-up ran the move before the program served anything.
  const fs::path marker = lite_root() / "migrated-from-free.done";
  EXPECT_TRUE(tolva::testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
  app->kill_and_reap();

  auto receipt = base::parse_strict_value(read_file(receipt_path()));
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["status"], "COMPLETE") << receipt->dump();
  const Json& mail = (*receipt)["typed_mail"];
  EXPECT_EQ(mail["state"], "IMPORTED");
  EXPECT_EQ(mail["terminal_receipt"]["items"], 9u);
  EXPECT_EQ(mail["terminal_receipt"]["verified_items"], 9u);

  const Json summary = read_store_with_python();
  EXPECT_EQ(summary["items"], 9);
  EXPECT_EQ(summary["variants"], (Json{{"HOUSE_REPLY", 2}, {"NATIVE_GMAIL_REPLY", 2}, {"OUTGOING_AUTHORED", 5}}));
  // The message that was being sent in the free channel arrives as history, with nothing that could
  // send it again: no outgoing journal in the lite channel, every item flagged passive.
  EXPECT_EQ(summary["states"], (Json{{"ABANDONED", 1}, {"PREPARED", 1}, {"SENDING", 1}, {"SENT", 1}, {"UNKNOWN", 1},
                                     {"UNSENT", 4}}));
  EXPECT_EQ(summary["passive"], true);
  EXPECT_FALSE(fs::exists(lite_root() / "gmail" / "outgoing-v1"));
  EXPECT_EQ(free_files(), before);
}

}  // namespace
}  // namespace tolva::migration::testing
