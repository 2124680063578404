/*
 * Checks how a channel's folders are computed, created and guarded, and how the local House is
 * pinned in the folder both channels share. The layout tests are pure path arithmetic on a given
 * environment; the later ones work on real files in a temporary folder, where modes, links and
 * owners decide the outcome. Most tests are tables of cases that compare an exact error code, so a
 * refusal for the wrong reason also fails. The pin tests build on the private-folder rules and end
 * with several processes racing to write the same pin.
 */
#include "src/channel/channel_folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using channel::LayoutEnvironment;
using channel::build_is_lite;
using channel::bundle_identifier;
using channel::channel_layout;
using channel::channel_profile;
using channel::channel_word;
using channel::ensure_layout_directories;
using channel::ensure_private_directory;
using channel::file_generation;
using channel::house_key_fingerprint;
using base::is_lower_hex_digest;
using channel::pin_local_house_authority;
using channel::require_absolute_path;
using channel::same_file_bytes;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

using testing::mode_of;

// ---------------------------------------------------------------------------------------------------
// channel_layout

TEST(ChannelLayout, EnvironmentCases) {
  using O = std::optional<std::string>;
  // An empty want_error means success, and only then are the three expected paths compared. The
  // environment values are given in the order HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME.
  struct Case {
    const char* name;
    std::string app_data;
    LayoutEnvironment env;
    std::string want_error;  // empty: success
    std::string want_state_root = {};
    std::string want_cache_root = {};
    std::string want_records_store = {};
  };
  // Handed to channel_layout as it stands. The records store does not follow it: with
  // XDG_DATA_HOME set to /d the store moves to /d/home.brask.tolva.free/local-records-v1 while
  // app_data stays here.
  const std::string app = "/home/u/.local/share/home.brask.tolva.free";
  // Unset and empty are treated differently. An empty XDG variable counts as unset, but an empty
  // HOME is a path error while an unset HOME has its own code. HOME must be present even when the
  // three XDG variables make it unnecessary, yet its value is not judged then, so the relative
  // home/u passes.
  const Case kCases[] = {
      {"defaults from HOME", app, {O("/home/u"), {}, {}, {}}, "", "/home/u/.local/state/brask-tolva/free",
       "/home/u/.cache/brask-tolva/free", "/home/u/.local/share/home.brask.tolva.free/local-records-v1"},
      {"empty XDG variables leave the defaults", app, {O("/home/u"), O(""), O(""), O("")}, "",
       "/home/u/.local/state/brask-tolva/free", "/home/u/.cache/brask-tolva/free",
       "/home/u/.local/share/home.brask.tolva.free/local-records-v1"},
      {"absolute XDG variables replace the defaults", app, {O("/home/u"), O("/d"), O("/s"), O("/c")}, "",
       "/s/brask-tolva/free", "/c/brask-tolva/free", "/d/home.brask.tolva.free/local-records-v1"},
      {"relative XDG_STATE_HOME", app, {O("/home/u"), {}, O("state"), {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"relative XDG_DATA_HOME", app, {O("/home/u"), O("data"), {}, {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"relative XDG_CACHE_HOME", app, {O("/home/u"), {}, {}, O("./cache")}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"HOME unset", app, {{}, {}, {}, {}}, "TWIN_HOME_REQUIRED"},
      {"HOME unset even with every XDG variable", app, {{}, O("/d"), O("/s"), O("/c")}, "TWIN_HOME_REQUIRED"},
      {"HOME empty", app, {O(""), {}, {}, {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"HOME relative", app, {O("home/u"), {}, {}, {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"relative HOME is fine when every home is given", app, {O("home/u"), O("/d"), O("/s"), O("/c")}, "",
       "/s/brask-tolva/free", "/c/brask-tolva/free", "/d/home.brask.tolva.free/local-records-v1"},
      {"app data with ..", "/home/a/../b/.local/share/home.brask.tolva.free", {O("/home/u"), {}, {}, {}},
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"app data relative", "share/home.brask.tolva.free", {O("/home/u"), {}, {}, {}},
       "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"data home with ..", app, {O("/home/u"), O("/d/../e"), {}, {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"HOME with ..", app, {O("/home/../u"), {}, {}, {}}, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"a . component is passed over", "/home/u/./share/home.brask.tolva.free", {O("/home/u"), {}, {}, {}}, "",
       "/home/u/.local/state/brask-tolva/free", "/home/u/.cache/brask-tolva/free",
       "/home/u/.local/share/home.brask.tolva.free/local-records-v1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The last argument selects the free channel, which is why the expected state and cache roots
    // end in "free".
    auto layout = channel_layout(c.app_data, c.env, false);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(layout.has_value());
      EXPECT_EQ(layout.error(), c.want_error);
      continue;
    }
    ASSERT_TRUE(layout.has_value()) << layout.error();
    // The path comes back as it was spelled: path comparison is by component, so a "." in the
    // input must still be there.
    EXPECT_EQ(layout->app_data, fs::path(c.app_data));
    EXPECT_EQ(layout->state_root, fs::path(c.want_state_root));
    EXPECT_EQ(layout->cache_root, fs::path(c.want_cache_root));
    // The three working folders hang below the state root, so they move with XDG_STATE_HOME and
    // need no expected values of their own.
    EXPECT_EQ(layout->logs, fs::path(c.want_state_root) / "logs");
    EXPECT_EQ(layout->route_receipts, fs::path(c.want_state_root) / "route-receipts");
    EXPECT_EQ(layout->experiments, fs::path(c.want_state_root) / "experiments");
    EXPECT_EQ(layout->records_store, fs::path(c.want_records_store));
  }
}

// State and cache roots of the two channels are siblings that differ only in the last component,
// and the records stores differ by bundle identifier. The shared folder is the one path that must
// be equal, since both channels compare against the same House pin there.
TEST(ChannelLayout, BothChannelsShareOnlyTheSharedFolder) {
  LayoutEnvironment env{"/home/u", std::nullopt, std::nullopt, std::nullopt};
  auto free = channel_layout("/home/u/.local/share/home.brask.tolva.free", env, false);
  auto lite = channel_layout("/home/u/.local/share/home.brask.tolva.lite", env, true);
  ASSERT_TRUE(free && lite);
  EXPECT_EQ(free->shared, fs::path("/home/u/.local/share/brask-tolva/shared"));
  EXPECT_EQ(free->shared, lite->shared);
  EXPECT_EQ(free->state_root.parent_path(), lite->state_root.parent_path());
  EXPECT_EQ(free->state_root.filename(), "free");
  EXPECT_EQ(lite->state_root.filename(), "lite");
  EXPECT_EQ(free->cache_root.parent_path(), lite->cache_root.parent_path());
  EXPECT_EQ(lite->cache_root.filename(), "lite");
  EXPECT_EQ(lite->records_store, fs::path("/home/u/.local/share/home.brask.tolva.lite/local-records-v1"));
}

// Only the lite program links the lite channel's definition; every other program, this one included, is
// the free channel.
TEST(ChannelLayout, ProgramsWithoutTheLiteDefinitionAreFree) {
  EXPECT_FALSE(build_is_lite());
  EXPECT_EQ(channel_word(build_is_lite()), "free");
  EXPECT_EQ(bundle_identifier(false), "home.brask.tolva.free");
  EXPECT_EQ(bundle_identifier(true), "home.brask.tolva.lite");
}

TEST(ChannelProfile, SortedKnownAnswer) {
  // The serialised text is compared, so the key order and the absence of spaces count as well as
  // the values. The two channels may differ only in app_id and channel.
  EXPECT_EQ(base::compact_json(channel_profile(false)),
            R"({"app_id":"home.brask.tolva.free","authority_writer":"EXISTING_LOCAL_HOUSE","channel":"free",)"
            R"("jev_cloud_enabled":false,"jev_default_mode":"SHADOW","starts_authority_service":false})");
  EXPECT_EQ(base::compact_json(channel_profile(true)),
            R"({"app_id":"home.brask.tolva.lite","authority_writer":"EXISTING_LOCAL_HOUSE","channel":"lite",)"
            R"("jev_cloud_enabled":false,"jev_default_mode":"SHADOW","starts_authority_service":false})");
}

TEST(ChannelLayout, EnsureLayoutDirectoriesCreatesOnlyThePrivateFolders) {
  TempDir dir;
  // This home folder does not exist yet, so the call also has to create the parents above each
  // layout folder.
  LayoutEnvironment env{(dir / "home").string(), std::nullopt, std::nullopt, std::nullopt};
  auto layout = channel_layout(dir / "home/.local/share/home.brask.tolva.free", env, false);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(ensure_layout_directories(*layout));
  // These six are the folders the call must create, and each must end up open to its owner alone.
  for (const auto& path : {layout->state_root, layout->cache_root, layout->logs, layout->route_receipts,
                           layout->experiments, layout->shared}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(mode_of(path), 0700u);
  }
  // The shared folder lies under the same .local/share, so that parent now exists. The absence of
  // these two shows that they were left out, not that their parent was missing.
  EXPECT_FALSE(fs::exists(layout->app_data));
  EXPECT_FALSE(fs::exists(layout->records_store));
  // Run again over the existing folders: nothing changes.
  EXPECT_TRUE(ensure_layout_directories(*layout));
}

TEST(ChannelLayout, EnsureLayoutDirectoriesStopsAtAnOpenStateFolder) {
  TempDir dir;
  LayoutEnvironment env{(dir / "home").string(), std::nullopt, std::nullopt, std::nullopt};
  auto layout = channel_layout(dir / "home/.local/share/home.brask.tolva.free", env, false);
  ASSERT_TRUE(layout);
  // Made beforehand and then opened to group and others, which the call must refuse instead of
  // tightening the mode.
  fs::create_directories(layout->state_root);
  ::chmod(layout->state_root.c_str(), 0755);
  auto result = ensure_layout_directories(*layout);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TWIN_PRIVATE_DIRECTORY_REQUIRED");
  // The cache folder is still absent, which shows that the state folder is handled first and that
  // the first refusal ends the work.
  EXPECT_FALSE(fs::exists(layout->cache_root));
}

// ---------------------------------------------------------------------------------------------------
// Private folders

TEST(RequireAbsolutePath, Cases) {
  // A "." component is allowed but ".." is refused wherever it stands, even at the end as in
  // /a/.., and an empty path counts as not absolute.
  struct Case {
    const char* path;
    bool ok;
  };
  const Case kCases[] = {{"/a/b", true},   {"/", true},       {"/a/./b", true}, {"a/b", false},
                         {"", false},      {"/a/../b", false}, {"/a/..", false}, {"./a", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto result = require_absolute_path(c.path);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), "TWIN_ABSOLUTE_PATH_REQUIRED");
    }
  }
}

// Each case builds one obstacle in its own temporary folder and expects the matching code. The
// obstacle is kept to a single fault where possible, for example a link whose target is a proper
// private folder, so the code can only come from that fault.
TEST(EnsurePrivateDirectory, Refusals) {
  struct Case {
    const char* name;
    // Prepares the folder below `root` and answers the path to check.
    std::function<fs::path(const fs::path& root)> prepare;
    std::string want;
    // Set for the case that gives a folder to another user, because chown to a foreign owner needs
    // root.
    bool needs_root = false;
  };
  const Case kCases[] = {
      {"existing 0755 folder",
       [](const fs::path& root) {
         fs::create_directory(root / "open");
         ::chmod((root / "open").c_str(), 0755);
         return root / "open";
       },
       "TWIN_PRIVATE_DIRECTORY_REQUIRED"},
      {"existing 0710 folder",
       [](const fs::path& root) {
         // Mode 0710 grants the group nothing but search permission, so this shows that a single
         // group bit is enough for a refusal.
         fs::create_directory(root / "g");
         ::chmod((root / "g").c_str(), 0710);
         return root / "g";
       },
       "TWIN_PRIVATE_DIRECTORY_REQUIRED"},
      {"folder itself is a link to a private folder",
       [](const fs::path& root) {
         // The target is private and owned by the caller, so the link itself is the only ground
         // for refusal.
         fs::create_directory(root / "real");
         ::chmod((root / "real").c_str(), 0700);
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link";
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED"},
      {"link in the middle, folder exists",
       [](const fs::path& root) {
         // The final folder is real and private here; the refusal has to come from looking at each
         // component on the way and not just at the last one.
         fs::create_directories(root / "real/inner");
         ::chmod((root / "real").c_str(), 0700);
         ::chmod((root / "real/inner").c_str(), 0700);
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link/inner";
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED"},
      {"link in the middle, folder absent",
       [](const fs::path& root) {
         // Nothing exists below the link, so a check of the final folder alone would find no link
         // at all. The existing parents have to be examined too.
         fs::create_directory(root / "real");
         fs::create_directory_symlink(root / "real", root / "link");
         return root / "link/new/deeper";
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED"},
      {"dangling link as the folder",
       [](const fs::path& root) {
         // A check that follows links would report this path as missing and go on to create it.
         // The link itself must be noticed first.
         fs::create_directory_symlink(root / "nowhere", root / "dangling");
         return root / "dangling";
       },
       "TWIN_SYMLINK_DIRECTORY_REFUSED"},
      {"regular file at the path",
       [](const fs::path& root) {
         write_file(root / "file", "x");
         return root / "file";
       },
       "TWIN_DIRECTORY_REQUIRED"},
      {"regular file as a parent",
       [](const fs::path& root) {
         // Differs from the previous case in the code: a file at the path itself is "not a
         // directory", while a file used as a parent makes the creation fail.
         write_file(root / "file", "x");
         return root / "file/sub";
       },
       "TWIN_DIRECTORY_CREATE_FAILED"},
      {"folder of another user",
       [](const fs::path& root) {
         // The mode is the accepted 0700, so ownership is the only thing wrong with this folder.
         fs::create_directory(root / "theirs");
         ::chmod((root / "theirs").c_str(), 0700);
         EXPECT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
         return root / "theirs";
       },
       "TWIN_PRIVATE_DIRECTORY_REQUIRED", true},
      {"relative path", [](const fs::path&) { return fs::path("relative/dir"); }, "TWIN_ABSOLUTE_PATH_REQUIRED"},
      {"path with ..", [](const fs::path& root) { return root / "a/../b"; }, "TWIN_ABSOLUTE_PATH_REQUIRED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Skips this one case with continue, because GTEST_SKIP would leave the whole test and drop
    // the cases after it.
    if (c.needs_root && ::geteuid() != 0) {
      GTEST_LOG_(INFO) << "skipped without root: " << c.name;
      continue;
    }
    TempDir dir;
    fs::path path = c.prepare(dir.path());
    // Filled only when the path is already a folder. symlink_status does not follow a link in the
    // last position, so for a link, a file or an absent path this stays empty and the mode
    // comparison is left out.
    std::optional<std::uint32_t> mode_before;
    if (fs::is_directory(fs::symlink_status(path))) mode_before = mode_of(path);
    auto result = ensure_private_directory(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
    // A refused folder is left exactly as it was.
    if (mode_before) {
      EXPECT_EQ(mode_of(path), *mode_before);
    }
  }
}

TEST(EnsurePrivateDirectory, CreatesMissingComponentsPrivate) {
  TempDir dir;
  fs::create_directory(dir / "a");
  ::chmod((dir / "a").c_str(), 0700);
  // Two levels are missing, b and c, and both must come out private, not only the last one.
  ASSERT_TRUE(ensure_private_directory(dir / "a/b/c"));
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
  // An existing private folder is accepted again, also spelled with a "." component.
  EXPECT_TRUE(ensure_private_directory(dir / "a/./b/c"));
}

// The mode rule is for the requested folder, not for parents that already exist: a 0755 parent is
// accepted and keeps its mode, while the same mode on the folder itself is refused.
TEST(EnsurePrivateDirectory, ExistingParentWithGroupBitsIsNotChanged) {
  TempDir dir;
  fs::create_directory(dir / "shared-parent");
  ::chmod((dir / "shared-parent").c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(dir / "shared-parent/mine"));
  EXPECT_EQ(mode_of(dir / "shared-parent"), 0755u);
  EXPECT_EQ(mode_of(dir / "shared-parent/mine"), 0700u);
}

// ---------------------------------------------------------------------------------------------------
// File identity helpers

TEST(FileGeneration, WritesAllFieldsWithPermissionBitsOnly) {
  TempDir dir;
  write_file(dir / "f", "hello", 0600);
  // The identity is taken from an open descriptor, so it describes the file that was opened even
  // if the name were later given to another one.
  base::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto identity = base::identity_of(fd.get());
  ASSERT_TRUE(identity);
  // The raw mode still contains the file type: 0100000 for a regular file plus the permission bits
  // 0600.
  EXPECT_EQ(identity->mode, 0100600u);
  base::Json generation = file_generation(*identity);
  // JSON has no octal numbers: 0600 is 6 times 64, which is 384. The regular-file bits seen in
  // identity->mode are gone.
  EXPECT_EQ(generation["mode"], 384);
  EXPECT_EQ(generation["bytes"], 5);
  EXPECT_EQ(generation["links"], 1);
  EXPECT_EQ(generation["owner_uid"], ::geteuid());
  // Collects the keys to compare the full set, so a field that is added or dropped fails here.
  // Each value must be an integer as well.
  std::vector<std::string> keys;
  for (const auto& [key, value] : generation.items()) {
    keys.push_back(key);
    EXPECT_TRUE(base::is_json_integer(value)) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "changed", "changed_ns", "device", "inode", "links", "mode",
                                            "modified", "modified_ns", "owner_uid"}));
  EXPECT_TRUE(generation["changed"].is_number_integer());
  // Read back as an unsigned 64-bit value and compared with the source, so an inode number
  // narrowed on the way into JSON would show up.
  EXPECT_EQ(*base::json_as_u64(generation["inode"]), identity->inode);
}

// The answer is a plain yes or no: a path that cannot be compared gives false, not an error.
TEST(SameFileBytes, Cases) {
  TempDir dir;
  write_file(dir / "f", "content");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    fs::path path;
    std::string bytes;
    bool want;
  };
  // The folder and the missing path are compared with empty text, so neither may pass for an empty
  // file. The link points to a file with equal bytes and must still give false.
  const Case kCases[] = {
      {"equal", dir / "f", "content", true},
      {"different bytes, same size", dir / "f", "CONTENT", false},
      {"shorter", dir / "f", "conten", false},
      {"longer", dir / "f", "content!", false},
      {"link to an equal file", dir / "link", "content", false},
      {"folder", dir / "folder", "", false},
      {"missing", dir / "missing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_file_bytes(c.path, c.bytes), c.want);
  }
}

TEST(IsLowerHexDigest, Cases) {
  const std::string lower(64, 'a');
  struct Case {
    const char* name;
    base::Json value;
    bool want;
  };
  // The accepted value has 32 zeros and 32 letters f, the two ends of the hex range, for 64
  // characters in total. The function takes a JSON value, so a number or null is simply false and
  // callers need no type check first.
  const Case kCases[] = {
      {"64 lower-case", base::Json(std::string(32, '0') + std::string(32, 'f')), true},
      {"upper-case", base::Json(std::string(64, 'A')), false},
      {"63 characters", base::Json(std::string(63, 'a')), false},
      {"65 characters", base::Json(std::string(65, 'a')), false},
      {"letter g", base::Json(std::string(63, 'a') + "g"), false},
      {"a number", base::Json(7), false},
      {"null", base::Json(nullptr), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_lower_hex_digest(c.value), c.want);
  }
}

// ---------------------------------------------------------------------------------------------------
// House authority pin

const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds the exact bytes a new pin must contain: compact JSON with the keys in alphabetical order
// and no newline at the end. The arguments are inserted without escaping, so they must not contain
// quotes or backslashes.
std::string pin_text(const std::string& house_id, const std::string& fingerprint) {
  return R"({"fingerprint":")" + fingerprint + R"(","house_id":")" + house_id +
         R"(","schema":"TOLVA_TWIN_LOCAL_AUTHORITY_PIN_V1","url":"http://127.0.0.1:7433"})";
}

TEST(HouseKeyFingerprint, KnownAnswer) {
  // This is the published SHA-256 test value for the text "abc", written in lower-case hex.
  EXPECT_EQ(house_key_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The text is hashed as stored, base64 and all, not decoded.
  EXPECT_EQ(house_key_fingerprint("YWJj"), "35d95694d3f160215db293c7899daa5907837838fb4b8119ed713e32446c1266");
}

// The first call creates the folder and the pin; a second call with the same House must succeed
// without touching the file.
TEST(AuthorityPin, CreatesThePinOnce) {
  TempDir dir;
  // None of these three levels exists yet, so pinning has to create the private folder before it
  // can write.
  const fs::path shared = dir / "data/brask-tolva/shared";
  ASSERT_TRUE(pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", kFingerprint));
  const fs::path pin = shared / "house-authority-v1.json";
  EXPECT_EQ(read_file(pin), pin_text("house-1", kFingerprint));
  EXPECT_EQ(mode_of(pin), 0600u);
  EXPECT_EQ(mode_of(shared), 0700u);
  // Only the pin is left in the folder: the temporary file is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"house-authority-v1.json"});

  // The same inode shows that the file was not replaced by a new one, and the same modification
  // time shows that it was not written again. Comparing the content alone would miss a rewrite
  // with equal bytes.
  struct ::stat before {};
  ASSERT_EQ(::stat(pin.c_str(), &before), 0);
  ASSERT_TRUE(pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", kFingerprint));
  struct ::stat after {};
  ASSERT_EQ(::stat(pin.c_str(), &after), 0);
  EXPECT_EQ(read_file(pin), pin_text("house-1", kFingerprint));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST(AuthorityPin, RefusedArguments) {
  struct Case {
    const char* name;
    std::string url;
    std::string house_id;
    std::string fingerprint;
    std::string want;
  };
  // The address is checked as text, so even localhost or a trailing slash is refused. The identity
  // limits are tested one step outside: 257 bytes of House id, and 63 digits of fingerprint, made
  // by cutting the first digit off.
  const Case kCases[] = {
      {"trailing slash", "http://127.0.0.1:7433/", "h", kFingerprint, "TWIN_LOCAL_HOUSE_REQUIRED"},
      {"host name", "http://localhost:7433", "h", kFingerprint, "TWIN_LOCAL_HOUSE_REQUIRED"},
      {"https", "https://127.0.0.1:7433", "h", kFingerprint, "TWIN_LOCAL_HOUSE_REQUIRED"},
      {"empty House id", "http://127.0.0.1:7433", "", kFingerprint, "TWIN_HOUSE_IDENTITY_REQUIRED"},
      {"257-byte House id", "http://127.0.0.1:7433", std::string(257, 'h'), kFingerprint,
       "TWIN_HOUSE_IDENTITY_REQUIRED"},
      {"63-digit fingerprint", "http://127.0.0.1:7433", "h", kFingerprint.substr(1), "TWIN_HOUSE_IDENTITY_REQUIRED"},
      {"fingerprint with g", "http://127.0.0.1:7433", "h", std::string(63, 'a') + "g",
       "TWIN_HOUSE_IDENTITY_REQUIRED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The shared folder is deliberately not created, so its absence afterwards proves that the
    // arguments are checked before any folder is made.
    TempDir dir;
    auto result = pin_local_house_authority(dir / "shared", c.url, c.house_id, c.fingerprint);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    // Refused before anything is created.
    EXPECT_FALSE(fs::exists(dir / "shared"));
  }
}

TEST(AuthorityPin, AcceptedIdentities) {
  TempDir dir;
  // 256 bytes is the longest House id accepted; the refusal table covers 257.
  EXPECT_TRUE(pin_local_house_authority(dir / "a", "http://127.0.0.1:7433", std::string(256, 'h'), kFingerprint));
  // An upper-case fingerprint is accepted as an argument, so this check is looser than
  // is_lower_hex_digest. It is not converted to lower case for the comparison, as the mismatch
  // below shows.
  std::string upper = kFingerprint;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(pin_local_house_authority(dir / "b", "http://127.0.0.1:7433", "h", upper));
  // Pinned with lower case, the same key in upper case is another House.
  auto mixed = pin_local_house_authority(dir / "c", "http://127.0.0.1:7433", "h", kFingerprint);
  ASSERT_TRUE(mixed);
  auto again = pin_local_house_authority(dir / "c", "http://127.0.0.1:7433", "h", upper);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "TWIN_SHARED_AUTHORITY_MISMATCH");
}

// The pin is already there when the call comes, and each case varies its content or its file
// attributes. The call must either accept the file as it is or refuse it, and in neither case
// repair it.
TEST(AuthorityPin, ExistingPinCases) {
  struct Case {
    const char* name;
    // Prepares the shared folder (already private) and its pin.
    std::function<void(const fs::path& shared)> prepare;
    std::string want;  // empty: success
  };
  // The codes separate three stages: UNSAFE for the file itself, such as its mode, links, size or
  // type; INVALID for text that is not one complete JSON value; MISMATCH for valid JSON that is
  // not exactly this House.
  const Case kCases[] = {
      {"same House written with other spacing and order",
       [](const fs::path& shared) {
         // The comparison is by JSON value and not by bytes, so other key order, spacing and
         // surrounding white space still count as the same pin.
         write_file(shared / "house-authority-v1.json",
                    "\n {\"url\": \"http://127.0.0.1:7433\", \"schema\": \"TOLVA_TWIN_LOCAL_AUTHORITY_PIN_V1\",\n"
                    "  \"house_id\": \"house-1\", \"fingerprint\": \"" + kFingerprint + "\"}\n\t");
       },
       ""},
      {"other House id",
       [](const fs::path& shared) { write_file(shared / "house-authority-v1.json", pin_text("house-2", kFingerprint)); },
       "TWIN_SHARED_AUTHORITY_MISMATCH"},
      {"other fingerprint",
       [](const fs::path& shared) {
         write_file(shared / "house-authority-v1.json", pin_text("house-1", std::string(64, 'e')));
       },
       "TWIN_SHARED_AUTHORITY_MISMATCH"},
      {"extra member",
       [](const fs::path& shared) {
         std::string text = pin_text("house-1", kFingerprint);
         // Position 1 is just after the opening brace, so the result is valid JSON whose four
         // expected members are all correct. The additional member alone must cause the mismatch.
         text.insert(1, R"("extra":1,)");
         write_file(shared / "house-authority-v1.json", text);
       },
       "TWIN_SHARED_AUTHORITY_MISMATCH"},
      {"top-level array",
       [](const fs::path& shared) { write_file(shared / "house-authority-v1.json", "[1]"); },
       "TWIN_SHARED_AUTHORITY_MISMATCH"},
      {"mode 0644",
       [](const fs::path& shared) {
         write_file(shared / "house-authority-v1.json", pin_text("house-1", kFingerprint), 0644);
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"symbolic link to a good pin",
       [](const fs::path& shared) {
         // The target is a good pin in the same private folder, so only the link can be the reason
         // for refusal.
         write_file(shared / "elsewhere.json", pin_text("house-1", kFingerprint));
         fs::create_symlink(shared / "elsewhere.json", shared / "house-authority-v1.json");
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"second hard link",
       [](const fs::path& shared) {
         write_file(shared / "house-authority-v1.json", pin_text("house-1", kFingerprint));
         // The second name raises the link count to 2. The content and mode are untouched, so the
         // count alone must be enough to refuse.
         fs::create_hard_link(shared / "house-authority-v1.json", shared / "copy.json");
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"4097 bytes",
       [](const fs::path& shared) {
         std::string text = pin_text("house-1", kFingerprint);
         // Padding with spaces keeps the JSON valid and equal to the right pin, so only the size
         // can cause the refusal. Together with the 4096-byte case this fixes the limit at exactly
         // 4096 bytes.
         text.append(4097 - text.size(), ' ');
         write_file(shared / "house-authority-v1.json", text);
       },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"4096 bytes of the same pin with trailing space",
       [](const fs::path& shared) {
         std::string text = pin_text("house-1", kFingerprint);
         text.append(4096 - text.size(), ' ');
         write_file(shared / "house-authority-v1.json", text);
       },
       ""},
      {"a folder in its place",
       [](const fs::path& shared) { fs::create_directory(shared / "house-authority-v1.json"); },
       "TWIN_AUTHORITY_PIN_UNSAFE"},
      {"truncated by a crashed writer",
       [](const fs::path& shared) {
         // The first 40 characters end inside the fingerprint, after 24 of its 64 digits, so the
         // text does not parse. A half-written pin must be reported as invalid and not as another
         // House.
         write_file(shared / "house-authority-v1.json", pin_text("house-1", kFingerprint).substr(0, 40));
       },
       "TWIN_AUTHORITY_PIN_INVALID"},
      {"empty file",
       [](const fs::path& shared) { write_file(shared / "house-authority-v1.json", ""); },
       "TWIN_AUTHORITY_PIN_INVALID"},
      {"two values",
       [](const fs::path& shared) {
         // A complete, correct pin followed by a second value: the parser must read to the end of
         // the file and not stop after the first object.
         write_file(shared / "house-authority-v1.json", pin_text("house-1", kFingerprint) + " {}");
       },
       "TWIN_AUTHORITY_PIN_INVALID"},
      {"a temporary file left by a crash does not block pinning",
       [](const fs::path& shared) { write_file(shared / ".house-authority-v1.0123.tmp", "{\"fing"); },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 0700);
    c.prepare(shared);
    // Stays empty when there is no regular file under the pin's name, as for the link and the
    // folder, and also when the file has no bytes. The comparison at the end is skipped in those
    // cases.
    std::string before;
    if (fs::is_regular_file(fs::symlink_status(shared / "house-authority-v1.json"))) {
      before = read_file(shared / "house-authority-v1.json");
    }
    auto result = pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", kFingerprint);
    // The error text on the success branch is only evaluated when the expectation fails, because
    // googletest streams the message in the failing case alone. Reading error() there is therefore
    // fine for a successful result.
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.want);
    }
    // An existing pin is never rewritten.
    if (!before.empty()) {
      EXPECT_EQ(read_file(shared / "house-authority-v1.json"), before);
    }
  }
}

TEST(AuthorityPin, PinOfAnotherUserIsUnsafe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  TempDir dir;
  const fs::path shared = dir / "shared";
  // A good pin is made first and then given to another owner, so content, mode and folder are
  // right and only the owner differs at the second call.
  ASSERT_TRUE(pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", kFingerprint));
  ASSERT_EQ(::chown((shared / "house-authority-v1.json").c_str(), 65534, 65534), 0);
  auto result = pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-1", kFingerprint);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TWIN_AUTHORITY_PIN_UNSAFE");
}

TEST(AuthorityPin, SharedFolderMustBePrivate) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // The folder is tested before anything is written into it: an existing 0755 folder stops the
  // call, and no pin appears there.
  auto result = pin_local_house_authority(dir / "shared", "http://127.0.0.1:7433", "house-1", kFingerprint);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TWIN_PRIVATE_DIRECTORY_REQUIRED");
  EXPECT_FALSE(fs::exists(dir / "shared/house-authority-v1.json"));
}

// Several processes pin different Houses at the same moment: the folder lock lets exactly one write,
// and every other one compares against that complete pin.
TEST(AuthorityPin, ConcurrentProcessesLeaveExactlyOneValidPin) {
  // Each child pins a different House id, so two successes in one round would mean that one pin
  // had overwritten or ignored another.
  constexpr int kProcesses = 8;
  // A race may not show itself in a single attempt, so the whole contest is repeated, each round
  // in a new folder.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path shared = dir / "shared";
    // Used only as a starting signal; no byte is ever written to it. A read returns once the last
    // write end is closed, so each child must close its own inherited copy first, or the children
    // would wait on each other forever.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::tolva::testing::fork_single_threaded();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte = 0;
        // Every child starts only when the parent closes the gate, so they race for real.
        (void)::read(gate[0], &byte, 1);
        auto result = pin_local_house_authority(shared, "http://127.0.0.1:7433", "house-" + std::to_string(i),
                                                kFingerprint);
        // The exit status carries the outcome to the parent: 0 for pinned, 1 for the expected
        // mismatch, 2 for any other error. The child leaves through _exit, so no destructors run
        // there, including that of its copy of dir, which the parent still needs.
        int code = 2;
        if (result) code = 0;
        else if (result.error() == "TWIN_SHARED_AUTHORITY_MISMATCH") code = 1;
        ::_exit(code);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < kProcesses; ++i) {
      int status = 0;
      // The children are collected by pid in the order they were started; one that finished
      // earlier keeps its status until it is waited for.
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      ASSERT_TRUE(WIFEXITED(status));
      // A loser must see a complete pin of another House. An invalid, unsafe or otherwise failing
      // result gives 2 and means that a child met the pin or the folder in an unfinished state.
      EXPECT_NE(WEXITSTATUS(status), 2) << "process " << i;
      if (WEXITSTATUS(status) == 0) {
        ++winners;
        winner = i;
      }
    }
    // Fatal because winner is used next: without a winner it would still be -1, and the content
    // check would look for a House that no child used.
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(read_file(shared / "house-authority-v1.json"), pin_text("house-" + std::to_string(winner), kFingerprint));
    // The losers must leave nothing behind either: after eight attempts the folder holds the pin
    // and no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"house-authority-v1.json"});
  }
}

}  // namespace
}  // namespace tolva
