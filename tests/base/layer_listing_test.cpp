// The private-file layer's names and walks: telling a writer's temporaries from everything else, sweeping
// the ones a stopped writer left, listing a held folder, and walking a path from "/" without links.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/atomic_publish.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/temp_names.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

namespace fs = std::filesystem;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// The kinds of entry a folder of ours may meet.
enum class Kind { file, folder, link_to_record, dangling_link, pipe, second_link_of_record, foreign_file };

// Makes `name` in `dir` as `kind`; "record" is the data file the links lead to.
void make_entry(const TempDir& dir, const std::string& name, Kind kind) {
  const fs::path at = dir / name;
  switch (kind) {
    case Kind::file: write_file(at, "left over"); break;
    case Kind::folder: ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); break;
    case Kind::link_to_record: ASSERT_EQ(::symlink((dir / "record").c_str(), at.c_str()), 0); break;
    case Kind::dangling_link: ASSERT_EQ(::symlink((dir / "nowhere").c_str(), at.c_str()), 0); break;
    case Kind::pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Kind::second_link_of_record: ASSERT_EQ(::link((dir / "record").c_str(), at.c_str()), 0); break;
    case Kind::foreign_file:
      write_file(at, "someone else's");
      ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      break;
  }
}

UniqueFd hold(const TempDir& dir) {
  auto held = open_dir_path(dir.path().string());
  EXPECT_TRUE(held.has_value());
  return held ? std::move(*held) : UniqueFd();
}

std::set<std::string> listed(int dir_fd) {
  auto names = list_names_at(dir_fd);
  EXPECT_TRUE(names.has_value());
  if (!names) return {};
  const std::set<std::string> unique(names->begin(), names->end());
  EXPECT_EQ(unique.size(), names->size()) << "a name listed twice";
  return unique;
}

// The names a writer draws and the names its sweep accepts must be one shape: a sweep that accepts more
// removes data, one that accepts less lets leftovers pile up.
TEST(TempNames, AHexTemporaryNameIsExactlyPrefixDigitsAndSuffix) {
  struct Case {
    const char* name;
    std::string file;
    std::string_view prefix;
    std::size_t digits;
    std::string_view suffix;
    bool want;
  };
  const std::string drawn = random_temp_name(".rec-", ".tmp", system_random());
  const Case kCases[] = {
      {"what the writer draws", drawn, ".rec-", 32, ".tmp", true},
      {"every hex digit", ".rec-0123456789abcdef0123456789abcdef.tmp", ".rec-", 32, ".tmp", true},
      {"no suffix asked for", ".rec-0123456789abcdef0123456789abcdef", ".rec-", 32, "", true},
      {"upper-case digits", ".rec-0123456789ABCDEF0123456789abcdef.tmp", ".rec-", 32, ".tmp", false},
      {"a letter past f", ".rec-0123456789abcdeg0123456789abcdef.tmp", ".rec-", 32, ".tmp", false},
      {"one digit short", ".rec-0123456789abcdef0123456789abcde.tmp", ".rec-", 32, ".tmp", false},
      {"one digit more", ".rec-0123456789abcdef0123456789abcdef0.tmp", ".rec-", 32, ".tmp", false},
      {"suffix missing", ".rec-0123456789abcdef0123456789abcdef", ".rec-", 32, ".tmp", false},
      {"suffix doubled", ".rec-0123456789abcdef0123456789abcdef.tmp.tmp", ".rec-", 32, ".tmp", false},
      {"another writer's prefix", ".doc-0123456789abcdef0123456789abcdef.tmp", ".rec-", 32, ".tmp", false},
      {"the data file itself", "record", ".rec-", 32, ".tmp", false},
      {"prefix and suffix only", ".rec-.tmp", ".rec-", 32, ".tmp", false},
      {"a separator among the digits", ".rec-0123456789abcdef-123456789abcdef.tmp", ".rec-", 32, ".tmp", false},
      {"empty", "", ".rec-", 32, ".tmp", false},
      {"eight digits, as a short rule asks", ".lock-89abcdef", ".lock-", 8, "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_hex_temp_name(c.file, c.prefix, c.digits, c.suffix), c.want);
  }
}

bool is_rec_temporary(std::string_view name) { return is_hex_temp_name(name, ".rec-", 8, ".tmp"); }

// The sweep removes only the regular files of our own user that the rule accepts: never a folder, a link
// (nor what it leads to), a pipe, someone else's file or a name of another shape. A temporary that is
// still a second link of a record is only a name: the record stays.
TEST(TempNames, TheSweepRemovesOnlyTheWritersOwnLeftoverFiles) {
  TempDir dir;
  write_file(dir / "record", "the data");
  struct Case {
    const char* name;
    std::string file;
    Kind kind;
    bool removed;
  };
  std::vector<Case> cases = {
      {"a leftover temporary", ".rec-0123abcd.tmp", Kind::file, true},
      {"a temporary still linked as the record", ".rec-89abcdef.tmp", Kind::second_link_of_record, true},
      {"a folder under a temporary's name", ".rec-00000000.tmp", Kind::folder, false},
      {"a link under a temporary's name", ".rec-11111111.tmp", Kind::link_to_record, false},
      {"a dangling link under a temporary's name", ".rec-22222222.tmp", Kind::dangling_link, false},
      {"a named pipe under a temporary's name", ".rec-33333333.tmp", Kind::pipe, false},
      {"upper-case digits", ".rec-ABCDEF01.tmp", Kind::file, false},
      {"a longer name", ".rec-0123abcd.tmp.keep", Kind::file, false},
      {"another file", "notes.tmp", Kind::file, false},
  };
  // Only root can give a file to another user.
  if (::geteuid() == 0) cases.push_back({"someone else's file", ".rec-44444444.tmp", Kind::foreign_file, false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_entry(dir, c.file, c.kind);
  }
  UniqueFd held = hold(dir);
  remove_stale_temporaries(held.get(), is_rec_temporary);
  const std::set<std::string> left = names_in(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.contains(c.file), !c.removed);
  }
  EXPECT_EQ(read_file(dir / "record"), "the data");
  auto record = identity_of_path((dir / "record").string());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->links, 1u);
}

// Best effort: a name that cannot be removed now waits for the next sweep, and does not keep the sweep
// from the others.
TEST(TempNames, TheSweepGoesOnPastANameItCannotRemove) {
  TempDir dir;
  write_file(dir / "record", "the data");
  for (const char* name : {".rec-00000001.tmp", ".rec-00000002.tmp", ".rec-00000003.tmp"}) {
    write_file(dir / name, "left over");
  }
  UniqueFd held = hold(dir);
  set_fs_call_hook(fail_nth_fs_call(1, EIO, FsCall::unlink));
  remove_stale_temporaries(held.get(), is_rec_temporary);
  set_fs_call_hook({});
  EXPECT_EQ(names_in(dir.path()).size(), 2u) << "the record and the one temporary the failure kept";
  EXPECT_TRUE(names_in(dir.path()).contains("record"));
  remove_stale_temporaries(held.get(), is_rec_temporary);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record"});
}

// The listing answers every entry of the folder once, whatever its kind, and nothing of the folders below
// or behind a link; "." and ".." are not names.
TEST(FolderListing, EveryEntryOnceWhateverItsKind) {
  struct Entry {
    std::string name;
    Kind kind;
  };
  std::vector<Entry> many;
  // More names than one read of the folder returns.
  for (int i = 0; i < 3000; ++i) many.push_back({"entry-" + std::to_string(i), Kind::file});
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  const Case kCases[] = {
      {"empty folder", {}},
      {"one of each kind",
       {{"record", Kind::file},
        {".hidden", Kind::file},
        {"sub", Kind::folder},
        {"to-record", Kind::link_to_record},
        {"dangling", Kind::dangling_link},
        {"pipe", Kind::pipe},
        {"second", Kind::second_link_of_record},
        {"with space and \xc3\xa9", Kind::file},
        {"new\nline", Kind::file}}},
      {"more names than one read", many},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::set<std::string> want;
    for (const auto& e : c.entries) {
      make_entry(dir, e.name, e.kind);
      want.insert(e.name);
    }
    // Content below a listed folder is not the folder's own.
    if (want.contains("sub")) write_file(dir / "sub" / "inner", "x");
    UniqueFd held = hold(dir);
    EXPECT_EQ(listed(held.get()), want);
    std::set<std::string> visited;
    ASSERT_TRUE(visit_names_at(held.get(), [&](std::string_view name) {
      visited.emplace(name);
      return true;
    }));
    EXPECT_EQ(visited, want);
  }
}

// A visitor that answers no ends the listing there, as a success; the held folder is not moved, so the next
// listing starts from the beginning again.
TEST(FolderListing, AVisitorEndsTheListingAtTheEntryItRefuses) {
  TempDir dir;
  const std::set<std::string> all{"a", "b", "c", "d"};
  for (const auto& name : all) write_file(dir / name, name);
  UniqueFd held = hold(dir);
  struct Case {
    const char* name;
    std::size_t refused_at;  // the 1-based entry whose visit answers no
  };
  const Case kCases[] = {{"the first entry", 1}, {"an entry midway", 2}, {"the last entry", 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t visits = 0;
    auto answer = visit_names_at(held.get(), [&](std::string_view) { return ++visits < c.refused_at; });
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(visits, c.refused_at);
    EXPECT_EQ(listed(held.get()), all);
  }
}

// Two listings of one held folder at once (a listing inside a visit) each see every name: each reads the
// folder through a descriptor of its own, not through a duplicate that shares one reading position.
TEST(FolderListing, TwoListingsOfOneHeldFolderAtOnceEachSeeEveryName) {
  TempDir dir;
  std::set<std::string> all;
  for (int i = 0; i < 200; ++i) {
    all.insert("entry-" + std::to_string(i));
    write_file(dir / ("entry-" + std::to_string(i)), "x");
  }
  UniqueFd held = hold(dir);
  std::set<std::string> outer;
  ASSERT_TRUE(visit_names_at(held.get(), [&](std::string_view name) {
    if (outer.empty()) {
      EXPECT_EQ(listed(held.get()), all);
    }
    outer.emplace(name);
    return true;
  }));
  EXPECT_EQ(outer, all);
}

TEST(FolderListing, AFileIsNoFolderToList) {
  TempDir dir;
  write_file(dir / "record", "x");
  UniqueFd file(::open((dir / "record").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  auto names = list_names_at(file.get());
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().kind, FsFailure::NotDirectory);
  bool visited = false;
  EXPECT_FALSE(visit_names_at(file.get(), [&](std::string_view) {
    visited = true;
    return true;
  }));
  EXPECT_FALSE(visited);
}

// The walk from "/" opens each name without following a link and answers the folder itself; it stops at
// the first name that is a link, missing or not a folder, and refuses a path of the wrong shape before
// opening anything.
TEST(FolderWalk, OpenDirPathReachesOnlyARealFolderThroughRealFolders) {
  TempDir dir;
  const std::string root = dir.path().string();
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "a" / "b").c_str(), 0700), 0);
  write_file(dir / "a" / "file", "x");
  ASSERT_EQ(::mkfifo((dir / "a" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> reaches;  // the folder the answer holds; nullopt: refused
    FsFailure want = FsFailure::System;
  };
  const Case kCases[] = {
      {"a real folder", root + "/a/b", root + "/a/b"},
      {"repeated and trailing separators", root + "//a//b/", root + "/a/b"},
      {"the root itself", "/", "/"},
      {"a link in the middle", root + "/link/b", std::nullopt, FsFailure::Symlink},
      {"a link as the folder", root + "/link", std::nullopt, FsFailure::Symlink},
      {"a dangling link as the folder", root + "/dangling", std::nullopt, FsFailure::Symlink},
      {"a missing name in the middle", root + "/gone/b", std::nullopt, FsFailure::NotFound},
      {"a missing folder", root + "/a/gone", std::nullopt, FsFailure::NotFound},
      {"a file in the middle", root + "/a/file/b", std::nullopt, FsFailure::NotDirectory},
      {"a file as the folder", root + "/a/file", std::nullopt, FsFailure::NotDirectory},
      {"a named pipe as the folder, not waited on", root + "/a/pipe", std::nullopt, FsFailure::NotDirectory},
      {"a relative path", "a/b", std::nullopt, FsFailure::InvalidPath},
      {"a .. component", root + "/a/../a/b", std::nullopt, FsFailure::InvalidPath},
      {"a . component", root + "/a/./b", std::nullopt, FsFailure::InvalidPath},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto walked = open_dir_path(c.path);
    if (c.reaches) {
      ASSERT_TRUE(walked.has_value()) << walked.error().error.message();
      auto held = identity_of(walked->get());
      auto named = identity_of_path(*c.reaches);
      ASSERT_TRUE(held && named);
      EXPECT_EQ(held->key(), named->key());
    } else {
      ASSERT_FALSE(walked.has_value());
      EXPECT_EQ(walked.error().error.kind, c.want);
      EXPECT_FALSE(walked.error().at_root) << "the root opened; the walk stopped below it";
    }
  }
}

}  // namespace
}  // namespace tolva::base
