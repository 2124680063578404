#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolva::base {

// The one check of mail authority. The mail commands of the app build one gate per request from the
// values they read when it starts; the Gmail, Transmit and outgoing mail code only runs it, before and
// after each step, and stops with its code as soon as it refuses. The check takes nothing, has no side
// effects, may run on any thread any number of times, and answers nothing or a refusal code.
using OwnerGateCheck = std::function<std::optional<std::string>()>;

struct OwnerGate {
  std::string session_key;  // "main-w<epoch>-s<generation>"
  OwnerGateCheck check;
};

// Immutable and shared by reference count; a pending background job may hold it weakly.
using SharedOwnerGate = std::shared_ptr<const OwnerGate>;

// What the mail commands hand to the mail dispatchers.
struct MailWindowContext {
  std::string mail_window_key;
  SharedOwnerGate gate;
};

inline SharedOwnerGate make_owner_gate(std::string session_key, OwnerGateCheck check) {
  return std::make_shared<const OwnerGate>(OwnerGate{std::move(session_key), std::move(check)});
}

// Runs the gate once and answers its code unchanged. A gate without a check refuses: a request must
// never go on because nobody said it may not.
inline std::optional<std::string> check_owner_gate(const OwnerGate& gate) {
  if (!gate.check) return std::string("TRANSMIT_OWNER_WINDOW_CHANGED");
  return gate.check();
}

}  // namespace tolva::base
