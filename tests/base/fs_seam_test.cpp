// The file-system seam: every disk-changing call of the private-file primitives passes through it, is
// counted, and can be failed with a chosen errno without reaching the kernel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/base/atomic_publish.hpp"
#include "src/base/executor.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/write_gate.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

class FsSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    set_fs_call_hook({});
    ::close(dir_fd_);
  }
  tolva::testing::TempDir temp_;
  int dir_fd_ = -1;
};

TEST_F(FsSeamTest, AnAtomicWriteShowsEachOfItsCallsInOrder) {
  std::vector<FsCall> calls;
  set_fs_call_hook([&](FsCall call, std::uint64_t number) {
    EXPECT_EQ(number, calls.size() + 1);
    calls.push_back(call);
    return 0;
  });
  ASSERT_TRUE(write_file_atomic(dir_fd_, "record", "bytes", system_random()));
  EXPECT_EQ(calls, (std::vector<FsCall>{FsCall::open, FsCall::write, FsCall::sync, FsCall::rename, FsCall::sync}));
  EXPECT_EQ(fs_call_count(), 5u);
  ASSERT_TRUE(link_at(dir_fd_, "record", "second"));
  ASSERT_TRUE(unlink_at(dir_fd_, "second"));
  ASSERT_TRUE(make_dir_at(dir_fd_, "folder"));
  EXPECT_EQ(std::vector<FsCall>(calls.begin() + 5, calls.end()),
            (std::vector<FsCall>{FsCall::link, FsCall::unlink, FsCall::mkdir}));
}

TEST_F(FsSeamTest, TheChosenCallFailsWithItsErrnoAndTheOthersRun) {
  struct Case {
    const char* name;
    FsCall call;
    int error_number;
  };
  const Case kCases[] = {
      {"create", FsCall::open, EACCES}, {"write", FsCall::write, ENOSPC},
      {"data sync", FsCall::sync, EIO},  {"rename", FsCall::rename, EXDEV},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    set_fs_call_hook(fail_nth_fs_call(1, c.error_number, c.call));
    auto written = write_file_atomic(dir_fd_, "target", "x", system_random());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().error_number, c.error_number);
    set_fs_call_hook({});
    ASSERT_TRUE(write_file_atomic(dir_fd_, "target", "x", system_random())) << "the hook is gone";
    EXPECT_EQ(tolva::testing::names_in(temp_.path()), (std::set<std::string>{"target"}))
        << "the failed write left no temporary";
  }
}

// Work whose write gate says no changes nothing on disk, on its own thread and in a job it hands to a pool
// thread; a gate that says yes is asked before each change, and once its scope ends the thread writes freely.
TEST_F(FsSeamTest, AWriteGateThatSaysNoStopsEveryChangeOfItsWork) {
  Executor executor(1, 2);
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "the gate says yes" : "the gate says no");
    std::atomic<int> asked{0};
    const WriteGate gate = [&] {
      ++asked;
      return open;
    };
    std::optional<FsResult<FileIdentity>> here;
    std::optional<FsResult<FileIdentity>> on_pool;
    executor.run_here([&] {
      const WriteGateScope scope(&gate);
      here = write_file_atomic(dir_fd_, "here", "x", system_random());
      // A job of a job runs on a pool thread, and keeps the gate.
      (void)executor.run_blocking([&] {
        (void)executor.run_blocking([&] { on_pool = write_file_atomic(dir_fd_, "pool", "x", system_random()); });
      });
    });
    ASSERT_TRUE(here && on_pool);
    EXPECT_EQ(here->has_value(), open);
    EXPECT_EQ(on_pool->has_value(), open);
    if (!open) {
      EXPECT_EQ(here->error().error_number, ECANCELED);
      EXPECT_EQ(on_pool->error().error_number, ECANCELED);
      EXPECT_TRUE(tolva::testing::names_in(temp_.path()).empty());
      EXPECT_EQ(asked, 2) << "each refused at its first change";
    } else {
      EXPECT_EQ(tolva::testing::names_in(temp_.path()), (std::set<std::string>{"here", "pool"}));
      EXPECT_EQ(asked, 10) << "five changes each";
    }
  }
  EXPECT_TRUE(may_write());
  ASSERT_TRUE(write_file_atomic(dir_fd_, "after", "x", system_random()));
}

// A store whose check finds out whether its target is there places accordingly: one rename over a present
// target, or, when absent, a link and the temporary name's removal, which never takes a name someone else
// filled meanwhile.
TEST_F(FsSeamTest, APublicationDecidedAtItsCheckRenamesOverATargetOrLinksANewOne) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the target's content before the publication
    bool racer = false;                 // someone fills the absent target right after the check
    std::vector<FsCall> want_calls;
    std::string want_content;
    bool want_placed = true;
  };
  const Case kCases[] = {
      {"present: renamed over", "old", false,
       {FsCall::open, FsCall::write, FsCall::write, FsCall::sync, FsCall::rename, FsCall::sync}, "new bytes"},
      {"absent: linked", std::nullopt, false,
       {FsCall::open, FsCall::write, FsCall::write, FsCall::sync, FsCall::link, FsCall::unlink, FsCall::sync},
       "new bytes"},
      {"taken after the check: left alone", std::nullopt, true,
       {FsCall::open, FsCall::write, FsCall::write, FsCall::sync, FsCall::link, FsCall::unlink}, "theirs", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)unlink_at(dir_fd_, "target");
    if (c.before) tolva::testing::write_file(temp_.path() / "target", *c.before);
    std::vector<FsCall> calls;
    set_fs_call_hook([&](FsCall call, std::uint64_t) {
      calls.push_back(call);
      return 0;
    });
    bool present = false;
    const Publication how{.check =
                              [&](const StagedFile&) {
                                present = identity_at(dir_fd_, "target").has_value();
                                if (c.racer) tolva::testing::write_file(temp_.path() / "target", "theirs");
                                return true;
                              },
                          .by_link = true,
                          .exclusive_after_check = [&] { return !present; }};
    const TempNameRule names{[] { return std::string(".publish-tmp"); }, {}};
    // The content comes in two writes, as a store that streams it writes it.
    const ContentWriter write = [](int fd) -> FsResult<void> {
      if (auto ok = write_all(fd, "new "); !ok) return ok;
      return write_all(fd, "bytes");
    };
    auto placed = publish_file(dir_fd_, "target", write, names, how);
    set_fs_call_hook({});
    EXPECT_EQ(placed.has_value(), c.want_placed);
    if (!placed) {
      EXPECT_EQ(placed.error().step, PublishStep::place);
      EXPECT_EQ(placed.error().error.kind, FsFailure::Exists);
    }
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(tolva::testing::read_file(temp_.path() / "target"), c.want_content);
    EXPECT_EQ(tolva::testing::names_in(temp_.path()), (std::set<std::string>{"target"})) << "no temporary is left";
    auto id = identity_at(dir_fd_, "target");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->links, 1u);
  }
}

}  // namespace
}  // namespace tolva::base
