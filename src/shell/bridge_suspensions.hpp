#pragma once

// The browser bridge's requests that wait for an answer (calls, window events) and how quitting answers
// them. Not part of the bridge's interface.

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "src/shell/bridge_http.hpp"

namespace tolva::shell::detail {

// The answer a request handed on waits for. Under Suspensions::mutex.
struct Pending {
  MHD_Connection* connection = nullptr;
  bool suspended = false;
  bool answered = false;
  bool begun = false;     // a call whose command started work that may change a store
  bool wrote = false;     // a call whose work has changed a store (its write gate said yes)
  bool cut_off = false;   // quitting, the bridge answered the call itself: its work changes nothing more
  bool finished = false;  // its request is over: the answer went out, or the connection ended
  BridgeReply answer;
};

// Suspended connections and whether they may still be resumed. A connection waiting for an answer (a
// call, a window event, an event stream with nothing to send) is suspended: it holds no thread and no
// place in the server's polling. The answer may come on any thread, also after the server stopped: it
// resumes the connection only while the server runs. One mutex for every suspension keeps a resume from
// ever coming before its suspend or after the stop. Shared with every call's answer, which may come
// after the bridge is gone.
struct Suspensions {
  // Guards the fields below, every Pending and the fields of every event stream (Subscriber). The
  // innermost lock of the bridge: it is taken alone or under the bridge's window state lock
  // (BridgeBackend::Impl::mutex), never the other way round, and no other lock is taken under it. A
  // store's lock may be held when it is taken (may_write), so nothing under it waits.
  std::mutex mutex;
  std::condition_variable finished;  // a request handed on has been answered on its connection
  bool closing = false;  // quitting: no call begins any more
  bool stopped = false;
  // Requests handed on (calls, window events), until their answers are sent.
  std::vector<std::weak_ptr<Pending>> handed_on;

  // Suspends the connection for `pending`, which its answer resumes. False once the bridge is quitting
  // (its answer would be 503 anyway) or the server is stopping (nothing would resume it then).
  bool suspend_for(MHD_Connection* connection, const std::shared_ptr<Pending>& pending);
  // Gives `pending` its answer, unless it has one, and resumes its connection.
  void settle(Pending& pending, BridgeReply answer);
  // The answer to queue once the connection is resumed (503 when the bridge stopped first).
  BridgeReply take_answer(Pending& pending);
  // The request's answer went out, or its connection ended.
  void finish(Pending& pending);

  // A call's command is about to start work that may change a store: it may, unless the bridge is
  // quitting and the call had not begun (it is answered 503 then, or was already).
  bool begin_change(Pending& pending);
  // A call's work is about to change a store, with the store's lock held: it may, unless quitting has cut
  // the call off (answered it 503). Deciding under the same lock as the cut-off leaves no gap between
  // them: a call is either cut off before its first write, and writes nothing, or has written and is
  // waited for, and answers what it did.
  bool may_write(Pending& pending);

  // Quitting gives up on every request handed on and not yet answered that `given_up` picks: it is
  // answered 503 now, and its work may change nothing from then on (Pending::cut_off). No call begins
  // any more.
  void cut_off(const std::function<bool(const Pending&)>& given_up);
  // Waits, for at most `quit_wait`, until every request handed on has had its answer sent (or lost its
  // connection). A call that takes longer (one waiting on a peer) is not waited for beyond that.
  void wait_for_answers(std::chrono::milliseconds quit_wait);
  // Resumes every connection still waiting for an answer and lets no new one wait: the server must have
  // none suspended when it stops. Event streams were closed (and so resumed) before.
  void resume_all_suspended();

 private:
  // Under mutex.
  void resume(Pending& pending);
};

}  // namespace tolva::shell::detail
