#pragma once

// The browser bridge's guard over its connections: the head deadline, the bound on connections that
// have not shown a window's key, and the close of a connection whose answer is still on its way. Not
// part of the bridge's interface.

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "src/base/private_fs.hpp"
#include "src/base/thread.hpp"

namespace tolva::shell::detail {

using Clock = std::chrono::steady_clock;

// One TCP connection, from its start to its close.
struct Peer;

// Connections, in the order they started, as the server's notices tell them. Every connection must send
// a request's head within the head deadline of its start or of its last answer: one that sends nothing,
// or a byte now and then, is closed then. This also bounds how long an idle connection is kept alive. A
// watcher thread closes them; between those times it sleeps, so a bridge with no connection never wakes
// it until one starts.
//
// The server closes a connection as soon as the last bytes of its answer are handed to the kernel, and
// the kernel may then throw away what the client has not yet received: it resets a closed connection on
// which the client has sent bytes nobody read (a next request, say), and it resets closed connections
// that still hold unsent bytes when its memory for TCP runs out (many connections elsewhere that do not
// read). The client then has a cut answer. So a connection closed with bytes the client has not yet
// acknowledged is kept open here, its input read and dropped, until the client has them all, the client
// is gone, or it has acknowledged nothing for the stall time; only then is it closed.
class Connections {
 public:
  // Asks for each connection's head within `head_deadline`, keeps at most `most_unkeyed` connections
  // without a key open (0: sized to the descriptors the process may open) and keeps a closed connection
  // whose client acknowledges nothing for `stalled` no longer. The most connections the server may keep.
  // Before the server starts.
  std::size_t connection_limit(std::chrono::milliseconds head_deadline, std::size_t most_unkeyed,
                               std::chrono::milliseconds stalled);

  // Starts the watcher, which also calls `keep_streams_alive(now)` each time it wakes, outside the lock,
  // and sleeps no later than the time it answers (max: no stream is open). False when no thread could
  // be started.
  bool start_watching(std::function<Clock::time_point(Clock::time_point)> keep_streams_alive);
  // Ends the watcher and waits for it, and closes the connections still kept for their answers. A
  // connection the server closes after this is closed at once.
  void stop_watching();

  // The server's connection notice (its start, its close). Its close notice comes before the server
  // closes the descriptor.
  void connection_changed(MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code);
  // A request's head has come on the connection.
  void request_started(MHD_Connection* connection);
  // A request on the connection showed a window's key: it no longer counts against the bound.
  void show_key(MHD_Connection* connection);
  // The connection's answer has been sent: its head deadline starts again.
  void request_ended(MHD_Connection* connection);
  // Wakes the watcher when something falls due before the time it sleeps until.
  void watch_by(Clock::time_point due);

 private:
  // A connection the server has closed whose client has not acknowledged everything sent to it.
  struct Closing {
    base::UniqueFd fd;  // a copy of the server's descriptor, which keeps the socket open
    int unacknowledged = 0;
    Clock::time_point progress;  // when the client last acknowledged bytes
  };

  void watch_connections();
  void cut(Peer& peer);
  void watch_by_held(Clock::time_point due);
  // Keeps the connection of `fd` open while its answer is on its way. Under peers_mutex_.
  void keep_until_received(int fd);
  // Whether a kept connection must stay open a while longer. Under peers_mutex_.
  bool still_closing(Closing& closing, Clock::time_point now) const;

  std::chrono::milliseconds head_deadline_{0};
  std::chrono::milliseconds stalled_{0};
  std::function<Clock::time_point(Clock::time_point)> keep_streams_alive_;
  base::Thread watcher_;

  // Guards everything below. Taken alone: no other lock of the bridge is taken under it, and the
  // watcher lets go of it before it keeps streams alive. The server's close notice takes it before a
  // connection's descriptor is let go, so a connection cut under it is still the server's.
  std::mutex peers_mutex_;
  std::condition_variable peers_wake_;
  std::list<Peer*> peers_;
  std::size_t unkeyed_ = 0;
  std::size_t most_unkeyed_ = 0;
  // Connections closed by the server and kept for their answers, oldest first, and how many may be kept.
  std::deque<Closing> closing_;
  std::size_t most_closing_ = 0;
  bool watching_ = false;
  // The time the watcher sleeps until (max: until woken), and whether it must look again before then.
  Clock::time_point watch_until_ = Clock::time_point::max();
  bool rewatch_ = false;
};

}  // namespace tolva::shell::detail
