/*
 * Checks the owner's display name at three levels: the rule for one string, the reader that takes
 * the name from a JSON profile file, and the command that wraps the result in an answer. The
 * tables vary one thing at a time: the text, the file's content, its mode and kind, then the
 * environment that leads to it. The fixture joins these through a temporary home: env() points the
 * reader at it, and write_profile fills the path that profile() gives. One test runs a second
 * thread against the reader, and the last one changes the process environment and restores it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "src/app/records_commands.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva {

using app::owner_profile_path;
using app::read_owner_display_name;
using app::tolva_owner_display_name;
using app::valid_display_name;
using channel::LayoutEnvironment;

namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::TempDir;
using testing::write_file;

// The argument is pasted in as raw JSON, not as a name, so a row can also pass 7, null or an
// escape that the JSON parser has to decode.
std::string profile_with(const std::string& name_json) { return R"({"display_name": )" + name_json + "}"; }

// A JSON string literal of the text (escaping quotes only; the tests' names hold no other specials).
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(ValidDisplayName, Cases) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  // A hex escape in C++ takes in every hex digit that follows it. The letter after \x7f and \x01
  // is an n, which ends the escape; an a or an e there would change the character.
  const Case kCases[] = {
      {"Ann", "Ann", true},
      {"64 characters", std::string(64, 'n'), true},
      {"64 two-byte characters", [] {
         // Each é is two bytes in UTF-8, so this is 128 bytes but 64 characters: the limit counts
         // characters, and a limit in bytes would refuse the row.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }(), true},
      {"65 characters", std::string(65, 'n'), false},
      {"empty", "", false},
      {"inner space", "Ann Lee", true},
      {"inner non-breaking space", "Ann\u00a0Lee", true},
      {"leading space", " Ann", false},
      {"trailing tab", "Ann\t", false},
      {"trailing non-breaking space", "Ann\u00a0", false},
      {"only spaces", "   ", false},
      {"U+0085 inside", "An\u0085n", false},
      {"U+007F inside", "An\x7fn", false},
      {"U+009F inside", "An\u009fn", false},
      {"U+00A0 alone is white space", "\u00a0", false},
      {"control character inside", "An\x01n", false},
      {"line feed inside", "An\nn", false},
      {"less-than inside", "A<nn", false},
      {"greater-than inside", "Ann>", false},
      {"other scripts", "Ånne 李", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_display_name(c.text), c.want);
  }
}

class OwnerProfile : public ::testing::Test {
 protected:
  // Only the home is set. With no XDG_DATA_HOME in the second place, the reader falls back to
  // .local/share under it, which is the path that profile() spells out.
  LayoutEnvironment env() const { return {home_.string(), std::nullopt, std::nullopt, std::nullopt}; }
  fs::path profile() const { return home_ / ".local/share/tolva/owner-profile.json"; }
  void write_profile(const std::string& text, unsigned mode = 0600) {
    fs::create_directories(profile().parent_path());
    write_file(profile(), text, mode);
  }

  // Must stay above home_: members are initialised in the order of declaration, and home_ is built
  // from this folder.
  TempDir dir_;
  fs::path home_ = dir_ / "home";
};

// Bad JSON, a value of the wrong type and a name that breaks the rule all give nullopt, so the
// caller learns that there is no name but not why. Each row overwrites the profile of the row
// before.
TEST_F(OwnerProfile, ContentCases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"Ann", profile_with(quoted("Ann")), "Ann"},
      {"escaped text", profile_with(R"("Ann \u00e9")"), "Ann é"},
      {"leading space", profile_with(quoted(" Ann")), std::nullopt},
      {"trailing tab", profile_with(R"("Ann\t")"), std::nullopt},
      {"less-than inside", profile_with(quoted("A<nn")), std::nullopt},
      {"65 characters", profile_with(quoted(std::string(65, 'a'))), std::nullopt},
      {"64 characters", profile_with(quoted(std::string(64, 'a'))), std::string(64, 'a')},
      {"inner non-breaking space", profile_with(R"("Ann\u00a0Lee")"), "Ann\u00a0Lee"},
      {"U+0085 inside", profile_with(R"("Ann\u0085Lee")"), std::nullopt},
      {"a number", profile_with("7"), std::nullopt},
      {"null", profile_with("null"), std::nullopt},
      {"top-level array", R"([{"display_name": "Ann"}])", std::nullopt},
      {"no display_name", R"({"name": "Ann"})", std::nullopt},
      {"other members are ignored", R"({"display_name": "Ann", "other": [1, 2]})", "Ann"},
      {"not JSON", "display_name = Ann", std::nullopt},
      {"two values", profile_with(quoted("Ann")) + " {}", std::nullopt},
      {"invalid UTF-8", "{\"display_name\": \"A\xffn\"}", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_profile(c.text);
    EXPECT_EQ(read_owner_display_name(env()), c.want);
  }
}

// What counts is who may write the file that is finally opened: a write bit for group (0664) or
// others (0602) refuses it. Symbolic links are followed and the target's mode is judged, while a
// foreign owner or a second hard link changes nothing.
TEST_F(OwnerProfile, CustodyCases) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::string> want;
    // Giving a file to another user takes root, so such a row is skipped in an ordinary run.
    bool needs_root = false;
  };
  // This text is 23 bytes. Trailing spaces are allowed in JSON, so padding it with 4073 or 4074 of
  // them changes only the size, and the two rows meet the 4096-byte limit from both sides.
  const std::string ann = profile_with(quoted("Ann"));
  const Case kCases[] = {
      {"mode 0600", [&] { write_profile(ann, 0600); }, "Ann"},
      {"mode 0644", [&] { write_profile(ann, 0644); }, "Ann"},
      {"mode 0664", [&] { write_profile(ann, 0664); }, std::nullopt},
      {"mode 0602", [&] { write_profile(ann, 0602); }, std::nullopt},
      {"through a symbolic link", [&] {
         fs::create_directories(profile().parent_path());
         write_file(dir_ / "real.json", ann, 0644);
         fs::create_symlink(dir_ / "real.json", profile());
       }, "Ann"},
      {"link to a group-writable file", [&] {
         fs::create_directories(profile().parent_path());
         write_file(dir_ / "real.json", ann, 0660);
         fs::create_symlink(dir_ / "real.json", profile());
       }, std::nullopt},
      {"another owner", [&] {
         write_profile(ann, 0644);
         EXPECT_EQ(::chown(profile().c_str(), 65534, 65534), 0);
       }, "Ann", true},
      {"a second hard link", [&] {
         write_profile(ann, 0644);
         fs::create_hard_link(profile(), dir_ / "second.json");
       }, "Ann"},
      {"a folder in its place", [&] { fs::create_directories(profile()); }, std::nullopt},
      {"missing", [] {}, std::nullopt},
      {"exactly 4096 bytes", [&] { write_profile(ann + std::string(4096 - ann.size(), ' ')); }, "Ann"},
      {"4097 bytes", [&] { write_profile(ann + std::string(4097 - ann.size(), ' ')); }, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Rows leave a link or even a folder at the profile's path, and create_symlink fails on a name
    // that exists. The two helper files lie outside the home and need their own removal; removing
    // a missing file is no error.
    fs::remove_all(home_);
    fs::remove(dir_ / "real.json");
    fs::remove(dir_ / "second.json");
    c.prepare();
    EXPECT_EQ(read_owner_display_name(env()), c.want);
  }
}

// The rules are judged on the file that was opened. The name flips, as fast as a local program can flip
// it, between a safe file and one that anybody may write: the unsafe file's name must never come back,
// wherever a flip falls between the look at the path and the opening.
TEST_F(OwnerProfile, AFileSwappedInUnderTheNameIsNeverReadUnchecked) {
  fs::create_directories(profile().parent_path());
  const fs::path safe = dir_ / "safe.json";
  const fs::path open = dir_ / "open.json";
  write_file(safe, profile_with(quoted("Safe")), 0644);
  write_file(open, profile_with(quoted("Open")), 0666);
  fs::create_symlink(safe, profile());
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path next = profile().parent_path() / "next.json";
    for (bool to_open = true; !stop; to_open = !to_open) {
      // The new link is made under a spare name and renamed over the profile. A rename replaces
      // the name in one step, so the reader finds one link or the other and no gap between them.
      fs::create_symlink(to_open ? open : safe, next);
      fs::rename(next, profile());
    }
  });
  int unsafe_reads = 0;
  for (int i = 0; i < 20'000; ++i) {
    // Only the name from the 0666 file counts as a failure. An empty result is the right answer
    // whenever the reader meets that file.
    if (read_owner_display_name(env()) == "Open") ++unsafe_reads;
  }
  // The flag must be set before the join, or the join would wait forever. The expectation comes
  // after both, once the thread has ended.
  stop = true;
  flipper.join();
  EXPECT_EQ(unsafe_reads, 0);
}

TEST_F(OwnerProfile, EnvironmentCases) {
  using O = std::optional<std::string>;
  const fs::path xdg = dir_ / "xdg";
  fs::create_directories(xdg / "tolva");
  // The two profiles hold different names, so the answer itself shows which folder was used.
  write_file(xdg / "tolva/owner-profile.json", profile_with(quoted("Xena")));
  write_profile(profile_with(quoted("Hana")));
  struct Case {
    const char* name;
    LayoutEnvironment env;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"absolute XDG_DATA_HOME", {O(home_.string()), O(xdg.string()), {}, {}}, "Xena"},
      {"relative XDG_DATA_HOME falls back to HOME", {O(home_.string()), O("xdg"), {}, {}}, "Hana"},
      {"empty XDG_DATA_HOME falls back to HOME", {O(home_.string()), O(""), {}, {}}, "Hana"},
      {"XDG_DATA_HOME without HOME", {{}, O(xdg.string()), {}, {}}, "Xena"},
      {"relative XDG_DATA_HOME and no HOME", {{}, O("xdg"), {}, {}}, std::nullopt},
      {"nothing set", {{}, {}, {}, {}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_owner_display_name(c.env), c.want);
  }
  // Only XDG_DATA_HOME has to be absolute; a relative HOME is kept as it is in the path.
  EXPECT_EQ(owner_profile_path({O("home"), {}, {}, {}}), fs::path("home/.local/share/tolva/owner-profile.json"));
}

// The command body reads the process's own environment afresh on every call.
TEST_F(OwnerProfile, CommandAnswersTheNameOrNull) {
  struct SavedVariable {
    const char* name;
    std::optional<std::string> value;
    explicit SavedVariable(const char* n) : name(n) {
      // The value is copied at once, because a later setenv may invalidate the pointer from
      // getenv. A variable that was not set stays nullopt and is unset again at the end, not left
      // empty.
      if (const char* v = std::getenv(n)) value = v;
    }
    ~SavedVariable() {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  };
  // Both must be saved before the calls to setenv below. The relative XDG_DATA_HOME is ignored by
  // the reader, so the profile under the test's home is the one used.
  SavedVariable home("HOME");
  SavedVariable xdg("XDG_DATA_HOME");
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  base::Executor executor(1);

  // No profile exists yet: a missing name is a resolved answer holding null, not a rejection.
  EXPECT_EQ(tolva_owner_display_name(executor), app::Answer::resolve(Json::parse(R"({"display_name":null})")));
  write_profile(profile_with(quoted("Ann")));
  EXPECT_EQ(tolva_owner_display_name(executor), app::Answer::resolve(Json::parse(R"({"display_name":"Ann"})")));
  // The same executor must now give the new name, so a name kept from the call before would fail
  // here.
  write_profile(profile_with(quoted("Bea")));
  EXPECT_EQ(tolva_owner_display_name(executor), app::Answer::resolve(Json::parse(R"({"display_name":"Bea"})")));
}

}  // namespace
}  // namespace tolva
