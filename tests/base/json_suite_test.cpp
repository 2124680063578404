// The strict reader over the public JSONTestSuite corpus (test_parsing): every y_ file accepted except
// the ones with a repeated member name (refused by design: the module registry and the core setup readers never accept one), every n_ file
// refused, and no crash or hang on any file. What happens to each i_ file is printed.

#include "src/base/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tolva::base {
namespace {

const std::filesystem::path kCorpus = TOLVA_SOURCE_DIR "/tests/data/JSONTestSuite/test_parsing";

// y_ files that repeat a member name in one object.
const std::set<std::string> kDuplicateKeyFiles = {"y_object_duplicated_key.json",
                                                  "y_object_duplicated_key_and_value.json"};

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::filesystem::path> corpus_files(char kind) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_' && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsonTestSuite, CorpusIsPresent) {
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
  EXPECT_GT(corpus_files('y').size(), 90u);
  EXPECT_GT(corpus_files('n').size(), 180u);
  EXPECT_GT(corpus_files('i').size(), 30u);
}

TEST(JsonTestSuite, EveryYFileAcceptedExceptDuplicateKeys) {
  std::set<std::string> refused_for_duplicates;
  for (const auto& path : corpus_files('y')) {
    std::string name = path.filename().string();
    SCOPED_TRACE(name);
    auto value = parse_json(read_bytes(path));
    if (kDuplicateKeyFiles.count(name)) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().rfind("duplicate JSON field", 0), 0u) << value.error();
      refused_for_duplicates.insert(name);
      // The general reader, which keeps the last duplicate, accepts them.
      EXPECT_TRUE(parse_general_json(read_bytes(path)).has_value());
      continue;
    }
    EXPECT_TRUE(value.has_value()) << value.error();
    EXPECT_TRUE(parse_strict_value(read_bytes(path)).has_value());
    EXPECT_TRUE(parse_strict_json(read_bytes(path)).has_value());
    if (value) {
      // What the reader accepted, the canonical writer writes, and reading that back gives the same.
      auto text = canonical_json(*value);
      ASSERT_TRUE(text.has_value());
      auto again = parse_strict_value(*text);
      ASSERT_TRUE(again.has_value()) << *text;
      EXPECT_TRUE(json_equal(*value, *again)) << *text;
    }
  }
  EXPECT_EQ(refused_for_duplicates, kDuplicateKeyFiles);
}

TEST(JsonTestSuite, EveryNFileRefused) {
  for (const auto& path : corpus_files('n')) {
    std::string name = path.filename().string();
    SCOPED_TRACE(name);
    std::string bytes = read_bytes(path);
    auto value = parse_json(bytes);
    EXPECT_FALSE(value.has_value());
    auto strict_value = parse_strict_value(bytes);
    ASSERT_FALSE(strict_value.has_value());
    EXPECT_EQ(strict_value.error(), "JSON_INVALID");
    auto strict_json = parse_strict_json(bytes);
    ASSERT_FALSE(strict_json.has_value());
    EXPECT_EQ(strict_json.error(), "MAIL_TRANSFER_STRICT_JSON");
    EXPECT_FALSE(parse_general_json(bytes).has_value());
  }
}

TEST(JsonTestSuite, ReportsEveryIFile) {
  for (const auto& path : corpus_files('i')) {
    std::string name = path.filename().string();
    auto value = parse_json(read_bytes(path));
    std::string outcome;
    if (value) {
      auto text = canonical_json(*value);
      std::string shown = text ? *text : "(not writable: " + text.error() + ")";
      if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
      outcome = "accepted " + shown;
    } else {
      outcome = "refused: " + value.error();
    }
    std::cout << "[ i_ file ] " << name << ": " << outcome << "\n";
  }
}

}  // namespace
}  // namespace tolva::base
