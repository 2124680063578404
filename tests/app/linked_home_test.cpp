// The built programs started on a home reached through a symbolic link, as on systems whose /home links
// elsewhere: the link above the configured roots is the system's and the program starts, its folders made
// below the real home. A link planted inside the data folder is still refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "src/base/bounded_read.hpp"
#include "src/base/child_process.hpp"
#include "src/base/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {
namespace {

namespace fs = std::filesystem;

struct Started {
  std::string first_line;  // the bridge's address once the program is up; empty when it ended
  std::optional<base::ExitStatus> status;
  std::string errors;
};

// Starts `program` with `--bridge 0`, HOME and PATH only, and answers its first line (then stops it) or,
// when it ends first, its status and what it wrote to standard error.
Started start(const std::string& program, const fs::path& home) {
  base::ChildSpec spec;
  spec.program = std::string(TOLVA_BINARY_DIR) + "/" + program;
  spec.args = {"--bridge", "0"};
  spec.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  spec.new_process_group = true;
  spec.stderr_mode = base::StdioMode::Pipe;
  Started started;
  auto app = base::ChildProcess::spawn(spec);
  EXPECT_TRUE(app) << app.error().message();
  if (!app) return started;
  auto line =
      app->read_line(4096, base::system_clock(), std::chrono::steady_clock::now() + std::chrono::seconds(120));
  if (line) {
    started.first_line = *line;
    app->kill_and_reap();
    return started;
  }
  base::UniqueFd errors = app->take_stderr();
  auto text = base::read_up_to(errors.get(), 1 << 16);
  if (text) started.errors = *text;
  auto status = app->wait();
  if (status) started.status = *status;
  return started;
}

TEST(LinkedHome, ALinkAboveTheHomeIsTheSystemsAndALinkInsideTheDataFolderIsRefused) {
  struct Case {
    const char* name;
    const char* program;
    const char* bundle;
    bool plant_link;
  };
  const Case kCases[] = {
      {"free", "brask-tolva-free", "home.brask.tolva.free", false},
      {"lite", "brask-tolva-lite", "home.brask.tolva.lite", false},
      {"free, a link inside the data folder", "brask-tolva-free", "home.brask.tolva.free", true},
      {"lite, a link inside the data folder", "brask-tolva-lite", "home.brask.tolva.lite", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path real_home = temp / "var" / "home" / "owner";
    fs::create_directories(real_home);
    fs::create_symlink(temp / "var" / "home", temp / "home");
    const fs::path home = temp / "home" / "owner";
    if (c.plant_link) {
      // The folder the channels share, made a link to a private folder elsewhere.
      fs::create_directories(real_home / ".local" / "share");
      fs::create_directories(temp / "elsewhere");
      ::chmod((temp / "elsewhere").c_str(), 0700);
      fs::create_symlink(temp / "elsewhere", real_home / ".local" / "share" / "brask-tolva");
    }

    const Started started = start(c.program, home);
    if (!c.plant_link) {
      EXPECT_TRUE(started.first_line.starts_with("TOLVA_BRIDGE http://127.0.0.1:"))
          << started.first_line << started.errors;
      struct stat st {};
      const fs::path data = real_home / ".local" / "share" / c.bundle;
      EXPECT_EQ(::lstat(data.c_str(), &st), 0) << data;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(started.first_line, "");
      ASSERT_TRUE(started.status.has_value());
      EXPECT_TRUE(started.status->exited() && started.status->exit_code() == 1);
      EXPECT_NE(started.errors.find("TWIN_SYMLINK_DIRECTORY_REFUSED"), std::string::npos) << started.errors;
      EXPECT_TRUE(fs::is_empty(temp / "elsewhere")) << "nothing is written through the link";
    }
  }
}

}  // namespace
}  // namespace tolva::app
