#include "tests/support/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolva::testing {

LockHolder::LockHolder(const std::filesystem::path& path) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here on: this is a child of a threaded test process.
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Not waiting: a lock already held elsewhere is a broken fixture, not something to wait for.
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(ready[0]);
    ::close(release[1]);
    return;
  }
  release_ = release[1];
  char ok = 'n';
  holding_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!holding_) ADD_FAILURE() << "the second process could not lock " << path;
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
  if (release_ >= 0) {
    (void)!::write(release_, "x", 1);
    ::close(release_);
    release_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace tolva::testing
