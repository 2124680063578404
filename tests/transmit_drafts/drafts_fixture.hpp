/*
 * Gives each test a store folder of its own, with short ways to fill it and to look at what a
 * store call left in it. The constructor sets the folder up before the test body runs, and a test
 * that needs an unfit folder changes it afterwards. Results pass through outcome(), so a table of
 * cases can hold success and error codes in one string column.
 */
#pragma once

// The drafts store tests' folder: a private store folder "store" (0700) in a fresh temp folder.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/transmit/drafts_custody.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::transmit::testing {

namespace fs = std::filesystem;

inline StoreGuard pass_guard() {
  return [] { return Status{}; };
}

// "ok", or the error code of a failure.
inline std::string outcome(const Status& s) { return s ? "ok" : s.error(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error();
}

class DraftsFolderTest : public ::testing::Test {
 protected:
  DraftsFolderTest() {
    fs::create_directory(root_);
    // The mode create_directory gives depends on the umask, so it is set outright.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
  }

  std::string root() const { return root_.string(); }
  fs::path drafts_path() const { return root_ / "transmit-drafts-v1.json"; }
  fs::path principal_path() const { return root_ / ".legacy-principal-v1"; }
  void put_drafts(const std::string& bytes) { tolva::testing::write_file(drafts_path(), bytes); }
  void put_principal(const std::string& bytes) { tolva::testing::write_file(principal_path(), bytes); }
  std::optional<std::string> file(const fs::path& path) const {
    if (!fs::exists(path)) return std::nullopt;
    return tolva::testing::read_file(path);
  }
  std::set<std::string> names() const { return tolva::testing::names_in(root_); }

  tolva::testing::TempDir temp_;
  // Must stay declared after temp_: members are initialized in declaration order, and this one
  // reads temp_.
  fs::path root_ = temp_ / "store";
};

}  // namespace tolva::transmit::testing
