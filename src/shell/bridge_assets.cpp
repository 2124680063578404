/*
 * Builds the HTTP answer for an asset on its first request and queues the same response object for
 * later ones. queue looks in the map, calls answer_for on a miss and stores the result; refusals
 * are sent but not kept. The map is keyed by path alone, so an answer keeps the origin it was
 * first made with until drop releases it.
 */
#include "src/shell/bridge_assets.hpp"

#include <utility>

#include "src/shell/assets.hpp"

namespace tolva::shell::detail {

namespace {

std::string inject_init_tag(std::string html) {
  static const std::string kTag = "<script src=\"/__tolva/init.js\"></script>";
  // Searching for the closing ">" separately allows attributes on the head tag. Placed right after
  // it, the script comes before those inside the head; without a head tag it goes in front of the
  // whole text.
  auto head = html.find("<head");
  if (head != std::string::npos) {
    auto close = html.find('>', head);
    if (close != std::string::npos) {
      html.insert(close + 1, kTag);
      return html;
    }
  }
  return kTag + html;
}

}  // namespace

MHD_Result AssetAnswers::queue(MHD_Connection* connection, std::string_view path, const std::string& origin) {
  // Done before the lookup so that "/", "" and "index.html" share one kept answer.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  MHD_Response* response = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = answers_.find(path); it != answers_.end()) response = it->second;
  }
  if (!response) {
    auto made = answer_for(path, origin);
    if (!made) return detail::queue(connection, made.error());
    std::lock_guard lock(mutex_);
    auto [it, added] = answers_.emplace(std::string(path), *made);
    // Two threads can miss at once and both build an answer; the first one stored wins, and the
    // other is destroyed before any connection uses it.
    if (!added) MHD_destroy_response(*made);
    response = it->second;
  }
  return MHD_queue_response(connection, 200, response);
}

std::expected<MHD_Response*, BridgeReply> AssetAnswers::answer_for(std::string_view path, const std::string& origin) {
  auto served = serve_asset(path, origin);
  if (!served) return std::unexpected(BridgeReply{404, {{"Content-Type", "text/plain; charset=utf-8"}}, served.error()});
  // The policy is present only on HTML, so it also marks the pages that need the tag. The tag must
  // go in before the response takes its size and copy of the bytes.
  if (served->content_security_policy) served->bytes = inject_init_tag(std::move(served->bytes));
  MHD_Response* response = MHD_create_response_from_buffer(served->bytes.size(), served->bytes.data(),
                                                            MHD_RESPMEM_MUST_COPY);
  if (!response) return std::unexpected(refusal_answer(503));
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (served->content_security_policy) {
    MHD_add_response_header(response, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  MHD_add_response_header(response, "Content-Type", served->content_type.c_str());
  return response;
}

void AssetAnswers::drop() {
  std::lock_guard lock(mutex_);
  // This gives up the map's own reference to each response; clearing afterwards leaves no stale
  // pointer for a later lookup or a second drop.
  for (auto& [path, response] : answers_) MHD_destroy_response(response);
  answers_.clear();
}

}  // namespace tolva::shell::detail
