/*
 * Checks the layer that keeps folders and files private to one user: path and name parsing, folder
 * creation, custody rules, bounded reads, atomic publishing and locks. Tables pair an input with
 * the wanted failure; there an empty optional stands for success, the form kind_of gives a result.
 * A DirChain opened on the fixture's temporary folder supplies the descriptor that the calls
 * ending in `_at` work from. A test that changes the umask, which belongs to the whole process,
 * puts it back before its next assertion, because a failed ASSERT leaves the test at once.
 */
#include "src/base/private_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/atomic_publish.hpp"
#include "src/base/bounded_read.hpp"
#include "src/base/clock.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/random.hpp"
#include "tests/support/fs_results.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

namespace fs = std::filesystem;
using tolva::testing::kind_of;
using tolva::testing::LockHolder;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// Random bytes 0x00, 0x11, ... so temporary names are known in advance.
class SteppingRandom final : public RandomSource {
 public:
  // The counter carries on between calls, so one instance gives a new name each time: the 17th
  // byte is 16 * 0x11 = 0x110, cut to 0x10. As 0x11 is odd, the bytes repeat only after 256 of
  // them, which is 16 names of 16 bytes.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 0x11);
  }

 private:
  std::uint8_t next_ = 0;
};

TEST(PrivateFsNames, SplitAbsolutePath) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::vector<std::string>> want;  // nullopt: InvalidPath
  };
  // The NUL row needs the string's length form: built from the bare literal, the path would end at
  // the NUL and read "/a/b", which is valid. The root is valid too and splits into an empty list,
  // which is not the same as nullopt.
  const Case kCases[] = {
      {"root", "/", std::vector<std::string>{}},
      {"plain", "/a/b", std::vector<std::string>{"a", "b"}},
      {"repeated and trailing separators", "/a//b/", std::vector<std::string>{"a", "b"}},
      {"relative", "a/b", std::nullopt},
      {"empty", "", std::nullopt},
      {"dot inside", "/a/./b", std::nullopt},
      {"dot dot inside", "/a/../b", std::nullopt},
      {"trailing dot", "/a/b/.", std::nullopt},
      {"trailing dot dot", "/a/b/..", std::nullopt},
      {"NUL byte", std::string("/a/b\0c", 6), std::nullopt},
      {"dots inside a name are fine", "/a/..b/c.", std::vector<std::string>{"a", "..b", "c."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = split_absolute_path(c.path);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, FsFailure::InvalidPath);
    }
  }
}

TEST(PrivateFsNames, CheckFileName) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<FsFailure> want;
  };
  // A NUL has its own failure here, whereas split_absolute_path reports it as InvalidPath like the
  // other bad paths in its table.
  const Case kCases[] = {
      {"normal", "device.json", std::nullopt},
      {"hidden", ".device.lock", std::nullopt},
      {"empty", "", FsFailure::InvalidName},
      {"dot", ".", FsFailure::InvalidName},
      {"dot dot", "..", FsFailure::InvalidName},
      {"slash", "a/b", FsFailure::InvalidName},
      {"NUL", std::string("a\0b", 3), FsFailure::NulInName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(check_file_name(c.file)), c.want);
  }
}

TEST(PrivateFsNames, RandomTempNameHasThirtyTwoLowerHexDigits) {
  SteppingRandom random;
  // Sixteen bytes make the 32 digits. Byte n is n * 0x11 and prints as one digit twice; the
  // leading 00 shows that small bytes keep their zero.
  EXPECT_EQ(random_temp_name(".tolva-private-", ".tmp", random),
            ".tolva-private-00112233445566778899aabbccddeeff.tmp");
}

// GoogleTest builds a new fixture for each test, so no test sees files another one left. The rows
// of a table share one folder, though, and have to allow for what earlier rows left in it.
class PrivateFsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return (tmp.path() / rel).string(); }
  TempDir tmp;
};

TEST_F(PrivateFsTest, DirChainCreatesMissingFoldersPrivate) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0700), 0);
  // 022 takes nothing from 0700, but it would turn a folder made with 0777 into 0755, which the
  // private rule refuses.
  mode_t old = ::umask(022);
  auto chain = DirChain::open(path("a/b/c"), true);
  ::umask(old);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  for (const char* made : {"a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path(made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  auto id = chain->identity();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(require_private_directory(*id).has_value());
  EXPECT_TRUE(chain->verify().has_value());
  // The chain holds "/" plus every component.
  auto names = split_absolute_path(path("a/b/c"));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(chain->links().size(), names->size() + 1);

  auto again = DirChain::open(path("a/b/c"), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->key(), chain->key());
}

// Linux hands a set-group-id parent's bit to every new subfolder: a folder we make must still come out
// exactly as asked, or our own private-folder checks refuse it. A folder that already exists is left alone.
TEST_F(PrivateFsTest, NewFoldersUnderASetgidParentGetExactlyTheirMode) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 02700), 0);
  ASSERT_EQ(::mkdir(path("existing").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path("existing").c_str(), 02700), 0);
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::vector<std::string> made;  // folders that must be exactly the mode asked for
    mode_t mode = 0700;
  };
  const Case kCases[] = {
      {"chain with create", [&] { return DirChain::open(path("c1/c2"), true).has_value(); }, {"c1", "c1/c2"}},
      {"path form", [&] { return make_dir(path("p"), 0700).has_value(); }, {"p"}},
      {"at a held folder",
       [&] {
         auto parent = DirChain::open(tmp.path().string());
         return parent && make_dir_at(parent->fd(), "at", 0700).has_value();
       },
       {"at"}},
      {"a narrower mode stays narrower", [&] { return make_dir(path("narrow"), 0500).has_value(); }, {"narrow"},
       0500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    for (const auto& made : c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(path(made).c_str(), &st), 0);
      // The mask 07777 takes in the set-id and sticky bits; with 0777 an inherited 02700 would
      // look like 0700 and pass.
      EXPECT_EQ(st.st_mode & 07777, c.mode) << made;
    }
  }
  auto held = DirChain::open(path("c1/c2"));
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->verify([](const FileIdentity& i) { return require_private_directory(i); }).has_value());

  // An existing folder is not "made": it keeps its bits, and making it again is Exists.
  EXPECT_EQ(kind_of(make_dir(path("existing"), 0700)), FsFailure::Exists);
  // `existing` is only walked through here and keeps 02700, while `inner`, made below it by the
  // same call, must come out as 0700.
  ASSERT_TRUE(DirChain::open(path("existing/inner"), true).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02700u);
  ASSERT_EQ(::stat(path("existing/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PrivateFsTest, DirChainRefusesWhatItMustNotFollowOrCreate) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("real/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  write_file(tmp / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    bool create;
    FsFailure want;
  };
  // Asking for creation does not loosen the rule on links: `link/new` is refused at `link`, before
  // `new` is made.
  const Case kCases[] = {
      {"link in the middle", path("link/inner"), false, FsFailure::Symlink},
      {"link as the folder itself", path("link"), false, FsFailure::Symlink},
      {"link in the middle even with create", path("link/new"), true, FsFailure::Symlink},
      {"missing without create", path("absent/x"), false, FsFailure::NotFound},
      {"regular file as a component", path("file/x"), true, FsFailure::NotDirectory},
      {"regular file as the folder", path("file"), false, FsFailure::NotDirectory},
      {"dot component", path("real/./inner"), false, FsFailure::InvalidPath},
      {"relative", "real/inner", false, FsFailure::InvalidPath},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(DirChain::open(c.path, c.create)), c.want);
  }
  // Had the link been followed, the new folder would have turned up under `real`, so the test
  // looks there.
  EXPECT_FALSE(fs::exists(tmp / "real" / "new"));
}

TEST_F(PrivateFsTest, PrivateDirectoryRule) {
  struct Case {
    const char* name;
    mode_t mode;
    bool foreign_owner;
    std::optional<FsFailure> want;
  };
  // The mode must be exactly 0700: a sticky or set-group-id bit is refused although it opens the
  // folder to nobody else. The row that needs root stays last, because its skip leaves the whole
  // test and a row after it would not run.
  const Case kCases[] = {
      {"0700 of ours", 0700, false, std::nullopt},
      {"0755", 0755, false, FsFailure::WrongMode},
      {"0750", 0750, false, FsFailure::WrongMode},
      {"sticky 1700", 01700, false, FsFailure::WrongMode},
      {"setgid 2700", 02700, false, FsFailure::WrongMode},
      {"other owner", 0700, true, FsFailure::WrongOwner},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = path("d" + std::to_string(n++));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The mode given to mkdir passes through the umask and need not set the special bits, so chmod
    // gives the folder the row's exact mode.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    // Opening succeeds even for a folder that breaks the rule. The rule is a separate step,
    // applied to an identity or passed to verify, which hands the rule's failure back.
    auto chain = DirChain::open(dir);
    ASSERT_TRUE(chain.has_value());
    auto id = chain->identity();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(kind_of(require_private_directory(*id)), c.want);
    EXPECT_EQ(kind_of(chain->verify([](const FileIdentity& i) { return require_private_directory(i); })), c.want);
    // Checked, never repaired.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// The fault this catches: a folder swapped underneath a held chain (even for an equally private one)
// going unnoticed.
TEST_F(PrivateFsTest, VerifyNoticesSwappedComponents) {
  struct Case {
    const char* name;
    std::string swap_rel;  // the component moved away and replaced
    bool by_link;
    FsFailure want;
  };
  const Case kCases[] = {
      {"folder itself recreated", "x/y", false, FsFailure::Changed},
      {"intermediate recreated", "x", false, FsFailure::Changed},
      {"folder itself replaced by a link", "x/y", true, FsFailure::Symlink},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string base = "case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(path(base).c_str(), 0700), 0);
    auto chain = DirChain::open(path(base + "/x/y"), true);
    ASSERT_TRUE(chain.has_value());
    ASSERT_TRUE(chain->verify().has_value());
    std::string victim = path(base + "/" + c.swap_rel);
    // Open descriptors follow a folder when it is moved, so the swap shows only when the names are
    // looked up again and compared with what the chain holds.
    ASSERT_EQ(::rename(victim.c_str(), (victim + ".old").c_str()), 0);
    if (c.by_link) {
      // The link leads to the very folder the chain was opened on. Comparing only where the path
      // ends up would find nothing wrong, so the link itself has to be noticed.
      ASSERT_EQ(::symlink((victim + ".old").c_str(), victim.c_str()), 0);
    } else {
      // When `x` was moved away this makes both `x` and `y` anew; when only `x/y` was, it finds
      // `x` in place and makes `y`.
      fs::create_directories(path(base + "/x/y"));
      // The replacement is made owner-only like the original, so it differs in identity and not in
      // mode.
      fs::permissions(victim, fs::perms::owner_all, fs::perm_options::replace);
    }
    EXPECT_EQ(kind_of(chain->verify()), c.want);
  }
}

TEST_F(PrivateFsTest, PrivateFileRule) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  write_file(tmp / "ok", "x", 0600);
  write_file(tmp / "wide", "x", 0644);
  write_file(tmp / "readonly", "x", 0400);
  write_file(tmp / "linked", "x", 0600);
  ASSERT_EQ(::link(path("linked").c_str(), path("linked2").c_str()), 0);
  write_file(tmp / "foreign", "x", 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path("foreign").c_str(), 65534, 65534), 0);
  }
  // 0600 is the mode the file rule wants, so only the type can be the reason for refusing this
  // folder. The same holds for the named pipe below.
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("ok").c_str(), path("sym").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string file;
    std::optional<FsFailure> want;
  };
  std::vector<Case> cases = {
      {"0600 single link", "ok", std::nullopt},
      {"0644", "wide", FsFailure::WrongMode},
      {"0400", "readonly", FsFailure::WrongMode},
      {"second hard link", "linked", FsFailure::ExtraLinks},
      {"folder", "dir", FsFailure::NotRegular},
      {"named pipe, opened without blocking", "fifo", FsFailure::NotRegular},
      {"symbolic link refused at open", "sym", FsFailure::Symlink},
      {"absent", "nothing", FsFailure::NotFound},
  };
  // Only root can give a file away. Without root this row is left out and the others still run.
  if (root) cases.push_back({"other owner", "foreign", FsFailure::WrongOwner});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_file_at(chain->fd(), c.file);
    // A refusal can come from the open, as for a link or an absent name, or from the rule applied
    // to the opened file. Both end up in `got`, so one table covers them.
    std::optional<FsFailure> got;
    if (!fd) {
      got = fd.error().kind;
    } else {
      auto id = identity_of(fd->get());
      ASSERT_TRUE(id.has_value());
      got = kind_of(require_private_file(*id));
    }
    EXPECT_EQ(got, c.want);
  }
  // identity_at does not follow the link either.
  auto sym = identity_at(chain->fd(), "sym");
  ASSERT_TRUE(sym.has_value());
  EXPECT_TRUE(sym->is_symlink());
}

TEST_F(PrivateFsTest, RefuseSymlinksWalksEveryPrefix) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0700), 0);
  write_file(tmp / "a" / "f", "x");
  ASSERT_EQ(::symlink(path("a").c_str(), path("l").c_str()), 0);
  ASSERT_EQ(::symlink(path("a/f").c_str(), path("a/lf").c_str()), 0);
  ASSERT_EQ(::symlink(path("a/none").c_str(), path("a/dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::optional<FsFailure> want;
  };
  // A dangling link is Symlink and not NotFound, so a component is judged before its target.
  // `a/none`, the name that link points to, gives NotFound when asked for directly.
  const Case kCases[] = {
      {"all real", path("a/f"), std::nullopt},
      {"link among the ancestors", path("l/f"), FsFailure::Symlink},
      {"link as the last component", path("a/lf"), FsFailure::Symlink},
      {"missing", path("a/none"), FsFailure::NotFound},
      {"dangling link as the last component", path("a/dangling"), FsFailure::Symlink},
      {"file used as a folder", path("a/f/x"), FsFailure::NotDirectory},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(refuse_symlinks(c.path)), c.want);
  }
}

// A configured root reached through a link (a /home that links elsewhere) names the real folder, also
// where its last names do not exist yet; what cannot be resolved is left for the custody checks.
TEST_F(PrivateFsTest, RootLinksResolveUpToTheLastExistingFolder) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("real/home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("loop").c_str(), path("loop").c_str()), 0);
  // The temporary folder may itself lie behind a link, so the resolved paths wanted below start
  // from its canonical form.
  const std::string real = fs::canonical(tmp.path()).string() + "/real";
  struct Case {
    const char* name;
    std::string given;
    std::string want;
  };
  // For `link/home/.local/share` the last existing folder is `link/home`, which resolves to
  // `real/home`; the two missing names are then added as they stand. With a `..` or a loop the
  // whole path comes back as given, including a link before the `..` that could have been
  // resolved.
  const Case kCases[] = {
      {"no link", real + "/home", real + "/home"},
      {"a link above", path("link/home"), real + "/home"},
      {"a link above, names below not made yet", path("link/home/.local/share"), real + "/home/.local/share"},
      {"repeated separators", path("link//home/"), real + "/home"},
      {"the root", "/", "/"},
      {"relative", "home/user", "home/user"},
      {"a .. component", path("link/../real"), path("link/../real")},
      {"a link loop", path("loop/home"), path("loop/home")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_root_links(c.given), c.want);
  }
}

TEST_F(PrivateFsTest, BoundedReadAtLimitAndOneByteMore) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  constexpr std::size_t kLimit = 70000;  // more than one read chunk
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<FsFailure> want;
  };
  // The limit is inclusive: 70000 bytes pass and 70001 are refused. An empty file is a success
  // with no bytes.
  const Case kCases[] = {
      {"empty", 0, std::nullopt},
      {"exactly the limit", kLimit, std::nullopt},
      {"one byte more", kLimit + 1, FsFailure::TooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, 'q');
    write_file(tmp / "rec", bytes);
    auto fd = open_file_at(chain->fd(), "rec");
    ASSERT_TRUE(fd.has_value());
    auto r = read_bounded(fd->get(), kLimit);
    EXPECT_EQ(kind_of(r), c.want);
    if (r) {
      EXPECT_EQ(r->bytes, bytes);
      EXPECT_EQ(r->identity.bytes, c.size);
    }
  }
}

// Kernel files report size 0 in their status but deliver bytes: the content is not what the status
// promised, which is exactly what a file changing during the read looks like.
TEST_F(PrivateFsTest, BoundedReadNoticesContentThatDisagreesWithItsStatus) {
  struct Case {
    const char* name;
    std::size_t limit;
  };
  // With a limit of 8 the content is too long as well, yet the answer is Changed and not TooLarge:
  // the status said 0 bytes, which is within the limit, and the content broke that promise.
  const Case kCases[] = {
      {"more bytes than the status said", 1 << 20},
      {"bytes beyond the limit", 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(kind_of(read_bounded(fd.get(), c.limit)), FsFailure::Changed);
  }
}

// The comparison reads in chunks: a difference, a short or long file, or one past the limit, at either
// side of a chunk's end, must all answer "not equal", and every byte up to the limit is still counted.
TEST_F(PrivateFsTest, ReadCompareAnswersWhetherTheFileHoldsExactlyTheBytes) {
  constexpr std::size_t kChunk = 64 * 1024;
  // 65536 + 100 = 65636 bytes, so the last 100 fall into a second chunk, and a comparison that
  // stopped after the first would miss a difference there.
  const std::string expected = std::string(kChunk, 'a') + std::string(100, 'b');
  struct Case {
    const char* name;
    std::string file;
    std::string_view want;
    std::size_t limit;
    bool equal;
    std::size_t bytes_read;
  };
  std::string late_difference = expected;
  late_difference.back() = 'x';
  std::string early_difference = expected;
  early_difference.front() = 'x';
  // `bytes_read` counts what was read, not where the difference lies: with the first byte wrong it
  // is still 65636. In the last row the file has 65636 + 65536 = 131172 bytes, but the limit of
  // 65637 ends the read; one byte past the wanted ones is enough to answer "not equal".
  const Case kCases[] = {
      {"the same bytes", expected, expected, 1 << 20, true, expected.size()},
      {"empty file, empty bytes", "", "", 1 << 20, true, 0},
      {"empty file, some bytes", "", "x", 1 << 20, false, 0},
      {"one byte short", expected.substr(0, expected.size() - 1), expected, 1 << 20, false, expected.size() - 1},
      {"one byte more", expected + "c", expected, 1 << 20, false, expected.size() + 1},
      {"the first chunk differs", early_difference, expected, 1 << 20, false, expected.size()},
      {"the last byte differs", late_difference, expected, 1 << 20, false, expected.size()},
      {"the file ends at the chunk's end", expected.substr(0, kChunk), expected, 1 << 20, false, kChunk},
      {"the limit stops the read", expected + std::string(kChunk, 'z'), expected, expected.size() + 1, false,
       expected.size() + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "rec", c.file);
    UniqueFd fd(::open((tmp / "rec").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    auto r = read_compare(fd.get(), c.want, c.limit);
    // "Not equal" is an answer and not a failure: even the row cut off by the limit returns a
    // value, where read_bounded reports TooLarge for a file over its limit.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->equal, c.equal);
    EXPECT_EQ(r->bytes_read, c.bytes_read);
  }
}

TEST_F(PrivateFsTest, CreatedFilesGetTheirModeWhateverTheUmask) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  // A umask that takes the owner's write bit away would otherwise leave 0400.
  mode_t old = ::umask(0277);
  auto fd = create_file_at(chain->fd(), "made", 0600);
  ::umask(old);
  ASSERT_TRUE(fd.has_value());
  auto id = identity_of(fd->get());
  ASSERT_TRUE(id.has_value());
  // 0600 under a umask of 0277 leaves 0400, which this rule refuses as WrongMode. Passing it shows
  // that the umask did not decide the final mode.
  EXPECT_TRUE(require_private_file(*id).has_value());
  // Creation is exclusive: a file already at the name is refused, even one that is ours and has
  // the right mode.
  EXPECT_EQ(kind_of(create_file_at(chain->fd(), "made", 0600)), FsFailure::Exists);
}

TEST_F(PrivateFsTest, AtomicWriteReplacesOrPublishesExclusively) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  SteppingRandom random;
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool exclusive;
    std::optional<FsFailure> want;
    std::string want_content;
  };
  // `want_content` is what the target holds afterwards, so the last row also shows that a refused
  // write leaves the old file untouched.
  const Case kCases[] = {
      {"new file", std::nullopt, false, std::nullopt, "new"},
      {"replace existing", std::string("old"), false, std::nullopt, "new"},
      {"exclusive to an absent name", std::nullopt, true, std::nullopt, "new"},
      {"exclusive refuses an existing target", std::string("old"), true, FsFailure::Exists, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removing an absent file is no error for std::filesystem, which the first row relies on.
    fs::remove(tmp / "target");
    if (c.existing) write_file(tmp / "target", *c.existing);
    auto r = write_file_atomic(chain->fd(), "target", "new", random, {.exclusive = c.exclusive});
    EXPECT_EQ(kind_of(r), c.want);
    EXPECT_EQ(tolva::testing::read_file(tmp / "target"), c.want_content);
    if (r) {
      // On success the result is an identity, so the private rule can be applied to it directly;
      // its size is the 3 bytes of "new".
      EXPECT_TRUE(require_private_file(*r).has_value());
      EXPECT_EQ(r->bytes, 3u);
    }
    // No temporary is left behind, on success or failure.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"target"});
  }
}

TEST_F(PrivateFsTest, StagedFilePublishNewByLinkRefusesATakenName) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  SteppingRandom random;
  // Either way of publishing must refuse a taken name in one step. Looking first and then renaming
  // would overwrite a file created in between, such as "theirs" below.
  for (bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "link" : "rename without replace");
    fs::remove(tmp / "rec");
    auto staged = StagedFile::create(chain->fd(), ".tolva-private-", ".tmp", random);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->write("mine").has_value());
    ASSERT_TRUE(staged->sync().has_value());
    // Someone else creates the name meanwhile.
    write_file(tmp / "rec", "theirs");
    EXPECT_EQ(kind_of(staged->publish_new("rec", by_link)), FsFailure::Exists);
    EXPECT_EQ(tolva::testing::read_file(tmp / "rec"), "theirs");
    std::string temp = staged->name();
    // A refused publish leaves the temporary at its name and still ours; it goes away with the
    // discard.
    EXPECT_TRUE(staged->still_named());
    staged->discard();
    EXPECT_FALSE(fs::exists(tmp / temp));
  }
  // Published by link: one link left on the target, the temporary name gone.
  fs::remove(tmp / "rec");
  auto staged = StagedFile::create(chain->fd(), ".tolva-private-", ".tmp", random);
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(staged->write("mine").has_value());
  std::string temp = staged->name();
  ASSERT_TRUE(staged->publish_new("rec", true).has_value());
  EXPECT_FALSE(fs::exists(tmp / temp));
  auto id = identity_at(chain->fd(), "rec");
  ASSERT_TRUE(id.has_value());
  // Publishing by link takes the count from 1 to 2, and removing the temporary name brings it back
  // to 1. A second name left behind would break the private file rule with ExtraLinks.
  EXPECT_EQ(id->links, 1u);
  // Equal keys show that the target is the staged file itself and not a copy of it.
  EXPECT_EQ(id->key(), staged->key());
}

// A temporary whose name now holds someone else's file must not be removed by our clean-up.
TEST_F(PrivateFsTest, StagedFileLeavesAForeignFileAtItsNameAlone) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  SteppingRandom random;
  std::string temp;
  {
    auto staged = StagedFile::create(chain->fd(), ".tmp-", "", random);
    ASSERT_TRUE(staged.has_value());
    temp = staged->name();
    fs::remove(tmp / temp);
    write_file(tmp / temp, "foreign");
    // The name exists but belongs to another file, so looking for the name alone would give the
    // wrong answer. The clean-up being tested runs when `staged` is destroyed at the end of this
    // block.
    EXPECT_FALSE(staged->still_named());
  }
  EXPECT_EQ(tolva::testing::read_file(tmp / temp), "foreign");
}

TEST_F(PrivateFsTest, LockBusyWhileAnotherProcessHoldsIt) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  auto fd = create_file_at(chain->fd(), ".x.lock");
  ASSERT_TRUE(fd.has_value());
  LockHolder holder(path(".x.lock"));
  // If the holder had not got the lock, the first try below would succeed and the failure would
  // point at the wrong place.
  ASSERT_TRUE(holder.holding());

  FakeClock clock;
  int tries = 0;
  // The callback runs with each try, so its calls count the tries: one at the start and one after
  // each of the 2000 / 10 = 200 steps. The fake clock supplies the two seconds, so the test does
  // not really wait them out.
  auto r = lock_exclusive_with_wait(fd->get(), clock, std::chrono::seconds(2), [&]() -> FsResult<void> {
    ++tries;
    return {};
  });
  EXPECT_EQ(kind_of(r), FsFailure::Busy);
  // Tried at 0, 10, ..., 2000 ms of the injected clock.
  EXPECT_EQ(tries, 201);
  EXPECT_EQ(kind_of(try_lock_exclusive(fd->get())), FsFailure::Busy);

  holder.release();
  // The descriptor that timed out is used again: a wait that ended in Busy leaves nothing behind
  // that stops a later one.
  EXPECT_TRUE(lock_exclusive_with_wait(fd->get(), clock, std::chrono::seconds(2)).has_value());
  EXPECT_TRUE(unlock(fd->get()).has_value());
}

TEST_F(PrivateFsTest, LockIsPerOpenFileNotPerProcess) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  auto first = create_file_at(chain->fd(), ".y.lock");
  ASSERT_TRUE(first.has_value());
  // This is a second open of the same file in the same process. With a lock owned by the process,
  // as fcntl record locks are, the second try would succeed and two parts of one program could
  // both believe they hold it.
  auto second = open_file_rw_at(chain->fd(), ".y.lock");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(try_lock_exclusive(first->get()).has_value());
  EXPECT_EQ(kind_of(try_lock_exclusive(second->get())), FsFailure::Busy);
  // Closing the descriptor is what frees the lock here, with no call to unlock.
  first->reset();
  EXPECT_TRUE(try_lock_exclusive(second->get()).has_value());
}

TEST_F(PrivateFsTest, LockWaitStopsAtTheFirstFailedCustodyCheck) {
  auto chain = DirChain::open(tmp.path().string());
  ASSERT_TRUE(chain.has_value());
  auto fd = create_file_at(chain->fd(), ".z.lock");
  ASSERT_TRUE(fd.has_value());
  FakeClock clock;
  int tries = 0;
  // Nobody else holds this lock, so only the callback can make the wait fail.
  auto r = lock_exclusive_with_wait(fd->get(), clock, std::chrono::seconds(2), [&]() -> FsResult<void> {
    ++tries;
    return std::unexpected(FsError{FsFailure::Changed, 0});
  });
  // The check's own failure comes back instead of Busy, and the single call shows that it is not
  // retried, though the two seconds have not run out.
  EXPECT_EQ(kind_of(r), FsFailure::Changed);
  EXPECT_EQ(tries, 1);
}

}  // namespace
}  // namespace tolva::base
