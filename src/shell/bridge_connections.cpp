#include "src/shell/bridge_connections.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tolva::shell::detail {

namespace {

// The name of the thread that closes idle connections and keeps streams alive, as `top -H` shows it.
constexpr const char* kWatcherThreadName = "bridge-watch";
// Descriptors kept free of connections, for the program's files, pipes and children.
constexpr rlim_t kReservedDescriptors = 256;
// At most this many connections at once, and at most this many of them not yet showing a key.
constexpr std::size_t kMostConnections = 8192;
constexpr std::size_t kMostUnkeyed = 4096;
// At most this many closed connections kept for their answers (and at most an eighth of the descriptors
// left for connections); past it the oldest is closed.
constexpr std::size_t kMostClosing = 1024;
// How often the watcher looks at the closed connections it keeps.
constexpr auto kClosingLook = std::chrono::milliseconds(20);
// What one look reads and drops of a kept connection's input at most.
constexpr std::size_t kClosingReadPerLook = 16 * 1024;

// Bytes sent on the socket and not yet acknowledged by the client (the FIN counts as one); -1 when the
// socket cannot say.
int unacknowledged(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

Peer* peer_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

}  // namespace

std::optional<SocketIdentity> socket_identity(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return SocketIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

struct Peer {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  std::optional<SocketIdentity> identity;  // the socket `fd` named at the start
  Clock::time_point idle_since = Clock::now();  // since its start or its last answer
  bool in_request = false;                      // its head has come and its answer is not yet sent
  bool keyed = false;                           // a request on it showed a window's key
  bool cut = false;                             // shut down by us
  bool answered_whole = false;                  // its last answer went out whole
};

std::size_t Connections::connection_limit(std::chrono::milliseconds head_deadline, std::size_t most_unkeyed,
                                          std::chrono::milliseconds stalled) {
  head_deadline_ = head_deadline;
  stalled_ = stalled;
  rlimit limit{};
  rlim_t open = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) open = limit.rlim_cur;
  const rlim_t room = open > 2 * kReservedDescriptors ? open - kReservedDescriptors : open / 2;
  // A kept connection holds a descriptor the server no longer counts.
  most_closing_ = std::max<std::size_t>(1, std::min<std::size_t>(kMostClosing, static_cast<std::size_t>(room) / 8));
  const std::size_t most = std::min<std::size_t>(kMostConnections, static_cast<std::size_t>(room) - most_closing_);
  most_unkeyed_ = most_unkeyed ? most_unkeyed : std::min(kMostUnkeyed, most * 3 / 4);
  return most;
}

bool Connections::start_watching(std::function<Clock::time_point(Clock::time_point)> keep_streams_alive) {
  keep_streams_alive_ = std::move(keep_streams_alive);
  {
    std::lock_guard lock(peers_mutex_);
    watching_ = true;
  }
  auto started = base::start_thread(kWatcherThreadName, [this] { watch_connections(); });
  if (!started) return false;
  watcher_ = std::move(*started);
  return true;
}

void Connections::stop_watching(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(peers_mutex_);
    draining_ = true;
    drain_until_ = Clock::now() + drain;
  }
  peers_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // Closed after the lock is let go.
  std::deque<std::shared_ptr<Closing>> left;
  std::lock_guard lock(peers_mutex_);
  watching_ = false;
  left.swap(closing_);
}

// Ends a connection from outside the server's threads: shutting its socket down makes the server see
// the end of the stream and close it itself. The descriptor stays the connection's until the server's
// close notice, which takes peers_mutex_ first. Under peers_mutex_.
void Connections::cut(Peer& peer) {
  if (peer.cut) return;
  peer.cut = true;
  if (!peer.keyed) --unkeyed_;
  ::shutdown(peer.fd, SHUT_RDWR);
}

void Connections::connection_changed(MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* peer = new Peer();
    peer->connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    peer->fd = info ? info->connect_fd : -1;
    peer->identity = socket_identity(peer->fd);
    std::lock_guard lock(peers_mutex_);
    *context = peer;
    peers_.push_back(peer);
    watch_by_held(peer->idle_since + head_deadline_);
    ++unkeyed_;
    // Past the bound, the oldest connection that has shown no key makes room: a program that opens
    // connections without end cannot keep the page's next one out.
    for (auto it = peers_.begin(); unkeyed_ > most_unkeyed_ && it != peers_.end(); ++it) {
      if (!(*it)->keyed && !(*it)->cut && *it != peer) cut(**it);
    }
    return;
  }
  auto* peer = static_cast<Peer*>(*context);
  if (!peer) return;
  bool keep = false;
  {
    std::lock_guard lock(peers_mutex_);
    if (!peer->keyed && !peer->cut) --unkeyed_;
    // A connection cut by us is ended whatever it holds.
    keep = watching_ && !peer->cut && peer->answered_whole && peer->identity;
    peers_.remove(peer);
  }
  // The server closes the descriptor after this notice returns.
  if (keep) keep_until_received(peer->fd, *peer->identity);
  delete peer;
  *context = nullptr;
}

void Connections::request_started(MHD_Connection* connection) {
  std::lock_guard lock(peers_mutex_);
  if (Peer* peer = peer_of(connection)) peer->in_request = true;
}

void Connections::show_key(MHD_Connection* connection) {
  std::lock_guard lock(peers_mutex_);
  Peer* peer = peer_of(connection);
  if (!peer || peer->keyed) return;
  peer->keyed = true;
  if (!peer->cut) --unkeyed_;
}

void Connections::request_ended(MHD_Connection* connection, bool whole) {
  std::lock_guard lock(peers_mutex_);
  if (Peer* peer = peer_of(connection)) {
    peer->in_request = false;
    peer->answered_whole = whole;
    peer->idle_since = Clock::now();
    watch_by_held(peer->idle_since + head_deadline_);
  }
}

void Connections::keep_until_received(int fd, SocketIdentity began) {
  // Most connections end with everything acknowledged: no copy is made of them.
  if (fd < 0 || unacknowledged(fd) <= 0) return;
  // No descriptor to spare: the close goes ahead alone, as it would without us. The copy holds the
  // socket it names, so that socket's identity cannot change under the check.
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy || socket_identity(copy.get()) != began) return;
  const int left = unacknowledged(copy.get());
  if (left <= 0) return;
  auto kept = std::make_shared<Closing>();
  kept->fd = std::move(copy);
  kept->unacknowledged = left;
  kept->progress = Clock::now();
  // Let go of after the lock: a copy that is not kept after all, or the oldest one past the bound.
  std::shared_ptr<Closing> evicted;
  std::lock_guard lock(peers_mutex_);
  if (!watching_ || draining_) return;
  if (closing_.size() >= most_closing_) {
    evicted = std::move(closing_.front());
    closing_.pop_front();
  }
  watch_by_held(kept->progress + kClosingLook);
  closing_.push_back(std::move(kept));
}

std::size_t Connections::kept() const {
  std::lock_guard lock(peers_mutex_);
  return closing_.size();
}

bool Connections::still_closing(Closing& closing, Clock::time_point now) const {
  const int fd = closing.fd.get();
  // What the client sends meanwhile is read and dropped: a socket closed with input nobody read is reset.
  char dropped[4096];
  for (std::size_t read = 0; read < kClosingReadPerLook;) {
    const ssize_t n = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
    if (n > 0) {
      read += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The client has closed its side (it may still be reading), or there is nothing more to read now.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;  // the client is gone
  }
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE) return false;
  const int left = unacknowledged(fd);
  if (left <= 0) return false;  // the client has everything
  if (left < closing.unacknowledged) {
    closing.unacknowledged = left;
    closing.progress = now;
  }
  return now - closing.progress < stalled_;
}

void Connections::look_at_closing(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  if (closing_.empty()) return;
  looking_.assign(closing_.begin(), closing_.end());
  lock.unlock();
  bool any_done = false;
  for (auto& closing : looking_) {
    closing->done = !still_closing(*closing, now);
    any_done = any_done || closing->done;
  }
  lock.lock();
  if (any_done) std::erase_if(closing_, [](const std::shared_ptr<Closing>& closing) { return closing->done; });
  lock.unlock();
  // The last hold on the sockets let go of (done, or pushed out meanwhile): closed here.
  looking_.clear();
  lock.lock();
}

// Event streams say they are alive here too, outside the lock. Once the server has stopped, only the
// kept connections are looked after, until none is left or the drain time is over.
void Connections::watch_connections() {
  const auto deadline = head_deadline_;
  auto streams_due = Clock::time_point::max();
  std::unique_lock lock(peers_mutex_);
  for (;;) {
    const bool draining = draining_;
    if (draining && (closing_.empty() || Clock::now() >= drain_until_)) break;
    watch_until_ = draining ? drain_until_ : streams_due;
    if (!draining) {
      for (const Peer* peer : peers_) {
        if (!peer->in_request && !peer->cut) watch_until_ = std::min(watch_until_, peer->idle_since + deadline);
      }
    }
    if (!closing_.empty()) watch_until_ = std::min(watch_until_, Clock::now() + kClosingLook);
    const auto woken = [&] { return rewatch_ || draining_ != draining; };
    if (watch_until_ == Clock::time_point::max()) {
      peers_wake_.wait(lock, woken);
    } else {
      peers_wake_.wait_until(lock, watch_until_, woken);
    }
    rewatch_ = false;
    const auto now = Clock::now();
    if (!draining_) {
      for (Peer* peer : peers_) {
        if (!peer->in_request && !peer->cut && now - peer->idle_since >= deadline) cut(*peer);
      }
    }
    look_at_closing(lock, now);
    if (draining_) continue;
    lock.unlock();
    streams_due = keep_streams_alive_(now);
    lock.lock();
  }
}

void Connections::watch_by(Clock::time_point due) {
  std::lock_guard lock(peers_mutex_);
  watch_by_held(due);
}

// Under peers_mutex_.
void Connections::watch_by_held(Clock::time_point due) {
  if (due >= watch_until_) return;
  watch_until_ = due;
  rewatch_ = true;
  peers_wake_.notify_one();
}

}  // namespace tolva::shell::detail
