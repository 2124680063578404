/*
 * An in-memory keyring backend for tests, working on a plain item list that the test can fill and
 * inspect. Each operation first asks next_injection for a planned fault. A fault due before the
 * work is returned at once; a late one is returned after the list has been read or changed.
 */
#include "tests/gmail/memory_keyring.hpp"

#include <algorithm>

namespace tolva::gmail::testing {

namespace {

// The match is one-way: the item may carry further attributes, and an empty `wanted` matches any
// item.
bool has_all(const KeyringAttributes& item, const KeyringAttributes& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const auto& pair) {
    auto it = item.find(pair.first);
    return it != item.end() && it->second == pair.second;
  });
}

}  // namespace

std::optional<MemoryKeyring::Injection> MemoryKeyring::next_injection(Op op) {
  // Counted before the queue is looked at, so calls() includes calls that answer a fault.
  ++calls_[op];
  auto& queue = injections_[op];
  if (queue.empty()) return std::nullopt;
  // With skip 2, two calls lower the counter to 0 and pass, and the third takes the entry. Entries
  // queued behind it wait until then.
  if (queue.front().skip > 0) {
    --queue.front().skip;
    return std::nullopt;
  }
  Injection next = queue.front();
  queue.pop_front();
  return next;
}

KeyringResult<std::vector<KeyringItem>> MemoryKeyring::search(std::string_view service, std::string_view account) {
  auto injection = next_injection(Op::Search);
  if (injection && !injection->after_effect) return std::unexpected(injection->fault);
  std::vector<KeyringItem> out;
  KeyringAttributes wanted{{"service", std::string(service)}, {"account", std::string(account)}};
  for (const auto& item : items) {
    if (!has_all(item.attributes, wanted)) continue;
    KeyringItem copy{item.attributes, std::nullopt};
    if (!item.locked) copy.secret.emplace(item.secret);
    out.push_back(std::move(copy));
  }
  if (injection) return std::unexpected(injection->fault);
  return out;
}

KeyringResult<void> MemoryKeyring::store(const KeyringAttributes& attributes, std::string_view, std::string_view secret) {
  auto injection = next_injection(Op::Store);
  if (injection && !injection->after_effect) return std::unexpected(injection->fault);
  if (!store_ignored) {
    // Replacing needs equal attribute sets, unlike the subset match of search and remove, so an
    // item with one extra attribute is left alone.
    auto same = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.attributes == attributes; });
    if (same != items.end()) {
      same->secret = std::string(secret);
    } else {
      items.push_back(Item{attributes, std::string(secret)});
    }
  }
  if (injection) return std::unexpected(injection->fault);
  return {};
}

KeyringResult<void> MemoryKeyring::remove(const KeyringAttributes& attributes) {
  auto injection = next_injection(Op::Remove);
  if (injection && !injection->after_effect) return std::unexpected(injection->fault);
  if (!remove_ignored) {
    // Erases each match; finding none is still a success.
    std::erase_if(items, [&](const Item& i) { return has_all(i.attributes, attributes); });
  }
  if (injection) return std::unexpected(injection->fault);
  return {};
}

}  // namespace tolva::gmail::testing
