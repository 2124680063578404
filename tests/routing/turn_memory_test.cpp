// The resident memory of a long run of turn sends against what the sends keep.
//
// Every send checks the whole turn store on disk again and writes it whole, so its work grows with every
// turn the owner ever sent. Whatever a send builds for that work has to be gone when it ends without
// leaving the heap larger: over a long run the resident size may grow only with the turns kept. A send
// that built the whole store as a value (or copied every turn) to check or write it, with the new turn
// kept in between, left the heap as large as those copies, growing with the store at every send.
//
// The sends run in a child started afresh from this program: this process runs the fake House, whose
// threads and records stay out of the child's figures. They run on a thread of their own, as the
// program's command jobs do, through the routing command runner (the checks before the command, the
// send, the save, the House's answers).
//
// How the figures read what the program keeps, in every build, against the bound "resident growth at most
// twice the growth in use, plus 2 MiB" over 400 sends:
//   - warm-up: 200 sends before the first reading, so that the allocator's caches are full and the store's
//     text (about 720 bytes a turn) is past 128 KiB, the size from which both allocators serve a buffer from
//     a mapping of its own (the read of the store and each smaller size on its way there take a pool once);
//   - in use: malloc's blocks in use (mallinfo2), or the sanitizer's count of allocated bytes under
//     AddressSanitizer (tests/support/process_memory); resident: the process's VmRSS;
//   - with malloc nothing is set: its per-thread caches and fast bins are bounded and full after the
//     warm-up, as they are in the program;
//   - under AddressSanitizer the child runs with the sanitizer's own keeping turned off: the quarantine
//     (quarantine_size_mb=0, else up to 256 MiB of freed blocks stay resident), the timer that hands free
//     pages back at times of its own (allocator_release_to_os_interval_ms=-1) and the record of every
//     allocation's stack (malloc_context_size=0, a table that grows in large steps with each stack it has
//     not seen). The resident size then follows the blocks alive, each with its redzone and shadow.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "src/base/thread.hpp"
#include "src/routing/command_runner.hpp"
#include "tests/routing/turn_fixture.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::routing {
namespace {

using tolva::testing::test_child_parameter;

constexpr const char* kDesktopVariable = "TOLVA_TURN_MEMORY_DESKTOP";
constexpr const char* kRoutingVariable = "TOLVA_TURN_MEMORY_ROUTING";
constexpr const char* kFiguresVariable = "TOLVA_TURN_MEMORY_FIGURES";

constexpr int kWarmUpSends = 200;
constexpr int kMeasuredSends = 400;
constexpr std::int64_t kResidentPerByteInUse = 2;
constexpr std::int64_t kAllocatorSlack = 2 << 20;

// The child's part: the warm-up, a reading, the measured sends, a reading; the figures go to the file the
// parent named, as "in_use resident" twice. Exits 3 when a send is not answered as delivered.
TEST(TurnMemoryChild, DISABLED_LongRunOfSends) {
  const auto folder = test_child_parameter(kDesktopVariable);
  const auto routing = test_child_parameter(kRoutingVariable);
  const auto figures = test_child_parameter(kFiguresVariable);
  if (!folder || !routing || !figures) ::_exit(2);
  auto desktop = house::Desktop::open(*folder);
  if (!desktop) ::_exit(2);
  Routing record =
      Routing::load(*routing, routing_binding(desktop->store().device_id, desktop->store().house_id), true);
  int sent = 0;
  auto send = [&] {
    const Json input{{"client_message_id", "message-" + std::to_string(sent++)},
                     {"thread_id", "thread-main"},
                     {"payload", "Hello, House."}};
    auto reply = run_routing_command("tolva_turn_send", "main", record, *desktop, input, std::nullopt);
    return reply && reply->status == "TERMINAL";
  };
  std::string text;
  bool answered = true;
  auto sends = base::start_thread("turn-sends", [&] {
    for (int i = 0; i < kWarmUpSends && answered; ++i) answered = send();
    text += std::to_string(tolva::testing::bytes_in_use()) + " " + std::to_string(tolva::testing::resident_bytes());
    for (int i = 0; i < kMeasuredSends && answered; ++i) answered = send();
    text += " " + std::to_string(tolva::testing::bytes_in_use()) + " " +
            std::to_string(tolva::testing::resident_bytes());
  });
  if (!sends) ::_exit(2);
  sends->join();
  if (!answered) ::_exit(3);
  std::ofstream(*figures) << text;
  ::_exit(0);
}

class TurnMemory : public testing::TurnTest {};

TEST_F(TurnMemory, ALongRunOfSendsGrowsTheResidentSizeOnlyWithTheTurnsItKeeps) {
  consented();
  tolva::testing::TempDir results;
  const std::string figures = (results / "figures").string();
  tolva::testing::ChildEnvironment environment = {
      {kDesktopVariable, tmp_.path().string()}, {kRoutingVariable, dir_.string()}, {kFiguresVariable, figures}};
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS",
                           std::string(options ? options : "") +
                               ":quarantine_size_mb=0:allocator_release_to_os_interval_ms=-1:malloc_context_size=0");
#endif
  auto child = tolva::testing::spawn_test_child("TurnMemoryChild.DISABLED_LongRunOfSends", environment);
  ASSERT_TRUE(child) << child.error().message();
  const auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "the child's sends did not all go through";
  EXPECT_EQ(sends_->size(), static_cast<std::size_t>(kWarmUpSends + kMeasuredSends));

  std::int64_t in_use_before = 0, resident_before = 0, in_use_after = 0, resident_after = 0;
  std::ifstream read(figures);
  ASSERT_TRUE(read >> in_use_before >> resident_before >> in_use_after >> resident_after);
  const std::int64_t kept = in_use_after - in_use_before;
  const std::int64_t resident = resident_after - resident_before;
  RecordProperty("resident_growth_bytes", std::to_string(resident));
  RecordProperty("in_use_growth_bytes", std::to_string(kept));
  EXPECT_GT(kept, 0) << "the sends keep their frozen turns";
  EXPECT_LE(resident, kResidentPerByteInUse * kept + kAllocatorSlack)
      << "over " << kMeasuredSends << " sends the resident size grew by " << resident / 1024 << " KiB ("
      << resident / kMeasuredSends << " bytes a send), what is in use by " << kept / 1024 << " KiB ("
      << kept / kMeasuredSends << " bytes a send)";
}

}  // namespace
}  // namespace tolva::routing
