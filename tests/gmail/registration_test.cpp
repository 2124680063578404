/*
 * Checks the Google desktop registration from the private folder that holds it, through the check
 * and installation of the text a build carries, to loading it back and reporting its state. The
 * tests prepare files, modes and links in temporary folders, make one call and compare the exact
 * error text or outcome, often with the folder's contents too. Two sets of rules are covered: the
 * carried text must fit a strict table of members, while the parser for a stored file ignores
 * members it does not know. Installation takes a clock, which sets the age of leftover temporaries
 * and lets one test slip in a rival publisher.
 */
#include "src/gmail/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "src/base/json.hpp"
#include "tests/gmail/gmail_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail {
namespace {

using testing::GmailFolder;
using testing::kCarried;
using testing::kClientId;
using testing::kClientSecret;
using testing::mode_of;
using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// These texts are compared whole, so rewording a message in the code under test means changing it
// here as well.
const std::string kFolderFailure = "Your Gmail setup folder is unavailable or needs private storage review.";
const std::string kInvalid = "The Google account setup file needs a valid desktop app registration.";
const std::string kRegistrationFile(kRegistrationFileName);

// Sets both the access and the modification time, splitting the nanosecond count into the two
// fields utimensat wants: 1,500,000,000 ns becomes 1 s and 500,000,000 ns. A symbolic link would
// get the time itself, not its target. The ASSERT ends just this helper on failure; the calling
// test carries on.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The expected mode is checked after refusals as well as successes, so a call that refuses but
// still creates or repairs the folder fails the test.
TEST(EnsureGmailDir, MakesAPrivateFolderOnlyInsideAPrivateParent) {
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path& root)> prepare;
    bool ok;
    unsigned mode_after;  // of root/app/gmail, 0 = absent
  };
  const Case kCases[] = {
      {"missing folder is made 0700",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0700);
         return (root / "app" / "gmail").string();
       },
       true, 0700},
      {"existing private folder",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0700);
         ::mkdir((root / "app" / "gmail").c_str(), 0700);
         return (root / "app" / "gmail").string();
       },
       true, 0700},
      {"existing 0750 folder is refused and not repaired",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0700);
         ::mkdir((root / "app" / "gmail").c_str(), 0700);
         ::chmod((root / "app" / "gmail").c_str(), 0750);
         // The chmod is needed because mkdir's mode passes through the umask, which could strip
         // the group bits and leave an acceptable 0700 folder.
         return (root / "app" / "gmail").string();
       },
       false, 0750},
      {"parent 0755",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0755);
         return (root / "app" / "gmail").string();
       },
       false, 0},
      {"parent is a symbolic link",
       [](const auto& root) {
         ::mkdir((root / "real").c_str(), 0700);
         // The target is itself a private 0700 folder, so the refusal comes from the link and not
         // from the mode behind it.
         std::filesystem::create_directory_symlink("real", root / "app");
         return (root / "app" / "gmail").string();
       },
       false, 0},
      {"gmail is a symbolic link to a private folder",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0700);
         ::mkdir((root / "app" / "elsewhere").c_str(), 0700);
         // Both the parent and the target are 0700, which leaves the link as the one ground for
         // refusal. The 0777 expected afterwards is the mode of the link itself, showing that it
         // was neither followed nor replaced.
         std::filesystem::create_directory_symlink("elsewhere", root / "app" / "gmail");
         return (root / "app" / "gmail").string();
       },
       false, 0777},
      {"dot-dot component",
       [](const auto& root) {
         ::mkdir((root / "app").c_str(), 0700);
         // This names the same place as the first case, and operator/ does not normalise, so the
         // dot-dot reaches the call and is refused for its spelling alone.
         return (root / "app" / ".." / "app" / "gmail").string();
       },
       false, 0},
      {"relative path", [](const auto&) { return std::string("app/gmail"); }, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, since the cases build the same `app` name in conflicting ways.
    TempDir root;
    auto path = c.prepare(root.path());
    auto made = ensure_gmail_dir(path);
    EXPECT_EQ(made.has_value(), c.ok);
    if (!made) {
      EXPECT_EQ(made.error(), kFolderFailure);
    }
    EXPECT_EQ(mode_of(root / "app" / "gmail"), c.mode_after);
  }
}

// The answer has two layers: an error names the step that refused, and a success may still hold no
// text. That is why the checks test the outer layer, then the inner one, before dereferencing
// twice.
TEST(ValidateCarriedRegistration, WritesTheCanonicalFormAndRefusesBadShapes) {
  // Keys sorted, nulls and white space dropped.
  auto canonical = validate_carried_registration(
      R"(  {"installed": {"client_secret": ")" + kClientSecret + R"(", "project_id": null, "client_id": ")" +
      kClientId + R"(", "redirect_uris": ["http://localhost"], "token_uri": "https://oauth2.googleapis.com/token"}} )"
      "\n");
  ASSERT_TRUE(canonical.has_value()) << canonical.error();
  ASSERT_TRUE(canonical->has_value());
  // The input began with client_secret and had a null project_id; the output begins with client_id
  // and has no project_id at all. The redirect array keeps its value, and the spaces and final
  // newline are gone.
  EXPECT_EQ(**canonical, R"({"installed":{"client_id":")" + kClientId + R"(","client_secret":")" + kClientSecret +
                             R"(","redirect_uris":["http://localhost"],"token_uri":"https://oauth2.googleapis.com/token"}})");

  // kCarried is already canonical and comes back byte for byte. The installation tests lean on
  // this when they compare the installed file with kCarried itself.
  auto carried = validate_carried_registration(kCarried);
  ASSERT_TRUE(carried.has_value() && carried->has_value());
  EXPECT_EQ(**carried, kCarried);
  EXPECT_EQ((*carried)->size(), 156u);

  // No text is not an error: it means there is nothing to install, and the installer turns it into
  // NothingToInstall.
  auto empty = validate_carried_registration("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());

  // Starts `installed` with a good client_id and appends the given members, which must begin with
  // a comma. `,"extra":"x"` thus yields an object with client_id and extra, and the added member
  // is the one thing that can be refused.
  auto with = [](const std::string& members) {
    return R"({"installed":{"client_id":")" + kClientId + "\"" + members + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Size is judged before shape: 32,769 spaces are not JSON either, yet the answer is
  // bundle_size_or_type. Repeated members are refused at both levels, even when the second value
  // equals the first.
  const Case kCases[] = {
      {"32,769 bytes", std::string(32'769, ' '), "bundle_size_or_type"},
      {"not JSON", "installed", "bundle_shape"},
      {"a second document", kCarried + "{}", "bundle_shape"},
      {"top-level member besides installed", R"({"installed":{"client_id":")" + kClientId + R"("},"web":{}})",
       "bundle_shape"},
      {"installed given twice", R"({"installed":{"client_id":")" + kClientId + R"("},"installed":{}})", "bundle_shape"},
      {"unknown member", with(R"(,"extra":"x")"), "bundle_shape"},
      {"member given twice", with(R"(,"client_id":")" + kClientId + "\""), "bundle_shape"},
      {"client_id missing", R"({"installed":{"client_secret":"abc"}})", "bundle_shape"},
      {"client_id null", R"({"installed":{"client_id":null}})", "bundle_shape"},
      {"client_id with an underscore", R"({"installed":{"client_id":"1234_5.apps.googleusercontent.com"}})",
       "bundle_shape"},
      {"project_id of 65 bytes", with(R"(,"project_id":")" + std::string(65, 'p') + "\""), "bundle_shape"},
      {"client_secret with a dot", with(R"(,"client_secret":"a.b")"), "bundle_shape"},
      {"client_secret of 129 bytes", with(R"(,"client_secret":")" + std::string(129, 's') + "\""), "bundle_shape"},
      {"three redirects", with(R"(,"redirect_uris":["http://localhost","http://localhost","http://localhost"])"),
       "bundle_shape"},
      {"no redirects", with(R"(,"redirect_uris":[])"), "bundle_shape"},
      {"another redirect", with(R"(,"redirect_uris":["http://localhost:8080"])"), "bundle_shape"},
      {"foreign token endpoint", with(R"(,"token_uri":"https://example.com/token")"), "bundle_shape"},
      {"foreign certificate endpoint", with(R"(,"auth_provider_x509_cert_url":"https://example.com/certs")"),
       "bundle_shape"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = validate_carried_registration(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
  }
  // Accepted optional members of the strict table.
  for (const std::string& members :
       {std::string(R"(,"project_id":"my-project-1")"), std::string(R"(,"auth_uri":"https://accounts.google.com/o/oauth2/auth")"),
        std::string(R"(,"auth_provider_x509_cert_url":"https://www.googleapis.com/oauth2/v1/certs")"),
        std::string(R"(,"redirect_uris":["urn:ietf:wg:oauth:2.0:oob","http://localhost"])")}) {
    SCOPED_TRACE(members);
    // Two redirects pass here while three, or none, are refused above. The older authorization
    // endpoint is accepted too.
    EXPECT_TRUE(validate_carried_registration(with(members)).has_value());
  }
}

TEST(InstallCarriedRegistration, WritesExactlyTheCanonicalBytesPrivately) {
  GmailFolder gmail;
  base::FakeClock clock;
  auto outcome = install_carried_registration(gmail.path(), kCarried, clock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, InstallOutcome::Installed);
  EXPECT_EQ(read_file(gmail / kRegistrationFile), kCarried);
  EXPECT_EQ(mode_of(gmail / kRegistrationFile), 0600u);
  // An exact match of the folder's names also proves that no provision temporary stays behind
  // after publishing.
  EXPECT_EQ(tolva::testing::names_in(gmail.folder), std::set<std::string>{kRegistrationFile});

  // Reads the file back through the ordinary loader, so the bytes the installer writes must also
  // satisfy the rules for the owner's file: mode, link count, size and shape.
  auto loaded = load_app_registration(gmail.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->client_id, kClientId);
  ASSERT_TRUE(loaded->client_secret.has_value());
  EXPECT_TRUE(loaded->client_secret->value() == kClientSecret);
  EXPECT_EQ(registration_state(gmail.path()).state, "READY");

  // A second start finds it in place.
  auto again = install_carried_registration(gmail.path(), kCarried, clock);
  // The carried text is the same as before, yet the outcome differs: the installer reports whether
  // it published, not whether the right registration is there.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, InstallOutcome::AlreadyPresent);
}

// Whatever occupies the name wins, even a broken file or a dangling link. The installer must not
// judge or mend it, and must still answer with success.
TEST(InstallCarriedRegistration, LeavesWhateverIsAlreadyAtTheNameUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> prepare;
  };
  const Case kCases[] = {
      {"valid registration of another build",
       [](const auto& folder) {
         // Valid but with a different client id, so replacing it with the carried one would change
         // which app the user's accounts belong to.
         write_file(folder / kRegistrationFile, R"({"installed":{"client_id":"99999-other.apps.googleusercontent.com"}})");
       }},
      {"invalid file", [](const auto& folder) { write_file(folder / kRegistrationFile, "not json", 0644); }},
      {"symbolic link", [](const auto& folder) { std::filesystem::create_symlink("/nonexistent", folder / kRegistrationFile); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailFolder gmail;
    base::FakeClock clock;
    c.prepare(gmail.folder);
    struct stat before {};
    // lstat looks at the entry itself. With stat the dangling link case would fail here, as its
    // target does not exist.
    ASSERT_EQ(::lstat((gmail / kRegistrationFile).c_str(), &before), 0);
    auto outcome = install_carried_registration(gmail.path(), kCarried, clock);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(*outcome, InstallOutcome::AlreadyPresent);
    struct stat after {};
    ASSERT_EQ(::lstat((gmail / kRegistrationFile).c_str(), &after), 0);
    // A replacement by rename would show as another inode, and a rewrite in place as another
    // modification time. The mode catches a repair of the 0644 file.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(tolva::testing::names_in(gmail.folder), std::set<std::string>{kRegistrationFile});
  }
}

// The error is a fixed prefix followed by the step that refused. The first two cases carry on the
// step names of validate_carried_registration; `path` stands for a badly formed folder path and
// `folder` for one that exists but is not acceptable.
TEST(InstallCarriedRegistration, RefusesBadCarriedTextsAndFoldersWithTheirStep) {
  struct Case {
    const char* name;
    std::string carried;
    // Gets the folder by reference so that a case can spoil it first, and returns the path to hand
    // to the installer, which need not be the folder's own.
    std::function<std::string(GmailFolder& gmail)> folder;
    std::string want;
  };
  const Case kCases[] = {
      {"32,769 bytes", std::string(32'769, 'x'), [](auto& g) { return g.path(); },
       "GMAIL_BUNDLE_REFUSED:bundle_size_or_type"},
      {"wrong shape", R"({"installed":{}})", [](auto& g) { return g.path(); }, "GMAIL_BUNDLE_REFUSED:bundle_shape"},
      {"relative folder", kCarried, [](auto&) { return std::string("gmail"); }, "GMAIL_BUNDLE_REFUSED:path"},
      {"folder 0750", kCarried,
       [](auto& g) {
         ::chmod(g.folder.c_str(), 0750);
         return g.path();
       },
       "GMAIL_BUNDLE_REFUSED:folder"},
      {"folder is a link", kCarried,
       [](auto& g) {
         // The link points to an acceptable folder and sits outside it, so the emptiness check
         // below still sees nothing but what the installer wrote.
         std::filesystem::create_directory_symlink(g.folder, g.temp / "alias");
         return (g.temp / "alias").string();
       },
       "GMAIL_BUNDLE_REFUSED:folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailFolder gmail;
    base::FakeClock clock;
    auto folder = c.folder(gmail);
    auto outcome = install_carried_registration(folder, c.carried, clock);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.want);
    // Holds for the aliased and the 0750 folder too: a refusal must come before any temporary is
    // created.
    EXPECT_TRUE(tolva::testing::names_in(gmail.folder).empty());
  }
}

// An empty carried text is a success with its own outcome, and the state that follows is
// NOT_CONFIGURED, as opposed to CONFIGURATION_HELD for a file that is there but unusable.
TEST(InstallCarriedRegistration, EmptyRegistrationInstallsNothingAndTheStateIsNotConfigured) {
  GmailFolder gmail;
  base::FakeClock clock;
  auto outcome = install_carried_registration(gmail.path(), "", clock);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, InstallOutcome::NothingToInstall);
  EXPECT_TRUE(tolva::testing::names_in(gmail.folder).empty());
  auto state = registration_state(gmail.path());
  EXPECT_EQ(state.state, "NOT_CONFIGURED");
  EXPECT_EQ(state.message, std::optional<std::string>(kRegistrationNotConfigured));
}

TEST(InstallCarriedRegistration, DefaultBuildCarriesNoRegistration) {
  // The repository's build gets no registration file, so it installs nothing.
  EXPECT_TRUE(carried_registration().empty());
}

// A temporary goes when its name has the provision prefix, its age is at least sixty seconds and
// it has one link. The five files differ so that `old` alone meets all three, at exactly sixty
// seconds.
TEST(InstallCarriedRegistration, SweepsProvisionTemporariesAtSixtySecondsWithOneLink) {
  GmailFolder gmail;
  base::FakeClock clock;
  // Ages are set against the clock the installer is given, not the system's, so the 59 and 60
  // second cases do not depend on how fast the test runs.
  const auto now = clock.wall_now();
  const std::string young = ".google-desktop-client.json.provision-1-59";
  const std::string old = ".google-desktop-client.json.provision-1-60";
  const std::string old_linked = ".google-desktop-client.json.provision-1-61";
  const std::string future = ".google-desktop-client.json.provision-1-future";
  const std::string unrelated = ".other-60";
  for (const auto& name : {young, old, old_linked, future, unrelated}) write_file(gmail / name, "partial");
  // The second name lies outside the Gmail folder, so it raises the link count to two without
  // appearing in the listing compared at the end.
  std::filesystem::create_hard_link(gmail / old_linked, gmail.temp / "second-link");
  // Times are set after the writing, which would otherwise reset them. The numbers in the names
  // play no part: `old_linked` ends in 61 but is 600 seconds old, and `future` has a negative age
  // and stays.
  set_mtime(gmail / young, now - std::chrono::seconds(59));
  set_mtime(gmail / old, now - std::chrono::seconds(60));
  set_mtime(gmail / old_linked, now - std::chrono::seconds(600));
  set_mtime(gmail / future, now + std::chrono::seconds(600));
  set_mtime(gmail / unrelated, now - std::chrono::seconds(600));

  auto outcome = install_carried_registration(gmail.path(), kCarried, clock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, InstallOutcome::Installed);
  // Just `old` is missing. `old_linked` stays despite its age because of its second link, and
  // `unrelated` because of its name.
  EXPECT_EQ(tolva::testing::names_in(gmail.folder),
            (std::set<std::string>{kRegistrationFile, young, old_linked, future, unrelated}));
}

// Both temporaries have two links, so the link count cannot tell them apart. What decides is
// whether the temporary is the same file as the published one, and this removal happens even
// though nothing is installed.
TEST(InstallCarriedRegistration, RemovesATemporaryThatIsASecondLinkOfThePublishedFile) {
  GmailFolder gmail;
  base::FakeClock clock;
  // What a crash between linking and unlinking would leave: a young temporary that is the published file,
  // and one unrelated two-link temporary that must stay.
  write_file(gmail / kRegistrationFile, kCarried);
  const std::string same = ".google-desktop-client.json.provision-7-1";
  const std::string other = ".google-desktop-client.json.provision-7-2";
  std::filesystem::create_hard_link(gmail / kRegistrationFile, gmail / same);
  write_file(gmail / other, "x");
  std::filesystem::create_hard_link(gmail / other, gmail.temp / "keep");
  auto outcome = install_carried_registration(gmail.path(), kCarried, clock);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, InstallOutcome::AlreadyPresent);
  // Removing `same` takes away one name of the published file; the registration itself stays under
  // its own name.
  EXPECT_EQ(tolva::testing::names_in(gmail.folder), (std::set<std::string>{kRegistrationFile, other}));
}

// A clock whose second reading (the temporary's name, after the existence test and the sweep) lets
// another process publish its registration first.
class RacingClock final : public base::Clock {
 public:
  explicit RacingClock(std::function<void()> race) : race_(std::move(race)) {}
  std::chrono::system_clock::time_point wall_now() const override {
    // Runs the race once, before the time is returned, so the rival's file is in place when the
    // installer goes on. This counts wall_now calls: an added or dropped reading in the installer
    // moves the race to another moment, and the number here must follow.
    if (++readings_ == 2) race_();
    return inner_.wall_now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override { return inner_.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { inner_.sleep_for(d); }

 private:
  std::function<void()> race_;
  base::FakeClock inner_;
  // Mutable because the clock's methods are const.
  mutable int readings_ = 0;
};

// The existence test has already found the name free when the rival writes, so this covers the
// publishing step itself: it must not overwrite a name that has since been taken. Were the race
// never run, the outcome would be Installed and the test would fail.
TEST(InstallCarriedRegistration, AnotherPublisherFirstKeepsItsFile) {
  GmailFolder gmail;
  const std::string theirs = R"({"installed":{"client_id":"55555-theirs.apps.googleusercontent.com"}})";
  RacingClock clock([&] { write_file(gmail / kRegistrationFile, theirs); });
  auto outcome = install_carried_registration(gmail.path(), kCarried, clock);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, InstallOutcome::AlreadyPresent);
  EXPECT_EQ(read_file(gmail / kRegistrationFile), theirs);
  // The loser also clears away its own temporary.
  EXPECT_EQ(tolva::testing::names_in(gmail.folder), std::set<std::string>{kRegistrationFile});
}

// This parser is looser than the carried check: unknown members and even a numeric project_id
// pass, and a secret may contain a space. An explicit null is still refused for client_secret,
// auth_uri and token_uri, and the mere presence of `web` refuses the whole, even when it is null.
TEST(ParseAppRegistration, ReadsOnlyDesktopRegistrationsOfTheRightShape) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    bool has_secret;
  };
  const std::string id = "\"client_id\":\"" + kClientId + "\"";
  // The client id limit counts the suffix, which is 27 bytes: 229 digits make 256 and pass, 230
  // make 257 and do not. The control character is a JSON escape for U+0085, so the ban reaches
  // beyond the ASCII controls.
  const Case kCases[] = {
      {"id and secret", "{\"installed\":{" + id + ",\"client_secret\":\"s3cr3t value\"}}", true, true},
      {"no secret", "{\"installed\":{" + id + "}}", true, false},
      {"unknown members ignored", "{\"other\":1,\"installed\":{" + id + ",\"project_id\":7,\"x\":[]}}", true, false},
      {"older authorization endpoint", "{\"installed\":{" + id + ",\"auth_uri\":\"https://accounts.google.com/o/oauth2/auth\"}}", true, false},
      {"web alone", "{\"web\":{" + id + "}}", false, false},
      {"installed and web", "{\"installed\":{" + id + "},\"web\":null}", false, false},
      {"installed not an object", "{\"installed\":[]}", false, false},
      {"not an object", "[]", false, false},
      {"prefix of four characters", R"({"installed":{"client_id":"1234.apps.googleusercontent.com"}})", false, false},
      {"prefix with a dot", R"({"installed":{"client_id":"123.45.apps.googleusercontent.com"}})", false, false},
      {"257 bytes", "{\"installed\":{\"client_id\":\"" + std::string(230, '1') + ".apps.googleusercontent.com\"}}",
       false, false},
      {"256 bytes", "{\"installed\":{\"client_id\":\"" + std::string(229, '1') + ".apps.googleusercontent.com\"}}",
       true, false},
      {"other suffix", R"({"installed":{"client_id":"123456.apps.example.com"}})", false, false},
      {"client_id missing", R"({"installed":{"client_secret":"x"}})", false, false},
      {"client_secret null", "{\"installed\":{" + id + ",\"client_secret\":null}}", false, false},
      {"client_secret empty", "{\"installed\":{" + id + ",\"client_secret\":\"\"}}", false, false},
      {"client_secret with a control character", "{\"installed\":{" + id + ",\"client_secret\":\"a\\u0085b\"}}", false,
       false},
      {"auth_uri null", "{\"installed\":{" + id + ",\"auth_uri\":null}}", false, false},
      {"foreign auth_uri", "{\"installed\":{" + id + ",\"auth_uri\":\"https://example.com/auth\"}}", false, false},
      {"token_uri null", "{\"installed\":{" + id + ",\"token_uri\":null}}", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto value = base::parse_strict_value(c.json);
    // All the texts are well-formed JSON, so a refusal below comes from the registration rules and
    // not from parsing.
    ASSERT_TRUE(value.has_value());
    auto registration = parse_app_registration(*value);
    ASSERT_EQ(registration.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(registration.error(), kInvalid);
      // A refused result holds no registration, so the dereference below must not be reached.
      continue;
    }
    EXPECT_EQ(registration->client_secret.has_value(), c.has_secret);
  }
}

// The message depends on how far reading got: opening the file, its mode and links, its size, its
// JSON, and last the registration's shape. The state must pass on the same message the loader
// gave.
TEST(LoadAppRegistration, AnswersTheReadersTextAndTheStateShowsAHeldConfiguration) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> prepare;
    std::string want;
  };
  const Case kCases[] = {
      {"mode 0644", [](const auto& f) { write_file(f / kRegistrationFile, kCarried, 0644); },
       "Your Gmail setup file must be private and owned by your account."},
      {"second hard link",
       [](const auto& f) {
         write_file(f / kRegistrationFile, kCarried);
         // The file keeps an acceptable mode and contents; the link count of two is what makes it
         // refused.
         std::filesystem::create_hard_link(f / kRegistrationFile, f / "copy");
       },
       "Your Gmail setup file must be private and owned by your account."},
      {"32,769 bytes", [](const auto& f) { write_file(f / kRegistrationFile, std::string(32'769, ' ')); },
       "Your Gmail setup file is invalid."},
      {"symbolic link",
       [](const auto& f) {
         write_file(f / "real", kCarried);
         // The link leads to a good registration in the same folder, so following it would
         // succeed.
         std::filesystem::create_symlink("real", f / kRegistrationFile);
       },
       "Your Gmail setup file is unavailable."},
      {"not one JSON document", [](const auto& f) { write_file(f / kRegistrationFile, kCarried + kCarried); },
       "The Gmail app registration file needs review."},
      {"web registration", [](const auto& f) { write_file(f / kRegistrationFile, R"({"web":{}})"); }, kInvalid},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GmailFolder gmail;
    c.prepare(gmail.folder);
    auto loaded = load_app_registration(gmail.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.want);
    auto state = registration_state(gmail.path());
    EXPECT_EQ(state.state, "CONFIGURATION_HELD");
    EXPECT_EQ(state.message, std::optional<std::string>(c.want));
  }
}

TEST(ClientFingerprint, IsTheDigestOfTheClientId) {
  AppRegistration registration;
  registration.client_id = "abc";
  // The well-known SHA-256 example for "abc", written as a literal so that the expectation does
  // not come from the project's own digest code.
  EXPECT_EQ(client_fingerprint(registration), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tolva::gmail
