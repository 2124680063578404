// The local profile's operations over a real store and real source folders: the operation table, the
// revocation epoch against a running refresh, the refresh's accounting, and a stored zone that later
// disappears from the zone folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/local_stores/profile_document.hpp"
#include "src/local_stores/profile_request.hpp"
#include "tests/local_stores/test_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

const char* kIdentity = "dev-00aa11bb";
const char* kAck = "READ_SELECTED_LOCAL_PROFILE_SOURCES";

Json op(const char* name, std::uint64_t generation) { return Json{{"op", name}, {"expected_generation", generation}}; }
Json allow(std::uint64_t generation) { return Json{{"op", "allow"}, {"expected_generation", generation}, {"acknowledgement", kAck}}; }
Json select(std::uint64_t generation, const std::string& path) {
  return Json{{"op", "select_source"}, {"expected_generation", generation}, {"path", path}};
}
Json remove(std::uint64_t generation, Json id) {
  return Json{{"op", "remove_source"}, {"expected_generation", generation}, {"id", std::move(id)}};
}

class ProfileRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(zones_.path() / "Europe");
    write_file(zones_.path() / "UTC", "TZif");
    write_file(zones_.path() / "Europe" / "Berlin", "TZif");
    env_.clock = &clock_;
    env_.values.zoneinfo_root = zones_.path().string();
    fs::create_directories(notes_dir());
    write_file(notes_dir() / "notes.md",
               "My Name: Ada\nCountry: DE\nInterest: chess\nTimezone: Europe/Berlin | DE\nFamily: Ben | son\n");
    write_file(notes_dir() / "photo.png", "not text");
    write_file(files_.path() / "family.csv", "Name,Relation\nCy,cousin\n");
  }
  fs::path notes_dir() const { return files_.path() / "notes"; }
  std::string csv_path() const { return (files_.path() / "family.csv").string(); }
  fs::path store_file() const { return data_.path() / "local-profile-v1" / "profile.json"; }

  Result<Json> call(const Json& request, std::string_view identity = kIdentity) {
    return local_profile_request(data_.path().string(), identity, request, env_);
  }
  Json ok(const Json& request) {
    auto answer = call(request);
    EXPECT_TRUE(answer.has_value()) << request << " -> " << answer.error();
    return answer ? (*answer)["data"] : Json();
  }
  // Allowed, with the notes folder and the csv file selected; answers the document (generation 3).
  Json allowed_with_two_sources() {
    ok(allow(0));
    ok(select(1, notes_dir().string()));
    return ok(select(2, csv_path()));
  }

  TempDir data_;
  TempDir files_;
  TempDir zones_;
  base::FakeClock clock_;
  ProfileRequestEnv env_;
};

TEST_F(ProfileRequest, OperationTable) {
  struct Step {
    const char* name;
    std::function<Json()> request;
    std::string want;                             // the failure code, "" for an answer
    std::function<void(const Json& data)> check;  // on the answer's data
  };
  const std::string notes = notes_dir().string();
  auto generation_is = [](std::uint64_t g) { return [g](const Json& d) { EXPECT_EQ(d["generation"], g); }; };
  std::string notes_id;
  const std::vector<Step> steps = {
      {"get on an empty store", [] { return Json{{"op", "get"}}; }, "",
       [&](const Json& d) {
         EXPECT_EQ(d, default_profile_document());
         EXPECT_FALSE(fs::exists(store_file()));
       }},
      {"get with a generation", [] { return op("get", 0); }, "UNKNOWN_OR_MISSING_FIELD", nullptr},
      {"an op that is not one of the seven", [] { return Json{{"op", "status"}}; }, "OP_INVALID", nullptr},
      {"a request that is a list", [] { return Json::array({"get"}); }, "OP_REQUIRED", nullptr},
      {"allow without its acknowledgement", [] { return op("allow", 0); }, "UNKNOWN_OR_MISSING_FIELD", nullptr},
      {"select before allow", [&] { return select(0, notes); }, "PERMISSION_REQUIRED", nullptr},
      {"refresh before allow", [] { return op("refresh", 0); }, "PERMISSION_REQUIRED", nullptr},
      {"acknowledgement in lower case",
       [] { return Json{{"op", "allow"}, {"expected_generation", 0}, {"acknowledgement", "read_selected_local_profile_sources"}}; },
       "ACKNOWLEDGEMENT_REQUIRED", nullptr},
      {"generation as text", [] { return Json{{"op", "allow"}, {"expected_generation", "0"}, {"acknowledgement", kAck}}; },
       "STALE_GENERATION", nullptr},
      {"generation -1", [] { return Json{{"op", "allow"}, {"expected_generation", -1}, {"acknowledgement", kAck}}; },
       "STALE_GENERATION", nullptr},
      {"allow creates the file", [] { return allow(0); }, "",
       [&](const Json& d) {
         EXPECT_EQ(d["generation"], 1);
         EXPECT_EQ(d["permission"], "ALLOW");
         EXPECT_TRUE(fs::exists(store_file()));
       }},
      {"a blank path", [] { return select(1, "  "); }, "PATH_INVALID", nullptr},
      {"a credential-like path", [] { return select(1, "/tmp/sk-secret"); }, "PATH_INVALID", nullptr},
      {"a relative path", [] { return select(1, "notes"); }, "PATH_INVALID", nullptr},
      {"a missing path", [&] { return select(1, notes + "/absent"); }, "UNSAFE_SOURCE", nullptr},
      {"a file of another kind", [&] { return select(1, notes + "/photo.png"); }, "FORMAT_UNSUPPORTED", nullptr},
      {"select the notes folder", [&] { return select(1, notes); }, "",
       [&](const Json& d) {
         ASSERT_EQ(d["sources"].size(), 1u);
         EXPECT_EQ(d["sources"][0]["kind"], "directory");
         EXPECT_EQ(d["sources"][0]["enabled"], true);
         EXPECT_FALSE(d["sources"][0].contains("binding"));
         notes_id = d["sources"][0]["id"].get<std::string>();
       }},
      {"the same folder again", [&] { return select(2, notes + " "); }, "",
       [&](const Json& d) {
         EXPECT_EQ(d["generation"], 3);
         EXPECT_EQ(d["sources"].size(), 1u);
       }},
      {"select the csv file", [&] { return select(3, csv_path()); }, "", generation_is(4)},
      {"refresh", [] { return op("refresh", 4); }, "",
       [&](const Json& d) {
         EXPECT_EQ(d["profile"]["name"]["value"], "Ada");
         EXPECT_EQ(d["profile"]["timezones"][0]["value"]["zone"], "Europe/Berlin");
         EXPECT_EQ(d["profile"]["family"].size(), 2u);
         EXPECT_EQ(d["last_refresh"]["files_read"], 2);
         EXPECT_EQ(d["last_refresh"]["skipped"], 1);
         EXPECT_EQ(d["last_refresh"]["status"], "PARTIAL");
         EXPECT_EQ(d["sources"][0]["observations"].size(), 1u);
         EXPECT_EQ(d["sources"][1]["observations"].size(), 1u);
       }},
      {"remove an unknown source", [] { return remove(5, std::string(64, 'f')); }, "SOURCE_REQUIRED", nullptr},
      {"remove with an id that is no text", [] { return remove(5, 5); }, "SOURCE_REQUIRED", nullptr},
      {"deny", [] { return op("deny", 5); }, "",
       [](const Json& d) {
         EXPECT_EQ(d["permission"], "DENY");
         EXPECT_EQ(d["profile"], empty_profile());
         EXPECT_EQ(d["last_refresh"], nullptr);
         for (const Json& s : d["sources"]) {
           EXPECT_EQ(s["enabled"], false);
           EXPECT_EQ(s["observations"], Json::array());
         }
       }},
      {"allow again enables every source", [] { return allow(6); }, "",
       [](const Json& d) {
         EXPECT_EQ(d["profile"], empty_profile());
         for (const Json& s : d["sources"]) EXPECT_EQ(s["enabled"], true);
       }},
      {"refresh again", [] { return op("refresh", 7); }, "",
       [](const Json& d) { EXPECT_EQ(d["profile"]["name"]["value"], "Ada"); }},
      {"remove one of two sources", [&] { return remove(8, notes_id); }, "",
       [](const Json& d) {
         ASSERT_EQ(d["sources"].size(), 1u);
         EXPECT_EQ(d["profile"], empty_profile());
         EXPECT_EQ(d["last_refresh"], nullptr);
         EXPECT_EQ(d["sources"][0]["observations"], Json::array());
         EXPECT_EQ(d["permission"], "ALLOW");
       }},
      {"forget", [] { return op("forget", 9); }, "",
       [](const Json& d) {
         EXPECT_EQ(d["permission"], "DENY");
         EXPECT_EQ(d["sources"], Json::array());
         EXPECT_EQ(d["generation"], 10);
       }},
      {"a path over 64 KiB", [] { return select(10, "/" + std::string(70000, 'x')); }, "REQUEST_LIMIT", nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = fs::exists(store_file()) ? read_file(store_file()) : "";
    auto answer = call(step.request());
    if (!step.want.empty()) {
      EXPECT_EQ(error_text(answer), profile_code_text(step.want));
      EXPECT_EQ(fs::exists(store_file()) ? read_file(store_file()) : "", before) << "a refused request writes nothing";
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    if (step.check) step.check((*answer)["data"]);
    EXPECT_EQ(ok(Json{{"op", "get"}}), (*answer)["data"]);
  }
}

TEST_F(ProfileRequest, IdentityIsCheckedBeforeAnythingElse) {
  for (const std::string& identity : {std::string(), std::string(257, 'd'), std::string("dev\x7f")}) {
    EXPECT_EQ(error_text(call(Json{{"op", "get"}}, identity)), profile_code_text("IDENTITY_INVALID"));
  }
  EXPECT_FALSE(fs::exists(data_.path() / "local-profile-v1"));
  allowed_with_two_sources();
  EXPECT_EQ(error_text(call(Json{{"op", "get"}}, "dev-other")), profile_code_text("STORE_BINDING_INVALID"));
}

// A deny, forget or remove_source while a refresh reads stops it, even when the revoking request is
// itself refused (here: the refresh holds the store lock, so it answers STORE_BUSY; the stale one
// answers STALE_GENERATION first when the lock is free). Nothing the refresh read is filed.
TEST_F(ProfileRequest, RevocationDuringARefreshStopsIt) {
  const Json document = allowed_with_two_sources();
  const std::string stored = read_file(store_file());
  const std::string notes_id = document["sources"][0]["id"].get<std::string>();
  struct Case {
    const char* name;
    Json revoking;
    std::string at_step;
    int at_call;
  };
  const std::vector<Case> cases = {
      {"deny before the second source", op("deny", 3), "source", 2},
      {"forget before the second source", op("forget", 3), "source", 2},
      {"remove_source before the second source", remove(3, notes_id), "source", 2},
      {"deny before the commit", op("deny", 3), "commit", 1},
      {"a stale deny before the first source", op("deny", 0), "source", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::string revoked;
    env_.refresh_step = [&](std::string_view step) {
      if (step != c.at_step || ++calls != c.at_call) return;
      ProfileRequestEnv inner = env_;
      inner.refresh_step = nullptr;
      revoked = error_text(local_profile_request(data_.path().string(), kIdentity, c.revoking, inner));
    };
    EXPECT_EQ(error_text(call(op("refresh", 3))), profile_code_text("PERMISSION_REVOKED"));
    EXPECT_EQ(revoked, profile_code_text("STORE_BUSY"));
    env_.refresh_step = nullptr;
    EXPECT_EQ(read_file(store_file()), stored);
  }
  // The profile is still as it was, and the next refresh runs to its end.
  Json done = ok(op("refresh", 3));
  EXPECT_EQ(done["generation"], 4);
  EXPECT_EQ(done["profile"]["name"]["value"], "Ada");
  // With the lock free a stale deny is refused, yet it still stops a refresh already past its epoch step.
  EXPECT_EQ(error_text(call(op("deny", 0))), profile_code_text("STALE_GENERATION"));
}

TEST_F(ProfileRequest, EpochBelongsToTheFolderAndIdentity) {
  ok(allow(0));
  ok(select(1, notes_dir().string()));
  TempDir other;
  env_.refresh_step = [&](std::string_view step) {
    if (step != "source") return;
    ProfileRequestEnv inner = env_;
    inner.refresh_step = nullptr;
    // Another data folder, and another identity in this folder: neither touches this profile's epoch.
    (void)local_profile_request(other.path().string(), kIdentity, op("deny", 0), inner);
    (void)local_profile_request(data_.path().string(), "dev-other", op("deny", 0), inner);
  };
  EXPECT_EQ(error_text(call(op("refresh", 2))), "");
}

TEST_F(ProfileRequest, EpochLimitAndGenerationLimit) {
  auto record = profile_lock_for(data_.path().string(), kIdentity);
  ASSERT_TRUE(record.has_value());
  {
    auto epoch = (*record)->epoch.lock();
    ASSERT_TRUE(epoch.has_value());
    **epoch = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(error_text(call(op("deny", 0))), profile_code_text("EPOCH_LIMIT"));
  EXPECT_EQ(error_text(call(allow(0))), "");

  Json at_limit = default_profile_document();
  at_limit["generation"] = 9007199254740991ULL;
  const std::string owner = profile_owner(kIdentity);
  Json envelope = {{"checksum", profile_checksum(owner, at_limit)}, {"data", at_limit}, {"machine_id", owner},
                   {"schema", "brask.tolva.local-profile-store.v1"}};
  write_file(store_file(), base::compact_json(envelope));
  EXPECT_EQ(error_text(call(allow(9007199254740991ULL))), profile_code_text("GENERATION_LIMIT"));
}

TEST_F(ProfileRequest, RefreshAccounting) {
  // Sources all disabled: an empty profile, READY, zero counters.
  ok(allow(0));
  ok(select(1, notes_dir().string()));
  {
    const std::string owner = profile_owner(kIdentity);
    auto text = read_file(store_file());
    auto envelope = base::parse_strict_value(text);
    ASSERT_TRUE(envelope.has_value());
    Json data = (*envelope)["data"];
    data["sources"][0]["enabled"] = false;
    Json sealed = {{"checksum", profile_checksum(owner, data)}, {"data", data}, {"machine_id", owner},
                   {"schema", "brask.tolva.local-profile-store.v1"}};
    write_file(store_file(), base::compact_json(sealed));
  }
  Json empty = ok(op("refresh", 2));
  EXPECT_EQ(empty["profile"], empty_profile());
  EXPECT_EQ(empty["last_refresh"], (Json{{"bytes_read", 0}, {"files_read", 0}, {"limits", Json::array()},
                                         {"observed_at", clock_.unix_seconds()}, {"records_read", 0},
                                         {"skipped", 0}, {"status", "READY"}}));

  // 2001 interests in one file: 2000 are kept, FACT_LIMIT is noted and the refresh is PARTIAL.
  std::string many;
  for (int i = 0; i < 2001; ++i) many += "Interest: topic " + std::to_string(i) + "\n";
  fs::remove(notes_dir() / "photo.png");
  write_file(notes_dir() / "notes.md", many);
  ok(allow(3));
  Json full = ok(op("refresh", 4));
  EXPECT_EQ(full["profile"]["interests"].size(), 2000u);
  EXPECT_EQ(full["last_refresh"]["records_read"], 2000);
  EXPECT_EQ(full["last_refresh"]["limits"], Json::array({"FACT_LIMIT"}));
  EXPECT_EQ(full["last_refresh"]["status"], "PARTIAL");
  EXPECT_EQ(ok(Json{{"op", "get"}}), full);
}

TEST_F(ProfileRequest, SourceChangedAfterSelectionEndsTheRefreshWithoutWriting) {
  allowed_with_two_sources();
  const std::string stored = read_file(store_file());
  // A new file under the chosen name (the old one kept aside, so the new one has another inode).
  fs::rename(csv_path(), csv_path() + ".old");
  write_file(csv_path(), "Name,Relation\nDot,aunt\n");
  EXPECT_EQ(error_text(call(op("refresh", 3))), profile_code_text("SOURCE_CHANGED"));
  EXPECT_EQ(read_file(store_file()), stored);
}

// A zone that was installed when its fact was filed and is gone later: the store stays readable, and
// deny and forget still work.
TEST_F(ProfileRequest, VanishedZoneDoesNotLockTheOwnerOut) {
  ok(allow(0));
  ok(select(1, notes_dir().string()));
  Json read = ok(op("refresh", 2));
  ASSERT_EQ(read["profile"]["timezones"].size(), 1u);
  fs::remove(zones_.path() / "Europe" / "Berlin");
  EXPECT_EQ(ok(Json{{"op", "get"}}), read);
  // A new refresh files no fact for the missing zone.
  Json again = ok(op("refresh", 3));
  EXPECT_EQ(again["profile"]["timezones"], Json::array());
  write_file(zones_.path() / "Europe" / "Berlin", "TZif");
  ok(op("refresh", 4));
  fs::remove(zones_.path() / "Europe" / "Berlin");
  Json denied = ok(op("deny", 5));
  EXPECT_EQ(denied["profile"], empty_profile());
  Json forgotten = ok(op("forget", 6));
  EXPECT_EQ(forgotten["sources"], Json::array());
}

}  // namespace
}  // namespace tolva::local_stores
