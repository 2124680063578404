// Choosing a profile source and walking it within its bounds, over real folders, links and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/local_stores/profile_source_scan.hpp"
#include "tests/local_stores/parser_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> record_refs(const Json& source) {
  std::vector<std::string> refs;
  for (const auto& observation : source["observations"]) refs.push_back(observation["record_ref"].get<std::string>());
  return refs;
}

struct Refresh {
  Json source;
  ScanContext context;
  Status result;
};

Refresh refresh(const fs::path& path, const base::Clock& clock = base::system_clock(), AddProfileFact filer = {}) {
  CandidateLog log;
  auto selected = scan_profile_source(path.string());
  EXPECT_TRUE(selected.has_value()) << selected.error();
  Refresh out{selected.value_or(Json::object()), new_scan_context(Json::object(), clock), {}};
  out.result = refresh_profile_source(out.source, out.context, filer ? filer : log.filer());
  return out;
}

TEST(ProfileSourceSelect, ChosenPathsAreCheckedBeforeAndWhileOpening) {
  TempDir dir;
  const fs::path base = dir.path();
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;
    std::string want;  // "" = accepted
  };
  const Case kCases[] = {
      {"dot folder", [&] { return base / ".hidden" / "notes"; }, "PRIVATE_SOURCE_REFUSED"},
      {"secrets folder", [&] { return base / "secrets" / "a.md"; }, "PRIVATE_SOURCE_REFUSED"},
      {"deny-list name with an extension", [&] { return base / "Tokens.txt"; }, "PRIVATE_SOURCE_REFUSED"},
      {"database ending", [&] { return base / "data.sqlite"; }, "PRIVATE_SOURCE_REFUSED"},
      {"credential-like name", [&] { return base / "ghp_abc.md"; }, "PRIVATE_SOURCE_REFUSED"},
      {"longer word than a deny-list name",
       [&] {
         write_file(base / "tokenizer.md", "x");
         return base / "tokenizer.md";
       },
       ""},
      {"relative path", [] { return fs::path("notes/a.md"); }, "PATH_INVALID"},
      {"dot-dot", [&] { return base / ".." / "a.md"; }, "PATH_INVALID"},
      {"4,097 bytes", [] { return fs::path("/" + std::string(4096, 'a')); }, "PATH_INVALID"},
      {"unsupported kind",
       [&] {
         write_file(base / "photo.png", "x");
         return base / "photo.png";
       },
       "FORMAT_UNSUPPORTED"},
      {"file over 2 MiB",
       [&] {
         write_file(base / "big.md", std::string(2'097'153, 'x'));
         return base / "big.md";
       },
       "UNSAFE_SOURCE"},
      {"file with two links",
       [&] {
         write_file(base / "linked.md", "x");
         fs::create_hard_link(base / "linked.md", base / "other.md");
         return base / "linked.md";
       },
       "UNSAFE_SOURCE"},
      {"file of another user",
       [&] {
         write_file(base / "theirs.md", "x");
         if (::chown((base / "theirs.md").c_str(), 65534, 65534) != 0) return fs::path("/proc/self/status.md");
         return base / "theirs.md";
       },
       "UNSAFE_SOURCE"},
      {"symbolic link",
       [&] {
         write_file(base / "target.md", "x");
         fs::create_symlink(base / "target.md", base / "link.md");
         return base / "link.md";
       },
       "UNSAFE_SOURCE"},
      {"named pipe",
       [&] {
         ::mkfifo((base / "pipe.md").c_str(), 0600);
         return base / "pipe.md";
       },
       "UNSAFE_SOURCE"},
      {"missing", [&] { return base / "missing.md"; }, "UNSAFE_SOURCE"},
      {"folder with an extension",
       [&] {
         fs::create_directory(base / "notes.png");
         return base / "notes.png";
       },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto record = scan_profile_source(c.arrange().string());
    EXPECT_EQ(record.has_value() ? std::string() : record.error(), c.want.empty() ? "" : profile_code_text(c.want));
  }
}

TEST(ProfileSourceSelect, RecordOfAChosenFile) {
  TempDir dir;
  const fs::path file = dir.path() / "family.MD";
  write_file(file, "Family: Ada | sister\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto record = scan_profile_source(file.string());
  ASSERT_TRUE(record.has_value()) << record.error();
  const Json binding = {{"dev", static_cast<std::uint64_t>(st.st_dev)},
                        {"ino", static_cast<std::uint64_t>(st.st_ino)},
                        {"uid", static_cast<std::uint64_t>(st.st_uid)}};
  const Json want = {{"binding", binding},
                     {"enabled", true},
                     {"id", base::json_digest(Json::array({"brask.tolva.local-profile.v1", file.string(), binding}))},
                     {"kind", "file"},
                     {"label", "family.MD"},
                     {"observations", Json::array()},
                     {"path", file.string()}};
  EXPECT_EQ(*record, want);

  // The label keeps the first 160 characters of the name.
  const std::string long_name = std::string(80, 'a') + std::string(100, 'b') + ".md";
  write_file(dir.path() / long_name, "x");
  auto long_record = scan_profile_source((dir.path() / long_name).string());
  ASSERT_TRUE(long_record.has_value());
  EXPECT_EQ((*long_record)["label"], std::string(80, 'a') + std::string(80, 'b'));

  // The refresh of a file source refers to the file by its name and reads it with the kind lower-cased.
  Refresh run = refresh(file);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(record_refs(run.source), (std::vector<std::string>{"family.MD"}));
  EXPECT_EQ(run.source["observations"][0]["parser"], "labeled-text-v1");
}

TEST(ProfileSourceRefresh, WalksInByteOrderAndSkipsLinksDotEntriesPipesAndPrivateNames) {
  TempDir dir;
  const fs::path src = dir.path() / "notes";
  fs::create_directories(src / "sub");
  fs::create_directories(src / "secrets");
  for (const char* name : {"b.md", "a.md", "B.md", ".hidden.md", "secrets/in.md", "sub/family.md"}) {
    write_file(src / name, "Interest: chess\n");
  }
  write_file(src / "photo.png", "x");
  write_file(src / "bad.txt", "Interest: \xFF\n");
  fs::create_symlink(src / "a.md", src / "link.md");
  ASSERT_EQ(::mkfifo((src / "pipe.md").c_str(), 0600), 0);

  Refresh run = refresh(src);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(record_refs(run.source), (std::vector<std::string>{"B.md", "a.md", "b.md", "sub/family.md"}));
  const Json& first = run.source["observations"][0];
  EXPECT_EQ(first["parser"], "labeled-text-v1");
  EXPECT_EQ(first["sha256"], base::digest("Interest: chess\n"));
  EXPECT_EQ(first["observed_at"], run.context.observed_at);
  // .hidden.md, secrets, link.md, pipe.md, photo.png and the non-UTF-8 bad.txt.
  EXPECT_EQ(run.context.skipped, 6u);
  EXPECT_EQ(run.context.files_read, 5u);  // bad.txt is read, then skipped
  EXPECT_EQ(run.context.bytes_read, 4 * 16u + 12u);
  EXPECT_EQ(run.context.entries_seen, 8u);  // the source, B a b bad photo sub sub/family
  EXPECT_TRUE(run.context.limits.empty());
  EXPECT_EQ(run.context.records_read, 8u);  // an interest and a place per accepted file
}

TEST(ProfileSourceRefresh, LimitsEndTheWalkAndAreNotedOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::vector<std::string> limits;
    std::uint64_t files_read;
    std::size_t observations;
  };
  const Case kCases[] = {
      {"5,000 entries in one folder",
       [](const fs::path& src) {
         char name[16];
         for (int i = 0; i < 5000; ++i) {
           std::snprintf(name, sizeof name, "f%04d", i);
           write_file(src / name, "");
         }
       },
       {"ENTRY_LIMIT"}, 0, 0},
      {"nesting past depth 8",
       [](const fs::path& src) {
         fs::path level = src;
         for (int depth = 1; depth <= 9; ++depth) {
           write_file(level / "n.md", "Interest: chess\n");
           level /= "d";
           fs::create_directory(level);
         }
       },
       {"DEPTH_LIMIT"}, 8, 8},
      {"257 files",
       [](const fs::path& src) {
         char name[16];
         for (int i = 0; i < 257; ++i) {
           std::snprintf(name, sizeof name, "f%03d.txt", i);
           write_file(src / name, "x");
         }
       },
       {"FILE_LIMIT"}, 256, 256},
      {"16 MiB in all",
       [](const fs::path& src) {
         const std::string two_megabytes(2'000'000, 'x');
         for (int i = 0; i < 9; ++i) write_file(src / ("a" + std::to_string(i) + ".txt"), two_megabytes);
         write_file(src / "b.txt", "small");
       },
       {"BYTE_LIMIT"}, 9, 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path src = dir.path() / "source";
    fs::create_directory(src);
    c.arrange(src);
    // A still clock: on a loaded machine the wall-time budget would otherwise end the walk first.
    base::FakeClock clock;
    Refresh run = refresh(src, clock);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(run.context.limits, c.limits);
    EXPECT_EQ(run.context.files_read, c.files_read);
    EXPECT_EQ(run.source["observations"].size(), c.observations);
    if (std::string(c.name) == "5,000 entries in one folder") {
      EXPECT_EQ(run.context.entries_seen, 4096u);
      EXPECT_EQ(run.context.skipped, 4095u);
    }
    if (std::string(c.name) == "nesting past depth 8") {
      auto refs = record_refs(run.source);
      EXPECT_NE(std::find(refs.begin(), refs.end(), "d/d/d/d/d/d/d/n.md"), refs.end());
      EXPECT_EQ(std::find(refs.begin(), refs.end(), "d/d/d/d/d/d/d/d/n.md"), refs.end());
    }
    if (std::string(c.name) == "16 MiB in all") {
      EXPECT_EQ(record_refs(run.source).back(), "b.txt");
    }
  }
}

TEST(ProfileSourceRefresh, TimeBudgetStopsReadingFurtherFiles) {
  TempDir dir;
  for (const char* name : {"a.md", "b.md"}) write_file(dir.path() / name, "Interest: chess\n");
  base::FakeClock clock;
  CandidateLog log;
  AddProfileFact filer = [&](ScanContext& run, std::string_view category, const Json& raw, const Json& source,
                             std::string_view sha, std::string_view ref, std::string_view parser) {
    log.filer()(run, category, raw, source, sha, ref, parser);
    clock.advance(std::chrono::seconds(5));
  };
  Refresh run = refresh(dir.path(), clock, filer);
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  EXPECT_EQ(record_refs(run.source), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(run.context.limits, (std::vector<std::string>{"TIME_LIMIT"}));
}

TEST(ProfileSourceRefresh, ChangesUnderTheScanAreSourceChanged) {
  {
    SCOPED_TRACE("source folder replaced between select and refresh");
    TempDir dir;
    const fs::path src = dir.path() / "notes";
    fs::create_directory(src);
    auto selected = scan_profile_source(src.string());
    ASSERT_TRUE(selected.has_value());
    fs::rename(src, dir.path() / "old");
    fs::create_directory(src);
    ScanContext context = new_scan_context(Json::object());
    CandidateLog log;
    EXPECT_EQ(error_text(refresh_profile_source(*selected, context, log.filer())), profile_code_text("SOURCE_CHANGED"));
  }
  {
    SCOPED_TRACE("file appended to while the walk holds it");
    TempDir dir;
    write_file(dir.path() / "a.md", "Interest: chess\n");
    AddProfileFact appending = [&](ScanContext&, std::string_view, const Json&, const Json&, std::string_view,
                                   std::string_view, std::string_view) {
      int fd = ::open((dir.path() / "a.md").c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    };
    EXPECT_EQ(error_text(refresh(dir.path(), base::system_clock(), appending).result), profile_code_text("SOURCE_CHANGED"));
  }
}

TEST(ProfileSourceNames, PrivateNamesAndKinds) {
  struct Case {
    const char* name;
    bool is_private;
    const char* kind;  // "" = no kind
  };
  const Case kCases[] = {
      {"notes.md", false, "md"},       {".notes.md", true, "md"},     {"Secret.md", true, "md"},
      {"secretary.md", false, "md"},   {"auth", true, ""},            {"Auth.JSON", true, "json"},
      {"server.PEM", true, ""},        {"cache.sqlite3", true, ""},   {"node_modules", true, ""},
      {"family.Csv", false, "csv"},    {".profile", true, ""},        {"README", false, ""},
      {"\xC3\x84RGER.TXT", false, "txt"}, {"", false, ""},            {"cal.ics", false, "ics"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_private_profile_name(c.name), c.is_private);
    EXPECT_EQ(profile_file_kind(c.name).value_or(""), c.kind);
  }
}

}  // namespace
}  // namespace tolva::local_stores
