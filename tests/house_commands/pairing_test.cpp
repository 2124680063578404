// Probing and pairing: the common front, the local address rule, the House lock, the transport steps,
// the fingerprint comparison, the authority pin and the device name.

#include <filesystem>

#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/house_commands/house_commands_support.hpp"

namespace tolva::testing {

using app::DeviceNameSources;
using app::app_state_job;
using app::ask_house_command;
using app::device_name;
using app::pair_command;
using app::poll_pairing_command;
using channel::house_key_fingerprint;
using channel::kAuthorityPinName;
using channel::kLocalHouseUrl;
using channel::pin_local_house_authority;
using core_setup::check_core_folder;
using house::TransportHandle;
using house::TransportState;
using house::kTransportConfigFile;

namespace {

namespace fs = std::filesystem;

// Expected answers are compared as whole compact text with the members in alphabetical order, so
// an added, missing or renamed member fails the test too.
const std::string kLocalRequired = R"({"error":"TWIN_LOCAL_HOUSE_REQUIRED","ok":false})";

// The wrappers run each command on the handle, core state, executor and environment of
// HouseCommandsTest, so what one call stores is seen by the next call in the same test. Without a
// transport argument, ask and pair pass a null handle.
class PairingTest : public HouseCommandsTest {
 protected:
  // Handed to pair_command alone; ask_house_command and poll_pairing_command get no folder for the
  // pin. Nothing in the fixture creates it, so a pin file found there comes from a pairing or from
  // the test's own call.
  fs::path shared() const { return tmp_ / "shared"; }
  fs::path pin_file() const { return shared() / std::string(kAuthorityPinName); }

  Json ask(const std::string& url, const TransportHandle& transport = nullptr) {
    return ask_house_command(url, handle_, core_, transport, executor_, env_).value;
  }
  Json pair(const std::string& url, const std::string& fingerprint, const TransportHandle& transport = nullptr) {
    return pair_command(url, fingerprint, handle_, core_, transport, shared(), executor_, env_).value;
  }
  // Takes no address: polling relies on what an earlier pair() left in the shared state.
  Json poll() { return poll_pairing_command(handle_, core_, executor_).value; }

  // The folder must exist before its permissions are set, since fs::permissions throws on a
  // missing path. Each call makes a separate state with its own lock, so poisoning one transport
  // leaves the others usable.
  TransportHandle transport_in(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return std::make_shared<base::Guarded<TransportState>>(folder);
  }
};

TEST_F(PairingTest, CommonFrontRefusesIncompleteSetup) {
  struct Case {
    const char* name;
    std::optional<std::string> state_file;  // nullopt: no core state at all
    std::string want;
  };
  const Case kCases[] = {
      {"setup never started", std::nullopt, R"({"error":"CORE_SETUP_INCOMPLETE","ok":false})"},
      {"setup unreadable", std::string("{not json"), R"({"error":"CORE_STATE_CORRUPT","ok":false})"},
  };
  // The order of the cases matters: a state file once written stays for the cases after it, so one
  // that wants no core state has to come first.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.state_file) {
      ASSERT_TRUE(check_core_folder(core_.folder, true));
      write_file(core_.folder / "state.json", *c.state_file);
    }
    // Address and fingerprint are the right ones, which leaves the setup as the only possible
    // reason for a refusal.
    const std::string url = fake_.url();
    EXPECT_EQ(compact(ask_house_command(url, handle_, core_, nullptr, executor_, env_).value), c.want);
    EXPECT_EQ(compact(pair_command(url, fake_.fingerprint(), handle_, core_, nullptr, shared(), executor_,
                                   env_)
                          .value),
              c.want);
    EXPECT_EQ(compact(poll_pairing_command(handle_, core_, executor_).value), c.want);
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_FALSE(fs::exists(pin_file()));
}

TEST_F(PairingTest, OnlyTheLocalAddressIsAccepted) {
  complete_setup();
  const std::string local = fake_.url();
  const std::string port = local.substr(local.rfind(':'));
  // The address is matched as text, not by where it leads: a trailing slash or the name localhost
  // is enough for a refusal.
  const std::string kUrls[] = {
      local + "/",
      "http://localhost" + port,
      "https://127.0.0.1" + port,
      "http://127.0.0.2" + port,
      "https://house.example.net",
      "http://127.0.0.1:7434",
      "",
  };
  // ask_house refuses before its job: even a House lock held elsewhere does not delay it.
  {
    // The lock is held to the end of this block. The pair calls must stay outside it, because they
    // take the same lock and could not go on while it is held here.
    auto held = handle_->lock();
    ASSERT_TRUE(held);
    for (const auto& url : kUrls) {
      SCOPED_TRACE(url);
      EXPECT_EQ(compact(ask(url)), kLocalRequired);
    }
  }
  // pair checks the address inside its job, after the House lock.
  for (const auto& url : kUrls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(compact(pair(url, fake_.fingerprint())), kLocalRequired);
  }
  // The next call has two faults at once, a poisoned lock and a wrong address, so its answer tells
  // which of the two is checked first.
  poison_house_lock();
  EXPECT_EQ(compact(pair(local + "/", fake_.fingerprint())), kLockFailure) << "the lock comes first in pair";
  EXPECT_EQ(compact(ask(local + "/")), kLocalRequired) << "and not at all in ask_house";
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PairingTest, AskHouseShowsTheHouseAndStoresNothing) {
  complete_setup();
  const std::string before = device_json();
  // The fingerprint is spliced in from the fake House. The quote just before the closing
  // parenthesis of the first raw string belongs to the JSON text and opens the fingerprint's
  // value.
  EXPECT_EQ(compact(ask(fake_.url())),
            R"({"fingerprint":")" + fake_.fingerprint() + R"(","house_id":"house-fake-0001","ok":true})");
  EXPECT_EQ(device_json(), before);
  EXPECT_FALSE(fs::exists(pin_file()));
  // ASSERT rather than EXPECT, because the next line indexes the first request and must not run on
  // an empty list.
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/desktop/v1/hello");
}

TEST_F(PairingTest, HouseFailuresCarryTheirConnState) {
  complete_setup();
  struct Case {
    const char* name;
    FakeHouse::HelloScript hello;
    std::string conn;
    // Only the start of the error is compared; the text after it is left free.
    std::string error_prefix;
  };
  // Members not named in a hello script keep their defaults, so each case breaks a single thing. A
  // House that answers badly gives Degraded, while one that fails to sign the challenge gives
  // FakeHouse.
  const Case kCases[] = {
      {"error status", {.status = 503}, "Degraded", "REFUSED: 503"},
      {"challenge not signed", {.sign_other_text = true}, "FakeHouse", "FAKE_HOUSE: "},
      {"not JSON", {.raw_body = std::string("<html>")}, "Degraded", "PROTOCOL: "},
      {"no key", {.omit_house_pubkey = true}, "Degraded", "PROTOCOL: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.set_hello(c.hello);
    Json answer = ask(fake_.url());
    EXPECT_EQ(answer["ok"], false);
    // Exactly ok, conn and error. The count stands in for the whole-text comparison, which a
    // prefix match rules out.
    EXPECT_EQ(answer.size(), 3u) << compact(answer);
    EXPECT_EQ(answer["conn"], c.conn) << compact(answer);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_prefix)) << compact(answer);
  }
  // The accepted address has to move along with the one asked for; otherwise the local address
  // rule would refuse the call before any connection was tried.
  env_.local_house_address = "http://127.0.0.1:1";  // nothing listens there
  Json offline = ask("http://127.0.0.1:1");
  EXPECT_EQ(offline["conn"], "Offline");
  EXPECT_TRUE(offline["error"].get<std::string>().starts_with("HOUSE_OFFLINE: ")) << compact(offline);
}

TEST_F(PairingTest, FingerprintMustMatchByteForByte) {
  complete_setup();
  const std::string fp = fake_.fingerprint();
  std::string upper = fp;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Near misses in case, outer spaces and length come first, then a well-formed but different
  // value and an empty one. None may be trimmed, folded or accepted as a prefix.
  const std::string kOthers[] = {upper, " " + fp, fp + " ", fp.substr(0, 18), "0000-0000-0000-0000", ""};
  const std::string before = device_json();
  for (const auto& other : kOthers) {
    SCOPED_TRACE(other);
    EXPECT_EQ(compact(pair(fake_.url(), other)), R"({"error":"TWIN_HOUSE_FINGERPRINT_MISMATCH","ok":false})");
  }
  EXPECT_EQ(device_json(), before);
  EXPECT_FALSE(fs::exists(pin_file())) << "nothing is pinned for an unconfirmed House";
  // The House's key is known only after its hello, so that request is expected; the pairing
  // request must not follow a mismatch.
  for (const auto& r : fake_.requests()) EXPECT_EQ(r.path, "/desktop/v1/hello");
}

TEST_F(PairingTest, PairPinsTheHouseAndStoresThePendingPairing) {
  complete_setup();
  EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint())),
            R"({"approval_code":"482913","ok":true,"pairing_id":"pair-0001","status":"PENDING"})");

  // The pin and the device record are separate files, and both must name the same House: the pin
  // by the fingerprint of its key, the record by the key itself.
  auto pin = json_text(read_file(pin_file()));
  EXPECT_EQ(pin["url"], "http://127.0.0.1:7433");
  EXPECT_EQ(pin["house_id"], FakeHouse::kHouseId);
  EXPECT_EQ(pin["fingerprint"], house_key_fingerprint(fake_.house_pubkey_b64()));

  auto record = json_text(device_json());
  EXPECT_EQ(record["pairing_id"], "pair-0001");
  EXPECT_EQ(record["approval_code"], "482913");
  EXPECT_EQ(record["house_pubkey_b64"], fake_.house_pubkey_b64());

  auto pairs = requests_to("/session/pair");
  ASSERT_EQ(pairs.size(), 1u);
  auto body = json_text(pairs[0].body);
  EXPECT_EQ(body["device_name"], "test-mac");
  EXPECT_EQ(requests_to("/hello").size(), 2u) << "the hello is repeated by the pairing request";
}

TEST_F(PairingTest, PairAnswerCopiesTheHouseMembersOrNull) {
  complete_setup();
  // This answer lacks pairing_id and status, which must come back as null, and has a member extra,
  // which must be dropped. The code is text, so 000123 keeps its leading zeros.
  fake_.set_pair_answer(R"({"approval_code":"000123","extra":1})");
  EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint())),
            R"({"approval_code":"000123","ok":true,"pairing_id":null,"status":null})");
}

TEST_F(PairingTest, BadApprovalCodeLeavesTheRecordButKeepsThePin) {
  complete_setup();
  const std::string before = device_json();
  // One digit short, a letter among the digits, a number instead of text, and no code at all: the
  // four give the same answer. From the second round on, pair meets the pin left by the first,
  // which names the same House and so lets it through.
  for (const char* body : {R"({"approval_code":"12345","pairing_id":"p"})", R"({"approval_code":"12a456"})",
                           R"({"approval_code":123456})", R"({"pairing_id":"p"})"}) {
    SCOPED_TRACE(body);
    fake_.set_pair_answer(body);
    EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint())),
              R"({"conn":"Degraded","error":"PROTOCOL: missing approval code","ok":false})");
  }
  EXPECT_EQ(device_json(), before);
  // The pin is written before the pairing request goes out, so a bad answer to that request comes
  // too late to prevent it.
  EXPECT_TRUE(fs::exists(pin_file()));
}

TEST_F(PairingTest, AnotherPinnedHouseIsRefusedAtThePin) {
  complete_setup();
  // Pins a different House for the local address beforehand. The hello and the fingerprint given
  // to pair are both right, so only this pin can stop it.
  ASSERT_TRUE(pin_local_house_authority(shared(), kLocalHouseUrl, "house-other-0002",
                                        house_key_fingerprint(fake_.foreign_pubkey_b64())));
  Json answer = pair(fake_.url(), fake_.fingerprint());
  EXPECT_EQ(answer["ok"], false);
  // Only ok and error: a refusal at the pin carries no conn, unlike the failures of the House
  // itself.
  EXPECT_EQ(answer.size(), 2u) << compact(answer);
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("TWIN_")) << compact(answer);
  EXPECT_TRUE(requests_to("/session/pair").empty());
}

TEST_F(PairingTest, AnotherHouseThanTheRecordPinsFailsAsFake) {
  // Leaves this House's key in the device record; the hello scripted next presents another key,
  // which both commands must notice.
  begin_pairing();
  fake_.set_hello({.foreign_key = true});
  // Both commands run while the list is built, ask before pair, so both answers exist before the
  // first check.
  for (Json answer : {ask(fake_.url()), pair(fake_.url(), fake_.fingerprint())}) {
    EXPECT_EQ(answer["conn"], "FakeHouse") << compact(answer);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("FAKE_HOUSE: ")) << compact(answer);
  }
}

TEST_F(PairingTest, PollPairingFollowsTheHouse) {
  complete_setup();
  // With no pairing begun the answer is made locally, as the empty request list below confirms.
  EXPECT_EQ(compact(poll()), R"({"conn":"Degraded","error":"LOCAL: not pairing","ok":false})");
  EXPECT_TRUE(fake_.requests().empty());

  ASSERT_EQ(pair(fake_.url(), fake_.fingerprint())["ok"], true);
  fake_.push_poll(FakePoll::Pending);
  EXPECT_EQ(compact(poll()), R"({"conn":"Pairing","ok":true})");
  // A status the client does not know counts as still pending, so it neither ends the pairing nor
  // reports an error.
  fake_.push_poll_raw(R"({"status":"SOMETHING_NEW"})");
  EXPECT_EQ(compact(poll()), R"({"conn":"Pairing","ok":true})");
  fake_.push_poll(FakePoll::Approved);
  EXPECT_EQ(compact(poll()), R"({"conn":"Connected","ok":true})");
  // The new state must also reach the shared app state, not just the answer to the poll.
  EXPECT_EQ(app_state_job(handle_)["conn"], "Connected");
}

// A poisoned lock refuses the one command that meets it, then clears: each command here meets a fresh poison.
TEST_F(PairingTest, PoisonedHouseLockAnswersTheLockFailure) {
  complete_setup();
  poison_house_lock();
  EXPECT_EQ(compact(ask(fake_.url())), kLockFailure);
  poison_house_lock();
  EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint())), kLockFailure);
  poison_house_lock();
  // No pairing was begun here, so a poll that got past the lock would answer "LOCAL: not pairing"
  // instead.
  EXPECT_EQ(compact(poll()), kLockFailure);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PairingTest, TransportStepsPassWithoutAConfiguration) {
  complete_setup();
  // The folder stays empty: with no configuration file and no earlier binding, the transport has
  // nothing to check and lets both commands through.
  auto transport = transport_in(tmp_ / "transport");
  EXPECT_EQ(ask(fake_.url(), transport)["ok"], true);
  EXPECT_EQ(pair(fake_.url(), fake_.fingerprint(), transport)["ok"], true);
}

TEST_F(PairingTest, TransportRefusalsAnswerTheirCodes) {
  complete_setup();
  // A configuration naming another House: pairing with this one is refused before any start.
  auto configured = transport_in(tmp_ / "configured");
  Json config = Json::object();
  config["schema"] = "TOLVA_MAC_HOUSE_TRANSPORT_V1";
  config["house_id"] = "house-other-0002";
  config["house_pubkey_b64"] = fake_.foreign_pubkey_b64();
  config["ssh_host"] = "192.168.77.20";
  config["ssh_user"] = "owner";
  config["ssh_port"] = 22;
  // Written after the transport state was made, so the command has to read the file when it runs.
  write_file(tmp_ / "configured" / std::string(kTransportConfigFile), compact(config));
  EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint(), configured)),
            R"({"error":"MAC_HOUSE_REQUEST_REFUSED","ok":false})");

  // A binding whose configuration was removed.
  auto removed = transport_in(tmp_ / "removed");
  (*removed->lock())->bound_config_digest = std::string(64, 'a');
  // The folder is as empty as one that was never configured; the digest set above is the whole
  // difference, and it turns a pass into a refusal.
  EXPECT_EQ(compact(ask(fake_.url(), removed)), R"({"error":"MAC_HOUSE_CONFIG_REMOVED","ok":false})");

  // A poisoned transport lock.
  auto poisoned = transport_in(tmp_ / "poisoned");
  // The exception leaves the block while held is alive, so the guard is released during unwinding,
  // and that is what poisons the lock.
  try {
    auto held = poisoned->lock();
    throw std::runtime_error("transport step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(compact(ask(fake_.url(), poisoned)), R"({"error":"MAC_HOUSE_LOCK_FAILED","ok":false})");
  // One poisoning refuses both commands: unlike the House lock, the transport lock does not clear
  // after the first refusal.
  EXPECT_EQ(compact(pair(fake_.url(), fake_.fingerprint(), poisoned)),
            R"({"error":"MAC_HOUSE_LOCK_FAILED","ok":false})");
  EXPECT_TRUE(fake_.requests().empty()) << "no hello after a refused transport step";
  EXPECT_FALSE(handle_->is_poisoned());
}

// A variable in valid UTF-8 wins and is used as it stands, even when empty. Otherwise the file
// counts, trimmed, and the fixed name is the last resort.
TEST(DeviceName, FirstSourceThatApplies) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;
  };
  // An empty result is still a result: a file holding only a line break gives an empty name, not
  // the fixed one. In the broken file, byte c3 opens a two-byte character that the x after it
  // cannot complete, so the whole file is passed over.
  const Case kCases[] = {
      {"variable unchanged", std::string(" studio\n"), std::string("box"), " studio\n"},
      {"empty variable", std::string(""), std::string("box"), ""},
      {"variable not UTF-8", std::string("\xff\xfe"), std::string("box\n"), "box"},
      {"file trimmed", std::nullopt, std::string("  box \n"), "box"},
      {"file of white space", std::nullopt, std::string("\n"), ""},
      {"file with unicode spaces", std::nullopt, std::string("\xe2\x80\x83mac-mini\xc2\xa0\n"), "mac-mini"},
      {"file not UTF-8", std::nullopt, std::string("bo\xc3x"), "ubuntu-desktop"},
      {"no file", std::nullopt, std::nullopt, "ubuntu-desktop"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "hostname";
    // Clears the file of the previous case, which would otherwise answer for the case without one.
    // Removing a missing file is no error.
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    EXPECT_EQ(device_name(DeviceNameSources{c.variable, file}), c.want);
  }
  EXPECT_EQ(device_name(DeviceNameSources{std::nullopt, tmp.path()}), "ubuntu-desktop") << "a folder is no file";
}

TEST_F(PairingTest, DeviceNameReachesTheHouse) {
  complete_setup();
  write_file(tmp_ / "hostname", "kitchen-mac\n");
  // The variable is left unset so that the file decides; its line break must be gone by the time
  // the name reaches the pairing request.
  env_.device_name_sources = DeviceNameSources{std::nullopt, tmp_ / "hostname"};
  ASSERT_EQ(pair(fake_.url(), fake_.fingerprint())["ok"], true);
  auto pairs = requests_to("/session/pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(json_text(pairs[0].body)["device_name"], "kitchen-mac");
}

}  // namespace
}  // namespace tolva::testing
