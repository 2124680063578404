#pragma once

// The browser bridge's guard over its connections: the head deadline, the bound on connections that
// have not shown a window's key, and the close of a connection whose answer is still on its way. Not
// part of the bridge's interface.

#include <microhttpd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/base/private_fs.hpp"
#include "src/base/thread.hpp"

namespace tolva::shell::detail {

using Clock = std::chrono::steady_clock;

// One TCP connection, from its start to its close.
struct Peer;

// Which socket a descriptor names. Once a socket is closed its number may name another one; its device
// and inode do not.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};
// None when `fd` names no socket.
std::optional<SocketIdentity> socket_identity(int fd);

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
// is gone, or it has acknowledged nothing for the stall time; only then is it closed. Only a connection
// whose last answer went out whole is kept: one closed in the middle of an answer has lost it anyway.
// The watcher looks at the kept sockets outside the lock the server's threads take, and it alone closes
// them. The copy is kept only when the descriptor still names the socket the connection began with.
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
  // After the server has stopped: lets the connections still kept for their answers go on by the rules
  // above for at most `drain`, then ends the watcher, waits for it and closes what is still kept.
  void stop_watching(std::chrono::milliseconds drain);

  // The server's connection notice (its start, its close). The installed server sends its close notice
  // before it closes the descriptor; should one come after, the descriptor's identity keeps a socket
  // opened since under the same number from being kept.
  void connection_changed(MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code);
  // A request's head has come on the connection.
  void request_started(MHD_Connection* connection);
  // A request on the connection showed a window's key: it no longer counts against the bound.
  void show_key(MHD_Connection* connection);
  // The connection's request is over, its answer sent `whole` or not: its head deadline starts again.
  void request_ended(MHD_Connection* connection, bool whole);
  // Wakes the watcher when something falls due before the time it sleeps until.
  void watch_by(Clock::time_point due);

  // Keeps the socket of `fd` open while its client has not acknowledged everything sent on it, when `fd`
  // still names the socket `began` (the connection's at its start); the caller then closes its own `fd`.
  // The server's close notice calls it, and so may anything that closes a socket the way the server does.
  void keep_until_received(int fd, SocketIdentity began);
  // How many closed connections are kept for their answers.
  std::size_t kept() const;

 private:
  // A connection the server has closed whose client has not acknowledged everything sent to it. Shared
  // by the list of kept connections and the watcher's look at them: the socket is closed when both have
  // let go, never while the watcher works on it. Its other fields are the watcher's alone.
  struct Closing {
    base::UniqueFd fd;  // a copy of the server's descriptor, which keeps the socket open
    int unacknowledged = 0;
    Clock::time_point progress;  // when the client last acknowledged bytes
    bool done = false;           // to be let go
  };

  void watch_connections();
  void cut(Peer& peer);
  void watch_by_held(Clock::time_point due);
  // Looks at the kept connections, outside the lock, and lets go of those done. Takes the lock again.
  void look_at_closing(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  // Whether a kept connection must stay open a while longer. The watcher's, outside the lock.
  bool still_closing(Closing& closing, Clock::time_point now) const;

  std::chrono::milliseconds head_deadline_{0};
  std::chrono::milliseconds stalled_{0};
  std::function<Clock::time_point(Clock::time_point)> keep_streams_alive_;
  base::Thread watcher_;
  // The watcher's look at the kept connections, made under the lock and worked on outside it.
  std::vector<std::shared_ptr<Closing>> looking_;

  // Guards everything below. Taken alone: no other lock of the bridge is taken under it, and the
  // watcher lets go of it before it keeps streams alive and while it looks at the kept connections. The
  // server's close notice takes it before a connection's descriptor is let go, so a connection cut under
  // it is still the server's.
  mutable std::mutex peers_mutex_;
  std::condition_variable peers_wake_;
  std::list<Peer*> peers_;
  std::size_t unkeyed_ = 0;
  std::size_t most_unkeyed_ = 0;
  // Connections closed by the server and kept for their answers, oldest first, and how many may be kept.
  std::deque<std::shared_ptr<Closing>> closing_;
  std::size_t most_closing_ = 0;
  bool watching_ = false;
  // The server has stopped: the watcher only looks after the kept connections, until `drain_until_`.
  bool draining_ = false;
  Clock::time_point drain_until_;
  // The time the watcher sleeps until (max: until woken), and whether it must look again before then.
  Clock::time_point watch_until_ = Clock::time_point::max();
  bool rewatch_ = false;
};

}  // namespace tolva::shell::detail
