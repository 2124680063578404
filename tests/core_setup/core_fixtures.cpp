#include "tests/core_setup/core_fixtures.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/test_child.hpp"

namespace tolva::testing {
namespace {

constexpr const char* kLockFolderVariable = "TOLVA_STATE_LOCK_CHILD_FOLDER";
constexpr int kChannelFd = 3;

}  // namespace

// The other process of StateLockHolder: takes the lock, reports on its descriptor 3 and holds the lock until
// a byte or the end of the channel arrives.
TEST(StateLockChild, DISABLED_Hold) {
  const auto folder = test_child_parameter(kLockFolderVariable);
  ASSERT_TRUE(folder);
  auto lock = lock_state(*folder);
  char byte = lock ? 'y' : 'n';
  (void)!::write(kChannelFd, &byte, 1);
  (void)!::read(kChannelFd, &byte, 1);
  ::_exit(0);
}

void StateLockHolder::start(const std::filesystem::path& folder) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  channel_.reset(ends[0]);
  base::UniqueFd child_end(ends[1]);
  auto child = spawn_test_child("StateLockChild.DISABLED_Hold", {{kLockFolderVariable, folder.string()}},
                                child_end.get());
  ASSERT_TRUE(child) << child.error().message();
  child_.emplace(std::move(*child));
}

char StateLockHolder::ready() {
  char byte = 0;
  if (!channel_) return byte;
  EXPECT_EQ(::read(channel_.get(), &byte, 1), 1);
  return byte;
}

void StateLockHolder::release() {
  if (child_) {
    // A child that already ended closed its end: no SIGPIPE for that.
    (void)!::send(channel_.get(), "x", 1, MSG_NOSIGNAL);
    (void)child_->wait();
    child_.reset();
  }
  channel_.reset();
}

}  // namespace tolva::testing
