/*
 * Keeps one gate pointer per thread; nested scopes swap it and put the outer one back when they
 * end.
 */
#include "src/base/write_gate.hpp"

#include <utility>

namespace tolva::base {

namespace {
thread_local const WriteGate* current_gate = nullptr;
}  // namespace

bool may_write() { return !current_gate || (*current_gate)(); }

const WriteGate* current_write_gate() { return current_gate; }

// An empty function is stored as null, because calling it would throw.
WriteGateScope::WriteGateScope(const WriteGate* gate)
    : outer_(std::exchange(current_gate, gate && *gate ? gate : nullptr)) {}

WriteGateScope::~WriteGateScope() { current_gate = outer_; }

}  // namespace tolva::base
