#pragma once

// A loopback forecast server for the weather service program's test build, which reads its port from the
// file "forecast-port" in its module folder: the tests never reach the network.

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "tests/module_services/service_fixture.hpp"
#include "tests/support/loopback_server.hpp"

namespace tolva::testing {

// A loopback forecast server answering every forecast request with the Berlin fixture, or dropping one.
class FakeForecast {
 public:
  FakeForecast() {
    body_ = read_file(std::filesystem::path(TOLVA_SOURCE_DIR) / "tests/weather/fixtures/forecast-berlin.json");
    server_.Get("/v1/forecast", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      last_latitude_ = request.get_param_value("latitude");
      response.set_content(body_, "application/json");
      // Read and counted, never answered: closed before the server writes its answer.
      if (drop_next_) {
        drop_next_ = false;
        server_.shut_connections(request.remote_port);
      }
    });
    const auto bound = server_.bind_loopback(0);
    if (bound && server_.serve("fake-forecast")) port_ = *bound;
  }
  ~FakeForecast() { server_.stop(); }
  int port() const { return port_; }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The next request's connection is closed under it, as a server restarting does.
  void drop_next() {
    std::lock_guard lock(mutex_);
    drop_next_ = true;
  }
  std::string last_latitude() {
    std::lock_guard lock(mutex_);
    return last_latitude_;
  }

 private:
  LoopbackServer<> server_;
  std::string body_;
  int port_ = 0;
  std::mutex mutex_;
  int requests_ = 0;
  bool drop_next_ = false;
  std::string last_latitude_;
};

}  // namespace tolva::testing
