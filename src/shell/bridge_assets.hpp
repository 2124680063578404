#pragma once

// The browser bridge's answers for the page's assets, each made once and shared by every connection.
// Not part of the bridge's interface.

#include <microhttpd.h>

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/shell/bridge_http.hpp"

namespace tolva::shell::detail {

// An asset's answer is made once and the same one is queued on every connection that asks (the server
// counts the connections that use it): however many connections without a key ask for the largest
// asset and never read, the program holds one copy of it, not one per connection.
class AssetAnswers {
 public:
  // Queues the answer for the asset at `path` (a leading "/" is ignored, "" names index.html), whose
  // pages name the bridge at `origin`.
  MHD_Result queue(MHD_Connection* connection, std::string_view path, const std::string& origin);

  // Once the server has stopped, nothing uses the kept answers any more.
  void drop();

 private:
  // The answer to keep for an asset, or the answer to give when there is none.
  static std::expected<MHD_Response*, BridgeReply> answer_for(std::string_view path, const std::string& origin);

  // Guards `answers`. Taken alone: no other lock is taken under it, and an answer is made outside it.
  std::mutex mutex_;
  std::map<std::string, MHD_Response*, std::less<>> answers_;  // by asset path
};

}  // namespace tolva::shell::detail
