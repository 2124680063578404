// The lite program started on a data home whose free channel holds House reply drafts, native Gmail reply
// drafts and outgoing mail in every delivery state: its start-up runs the whole move, the mail included,
// and the recovered items are read back from the lite channel's folder by Python's standard library. The
// test build of the lite program, whose Gmail state reaches the fake mail provider on loopback, shows that
// nothing of the moved mail reaches the provider.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/json.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/mail_transfer/lite_mail_home.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::migration::testing {
namespace {

using tolva::testing::FakeMail;
using tolva::testing::read_file;


class LiteStart : public LiteMailHome {
 protected:
  std::map<std::string, std::string> free_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(free_root())) {
      if (entry.is_regular_file()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
  }

  Json read_store_with_python() const { return read_recovered_store(store()); }
  // Starts `program` (a build of the lite program in the binary folder) with `--bridge 0` on the data home,
  // with `extra` added to its environment, and answers its first line once it has one.
  std::optional<base::ChildProcess> start_lite(const std::string& program,
                                               const std::vector<std::pair<std::string, std::string>>& extra,
                                               std::string& first_line) {
    base::ChildSpec spec;
    spec.program = std::string(TOLVA_BINARY_DIR) + "/" + program;
    spec.args = {"--bridge", "0"};
    const std::string home = temp_.path().string();
    spec.environment = {{"HOME", home},
                        {"XDG_DATA_HOME", data().string()},
                        {"XDG_STATE_HOME", home + "/state"},
                        {"XDG_CACHE_HOME", home + "/cache"},
                        {"XDG_CONFIG_HOME", home + "/config"},
                        {"PATH", "/usr/bin:/bin"}};
    spec.environment.insert(spec.environment.end(), extra.begin(), extra.end());
    spec.new_process_group = true;
    auto app = base::ChildProcess::spawn(spec);
    EXPECT_TRUE(app) << app.error().message();
    if (!app) return std::nullopt;
    auto line =
        app->read_line(4096, base::system_clock(), std::chrono::steady_clock::now() + std::chrono::seconds(120));
    EXPECT_TRUE(line) << line.error().message();
    if (!line) {
      app->kill_and_reap();
      return std::nullopt;
    }
    first_line = *line;
    if (first_line.ends_with('\n')) first_line.pop_back();
    return std::move(*app);
  }

  // Start-up ran the move before the program served anything.
  void expect_move_done() const {
    const fs::path marker = lite_root() / "migrated-from-free.done";
    EXPECT_TRUE(tolva::testing::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
  }

  // The receipt and the recovered store after a lite start on the mail of write_free_mail: everything
  // moved, the message that was being sent included, as history with nothing that could send it again.
  void expect_moved_mail_is_passive() const {
    auto receipt = base::parse_strict_value(read_file(receipt_path()));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ((*receipt)["status"], "COMPLETE") << receipt->dump();
    const Json& mail = (*receipt)["typed_mail"];
    EXPECT_EQ(mail["state"], "IMPORTED");
    EXPECT_EQ(mail["terminal_receipt"]["items"], 9u);
    EXPECT_EQ(mail["terminal_receipt"]["verified_items"], 9u);

    const Json summary = read_store_with_python();
    EXPECT_EQ(summary["items"], 9);
    EXPECT_EQ(summary["variants"],
              (Json{{"HOUSE_REPLY", 2}, {"NATIVE_GMAIL_REPLY", 2}, {"OUTGOING_AUTHORED", 5}}));
    // No outgoing journal in the lite channel, every item flagged passive.
    EXPECT_EQ(summary["states"], (Json{{"ABANDONED", 1}, {"PREPARED", 1}, {"SENDING", 1}, {"SENT", 1},
                                       {"UNKNOWN", 1}, {"UNSENT", 4}}));
    EXPECT_EQ(summary["passive"], true);
    EXPECT_FALSE(fs::exists(lite_root() / "gmail" / "outgoing-v1"));
  }
};

TEST_F(LiteStart, LiteStartMovesTheFreeChannelsMailAsRecoveredItemsAndSendsNothing) {
  write_free_mail(free_root(), kFreeDeviceId);
  // The lite channel has no folder yet: the program makes it, with its own device record, on its first
  // start.
  fs::remove_all(lite_root());
  const auto before = free_files();

  std::string line;
  auto app = start_lite("brask-tolva-lite", {}, line);
  ASSERT_TRUE(app);
  EXPECT_TRUE(line.starts_with("TOLVA_BRIDGE http://127.0.0.1:")) << line;
  expect_move_done();
  app->kill_and_reap();

  expect_moved_mail_is_passive();
  EXPECT_EQ(free_files(), before);
}

// The same start with the program's provider calls going to the fake mail provider: the outgoing messages
// that were SENDING or PREPARED in the free channel are never sent again, and the provider hears nothing
// at all (no send, no token call), not during the move, not while the program runs on after it, and not
// when the page asks for the outgoing mail's state.
TEST_F(LiteStart, LiteStartReachesTheMailProviderWithNothing) {
  FakeMail provider;
  const fs::path authority = temp_ / "authority.pem";
  tolva::testing::write_file(authority, provider.authority_pem());
  write_free_mail(free_root(), kFreeDeviceId);
  fs::remove_all(lite_root());
  const auto before = free_files();

  std::string line;
  auto app = start_lite("brask-tolva-lite-loopback-mail",
                        {{"FAKE_MAIL_PORT", std::to_string(provider.port())}, {"FAKE_MAIL_CA", authority.string()}},
                        line);
  ASSERT_TRUE(app);
  constexpr std::string_view kAnnounce = "TOLVA_BRIDGE http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(kAnnounce)) << line;
  expect_move_done();

  // "TOLVA_BRIDGE http://127.0.0.1:<port>/index.html#key=<key>"
  const std::string rest = line.substr(kAnnounce.size());
  const auto key_at = rest.find("#key=");
  ASSERT_NE(key_at, std::string::npos) << line;
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  httplib::Client bridge("127.0.0.1", port);
  const httplib::Headers key{{"X-Tolva-Key", rest.substr(key_at + 5)}};
  auto status = bridge.Post("/ipc/tolva_transmit", key, R"({"request":{"action":"outgoing_status"}})",
                            "application/json");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;
  // Whatever the program would start on its own after the move has time to show.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  app->kill_and_reap();

  expect_moved_mail_is_passive();
  EXPECT_EQ(free_files(), before);
  std::vector<std::string> heard;
  for (const auto& request : provider.requests()) heard.push_back(request.method + " " + request.target);
  EXPECT_EQ(heard, std::vector<std::string>{});
  EXPECT_EQ(provider.sent(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolva::migration::testing
