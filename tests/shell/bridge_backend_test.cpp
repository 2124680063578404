#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "shell/bridge_backend.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::shell {
namespace {

// A real bridge on a free loopback port with its loop on a thread. Its command hook echoes: "echo"
// resolves with the arguments, anything else rejects with the command's name.
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    announce_ = std::tmpfile();
    ASSERT_NE(announce_, nullptr);
    backend_ = std::make_unique<BridgeBackend>(BridgeOptions{0, {"other"}, announce_});
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    loop_ = std::thread([this, &ready] {
      Backend::Hooks hooks{
          [this](Call call) {
            calls_++;
            if (call.command == "echo") {
              call.responder.resolve(Json{{"args", call.args}, {"window", call.window}});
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
    client_ = std::make_unique<httplib::Client>("127.0.0.1", backend_->port());
  }

  void TearDown() override {
    backend_->quit();
    loop_.join();
    std::fclose(announce_);
  }

  httplib::Headers key_header(const std::string& label) { return {{"X-Tolva-Key", backend_->key_of(label)}}; }

  std::FILE* announce_ = nullptr;
  std::unique_ptr<BridgeBackend> backend_;
  std::unique_ptr<httplib::Client> client_;
  std::thread loop_;
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::vector<WindowEvent> events_;
};

TEST_F(BridgeFixture, AnnouncesTheMainAddressAndEachExtraWindow) {
  // The lines are written after setup; wait until both are there.
  std::string text;
  testing::eventually([&] {
    std::rewind(announce_);
    text.clear();
    char buf[512];
    while (std::fgets(buf, sizeof buf, announce_)) text += buf;
    return std::count(text.begin(), text.end(), '\n') >= 2;
  }, std::chrono::milliseconds(2000));
  EXPECT_EQ(text, "TOLVA_BRIDGE http://127.0.0.1:" + std::to_string(backend_->port()) + "/index.html#key=" +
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
      if (!done && buffer.find("__tolva_eval") != std::string::npos &&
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
