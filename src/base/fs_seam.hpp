#pragma once

// The seam under the file-system calls that change what is on disk: opening a file for writing or
// creation, write, fsync, the close of a written temporary before it is placed (a close can report a
// write-back error), rename, link, unlink, mkdir, a cut of a file's length (ftruncate) and a change of its
// mode (fchmod). src/base/private_fs, src/base/atomic_publish and every writer built on them route these
// calls through fs_seam_enter(), so a test can fail a chosen call
// with an errno, or stop the process at the Nth call (SIGKILL or _exit) and then check what a crash at that
// point leaves behind.
//
// Every call first asks the thread's write gate (write_gate.hpp): a call whose work may no longer change
// anything fails with ECANCELED before it reaches the kernel.
//
// With no hook set the seam only counts calls. The hook is process-wide: a test that sets one runs it in
// a child process or clears it before the next case.

#include <cstdint>
#include <functional>
#include <optional>

namespace tolva::base {

enum class FsCall { open, write, sync, close, rename, link, unlink, mkdir, truncate, mode };

const char* fs_call_name(FsCall call);

// Runs before the call with the call's 1-based number since the last reset. Answers 0 to let the call
// go on, or an errno with which the call then fails without reaching the kernel.
using FsCallHook = std::function<int(FsCall call, std::uint64_t number)>;

// Replaces the hook (an empty one clears it) and resets the counter.
void set_fs_call_hook(FsCallHook hook);
// The number of seam calls since the last set_fs_call_hook / reset_fs_call_count.
std::uint64_t fs_call_count();
void reset_fs_call_count();

// Called by the wrappers: counts the call and answers ECANCELED when the write gate refuses it, else the
// hook's errno (0 when there is none).
int fs_seam_enter(FsCall call);

// Ready-made hooks. `only`, when given, restricts counting of the trigger to that kind of call (the
// seam's own counter still counts every call).
//   fail the nth call with `error_number`;
FsCallHook fail_nth_fs_call(std::uint64_t n, int error_number, std::optional<FsCall> only = {});
//   send SIGKILL to this process at the nth call, before the call is made.
FsCallHook kill_at_nth_fs_call(std::uint64_t n);

}  // namespace tolva::base
