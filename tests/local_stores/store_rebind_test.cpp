// Re-sealing the two store files for another identity, checked against the stores' own readers and
// against an independent reader (Python's json and hashlib).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/local_stores/onboarding_request.hpp"
#include "src/local_stores/onboarding_state.hpp"
#include "src/local_stores/profile_document.hpp"
#include "src/local_stores/profile_request.hpp"
#include "src/local_stores/store_rebind.hpp"
#include "tests/local_stores/test_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::local_stores {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// The identity the files start with and the one they are sealed for. The file holds neither as
// plain text: its machine_id is a digest of the identity and a tag of the store.
const char* kFree = "dev-free-0001";
const char* kLite = "dev-lite-0002";

// One row per store with all that differs between them, so the same test body can run over both.
struct Store {
  const char* name;
  const char* prefix;
  std::size_t limit;
  const char* schema;
  // Turns an identity into the machine_id of the envelope. The checksum below takes that result
  // and not the raw identity.
  std::function<std::string(std::string_view)> owner;
  std::function<std::string(std::string_view, const Json&)> checksum;
  // Takes the file's bytes, the identity they are sealed for and the identity to seal them for, in
  // that order.
  std::function<Result<std::string>(std::string_view, std::string_view, std::string_view)> rebind;
  Json data;
};

// A state far from the defaults, so that a lost or changed value shows in the round trip. It has
// times too large for 32 bits, a letter outside ASCII and a nested object with a 64-character key.
// It must also pass the store's own check, which runs during a rebind.
Json completed_onboarding() {
  Json state = default_onboarding_state();
  state["generation"] = 12;
  state["phase"] = "welcome";
  state["sub"] = "review";
  state["completed"] = true;
  state["completed_at_ms"] = 1'760'000'000'000ULL;
  state["preferences"]["user_name"] = "\u00c5sa";
  state["welcome_home_seen"] = {{std::string(64, 'c'), 1'760'000'000'001ULL}};
  return state;
}

// The order counts: later tests take the onboarding row as [0] and the profile row as [1]. Each
// call builds new rows, so a test may change its copy freely.
std::vector<Store> stores() {
  Json profile = default_profile_document();
  profile["generation"] = 5;
  profile["permission"] = "DENY";
  return {
      {"onboarding", "ONBOARDING_", 2'097'152, "brask.tolva.onboarding-store.v1", onboarding_machine_id,
       onboarding_checksum, [](auto b, auto s, auto d) { return rebind_onboarding_store(b, s, d); }, completed_onboarding()},
      {"profile", "LOCAL_PROFILE_", 4'194'304, "brask.tolva.local-profile-store.v1", profile_owner, profile_checksum,
       [](auto b, auto s, auto d) { return rebind_profile_store(b, s, d); }, profile},
  };
}

// Seals data independently of the rebind functions, with only the store's owner and checksum
// functions, and so gives the expected text as well as the input.
Json envelope(const Store& store, std::string_view identity, const Json& data) {
  const std::string owner = store.owner(identity);
  return Json{{"checksum", store.checksum(owner, data)}, {"data", data}, {"machine_id", owner}, {"schema", store.schema}};
}

TEST(StoreRebind, RoundTripsKeepTheDocumentAndSealItForTheDestination) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    // Indented input shows that the source layout does not matter; the result below is compact
    // whatever came in.
    const std::string pretty = base::pretty_json(envelope(store, kFree, store.data));
    auto lite = store.rebind(pretty, kFree, kLite);
    ASSERT_TRUE(lite.has_value()) << lite.error();
    EXPECT_EQ(*lite, base::compact_json(envelope(store, kLite, store.data)));
    // The keys are sorted, and "checksum" comes before "data", "machine_id" and "schema".
    EXPECT_TRUE(lite->starts_with("{\"checksum\":"));
    // Back again gives the first seal, byte for byte, in compact form.
    auto free = store.rebind(*lite, kLite, kFree);
    ASSERT_TRUE(free.has_value()) << free.error();
    EXPECT_EQ(*free, base::compact_json(envelope(store, kFree, store.data)));
    // The same identity on both sides keeps the machine id and the checksum.
    auto same = store.rebind(*free, kFree, kFree);
    ASSERT_TRUE(same.has_value());
    // Rebinding compact text to its own identity changes nothing, so running it twice does no
    // harm.
    EXPECT_EQ(*same, *free);
  }
}

TEST(StoreRebind, RefusalsByStore) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.name);
    const Json good = envelope(store, kFree, store.data);
    Json edited = good;
    // Only the data changes and the old checksum stays, which is what an edit after sealing looks
    // like.
    edited["data"]["generation"] = 99;
    Json fifth = good;
    fifth["extra"] = 1;
    Json missing = good;
    missing.erase("checksum");
    Json schema = good;
    schema["schema"] = "brask.tolva.other-store.v1";
    // Sealed correctly around the wrong data, so it passes the envelope checks and reaches the
    // check of the document itself.
    Json invalid = envelope(store, kFree, Json{{"schema", "x"}});
    std::string padded = base::compact_json(good);
    // Spaces after a JSON value are allowed, so the padding changes the size and not the content.
    // A compact text of 1,000 bytes under the limit of 2,097,152 gets 2,096,152 spaces, and the
    // next case adds one more.
    padded.append(store.limit - padded.size(), ' ');
    struct Case {
      const char* name;
      std::string bytes;
      std::string want;
    };
    // A file already sealed for the destination is refused like a damaged one: the binding is
    // checked against the source identity only.
    const std::vector<Case> cases = {
        {"exactly at the limit", padded, ""},
        {"one byte more", padded + " ", "STORE_LIMIT"},
        {"not JSON", "{\"schema\":", "STORE_CORRUPT"},
        {"two values", base::compact_json(good) + "{}", "STORE_CORRUPT"},
        {"a list", "[]", "OBJECT_REQUIRED"},
        {"a fifth key", base::compact_json(fifth), "UNKNOWN_OR_MISSING_FIELD"},
        {"no checksum", base::compact_json(missing), "UNKNOWN_OR_MISSING_FIELD"},
        {"edited after sealing", base::compact_json(edited), "STORE_BINDING_INVALID"},
        {"sealed for the destination", base::compact_json(envelope(store, kLite, store.data)), "STORE_BINDING_INVALID"},
        {"another schema", base::compact_json(schema), "STORE_BINDING_INVALID"},
        // The onboarding upgrade finds no preferences; the profile check finds the keys wrong.
        {"data that is no document", base::compact_json(invalid),
         std::string(store.name) == "onboarding" ? "STATE_INVALID" : "UNKNOWN_OR_MISSING_FIELD"},
    };
    for (const Case& c : cases) {
      auto result = store.rebind(c.bytes, kFree, kLite);
      // An accepted case compares with the empty text; for the others the store's prefix is put
      // before the bare code.
      EXPECT_EQ(error_text(result), c.want.empty() ? "" : store.prefix + c.want) << c.name;
    }
  }
}

TEST(StoreRebind, OnboardingStateIsUpgradedOnTheWay) {
  const Store store = stores()[0];
  // A state in an older shape: two preferences are missing and the sub-step has its former name.
  // It is sealed as it stands, so the envelope is valid.
  Json old = default_onboarding_state();
  old["phase"] = "intelligence";
  old["sub"] = "I-07";
  old["generation"] = 4;
  old["preferences"].erase("interests");
  old["preferences"].erase("tech_comfort");
  auto lite = rebind_onboarding_store(base::compact_json(envelope(store, kFree, old)), kFree, kLite);
  ASSERT_TRUE(lite.has_value()) << lite.error();
  // Starts from the old state and changes only what the upgrade should: "I-07" becomes "I-07A",
  // interests an empty list and tech_comfort null. The whole text is compared, so generation must
  // stay 4 and nothing else may move.
  Json upgraded = old;
  upgraded["sub"] = "I-07A";
  upgraded["preferences"]["interests"] = Json::array();
  upgraded["preferences"]["tech_comfort"] = nullptr;
  EXPECT_EQ(*lite, base::compact_json(envelope(store, kLite, upgraded)));

  Json bad = default_onboarding_state();
  // The seal is right and the keys are known; only the value is not among the accepted choices. An
  // upgrade does not excuse the check that follows it.
  bad["preferences"]["pronouns"] = "they";
  EXPECT_EQ(error_text(rebind_onboarding_store(base::compact_json(envelope(store, kFree, bad)), kFree, kLite)),
            "ONBOARDING_INVALID_CHOICE");
  Json facts = default_profile_document();
  // The fact has an id and none of its other fields, so the profile check refuses it by its keys.
  facts["profile"]["name"] = {{"id", std::string(64, 'a')}};
  EXPECT_EQ(error_text(rebind_profile_store(base::compact_json(envelope(stores()[1], kFree, facts)), kFree, kLite)),
            "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD");
}

// What the migration writes is what the destination's stores read: the rebound files open under the
// destination identity and answer the same documents.
TEST(StoreRebind, ReboundFilesAreReadByTheStores) {
  TempDir free_dir;
  TempDir lite_dir;
  // The source files are made by the stores' own requests and not by hand, so the rebind meets
  // real output. A store without a document is at generation 0, which is why both requests expect
  // that number.
  auto saved = onboarding_request(free_dir.path().string(), kFree,
                                  {{"op", "save"}, {"expected_generation", 0}, {"phase", "you"}, {"sub", "main"},
                                   {"preferences", {{"user_name", "Ada"}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto allowed = local_profile_request(free_dir.path().string(), kFree,
                                       {{"op", "allow"}, {"expected_generation", 0},
                                        {"acknowledgement", "READ_SELECTED_LOCAL_PROFILE_SOURCES"}});
  ASSERT_TRUE(allowed.has_value()) << allowed.error();
  struct File {
    const char* folder;
    const char* name;
    std::function<Result<std::string>(std::string_view)> rebind;
  };
  const std::vector<File> files = {
      {"onboarding-v1", "preferences.json", [](auto b) { return rebind_onboarding_store(b, kFree, kLite); }},
      {"local-profile-v1", "profile.json", [](auto b) { return rebind_profile_store(b, kFree, kLite); }},
  };
  for (const File& f : files) {
    auto bytes = f.rebind(read_file(free_dir.path() / f.folder / f.name));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    fs::create_directory(lite_dir.path() / f.folder);
    // Sets 0700 outright, since a new folder's mode depends on the umask and the store root has to
    // be private.
    fs::permissions(lite_dir.path() / f.folder, fs::perms::owner_all, fs::perm_options::replace);
    write_file(lite_dir.path() / f.folder / f.name, *bytes);
  }
  auto onboarding = onboarding_request(lite_dir.path().string(), kLite, {{"op", "get"}});
  ASSERT_TRUE(onboarding.has_value()) << onboarding.error();
  // Only the data is compared, as the saved answer came from the other identity's store.
  EXPECT_EQ((*onboarding)["data"], (*saved)["data"]);
  auto profile = local_profile_request(lite_dir.path().string(), kLite, {{"op", "get"}});
  ASSERT_TRUE(profile.has_value()) << profile.error();
  EXPECT_EQ((*profile)["data"], (*allowed)["data"]);
  // The same folder under the source identity is refused, so the file belongs to the destination
  // alone.
  EXPECT_EQ(error_text(onboarding_request(lite_dir.path().string(), kFree, {{"op", "get"}})),
            "ONBOARDING_STORE_BINDING_INVALID");

  // Python's own JSON writer and SHA-256 agree with the seal (compact, keys sorted).
  const fs::path script = lite_dir.path() / "check.py";
  // The script rebuilds each digest from its parts: machine_id from tag and identity, checksum
  // from tag, machine_id and data. It also writes the parsed file out again and compares the text,
  // which proves the compact, sorted form.
  write_file(script,
             "import hashlib, json, sys\n"
             "def digest(v):\n"
             "    t = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
             "    return hashlib.sha256(t.encode('utf-8')).hexdigest()\n"
             "for path, owner_tag, tag, ident in [(sys.argv[1], 'brask.tolva.onboarding.machine.v1',\n"
             "        'brask.tolva.onboarding.storage.v1', sys.argv[3]), (sys.argv[2],\n"
             "        'brask.tolva.local-profile.owner.v1', 'brask.tolva.local-profile.storage.v1', sys.argv[3])]:\n"
             "    raw = open(path, 'rb').read()\n"
             "    env = json.loads(raw)\n"
             "    assert raw.decode('utf-8') == json.dumps(env, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
             "    assert env['machine_id'] == digest([owner_tag, ident]), path\n"
             "    assert env['checksum'] == digest([tag, env['machine_id'], env['data']]), path\n"
             "print('ok')\n");
  // The arguments follow the script's sys.argv: the onboarding file, the profile file, then the
  // identity both are sealed for.
  const std::string command = "python3 " + script.string() + " " +
                              (lite_dir.path() / "onboarding-v1" / "preferences.json").string() + " " +
                              (lite_dir.path() / "local-profile-v1" / "profile.json").string() + " " + kLite;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[16] = {};
  // A failed assertion in Python reports on stderr and prints nothing here, so the text stays
  // empty. The output is read before pclose, which waits for the script and gives its exit status.
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace tolva::local_stores
