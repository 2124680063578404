// The bounded read and the folder listing every store reads and lists through, on their own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/base/bounded_read.hpp"
#include "src/base/temp_names.hpp"
#include "tests/support/fs_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

using tolva::testing::kind_of;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// A store tells a file too large (its own code) from a failed read only through TooLarge: a file one byte
// past the limit must never come back cut to the limit, and one exactly at it must come back whole, also
// when the size given to size the buffer is wrong and when the read starts past the file's beginning.
TEST(BoundedRead, ReadWithinKeepsAFileUpToItsLimitAndRefusesOneByteMore) {
  TempDir tmp;
  constexpr std::size_t kLimit = 70000;  // more than one read step
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t expected_bytes;
    off_t start;
    std::optional<FsFailure> want;
  };
  const Case kCases[] = {
      {"empty", 0, 0, 0, std::nullopt},
      {"exactly the limit", kLimit, 0, 0, std::nullopt},
      {"exactly the limit, sized", kLimit, kLimit, 0, std::nullopt},
      {"one byte more", kLimit + 1, 0, 0, FsFailure::TooLarge},
      {"one byte more, sized as the limit", kLimit + 1, kLimit, 0, FsFailure::TooLarge},
      {"far more, sized too small", 3 * kLimit, 10, 0, FsFailure::TooLarge},
      {"more, but the rest fits", kLimit + 5, 0, 5, std::nullopt},
      {"more, and the rest is one byte over", kLimit + 6, 0, 5, FsFailure::TooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, 'q');
    for (std::size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>('a' + i % 26);
    write_file(tmp / "rec", bytes);
    UniqueFd fd(::open((tmp / "rec").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), c.start, SEEK_SET), c.start);
    auto r = read_within(fd.get(), kLimit, c.expected_bytes);
    EXPECT_EQ(kind_of(r), c.want);
    if (r) {
      EXPECT_EQ(*r, bytes.substr(static_cast<std::size_t>(c.start)));
    } else {
      EXPECT_TRUE(is_too_large(r.error()));
    }
  }
}

TEST(BoundedRead, ReadWithinAnswersAFailedReadApartFromTooLarge) {
  TempDir tmp;
  write_file(tmp / "rec", "abc");
  UniqueFd fd(::open((tmp / "rec").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto r = read_within(fd.get(), 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(is_too_large(r.error()));
  EXPECT_EQ(r.error().error_number, EBADF);
}

// The journal asks "exactly these bytes?" within its limit: a longer file is TooLarge even when it begins
// with the bytes, so a file grown past the limit is never taken for the one written.
TEST(BoundedRead, CompareWithinAnswersEqualityWithinTheLimit) {
  TempDir tmp;
  constexpr std::size_t kChunk = 64 * 1024;
  const std::string expected = std::string(kChunk, 'a') + "tail";
  struct Case {
    const char* name;
    std::string file;
    std::size_t limit;
    std::optional<bool> equal;  // nullopt: TooLarge
  };
  const Case kCases[] = {
      {"the same bytes", expected, expected.size(), true},
      {"the same bytes, room to spare", expected, 1 << 20, true},
      {"one byte differs", expected.substr(0, expected.size() - 1) + "X", expected.size(), false},
      {"shorter", expected.substr(0, kChunk), expected.size(), false},
      {"longer than the limit", expected + "z", expected.size(), std::nullopt},
      {"longer, within the limit", expected + "z", 1 << 20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "rec", c.file);
    UniqueFd fd(::open((tmp / "rec").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto r = compare_within(fd.get(), expected, c.limit);
    if (!c.equal) {
      EXPECT_EQ(kind_of(r), FsFailure::TooLarge);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *c.equal);
  }
}

class FourNameFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "d"}) write_file(tmp / name, "");
    folder = UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
  }

  TempDir tmp;
  UniqueFd folder;
};

// A store that counts every entry against its limit counts "." and ".." too; every other store never
// sees them.
TEST_F(FourNameFolder, ShowsTheDotNamesOnlyWhenAsked) {
  struct Case {
    const char* name;
    DotNames dots;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"skipped", DotNames::Skip, {"a", "b", "c", "d"}},
      {"shown", DotNames::Show, {".", "..", "a", "b", "c", "d"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    auto listed = visit_names_at(
        folder.get(),
        [&](std::string_view name) {
          seen.emplace_back(name);
          return true;
        },
        c.dots);
    ASSERT_TRUE(listed.has_value());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.want);
  }
}

// The first name a store refuses is its answer and nothing after it is looked at; a listing that cannot
// start answers the store's own code, and a folder of names all accepted answers success.
TEST_F(FourNameFolder, CheckNamesAnswersTheFirstRefusalOrTheListingsOwnCode) {
  struct Case {
    const char* name;
    std::size_t refuse_at;  // the count of names seen at which the check refuses; 0: never
    bool broken_folder;
    std::optional<std::string> want;
    std::size_t checked;
  };
  const Case kCases[] = {
      {"every name accepted", 0, false, std::nullopt, 4},
      {"the first name refused", 1, false, "STORE_NAME_REFUSED", 1},
      {"the third name refused", 3, false, "STORE_NAME_REFUSED", 3},
      {"a listing that cannot start", 0, true, "STORE_LIST_FAILED", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t checked = 0;
    const auto check = [&](std::string_view) -> Status {
      if (++checked == c.refuse_at) return fail("STORE_NAME_REFUSED");
      return {};
    };
    // A regular file's descriptor: the folder cannot be opened again through it.
    UniqueFd file(::open((tmp / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    auto r = check_names_at(c.broken_folder ? file.get() : folder.get(), check, "STORE_LIST_FAILED");
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(checked, c.checked);
  }
}

}  // namespace
}  // namespace tolva::base
