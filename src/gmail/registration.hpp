#pragma once

// The Gmail folder (the private "gmail" folder of the channel's application data folder) and the app
// registration kept in it as google-desktop-client.json: its preparation at start-up, the one-time
// installation of the registration the build carries, and the reader every Gmail step uses.
//
// The file is read afresh at every use; nothing is cached. Installation only fills a missing file: a file
// already there (valid or not, placed by anyone) always wins and is never touched.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kRegistrationFileName = "google-desktop-client.json";
inline constexpr std::size_t kRegistrationMaxBytes = 32'768;
inline constexpr std::string_view kRegistrationNotConfigured = "Gmail app registration is not configured yet.";

struct AppRegistration {
  std::string client_id;
  std::optional<SecretText> client_secret;  // wiped when the registration goes away
};

// `client_fingerprint`: lower-case hex SHA-256 of the client identifier.
std::string client_fingerprint(const AppRegistration& registration);

// `ensure_gmail_dir`: the folder exists afterwards as a private folder of the effective user, reached
// from "/" without links, inside a private parent; made 0700 when missing (never repaired when it exists).
// Every failure: "Your Gmail setup folder is unavailable or needs private storage review."
Status ensure_gmail_dir(std::string_view folder);

enum class InstallOutcome { NothingToInstall, AlreadyPresent, Installed };

// `install_carried_registration`: writes the registration the build carries (its canonical bytes, 0600,
// published with an exclusive rename) when the folder has none. Failures are "GMAIL_BUNDLE_REFUSED:" and
// the failed step (path, folder, bundle_size_or_type, bundle_shape, temp_create, temp_stat, temp_write,
// publish, verify). Provision temporaries left by a crash are removed once 60 seconds old, or at once when
// they are a second link to the published file. The first form installs the build's own registration.
Result<InstallOutcome> install_carried_registration(std::string_view folder);
Result<InstallOutcome> install_carried_registration(std::string_view folder, std::string_view carried,
                                                    const base::Clock& clock);

// The registration compiled into this build (empty when the build carries none).
std::string_view carried_registration();

// `validate_carried_registration`: the canonical bytes of an acceptable carried text, nothing for an empty
// one, or the failed step ("bundle_size_or_type", "bundle_shape").
Result<std::optional<std::string>> validate_carried_registration(std::string_view carried);

// `parse_app_registration`: the registration from a decoded file value. Every refusal: "The Google
// account setup file needs a valid desktop app registration."
Result<AppRegistration> parse_app_registration(const base::Json& value);

// `load_app_registration`: reads and parses the folder's registration file. Texts: "Gmail app
// registration could not be checked.", "Gmail app registration is not configured yet.", those of
// read_private_bytes, "The Gmail app registration file needs review." and parse_app_registration's.
Result<AppRegistration> load_app_registration(std::string_view folder);

// The registration file of `folder` through read_private_file, for readers that keep its snapshot. A file
// that is not there at all answers "Gmail app registration is not configured yet." as
// load_app_registration does: it never was there, so nothing changed.
Result<PrivateFileRead> read_registration_file(std::string_view folder);

// What the Gmail state shows about the registration: READY when it loads; otherwise NOT_CONFIGURED when
// no file can be seen at its name, CONFIGURATION_HELD when one is there, with the loading error.
struct RegistrationState {
  std::string state;
  std::optional<std::string> message;
};
RegistrationState registration_state(std::string_view folder);

}  // namespace tolva::gmail
