/*
 * Exercises the three store files behind a Routing record: owner grants, thread grants, and turns
 * with closed once attempts. A load checks the folder and each file's custody, form and content,
 * and sets hold and one flag per store; a save writes memory back and raises hold when it fails.
 * After loading, the tests cover saving, comparing with memory and moving to another binding. The
 * last ones cover the in-place rewrite used when a grant is REVOKE_PENDING, including processes
 * killed between its steps. Many tests load again to see what really reached the disk.
 */
#include "src/routing/routing_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "src/base/json.hpp"
#include "tests/routing/routing_fixtures.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::routing {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using tolva::testing::names_in;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// A private route-receipts folder in a fresh temp folder, and store files written by hand into it.
class RoutingStores : public ::testing::Test {
 public:
  // The mode is set explicitly because the one from create_directory depends on the umask, and a
  // folder that others can read makes each load hold.
  RoutingStores() { fs::create_directory(dir_); ::chmod(dir_.c_str(), 0700); }

  fs::path path(std::string_view name) const { return dir_ / std::string(name); }
  // Writes past the save functions, so a test can place content that a save would not produce.
  // 0600 is the mode the writer demands of a record.
  void put(std::string_view name, const Json& value, unsigned mode = 0600) {
    write_file(path(name), base::compact_json(value), mode);
  }
  void put_owner(const std::string& binding, std::vector<Proof> grants, std::uint64_t generation = 1) {
    put(kOwnerFileName, owner_file_json(OwnerFile{std::string(kOwnerSchema), binding, generation, std::move(grants)}));
  }
  void put_threads(const std::string& binding, std::vector<ThreadGrant> grants) {
    put(kThreadFileName, thread_file_json(ThreadFile{std::string(kThreadSchema), binding, std::move(grants)}));
  }
  void put_turns(const std::string& binding, std::vector<Frozen> turns, std::vector<ClosedOnceAttempt> attempts = {}) {
    put(kTurnFileName,
        turn_file_json(TurnFile{std::string(kTurnSchema), binding, std::move(turns), std::move(attempts)}));
  }
  Routing load(const std::string& binding = binding_a()) { return Routing::load(dir_, binding, true); }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is built from
  // temp_.
  TempDir temp_;
  fs::path dir_ = temp_ / "route-receipts";
};

void expect_flags(const Routing& r, bool hold, bool owner, bool thread, bool turn) {
  EXPECT_EQ(r.hold, hold);
  EXPECT_EQ(r.owner_store_ok, owner);
  EXPECT_EQ(r.thread_store_ok, thread);
  EXPECT_EQ(r.turn_store_ok, turn);
}

// Missing files are a valid empty start, not a fault: the flags are true and nothing holds.
TEST_F(RoutingStores, FirstStartWithAnEmptyPrivateFolder) {
  Routing r = load();
  expect_flags(r, false, true, true, true);
  EXPECT_TRUE(r.owner_grants.empty() && r.thread_grants.empty() && r.turns.empty() && r.closed_once.empty());
  EXPECT_EQ(r.owner_generation, 0u);
  EXPECT_TRUE(r.session_generation.starts_with("session-"));
  EXPECT_EQ(r.session_generation.size(), 8u + 48u);
  // Two loads of the same folder give different session generations, so the value marks one run
  // and not the stored content.
  EXPECT_NE(load().session_generation, r.session_generation);
  EXPECT_EQ(r.command_counter->load(), 0u);
  EXPECT_FALSE(r.retry_available.has_value());
  EXPECT_FALSE(consent_store_held(r));
  EXPECT_TRUE(stores_match_memory(r));
  EXPECT_TRUE(owner_store_sound(r));
  EXPECT_TRUE(thread_store_sound(r));
  EXPECT_TRUE(names_in(dir_).empty()) << "loading writes nothing";
}

// A bad folder clears the three store flags at once, whatever its files hold. The refused saves
// name their store's kind: CONSENT_STORE_HOLD for owner and thread, TURN_STORE_HOLD for turns.
TEST_F(RoutingStores, AnUnsafeFolderHoldsFromTheStartAndRefusesEverySave) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case kCases[] = {
      {"mode 0755", [](const fs::path& d) { ::chmod(d.c_str(), 0755); }},
      {"group readable", [](const fs::path& d) { ::chmod(d.c_str(), 0740); }},
      {"missing", [](const fs::path& d) { fs::remove_all(d); }},
      {"a symbolic link to a private folder",
       [](const fs::path& d) {
         // The real folder keeps mode 0700 and its file; only the last path component becomes a
         // link, so a check that followed links would accept it.
         fs::rename(d, d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       }},
      {"owned by another user",
       [](const fs::path& d) {
         // Giving a folder away needs root, so the loop skips this case for other users instead of
         // testing an unchanged folder.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "owned by another user" && ::geteuid() != 0) continue;
    TempDir temp;
    const fs::path d = temp / "route-receipts";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0700);
    // A sound owner file: the folder alone must hold consent.
    write_file(d / "routing_owner_v1.json",
               base::compact_json(owner_file_json(
                   OwnerFile{std::string(kOwnerSchema), binding_a(), 1, {forever_proof(binding_a(), 1)}})));
    c.spoil(d);
    Routing r = Routing::load(d, binding_a(), true);
    expect_flags(r, true, false, false, false);
    EXPECT_TRUE(consent_store_held(r));
    EXPECT_FALSE(stores_match_memory(r));
    // Cleared so that the next check shows the refused save raising it again by itself.
    r.hold = false;
    EXPECT_EQ(save_owner_store(r), fail("CONSENT_STORE_HOLD"));
    EXPECT_TRUE(r.hold);
    EXPECT_EQ(save_thread_store(r), fail("CONSENT_STORE_HOLD"));
    EXPECT_EQ(save_turn_store(r), fail("TURN_STORE_HOLD"));
    // Even with the flags forced on, the folder check refuses the save.
    r.owner_store_ok = r.thread_store_ok = r.turn_store_ok = true;
    EXPECT_EQ(save_owner_store(r), fail("CONSENT_STORE_HOLD"));
    EXPECT_EQ(save_turn_store(r), fail("TURN_STORE_HOLD"));
    EXPECT_FALSE(store_folder_private(d));
  }
}

// Each of nine placements is tried on each of the three stores, in a folder holding no other store
// file. Missing files count as sound, so exactly the flag of the damaged store may be clear.
TEST_F(RoutingStores, AStoreFileOutOfCustodyIsRefusedPerStore) {
  struct Store {
    std::string_view file;
    // A pointer to the member, so one loop can read the flag that belongs to the store under test.
    bool Routing::*flag;
    std::function<Json()> good;
  };
  const std::string b = binding_a();
  const Store kStores[] = {
      {kOwnerFileName, &Routing::owner_store_ok,
       [&] { return owner_file_json(OwnerFile{std::string(kOwnerSchema), b, 1, {forever_proof(b, 1)}}); }},
      {kThreadFileName, &Routing::thread_store_ok,
       [&] { return thread_file_json(ThreadFile{std::string(kThreadSchema), b, {thread_grant(b, "t-1")}}); }},
      {kTurnFileName, &Routing::turn_store_ok,
       [&] { return turn_file_json(TurnFile{std::string(kTurnSchema), b, {frozen(b, "m-1")}, {}}); }},
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> place;
    bool in_custody = false;  // the file itself is fine; its content is not
  };
  const Case kCases[] = {
      {"symbolic link to a valid file",
       [](const fs::path& p, const std::string& text) {
         write_file(p.string() + ".real", text);
         // The link target is a bare file name, which is resolved from the link's own folder; the
         // target there is readable and valid, so only the link itself is refused.
         fs::create_symlink(p.filename().string() + ".real", p);
       }},
      {"hard-linked",
       [](const fs::path& p, const std::string& text) {
         write_file(p, text);
         // The second name raises the link count to 2; content and mode stay as they should be.
         fs::create_hard_link(p, p.string() + ".second");
       }},
      {"readable by others", [](const fs::path& p, const std::string& text) { write_file(p, text, 0644); }},
      {"group writable", [](const fs::path& p, const std::string& text) { write_file(p, text, 0620); }},
      {"a folder", [](const fs::path& p, const std::string&) { fs::create_directory(p); }},
      {"another owner",
       [](const fs::path& p, const std::string& text) {
         write_file(p, text);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"not JSON", [](const fs::path& p, const std::string&) { write_file(p, "{\"schema\":"); }, true},
      {"a repeated key",
       [](const fs::path& p, const std::string& text) { write_file(p, text.substr(0, text.size() - 1) + R"(,"binding":"x"})"); },
       true},
      {"a key outside the format",
       [](const fs::path& p, const std::string& text) { write_file(p, text.substr(0, text.size() - 1) + R"(,"x":1})"); },
       true},
  };
  for (const Store& store : kStores) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(store.file) + ": " + c.name);
      if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
      TempDir temp;
      const fs::path d = temp / "rr";
      fs::create_directory(d);
      ::chmod(d.c_str(), 0700);
      c.place(d / std::string(store.file), base::compact_json(store.good()));
      Routing r = Routing::load(d, b, true);
      EXPECT_TRUE(r.hold);
      EXPECT_FALSE(r.*store.flag);
      EXPECT_TRUE(r.owner_grants.empty() && r.thread_grants.empty() && r.turns.empty());
      EXPECT_TRUE(consent_store_held(r));
      // Adds the three booleans: one refused store leaves 3 - 1 = 2.
      int flags_set = r.owner_store_ok + r.thread_store_ok + r.turn_store_ok;
      EXPECT_EQ(flags_set, 2) << "only the refused store is flagged";
      // Custody looks at the file and not its text: the last three placements are in custody
      // although their content is refused.
      EXPECT_EQ(store_file_in_custody(d / std::string(store.file)), c.in_custody);
    }
  }
}

// Separates three outcomes. A refused file clears its store's flag, holds and leaves no grants; an
// adopted file keeps the flag; an adopted file with a PENDING or REVOKE_PENDING grant keeps the
// flag and its grants but still holds. A foreign binding is judged per store: the thread file is
// ignored without a hold, while the owner and turn files are refused.
TEST_F(RoutingStores, ContentOfEachStoreDecidesAdoptionAndHold) {
  const std::string a = binding_a();
  const std::string b = binding_b();
  // A sound, correctly sealed context whose scope is a thread's, so only its place in the owner
  // file is wrong.
  Proof this_session{thread_decision_context(a, route(), "t-1").context, "ACTIVE"};
  ThreadGrant wide_thread = thread_grant(a, std::string(257, 'x'));
  ThreadGrant running_session = thread_grant(a, "t-1");
  running_session.proof.context["session_generation"] = "session-1";
  // The context was changed after sealing, so without this the digest would fail as well and the
  // generation rule would go untested.
  running_session.proof.context["consent_record_sha256"] = record_digest(a, running_session.proof.context);
  struct Case {
    const char* name;
    std::function<void(RoutingStores&)> write;
    bool hold;
    bool owner_ok, thread_ok, turn_ok;
    std::size_t owner_grants, thread_grants;
  };
  // Columns after the writer: hold, then the owner, thread and turn flags, then the numbers of
  // owner and thread grants. For a single PENDING owner grant they read true, true, true, true, 1,
  // 0: the store is sound, and the grant alone causes the hold. One bad grant refuses its whole
  // file, so a sound grant beside it gives 0 and not 1.
  const Case kCases[] = {
      {"sound owner grants", [&](RoutingStores& s) { s.put_owner(a, {forever_proof(a, 1), forever_proof(a, 1, "REVOKED")}); },
       false, true, true, true, 2, 0},
      {"owner file of another binding", [&](RoutingStores& s) { s.put_owner(b, {forever_proof(b, 1)}); }, true, false,
       true, true, 0, 0},
      {"owner file with another schema id",
       [&](RoutingStores& s) {
         s.put(kOwnerFileName, owner_file_json(OwnerFile{"TOLVA_OWNER_CONSENT_V1", a, 1, {}}));
       },
       true, false, true, true, 0, 0},
      {"owner grant with the THIS_SESSION scope",
       [&](RoutingStores& s) { s.put_owner(a, {forever_proof(a, 1), this_session}); }, true, false, true, true, 0, 0},
      {"owner grant sealed for another binding", [&](RoutingStores& s) { s.put_owner(a, {forever_proof(b, 1)}); }, true,
       false, true, true, 0, 0},
      {"owner grant with an unknown status", [&](RoutingStores& s) { s.put_owner(a, {forever_proof(a, 1, "DONE")}); },
       true, false, true, true, 0, 0},
      {"only grant PENDING", [&](RoutingStores& s) { s.put_owner(a, {forever_proof(a, 1, "PENDING")}); }, true, true,
       true, true, 1, 0},
      {"owner grant REVOKE_PENDING", [&](RoutingStores& s) { s.put_owner(a, {forever_proof(a, 1, "REVOKE_PENDING")}); },
       true, true, true, true, 1, 0},
      {"sound thread grants",
       [&](RoutingStores& s) { s.put_threads(a, {thread_grant(a, "t-1"), thread_grant(a, std::string(256, 'y'))}); },
       false, true, true, true, 0, 2},
      {"thread file of another binding: ignored",
       [&](RoutingStores& s) { s.put_threads(b, {thread_grant(b, "t-1")}); }, false, true, true, true, 0, 0},
      {"thread file with another schema id",
       [&](RoutingStores& s) { s.put(kThreadFileName, thread_file_json(ThreadFile{"X_THREAD_CONSENT_V1", a, {}})); },
       true, true, false, true, 0, 0},
      {"thread id of 257 characters", [&](RoutingStores& s) { s.put_threads(a, {thread_grant(a, "t-1"), wide_thread}); },
       true, true, false, true, 0, 0},
      {"thread id empty", [&](RoutingStores& s) { s.put_threads(a, {thread_grant(a, "")}); }, true, true, false, true, 0,
       0},
      {"thread grant of the running session",
       [&](RoutingStores& s) { s.put_threads(a, {running_session}); }, true, true, false, true, 0, 0},
      {"thread grant PENDING", [&](RoutingStores& s) { s.put_threads(a, {thread_grant(a, "t-1", "PENDING")}); }, true,
       true, true, true, 0, 1},
      {"turn file of another binding", [&](RoutingStores& s) { s.put_turns(b, {frozen(b, "m-1")}); }, true, true, true,
       false, 0, 0},
      {"turn file with another schema id",
       [&](RoutingStores& s) { s.put(kTurnFileName, turn_file_json(TurnFile{"X_ROUTING_TURNS_V1", a, {}, {}})); }, true,
       true, true, false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the files of the one before; removing a file that does not exist is
    // no error.
    for (auto name : {kOwnerFileName, kThreadFileName, kTurnFileName}) fs::remove(path(name));
    c.write(*this);
    Routing r = load(a);
    expect_flags(r, c.hold, c.owner_ok, c.thread_ok, c.turn_ok);
    EXPECT_EQ(r.owner_grants.size(), c.owner_grants);
    EXPECT_EQ(r.thread_grants.size(), c.thread_grants);
    EXPECT_EQ(consent_store_held(r), c.hold);
    EXPECT_EQ(owner_store_sound(r), c.owner_ok);
  }
}

// Unlike grants, turns are kept up to the first bad entry. For m-1, m-2, m-1, m-3 the second m-1
// ends the list: m-1 and m-2 stay, and m-3 is dropped though sound. The store's flag is clear and
// hold is set, yet the accepted entries remain in memory.
TEST_F(RoutingStores, TurnEntriesAreCheckedInFileOrderAndTheAcceptedOnesStay) {
  const std::string a = binding_a();
  Frozen bad_turn_id = frozen(a, "m-2");
  // Right in form, with the prefix and a 64-digit tail, but not the digest of this binding and
  // m-2.
  bad_turn_id.turn_id = "turn-" + std::string(64, '0');
  Frozen long_id = frozen(a, std::string(257, 'm'));
  Frozen bad_lease = frozen(a, "m-2", Json(""));
  Frozen bad_context = frozen(a, "m-2");
  bad_context.context = new_decision_context(binding_b(), route(), "ONCE", std::nullopt).context;
  ClosedOnceAttempt bad_attempt = closed("c-2");
  bad_attempt.payload_sha256 = "ABC";
  struct Case {
    const char* name;
    std::vector<Frozen> turns;
    std::vector<ClosedOnceAttempt> attempts;
    bool sound;
    std::vector<std::string> turns_kept;
    std::size_t attempts_kept;
  };
  // A bad closed attempt ends only the list of attempts: with c-1, c-1, c-3 one attempt is kept
  // and the turn m-1 is still read. A turn whose client id is already among the closed attempts is
  // refused like a repetition.
  const Case kCases[] = {
      {"sound", {frozen(a, "m-1"), frozen(a, "m-2", Json(nullptr)), frozen(a, "m-3", Json("lease-1"))}, {closed("c-1")},
       true, {"m-1", "m-2", "m-3"}, 1},
      {"the same turn twice", {frozen(a, "m-1"), frozen(a, "m-2"), frozen(a, "m-1"), frozen(a, "m-3")}, {}, false,
       {"m-1", "m-2"}, 0},
      {"a turn that is also a closed attempt", {frozen(a, "m-1"), frozen(a, "c-1"), frozen(a, "m-3")}, {closed("c-1")},
       false, {"m-1"}, 1},
      {"a turn id that is not derived", {frozen(a, "m-1"), bad_turn_id}, {}, false, {"m-1"}, 0},
      {"a client id of 257 characters", {long_id, frozen(a, "m-1")}, {}, false, {}, 0},
      {"an empty lease id", {frozen(a, "m-1"), bad_lease}, {}, false, {"m-1"}, 0},
      {"a context sealed for another binding", {bad_context}, {}, false, {}, 0},
      {"the same closed attempt twice: later attempts dropped, turns still read",
       {frozen(a, "m-1")}, {closed("c-1"), closed("c-1"), closed("c-3")}, false, {"m-1"}, 1},
      {"a closed attempt with a bad digest", {frozen(a, "m-1")}, {closed("c-1"), bad_attempt}, false, {"m-1"}, 1},
      // Another writer's order: a load that only checks must still find a repetition.
      {"turns in descending order", {frozen(a, "m-3"), frozen(a, "m-2"), frozen(a, "m-1")}, {}, true,
       {"m-1", "m-2", "m-3"}, 0},
      {"a repetition after a step back", {frozen(a, "m-2"), frozen(a, "m-3"), frozen(a, "m-1"), frozen(a, "m-3")}, {},
       false, {"m-1", "m-2", "m-3"}, 0},
      {"a repetition in order", {frozen(a, "m-1"), frozen(a, "m-1")}, {}, false, {"m-1"}, 0},
      {"one context shared by many turns, then one sealed for another binding",
       {frozen(a, "m-1"), frozen(a, "m-2"), frozen(a, "m-3"), bad_context}, {}, false, {"m-1", "m-2", "m-3"}, 0},
  };
  // The turns of the "shared" cases carry one context, as turns sent under one grant do.
  const Json shared = frozen(a, "x").context;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Frozen> turns = c.turns;
    if (std::string_view(c.name).starts_with("one context shared")) {
      // Stops before the last turn, which must keep its own context sealed for another binding: of
      // four turns, 0 to 2 share one.
      for (std::size_t i = 0; i + 1 < turns.size(); ++i) turns[i].context = shared;
    }
    put_turns(a, turns, c.attempts);
    Routing r = load(a);
    EXPECT_EQ(r.hold, !c.sound);
    EXPECT_EQ(r.turn_store_ok, c.sound);
    EXPECT_TRUE(r.owner_store_ok && r.thread_store_ok);
    std::vector<std::string> kept;
    // The record's turns run in key order, so the expected lists ascend even where the file has
    // m-3, m-2, m-1.
    for (const auto& [key, turn] : r.turns) kept.push_back(key);
    EXPECT_EQ(kept, c.turns_kept);
    EXPECT_EQ(r.closed_once.size(), c.attempts_kept);
    // The checks before each command load the store without keeping its turns, and must judge it alike.
    Routing checked = Routing::load(dir_, a, true, TurnKeeping::check_only);
    EXPECT_EQ(checked.hold, r.hold);
    EXPECT_EQ(checked.turn_store_ok, r.turn_store_ok);
    EXPECT_TRUE(checked.turns.empty());
    EXPECT_EQ(checked.closed_once, r.closed_once);
  }
}

// The turn file in the forms a reader accepts, and files refused whole: a load takes in the same entries
// (or none) and a load that only checks judges the file alike.
TEST_F(RoutingStores, TheTurnFileIsJudgedAlikeInEveryFormItMayTake) {
  const std::string a = binding_a();
  const Json value = turn_file_json(TurnFile{std::string(kTurnSchema), a, {frozen(a, "m-1"), frozen(a, "m-2")},
                                             {closed("c-1")}});
  const std::string turns = base::compact_json(value["turns"]);
  const std::string attempts = base::compact_json(value["closed_once_attempts"]);
  // Has no braces, so the cases can put the remaining members after it in either order.
  const std::string head = R"("binding":")" + a + R"(","schema":"DESKTOP_ROUTING_TURNS_V1")";
  struct Case {
    const char* name;
    std::string text;
    bool sound;
    std::size_t turns_kept;
    std::size_t attempts_kept;
  };
  // Two kinds of failure differ in what stays. A file whose form is broken, even at its last byte,
  // leaves nothing, so entries already read must be given up. A well-formed file with a
  // conflicting entry keeps the rest: turns m-1 and m-2 followed by the closed attempt m-2 leave
  // one turn and one attempt, as if the attempts had come first.
  const Case kCases[] = {
      {"as the save writes it", base::compact_json(value), true, 2, 1},
      {"turns before the closed attempts", "{" + head + R"(,"turns":)" + turns + R"(,"closed_once_attempts":)" +
                                               attempts + "}", true, 2, 1},
      {"without closed attempts", "{" + head + R"(,"turns":)" + turns + "}", true, 2, 0},
      {"the array form", "[\"DESKTOP_ROUTING_TURNS_V1\",\"" + a + "\"," + turns + "," + attempts + "]", true, 2, 1},
      {"a turn that is also a closed attempt, turns first",
       "{" + head + R"(,"turns":)" + turns + R"(,"closed_once_attempts":)" +
           base::compact_json(Json::array({closed_once_json(closed("m-2"))})) + "}",
       false, 1, 1},
      {"refused whole after sound entries: a malformed attempt", "{" + head + R"(,"turns":)" + turns +
                                                                     R"(,"closed_once_attempts":[{"x":1}]})",
       false, 0, 0},
      {"refused whole after sound entries: not JSON at the end", base::compact_json(value) + "}", false, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kTurnFileName), c.text);
    Routing r = load(a);
    EXPECT_EQ(r.turn_store_ok, c.sound);
    EXPECT_EQ(r.turns.size(), c.turns_kept);
    EXPECT_EQ(r.closed_once.size(), c.attempts_kept);
    Routing checked = Routing::load(dir_, a, true, TurnKeeping::check_only);
    EXPECT_EQ(checked.turn_store_ok, c.sound);
    EXPECT_TRUE(checked.turns.empty());
  }
}

// The turn file compared with memory as values: member order and spacing do not matter, every entry and
// its place in its list do.
TEST_F(RoutingStores, TheTurnFileMatchesMemoryAsAValue) {
  const std::string a = binding_a();
  Routing r = load(a);
  for (const char* id : {"m-1", "m-2"}) r.turns.emplace(id, frozen(a, id, Json("lease-1")));
  r.closed_once.emplace("c-1", closed("c-1"));
  // Save and match come first as the baseline: without them a false result below could have
  // another cause than the case's change.
  ASSERT_TRUE(save_turn_store(r));
  ASSERT_TRUE(stores_match_memory(r));
  const Json value = turn_file_json(TurnFile{std::string(kTurnSchema), a, {r.turns.at("m-1"), r.turns.at("m-2")},
                                             {r.closed_once.at("c-1")}});
  auto with = [&](const std::function<void(Json&)>& change) {
    // Works on a copy, so the changes of the cases do not add up.
    Json v = value;
    change(v);
    return base::compact_json(v);
  };
  struct Case {
    const char* name;
    std::string text;
    bool match;
  };
  // The array form loads as sound, yet it does not match memory here, although it carries the same
  // entries. Swapped turns fail as well: the same two entries in another order count as a
  // difference.
  const Case kCases[] = {
      {"declared member order and spaces",
       "{ \"schema\": \"DESKTOP_ROUTING_TURNS_V1\", \"turns\": " + base::compact_json(value["turns"]) +
           ", \"binding\": \"" + a + "\", \"closed_once_attempts\": " +
           base::compact_json(value["closed_once_attempts"]) + " }",
       true},
      {"a turn changed", with([](Json& v) { v["turns"][1]["thread_id"] = "thread-other"; }), false},
      {"turns swapped", with([](Json& v) { std::swap(v["turns"][0], v["turns"][1]); }), false},
      {"a turn more", with([&](Json& v) { v["turns"].push_back(frozen_json(frozen(a, "m-3"))); }), false},
      {"a turn less", with([](Json& v) { v["turns"].erase(1); }), false},
      {"no closed attempts", with([](Json& v) { v["closed_once_attempts"] = Json::array(); }), false},
      {"without the closed attempts member", with([](Json& v) { v.erase("closed_once_attempts"); }), false},
      {"an unknown member holding a list", with([](Json& v) { v["more"] = Json::array({1}); }), false},
      {"another binding", with([](Json& v) { v["binding"] = binding_b(); }), false},
      {"the array form",
       "[\"DESKTOP_ROUTING_TURNS_V1\",\"" + a + "\"," + base::compact_json(value["turns"]) + "," +
           base::compact_json(value["closed_once_attempts"]) + "]",
       false},
      {"not JSON", base::compact_json(value).substr(1), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kTurnFileName), c.text);
    EXPECT_EQ(stores_match_memory(r), c.match);
  }
}

TEST_F(RoutingStores, SavesWriteCompactSortedFilesThatLoadBackAndMatch) {
  const std::string a = binding_a();
  Routing r = load(a);
  r.owner_generation = 2;
  r.owner_grants = {forever_proof(a, 2)};
  r.thread_grants = {thread_grant(a, "t-1")};
  // Put in as m-2, m-1 and written as m-1, m-2: the order in the file comes from the keys and not
  // from the insertion, which the position check below shows.
  for (const char* id : {"m-2", "m-1"}) r.turns.emplace(id, frozen(a, id));
  r.closed_once.emplace("c-1", closed("c-1"));
  EXPECT_FALSE(stores_match_memory(r)) << "memory holds grants, the folder nothing";
  ASSERT_TRUE(save_owner_store(r));
  ASSERT_TRUE(save_thread_store(r));
  ASSERT_TRUE(save_turn_store(r));
  EXPECT_FALSE(r.hold);
  EXPECT_TRUE(stores_match_memory(r));
  EXPECT_EQ(read_file(path(kOwnerFileName)), base::compact_json(owner_file_json(r.owner_file())));
  const std::string turns = read_file(path(kTurnFileName));
  EXPECT_LT(turns.find(R"("client_message_id":"m-1")"), turns.find(R"("client_message_id":"m-2")"));
  EXPECT_TRUE(names_in(dir_).contains(".routing.lock"));

  Routing back = load(a);
  expect_flags(back, false, true, true, true);
  EXPECT_EQ(back.owner_grants, r.owner_grants);
  EXPECT_EQ(back.owner_generation, 2u);
  EXPECT_EQ(back.thread_grants, r.thread_grants);
  EXPECT_EQ(back.turns, r.turns);
  EXPECT_EQ(back.closed_once, r.closed_once);

  // A store changed on disk no longer matches; one rewritten with another key order still does.
  write_file(path(kOwnerFileName), base::compact_json(owner_file_declared_json(r.owner_file())));
  EXPECT_TRUE(stores_match_memory(r));
  // Changes memory only: the file still says ACTIVE, so the mismatch is found in this direction
  // too.
  r.owner_grants[0].status = "REVOKED";
  EXPECT_FALSE(stores_match_memory(r));
}

TEST_F(RoutingStores, AnEmptyTurnStoreIsWrittenWithAllFourMembers) {
  Routing r = load();
  ASSERT_TRUE(save_turn_store(r));
  EXPECT_EQ(read_file(path(kTurnFileName)),
            R"({"binding":")" + r.binding + R"(","closed_once_attempts":[],"schema":"DESKTOP_ROUTING_TURNS_V1","turns":[]})");
}

// Being ignored and being sound are different: the foreign file raises no hold, yet
// thread_store_sound stays false until a save has put this binding's own file in its place.
TEST_F(RoutingStores, AForeignThreadFileIsIgnoredAndOverwrittenByTheNextSave) {
  put_threads(binding_b(), {thread_grant(binding_b(), "t-1")});
  Routing r = load(binding_a());
  EXPECT_FALSE(r.hold);
  EXPECT_TRUE(r.thread_grants.empty());
  EXPECT_FALSE(thread_store_sound(r)) << "the foreign file is not this binding's store";
  r.thread_grants = {thread_grant(binding_a(), "t-9")};
  ASSERT_TRUE(save_thread_store(r));
  EXPECT_TRUE(thread_store_sound(r));
  EXPECT_EQ(load(binding_a()).thread_grants, r.thread_grants);
}

// A clean load followed by a refused write shows what a failed save does: hold goes up, the error
// carries the writer's message after the hold name and a bare colon, the file keeps its old text,
// and the new grant stays in memory, so memory and disk now differ.
TEST_F(RoutingStores, AFailedWriteHoldsAndCarriesTheHouseErrorWithoutASpace) {
  const std::string a = binding_a();
  // In custody (no group or other bits) but not a 0600 record: the writer refuses it.
  put_owner(a, {}, 0);
  ::chmod(path(kOwnerFileName).c_str(), 0400);
  put_turns(a, {});
  ::chmod(path(kTurnFileName).c_str(), 0400);
  Routing r = load(a);
  ASSERT_FALSE(r.hold);
  r.owner_grants = {forever_proof(a, 0)};
  const std::string before = read_file(path(kOwnerFileName));
  auto saved = save_owner_store(r);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "CONSENT_STORE_HOLD:LOCAL: private record must be a current-UID owned, single-link, regular mode-0600 file");
  EXPECT_TRUE(r.hold);
  EXPECT_EQ(r.owner_grants.size(), 1u) << "memory is not rolled back";
  EXPECT_EQ(read_file(path(kOwnerFileName)), before);
  auto turn_saved = save_turn_store(r);
  ASSERT_FALSE(turn_saved);
  EXPECT_TRUE(turn_saved.error().starts_with("TURN_STORE_HOLD:LOCAL: ")) << turn_saved.error();
}

// The answer is worked out at the call, not read from the load: the folder's mode and the grants
// change after a clean load and are still noticed. ACTIVE and REVOKED are settled states and do
// not hold; PENDING and REVOKE_PENDING do.
TEST_F(RoutingStores, ConsentStoreHeldFollowsFlagsFolderAndPendingGrants) {
  const std::string a = binding_a();
  struct Case {
    const char* name;
    std::function<void(Routing&, const fs::path&)> change;
    bool held;
  };
  const Case kCases[] = {
      {"all sound", [](Routing&, const fs::path&) {}, false},
      {"owner flag clear", [](Routing& r, const fs::path&) { r.owner_store_ok = false; }, true},
      {"turn flag clear", [](Routing& r, const fs::path&) { r.turn_store_ok = false; }, true},
      {"thread flag clear", [](Routing& r, const fs::path&) { r.thread_store_ok = false; }, true},
      {"folder became group readable", [](Routing&, const fs::path& d) { ::chmod(d.c_str(), 0750); }, true},
      {"owner grant PENDING", [&](Routing& r, const fs::path&) { r.owner_grants = {forever_proof(a, 1, "PENDING")}; },
       true},
      {"thread grant REVOKE_PENDING",
       [&](Routing& r, const fs::path&) { r.thread_grants = {thread_grant(a, "t", "REVOKE_PENDING")}; }, true},
      {"grants ACTIVE and REVOKED",
       [&](Routing& r, const fs::path&) {
         r.owner_grants = {forever_proof(a, 1), forever_proof(a, 1, "REVOKED")};
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::chmod(dir_.c_str(), 0700);
    // The load comes after the mode is restored; the case that opens the folder to the group would
    // otherwise spoil the ones after it.
    Routing r = load(a);
    c.change(r, dir_);
    EXPECT_EQ(consent_store_held(r), c.held);
  }
  ::chmod(dir_.c_str(), 0700);
}

TEST_F(RoutingStores, RebindKeepsTheCounterAndStartsANewSessionOnlyForAnotherBinding) {
  Routing r = load(binding_a());
  // From 5, a rebind to the same binding leaves the counter at 5, and one to another binding
  // raises it to 6, which also becomes the choice generation. The armed ONCE route, the private
  // setting and the retry marking belong to the old binding and are dropped.
  r.command_counter->store(5);
  r.once_route = route();
  r.local_private = true;
  r.retry_available = false;
  const std::string session = r.session_generation;
  // A second handle to the same counter, as another holder would have: it must see the rebind's
  // step without being given a new handle.
  const Counter counter = r.command_counter;

  Routing::rebind(r, binding_a());
  EXPECT_EQ(r.session_generation, session);
  EXPECT_TRUE(r.once_route.has_value());
  EXPECT_EQ(counter->load(), 5u);

  Routing::rebind(r, binding_b());
  EXPECT_EQ(r.binding, binding_b());
  EXPECT_EQ(r.command_counter, counter) << "the command layer's handle stays valid";
  EXPECT_EQ(counter->load(), 6u);
  EXPECT_EQ(r.choice_generation, 6u);
  EXPECT_NE(r.session_generation, session);
  EXPECT_FALSE(r.once_route.has_value());
  EXPECT_FALSE(r.local_private);
  EXPECT_FALSE(r.retry_available.has_value());
  EXPECT_TRUE(r.set_aside.empty()) << "no store files to set aside";
}

// After a re-pair the stores of the old binding would hold consent for ever. Rebinding sets them aside,
// whole, under recovery names; the new binding starts clean.
TEST_F(RoutingStores, RebindSetsTheOldBindingsStoresAsideByteForByte) {
  const std::string a = binding_a();
  Routing r = load(a);
  r.owner_generation = 1;
  r.owner_grants = {forever_proof(a, 1)};
  r.thread_grants = {thread_grant(a, "t-1")};
  r.turns.emplace("m-1", frozen(a, "m-1"));
  // The && chain stops at the first save that fails, so the files read next exist.
  ASSERT_TRUE(save_owner_store(r) && save_thread_store(r) && save_turn_store(r));
  std::map<std::string, std::string> before;
  for (auto name : {kOwnerFileName, kThreadFileName, kTurnFileName}) before[std::string(name)] = read_file(path(name));

  // Loading the old stores under the new binding keeps the refusal.
  Routing refused = load(binding_b());
  EXPECT_TRUE(refused.hold);
  EXPECT_FALSE(refused.owner_store_ok);

  // Unlike the plain load just above, the rebind moves the three foreign files away, so the new
  // binding finds its stores missing and therefore sound.
  Routing::rebind(r, binding_b());
  expect_flags(r, false, true, true, true);
  EXPECT_TRUE(r.owner_grants.empty() && r.thread_grants.empty() && r.turns.empty());
  EXPECT_FALSE(consent_store_held(r));
  ASSERT_EQ(r.set_aside.size(), 3u);
  for (const SetAsideStore& moved : r.set_aside) {
    SCOPED_TRACE(moved.file);
    EXPECT_FALSE(fs::exists(path(moved.file)));
    EXPECT_EQ(moved.binding, a);
    // The name joins the store's file name, ".binding-", the first 16 characters of the old
    // binding and a further part after a dash. The prefix tells whose store it was without opening
    // the file.
    EXPECT_TRUE(moved.recovery_name.starts_with(moved.file + ".binding-" + a.substr(0, 16) + "-"));
    EXPECT_EQ(read_file(path(moved.recovery_name)), before.at(moved.file));
  }
  // The new binding saves and loads normally beside the recovered files.
  r.owner_grants = {forever_proof(binding_b(), 1)};
  r.owner_generation = 1;
  ASSERT_TRUE(save_owner_store(r));
  Routing again = load(binding_b());
  EXPECT_FALSE(again.hold);
  EXPECT_EQ(again.owner_grants, r.owner_grants);

  // Rebinding back to the first binding sets the second one's store aside too, under another name.
  Routing::rebind(r, a);
  // Only the owner store was saved under the second binding, and the list covers just the latest
  // rebind, so it has one entry and not four.
  ASSERT_EQ(r.set_aside.size(), 1u);
  EXPECT_EQ(r.set_aside[0].binding, binding_b());
  EXPECT_EQ(names_in(dir_).size(), 1u + 3u + 1u) << "lock file, three recovered and one recovered again";
}

// A rebind moves a file only when it can tell that it is another binding's store. Setting the
// others aside would end a hold whose cause is still unknown, so they stay.
TEST_F(RoutingStores, RebindLeavesAloneWhatIsNotAStoreOfAnotherBinding) {
  const std::string a = binding_a();
  const std::string b = binding_b();
  put_owner(b, {forever_proof(b, 1)});                // already the new binding's: adopted
  write_file(path(kThreadFileName), "not json");      // unreadable: stays and holds
  put_turns(a, {frozen(a, "m-1")});
  ::chmod(path(kTurnFileName).c_str(), 0644);         // out of custody: stays and holds
  Routing r = load(a);
  Routing::rebind(r, b);
  EXPECT_TRUE(r.set_aside.empty());
  // The owner file was foreign under the first binding and is this one's now, so its grant is
  // taken over and the hold comes from the other two stores.
  EXPECT_EQ(r.owner_grants.size(), 1u);
  EXPECT_TRUE(r.hold);
  EXPECT_FALSE(r.thread_store_ok);
  EXPECT_FALSE(r.turn_store_ok);
  EXPECT_TRUE(fs::exists(path(kThreadFileName)) && fs::exists(path(kTurnFileName)));
}

// A writer killed in the middle of saving: a child saves two versions of each store in turn, without
// end, and is killed by SIGKILL once it has started. Every store on disk is then one whole version.
TEST_F(RoutingStores, ASaveKilledAtAnyPointLeavesAWholeStore) {
  const std::string a = binding_a();
  Routing first = load(a);
  first.owner_grants = {forever_proof(a, 0)};
  first.thread_grants = {thread_grant(a, "t-1")};
  first.turns.emplace("m-1", frozen(a, "m-1"));
  // A copy with a difference in each store: one more owner grant, a revoked thread grant and a
  // closed attempt. A mixture of the two versions within one file would therefore match neither
  // text.
  Routing second = first;
  second.owner_generation = 1;
  second.owner_grants.push_back(forever_proof(a, 1, "REVOKED"));
  second.thread_grants[0].proof.status = "REVOKED";
  second.closed_once.emplace("c-1", closed("c-1"));
  // The whole texts that may be found afterwards. Each store is compared by itself: the kill may
  // fall between two saves, so the three files need not be of the same version.
  const std::set<std::string> owners = {base::compact_json(owner_file_json(first.owner_file())),
                                        base::compact_json(owner_file_json(second.owner_file()))};
  const std::set<std::string> threads = {base::compact_json(thread_file_json(first.thread_file())),
                                         base::compact_json(thread_file_json(second.thread_file()))};
  const std::set<std::string> turns = {base::compact_json(turn_file_json(first.turn_file())),
                                       base::compact_json(turn_file_json(second.turn_file()))};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child goes on to allocate and write files; after a fork with other threads running it
    // could wait for a lock whose holder does not exist in the child.
    const pid_t child = ::tolva::testing::fork_single_threaded();
    ASSERT_NE(child, -1);
    if (child == 0) {
      ::close(ready[0]);
      for (long i = 0;; ++i) {
        Routing& r = i % 2 == 0 ? first : second;
        // A failed save ends the child with code 3, so the parent sees an exit and not a signal
        // and the test fails there.
        if (!save_owner_store(r) || !save_thread_store(r) || !save_turn_store(r)) ::_exit(3);
        // After a few whole rounds the parent may kill at any point of the writes that follow.
        if (i == 2 + round) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child has saved both versions. The parent closed its own write end just
    // before, so a child that ends early gives an end of file here and not an endless wait.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_TRUE(owners.contains(read_file(path(kOwnerFileName))));
    EXPECT_TRUE(threads.contains(read_file(path(kThreadFileName))));
    EXPECT_TRUE(turns.contains(read_file(path(kTurnFileName))));
    Routing back = load(a);
    EXPECT_TRUE(back.owner_store_ok && back.thread_store_ok && back.turn_store_ok);
    // A killed writer may leave a temporary file or hold nothing: the next save still goes through.
    EXPECT_TRUE(save_owner_store(back));
  }
}

// ---------------------------------------------------------------------------------------------------
// The rewrite after a failed save

class InPlaceRewrite : public RoutingStores {
 protected:
  // Saves an ACTIVE grant as the old text, then marks it REVOKE_PENDING in memory only and works
  // out the new text. The two texts differ in the status and in the member order, so a test can
  // tell from the file which one is there. EXPECT is used because the fatal ASSERT returns from
  // its function, which does not work in a constructor.
  InPlaceRewrite() {
    const std::string a = binding_a();
    record_ = load(a);
    record_.owner_generation = 1;
    record_.owner_grants = {forever_proof(a, 1)};
    EXPECT_TRUE(save_owner_store(record_));
    old_ = read_file(path(kOwnerFileName));
    record_.owner_grants[0].status = "REVOKE_PENDING";
    new_ = base::compact_json(owner_file_declared_json(record_.owner_file()));
  }
  // Names with this prefix are the rewrite's unfinished files; an empty set shows that it cleaned
  // up after itself.
  std::set<std::string> temporary_files() const {
    std::set<std::string> out;
    for (const auto& name : names_in(dir_)) {
      if (name.starts_with(".tolva-private-")) out.insert(name);
    }
    return out;
  }
  Routing record_;
  std::string old_;
  std::string new_;
};

TEST_F(InPlaceRewrite, WritesTheDeclaredOrderOverTheFileThatIsThere) {
  ASSERT_TRUE(rewrite_owner_store_in_place(record_));
  EXPECT_EQ(read_file(path(kOwnerFileName)), new_);
  // Schema comes first here, while a normal save sorts the members and puts binding first. The
  // comparison with memory ignores that order.
  EXPECT_TRUE(new_.starts_with(R"({"schema":"DESKTOP_OWNER_CONSENT_V1","binding":")"));
  EXPECT_TRUE(stores_match_memory(record_));
  Routing back = load(binding_a());
  EXPECT_EQ(back.owner_grants, record_.owner_grants);
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_FALSE(record_.hold) << "the rewrite changes no flag";
}

// The error is the same for each cause. The rewrite serves only a grant whose revocation is
// pending, so with the status back at ACTIVE it refuses although the file is in order.
TEST_F(InPlaceRewrite, RefusalsTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(InPlaceRewrite&, Routing&)> change;
  };
  const Case kCases[] = {
      {"no grant REVOKE_PENDING", [](InPlaceRewrite&, Routing& r) { r.owner_grants[0].status = "ACTIVE"; }},
      {"store flag clear", [](InPlaceRewrite&, Routing& r) { r.owner_store_ok = false; }},
      {"file replaced by another of the same name",
       [](InPlaceRewrite& t, Routing&) {
         const fs::path p = t.path(kOwnerFileName);
         const std::string text = read_file(p);
         fs::remove(p);
         // The text is the same but the file is a new one, so only a check of the file's identity
         // can notice it.
         write_file(p, text);
       }},
      {"file readable by others", [](InPlaceRewrite& t, Routing&) { ::chmod(t.path(kOwnerFileName).c_str(), 0644); }},
      {"file missing", [](InPlaceRewrite& t, Routing&) { fs::remove(t.path(kOwnerFileName)); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kOwnerFileName), old_);
    Routing r = record_;
    // The record remembers the file it was saved over; a replacement is noticed at the rename.
    const bool replaced = std::string_view(c.name).starts_with("file replaced");
    RewriteHook hook;
    if (replaced) {
      hook = [&](RewriteStep step) -> base::FsResult<void> {
        // The hook runs just before its step, so the swap happens after the temporary file was
        // written and right before it would take the store's place.
        if (step == RewriteStep::Rename) c.change(*this, r);
        return {};
      };
    } else {
      c.change(*this, r);
    }
    EXPECT_EQ(rewrite_owner_store_in_place(r, hook), fail("REVOCATION_DENIAL_STORE_UNSAFE"));
    if (fs::exists(path(kOwnerFileName))) {
      EXPECT_EQ(read_file(path(kOwnerFileName)), old_);
    }
    EXPECT_TRUE(temporary_files().empty());
  }
}

// The hook's error stands for a system failure at that step, and the rewrite must pass on its
// message unchanged. Up to the rename the store keeps the old text; a failed folder sync comes
// after the rename, so the new text is already in place and is not taken back. The temporary file
// is gone in both situations.
TEST_F(InPlaceRewrite, AFailureAtAnyStepLeavesTheOldStoreWhole) {
  struct Case {
    RewriteStep step;
    const char* name;
    bool replaced;  // the step fails after the store was already replaced
  };
  const Case kCases[] = {{RewriteStep::Write, "write", false},
                         {RewriteStep::Sync, "sync", false},
                         {RewriteStep::Rename, "rename", false},
                         {RewriteStep::SyncFolder, "folder sync", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kOwnerFileName), old_);
    auto failed = rewrite_owner_store_in_place(record_, [&](RewriteStep step) -> base::FsResult<void> {
      if (step == c.step) return std::unexpected(base::FsError{base::FsFailure::System, EIO});
      return {};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), (base::FsError{base::FsFailure::System, EIO}.message()));
    EXPECT_EQ(read_file(path(kOwnerFileName)), c.replaced ? new_ : old_);
    EXPECT_TRUE(temporary_files().empty());
  }
}

// A real crash: a child process runs the rewrite and is killed by SIGKILL before each step (and after
// the last). The store is always the old or the new text, never a torn one.
TEST_F(InPlaceRewrite, ASigkillAtAnyStepLeavesTheOldOrTheNewStore) {
  struct Case {
    std::optional<RewriteStep> kill_before;
    const char* name;
    bool replaced;
  };
  const Case kCases[] = {{RewriteStep::Write, "before write", false},
                         {RewriteStep::Sync, "before sync", false},
                         {RewriteStep::Rename, "before rename", false},
                         {RewriteStep::SyncFolder, "before folder sync", true},
                         {std::nullopt, "after the rewrite", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(path(kOwnerFileName), old_);
    const pid_t child = ::tolva::testing::fork_single_threaded();
    ASSERT_NE(child, -1);
    if (child == 0) {
      auto done = rewrite_owner_store_in_place(record_, [&](RewriteStep step) -> base::FsResult<void> {
        // The process dies before the step the hook is called for. A kill before the folder sync
        // thus comes after the rename, and the new text is expected.
        if (c.kill_before && step == *c.kill_before) ::raise(SIGKILL);
        return {};
      });
      // In the last case no step was interrupted, so the child kills itself after a successful
      // rewrite and the parent can check the same signal for each case. A failed rewrite falls
      // through to exit code 3.
      if (done) ::raise(SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(read_file(path(kOwnerFileName)), c.replaced ? new_ : old_);
    Routing back = load(binding_a());
    EXPECT_TRUE(back.owner_store_ok);
    // A killed writer may leave its temporary file; it is never the store and never read.
    for (const auto& name : temporary_files()) fs::remove(path(name));
  }
}

// Shows both sides of the precondition: the same record is refused while its thread grant is
// ACTIVE and rewritten once it is REVOKE_PENDING.
TEST_F(InPlaceRewrite, TheThreadStoreIsRewrittenTheSameWay) {
  const std::string a = binding_a();
  record_.thread_grants = {thread_grant(a, "t-1")};
  ASSERT_TRUE(save_thread_store(record_));
  EXPECT_EQ(rewrite_thread_store_in_place(record_), fail("REVOCATION_DENIAL_STORE_UNSAFE"));
  record_.thread_grants[0].proof.status = "REVOKE_PENDING";
  ASSERT_TRUE(rewrite_thread_store_in_place(record_));
  const std::string text = read_file(path(kThreadFileName));
  EXPECT_TRUE(text.starts_with(R"({"schema":"DESKTOP_THREAD_CONSENT_V1","binding":")")) << text;
  // A fresh load agrees with memory, so the REVOKE_PENDING status has reached the disk.
  EXPECT_EQ(load(a).thread_grants, record_.thread_grants);
}

}  // namespace
}  // namespace tolva::routing
