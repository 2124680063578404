// The House transport configuration: its folder path, the custody of the folder and file, the JSON forms
// and value rules, and the digest a connection is bound to.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "src/base/digest.hpp"
#include "tests/transport/transport_support.hpp"

namespace tolva {

using house::Config;
using house::TransportState;
using house::house_transport_config_path;
using house::kHouseConfigInvalid;
using house::kHouseConfigPathRefused;
using house::kHouseConfigUnsafe;
using house::kTransportConfigFile;
using house::parse_transport_config;
using house::read_transport_config;
using house::transport_config_unchanged;
using house::typed_config_digest;
using house::validate_transport_config;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using namespace transport_testing;

// Folds the three results of a read into one string that a table can compare. A missing file is no
// error: it is a success holding an empty optional, told apart here as "not configured".
std::string read_outcome(const Result<std::optional<Config>>& r) {
  if (!r) return r.error();
  return *r ? "read" : "not configured";
}

TEST(TransportConfigPath, ChoosesTheConfigurationHome) {
  using Opt = std::optional<std::string>;
  // Unset and empty are separate inputs, so both variables are optional strings: nullopt is a
  // variable that isn't set, "" one that is set to nothing.
  struct Case {
    const char* name;
    std::string channel;
    Opt xdg;
    Opt home;
    std::string want;  // the path, or the code
  };
  const std::string refused(kHouseConfigPathRefused);
  // An empty XDG_CONFIG_HOME counts as unset and HOME takes over, with .config put in between. A
  // relative one, or one with a .. component, is refused outright even though HOME is usable, so a
  // bad setting never falls back silently.
  const Case kCases[] = {
      {"XDG_CONFIG_HOME wins", "free", "/x/cfg", "/home/u", "/x/cfg/brask-tolva/native-house/free"},
      {"empty XDG_CONFIG_HOME falls back to HOME", "free", "", "/home/u", "/home/u/.config/brask-tolva/native-house/free"},
      {"unset XDG_CONFIG_HOME falls back to HOME", "lite", std::nullopt, "/home/u",
       "/home/u/.config/brask-tolva/native-house/lite"},
      {"neither set", "free", std::nullopt, std::nullopt, refused},
      {"empty XDG and no HOME", "free", "", std::nullopt, refused},
      {"relative XDG_CONFIG_HOME", "free", "cfg", "/home/u", refused},
      {"XDG_CONFIG_HOME with ..", "free", "/x/../cfg", "/home/u", refused},
      {"relative HOME", "free", std::nullopt, "home/u", refused},
      {"empty HOME", "free", std::nullopt, "", refused},
      {"HOME with ..", "free", std::nullopt, "/home/../u", refused},
      {"channel in capitals", "Free", "/x/cfg", std::nullopt, refused},
      {"empty channel", "", "/x/cfg", std::nullopt, refused},
      {"another channel", "pro", "/x/cfg", std::nullopt, refused},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto path = house_transport_config_path(c.channel, c.xdg, c.home);
    // Path and code share one expected string, so a row that expects a refusal also fails when any
    // path comes back.
    EXPECT_EQ(path ? path->string() : path.error(), c.want);
  }
}

TEST(TransportConfigRead, CustodyOfFolderAndFile) {
  // The text of sample_config, so a row that reads successfully can be compared with that same
  // value further down.
  const std::string good = config_text(sample_config());
  const std::string unsafe(kHouseConfigUnsafe);
  struct Case {
    const char* name;
    // Gets the row's empty temporary root and returns the folder to read, which need not be the
    // one it built: several rows build a sound folder and then name it through a link or a ..
    // component.
    std::function<fs::path(const fs::path& root)> prepare;  // answers the folder to read
    std::string want;
    // Marks the rows that give a file or folder to another user, which an ordinary user isn't
    // allowed to do.
    bool needs_root = false;
  };
  const Case kCases[] = {
      {"a sound file", [&](const fs::path& r) { return config_folder(r, good); }, "read"},
      {"folder missing", [](const fs::path& r) { return r / "nothing" / "free"; }, "not configured"},
      {"folder without the file", [](const fs::path& r) { return config_folder(r); }, "not configured"},
      {"folder mode 0750",
       [&](const fs::path& r) {
         // Starts from a sound folder and file and changes the mode alone, here adding read and
         // search for the group.
         auto f = config_folder(r, good);
         ::chmod(f.c_str(), 0750);
         return f;
       },
       unsafe},
      {"folder mode 0701",
       [&](const fs::path& r) {
         // A single search bit for others is enough for a refusal, even without read permission.
         auto f = config_folder(r, good);
         ::chmod(f.c_str(), 0701);
         return f;
       },
       unsafe},
      {"folder with the sticky bit",
       [&](const fs::path& r) {
         // The owner, group and other bits are still 0700, so this is caught only if the special
         // bits are compared as well.
         auto f = config_folder(r, good);
         ::chmod(f.c_str(), 01700);
         return f;
       },
       unsafe},
      {"file mode 0644",
       [&](const fs::path& r) {
         auto f = config_folder(r);
         write_config(f, good, 0644);
         return f;
       },
       unsafe},
      {"file mode 0400",
       [&](const fs::path& r) {
         // Stricter than 0600 and still refused, so a narrower mode doesn't pass for a sound one.
         auto f = config_folder(r);
         write_config(f, good, 0400);
         return f;
       },
       unsafe},
      {"file is a symbolic link to a sound file",
       [&](const fs::path& r) {
         auto f = config_folder(r);
         // The target is a sound file with mode 0600, which leaves the link itself as the reason
         // for the refusal.
         write_file(r / "real.json", good, 0600);
         fs::create_symlink(r / "real.json", f / std::string(kTransportConfigFile));
         return f;
       },
       unsafe},
      {"file has a second link",
       [&](const fs::path& r) {
         auto f = config_folder(r, good);
         // The content and mode stay sound, but the link count rises to 2: the same file can now
         // be reached by a name outside the checked folder.
         fs::create_hard_link(f / std::string(kTransportConfigFile), r / "second");
         return f;
       },
       unsafe},
      {"file is a folder",
       [&](const fs::path& r) {
         auto f = config_folder(r);
         // Given the mode 0600 so that the permission bits look like a file's and the type has to
         // decide.
         make_dir(f / std::string(kTransportConfigFile), 0600);
         return f;
       },
       unsafe},
      {"file is a named pipe",
       [&](const fs::path& r) {
         // Opening a pipe for reading normally waits for a writer, and there is none here, so a
         // reader that opened it without precautions would hang the test.
         auto f = config_folder(r);
         ::mkfifo((f / std::string(kTransportConfigFile)).c_str(), 0600);
         return f;
       },
       unsafe},
      {"folder is a symbolic link",
       [&](const fs::path& r) {
         auto f = config_folder(r, good);
         // The link points at a sound folder and is the last component of the path that is read.
         fs::create_directory_symlink(f, r / "alias");
         return r / "alias";
       },
       unsafe},
      {"a link higher up the path",
       [&](const fs::path& r) {
         auto f = config_folder(r, good);
         fs::create_directory_symlink(r / "config", r / "config-alias");
         // Here the last component is a real folder and the link sits several levels above it, so
         // checking the final folder alone would miss it.
         return r / "config-alias" / "brask-tolva" / "native-house" / "free";
       },
       unsafe},
      {"a dangling link on the path where the folder would be",
       [&](const fs::path& r) {
         // The link's target doesn't exist. Following it would give "no such file" and look like
         // "not configured"; the row wants the link itself noticed.
         fs::create_directory_symlink(r / "gone", r / "dangling");
         return r / "dangling" / "free";
       },
       unsafe},
      {"a plain file where a folder of the path should be",
       [&](const fs::path& r) {
         // A component that exists but isn't a folder must not be taken for a missing one, which
         // would be reported as "not configured".
         write_file(r / "plain", "x");
         return r / "plain" / "free";
       },
       unsafe},
      {"folder is a plain file",
       [&](const fs::path& r) {
         write_file(r / "plain", "x");
         return r / "plain";
       },
       unsafe},
      {"relative folder", [](const fs::path&) { return fs::path("config/free"); }, unsafe},
      {"a .. component",
       [&](const fs::path& r) {
         auto f = config_folder(r, good);
         // Resolves to the very folder just built, so it is the .. that is refused and not the
         // place it leads to.
         return f / ".." / "free";
       },
       unsafe},
      {"4096 bytes of sound JSON",
       [&](const fs::path& r) {
         auto f = config_folder(r);
         // Trailing spaces are legal JSON white space, so the text stays valid while it grows to
         // exactly 4096 bytes. The sample must be shorter than that, since the subtraction is
         // unsigned.
         write_config(f, good + std::string(4096 - good.size(), ' '));
         return f;
       },
       "read"},
      {"4097 bytes",
       [&](const fs::path& r) {
         auto f = config_folder(r);
         // One byte over the limit. The text is still valid JSON and the result is the unsafe
         // code, not the invalid one, so size counts as custody and not as content.
         write_config(f, good + std::string(4097 - good.size(), ' '));
         return f;
       },
       unsafe},
      {"not JSON",
       [&](const fs::path& r) { return config_folder(r, "schema=TOLVA_MAC_HOUSE_TRANSPORT_V1"); },
       std::string(kHouseConfigInvalid)},
      {"file of another user",
       [&](const fs::path& r) {
         // Only the owner changes; content and mode stay as they were in the sound row.
         auto f = config_folder(r, good);
         (void)::chown((f / std::string(kTransportConfigFile)).c_str(), 65534, 65534);
         return f;
       },
       unsafe, true},
      {"folder of another user",
       [&](const fs::path& r) {
         auto f = config_folder(r, good);
         (void)::chown(f.c_str(), 65534, 65534);
         return f;
       },
       unsafe, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Passes over the ownership rows without a mark in the test report when the run isn't root.
    if (c.needs_root && ::geteuid() != 0) continue;
    // A new root for each row, because rows reuse names such as "plain" and leave links and odd
    // modes behind.
    TempDir tmp;
    fs::path folder = c.prepare(tmp.path());
    auto read = read_transport_config(folder);
    EXPECT_EQ(read_outcome(read), c.want);
    if (c.want == "read") {
      // The first star opens the Result and the second the optional inside it.
      EXPECT_EQ(**read, sample_config());
    }
  }
}

TEST(TransportConfigRead, NothingIsCreatedOrRepaired) {
  TempDir tmp;
  // Two levels are missing, so the check below on the upper one would catch a reader that creates
  // parent folders.
  fs::path folder = tmp / "absent" / "free";
  EXPECT_EQ(read_outcome(read_transport_config(folder)), "not configured");
  EXPECT_FALSE(fs::exists(tmp / "absent"));

  fs::path present = config_folder(tmp.path());
  // Sound content with a mode that is refused, which would tempt a reader to tighten it.
  write_config(present, config_text(sample_config()), 0644);
  EXPECT_EQ(read_outcome(read_transport_config(present)), std::string(kHouseConfigUnsafe));
  struct ::stat st {};
  ASSERT_EQ(::stat((present / std::string(kTransportConfigFile)).c_str(), &st), 0);
  // Compares all twelve mode bits: a quiet repair to 0600 would show up here although the read was
  // refused as it should be.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(TransportConfigParse, FormsAndValueRules) {
  const Config base = sample_config();
  // Changes a copy of the sample and writes it out as text, so the value rules are tested through
  // the parser as well.
  auto with = [&](auto change) {
    Config c = base;
    change(c);
    return config_text(c);
  };
  // Edits the written text, for forms a Config can't express, such as a member given twice or a
  // port in quotes. Only the first match is replaced, and the text searched for must be there:
  // with no match, find returns npos and replace throws.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = config_text(base);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string ok = "ok";
  const std::string bad(kHouseConfigInvalid);
  // Taken from the sample so that the hand-written texts carry a key of valid length and form.
  const std::string key = base.house_pubkey_b64;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The limits come in pairs: ports 1 and 65535 pass while 0 and 65536 don't, house_id ends at 128
  // bytes and ssh_user at 64. For the stray bits, a 32-byte key takes 44 base64 characters, the
  // last being =. Character 42 is then the last one with data and has two unused low bits; 'B'
  // stands for 1 and sets one of them, so the text isn't the canonical form of any key.
  const Case kCases[] = {
      {"the object form", config_text(base), ok},
      {"the array form",
       R"(["TOLVA_MAC_HOUSE_TRANSPORT_V1","house-lan-01",")" + key + R"(","192.168.1.20","tolva",2222])", ok},
      {"white space around", " \n\t" + config_text(base) + "\r\n ", ok},
      {"members in another order",
       R"({"ssh_port":2222,"ssh_user":"tolva","ssh_host":"192.168.1.20","house_pubkey_b64":")" + key +
           R"(","house_id":"house-lan-01","schema":"TOLVA_MAC_HOUSE_TRANSPORT_V1"})",
       ok},
      {"an extra comment member", replace("{", R"({"comment":"lan",)"), bad},
      {"a member missing", replace(R"(,"ssh_port":2222)", ""), bad},
      {"a member given twice", replace(R"("ssh_port":2222)", R"("ssh_port":2222,"ssh_port":2222)"), bad},
      {"text after the object", config_text(base) + "x", bad},
      {"a second value", config_text(base) + "{}", bad},
      {"array of five", R"(["TOLVA_MAC_HOUSE_TRANSPORT_V1","house-lan-01",")" + key + R"(","192.168.1.20","tolva"])", bad},
      {"array in another order",
       R"([2222,"TOLVA_MAC_HOUSE_TRANSPORT_V1","house-lan-01",")" + key + R"(","192.168.1.20","tolva"])", bad},
      {"a string", R"("TOLVA_MAC_HOUSE_TRANSPORT_V1")", bad},
      {"empty", "", bad},
      {"ssh_port as a string", replace("2222", R"("2222")"), bad},
      {"ssh_port as a double", replace("2222", "2222.0"), bad},
      {"ssh_port 0", replace("2222", "0"), bad},
      {"ssh_port 1", replace("2222", "1"), ok},
      {"ssh_port 65535", replace("2222", "65535"), ok},
      {"ssh_port 65536", replace("2222", "65536"), bad},
      {"ssh_port -22", replace("2222", "-22"), bad},
      {"house_id as a number", replace(R"("house-lan-01")", "7"), bad},
      {"another schema", with([](Config& c) { c.schema = "TOLVA_MAC_HOUSE_TRANSPORT_V2"; }), bad},
      {"house_id of allowed characters", with([](Config& c) { c.house_id = "Ab9._:-"; }), ok},
      {"house_id empty", with([](Config& c) { c.house_id = ""; }), bad},
      {"house_id of 128 bytes", with([](Config& c) { c.house_id = std::string(128, 'h'); }), ok},
      {"house_id of 129 bytes", with([](Config& c) { c.house_id = std::string(129, 'h'); }), bad},
      {"house_id with a slash", with([](Config& c) { c.house_id = "a/b"; }), bad},
      {"house_id with a space", with([](Config& c) { c.house_id = "a b"; }), bad},
      {"house key of 31 bytes", with([](Config& c) { c.house_pubkey_b64 = base::base64_encode(std::string(31, 'k')); }), bad},
      {"house key of 33 bytes", with([](Config& c) { c.house_pubkey_b64 = base::base64_encode(std::string(33, 'k')); }), bad},
      {"house key without its final =", with([](Config& c) { c.house_pubkey_b64.pop_back(); }), bad},
      {"house key with stray bits", with([](Config& c) { c.house_pubkey_b64[42] = 'B'; }), bad},
      {"house key using + and /",
       with([](Config& c) { c.house_pubkey_b64 = base::base64_encode(std::string(32, '\xfb')); }), ok},
      {"house key in the URL-safe alphabet",
       with([](Config& c) {
         // Three bytes of 0xfb encode as "+/v7" in the standard alphabet and as "-_v7" in this
         // one. The row above accepts the first form for the same key bytes, so the alphabet is
         // what makes the difference.
         c.house_pubkey_b64 = base::base64_encode(std::string(32, '\xfb'), base::Base64Alphabet::url_safe);
       }),
       bad},
      {"ssh_user of allowed characters", with([](Config& c) { c.ssh_user = "a.b_c-9"; }), ok},
      {"ssh_user of one letter", with([](Config& c) { c.ssh_user = "p"; }), ok},
      {"ssh_user of 64 bytes", with([](Config& c) { c.ssh_user = std::string(64, 'u'); }), ok},
      {"ssh_user of 65 bytes", with([](Config& c) { c.ssh_user = std::string(65, 'u'); }), bad},
      {"ssh_user empty", with([](Config& c) { c.ssh_user = ""; }), bad},
      {"ssh_user starting with -", with([](Config& c) { c.ssh_user = "-oProxyCommand=x"; }), bad},
      {"ssh_user starting with .", with([](Config& c) { c.ssh_user = ".tolva"; }), bad},
      {"ssh_user with @", with([](Config& c) { c.ssh_user = "a@b"; }), bad},
      {"ssh_user with a space", with([](Config& c) { c.ssh_user = "a b"; }), bad},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_transport_config(c.text);
    EXPECT_EQ(parsed ? ok : parsed.error(), c.want);
  }
}

TEST(TransportConfigParse, PrivateIpv4Hosts) {
  struct Case {
    const char* host;
    bool accepted;
  };
  const Case kCases[] = {
      {"192.168.1.20", true},   {"192.168.0.0", true},     {"10.0.0.1", true},       {"10.255.255.255", true},
      {"172.16.0.1", true},     {"172.31.255.254", true},  {"127.0.0.1", false},     {"172.32.0.1", false},
      {"172.15.0.1", false},    {"8.8.8.8", false},        {"169.254.1.1", false},   {"192.169.0.1", false},
      {"0.0.0.0", false},       {"house.local", false},    {"010.0.0.1", false},     {"10.00.0.1", false},
      {"192.168.1", false},     {"192.168.1.20.1", false}, {" 192.168.1.20", false}, {"192.168.1.20 ", false},
      {"192.168.1.256", false}, {"+10.0.0.1", false},      {"10.0.0.-1", false},     {"10..0.1", false},
      {"10.0.0.1000", false},   {"", false},               {"::1", false},           {"fd00::1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    Config config = sample_config();
    // Everything else stays as in the sample, so the host alone decides the row.
    config.ssh_host = c.host;
    EXPECT_EQ(validate_transport_config(config).has_value(), c.accepted);
    // The same host goes through the text form too, so the parser can't accept what the value
    // check refuses, or the reverse.
    EXPECT_EQ(parse_transport_config(config_text(config)).has_value(), c.accepted);
  }
}

TEST(TransportConfigDigest, KnownAnswer) {
  Config config = sample_config();
  // The compact object with sorted keys, written out by hand.
  const std::string text = R"({"house_id":"house-lan-01","house_pubkey_b64":")" + config.house_pubkey_b64 +
                           R"(","schema":"TOLVA_MAC_HOUSE_TRANSPORT_V1","ssh_host":"192.168.1.20","ssh_port":2222,)"
                           R"("ssh_user":"tolva"})";
  // Hashing a hand-written text pins the exact bytes: member order, no white space, and the port
  // as a plain number. A change to any of these would change the digest for an unchanged
  // configuration.
  EXPECT_EQ(typed_config_digest(config), base::sha256_hex(text));
  Config other = config;
  // A port that differs by one has to give another digest.
  other.ssh_port = 2223;
  EXPECT_NE(typed_config_digest(other), typed_config_digest(config));
}

TEST(TransportConfigUnchanged, ComparesByValue) {
  TempDir tmp;
  fs::path folder = config_folder(tmp.path(), config_text(sample_config()));
  // Made once from the folder and kept while the file changes underneath, so the results below
  // depend on each call seeing the file as it is at that moment.
  TransportState state(folder);
  EXPECT_TRUE(transport_config_unchanged(state, sample_config()));

  // The same values written again in another form change nothing.
  Config c = sample_config();
  // Swaps the object form for the array form: the bytes differ, the values don't.
  write_config(folder, R"(["TOLVA_MAC_HOUSE_TRANSPORT_V1","house-lan-01",")" + c.house_pubkey_b64 +
                           R"(","192.168.1.20","tolva",2222])");
  EXPECT_TRUE(transport_config_unchanged(state, sample_config()));

  Config changed = sample_config();
  changed.ssh_user = "other";
  write_config(folder, config_text(changed));
  EXPECT_FALSE(transport_config_unchanged(state, sample_config()));
  // The file now agrees with the changed values, which shows that the refusal just before came
  // from the comparison and not from a failed read.
  EXPECT_TRUE(transport_config_unchanged(state, changed));

  // The values still match, but the mode makes the file unsafe to read, and a configuration that
  // can't be read doesn't count as unchanged.
  write_config(folder, config_text(changed), 0644);
  EXPECT_FALSE(transport_config_unchanged(state, changed));
  fs::remove(folder / std::string(kTransportConfigFile));
  // A missing file reads as "not configured", which is a success, yet it must not pass for the
  // same configuration.
  EXPECT_FALSE(transport_config_unchanged(state, changed));
}

}  // namespace
}  // namespace tolva
