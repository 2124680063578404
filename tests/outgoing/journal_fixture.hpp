/*
 * Gives each journal test an empty private folder, which the test opens as a root, locks, and then
 * fills or inspects through file paths.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/outgoing/journal.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::outgoing::testing {

// A record's file name is its operation id, 32 lower-case hex digits, plus ".json".
inline const std::string kRecordA = std::string(32, 'a') + ".json";
inline const std::string kRecordB = std::string(32, 'b') + ".json";

// A fresh private journal folder "journal" (0700) in a temporary folder.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_ / "journal";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // The umask can narrow the mode given to mkdir; this sets it exactly.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  }

  PrivateRoot open_root() {
    auto root = PrivateRoot::open(dir_.string());
    EXPECT_TRUE(root) << root.error();
    return std::move(*root);
  }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  tolva::testing::TempDir temp_;
  std::filesystem::path dir_;
};

}  // namespace tolva::outgoing::testing
