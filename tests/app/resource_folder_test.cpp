#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/app/setup.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {
namespace {

namespace fs = std::filesystem;

// The executable lies in <prefix>/bin; what else exists around it decides where its modules/ and
// local-records/ are read from.
TEST(ResourceFolderChoice, BuildTreeThenInstalledCopy) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made under the prefix
    std::vector<std::string> files;    // made under the prefix, empty
    std::string want;                  // relative to the prefix
  };
  const Case kCases[] = {
      {"build tree", {"bin/resources"}, {}, "bin/resources"},
      {"installed copy", {"share/brask-tolva-free"}, {}, "share/brask-tolva-free"},
      {"both: the build tree wins", {"bin/resources", "share/brask-tolva-free"}, {}, "bin/resources"},
      // Nothing to find: the build tree's name, so the registry and the records archive report it missing.
      {"neither", {}, {}, "bin/resources"},
      {"resources is a file", {"share/brask-tolva-free"}, {"bin/resources"}, "share/brask-tolva-free"},
      {"the installed name is a file", {}, {"share/brask-tolva-free"}, "bin/resources"},
      {"another product's share folder", {"share/brask-tolva-lite"}, {}, "bin/resources"},
      {"share beside the executable is not the installed layout", {"bin/share/brask-tolva-free"}, {},
       "bin/resources"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir prefix;
    fs::create_directories(prefix / "bin");
    for (const auto& folder : c.folders) fs::create_directories(prefix / folder);
    for (const auto& file : c.files) {
      fs::create_directories((prefix / file).parent_path());
      testing::write_file(prefix / file, "");
    }
    // Paths compare element by element, so an installed folder still named through "bin/.." fails too.
    EXPECT_EQ(resolve_resource_folder(prefix / "bin"), prefix / c.want);
  }
}

}  // namespace
}  // namespace tolva::app
