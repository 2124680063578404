/*
 * Checks how a stat result becomes a FileIdentity and how the narrower views taken from it
 * compare. A shared sample is first read back field by field, then altered one value at a time to
 * see which of key, generation and whole snapshot notices. The last test builds generations by
 * hand and asks whether their times lie far enough before a given start to count as settled.
 */
#include "src/base/file_status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolva::base {
namespace {

// The numbers all differ, so two fields filled from each other's source would show up in the field
// test.
FileIdentity sample() {
  struct stat st {};
  st.st_dev = 2049;
  st.st_ino = 77;
  st.st_nlink = 1;
  st.st_size = 812;
  st.st_mtim = {1700000000, 5};
  st.st_ctim = {1700000001, 6};
  st.st_uid = 1000;
  st.st_mode = S_IFREG | 0600;
  return FileIdentity::of(st);
}

TEST(FileStatus, EachStatusValueLandsInItsOwnField) {
  const FileIdentity id = sample();
  EXPECT_EQ(id.device, 2049u);
  EXPECT_EQ(id.inode, 77u);
  EXPECT_EQ(id.links, 1u);
  EXPECT_EQ(id.bytes, 812u);
  EXPECT_EQ(id.modified, 1700000000);
  EXPECT_EQ(id.modified_ns, 5);
  EXPECT_EQ(id.changed, 1700000001);
  EXPECT_EQ(id.changed_ns, 6);
  EXPECT_EQ(id.owner_uid, 1000u);
  // The mode keeps the file type bits beside the permissions; permissions() strips them, leaving
  // 0600.
  EXPECT_EQ(id.mode, static_cast<std::uint32_t>(S_IFREG | 0600));
  EXPECT_TRUE(id.is_regular());
  EXPECT_EQ(id.permissions(), 0600u);
}

// Which comparison notices a change of one value: the key only names the file, the generation adds the
// size and times, the whole snapshot adds links, owner and mode.
TEST(FileStatus, EachWidthComparesExactlyItsValues) {
  struct Case {
    std::string value;
    std::function<void(FileIdentity&)> change;
    bool key_differs;
    bool generation_differs;
  };
  const std::vector<Case> cases = {
      {"device", [](FileIdentity& f) { f.device += 1; }, true, true},
      {"inode", [](FileIdentity& f) { f.inode += 1; }, true, true},
      {"bytes", [](FileIdentity& f) { f.bytes += 1; }, false, true},
      {"modified", [](FileIdentity& f) { f.modified += 1; }, false, true},
      {"modified_ns", [](FileIdentity& f) { f.modified_ns += 1; }, false, true},
      {"changed", [](FileIdentity& f) { f.changed += 1; }, false, true},
      {"changed_ns", [](FileIdentity& f) { f.changed_ns += 1; }, false, true},
      {"links", [](FileIdentity& f) { f.links += 1; }, false, false},
      {"owner_uid", [](FileIdentity& f) { f.owner_uid += 1; }, false, false},
      {"mode", [](FileIdentity& f) { f.mode ^= 0040; }, false, false},
  };
  const FileIdentity before = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each row starts from a fresh copy, so changes don't add up and a difference comes from that
    // row's value alone.
    FileIdentity after = before;
    c.change(after);
    EXPECT_EQ(after.key() != before.key(), c.key_differs);
    EXPECT_EQ(after.generation() != before.generation(), c.generation_differs);
    EXPECT_NE(after, before) << "the whole snapshot notices every value";
  }
}

// The later of the two times counts, and the comparison is strict: with both at 100, a start at
// 103 is settled but 102 is not. With times 100 and 150 in either order, a start at 151 is only
// one second past the later one, so it is not settled.
TEST(FileStatus, SettledOnlyWhenTheLaterTimeIsMoreThanTheSettledAgeBeforeTheStart) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    std::string what;
    std::int64_t modified;
    std::int64_t changed;
    std::int64_t started;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"both times long before", 100, 100, 200, true},
      {"just past the age", 100, 100, 103, true},
      {"exactly the age", 100, 100, 102, false},
      {"the change time is the later one", 100, 150, 151, false},
      {"the modification time is the later one", 150, 100, 151, false},
      {"a time after the start", 300, 100, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileGeneration generation;
    generation.modified = c.modified;
    generation.changed = c.changed;
    // The start is given as seconds since the clock's epoch, the same scale as the small numbers
    // in the table.
    EXPECT_EQ(settled_before(generation, system_clock::time_point(seconds(c.started))), c.settled);
  }
}

}  // namespace
}  // namespace tolva::base
