/*
 * Checks how an owner record reaches the disk: the exact JSON bytes, the 0600 mode of the record
 * and of the lock file beside it, and the refusals that must leave the folder as it was. The
 * record tests each work in a fresh TempDir and judge a call by its answer, the bytes on disk and
 * the folder listing. Where a write over an existing record must fail, the old record is put in
 * place first and read back afterwards. The last test covers the digest and id helpers instead and
 * touches no files.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/house_client/routing_wire.hpp"
#include "tests/house/house_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {
namespace {

namespace fs = std::filesystem;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;
using namespace tolva::house::testing;

TEST(WriteOwnerRecord, WritesCompactSortedJsonWithoutNewline) {
  TempDir tmp;
  // The keys come in as b, a and must go out as a, b. The raw string leaves the escape for the
  // JSON parser, and the writer must give the character back as its two UTF-8 bytes, c3 a9, not as
  // an escape.
  const auto value = base::parse_json(R"({"b":1,"a":[true,null,"t\u00e9"]})").value();
  ASSERT_TRUE(write_owner_record(tmp / "routing_owner_v1.json", value));
  EXPECT_EQ(read_file(tmp / "routing_owner_v1.json"), "{\"a\":[true,null,\"t\xc3\xa9\"],\"b\":1}");
  EXPECT_EQ(mode_of(tmp / "routing_owner_v1.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / ".routing.lock"), 0600u);
  // Replacing keeps the folder free of temporary files.
  ASSERT_TRUE(write_owner_record(tmp / "routing_owner_v1.json", base::Json::array()));
  EXPECT_EQ(read_file(tmp / "routing_owner_v1.json"), "[]");
  EXPECT_FALSE(any_temp_file(tmp.path()));
}

TEST(WriteOwnerRecord, RefusesBadPathsAndCreatesNothing) {
  TempDir tmp;
  struct Case {
    const char* name;
    fs::path path;
    std::string want;
  };
  // The last two paths end in a good record name, so they pass the name check and fail at opening
  // the folder, with the folder's own message. A path that ends in a slash has an empty filename.
  const Case kCases[] = {
      {"root", "/", "missing owner directory"},
      {"ends in dot dot", tmp / "x" / "..", "invalid owner record name"},
      {"ends in slash", tmp.path().string() + "/", "invalid owner record name"},
      {"not UTF-8", tmp / std::string("\xff.json"), "invalid owner record name"},
      {"relative", "relative/routing_owner_v1.json", "private directory requires an absolute path"},
      {"folder missing", tmp / "absent" / "routing_owner_v1.json", "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto written = write_owner_record(c.path, base::Json::object());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), HouseError::local(c.want));
  }
  // The cases share one TempDir, so this single listing covers them all: no record, no lock file
  // and no "absent" folder.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WriteOwnerRecord, RefusesFolderThatIsNotPrivate) {
  TempDir tmp;
  fs::create_directory(tmp / "receipts");
  ::chmod((tmp / "receipts").c_str(), 0755);
  auto written = write_owner_record(tmp / "receipts" / "routing_turns_v1.json", base::Json::object());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail,
            "private directory must already be current-UID owned mode 0700; existing permissions are not migrated");
  // Empty also means no .routing.lock, so the folder is refused before the lock file is made in
  // it.
  EXPECT_TRUE(names_in(tmp / "receipts").empty());
}

TEST(WriteOwnerRecord, BusyLockLeavesTheRecordUnchanged) {
  TempDir tmp;
  ASSERT_TRUE(write_owner_record(tmp / "routing_threads_v1.json", base::Json::object()));
  // The first write has already created the lock file, so the holder locks the same file that the
  // next write needs.
  LockHolder holder(tmp / ".routing.lock");
  CountingClock clock;
  auto written = write_owner_record(tmp / "routing_threads_v1.json", base::Json::array(), clock);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), HouseError::local("private initialization/update lock busy"));
  EXPECT_EQ(read_file(tmp / "routing_threads_v1.json"), "{}");
  // At least one wait shows that the writer polled for the lock before it gave up.
  EXPECT_FALSE(clock.waits().empty());
}

TEST(WriteOwnerRecord, RefusesAnExistingRecordThatIsNotPrivate) {
  TempDir tmp;
  write_file(tmp / "routing_turns_v1.json", "{}", 0644);
  auto written = write_owner_record(tmp / "routing_turns_v1.json", base::Json::array());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().detail,
            "private record must be a current-UID owned, single-link, regular mode-0600 file");
  EXPECT_EQ(read_file(tmp / "routing_turns_v1.json"), "{}");
  // The existing record is checked before the lock is taken; in the other order a refusal would
  // leave a new lock file behind.
  EXPECT_FALSE(fs::exists(tmp / ".routing.lock"));
}

// A record written in parts is placed whole, and a part that cannot be written places nothing: the old
// record stays and no temporary is left behind.
TEST(WriteOwnerRecord, ARecordWrittenInPartsIsPlacedWholeOrNotAtAll) {
  TempDir tmp;
  const fs::path path = tmp / "routing_turns_v1.json";
  ASSERT_TRUE(write_owner_record(path, base::Json::object()));
  auto in_parts = [](int fd) -> base::FsResult<void> {
    // Stops at the first part that fails and hands that error on. The three parts join to
    // {"a":[1,2]}, which is no valid JSON until the last one is written.
    for (std::string_view part : {"{\"a\":", "[1,", "2]}"}) {
      if (auto written = base::write_all(fd, part); !written) return written;
    }
    return {};
  };
  ASSERT_TRUE(write_owner_record_with(path, in_parts));
  EXPECT_EQ(read_file(path), R"({"a":[1,2]})");
  EXPECT_EQ(mode_of(path), 0600u);

  // Writes five good bytes and then reports EIO, so the temporary already holds the start of a
  // record when the writer fails.
  auto broken = [](int fd) -> base::FsResult<void> {
    if (auto written = base::write_all(fd, "{\"b\":"); !written) return written;
    return std::unexpected(base::fs_error_from_errno(EIO));
  };
  auto written = write_owner_record_with(path, broken);
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(path), R"({"a":[1,2]})");
  EXPECT_FALSE(any_temp_file(tmp.path()));
}

TEST(RoutingWire, ReexportedDigestsGiveTheKnownAnswers) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The input text is already compact, so parsing and writing it again must give the same bytes
  // and therefore the same digest.
  EXPECT_EQ(json_digest(base::parse_json(R"(["a",null,1])").value()), digest(R"(["a",null,1])"));
  const std::string id = new_id("req");
  // The prefix and its dash take 4 of the 52 characters, which leaves 48 for the rest of the id.
  EXPECT_EQ(id.size(), 52u);
  EXPECT_TRUE(id.starts_with("req-"));
}

}  // namespace
}  // namespace tolva::house
