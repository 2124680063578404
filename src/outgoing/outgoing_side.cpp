#include "src/base/result.hpp"
#include "src/outgoing/outgoing_side.hpp"

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace tolva::outgoing {

namespace {

// The sides of the Gmail states that exist. An entry holds its Gmail state weakly, so the state's
// control block (and with it the key) stays unique while the entry exists; entries of states that are
// gone are dropped at the next look-up.
struct SideRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::weak_ptr<gmail::Gmail>, std::shared_ptr<OutgoingSide>>> entries;
};

SideRegistry& registry() {
  static SideRegistry* sides = new SideRegistry();  // never destroyed: used until the process ends
  return *sides;
}

bool same_owner(const std::weak_ptr<gmail::Gmail>& a, const gmail::SharedGmail& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::shared_ptr<OutgoingSide> outgoing_side(const gmail::SharedGmail& gmail) {
  auto& sides = registry();
  std::lock_guard lock(sides.mutex);
  std::erase_if(sides.entries, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [owner, side] : sides.entries) {
    if (same_owner(owner, gmail)) return side;
  }
  auto side = std::make_shared<OutgoingSide>();
  side->random = gmail->random;
  side->clock = gmail->clock;
  sides.entries.emplace_back(gmail, side);
  return side;
}

std::int64_t whole_seconds_between(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point now) {
  if (now <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - from).count();
}

Result<std::shared_ptr<OutgoingEngine>> outgoing_engine(const gmail::SharedGmail& gmail, OutgoingSide& side) {
  return side.engine.get_or_open([&]() {
    EngineOpenInputs inputs;
    inputs.gmail_folder = gmail->folder;
    inputs.owner_binding = gmail->owner_binding;
    inputs.check_private_dir = [](const std::string& path) -> std::optional<std::string> {
      if (auto ok = gmail::check_private_dir(path); !ok) return ok.error();
      return std::nullopt;
    };
    return open_outgoing_engine(inputs, *side.random, *side.clock);
  });
}

}  // namespace tolva::outgoing
