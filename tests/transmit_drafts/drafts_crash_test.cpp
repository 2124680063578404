// Real child processes writing the drafts store: one killed with SIGKILL at varying points of its saves,
// and two writing at the same time.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/transmit/drafts_owner.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/transmit_drafts/drafts_records.hpp"

namespace tolva::transmit::testing {
namespace {

enum class Writer { Plain, Adopting };

struct Current {
  std::optional<Json> document;
  std::optional<std::string> digest;
};

// The store as the writer's own read path sees it; for an adopting writer the present file must be
// approved by the principal.
Result<Current> read_current(Writer writer, const DraftsStoreConfig& config) {
  if (writer == Writer::Plain) {
    auto read = read_owned_drafts(config);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Current{};
    return Current{(*read)->document, (*read)->digest};
  }
  auto read = read_drafts(config.root, kPrincipal, pass_guard());
  if (!read) return std::unexpected(read.error());
  if (read->document && !read->approved) return fail("not approved");
  return Current{read->document, read->digest};
}

Status write(Writer writer, const DraftsStoreConfig& config, const Json& document,
             const std::optional<std::string>& expected) {
  if (writer == Writer::Plain) return save_drafts(config, document, expected, pass_guard());
  return adopt_drafts_store(config, document, expected, kPrincipal, pass_guard());
}

const char* name_of(Writer writer) { return writer == Writer::Plain ? "plain save" : "adoption"; }

TEST_F(DraftsStoreTest, SaveKilledAtAnyPointLeavesTheOldOrTheNewStore) {
  // The writer cycles through these documents; after a kill the store must hold one of them whole.
  std::set<std::string> candidates;
  for (int n = 1; n <= 3; ++n) candidates.insert(stored_bytes(config_.owner, records(n)));
  for (Writer writer : {Writer::Plain, Writer::Adopting}) {
    SCOPED_TRACE(name_of(writer));
    fs::remove(drafts_path());
    fs::remove(principal_path());
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      int progress[2];
      ASSERT_EQ(::pipe(progress), 0);
      const pid_t child = ::tolva::testing::fork_single_threaded();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(progress[0]);
        for (int i = 0;; ++i) {
          auto current = read_current(writer, config_);
          if (!current) ::_exit(3);
          (void)write(writer, config_, new_document(records(1 + i % 3)), current->digest);
          (void)!::write(progress[1], "w", 1);
        }
      }
      ::close(progress[1]);
      // One whole read-and-write cycle is timed, then the kill lands round/kRounds of the way into the
      // next one, so the rounds together cover every step of a save.
      char byte = 0;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
      const auto first = std::chrono::steady_clock::now();
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
      const auto cycle = std::chrono::steady_clock::now() - first;
      std::this_thread::sleep_for(cycle * round / kRounds);
      ASSERT_EQ(::kill(child, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ::close(progress[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: its read failed";

      auto current = read_current(writer, config_);
      ASSERT_TRUE(current.has_value()) << current.error();
      if (current->document) {
        EXPECT_TRUE(candidates.contains(base::compact_json(*current->document)));
      }
      // The store stays writable for the next writer.
      ASSERT_TRUE(write(writer, config_, new_document(records(1)), current->digest).has_value());
    }
  }
}

TEST_F(DraftsStoreTest, TwoProcessesWritingAtOnceNeverLoseTheOthersDraft) {
  constexpr int kPerWriter = 10;
  for (Writer writer : {Writer::Plain, Writer::Adopting}) {
    SCOPED_TRACE(name_of(writer));
    fs::remove(drafts_path());
    fs::remove(principal_path());
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
      children[w] = ::tolva::testing::fork_single_threaded();
      ASSERT_GE(children[w], 0);
      if (children[w] != 0) continue;
      // Each writer adds its own drafts one at a time, re-reading whenever the store moved on.
      int added = 0;
      for (int attempt = 0; added < kPerWriter && attempt < 5000; ++attempt) {
        auto current = read_current(writer, config_);
        if (!current) continue;
        Json drafts = current->document ? (*current->document)["drafts"] : Json::array();
        drafts.push_back(valid_record("w" + std::to_string(w) + "m" + std::to_string(added)));
        if (write(writer, config_, new_document(drafts), current->digest)) ++added;
      }
      ::_exit(added == kPerWriter ? 0 : 4);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer gave up";
    }
    auto current = read_current(writer, config_);
    ASSERT_TRUE(current.has_value()) << current.error();
    ASSERT_TRUE(current->document.has_value());
    std::set<std::string> messages;
    for (const Json& record : (*current->document)["drafts"]) {
      messages.insert(record["provider_message_id"].get<std::string>());
    }
    std::set<std::string> want;
    for (int w = 0; w < 2; ++w) {
      for (int i = 0; i < kPerWriter; ++i) want.insert("w" + std::to_string(w) + "m" + std::to_string(i));
    }
    EXPECT_EQ(messages, want);
  }
}

}  // namespace
}  // namespace tolva::transmit::testing
