#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "src/base/json.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/bridge_backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_memory.hpp"

namespace tolva::shell {
namespace {

using testing::eventually;
using testing::resident_bytes;

using Clock = std::chrono::steady_clock;

// A raw loopback TCP client: what a browser or a hostile local program sends, byte for byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A server that stops reading must not hang the test: sends give up after a while.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  int local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // False when the bytes could not all be sent; send_error() then says why.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        send_error_ = errno;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  int send_error() const { return send_error_; }
  // Reads what arrives within `limit`, until `done` holds for the text so far or the peer closes.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = Clock::now() + limit;
    while (!done(received_) && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // One whole answer with a Content-Length body, taken off the received bytes.
  std::string read_answer() {
    read_until([](const std::string& text) {
      const auto head = text.find("\r\n\r\n");
      if (head == std::string::npos) return false;
      const auto at = text.find("Content-Length: ");
      if (at == std::string::npos || at > head) return true;
      return text.size() >= head + 4 + std::stoul(text.substr(at + 16));
    });
    const auto head = received_.find("\r\n\r\n");
    if (head == std::string::npos) return std::exchange(received_, {});
    const auto at = received_.find("Content-Length: ");
    std::size_t size = head + 4;
    if (at != std::string::npos && at < head) size += std::stoul(received_.substr(at + 16));
    std::string answer = received_.substr(0, size);
    received_.erase(0, size);
    return answer;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  int send_error_ = 0;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// The server's side of the connection whose client end has local port `client_port`: a socket of this
// process connected to that port, or -1.
int server_side_of(int client_port) {
  int found = -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == client_port) found = fd;
  }
  ::closedir(fds);
  return found;
}

// A real bridge on a free loopback port with its loop on a thread. Its command hook echoes: "echo"
// resolves with the arguments, anything else rejects with the command's name.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    announce_ = std::tmpfile();
    ASSERT_NE(announce_, nullptr);
    BridgeOptions options{0, {"other"}, announce_};
    adjust(options);
    backend_ = std::make_unique<BridgeBackend>(std::move(options));
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    loop_ = std::thread([this, &ready] {
      loop_id_ = std::this_thread::get_id();
      Backend::Hooks hooks{
          [this](Call call) {
            calls_++;
            if (call.command == "echo") {
              call.responder.resolve(Json{{"args", call.args}, {"window", call.window}});
            } else if (call.command == "meet") {
              // Answers once `kMeeting` calls are in the hook at the same time.
              meeting_++;
              const bool met = testing::eventually([this] { return meeting_.load() >= kMeeting; });
              call.responder.resolve(Json(met));
            } else if (call.command == "large") {
              call.responder.resolve(Json(std::string(kLargeAnswer, 'x')));
            } else if (call.command == "held") {
              // Writes, then answers as "large" does once the test lets it.
              const bool wrote = call.begin_change() && call.may_write();
              held_++;
              held_released_.wait();
              call.responder.resolve(wrote ? Json(std::string(kLargeAnswer, 'x')) : Json("refused"));
            } else if (call.command == "where") {
              call.responder.resolve(
                  Json{{"caller_waits", call.caller_waits}, {"on_loop", std::this_thread::get_id() == loop_id_}});
            } else {
              call.responder.reject(Json(call.command));
            }
          },
          [this](WindowEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
          },
      };
      auto status = backend_->run(std::move(hooks), [&]() -> Status {
        WindowConfig main;
        main.label = "main";
        main.init_scripts = {"window.__probe = 1;"};
        auto made = backend_->create_window(main);
        ready.set_value();
        return made;
      });
      EXPECT_TRUE(status.has_value());
    });
    ready_future.wait();
    // The backend announces its address once setup is done and calls go straight to the command hook; the
    // page learns its key only from that line, so no call of a test may come before it either.
    ASSERT_TRUE(testing::eventually([&] {
      const std::string& text = announced();
      return std::count(text.begin(), text.end(), '\n') >= 2;
    }));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  }

  // What the backend has announced so far, read beside the writer through the descriptor, never moving the
  // stream's position: a rewind of the shared stream between two lines would put the second over the first.
  const std::string& announced() {
    char buf[512];
    ssize_t n = 0;
    while ((n = ::pread(fileno(announce_), buf, sizeof buf, static_cast<off_t>(announced_.size()))) > 0) {
      announced_.append(buf, static_cast<std::size_t>(n));
    }
    return announced_;
  }

  void TearDown() override {
    release_held();
    backend_->quit();
    if (loop_.joinable()) loop_.join();
    std::fclose(announce_);
  }

  // A fixture of its own may change the bridge's options before it starts.
  virtual void adjust(BridgeOptions&) {}

  httplib::Headers key_header(const std::string& label) { return {{"X-Tolva-Key", backend_->key_of(label)}}; }

  std::string host() const { return "127.0.0.1:" + std::to_string(backend_->port()); }

  // A request head; `lines` are further header lines.
  std::string head(const std::string& method, const std::string& path, const std::vector<std::string>& lines) const {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& line : lines) {
      text += line + "\r\n";
      has_host = has_host || line.starts_with("Host:");
    }
    if (!has_host) text += "Host: " + host() + "\r\n";
    return text + "\r\n";
  }
  std::string call(const std::string& body, const std::vector<std::string>& lines = {}) const {
    std::vector<std::string> all = {"X-Tolva-Key: " + backend_->key_of("main"),
                                    "Content-Length: " + std::to_string(body.size())};
    all.insert(all.end(), lines.begin(), lines.end());
    return head("POST", "/ipc/echo", all) + body;
  }

  // One echo call on a fresh connection, as the page makes it; fails the test when it gets no answer.
  void page_call() {
    httplib::Client client("127.0.0.1", backend_->port());
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/ipc/echo", key_header("main"), "{}", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }

  std::FILE* announce_ = nullptr;
  std::string announced_;
  std::unique_ptr<BridgeBackend> backend_;
  std::unique_ptr<httplib::Client> client_;
  std::thread loop_;
  std::thread::id loop_id_;  // set before the loop runs, read by calls
  std::atomic<int> calls_{0};
  static constexpr int kMeeting = 6;
  // The size of the "large" command's answer: far more than a client's window.
  static constexpr std::size_t kLargeAnswer = 1 << 20;
  std::atomic<int> meeting_{0};
  // "held" calls that have written and wait for the test to let them answer.
  std::atomic<int> held_{0};
  void release_held() {
    if (!held_let_go_.exchange(true)) release_held_.set_value();
  }
  std::promise<void> release_held_;
  std::shared_future<void> held_released_ = release_held_.get_future().share();
  std::atomic<bool> held_let_go_{false};
  std::mutex mutex_;
  std::vector<WindowEvent> events_;
};

TEST_F(BridgeFixture, AnnouncesTheMainAddressAndEachExtraWindow) {
  // The set-up waited for both lines.
  EXPECT_EQ(announced(), "TOLVA_BRIDGE http://127.0.0.1:" + std::to_string(backend_->port()) + "/index.html#key=" +
                      backend_->key_of("main") + "\nTOLVA_BRIDGE_WINDOW other " + backend_->key_of("other") + "\n");
  EXPECT_NE(backend_->key_of("main"), backend_->key_of("other"));
}

TEST_F(BridgeFixture, CallsCarryTheirWindowAndOutcome) {
  struct Case {
    const char* name;
    std::string path;
    std::string window;
    std::string body;
    int status;
    std::string outcome;
    std::string answer;
  };
  const Case kCases[] = {
      {"resolve", "/ipc/echo", "main", R"({"a":1})", 200, "resolve", R"({"args":{"a":1},"window":"main"})"},
      {"empty body is {}", "/ipc/echo", "other", "", 200, "resolve", R"({"args":{},"window":"other"})"},
      {"reject", "/ipc/app_state", "main", "{}", 200, "reject", R"("app_state")"},
      {"escaped name", "/ipc/app_state%20", "main", "{}", 200, "reject", R"("app_state ")"},
      {"not JSON", "/ipc/echo", "main", "{", 400, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = calls_;
    auto res = client_->Post(c.path, key_header(c.window), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Tolva-Outcome"), c.outcome);
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.answer);
    }
    EXPECT_EQ(calls_ - before, c.status == 200 ? 1 : 0);
  }
}

// A call needs nothing of the loop once setup is done: it is answered while a posted task holds the loop.
TEST_F(BridgeFixture, CallsAreAnsweredWhileTheLoopIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  ASSERT_TRUE(backend_->post([&busy, released] {
    busy = true;
    released.wait();
  }));
  ASSERT_TRUE(testing::eventually([&] { return busy.load(); }));
  auto answered = std::async(std::launch::async, [this] {
    httplib::Client client("127.0.0.1", backend_->port());
    return client.Post("/ipc/echo", key_header("main"), R"({"a":1})", "application/json");
  });
  const bool in_time = testing::eventually(
      [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  release.set_value();
  EXPECT_TRUE(in_time);
  auto res = answered.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"args":{"a":1},"window":"main"})");
}

// The server closes a connection as soon as the last bytes of its answer are with the kernel, while a
// client that reads slowly has only the first of them. The kernel resets a closed connection on which
// input arrives that nobody reads, and the reset throws away the rest of the answer (so does the reset of
// a closed connection with unsent bytes when the kernel runs out of memory for TCP, which a test cannot
// cause without starving every other test on the machine). Whatever the client sends while its answer
// comes, an answer that has begun reaches it whole.
TEST_F(BridgeFixture, AnAnswerThatHasBegunReachesASlowClientWholeWhateverItSendsMeanwhile) {
  struct Case {
    const char* name;
    std::string meanwhile;
  };
  const Case kCases[] = {
      {"a next request", head("GET", "/index.html", {})},
      {"a stray line end", "\r\n"},
  };
  const std::string whole = "\"" + std::string(kLargeAnswer, 'x') + "\"";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(backend_->port());
    ASSERT_TRUE(client.connected());
    // A window of its own size keeps the kernel from growing it to take the whole answer at once.
    const int window = 256 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(client.send_all(head("POST", "/ipc/large",
                                     {"X-Tolva-Key: " + backend_->key_of("main"), "Content-Length: 2",
                                      "Connection: close"}) +
                                "{}"));
    // The answer has begun; most of it is still on the server's side.
    client.read_until([](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
    ASSERT_TRUE(client.send_all(c.meanwhile));
    const std::string answer = client.read_answer();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
    const std::size_t body = answer.find("\r\n\r\n") + 4;
    EXPECT_EQ(answer.size() - body, whole.size()) << "the answer was cut";
    EXPECT_TRUE(answer.compare(body, std::string::npos, whole) == 0);
  }
}

// A bridge whose quit waits for calls that have begun as long as they take.
class QuittingBridgeFixture : public BridgeFixture {
 protected:
  void adjust(BridgeOptions& options) override { options.quit_wait = std::chrono::hours(1); }
};

// Quitting waits for a call that has written, and its answer may come while the quit waits: the server
// closes the connection once the answer is with the kernel, and the guard keeps it open until the slow
// client has it all, through the rest of the quit, whatever the client sends meanwhile.
TEST_F(QuittingBridgeFixture, AnAnswerSentWhileTheQuitWaitsReachesASlowClientWhole) {
  // The event stream ends as the server starts to stop: the quit is then at its waits.
  RawClient stream(backend_->port());
  ASSERT_TRUE(stream.send_all(head("GET", "/events", {"X-Tolva-Key: " + backend_->key_of("main")})));
  ASSERT_NE(stream.read_until([](const std::string& t) { return t.find(": connected") != std::string::npos; })
                .find(": connected"),
            std::string::npos);
  RawClient client(backend_->port());
  ASSERT_TRUE(client.connected());
  const int window = 256 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ASSERT_TRUE(client.send_all(
      head("POST", "/ipc/held", {"X-Tolva-Key: " + backend_->key_of("main"), "Content-Length: 2", "Connection: close"}) +
      "{}"));
  ASSERT_TRUE(eventually([&] { return held_.load() == 1; }));
  backend_->quit();
  ASSERT_TRUE(eventually([&] {
    const std::string text = stream.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(1));
    return stream.closed() || text.ends_with("\r\n0\r\n\r\n");
  }));
  release_held();
  // The answer has begun; most of it is still on the server's side. The client sends a next request.
  client.read_until([](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(client.send_all(head("GET", "/index.html", {})));
  const std::string answer = client.read_answer();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  const std::string whole = "\"" + std::string(kLargeAnswer, 'x') + "\"";
  const std::size_t body = answer.find("\r\n\r\n") + 4;
  EXPECT_EQ(answer.size() - body, whole.size()) << "the answer was cut";
  EXPECT_TRUE(answer.compare(body, std::string::npos, whole) == 0);
  loop_.join();
}

// A call's thread waits for its answer, which may wait for other calls: calls that only answer once all of
// them are in at the same time still all answer, when threads are kept from earlier calls and when more
// calls come in than there are kept threads.
TEST_F(BridgeFixture, CallsThatWaitForEachOtherAllAnswer) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    meeting_ = 0;
    for (int i = 0; i < 3; ++i) {
      auto res = client_->Post("/ipc/echo", key_header("main"), "{}", "application/json");
      ASSERT_TRUE(res);
    }
    std::vector<std::future<httplib::Result>> answers;
    for (int i = 0; i < kMeeting; ++i) {
      answers.push_back(std::async(std::launch::async, [this] {
        httplib::Client client("127.0.0.1", backend_->port());
        return client.Post("/ipc/meet", key_header("main"), "{}", "application/json");
      }));
    }
    for (auto& answer : answers) {
      auto res = answer.get();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "true");
    }
  }
}

// Once setup is done a call reaches the command hook off the loop, on a thread that only waits for the
// answer: the command may run its work there.
TEST_F(BridgeFixture, ACallIsHandedOverOffTheLoopOnAThreadThatWaits) {
  auto res = client_->Post("/ipc/where", key_header("main"), "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"caller_waits":true,"on_loop":false})");
}

TEST_F(BridgeFixture, AWrongKeyRunsNothing) {
  const std::string good = backend_->key_of("main");
  const std::string keys[] = {"", "00", good.substr(1), good + "0", std::string(64, '0')};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("X-Tolva-Key", key);
    for (const char* path : {"/ipc/echo", "/window/destroyed", "/window/hidden"}) {
      auto res = client_->Post(path, headers, "{}", "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path;
    }
    auto events = client_->Get("/events?key=" + key);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403);
  }
  EXPECT_EQ(calls_, 0);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(BridgeFixture, WindowEventsAreHandledBeforeTheAnswer) {
  struct Case {
    const char* path;
    std::string window;
    WindowEventKind kind;
    bool visible_after;
  };
  const Case kCases[] = {
      {"/window/hidden", "main", WindowEventKind::Hidden, false},
      {"/window/shown", "main", WindowEventKind::Shown, true},
      {"/window/hidden", "other", WindowEventKind::Hidden, false},
      {"/window/destroyed", "main", WindowEventKind::Destroyed, true},
  };
  std::size_t seen = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.window);
    auto res = client_->Post(c.path, key_header(c.window), "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(events_.size(), ++seen);
    EXPECT_EQ(events_.back().window, c.window);
    EXPECT_EQ(events_.back().kind, c.kind);
    EXPECT_EQ(backend_->window_visible(c.window), c.visible_after);
  }
}

TEST_F(BridgeFixture, PagesLoadTheInitScriptsFirst) {
  auto page = client_->Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const auto head = page->body.find("<head>");
  ASSERT_NE(head, std::string::npos);
  const std::string tag = "<script src=\"/__tolva/init.js\"></script>";
  EXPECT_EQ(page->body.substr(head + 6, tag.size()), tag);
  EXPECT_FALSE(page->get_header_value("Content-Security-Policy").empty());

  auto init = client_->Get("/__tolva/init.js");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->body, "if (window === window.top) {\nwindow.__probe = 1;\n}\n");
}

TEST_F(BridgeFixture, EventsAndScriptsReachTheWindowStream) {
  std::promise<std::string> got;
  auto got_future = got.get_future();
  std::thread reader([&] {
    httplib::Client stream("127.0.0.1", backend_->port());
    std::string buffer;
    bool done = false;
    stream.Get("/events", key_header("main"), [&](const char* data, std::size_t n) {
      buffer.append(data, n);
      // Both kinds must have arrived: the first emits may precede the stream's registration and be
      // dropped while a later eval already reaches it.
      if (!done && buffer.find("event: tolva-modules-changed\ndata: null\n\n") != std::string::npos &&
          buffer.find("__tolva_eval") != std::string::npos &&
          buffer.find("\n\n", buffer.find("__tolva_eval")) != std::string::npos) {
        done = true;
        got.set_value(buffer);
        return false;
      }
      return true;
    });
    if (!done) got.set_value(buffer);
  });
  // Wait until the stream is registered: an eval to a window without a stream is dropped.
  std::string other_key = backend_->key_of("other");
  testing::eventually([&] {
    backend_->emit("tolva-modules-changed", nullptr);
    if (got_future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
    EXPECT_TRUE(backend_->eval("main", "window.__ran = true;").has_value());
    return false;
  }, std::chrono::milliseconds(2500));
  reader.join();
  const std::string text = got_future.get();
  EXPECT_NE(text.find("event: tolva-modules-changed\ndata: null\n\n"), std::string::npos);
  const auto at = text.find("event: __tolva_eval\ndata: \"/eval/");
  ASSERT_NE(at, std::string::npos);
  const auto start = text.find("/eval/", at);
  const std::string src = text.substr(start, text.find('"', start) - start);

  auto script = client_->Get(src);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "window.__ran = true;");
  auto again = client_->Get(src);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404) << "a handed-over script is served once";
  EXPECT_FALSE(backend_->eval("nowhere", "1").has_value());
}

TEST_F(BridgeFixture, KeptAliveCallsShareOneConnectionWithoutNagleDelay) {
  RawClient client(backend_->port());
  ASSERT_TRUE(client.connected());
  // Far more calls than a short keep-alive allows: every one is answered on the same connection.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.send_all(call(R"({"n":)" + std::to_string(i) + "}")));
    const std::string answer = client.read_answer();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find(R"({"args":{"n":)" + std::to_string(i) + R"(},"window":"main"})"), std::string::npos);
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    ASSERT_FALSE(client.closed());
  }
  // Small answers go out at once instead of waiting for the client's acknowledgement.
  const int server_fd = server_side_of(client.local_port());
  ASSERT_GE(server_fd, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(::getsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_EQ(nodelay, 1);
}

TEST_F(BridgeFixture, HostOriginAndKeyAreCheckedOnTheHead) {
  const std::string key = "X-Tolva-Key: " + backend_->key_of("main");
  const std::string own = "http://" + host();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> lines;
    std::string status;
  };
  const Case kCases[] = {
      {"own host and origin", "POST", "/ipc/echo", {key, "Origin: " + own}, "200"},
      {"no origin (not a page)", "POST", "/ipc/echo", {key}, "200"},
      {"another name for this address", "POST", "/ipc/echo", {key, "Host: localhost:" + std::to_string(backend_->port())}, "403"},
      {"a rebound name", "POST", "/ipc/echo", {key, "Host: evil.example:" + std::to_string(backend_->port())}, "403"},
      {"a rebound name for an asset", "GET", "/index.html", {"Host: evil.example:" + std::to_string(backend_->port())}, "403"},
      {"another port", "POST", "/ipc/echo", {key, "Host: 127.0.0.1:1"}, "403"},
      {"no host", "POST", "/ipc/echo", {key, "Host:"}, "403"},
      {"a foreign page", "POST", "/ipc/echo", {key, "Origin: http://evil.example"}, "403"},
      {"an opaque origin", "POST", "/ipc/echo", {key, "Origin: null"}, "403"},
      {"our address over https", "POST", "/ipc/echo", {key, "Origin: https://" + host()}, "403"},
      {"a foreign page's event stream", "GET", "/events", {key, "Origin: http://evil.example"}, "403"},
      {"a foreign page's window event", "POST", "/window/hidden", {key, "Origin: http://evil.example"}, "403"},
      {"the key in the query of a call", "POST", "/ipc/echo?key=" + backend_->key_of("main"), {}, "403"},
      {"the key in the query of a window event", "POST", "/window/hidden?key=" + backend_->key_of("main"), {}, "403"},
      {"no key", "POST", "/ipc/echo", {}, "403"},
  };
  // One connection for all: a refused request with a small body leaves it usable for the next.
  RawClient client(backend_->port());
  ASSERT_TRUE(client.connected());
  int runs = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lines = c.lines;
    std::string body;
    if (c.method == "POST") {
      body = "{}";
      lines.push_back("Content-Length: 2");
    }
    ASSERT_TRUE(client.send_all(head(c.method, c.path, lines) + body));
    const std::string answer = client.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    ASSERT_FALSE(client.closed());
    if (c.status == "200") ++runs;
  }
  EXPECT_EQ(calls_, runs);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(BridgeFixture, ALargeBodyIsRefusedWithoutBeingRead) {
  const std::string key = "X-Tolva-Key: " + backend_->key_of("main");
  const std::string gib = "Content-Length: " + std::to_string(1ull << 30);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> lines;
    std::string status;
  };
  const Case kCases[] = {
      {"1 GiB without a key", "/ipc/echo", {gib}, "403"},
      {"1 GiB with a wrong key", "/ipc/echo", {"X-Tolva-Key: " + std::string(64, '0'), gib}, "403"},
      {"1 GiB with the key in the query", "/ipc/echo?key=" + backend_->key_of("main"), {gib}, "403"},
      {"1 GiB from a foreign page", "/ipc/echo", {key, "Origin: http://evil.example", gib}, "403"},
      {"1 GiB with the key", "/ipc/echo", {key, gib}, "413"},
      {"33 MiB with the key", "/ipc/echo", {key, "Content-Length: " + std::to_string(33u << 20)}, "413"},
      {"a chunked body without a key", "/ipc/echo", {"Transfer-Encoding: chunked"}, "403"},
      {"1 GiB posted to an asset", "/index.html", {gib}, "405"},
      {"1 GiB window event without a key", "/window/destroyed", {gib}, "403"},
  };
  const std::string chunk(1 << 20, 'x');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(backend_->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(head("POST", c.path, c.lines)));
    // The server closes the connection instead of taking the body: sending fails long before 1 GiB.
    std::size_t sent = 0;
    while (sent < (256u << 20) && client.send_all(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 256u << 20);
    EXPECT_TRUE(client.send_error() == EPIPE || client.send_error() == ECONNRESET) << std::strerror(client.send_error());
    // The refusal was sent before the close (the reset may overtake it on the way to the client).
    const std::string answer = client.read_until([](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
    if (!answer.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    }
  }
  EXPECT_EQ(calls_, 0);
}

// A head with two Host lines, or with Content-Length lines that disagree, is malformed, and a request that
// takes no body (anything but a call or a window event) must announce none: such requests are refused on
// their head alone, and one that announces a body has its connection closed without that body ever being
// read, so that a body sent slowly (or never) cannot hold a connection past the head deadline. Lengths
// that disagree close the connection whatever the first says: where the next request would begin is in
// doubt.
TEST_F(BridgeFixture, TwoHostsTwoLengthsOrABodyWhereNoneIsTakenAreRefusedOnTheHead) {
  const std::string key = "X-Tolva-Key: " + backend_->key_of("main");
  const std::string own_host = "Host: " + host();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> lines;
    std::string status;
    bool closed;  // the connection is closed after the answer
  };
  const Case kCases[] = {
      {"the same Host twice", "GET", "/index.html", {own_host, own_host}, "400", false},
      {"a second Host in other letters", "GET", "/index.html", {"host: " + host(), own_host}, "400", false},
      {"a call with a second Host naming another", "POST", "/ipc/echo",
       {key, own_host, "Host: evil.example", "Content-Length: 0"}, "400", false},
      {"an asset announcing a body", "GET", "/index.html", {"Content-Length: 10"}, "400", true},
      {"a HEAD announcing a body", "HEAD", "/index.html", {"Content-Length: 10"}, "400", true},
      {"an asset with a chunked body", "GET", "/index.html", {"Transfer-Encoding: chunked"}, "400", true},
      {"the init script announcing a body", "GET", "/__tolva/init.js", {"Content-Length: 1"}, "400", true},
      {"an event stream announcing a body", "GET", "/events", {key, "Content-Length: 5"}, "400", true},
      {"an asset announcing a body without a Host", "GET", "/index.html", {"Host:", "Content-Length: 10"}, "403", true},
      {"a post to an asset", "POST", "/index.html", {"Content-Length: 2"}, "405", true},
      {"an asset announcing an empty body", "GET", "/index.html", {"Content-Length: 0"}, "200", false},
      {"a call with two lengths", "POST", "/ipc/echo", {key, "Content-Length: 2", "Content-Length: 5"}, "400", true},
      {"a call with no body, then a length", "POST", "/ipc/echo", {key, "Content-Length: 0", "content-length: 2"},
       "400", true},
      {"an asset with an empty body, then a length", "GET", "/index.html", {"Content-Length: 0", "Content-Length: 9"},
       "400", true},
      {"an asset announcing the same empty body twice", "GET", "/index.html",
       {"Content-Length: 0", "Content-Length: 0"}, "200", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(backend_->port());
    ASSERT_TRUE(client.connected());
    // The head only: an announced body never comes.
    ASSERT_TRUE(client.send_all(head(c.method, c.path, c.lines)));
    const std::string answer = client.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    if (c.closed) {
      EXPECT_TRUE(eventually([&] {
        client.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(1));
        return client.closed();
      }));
    } else {
      ASSERT_FALSE(client.closed());
    }
  }
  EXPECT_EQ(calls_, 0);
}

// Whether the server has closed this client's connection (or sent it something), without waiting.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Raises this process's descriptor limit to its hard limit; false when even that is below `needed`.
bool descriptors_for(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// Clients that send a request's head a byte at a time and never finish it.
class Drip {
 public:
  Drip(int port, int count) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawClient>(port));
      clients_.back()->send_all("POST /ipc/echo HTTP/1.1\r\nX-Padding: ");
    }
    thread_ = std::thread([this] {
      while (dripping_) {
        for (auto& client : clients_) client->send_all("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~Drip() {
    dripping_ = false;
    thread_.join();
  }
  const std::vector<std::unique_ptr<RawClient>>& clients() const { return clients_; }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::atomic<bool> dripping_{true};
  std::thread thread_;
};

// A bridge whose head deadline outlasts any test (no connection is closed for being slow or idle), in a
// process that may open enough descriptors for thousands of connections (both ends are in this process).
class PatientBridgeFixture : public BridgeFixture {
 protected:
  static constexpr int kIdle = 2000;
  static constexpr int kSlow = 500;
  void adjust(BridgeOptions& options) override {
    options.head_deadline = std::chrono::hours(1);
    // Raised before the bridge starts, which sizes its bounds to the limit.
    enough_descriptors_ = descriptors_for(2 * (kIdle + kSlow) + 1024);
  }
  bool enough_descriptors_ = false;
};

// Any local program can connect. Thousands of connections that send nothing or send their head a byte
// at a time hold no thread: the page's calls are answered while every one of them is still open.
TEST_F(PatientBridgeFixture, ThousandsOfIdleAndSlowConnectionsDoNotHoldUpThePagesCalls) {
  ASSERT_TRUE(enough_descriptors_) << "the hard limit of open files (ulimit -Hn) is too low for this test";
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(backend_->port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Drip slow(backend_->port(), kSlow);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    page_call();
  }
  // Every call above was answered while all of them were open.
  int closed = 0;
  for (auto& client : idle) closed += closed_by_server(client->fd()) ? 1 : 0;
  for (auto& client : slow.clients()) closed += closed_by_server(client->fd()) ? 1 : 0;
  EXPECT_EQ(closed, 0);
  // Stopping does not wait for them either.
  backend_->quit();
  loop_.join();
}

// A bridge with a short head deadline.
class HastyBridgeFixture : public BridgeFixture {
 protected:
  void adjust(BridgeOptions& options) override { options.head_deadline = std::chrono::milliseconds(300); }
};

TEST_F(HastyBridgeFixture, AConnectionThatIsSlowOrIdleIsClosedAtTheHeadDeadline) {
  RawClient idle(backend_->port());
  ASSERT_TRUE(idle.connected());
  Drip slow(backend_->port(), 1);
  // A connection kept alive after an answer is closed once it stays idle as long.
  RawClient kept(backend_->port());
  ASSERT_TRUE(kept.send_all(call("{}")));
  EXPECT_TRUE(kept.read_answer().starts_with("HTTP/1.1 200"));
  auto ended = [](RawClient& client) {
    client.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(1));
    return client.closed();
  };
  EXPECT_TRUE(testing::eventually([&] { return ended(idle); }));
  EXPECT_TRUE(testing::eventually([&] { return ended(*slow.clients().front()); }));
  EXPECT_TRUE(testing::eventually([&] { return ended(kept); }));
  page_call();
}

// A bridge whose streams say they are alive every 200 ms, and which closes no connection for being idle.
class LivelyStreamFixture : public BridgeFixture {
 protected:
  void adjust(BridgeOptions& options) override {
    options.head_deadline = std::chrono::hours(1);
    options.stream_keep_alive = std::chrono::milliseconds(200);
  }
};

// The bridge's connection watcher as /proc shows it: its state letter and its context switches so far.
struct WatcherSeen {
  char state = '?';
  long switches = 0;
};
std::optional<WatcherSeen> watcher_seen() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::optional<WatcherSeen> seen;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "bridge-watch") continue;
    std::ifstream status(task + "/status");
    WatcherSeen found;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) found.state = line.substr(line.find_first_not_of(" \t", 6)).front();
      if (line.find("ctxt_switches:") != std::string::npos) {
        found.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    seen = found;
  }
  ::closedir(tasks);
  return seen;
}

// With no connection open nothing falls due, and the watcher sleeps until one comes: an idle program in
// bridge mode does not wake for it.
TEST_F(LivelyStreamFixture, WithNoConnectionTheWatcherSleeps) {
  std::optional<WatcherSeen> before;
  ASSERT_TRUE(testing::eventually([&] {
    before = watcher_seen();
    return before && before->state == 'S';
  }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = watcher_seen();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->switches, before->switches);
  page_call();
}

// No connection is due to be closed here, so only the stream's opening tells the watcher that something
// falls due: the stream says it is alive, and again after that.
TEST_F(LivelyStreamFixture, AnOpenStreamSaysItIsAliveAgainAndAgain) {
  RawClient stream(backend_->port());
  ASSERT_TRUE(stream.send_all(head("GET", "/events", {"X-Tolva-Key: " + backend_->key_of("main")})));
  auto alive = [](const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find(": keep-alive"); at != std::string::npos; at = text.find(": keep-alive", at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(testing::eventually([&] {
    return alive(stream.read_until([&](const std::string& text) { return alive(text) >= 2; },
                                   std::chrono::milliseconds(1))) >= 2;
  }));
  page_call();
}

// A bridge that keeps few connections without a key (and closes none for being idle).
class BoundedBridgeFixture : public BridgeFixture {
 protected:
  static constexpr std::size_t kMostUnkeyed = 16;
  void adjust(BridgeOptions& options) override {
    options.head_deadline = std::chrono::hours(1);
    options.most_unkeyed = kMostUnkeyed;
  }
};

TEST_F(BoundedBridgeFixture, PastTheBoundTheOldestConnectionsWithoutAKeyAreClosed) {
  // A connection that showed the key in a call is the page's: it is kept.
  RawClient page(backend_->port());
  ASSERT_TRUE(page.send_all(call("{}")));
  EXPECT_TRUE(page.read_answer().starts_with("HTTP/1.1 200"));
  // One that only fetched an asset has shown no key.
  RawClient reader(backend_->port());
  ASSERT_TRUE(reader.send_all(head("GET", "/__tolva/init.js", {})));
  EXPECT_TRUE(reader.read_answer().starts_with("HTTP/1.1 200"));
  std::vector<std::unique_ptr<RawClient>> unkeyed;
  for (std::size_t i = 0; i < 4 * kMostUnkeyed; ++i) {
    unkeyed.push_back(std::make_unique<RawClient>(backend_->port()));
    ASSERT_TRUE(unkeyed.back()->connected());
  }
  auto open_count = [&] {
    std::size_t open = 0;
    for (auto& client : unkeyed) open += closed_by_server(client->fd()) ? 0 : 1;
    return open;
  };
  // The server takes the connections in on its own time.
  EXPECT_TRUE(testing::eventually([&] { return open_count() <= kMostUnkeyed; }));
  EXPECT_FALSE(closed_by_server(unkeyed.back()->fd())) << "the newest stays";
  EXPECT_TRUE(closed_by_server(reader.fd())) << "the oldest without a key went first";
  EXPECT_FALSE(closed_by_server(page.fd()));
  ASSERT_TRUE(page.send_all(call("{}")));
  EXPECT_TRUE(page.read_answer().starts_with("HTTP/1.1 200"));
}

// The largest language pack among the page's assets.
std::string largest_language_pack() {
  const PackedAsset* largest = nullptr;
  for (const auto& asset : packed_assets()) {
    if (asset.path.find("locale") == std::string_view::npos) continue;
    if (!largest || asset.original_size > largest->original_size) largest = &asset;
  }
  return largest ? "/" + std::string(largest->path) : std::string();
}

// A bridge that closes no connection for being slow, in a process that may open both ends of thousands.
class CrowdedBridgeFixture : public BridgeFixture {
 protected:
  static constexpr int kConnections = 4000;
  void adjust(BridgeOptions& options) override {
    options.head_deadline = std::chrono::hours(1);
    enough_descriptors_ = descriptors_for(2 * kConnections + 1024);
  }
  bool enough_descriptors_ = false;
};

// Any local program can connect and ask for assets without a key. Thousands of connections that ask for
// the largest language pack over and over and never read make the program hold what the server buffers
// per connection, not a copy of the pack for each of them.
TEST_F(CrowdedBridgeFixture, ConnectionsThatNeverReadDoNotEachHoldACopyOfAnAsset) {
  ASSERT_TRUE(enough_descriptors_) << "the hard limit of open files (ulimit -Hn) is too low for this test";
  const std::string pack = largest_language_pack();
  ASSERT_FALSE(pack.empty());
  const std::string ask = head("GET", pack, {});
  std::string asks;
  for (int i = 0; i < 50; ++i) asks += ask;
  // The pack once, read whole, before measuring.
  {
    RawClient reader(backend_->port());
    ASSERT_TRUE(reader.send_all(ask));
    EXPECT_TRUE(reader.read_answer().starts_with("HTTP/1.1 200"));
  }
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  // A connection is being answered once its first bytes have arrived (it reads nothing).
  auto answered = [](RawClient& client) {
    int waiting = 0;
    return ::ioctl(client.fd(), FIONREAD, &waiting) == 0 && waiting > 0;
  };
  // In batches the listener's queue of connections not yet taken in never overflows.
  constexpr int kBatch = 500;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(backend_->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // A small receive window: what the kernel takes in for the client is not what is measured.
    const int window = 4096;
    ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(clients.back()->send_all(asks)) << i;
    if ((i + 1) % kBatch == 0 || i + 1 == kConnections) {
      ASSERT_TRUE(eventually([&] {
        return std::all_of(clients.end() - 1 - (i % kBatch), clients.end(), [&](auto& c) { return answered(*c); });
      })) << "connections up to " << i;
    }
  }
  const std::size_t during = resident_bytes();
  EXPECT_LT(during, before + (100u << 20)) << "from " << (before >> 20) << " MiB to " << (during >> 20) << " MiB";
  backend_->quit();
  loop_.join();
}

TEST_F(BridgeFixture, ManyEventStreamsDoNotHoldUpCalls) {
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    streams.push_back(std::make_unique<RawClient>(backend_->port()));
    ASSERT_TRUE(streams.back()->connected());
    ASSERT_TRUE(streams.back()->send_all(head("GET", "/events", {"X-Tolva-Key: " + backend_->key_of("main")})));
    const std::string opened =
        streams.back()->read_until([](const std::string& t) { return t.find(": connected") != std::string::npos; });
    ASSERT_NE(opened.find(": connected"), std::string::npos) << opened;
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    page_call();
  }
  // A window keeps a few streams at most: the oldest ones were ended as new ones came.
  auto ended = [](RawClient& c) {
    const std::string text = c.read_until([](const std::string& t) { return t.ends_with("\r\n0\r\n\r\n"); },
                                          std::chrono::milliseconds(1));
    return c.closed() || text.ends_with("\r\n0\r\n\r\n");
  };
  EXPECT_TRUE(eventually([&] {
    std::size_t count = 0;
    for (auto& s : streams) count += ended(*s) ? 1 : 0;
    return count >= streams.size() - 8;
  }));
  // The newest stream still gets events.
  backend_->emit("tolva-modules-changed", nullptr);
  const std::string last = streams.back()->read_until(
      [](const std::string& t) { return t.find("event: tolva-modules-changed") != std::string::npos; });
  EXPECT_NE(last.find("event: tolva-modules-changed"), std::string::npos);
}

// The listener is never shared. With a shared port, the kernel hands some of the page's connections (and
// their window keys) to whoever else binds it: another local program asking to share it, or a second copy
// of the program, which would start too.
TEST_F(BridgeFixture, NoOtherSocketOrSecondBridgeCanShareTheListenersPort) {
  const int port = backend_->port();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int sharer = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sharer, 0);
  const int yes = 1;
  ::setsockopt(sharer, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(sharer, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int bound = ::bind(sharer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(sharer);
  EXPECT_NE(bound, 0);
  EXPECT_EQ(error, EADDRINUSE);

  std::FILE* announce = std::tmpfile();
  ASSERT_NE(announce, nullptr);
  BridgeBackend second(BridgeOptions{port, {}, announce});
  // Were it to start, its setup ends it at once instead of leaving it running.
  auto status = second.run(Backend::Hooks{[](Call) {}, [](WindowEvent) {}},
                           []() -> Status { return fail("the second bridge started"); });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(std::ftell(announce), 0);
  std::fclose(announce);

  // The first still answers every call, each on a connection of its own.
  for (int i = 0; i < 8; ++i) page_call();
}

TEST(BridgeBackend, APortInUseEndsTheRunWithAClearError) {
  // Another program listening on the port (without sharing it).
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  std::FILE* announce = std::tmpfile();
  ASSERT_NE(announce, nullptr);
  BridgeBackend backend(BridgeOptions{port, {}, announce});
  bool ready = false;
  auto status = backend.run(Backend::Hooks{[](Call) {}, [](WindowEvent) {}}, [&]() -> Status {
    ready = true;
    return {};
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "BRIDGE_LISTEN_FAILED: cannot listen on 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(ready);
  EXPECT_EQ(std::ftell(announce), 0);
  std::fclose(announce);
  ::close(holder);
}

TEST(BridgeBackend, ASetupErrorEndsTheRunWithoutAnnouncing) {
  std::FILE* announce = std::tmpfile();
  ASSERT_NE(announce, nullptr);
  BridgeBackend backend(BridgeOptions{0, {}, announce});
  auto status = backend.run(Backend::Hooks{[](Call) {}, [](WindowEvent) {}},
                            []() -> Status { return fail("data dir: HOME is not set"); });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "data dir: HOME is not set");
  EXPECT_EQ(std::ftell(announce), 0);
  std::fclose(announce);
}

}  // namespace
}  // namespace tolva::shell
