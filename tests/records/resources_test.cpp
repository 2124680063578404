/*
 * Checks how a resource folder is verified against its manifest and how the Python runtime inside
 * it is found, using real files in a temporary folder. The fixture lays out a valid folder; a test
 * then disturbs the disk or the manifest and compares the error code, an empty wanted code meaning
 * success. Where a change must be noticed, the manifest is taken first, or it would describe the
 * changed folder as correct. Tables that change the folder rebuild it for every case, so nothing
 * is left over from the case before.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "src/base/clock.hpp"
#include "src/base/kept_digests.hpp"
#include "src/records/records_resources.hpp"
#include "tests/records/records_fixtures.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/shared_mapping.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using records::RecordsResourceManifest;
using records::resolve_records_python;
using records::verify_records_resources;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;

// A small resource folder: a script, an empty file, a contract under contracts/ and a fake runtime.
class ResourceFolder : public ::testing::Test {
 protected:
  // Table tests also call this by hand after deleting resources_, so it must build everything from
  // nothing and may not rely on running once per test.
  void SetUp() override {
    fs::create_directories(root() / "contracts");
    fs::create_directories(root() / "vendor/python-runtime/bin");
    // Only folders exist at this point. The umask decides the mode create_directories leaves, and
    // a group-writable folder would be refused, so the modes are set outright. The iterator does
    // not yield resources_ itself, hence the separate chmod below.
    for (const auto& entry : fs::recursive_directory_iterator(resources_)) ::chmod(entry.path().c_str(), 0755);
    ::chmod(resources_.c_str(), 0755);
    write_file(root() / "records_store.py", "print('{}')\n", 0644);
    write_file(root() / "py.typed", "", 0644);
    write_file(root() / "contracts/schema.json", "{}\n", 0644);
    write_file(root() / "vendor/python-runtime/bin/python3.12", "#!/bin/sh\n", 0755);
  }
  fs::path root() const { return resources_ / "local-records"; }

  // Must stay above resources_, whose initializer reads it: members are initialized in declaration
  // order.
  TempDir dir_;
  fs::path resources_ = dir_ / "resources";
};

TEST_F(ResourceFolder, VerificationCases) {
  struct Case {
    const char* name;
    // Changes the folder after the manifest was taken, or the manifest itself.
    std::function<void(const fs::path& root, RecordsResourceManifest& manifest)> change;
    std::string want;
    bool needs_root = false;
  };
  // Replaces the first match only. ASSERT_NE returns from the lambda alone, so a text that is not
  // found marks the test as failed but lets the case run on with the manifest unedited.
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // Text that is not strict JSON or disagrees with required_paths is a manifest error, while a
  // readable document with another version or an incomplete mark makes the component unavailable.
  // Version 1.0 counts as another version, so the form of the number matters and not just its
  // value. On disk, an unlisted name or a link is an extra entry, and wrong modes, owners or link
  // counts are custody errors.
  const Case kCases[] = {
      {"as taken", [](const fs::path&, RecordsResourceManifest&) {}, ""},
      {"manifest is not JSON", [](const fs::path&, RecordsResourceManifest& m) { m.document = "{"; },
       "TWIN_TYPED_RESOURCE_MANIFEST_INVALID"},
      {"manifest with a duplicate member",
       [&](const fs::path&, RecordsResourceManifest& m) { replace(m.document, "\"version\": 1", "\"version\": 1, \"version\": 1"); },
       "TWIN_TYPED_RESOURCE_MANIFEST_INVALID"},
      {"version 2", [&](const fs::path&, RecordsResourceManifest& m) { replace(m.document, "\"version\": 1", "\"version\": 2"); },
       "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE"},
      {"version 1.0", [&](const fs::path&, RecordsResourceManifest& m) { replace(m.document, "\"version\": 1", "\"version\": 1.0"); },
       "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE"},
      {"not complete", [&](const fs::path&, RecordsResourceManifest& m) { replace(m.document, "\"complete\": true", "\"complete\": false"); },
       "TWIN_TYPED_RECORDS_COMPONENT_UNAVAILABLE"},
      {"a required path the manifest lacks",
       [](const fs::path&, RecordsResourceManifest& m) { m.required_paths.back() = "vendor/other"; },
       "TWIN_TYPED_RESOURCE_MANIFEST_INVALID"},
      {"one required path fewer than the manifest's files",
       [](const fs::path&, RecordsResourceManifest& m) { m.required_paths.pop_back(); },
       "TWIN_TYPED_RESOURCE_MANIFEST_INVALID"},
      {"extra file", [](const fs::path& root, RecordsResourceManifest&) { write_file(root / "x.txt", "", 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"extra nested folder",
       [](const fs::path& root, RecordsResourceManifest&) { fs::create_directory(root / "contracts/more"); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"symbolic link in place of a listed file",
       [](const fs::path& root, RecordsResourceManifest&) {
         // The name must be free before the link can take it. The relative target is a regular
         // file beside the link, so the refusal is for the link and not for a dangling target.
         fs::remove(root / "py.typed");
         fs::create_symlink("records_store.py", root / "py.typed");
       },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"named pipe", [](const fs::path& root, RecordsResourceManifest&) { ::mkfifo((root / "pipe").c_str(), 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"entry name that is not UTF-8",
       [](const fs::path& root, RecordsResourceManifest&) { write_file(root / "bad\xff", "", 0644); },
       "TWIN_TYPED_RESOURCE_EXTRA_ENTRY"},
      {"missing listed file", [](const fs::path& root, RecordsResourceManifest&) { fs::remove(root / "py.typed"); },
       "TWIN_TYPED_RESOURCE_UNAVAILABLE"},
      {"listed file mode 0664",
       [](const fs::path& root, RecordsResourceManifest&) { ::chmod((root / "contracts/schema.json").c_str(), 0664); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"runtime mode 0775",
       [](const fs::path& root, RecordsResourceManifest&) {
         ::chmod((root / "vendor/python-runtime/bin/python3.12").c_str(), 0775);
       },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"second hard link",
       [](const fs::path& root, RecordsResourceManifest&) {
         // The second name lies beside local-records, not in it, so it is no extra entry there.
         // What is refused is the link count of 2 on records_store.py.
         fs::create_hard_link(root / "records_store.py", root.parent_path() / "outside.py");
       },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"group-writable folder",
       [](const fs::path& root, RecordsResourceManifest&) { ::chmod((root / "contracts").c_str(), 0775); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"other-writable root folder",
       [](const fs::path& root, RecordsResourceManifest&) { ::chmod(root.c_str(), 0757); },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID"},
      {"file of another user",
       [](const fs::path& root, RecordsResourceManifest&) {
         EXPECT_EQ(::chown((root / "py.typed").c_str(), 65534, 65534), 0);
       },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID", true},
      {"folder of another user",
       [](const fs::path& root, RecordsResourceManifest&) {
         EXPECT_EQ(::chown((root / "contracts").c_str(), 65534, 65534), 0);
       },
       "TWIN_TYPED_RESOURCE_CUSTODY_INVALID", true},
      {"same size, other bytes",
       [](const fs::path& root, RecordsResourceManifest&) { write_file(root / "contracts/schema.json", "[]\n", 0644); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"manifest digest in upper case",
       [](const fs::path&, RecordsResourceManifest& m) {
         // The searched text is 11 characters long, so `at` lands on the first of the 64 digest
         // characters. Upper-case letters still spell the same digest, yet the case wants a
         // refusal: digests are compared as exact text.
         auto at = m.document.find("\"sha256\": \"") + 11;
         for (std::size_t i = at; i < at + 64; ++i) m.document[i] = static_cast<char>(std::toupper(m.document[i]));
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // SetUp only adds and overwrites, so without this removal the x.txt or the pipe of an earlier
    // case would be refused as an extra entry in the next.
    fs::remove_all(resources_);
    fs::remove(dir_ / "outside.py");
    SetUp();
    auto manifest = testing::manifest_of(resources_);
    c.change(root(), *manifest);
    auto result = verify_records_resources(resources_, *manifest);
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
  }
}

// The status-change time of `path` in nanoseconds.
std::int64_t changed_ns(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The LL factor keeps the sum in 64 bits: 2 s and 5 ns become 2,000,000,005.
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// Any change of the bytes is refused on the next verification. The clock stands well after the folder was
// written, so every file counts as settled; the files are the test's own, so none of them is out of its
// reach and every verification hashes them all again.
TEST_F(ResourceFolder, KeptDigestsNeverHideAChangedByte) {
  const std::string runtime = "vendor/python-runtime/bin/python3.12";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> change;
    std::string want;
  };
  // The changed text has the same 10 bytes of length as the original, so the size never gives a
  // change away. The last case moves the file's times but not its content and must pass: the bytes
  // decide.
  const Case kCases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"a byte changed in place", [](const fs::path& f) { write_file(f, "#!/bin/Sh\n", 0755); },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"a byte changed, modification time set back",
       [](const fs::path& f) {
         struct stat st{};
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         write_file(f, "#!/bin/Sh\n", 0755);
         // utimensat takes the access time first, then the modification time. Both were read
         // before the write; the status-change time cannot be set this way and still moves.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"replaced by a changed copy",
       [](const fs::path& f) {
         // Renaming a finished copy over the original puts a new inode under the path, and the
         // spare name is gone before the verification could find it as an extra entry.
         write_file(f.string() + ".new", "#!/bin/Sh\n", 0755);
         fs::rename(f.string() + ".new", f);
       },
       "TWIN_TYPED_RESOURCE_BYTES_CHANGED"},
      {"the same bytes written again", [](const fs::path& f) { write_file(f, "#!/bin/sh\n", 0755); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(resources_);
    SetUp();
    auto manifest = testing::manifest_of(resources_);
    base::FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
    base::KeptDigests<base::PinDigest> kept(later);

    ASSERT_TRUE(verify_records_resources(resources_, *manifest, kept));
    const auto hashed = kept.computed();
    // With the four files of SetUp the count is 4 here and must be 8 after the second
    // verification; staying at 4 would mean that digests were reused.
    EXPECT_EQ(hashed, manifest->required_paths.size());
    ASSERT_TRUE(verify_records_resources(resources_, *manifest, kept));
    EXPECT_EQ(kept.computed(), 2 * hashed) << "a file the user can change was taken as kept";

    // A change lands in a later tick of the file system's clock than the kept generation.
    const fs::path file = root() / runtime;
    const std::int64_t kept_changed = changed_ns(file);
    // Lies outside resources_, where it cannot become an extra entry, and is rewritten until its
    // status-change time passes the runtime's. Without the wait, the change could carry the same
    // time as the file already verified.
    const fs::path probe = dir_ / "probe";
    ASSERT_TRUE(testing::eventually([&] {
      write_file(probe, "x");
      return changed_ns(probe) > kept_changed;
    }));
    c.change(file);
    auto result = verify_records_resources(resources_, *manifest, kept);
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
  }
}

// The fault this catches: a digest reused for a file the user can write, after a write through a shared
// mapping that moved neither of the file's times. The clock stands well after the folder was written, so
// without the reach rule the script's digest would be kept after the first verification.
TEST_F(ResourceFolder, AWriteThroughASharedMappingIsSeenByTheNextVerification) {
  auto manifest = testing::manifest_of(resources_);
  base::FakeClock later(std::chrono::system_clock::now() + std::chrono::hours(1));
  base::KeptDigests<base::PinDigest> kept(later);
  testing::DirtySharedMapping script(root() / "records_store.py");
  ASSERT_TRUE(verify_records_resources(resources_, *manifest, kept));
  // Turns "print" into "Print" between two verifications that share one keeper. The size stays the
  // same, so only hashing the script again can show the change.
  script.write(0, 'P');
  auto result = verify_records_resources(resources_, *manifest, kept);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "TWIN_TYPED_RESOURCE_BYTES_CHANGED");
}

// The runtime passes with 2,101,248 bytes, while records_store.py passes with 2,097,152 and fails
// with 2,097,153. The manifest is taken again after each write so that it describes the new bytes,
// which leaves the size as the ground for refusal.
TEST_F(ResourceFolder, SizeLimitsDependOnWhereTheFileLies) {
  write_file(root() / "vendor/python-runtime/bin/python3.12", std::string(kTwoMiB + 4096, 'p'), 0755);
  auto manifest = testing::manifest_of(resources_);
  EXPECT_TRUE(verify_records_resources(resources_, *manifest));

  write_file(root() / "records_store.py", std::string(kTwoMiB, 's'), 0644);
  manifest = testing::manifest_of(resources_);
  EXPECT_TRUE(verify_records_resources(resources_, *manifest));

  write_file(root() / "records_store.py", std::string(kTwoMiB + 1, 's'), 0644);
  manifest = testing::manifest_of(resources_);
  auto result = verify_records_resources(resources_, *manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TWIN_TYPED_RESOURCE_CUSTODY_INVALID");
}

TEST_F(ResourceFolder, MachOImageWithoutSignatureCannotBeDigested) {
  // The 64-bit Mach-O magic with one load command and nothing else: no executable digest exists.
  std::string image("\xcf\xfa\xed\xfe", 4);
  image.append(12, '\0');
  // The length is needed because the literal holds zero bytes: without it, append would stop after
  // the first byte. All pieces together make 4 + 12 + 8 + 8 + 8 = 40 bytes.
  image.append("\x01\x00\x00\x00\x08\x00\x00\x00", 8);
  image.append(8, '\0');
  image.append("\x01\x00\x00\x00\x08\x00\x00\x00", 8);
  // Written before the manifest is taken and not touched again, so the code for changed bytes does
  // not come from an edit here. The .json name and mode 0644 do not exempt the file: its content
  // decides how it is digested.
  write_file(root() / "contracts/schema.json", image, 0644);
  auto manifest = testing::manifest_of(resources_);
  auto result = verify_records_resources(resources_, *manifest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "TWIN_TYPED_RESOURCE_BYTES_CHANGED");
}

TEST_F(ResourceFolder, ResourcePathForms) {
  auto manifest = testing::manifest_of(resources_);
  struct Case {
    const char* name;
    fs::path resources;
    std::string want;
  };
  // The first two paths lead to the existing folder and keep their dots when joined, so their
  // spelling is what is refused. A well-formed path that leads nowhere gets the other code.
  const Case kCases[] = {
      {"with ..", dir_ / "resources/../resources", "TWIN_TYPED_CHANNEL_PATH_INVALID"},
      {"with .", dir_ / "./resources", "TWIN_TYPED_CHANNEL_PATH_INVALID"},
      {"relative", "resources", "TWIN_TYPED_CHANNEL_PATH_INVALID"},
      {"missing", dir_ / "nowhere", "TWIN_TYPED_RESOURCE_UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = verify_records_resources(c.resources, *manifest);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
  }
  // A link on the way to the folder is refused too.
  fs::create_directory_symlink(resources_, dir_ / "linked");
  // The link leads to the very folder the manifest describes, so the link is the ground for
  // refusal. It is reported like a missing folder, not like a malformed path.
  auto linked = verify_records_resources(dir_ / "linked", *manifest);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "TWIN_TYPED_RESOURCE_UNAVAILABLE");
}

TEST_F(ResourceFolder, ResolvePythonCases) {
  const fs::path python = root() / "vendor/python-runtime/bin/python3.12";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // No single mode is required: 0755 and 0700 pass, 0644 fails for want of an execute bit and 0775
  // for its group write bit. The folder around the runtime counts too, as 0757 on bin/ is refused
  // with the file itself untouched.
  const Case kCases[] = {
      {"as laid out", [] {}, ""},
      {"missing", [&] { fs::remove(python); }, "TWIN_TYPED_PYTHON_UNAVAILABLE"},
      {"group-writable", [&] { ::chmod(python.c_str(), 0775); }, "TWIN_TYPED_PYTHON_CUSTODY_INVALID"},
      {"not executable", [&] { ::chmod(python.c_str(), 0644); }, "TWIN_TYPED_PYTHON_CUSTODY_INVALID"},
      {"owner-executable only", [&] { ::chmod(python.c_str(), 0700); }, ""},
      {"a folder", [&] {
         fs::remove(python);
         fs::create_directory(python);
       }, "TWIN_TYPED_PYTHON_CUSTODY_INVALID"},
      {"folder writable by others", [&] { ::chmod(python.parent_path().c_str(), 0757); },
       "TWIN_TYPED_PYTHON_CUSTODY_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(resources_);
    SetUp();
    c.change();
    auto result = resolve_records_python(resources_);
    if (c.want.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, python);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.want);
    }
  }
}

TEST_F(ResourceFolder, ResolvePythonFollowsLinksToTheirTarget) {
  const fs::path python = root() / "vendor/python-runtime/bin/python3.12";
  fs::create_directories(dir_ / "runtime");
  ::chmod((dir_ / "runtime").c_str(), 0755);
  write_file(dir_ / "runtime/python", "#!/bin/sh\n", 0755);
  fs::remove(python);
  fs::create_symlink(dir_ / "runtime/python", python);
  auto result = resolve_records_python(resources_);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, dir_ / "runtime/python");
  // The target's folder is the one judged.
  ::chmod((dir_ / "runtime").c_str(), 0775);
  // The file and bin/ still have mode 0755, so the 0775 on the target's folder alone turns the
  // earlier success into a refusal.
  auto loose = resolve_records_python(resources_);
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error(), "TWIN_TYPED_PYTHON_CUSTODY_INVALID");
}

}  // namespace
}  // namespace tolva
