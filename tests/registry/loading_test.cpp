/*
 * Checks load_manifest, which reads a module's module.json, compares it with the catalogue and
 * verifies the files it lists. Most tests build a valid module, open a Registry, and then edit the
 * folder, so that the fault is met by the load and not by the opening. The expected answer is an
 * error string, with an empty one for success, and the tables fix which error wins when a folder
 * has several faults. Two tests load repeatedly through one registry, to show that an earlier
 * success does not hide a later change to a file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "src/constellation/custody.hpp"
#include "src/constellation/loading.hpp"
#include "src/constellation/manifest.hpp"
#include "src/constellation/module_registry.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/shared_mapping.hpp"

namespace tolva::constellation {
namespace {

namespace fs = std::filesystem;
using testing::canonical;
using testing::ModuleSpec;
using testing::write_file;

// Supplies one module, tolva.notes, and a load helper that turns the result into a string. Tests
// that loop over cases call SetUp again themselves.
class ManifestLoading : public testing::CatalogueFixture {
 protected:
  ModuleSpec spec() const {
    ModuleSpec s("tolva.notes", "2.0.1");
    // The upper-case name is there for its place in the order: B is byte 0x42 and p is 0x70, so
    // B.js comes before everything under payload.
    s.files = {{"payload/a.js", "a"}, {"payload/b.css", "b"}, {"B.js", "upper"}};
    s.ui = {"payload/a.js"};
    return s;
  }
  fs::path folder() const { return catalogue() / "tolva.notes"; }

  // Gives an empty string for success and the error otherwise, so a table of cases can hold both
  // outcomes in one field.
  std::string load(Registry& registry, std::string_view id = "tolva.notes") {
    auto manifest = load_manifest(registry, id);
    return manifest ? "" : manifest.error();
  }
};

TEST_F(ManifestLoading, VerifiedManifestLoads) {
  Json written = build({spec()}).front();
  Registry registry = open_registry();
  auto manifest = load_manifest(registry, "tolva.notes");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->module_version, "2.0.1");
  auto rendered = manifest_value(*manifest);
  ASSERT_TRUE(rendered);
  // Reading the manifest and rendering it back must give the JSON that build wrote, so no field is
  // lost or altered on the way.
  EXPECT_TRUE(base::json_equal(*rendered, written));
}

// The fault this catches: a module file's digest reused after a write through a shared mapping that moved
// neither of the file's times. The file is the test's own, so it is within the user's reach; it is left
// to settle first, so that without the reach rule its digest would be kept after the first load.
TEST_F(ManifestLoading, AWriteThroughASharedMappingIsSeenByTheNextLoad) {
  build({spec()});
  Registry registry = open_registry();
  const fs::path file = folder() / "payload/a.js";
  // Made before the wait, so that the age measured below counts from after the mapping was set up.
  testing::DirtySharedMapping mapping(file);
  ASSERT_TRUE(tolva::testing::eventually(
      [&] {
        // Waits until the change time is at least three whole seconds old: a file changed at
        // second 100 passes at second 103. The limit of ten seconds leaves room for that.
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && std::time(nullptr) - st.st_ctim.tv_sec >= 3;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(load(registry), "");
  // The file is the single byte a, so this changes its content and keeps its size at 1.
  mapping.write(0, 'z');
  EXPECT_EQ(load(registry), "MODULE_FILE_HASH_MISMATCH");
}

// Bytes that verified once stand in for a hash only while the file holds exactly them: each step edits a
// file the earlier loads verified, and the next load of the same registry answers what the file holds now.
// The edits keep the size and set the modification time back, so neither of them can tell the change.
TEST_F(ManifestLoading, VerifiedFilesEditedLaterAreJudgedByTheirBytes) {
  // 614,400 bytes, against one byte for payload/a.js, so that the steps below cover both a small
  // and a large file.
  const std::string large(600 * 1024, 'L');
  ModuleSpec s = spec();
  s.files.emplace("payload/big.js", large);
  build({s});
  Registry registry = open_registry();
  auto rewrite = [&](const char* relative, const std::string& bytes) {
    const fs::path file = folder() / relative;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    write_file(file, bytes, 0644);
    // Both times were read before the write and are put back after it. The change time cannot be
    // set this way; utimensat itself moves it to the present.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  std::string last_byte_changed = large;
  last_byte_changed.back() = 'M';
  std::string first_byte_changed = large;
  first_byte_changed.front() = 'M';
  struct Step {
    const char* name;
    const char* file;
    std::string bytes;
    std::string want;
  };
  // The steps build on one another and their order matters: a restoring step proves that a refusal
  // is not remembered, and it returns the folder to a good state for the next edit. The longer and
  // shorter files have 614,401 and 614,399 bytes, so these two do change the size.
  const Step kSteps[] = {
      {"a small file, one byte changed", "payload/a.js", "z", "MODULE_FILE_HASH_MISMATCH"},
      {"the small file restored", "payload/a.js", "a", ""},
      {"a large file, its last byte changed", "payload/big.js", last_byte_changed, "MODULE_FILE_HASH_MISMATCH"},
      {"the large file restored", "payload/big.js", large, ""},
      {"the large file, its first byte changed", "payload/big.js", first_byte_changed, "MODULE_FILE_HASH_MISMATCH"},
      {"the large file one byte longer", "payload/big.js", large + "L", "MODULE_FILE_HASH_MISMATCH"},
      {"the large file one byte shorter", "payload/big.js", large.substr(1), "MODULE_FILE_HASH_MISMATCH"},
      {"the large file restored again", "payload/big.js", large, ""},
  };
  // Loaded twice before any edit, so the steps start from files that this registry has already
  // verified.
  EXPECT_EQ(load(registry), "");
  EXPECT_EQ(load(registry), "");
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    rewrite(step.file, step.bytes);
    EXPECT_EQ(load(registry), step.want);
    // The second load of the same bytes must repeat the first answer, whether it was a success or
    // a refusal.
    EXPECT_EQ(load(registry), step.want);
  }
}

// Each case starts from a fresh valid module and applies its edit once the registry is open.
// Several cases hold two faults at once, to pin which one is reported.
TEST_F(ManifestLoading, EdgesAfterOpening) {
  using Edit = std::function<void(const fs::path& folder, const Json& manifest)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  };
  // Rewrites module.json alone. The catalogue keeps the version and seal it was built with, which
  // is what the mismatch cases rely on.
  auto rewrite_manifest = [](const fs::path& folder, Json manifest) {
    write_file(folder / "module.json", canonical(manifest), 0644);
  };
  const Case kCases[] = {
      {"an empty subfolder changes nothing", [](const fs::path& f, const Json&) { fs::create_directory(f / "x"); },
       ""},
      {"one file more", [](const fs::path& f, const Json&) { write_file(f / "payload/extra.js", "e", 0644); },
       "MODULE_FILE_SET_MISMATCH"},
      {"one file less", [](const fs::path& f, const Json&) { fs::remove(f / "payload/b.css"); },
       "MODULE_FILE_SET_MISMATCH"},
      {"a changed file", [](const fs::path& f, const Json&) { write_file(f / "payload/b.css", "changed", 0644); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"first-sorted path reported: wrong digest before a writable file",
       [](const fs::path& f, const Json&) {
         write_file(f / "B.js", "changed", 0644);       // "B" sorts before "p" by bytes
         write_file(f / "payload/a.js", "a", 0666);     // would answer MODULE_FILE_WRITABLE
       },
       "MODULE_FILE_HASH_MISMATCH"},
      {"first-sorted path reported: writable file before a wrong digest",
       [](const fs::path& f, const Json&) {
         // The bytes stay as listed and only the mode changes, so this file can fail for being
         // writable but not for its digest.
         write_file(f / "B.js", "upper", 0666);
         write_file(f / "payload/a.js", "changed", 0644);
       },
       "MODULE_FILE_WRITABLE"},
      {"malformed module.json", [](const fs::path& f, const Json&) { write_file(f / "module.json", "{", 0644); },
       "JSON_INVALID"},
      {"duplicate key in module.json",
       [](const fs::path& f, const Json& m) {
         std::string text = canonical(m);
         // Position 1 is just after the opening brace. The manifest already has a publisher, so
         // the text now holds that key twice.
         text.insert(1, "\"publisher\":\"x\",");
         write_file(f / "module.json", text, 0644);
       },
       "JSON_INVALID"},
      {"module.json group-writable", [](const fs::path& f, const Json&) { ::chmod((f / "module.json").c_str(), 0664); },
       "MODULE_FILE_WRITABLE"},
      {"module.json over 1 MiB",
       [](const fs::path& f, const Json& m) { write_file(f / "module.json", canonical(m) + std::string(1 << 20, ' '), 0644); },
       "MODULE_FILE_TOO_LARGE"},
      {"extra member", [&](const fs::path& f, Json m) { m["extra"] = 1; rewrite_manifest(f, m); }, "MANIFEST_INVALID"},
      {"rule failure",
       [&](const fs::path& f, Json m) {
         // The seal is not computed again, yet the answer is the forbidden capability and not a
         // mismatch, so this rule is judged before the seal.
         m["secrets"] = {"k"};
         rewrite_manifest(f, m);
       },
       "MODULE_CAPABILITY_FORBIDDEN"},
      {"version differs from the catalogue row",
       [&](const fs::path& f, Json m) {
         m["module_version"] = "2.0.2";
         // Sealed again after the edit, so the manifest agrees with itself and differs from the
         // catalogue alone.
         m["module_sha256"] = base::module_sha256(m).value();
         rewrite_manifest(f, m);
       },
       "MODULE_CATALOGUE_MISMATCH"},
      {"text edited, seal kept",
       [&](const fs::path& f, Json m) {
         m["publisher"] = "Someone Else";
         rewrite_manifest(f, m);
       },
       "MODULE_CATALOGUE_MISMATCH"},
      {"array form converts but its seal is refused",
       [&](const fs::path& f, const Json& m) {
         Json array = Json::array();
         // The order of the names matters, because the array carries the values without their keys
         // and each is recognised by its position.
         for (const char* k : {"schema", "module_id", "module_version", "module_sha256", "publisher", "entrypoints",
                               "ui_surfaces", "service_entrypoint", "authority_effect", "House_reads",
                               "House_writes", "network_hosts", "secrets", "filesystem_scope", "Mirell_access",
                               "permissions", "dependencies", "state_schema", "lifecycle_schema", "files"}) {
           array.push_back(m[k]);
         }
         rewrite_manifest(f, array);
       },
       "MANIFEST_INVALID"},
      {"malformed module.json in a folder that is a link",
       [](const fs::path& f, const Json&) {
         // The broken JSON would answer JSON_INVALID if it were read first; the expected answer
         // shows that the link is refused before the text is parsed.
         write_file(f / "module.json", "{", 0644);
         // The folder is moved aside first, since a link cannot be created at a path that is still
         // taken.
         fs::rename(f, f.parent_path() / "moved");
         fs::create_directory_symlink(f.parent_path() / "moved", f);
       },
       "MODULE_SYMLINK_REFUSED"},
      {"module folder missing", [](const fs::path& f, const Json&) { fs::remove_all(f); }, "MODULE_PATH_UNAVAILABLE"},
      {"catalogue changed",
       [](const fs::path& f, const Json&) {
         auto catalogue = f.parent_path() / "registry.json";
         // A trailing newline leaves the JSON meaning the same, so the catalogue is compared by
         // its bytes and not by its parsed content.
         write_file(catalogue, testing::read_file(catalogue) + "\n", 0644);
       },
       "CATALOGUE_CHANGED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(catalogue());
    fs::remove_all(data());
    // Called by hand because both folders have just been removed; the next case then starts
    // without the links, modes and edits of the last one.
    SetUp();
    Json manifest = build({spec()}).front();
    Registry registry = open_registry();
    c.edit(folder(), manifest);
    EXPECT_EQ(load(registry), c.want);
  }
}

// Large files are hashed beside the others; the answer is still the first failing path's.
TEST_F(ManifestLoading, LargeFilesKeepTheFirstFailingPath) {
  // Both large files exceed 600 KiB. The second has one byte more, so their digests differ and one
  // cannot pass for the other.
  const std::string large(600 * 1024, 'L');
  ModuleSpec s("tolva.notes", "2.0.1");
  s.files = {{"B.js", "upper"}, {"payload/big1.js", large}, {"payload/big2.js", large + "2"}, {"payload/c.js", "c"}};
  s.ui = {"payload/c.js"};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::string want;
  };
  // 614,401 bytes: one more than big1.js, but exactly the size of big2.js, where just the last
  // byte differs. A comparison of sizes would miss that second change.
  const std::string changed = large + "!";
  const Case kCases[] = {
      {"unchanged", [](const fs::path&) {}, ""},
      {"a large file changed", [&](const fs::path& f) { write_file(f / "payload/big2.js", changed, 0644); },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a large file changed before a writable small one",
       [&](const fs::path& f) {
         write_file(f / "payload/big1.js", changed, 0644);
         write_file(f / "payload/c.js", "c", 0666);
       },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a writable small file before a changed large one",
       [&](const fs::path& f) {
         // B.js sorts first, so its mode must decide the answer even if the large file's digest is
         // found wrong at an earlier moment.
         write_file(f / "B.js", "upper", 0666);
         write_file(f / "payload/big1.js", changed, 0644);
       },
       "MODULE_FILE_WRITABLE"},
      {"a changed large file before a writable large one",
       [&](const fs::path& f) {
         // Both faults are in large files here, so the order must also hold between two files of
         // that kind: big1.js comes before big2.js.
         write_file(f / "payload/big1.js", changed, 0644);
         write_file(f / "payload/big2.js", large + "2", 0666);
       },
       "MODULE_FILE_HASH_MISMATCH"},
      {"a writable large file before a changed small one",
       [&](const fs::path& f) {
         // The reverse pairing: the large file sorts before c.js, so its mode is reported and the
         // wrong digest after it is not.
         write_file(f / "payload/big2.js", large + "2", 0666);
         write_file(f / "payload/c.js", "changed", 0644);
       },
       "MODULE_FILE_WRITABLE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(catalogue());
    fs::remove_all(data());
    SetUp();
    build({s});
    Registry registry = open_registry();
    c.edit(folder());
    EXPECT_EQ(load(registry), c.want);
  }
}

TEST_F(ManifestLoading, UnknownModule) {
  build({spec()});
  Registry registry = open_registry();
  // The module's own folder is intact; the id is simply absent from the catalogue, and that is
  // answered before any module file matters.
  EXPECT_EQ(load(registry, "tolva.other"), "MODULE_UNKNOWN");
}

TEST_F(ManifestLoading, EntryPointsAsAPairAreSealedAsWritten) {
  ModuleSpec s = spec();
  write_module(catalogue(), s);
  Json manifest = testing::manifest_of(s);
  // Replaces the usual form of entrypoints with a two-element array whose second element lists the
  // files. The seal has to be computed after this change, over the array as it stands.
  manifest["entrypoints"] = Json::array({"", Json::array({"payload/a.js"})});
  manifest["module_sha256"] = base::module_sha256(manifest).value();
  write_file(folder() / "module.json", canonical(manifest), 0644);
  // The catalogue is written from the same edited manifest, so its seal matches. Were the pair
  // turned into another form before sealing, the load would be refused.
  testing::write_catalogue(catalogue(), {manifest});
  Registry registry = open_registry();
  EXPECT_EQ(load(registry), "");
}

TEST_F(ManifestLoading, ListedFileOver512MiBIsRefusedBySize) {
  ModuleSpec s = spec();
  write_module(catalogue(), s);
  // A sparse file: its size is judged before a byte of it is read.
  const fs::path big = folder() / "payload/big.bin";
  {
    // The inner scope closes the descriptor before the manifest is written and the module is
    // loaded.
    Fd file(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    // 536,870,913 is 512 times 1,048,576 plus one, the smallest size above the limit. ftruncate
    // sets it without writing any data.
    ASSERT_EQ(::ftruncate(file.get(), 536'870'913), 0);
  }
  Json manifest = testing::manifest_of(s);
  // This digest is not computed from the file. If the bytes were hashed first, the answer would be
  // MODULE_FILE_HASH_MISMATCH, so the expected error shows that size is judged earlier.
  manifest["files"]["payload/big.bin"] = std::string(64, 'a');
  manifest["module_sha256"] = base::module_sha256(manifest).value();
  write_file(folder() / "module.json", canonical(manifest), 0644);
  testing::write_catalogue(catalogue(), {manifest});
  Registry registry = open_registry();
  EXPECT_EQ(load(registry), "MODULE_FILE_TOO_LARGE");
}

TEST_F(ManifestLoading, ServiceProgramMustPassTheExecutableCheck) {
  // Uses the bytes of a program from the machine running the test, so that path must be readable
  // there; an empty read stops the test at once.
  std::string program = testing::read_file("/usr/bin/true");
  ASSERT_FALSE(program.empty());
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"a system program", program, ""},
      {"a shell script", "#!/bin/sh\nexit 0\n", "MODULE_EXECUTABLE_INVALID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(catalogue());
    fs::remove_all(data());
    SetUp();
    ModuleSpec s = spec();
    // The path must be listed among the files as well as named as the service. build lists the
    // digest of these same bytes, so a script passes the hash check and is refused for not being a
    // valid executable.
    s.files["service/run"] = c.bytes;
    s.service = "service/run";
    build({s});
    Registry registry = open_registry();
    EXPECT_EQ(load(registry), c.want);
  }
}

}  // namespace
}  // namespace tolva::constellation
