/*
 * These tests cover the authority that a delivery carries with it. check_delivery_scope builds it
 * from the request's account and generation, and check_outgoing_authority tests it again later
 * against the gate, the registration file and any file proofs attached since. Each kind of change
 * has its own error code. live_authority wraps the later check in a callable that gives nullopt
 * while the authority holds.
 */
#include "src/outgoing/outgoing_authority.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/gmail/authorized_calls.hpp"
#include "tests/outgoing_actions/outgoing_world.hpp"

namespace tolva::outgoing::testing {
namespace {

namespace fs = std::filesystem;

// Names outgoing_prepare but carries no draft: the scope check is called directly here and passes
// on the account and generation.
Json scope_request(OutgoingWorld& w) {
  return Json{{"action", "outgoing_prepare"}, {"account_id", w.account.id}, {"generation", w.generation()}};
}

TEST(OutgoingAuthority, TheScopeIsTheOneTheWindowRead) {
  OutgoingWorld w;
  auto authority = check_delivery_scope(w.world.gmail, scope_request(w), w.gate());
  ASSERT_TRUE(authority.has_value()) << authority.error();
  EXPECT_EQ((*authority)->generation, w.generation());
  EXPECT_EQ((*authority)->account, w.account);
  auto config = gmail::load_local_gmail_config(*w.world.gmail);
  ASSERT_TRUE(config.has_value());
  // The digest is compared with a fresh load of the configuration, since later checks measure the
  // registration file against it.
  EXPECT_EQ((*authority)->source_digest, *config);

  Json other = scope_request(w);
  other["account_id"] = "gmail-nobody";
  auto unknown = check_delivery_scope(w.world.gmail, other, w.gate());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "TRANSMIT_ACCOUNT_UNAVAILABLE");
}

TEST(OutgoingAuthority, LaterChecksSeeANewRegistrationFileAndAClosedWindow) {
  OutgoingWorld w;
  auto authority = check_delivery_scope(w.world.gmail, scope_request(w), w.gate());
  ASSERT_TRUE(authority.has_value()) << authority.error();
  // Made once and called twice: it must look at the gate on each call and not remember its first
  // result.
  const LiveAuthority live = live_authority(*authority);
  EXPECT_EQ(live(), std::nullopt);

  w.set_gate("TRANSMIT_WINDOW_HIDDEN");
  auto hidden = check_outgoing_authority(**authority);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error(), "TRANSMIT_WINDOW_HIDDEN");
  EXPECT_NE(live(), std::nullopt);
  // Reopened so that the next refusal can come only from the registration file.
  w.set_gate(std::nullopt);

  // The same bytes in a new file: the source is no longer the one the authority was built on.
  const auto path = w.world.dir / std::string(gmail::kRegistrationFileName);
  const auto copy = w.world.dir / "copy.json";
  fs::copy_file(path, copy);
  // The permissions are set on the copy before the rename, so the file is already private when it
  // takes the registration's place.
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::rename(copy, path);
  auto moved = check_outgoing_authority(**authority);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "TRANSMIT_OUTGOING_SOURCE_CHANGED");
}

TEST(OutgoingAuthority, FileProofsAreSetOnceAndThenProveTheirFiles) {
  OutgoingWorld w;
  auto authority = check_delivery_scope(w.world.gmail, scope_request(w), w.gate());
  ASSERT_TRUE(authority.has_value()) << authority.error();
  const auto watched = w.world.dir / "watched";
  tolva::testing::write_file(watched, "one");
  auto read = gmail::read_private_file(watched.string(), 16);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Null means that no proofs were set, which is different from an empty list.
  EXPECT_EQ((*authority)->file_proofs(), nullptr);
  ASSERT_TRUE((*authority)->set_file_proofs({read->snapshot}));
  // The second call is refused even with an empty list, and the first proof stays, so proofs
  // cannot be cleared or swapped later.
  EXPECT_FALSE((*authority)->set_file_proofs({}));
  ASSERT_NE((*authority)->file_proofs(), nullptr);
  EXPECT_EQ((*authority)->file_proofs()->size(), 1u);
  EXPECT_TRUE(check_outgoing_authority(**authority).has_value());

  // "two" is as long as "one", so a check of the file size alone would miss this change.
  tolva::testing::write_file(watched, "two");
  auto changed = check_outgoing_authority(**authority);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), "TRANSMIT_OUTGOING_JOURNAL_CHANGED");
}

}  // namespace
}  // namespace tolva::outgoing::testing
