#pragma once

// Whether the work on this thread may still change what is stored. A program that is quitting stops
// waiting for a call at some point and answers it itself; from then on that call's work must change
// nothing, or the answer and the stores would disagree. The call's gate is asked just before each change,
// with the store's lock held: fs_seam asks it before every disk-changing call, a store kept outside the
// disk (the keyring) before each change it makes there, and the House client before each request that
// changes the House's record (a refused one is not sent). A yes also tells the gate's owner that the call
// has changed something, so that it waits for the call's own answer.
//
// A gate is set for the thread that runs a call's work (and carried by the executor to a pool thread
// that runs a job of it); a thread with none may always write.

#include <functional>

namespace tolva::base {

// True: the change may go ahead. Asked at most once per change, from any thread.
using WriteGate = std::function<bool()>;

// The answer of this thread's gate; true when none is set.
bool may_write();

// This thread's gate, or null.
const WriteGate* current_write_gate();

// Sets `gate` (null or empty: none) as this thread's gate until the scope ends; the gate must outlive it.
class WriteGateScope {
 public:
  explicit WriteGateScope(const WriteGate* gate);
  ~WriteGateScope();
  WriteGateScope(const WriteGateScope&) = delete;
  WriteGateScope& operator=(const WriteGateScope&) = delete;

 private:
  const WriteGate* outer_;
};

}  // namespace tolva::base
