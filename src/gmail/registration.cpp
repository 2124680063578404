/*
 * Puts the desktop app registration carried by a build into the private Gmail folder and reads it
 * back for use. Installation goes through two checks, a strict one that rewrites the text in
 * canonical form and then the reader's own looser one, so that what gets written can also be
 * loaded. The file is written under a temporary name and renamed exclusively, which lets several
 * processes install at once without replacing each other's file. Loading, reading and the state
 * report start from the same file name in the folder and share the message for a missing file.
 */
#include "src/gmail/registration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "src/base/ascii.hpp"
#include "src/base/digest.hpp"
#include "src/base/private_files.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/gmail/private_read.hpp"
#include "src/gmail/provider.hpp"

namespace tolva::gmail {

namespace {

constexpr std::string_view kFolderUnavailable = "Your Gmail setup folder is unavailable or needs private storage review.";
constexpr std::string_view kRegistrationInvalid = "The Google account setup file needs a valid desktop app registration.";
constexpr std::string_view kRegistrationUncheckable = "Gmail app registration could not be checked.";
constexpr std::string_view kRegistrationNeedsReview = "The Gmail app registration file needs review.";
constexpr std::string_view kProvisionPrefix = ".google-desktop-client.json.provision-";
constexpr auto kProvisionTempAge = std::chrono::seconds(60);

// The step is appended to a fixed prefix, so a refusal of the folder reads
// "GMAIL_BUNDLE_REFUSED:folder".
std::unexpected<std::string> bundle_refused(std::string_view step) {
  return std::unexpected("GMAIL_BUNDLE_REFUSED:" + std::string(step));
}

using base::is_ascii_alnum;

// Empty text passes, so callers that need at least one character must check the length themselves.
template <class Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

// Wipes the client secret held inside a decoded registration value.
void wipe_secret_in(base::Json& value) {
  if (!value.is_object()) return;
  auto installed = value.find("installed");
  if (installed == value.end() || !installed->is_object()) return;
  auto secret = installed->find("client_secret");
  if (secret != installed->end() && secret->is_string()) wipe(secret->get_ref<std::string&>());
}

// The client identifier rule shared by the reader and the carried-registration check: it ends with the
// provider's suffix, is at most 256 bytes, and has at least 5 letters, digits or "-" before the suffix.
bool client_id_shape_ok(std::string_view id) {
  // The suffix test must come before the subtraction below: it guarantees that the id is at least
  // as long as the suffix, so the unsigned length cannot wrap around.
  if (id.size() > 256 || !id.ends_with(kClientIdSuffix)) return false;
  std::string_view head = id.substr(0, id.size() - kClientIdSuffix.size());
  return head.size() >= 5 && all_of(head, [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// `is_printable_text`: 1..256 bytes without control characters.
bool is_printable_text(std::string_view text) {
  return !text.empty() && text.size() <= 256 && !base::contains_control(text);
}

bool is_authorization_endpoint(std::string_view text) {
  return text == kAuthorizationEndpoint || text == kAuthorizationEndpointV1;
}

// ---------------------------------------------------------------------------------------------------
// The strict shape of the registration a build carries.

bool strict_member_ok(const std::string& name, const base::Json& value) {
  // May be called only once is_string() has held for the value; each use below stands behind that
  // test in the same condition.
  auto text = [&]() -> std::string_view { return value.get_ref<const std::string&>(); };
  if (name == "client_id") {
    // The dot is allowed here because the whole id is scanned, suffix included; client_id_shape_ok
    // has already kept dots out of the part before the suffix.
    return value.is_string() && !text().empty() && client_id_shape_ok(text()) &&
           all_of(text(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; });
  }
  if (name == "project_id") {
    return value.is_string() && !text().empty() && text().size() <= 64 &&
           all_of(text(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  }
  if (name == "auth_uri") return value.is_string() && is_authorization_endpoint(text());
  if (name == "token_uri") return value.is_string() && text() == kTokenEndpoint;
  if (name == "auth_provider_x509_cert_url") return value.is_string() && text() == kCertificateEndpoint;
  if (name == "client_secret") {
    return value.is_string() && !text().empty() && text().size() <= 128 &&
           all_of(text(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
  }
  if (name == "redirect_uris") {
    // `all_redirects_allowed`: one or two entries, each one of the two installed-application returns.
    if (!value.is_array() || value.empty() || value.size() > 2) return false;
    // Repeats are not looked for, so two equal entries pass.
    for (const auto& uri : value) {
      if (!uri.is_string()) return false;
      const auto& u = uri.get_ref<const std::string&>();
      if (u != "urn:ietf:wg:oauth:2.0:oob" && u != "http://localhost") return false;
    }
    return true;
  }
  return false;  // not a member of the record
}

// `validate_bundle`: the canonical bytes of an acceptable carried text.
std::optional<std::string> validate_bundle(std::string_view text) {
  if (text.empty() || text.size() > kRegistrationMaxBytes) return std::nullopt;
  auto doc = base::parse_strict_value(text);
  if (!doc) return std::nullopt;
  // Declared after the parsed document and therefore destroyed before it, so the secret is wiped
  // on every return below while the tree still exists.
  struct WipeDoc {
    base::Json& json;
    ~WipeDoc() { wipe_secret_in(json); }
  } wipe_doc{*doc};
  if (!doc->is_object() || doc->size() != 1 || !doc->contains("installed")) return std::nullopt;
  const base::Json& installed = (*doc)["installed"];
  if (!installed.is_object()) return std::nullopt;
  base::Json canonical_installed = base::Json::object();
  for (const auto& [name, value] : installed.items()) {
    bool known = name == "client_id" || name == "project_id" || name == "auth_uri" || name == "token_uri" ||
                 name == "auth_provider_x509_cert_url" || name == "client_secret" || name == "redirect_uris";
    if (!known) return std::nullopt;
    // A null member counts as absent and is left out of the canonical text: a client_id with a
    // null project_id comes out as client_id alone. The reader refuses a null client_secret or
    // auth_uri, so dropping nulls here decides whether such a text can be installed. Only
    // client_id may not be null.
    if (value.is_null()) {
      if (name == "client_id") return std::nullopt;
      continue;
    }
    if (!strict_member_ok(name, value)) return std::nullopt;
    canonical_installed[name] = value;
  }
  if (!canonical_installed.contains("client_id")) return std::nullopt;
  base::Json canonical = base::Json::object();
  canonical["installed"] = std::move(canonical_installed);
  // The canonical text is measured again below, because its length is not that of the carried
  // text.
  std::string bytes = base::compact_json(canonical);
  wipe_secret_in(canonical);
  if (bytes.empty() || bytes.size() > kRegistrationMaxBytes) {
    wipe(bytes);
    return std::nullopt;
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------------
// Installation helpers.

// `remove_if_same_file`: unlinks `name` only when it is a regular file of ours and, when an identity is
// given, that very file. Every failure is ignored.
void remove_if_same_file(int dir_fd, std::string_view name, std::optional<base::FileKey> identity) {
  auto fd = base::open_file_at(dir_fd, name);
  if (!fd) return;
  auto id = base::identity_of(fd->get());
  if (!id || !id->is_regular() || id->owner_uid != base::effective_uid()) return;
  if (identity && id->key() != *identity) return;
  (void)base::unlink_at(dir_fd, name);
}

// Names that are not valid UTF-8 are left alone even when they begin with the prefix.
bool is_provision_temp(std::string_view name) {
  return base::is_valid_utf8(name) && name.starts_with(kProvisionPrefix);
}

// `sweep_provision_temps`: removes provision temporaries of the held folder that are a second link to
// `identity`, or that are at least 60 seconds old with one link.
void sweep_provision_temps(int dir_fd, std::optional<base::FileKey> identity, const base::Clock& clock) {
  // Sweeping is best effort: a folder that cannot be listed ends it silently and the caller
  // carries on.
  auto names = base::list_names_at(dir_fd);
  if (!names) return;
  const auto now = clock.wall_now();
  for (const auto& name : *names) {
    if (!is_provision_temp(name)) continue;
    auto id = base::identity_at(dir_fd, name);
    if (!id || !id->is_regular() || id->owner_uid != base::effective_uid()) continue;
    // A second link to the given file goes at once, whatever its age, since the published name
    // keeps the content alive.
    bool remove = identity && id->key() == *identity;
    if (!remove) {
      auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(id->modified) +
                                                                          std::chrono::nanoseconds(id->modified_ns)));
      // A younger temporary may belong to a process that is still installing. At exactly 60
      // seconds the file goes, at 59 it stays. The first comparison keeps files dated in the
      // future, for instance after the clock was set back.
      remove = modified <= now && now - modified >= kProvisionTempAge && id->links == 1;
    }
    // Passing the key makes the helper check the file again just before unlinking, so a name that
    // has come to mean another file since the look above is left alone.
    if (remove) remove_if_same_file(dir_fd, name, id->key());
  }
}

// The provision temporaries: ".google-desktop-client.json.provision-<pid>-<wall-clock ns>".
base::TempNameRule provision_temp_rule(const base::Clock& clock) {
  // The clock is captured by reference, so the rule must not outlive it. The process id keeps two
  // processes apart when they read the same time.
  return {[&clock] {
            auto since_epoch =
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
            // A clock set before 1970 would give a negative count; it becomes 0, as in
            // "provision-1234-0".
            if (since_epoch < 0) since_epoch = 0;
            return std::string(kProvisionPrefix) + std::to_string(::getpid()) + "-" + std::to_string(since_epoch);
          },
          is_provision_temp};
}

// Before installation renames the temporary into place: it holds exactly `bytes`, durably, as a private 0600
// file.
bool temp_holds_exactly(int fd, std::string_view bytes) {
  // The size is compared before anything is read, and a link count other than 1 means the file is
  // reachable under another name as well.
  auto id = base::identity_of(fd);
  if (!id || !id->is_regular() || id->permissions() != 0600 || id->owner_uid != base::effective_uid() ||
      id->links != 1 || id->bytes != bytes.size()) {
    return false;
  }
  // Rewinds so that the comparison starts at the first byte, whatever offset the writing left.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  auto back = base::read_within(fd, kRegistrationMaxBytes);
  bool same = back && *back == bytes;
  // The copy read back contains the client secret, so it is wiped whether or not it matched.
  if (back) wipe(*back);
  return same;
}

// What the exclusively placed registration shows: the file this installation made, private and whole, or
// another publisher's.
Result<InstallOutcome> placed_outcome(int dir_fd, base::FileKey made, std::size_t size) {
  auto placed = base::open_file_at(dir_fd, kRegistrationFileName);
  // A name that cannot be opened any more is treated like another publisher's file, not as a
  // failure of this installation.
  if (!placed) return InstallOutcome::AlreadyPresent;
  auto placed_id = base::identity_of(placed->get());
  if (!placed_id) return bundle_refused("verify");
  if (placed_id->key() != made) return InstallOutcome::AlreadyPresent;
  // The key matches, so this is the file made here; any other link count, type, mode, owner or
  // size now means it changed after the check, and the installation is refused.
  if (placed_id->links != 1 || !placed_id->is_regular() || (placed_id->mode & 0777) != 0600 ||
      placed_id->owner_uid != base::effective_uid() || placed_id->bytes != size) {
    return bundle_refused("verify");
  }
  return InstallOutcome::Installed;
}

}  // namespace

// Digests the client id just as refresh_record.cpp does for its client_fingerprint member.
// Changing only one of the two would make equal ids give different fingerprints.
std::string client_fingerprint(const AppRegistration& registration) {
  return base::sha256_hex(registration.client_id);
}

// Makes sure the folder exists and is private, creating at most its last component. The parent
// must already exist and be private too, because whoever can write there could replace the folder.
Status ensure_gmail_dir(std::string_view folder) {
  auto names = base::split_absolute_path(folder);
  if (!names || names->empty()) return fail(kFolderUnavailable);
  std::string parent_path = "/";
  // Joins all components but the last: "/home/u/gmail" gives "/home/u", while "/gmail" leaves the
  // parent at "/".
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    if (parent_path.size() > 1) parent_path += '/';
    parent_path += (*names)[i];
  }
  // Any permission bit for group or others disqualifies a folder, so 0700 passes and 0750 does
  // not.
  auto is_private_dir = [](const base::FileIdentity& id) {
    return id.is_directory() && (id.mode & 077) == 0 && id.owner_uid == base::effective_uid();
  };

  // `open_private_dir` of the parent: reached without links, and itself private.
  auto parent = base::DirChain::open(parent_path);
  if (!parent) return fail(kFolderUnavailable);
  auto parent_id = parent->identity();
  if (!parent_id || !is_private_dir(*parent_id)) return fail(kFolderUnavailable);

  const std::string& last = names->back();
  bool created = false;
  auto dir = base::open_dir_at(parent->fd(), last);
  if (!dir && dir.error().kind == base::FsFailure::NotFound) {
    auto made = base::make_dir_at(parent->fd(), last, 0700);
    // Exists means that another process made the folder after the first attempt to open it. That
    // is no error: the folder is opened below and judged like any other.
    if (!made && made.error().kind != base::FsFailure::Exists) return fail(kFolderUnavailable);
    // True only when this call made the folder, which decides whether the parent is synced at the
    // end.
    created = made.has_value();
    dir = base::open_dir_at(parent->fd(), last);
  }
  if (!dir) return fail(kFolderUnavailable);
  auto dir_id = base::identity_of(dir->get());
  if (!dir_id || !is_private_dir(*dir_id)) return fail(kFolderUnavailable);

  // The whole path opened again must lead to the folder just opened: the name was not swapped meanwhile.
  auto whole = base::DirChain::open(folder);
  if (!whole) return fail(kFolderUnavailable);
  auto whole_id = whole->identity();
  if (!whole_id || !is_private_dir(*whole_id) || whole_id->key() != dir_id->key()) return fail(kFolderUnavailable);

  // A new folder entry survives a power loss only once its parent directory is synced.
  if (created && !base::sync_fd(parent->fd())) return fail(kFolderUnavailable);
  return {};
}

// Gives the canonical bytes to install, or success without a value when the build carries nothing.
// The error texts are short step names, which the installer puts behind its refusal prefix.
Result<std::optional<std::string>> validate_carried_registration(std::string_view carried) {
  if (carried.empty()) return std::optional<std::string>{};
  if (carried.size() > kRegistrationMaxBytes) return fail("bundle_size_or_type");
  auto canonical = validate_bundle(carried);
  if (!canonical) return fail("bundle_shape");
  // The canonical bytes are parsed, not the carried ones, because they are what lands in the file
  // and what the reader will meet later.
  auto value = base::parse_strict_value(*canonical);
  if (!value) {
    wipe(*canonical);
    return fail("bundle_shape");
  }
  // `registration_accepted`: the reader must take it too; the secret it produces is wiped at once.
  bool accepted = parse_app_registration(*value).has_value();
  wipe_secret_in(*value);
  if (!accepted) {
    wipe(*canonical);
    return fail("bundle_shape");
  }
  return canonical;
}

// Runs the installation with the registration built into the program and the system clock; the
// overload below takes both as arguments.
Result<InstallOutcome> install_carried_registration(std::string_view folder) {
  return install_carried_registration(folder, carried_registration(), base::system_clock());
}

// An existing entry at the registration name ends the work before the carried text is even looked
// at, so an invalid carried text goes unreported in that case. Only then come validation, the
// sweep of old temporaries and the publication. All file work goes through the one folder
// descriptor opened here, so renaming the folder meanwhile cannot redirect it.
Result<InstallOutcome> install_carried_registration(std::string_view folder, std::string_view carried,
                                                    const base::Clock& clock) {
  const std::uint32_t euid = base::effective_uid();
  // A zero byte would cut the path short in the C string passed to open, which would then open a
  // different folder.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos) {
    return bundle_refused("path");
  }
  std::string folder_path(folder);
  // O_NOFOLLOW refuses a link only at the last component of the path; links further up are still
  // followed.
  int raw_dir = ::open(folder_path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (raw_dir < 0) return bundle_refused("folder");
  base::UniqueFd dir(raw_dir);
  auto dir_id = base::identity_of(dir.get());
  // One comparison tests type and privacy: the mask keeps the file type and the group and other
  // bits, so a 0700 directory leaves exactly S_IFDIR, while 0750 leaves 050 besides and fails.
  if (!dir_id || (dir_id->mode & (S_IFMT | 077)) != S_IFDIR || dir_id->owner_uid != euid) {
    return bundle_refused("folder");
  }

  if (auto existing = base::open_file_at(dir.get(), kRegistrationFileName); existing) {
    // A published file with a second link is the trace of a crash between publishing and removing the
    // temporary name: that temporary goes.
    auto id = base::identity_of(existing->get());
    if (id && id->is_regular() && id->owner_uid == euid && id->links == 2) {
      sweep_provision_temps(dir.get(), id->key(), clock);
    }
    return InstallOutcome::AlreadyPresent;
  } else if (existing.error().kind != base::FsFailure::NotFound) {
    // A link or anything else at the name is judged by the reader later.
    return InstallOutcome::AlreadyPresent;
  }

  auto canonical = validate_carried_registration(carried);
  if (!canonical) return bundle_refused(canonical.error());
  if (!*canonical) return InstallOutcome::NothingToInstall;
  SecretText bytes(std::move(**canonical));

  // With no identity given, only the age rule applies, so a temporary that another process has
  // just created survives.
  sweep_provision_temps(dir.get(), std::nullopt, clock);

  // Written, made 0600, synced and read back before the exclusive rename; the placed file is checked
  // before the folder is synced, whose own failure changes nothing.
  std::optional<Result<InstallOutcome>> settled;
  // The mode is set right after writing because the check demands 0600 and would otherwise depend
  // on the mode the file was created with. After the rename, the verdict of placed_outcome is kept
  // in settled, since the callback itself can only answer yes or no. The lambdas refer to locals
  // of this function, so the publication must not be used after it returns.
  const base::Publication how{
      .check = [&](const base::StagedFile& staged) { return temp_holds_exactly(staged.fd(), bytes.value()); },
      .after =
          [&](base::PublishStep done, const base::StagedFile& staged) {
            if (done == base::PublishStep::write) return base::set_mode(staged.fd(), 0600).has_value();
            if (done != base::PublishStep::place) return true;
            settled = placed_outcome(dir.get(), staged.key(), bytes.value().size());
            return *settled == InstallOutcome::Installed;
          },
      .exclusive = true};
  auto placed = base::publish_file(dir.get(), kRegistrationFileName, bytes.value(), provision_temp_rule(clock), how);
  if (placed) return InstallOutcome::Installed;
  // Translates the step that failed into the outcome for the caller.
  switch (placed.error().step) {
    case base::PublishStep::create: return bundle_refused(placed.error().unread ? "temp_stat" : "temp_create");
    case base::PublishStep::write:
    case base::PublishStep::sync:
    case base::PublishStep::check: return bundle_refused("temp_write");
    case base::PublishStep::place:
      // A verdict exists only when the callback ran after the rename, and it is more exact than
      // the step alone, so it goes first. Without one, the placing itself failed and the file
      // system error decides.
      if (settled) return *settled;
      // Another process published first: its file stays.
      if (placed.error().error.kind == base::FsFailure::Exists) return InstallOutcome::AlreadyPresent;
      return bundle_refused("publish");
    case base::PublishStep::sync_folder: return InstallOutcome::Installed;
  }
  // Reached only if the step is none of the values listed above.
  return bundle_refused("publish");
}

// Looser than the check of carried text: unknown members and members such as project_id or
// redirect_uris are not examined, so a file the user downloaded may hold more. The client id is
// required; the secret and both endpoints are optional but must be valid when present.
Result<AppRegistration> parse_app_registration(const base::Json& value) {
  if (!value.is_object() || value.contains("web")) return fail(kRegistrationInvalid);
  auto installed_it = value.find("installed");
  if (installed_it == value.end() || !installed_it->is_object()) return fail(kRegistrationInvalid);
  const base::Json& installed = *installed_it;

  AppRegistration registration;
  if (auto secret = installed.find("client_secret"); secret != installed.end()) {
    if (!secret->is_string()) return fail(kRegistrationInvalid);
    registration.client_secret.emplace(secret->get<std::string>());
  }
  auto id = installed.find("client_id");
  if (id == installed.end() || !id->is_string() || !client_id_shape_ok(id->get_ref<const std::string&>())) {
    return fail(kRegistrationInvalid);
  }
  // A missing secret is accepted, an empty one is not, since the text rule needs at least one
  // byte.
  if (registration.client_secret && !is_printable_text(registration.client_secret->value())) {
    return fail(kRegistrationInvalid);
  }
  if (auto auth = installed.find("auth_uri"); auth != installed.end()) {
    if (!auth->is_string() || !is_authorization_endpoint(auth->get_ref<const std::string&>())) {
      return fail(kRegistrationInvalid);
    }
  }
  if (auto token = installed.find("token_uri"); token != installed.end()) {
    if (!token->is_string() || token->get_ref<const std::string&>() != kTokenEndpoint) {
      return fail(kRegistrationInvalid);
    }
  }
  registration.client_id = id->get<std::string>();
  return registration;
}

// Failures keep separate messages: no file, a file that cannot be looked up, a refused read, text
// that is not valid JSON, and a registration that does not fit.
Result<AppRegistration> load_app_registration(std::string_view folder) {
  std::string path = (std::filesystem::path(std::string(folder)) / kRegistrationFileName).string();
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still counts as present and
  // goes on to the private read.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(kRegistrationNotConfigured);
    return fail(kRegistrationUncheckable);
  }
  auto bytes = read_private_bytes(path, kRegistrationMaxBytes);
  if (!bytes) return propagate(bytes);
  SecretText held(std::move(*bytes));
  auto value = base::parse_strict_value(held.value());
  if (!value) return fail(kRegistrationNeedsReview);
  auto registration = parse_app_registration(*value);
  // Runs before the result is returned, so the secret in the tree is wiped after a refusal as
  // well; an accepted registration has its own copy.
  wipe_secret_in(*value);
  return registration;
}

Result<PrivateFileRead> read_registration_file(std::string_view folder) {
  std::string path = (std::filesystem::path(std::string(folder)) / kRegistrationFileName).string();
  auto read = read_private_file(path, kRegistrationMaxBytes);
  if (!read) {
    struct stat st {};
    // Asked only after the read has failed, to replace its error with the message for a missing
    // file; for other causes the read's own error stands.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return fail(kRegistrationNotConfigured);
  }
  return read;
}

// Loads the registration in full and drops it again, so READY means it was readable and acceptable
// at that moment, not merely present.
RegistrationState registration_state(std::string_view folder) {
  auto registration = load_app_registration(folder);
  if (registration) return {"READY", std::nullopt};
  std::string path = (std::filesystem::path(std::string(folder)) / kRegistrationFileName).string();
  struct stat st {};
  // Separates a file that is there but was refused, reported as CONFIGURATION_HELD, from one that
  // is not; either way the loader's message goes along.
  bool present = ::stat(path.c_str(), &st) == 0;
  return {present ? "CONFIGURATION_HELD" : "NOT_CONFIGURED", registration.error()};
}

}  // namespace tolva::gmail
