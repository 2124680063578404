#include "src/shell/bridge_connections.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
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

Peer* peer_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

}  // namespace

struct Peer {
  MHD_Connection* connection = nullptr;
  int fd = -1;
  Clock::time_point idle_since = Clock::now();  // since its start or its last answer
  bool in_request = false;                      // its head has come and its answer is not yet sent
  bool keyed = false;                           // a request on it showed a window's key
  bool cut = false;                             // shut down by us
};

std::size_t Connections::connection_limit(std::chrono::milliseconds head_deadline, std::size_t most_unkeyed) {
  head_deadline_ = head_deadline;
  rlimit limit{};
  rlim_t open = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) open = limit.rlim_cur;
  const rlim_t room = open > 2 * kReservedDescriptors ? open - kReservedDescriptors : open / 2;
  const std::size_t most = std::min<std::size_t>(kMostConnections, static_cast<std::size_t>(room));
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

void Connections::stop_watching() {
  {
    std::lock_guard lock(peers_mutex_);
    watching_ = false;
  }
  peers_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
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
  std::lock_guard lock(peers_mutex_);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* peer = new Peer();
    peer->connection = connection;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    peer->fd = info ? info->connect_fd : -1;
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
  if (!peer->keyed && !peer->cut) --unkeyed_;
  peers_.remove(peer);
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

void Connections::request_ended(MHD_Connection* connection) {
  std::lock_guard lock(peers_mutex_);
  if (Peer* peer = peer_of(connection)) {
    peer->in_request = false;
    peer->idle_since = Clock::now();
    watch_by_held(peer->idle_since + head_deadline_);
  }
}

// Event streams say they are alive here too, outside the lock.
void Connections::watch_connections() {
  const auto deadline = head_deadline_;
  auto streams_due = Clock::time_point::max();
  std::unique_lock lock(peers_mutex_);
  while (watching_) {
    watch_until_ = streams_due;
    for (const Peer* peer : peers_) {
      if (!peer->in_request && !peer->cut) watch_until_ = std::min(watch_until_, peer->idle_since + deadline);
    }
    const auto woken = [&] { return rewatch_ || !watching_; };
    if (watch_until_ == Clock::time_point::max()) {
      peers_wake_.wait(lock, woken);
    } else {
      peers_wake_.wait_until(lock, watch_until_, woken);
    }
    rewatch_ = false;
    const auto now = Clock::now();
    for (Peer* peer : peers_) {
      if (!peer->in_request && !peer->cut && now - peer->idle_since >= deadline) cut(*peer);
    }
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
