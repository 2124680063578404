#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "shell/bridge_backend.hpp"
#include "src/app.hpp"
#include "src/app_states.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {
namespace {

TEST(MainWindowSize, FromThePrimaryMonitor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::optional<shell::Monitor> monitor;
    WindowSizes want;
  };
  const Case kCases[] = {
      {"no monitor", std::nullopt, {1216, 756, 960, 640}},
      {"scale factor 0", shell::Monitor{2880, 1800, 0}, {1216, 756, 960, 640}},
      {"scale factor not finite", shell::Monitor{2880, 1800, nan}, {1216, 756, 960, 640}},
      {"negative scale", shell::Monitor{2880, 1800, -2}, {1216, 756, 960, 640}},
      {"width not finite", shell::Monitor{inf, 900, 1}, {1216, 756, 960, 640}},
      {"height zero", shell::Monitor{1440, 0, 1}, {1216, 756, 960, 640}},
      {"1440 x 900", shell::Monitor{1440, 900, 1}, {1280, 820, 960, 640}},
      {"1440 x 900 at scale 2", shell::Monitor{2880, 1800, 2}, {1280, 820, 960, 640}},
      {"1000 x 700", shell::Monitor{1000, 700, 1}, {936, 636, 936, 636}},
      {"tiny", shell::Monitor{50, 20, 1}, {1, 1, 1, 1}},
      {"exactly the margin", shell::Monitor{64, 65, 1}, {1, 1, 1, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = main_window_sizes(monitor_logical_size(c.monitor));
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.min_width, c.want.min_width);
    EXPECT_EQ(got.min_height, c.want.min_height);
  }
}

TEST(DataRoot, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::string want;  // path or error text
  };
  const Case kCases[] = {
      {"XDG_DATA_HOME", "/home/o", "/xdg", "/xdg/home.brask.tolva.free"},
      {"HOME fallback", "/home/o", std::nullopt, "/home/o/.local/share/home.brask.tolva.free"},
      {"empty XDG_DATA_HOME", "/home/o", "", "/home/o/.local/share/home.brask.tolva.free"},
      {"relative XDG_DATA_HOME is ignored", "/home/o", "xdg", "/home/o/.local/share/home.brask.tolva.free"},
      {"no HOME", std::nullopt, std::nullopt, "data dir: HOME is not set"},
      {"relative HOME", "home", std::nullopt, "data dir: HOME is not absolute"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetupEnvironment env{c.home, c.xdg, std::nullopt};
    auto root = resolve_data_root(env);
    EXPECT_EQ(root ? root->string() : root.error(), c.want);
  }
}

TEST(ChannelScript, DefinesAReadOnlyProperty) {
  EXPECT_EQ(channel_init_script("free"),
            "Object.defineProperty(window,'__tolvaNativeChannel',{value:'free',writable:false,configurable:false});");
}

// The setup step over a real (not running) browser bridge backend in a temporary home.
class SetupFixture : public ::testing::Test {
 protected:
  SetupFixture()
      : app_(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr})) {
    install_hooks(app_, env());
  }

  SetupEnvironment env() const {
    return SetupEnvironment{home_.path().string(), (home_ / "data").string(), home_ / "resources"};
  }

  testing::TempDir home_;
  shell::App app_;
};

TEST_F(SetupFixture, RegistersTheTwelveStatesInOrderAndBuildsTheMainWindow) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  const std::vector<std::string> want = {"CoreSetup", "RecordsArchive", "Modules",          "Routing",
                                         "Family",    "MailWindowEpoch", "Gmail",           "House",
                                         "MacHouseTransport", "MacHouseSupervisor", "MailSession", "TwinLocal"};
  EXPECT_EQ(app_.states().order(), want);
  EXPECT_TRUE(app_.backend().window_exists("main"));

  struct ::stat st {};
  const auto root = home_ / "data" / "home.brask.tolva.free";
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SetupFixture, FailuresEndSetup) {
  struct Case {
    const char* name;
    SetupEnvironment env;
    std::string want;
  };
  const Case kCases[] = {
      {"no HOME", SetupEnvironment{std::nullopt, std::nullopt, home_ / "resources"}, "data dir: HOME is not set"},
      {"no resource folder", SetupEnvironment{home_.path().string(), std::nullopt, std::nullopt},
       "cannot resolve the resource folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto status = setup_app(app_, c.env);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.want);
    EXPECT_FALSE(app_.backend().window_exists("main"));
  }
}

TEST_F(SetupFixture, AFileWhereTheDataRootBelongsEndsSetup) {
  std::filesystem::create_directories(home_ / "data");
  testing::write_file(home_ / "data" / "home.brask.tolva.free", "not a folder");
  auto status = setup_app(app_, env());
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("data dir: ")) << status.error();
}

TEST_F(SetupFixture, ADestroyedMainWindowEndsTheMailWindowIdentityOnce) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  auto epoch = app_.states().get<MailWindowEpoch>()->epoch;
  auto mail = app_.states().get<MailSession>();
  {
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    (*record)->scope = "account-scope";
    (*record)->read_table["r"] = 1;
    (*record)->owner_table["o"] = 2;
  }

  struct Case {
    const char* name;
    shell::WindowEvent event;
    std::uint64_t epoch_after;
    std::uint64_t generation_after;
  };
  const Case kCases[] = {
      {"hidden main", {"main", shell::WindowEventKind::Hidden}, 0, 0},
      {"shown main", {"main", shell::WindowEventKind::Shown}, 0, 0},
      {"destroyed other", {"other", shell::WindowEventKind::Destroyed}, 0, 0},
      {"destroyed Main (case)", {"Main", shell::WindowEventKind::Destroyed}, 0, 0},
      {"destroyed main", {"main", shell::WindowEventKind::Destroyed}, 1, 1},
      {"destroyed main again", {"main", shell::WindowEventKind::Destroyed}, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    app_.deliver_window_event(c.event);
    EXPECT_EQ(epoch->load(), c.epoch_after);
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)->generation, c.generation_after);
    EXPECT_EQ((*record)->shared_generation->load(), c.generation_after);
    if (c.generation_after > 0) {
      EXPECT_TRUE((*record)->scope.empty());
      EXPECT_TRUE((*record)->read_table.empty());
      EXPECT_TRUE((*record)->owner_table.empty());
    } else {
      EXPECT_EQ((*record)->scope, "account-scope");
    }
  }
}

TEST_F(SetupFixture, APoisonedMailSessionStillRaisesTheEpoch) {
  ASSERT_TRUE(setup_app(app_, env()).has_value());
  auto epoch = app_.states().get<MailWindowEpoch>()->epoch;
  auto mail = app_.states().get<MailSession>();
  try {
    auto record = mail->record->lock();
    ASSERT_TRUE(record.has_value());
    throw std::runtime_error("fault while the mail session is held");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mail->record->is_poisoned());
  app_.deliver_window_event({"main", shell::WindowEventKind::Destroyed});
  EXPECT_EQ(epoch->load(), 1u);
  auto record = mail->record->lock_ignoring_poison();
  EXPECT_EQ(record->generation, 0u);
}

}  // namespace
}  // namespace tolva::app
