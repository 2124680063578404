/*
 * Checks the custody rules for module files on real files, folders, links and pipes in temporary
 * folders: which paths may be followed, which files may be opened or read, what a module folder
 * may contain, and when an opened lease file still matches its path. Results are reduced to an
 * error code, empty on success, so one comparison covers both outcomes. Tables that only read
 * share one folder, while those whose cases alter files make a new one per case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "src/constellation/custody.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string code_of(const Status& status) { return status ? "" : status.error(); }
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "" : result.error();
}

// The mode is set after creation because the umask would filter it: with umask 022, a folder meant
// to be 0775 would come out as 0755. Only the last folder gets `mode`; parents created on the way
// keep what the umask gives.
void make_dir(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

TEST(ModuleCustody, RefuseSymlinksWalksEveryAncestor) {
  TempDir temp;
  make_dir(temp / "real/inner");
  fs::create_directory_symlink(temp / "real", temp / "link");
  write_file(temp / "real/inner/file", "x", 0644);
  fs::create_symlink(temp / "real/inner/file", temp / "real/inner/file-link");

  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  // Every link here has an existing target, so the refusals are for the links themselves. A
  // missing component has a code of its own.
  const Case kCases[] = {
      {"plain path", temp / "real/inner/file", ""},
      {"link among the ancestors", temp / "link/inner/file", "MODULE_SYMLINK_REFUSED"},
      {"link as the path itself", temp / "link", "MODULE_SYMLINK_REFUSED"},
      {"link as the last component", temp / "real/inner/file-link", "MODULE_SYMLINK_REFUSED"},
      {"missing component", temp / "real/missing/file", "MODULE_PATH_UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(refuse_symlinks(c.path)), c.want);
  }
}

TEST(ModuleCustody, OpenModuleFileJudgesTheOpenedFile) {
  TempDir temp;
  write_file(temp / "plain", "x", 0644);
  write_file(temp / "group-writable", "x", 0664);
  write_file(temp / "other-writable", "x", 0646);
  write_file(temp / "owner-only", "x", 0600);
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
  make_dir(temp / "folder");
  fs::create_symlink(temp / "plain", temp / "link");

  struct Case {
    const char* name;
    const char* file;
    std::string want;
  };
  // Each entry breaks one rule only: the pipe is 0644 and the link's target is acceptable. Opening
  // a pipe for reading normally waits for a writer, and none exists here, so a blocking open would
  // hang the test.
  const Case kCases[] = {
      {"regular 0644", "plain", ""},
      {"regular 0600", "owner-only", ""},
      {"group-writable", "group-writable", "MODULE_FILE_WRITABLE"},
      {"other-writable", "other-writable", "MODULE_FILE_WRITABLE"},
      {"named pipe (the open must not block)", "fifo", "MODULE_FILE_NOT_REGULAR"},
      {"folder", "folder", "MODULE_FILE_NOT_REGULAR"},
      {"symbolic link", "link", "MODULE_SYMLINK_REFUSED"},
      {"missing", "missing", "MODULE_PATH_UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of(open_module_file(temp / c.file)), c.want);
  }
}

TEST(ModuleCustody, ReadBoundedFileStopsAtOneMebibyte) {
  TempDir temp;
  // The limit is inclusive: 1,048,576 bytes are read whole and one more is refused. An empty file
  // is a success with empty content.
  write_file(temp / "exact", std::string(1'048'576, 'a'), 0644);
  write_file(temp / "over", std::string(1'048'577, 'a'), 0644);
  write_file(temp / "empty", "", 0644);

  auto exact = read_bounded_file(temp / "exact");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 1'048'576u);
  EXPECT_EQ(code_of(read_bounded_file(temp / "over")), "MODULE_FILE_TOO_LARGE");
  auto empty = read_bounded_file(temp / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ModuleCustody, CollectModuleFiles) {
  using Setup = std::function<void(const fs::path&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::string want;
    std::set<std::string> files;
  };
  // nested(2) makes d/d/f below the module. The returned lambda copies `levels`, which no longer
  // exists once the outer call has returned.
  auto nested = [](int levels) {
    return [levels](const fs::path& m) {
      fs::path p = m;
      for (int i = 0; i < levels; ++i) p /= "d";
      make_dir(p);
      write_file(p / "f", "x", 0644);
    };
  };
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "d/";
  // Wanted names are relative to the module folder and list files only, so an empty subfolder
  // leaves no trace. A file below 16 folders is collected, below 17 the whole module is refused.
  const Case kCases[] = {
      {"files and subfolders",
       [](const fs::path& m) {
         make_dir(m / "payload/deep");
         write_file(m / "payload/deep/a.js", "x", 0644);
         write_file(m / "top.txt", "x", 0600);
       },
       "",
       {"module.json", "payload/deep/a.js", "top.txt"}},
      {"empty subfolder adds nothing", [](const fs::path& m) { make_dir(m / "empty"); }, "", {"module.json"}},
      {"symbolic link inside",
       [](const fs::path& m) { fs::create_symlink(m / "module.json", m / "alias.json"); },
       "MODULE_SYMLINK_REFUSED",
       {}},
      {"named pipe inside", [](const fs::path& m) { ::mkfifo((m / "pipe").c_str(), 0644); },
       "MODULE_FILE_NOT_REGULAR", {}},
      {"group-writable subfolder", [](const fs::path& m) { make_dir(m / "shared", 0775); },
       "MODULE_DIRECTORY_INVALID", {}},
      {"name with a space", [](const fs::path& m) { write_file(m / "a b.js", "x", 0644); }, "MODULE_PATH_INVALID",
       {}},
      {"name that is not UTF-8", [](const fs::path& m) { write_file(m / "bad\xff.js", "x", 0644); },
       "MODULE_PATH_INVALID", {}},
      {"16 levels deep", nested(16), "", {"module.json", sixteen + "f"}},
      {"17 levels deep", nested(17), "MODULE_FILE_SET_MISMATCH", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const fs::path module = temp / "tolva.test";
    make_dir(module);
    write_file(module / "module.json", "{}", 0644);
    c.setup(module);
    std::set<std::string> files;
    EXPECT_EQ(code_of(collect_module_files(module, std::nullopt, files, 0)), c.want);
    // The set is compared only after a success; what a refused walk leaves in it is not checked.
    if (c.want.empty()) {
      EXPECT_EQ(files, c.files);
    }
  }
}

TEST(ModuleCustody, CollectRefusesAModuleFolderThatIsALinkOrWritable) {
  TempDir temp;
  make_dir(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "tolva.link");
  make_dir(temp / "tolva.open", 0777);
  std::set<std::string> files;
  EXPECT_EQ(code_of(collect_module_files(temp / "tolva.link", std::nullopt, files, 0)), "MODULE_SYMLINK_REFUSED");
  EXPECT_EQ(code_of(collect_module_files(temp / "tolva.open", std::nullopt, files, 0)), "MODULE_DIRECTORY_INVALID");
}

TEST(ModuleCustody, LeaseFileCheck) {
  struct Case {
    const char* name;
    mode_t mode;
    bool other_owner;
    // What happens to the path after the file was opened.
    std::function<void(const fs::path&)> after_open;
    std::string want;
  };
  // The mode must be exactly 0600: even the stricter 0400 is refused. An empty after_open means
  // that the path is left alone.
  const Case kCases[] = {
      {"private file", 0600, false, {}, ""},
      {"mode 0644", 0644, false, {}, "MODULE_OWNERSHIP_INVALID"},
      {"mode 0400", 0400, false, {}, "MODULE_OWNERSHIP_INVALID"},
      {"owned by another user", 0600, true, {}, "MODULE_OWNERSHIP_INVALID"},
      {"replaced after opening",
       0600,
       false,
       [](const fs::path& p) {
         // The new file has the same path, mode and owner. Since the old one is still open, its
         // inode cannot be reused, so the two are told apart by identity.
         fs::remove(p);
         write_file(p, "", 0600);
       },
       "MODULE_OWNERSHIP_INVALID"},
      {"deleted after opening", 0600, false, [](const fs::path& p) { fs::remove(p); }, "MODULE_OWNERSHIP_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && !testing::running_as_root()) continue;  // changing an owner needs root
    TempDir temp;
    const fs::path path = temp / "tolva.test.owner";
    write_file(path, "", c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // Opened before after_open runs, so the descriptor keeps the original file while the path may
    // come to name another one or none.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    if (c.after_open) {
      c.after_open(path);
    }
    EXPECT_EQ(code_of(check_lease_file(file.get(), path)), c.want);
  }
}

}  // namespace
}  // namespace tolva::constellation
