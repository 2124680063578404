/*
 * Connects a window backend to the application's setup, command and event hooks, and lets each
 * command call be answered once. App::run gives the backend callbacks that lead to deliver_call
 * and deliver_window_event; a call carries a Responder whose copies share one answered flag. The
 * free functions create and compare invoke keys and turn names and JSON values into script text.
 */
#include "src/shell/app.hpp"

#include <sodium.h>

#include <utility>

#include "src/base/ascii.hpp"
#include "src/base/encoding.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"

namespace tolva::shell {

struct Responder::Shared {
  Sink sink;
  std::atomic<bool> answered{false};

  // The exchange returns the old value, so only the first caller gets true, even across threads.
  // The destructor claims too, which rejects a call whose last Responder copy goes away
  // unanswered.
  bool claim() { return !answered.exchange(true, std::memory_order_acq_rel); }
  ~Shared() {
    if (claim() && sink) sink(false, Json("Command was dropped without an answer."));
  }
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Responder::resolve(Json value) const {
  if (shared_->claim() && shared_->sink) shared_->sink(true, value);
}

void Responder::reject(Json value) const {
  if (shared_->claim() && shared_->sink) shared_->sink(false, value);
}

bool Responder::answered() const { return shared_->answered.load(std::memory_order_acquire); }

App::App(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

Status App::run() {
  Backend::Hooks hooks{
      [this](Call call) { deliver_call(std::move(call)); },
      [this](WindowEvent event) { deliver_window_event(event); },
  };
  auto ready = [this]() -> Status {
    ready_ = true;
    if (!setup_hook_) return {};
    auto status = setup_hook_(*this);
    if (!status) return fail("Failed to setup app: error encountered during setup hook: " + status.error());
    return {};
  };
  return backend_->run(std::move(hooks), std::move(ready));
}

void App::deliver_call(Call call) {
  // A hook that returns false reports the command as unknown; if it has already answered, the
  // rejection below does nothing.
  if (command_hook_ && command_hook_(*this, call)) return;
  call.responder.reject(Json("Command " + call.command + " not found"));
}

void App::deliver_window_event(const WindowEvent& event) {
  if (event_hook_) event_hook_(*this, event);
}

std::string new_invoke_key() {
  return base::hex_encode(base::system_random().bytes(32));
}

bool same_key(std::string_view a, std::string_view b) {
  // Two empty keys must not match, and sodium_memcmp needs equal lengths; it then compares in
  // constant time.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      // Underscores are dropped and capitalise the next letter, except at the start: "_set_key"
      // becomes "setKey".
      upper = !out.empty();
      continue;
    }
    out += upper ? base::to_ascii_upper(c) : c;
    upper = false;
  }
  return out;
}

std::string js_literal(const Json& value) {
  std::string text = base::compact_json(value);
  // U+2028 and U+2029 are line terminators in older script grammars; escaping them keeps the literal
  // one expression whatever engine reads it.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // Skips the other two bytes of the three-byte sequence; the loop's own step covers the
      // first.
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tolva::shell
