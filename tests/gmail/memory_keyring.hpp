#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/gmail/keyring_backend.hpp"

namespace tolva::gmail::testing {

// A keyring held in memory that can answer every fault a real one can. Items match a search or removal
// when they have all the asked attributes, as in the Secret Service.
class MemoryKeyring final : public KeyringBackend {
 public:
  struct Item {
    KeyringAttributes attributes;
    std::string secret;
    bool locked = false;  // found, but its secret is not handed out
  };
  enum class Op { Search, Store, Remove };
  struct Injection {
    KeyringFault fault;
    bool after_effect = false;  // the call does its work and then answers the fault
    int skip = 0;               // calls let through untouched before this one answers
  };

  std::vector<Item> items;
  // Store answers success and changes nothing; remove answers success and removes nothing.
  bool store_ignored = false;
  bool remove_ignored = false;

  // The next calls of `op` answer these, one per call.
  void inject(Op op, Injection injection) { injections_[op].push_back(injection); }
  int calls(Op op) const {
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  KeyringResult<std::vector<KeyringItem>> search(std::string_view service, std::string_view account) override;
  KeyringResult<void> store(const KeyringAttributes& attributes, std::string_view label,
                            std::string_view secret) override;
  KeyringResult<void> remove(const KeyringAttributes& attributes) override;

 private:
  std::optional<Injection> next_injection(Op op);
  std::map<Op, std::deque<Injection>> injections_;
  std::map<Op, int> calls_;
};

}  // namespace tolva::gmail::testing
