/*
 * Keeps one JSON document per store in a private folder, and refuses to go on whenever the folder,
 * the lock file or the document file is not the one expected. Control starts at open_store_root,
 * whose StoreRoot carries the spec and both descriptors into all later calls. A read unwraps the
 * envelope into a document plus a stamp; a write takes that stamp back and checks it twice, before
 * staging the new file and again just before the rename. The rest are the filesystem checks these
 * share, and thin wrappers for the two stores.
 */
#include "src/local_stores/store_envelope.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/fs_seam.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"

namespace tolva::local_stores {
namespace {

using base::UniqueFd;

constexpr std::string_view kEnvelopeChecksum = "checksum";
constexpr std::string_view kEnvelopeData = "data";
constexpr std::string_view kEnvelopeMachineId = "machine_id";
constexpr std::string_view kEnvelopeSchema = "schema";
constexpr std::string_view kTempLead = ".tmp-";

// Returns the unexpected itself, so one call serves both Result and Status. For kProfileStore,
// "STORE_BUSY" becomes "LOCAL_PROFILE_STORE_BUSY"; callers that test for a code must compare the
// prefixed text.
std::unexpected<std::string> code(const StoreSpec& spec, std::string_view name) {
  std::string text(spec.code_prefix);
  text += name;
  return std::unexpected(std::move(text));
}

// c_str() would end at the NUL, so "a\0b" would open "a" instead of being refused.
bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// Asks the descriptor and not the path, so the answer is about the file already open even if its
// name has since moved. Callers choose the code for a nullopt.
std::optional<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// The mode must be exactly 0700: 0755 is refused, and so is 0500. Bits above 0777 are not looked
// at.
bool private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid();
}

// The link count of 1 refuses a file that has a second name, and also one unlinked while open,
// whose count is 0.
bool private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600 && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

StoreStamp stamp_of(const struct stat& st) {
  StoreStamp stamp;
  stamp.present = true;
  stamp.file = base::FileGeneration::of(st);
  // Keeps the low 32 bits and extends their sign: 0x80000001 becomes 0xFFFFFFFF80000001. Both
  // sides of a stamp comparison come through here, so a stamp built any other way might not match
  // for such a device.
  stamp.file.device = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(st.st_dev)});
  return stamp;
}

// `open_store_base`: every component opened below the previous one without following a link; the last
// must be a 0700 folder of the effective user.
Result<UniqueFd> open_store_base(const StoreSpec& spec, std::string_view path) {
  if (path.empty() || path.front() != '/') return code(spec, "PATH_REQUIRED");
  auto current = base::open_dir_path(path);
  if (!current) {
    if (current.error().error.kind == base::FsFailure::InvalidPath) return code(spec, "PATH_INVALID");
    return code(spec, current.error().at_root ? "ROOT_UNAVAILABLE" : "UNSAFE_ROOT");
  }
  auto st = stat_of(current->get());
  if (!st) return code(spec, "ROOT_UNAVAILABLE");
  if (!private_directory(*st)) return code(spec, "UNSAFE_ROOT");
  return std::move(*current);
}

// The code of a failed exclusive creation of a store file, as open_store_file answers it.
std::string_view created_code(const StoreSpec& spec, base::FsFailure failure) {
  // Has to agree with the errno cases in open_store_file. Exists gets its own code for the
  // onboarding store alone; for the profile store it falls through to UNSAFE_FILE.
  if (failure == base::FsFailure::NotFound) return "NOT_FOUND";
  if (failure == base::FsFailure::Exists && spec.exclusive_lock_create) return "ALREADY_EXISTS";
  return "UNSAFE_FILE";
}

// The store's own names for the steps of a publication, in PublishStep's order.
constexpr WriteStep kWriteSteps[] = {WriteStep::created, WriteStep::written, WriteStep::synced,
                                     WriteStep::proved,  WriteStep::renamed, WriteStep::committed};

// `open_store_file`: a store file opened without following a link, never blocking on a special file, and
// accepted only as a private regular single-link file of the effective user.
Result<UniqueFd> open_store_file(const StoreSpec& spec, int dir, std::string_view name, int flags) {
  if (has_nul(name)) return code(spec, "PATH_INVALID");
  std::string c_name(name);
  // A creating open changes the disk: it goes through the seam, as the other writers' do.
  const int injected = (flags & O_CREAT) != 0 ? base::fs_seam_enter(base::FsCall::open) : 0;
  // With an injected error the open is not tried, so nothing appears on disk. The 0600 counts only
  // when O_CREAT makes the file, and a link as last component fails here and ends as UNSAFE_FILE.
  UniqueFd fd(injected != 0 ? -1 : ::openat(dir, c_name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    int error = injected != 0 ? injected : errno;
    if (error == ENOENT) return code(spec, "NOT_FOUND");
    if (error == EEXIST && (flags & O_EXCL) != 0 && spec.exclusive_lock_create) {
      return code(spec, "ALREADY_EXISTS");
    }
    return code(spec, "UNSAFE_FILE");
  }
  // A file this call created gets exactly 0600 whatever the umask.
  if ((flags & O_EXCL) != 0 && !base::set_mode(fd.get(), 0600)) return code(spec, "UNSAFE_FILE");
  auto st = stat_of(fd.get());
  if (!st) return code(spec, "FILE_UNAVAILABLE");
  if (!private_file(*st)) return code(spec, "UNSAFE_FILE");
  return fd;
}

// Both ways end with a read-write descriptor on a file that passed private_file; no lock is taken
// yet.
Result<UniqueFd> open_lock_file(const StoreSpec& spec, int root) {
  if (!spec.exclusive_lock_create) return open_store_file(spec, root, spec.lock_name, O_RDWR | O_CREAT);
  auto created = open_store_file(spec, root, spec.lock_name, O_RDWR | O_CREAT | O_EXCL);
  // Only a clash leads to the second open; success and every other failure are answered as they
  // are.
  if (created || created.error() != std::string(spec.code_prefix) + "ALREADY_EXISTS") return created;
  // Without O_CREAT, a lock file removed since the clash gives NOT_FOUND and is not created again.
  return open_store_file(spec, root, spec.lock_name, O_RDWR);
}

// Polls instead of blocking in flock, so that the wait has an end. The lock belongs to the open
// file and goes when that descriptor is closed, which is why the StoreRoot has to keep it.
Status take_lock(const StoreSpec& spec, int lock, const base::Clock& clock) {
  const auto deadline = clock.monotonic_now() + kStoreLockWait;
  for (;;) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) return {};
    // The deadline is looked at after a failed try, so at least one try is made. An errno other
    // than EWOULDBLOCK gives STORE_BUSY at once, without waiting.
    if (errno != EWOULDBLOCK || clock.monotonic_now() >= deadline) return code(spec, "STORE_BUSY");
    clock.sleep_for(kStoreLockPause);
  }
}

// The text "SYNC" has no store prefix: the caller puts its own code in its place.
Status sync(int fd) {
  if (auto synced = base::sync_fd(fd); !synced) return fail("SYNC");
  return {};
}

// `check_store_unchanged`: the document file still has the expected stamp (or is still absent).
Status check_store_unchanged(const StoreRoot& root, const StoreStamp& expected) {
  const StoreSpec& spec = root.spec();
  auto fd = open_store_file(spec, root.fd(), spec.document_name, O_RDONLY);
  if (!fd) {
    // Absence is an ordinary answer here: it matches an absent stamp and contradicts a present
    // one.
    if (fd.error() == std::string(spec.code_prefix) + "NOT_FOUND") {
      if (!expected.present) return {};
      return code(spec, "FILE_CHANGED");
    }
    return propagate(fd);
  }
  auto st = stat_of(fd->get());
  if (!st) return code(spec, "FILE_UNAVAILABLE");
  // An absent stamp holds a default generation, so presence is tested first: a file that appeared
  // since the read is a change whatever its values.
  if (!expected.present || !stamp_of(*st).same_file(expected)) return code(spec, "FILE_CHANGED");
  return {};
}

// The encoded envelope; ENCODE_FAILED for a value that has no JSON text (a non-finite number, a text that
// is not UTF-8).
Result<std::string> encode_envelope(const StoreSpec& spec, std::string_view machine_id, const Json& data) {
  Json envelope = Json::object();
  // The checksum covers the domain, the machine id and the data, but not the schema text, which a
  // read compares separately.
  envelope[std::string(kEnvelopeChecksum)] = envelope_checksum(spec, machine_id, data);
  envelope[std::string(kEnvelopeData)] = data;
  envelope[std::string(kEnvelopeMachineId)] = std::string(machine_id);
  envelope[std::string(kEnvelopeSchema)] = std::string(spec.schema);
  // Called only for its refusal; the bytes returned come from compact_json.
  if (!base::canonical_json(envelope)) return code(spec, "ENCODE_FAILED");
  return base::compact_json(envelope);
}

}  // namespace

// The schema and checksum domain are part of the stored format: changing either makes existing
// files fail with STORE_BINDING_INVALID. The folder, lock and document names decide where existing
// data is found.
const StoreSpec kOnboardingStore = {
    .root_name = "onboarding-v1",
    .lock_name = ".onboarding.lock",
    .document_name = "preferences.json",
    .schema = "brask.tolva.onboarding-store.v1",
    .checksum_domain = "brask.tolva.onboarding.storage.v1",
    .limit = 2'097'152,
    .temp_prefix = "onboarding",
    .code_prefix = "ONBOARDING_",
    .exclusive_lock_create = true,
};

const StoreSpec kProfileStore = {
    .root_name = "local-profile-v1",
    .lock_name = ".profile.lock",
    .document_name = "profile.json",
    .schema = "brask.tolva.local-profile-store.v1",
    .checksum_domain = "brask.tolva.local-profile.storage.v1",
    .limit = 4'194'304,
    .temp_prefix = "local-profile",
    .code_prefix = "LOCAL_PROFILE_",
    .exclusive_lock_create = false,
};

std::string store_temp_name(const StoreSpec& spec, base::RandomSource& random) {
  return std::string(kTempLead) + base::new_id(spec.temp_prefix, random);
}

// Has to accept whatever store_temp_name makes, or leftovers stay in the folder. The spec's own
// prefix is part of the test, and the lead is checked first, so substr never starts past the end
// of a short name.
bool is_store_temp_name(const StoreSpec& spec, std::string_view name) {
  return name.starts_with(kTempLead) && base::is_new_id(name.substr(kTempLead.size()), spec.temp_prefix);
}

// The domain gives the same data a different checksum in each store, and the machine id makes data
// moved under another id fail the comparison.
std::string envelope_checksum(const StoreSpec& spec, std::string_view machine_id, const Json& data) {
  return base::json_digest(Json::array({std::string(spec.checksum_domain), std::string(machine_id), data}));
}

Status check_object_keys(const Json& value, std::initializer_list<std::string_view> allowed, bool exact,
                         std::string_view code_prefix) {
  std::string prefix(code_prefix);
  if (!value.is_object()) return fail(prefix + "OBJECT_REQUIRED");
  for (const auto& [key, member] : value.items()) {
    (void)member;
    bool listed = false;
    for (std::string_view name : allowed) listed = listed || key == name;
    if (!listed) return fail(prefix + "UNKNOWN_OR_MISSING_FIELD");
  }
  // The first loop finds extra keys, this one missing keys. With allowed {a, b}, the value {a}
  // passes the first loop and is refused here for b; without `exact` it is accepted, as is an
  // empty object.
  if (exact) {
    for (std::string_view name : allowed) {
      if (!value.contains(std::string(name))) return fail(prefix + "UNKNOWN_OR_MISSING_FIELD");
    }
  }
  return {};
}

// The order matters: the folder is proved private before a lock file is created in it, the lock is
// held before the root is verified, and leftovers are removed only after both. An early return
// closes the descriptors opened so far, and the lock with them.
Result<StoreRoot> open_store_root(const StoreSpec& spec, std::string_view base_path, const base::Clock& clock) {
  auto base_dir = open_store_base(spec, base_path);
  if (!base_dir) return propagate(base_dir);
  const std::string root_name(spec.root_name);
  const int injected = base::fs_seam_enter(base::FsCall::mkdir);
  if (injected == 0 && ::mkdirat(base_dir->get(), root_name.c_str(), 0700) == 0) {
    // Only a folder created just now needs its parent synced, so that its entry outlasts a crash.
    if (!sync(base_dir->get())) return code(spec, "ROOT_SYNC_FAILED");
  } else if ((injected != 0 ? injected : errno) != EEXIST) {
    return code(spec, "ROOT_CREATE_FAILED");
  }
  // EEXIST does not say what exists: these flags refuse a link or a plain file under that name.
  UniqueFd root(::openat(base_dir->get(), root_name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!root) return code(spec, "UNSAFE_ROOT");
  auto st = stat_of(root.get());
  if (!st) return code(spec, "ROOT_UNAVAILABLE");
  // Needed for a new folder too, since the umask may have taken bits from the 0700 given to
  // mkdirat.
  if (!private_directory(*st)) return code(spec, "UNSAFE_ROOT");
  auto lock = open_lock_file(spec, root.get());
  if (!lock) return propagate(lock);
  if (auto locked = take_lock(spec, lock->get(), clock); !locked) return propagate(locked);

  std::string path(base_path);
  // The base "/a" gives "/a/onboarding-v1", and "/" gets no second slash. back() needs a non-empty
  // path, which open_store_base has already ensured.
  if (path.back() != '/') path += '/';
  path += root_name;
  StoreRoot held(spec, std::move(path), std::move(root), std::move(*lock));
  // While take_lock waited, the folder or the lock file may have been replaced; a lock on a file
  // no longer found by name would keep nobody out.
  if (auto verified = verify_store_root(held); !verified) return propagate(verified);
  // A write holds the lock while its temporary file exists: every one found now was left by a writer
  // stopped before its rename.
  base::remove_stale_temporaries(held.fd(), [&spec](std::string_view name) { return is_store_temp_name(spec, name); });
  return held;
}

Status verify_store_root(const StoreRoot& root) {
  const StoreSpec& spec = root.spec();
  auto held = stat_of(root.fd());
  if (!held) return code(spec, "ROOT_UNAVAILABLE");
  // Walks the path again from "/", so a folder renamed away or replaced shows up as another key
  // than that of the held descriptor.
  auto fresh = open_store_base(spec, root.path());
  if (!fresh) return propagate(fresh);
  auto fresh_st = stat_of(fresh->get());
  if (!fresh_st) return code(spec, "ROOT_UNAVAILABLE");
  fresh->reset();
  if (base::FileKey::of(*fresh_st) != base::FileKey::of(*held)) return code(spec, "ROOT_CHANGED");
  if (!private_directory(*held)) return code(spec, "UNSAFE_ROOT");

  auto named_lock = open_store_file(spec, root.fd(), spec.lock_name, O_RDONLY);
  if (!named_lock) return propagate(named_lock);
  auto named_st = stat_of(named_lock->get());
  if (!named_st) return code(spec, "LOCK_UNAVAILABLE");
  // Closing this second descriptor leaves the lock held: flock belongs to the open file
  // description made by the first open, not to the process.
  named_lock->reset();
  auto held_lock = stat_of(root.lock_fd());
  if (!held_lock) return code(spec, "LOCK_UNAVAILABLE");
  if (!private_file(*held_lock)) return code(spec, "UNSAFE_FILE");
  // Two different lock files would let two processes each hold "the" lock at once.
  if (base::FileKey::of(*named_st) != base::FileKey::of(*held_lock)) return code(spec, "LOCK_CHANGED");
  return {};
}

Result<StoreRead> read_store_document(const StoreRoot& root, std::string_view machine_id,
                                      const StoreDocumentRules& rules) {
  const StoreSpec& spec = root.spec();
  if (auto verified = verify_store_root(root); !verified) return propagate(verified);
  auto fd = open_store_file(spec, root.fd(), spec.document_name, O_RDONLY);
  if (!fd) {
    if (fd.error() == std::string(spec.code_prefix) + "NOT_FOUND") {
      // Without a default_document rule the data is JSON null. The absent stamp, handed to a
      // write, demands that there is still no file.
      return StoreRead{rules.default_document ? rules.default_document() : Json(), StoreStamp{}};
    }
    return propagate(fd);
  }
  auto before = stat_of(fd->get());
  if (!before) return code(spec, "FILE_UNAVAILABLE");
  if (before->st_size < 0 || static_cast<std::uint64_t>(before->st_size) > spec.limit) {
    return code(spec, "STORE_LIMIT");
  }
  const StoreStamp stamp = stamp_of(*before);
  auto bytes = base::read_within(fd->get(), spec.limit);
  // The size was within the limit a moment ago, so too many bytes now means that the file grew
  // during the read.
  if (!bytes) return code(spec, base::is_too_large(bytes.error()) ? "FILE_CHANGED" : "READ_FAILED");
  auto after = stat_of(fd->get());
  if (!after) return code(spec, "FILE_UNAVAILABLE");
  // Equal stamps on both sides of the read tie the bytes to one generation, the one the caller
  // gets back.
  if (!stamp_of(*after).same_file(stamp)) return code(spec, "FILE_CHANGED");
  fd->reset();

  auto envelope = base::parse_strict_value(*bytes);
  if (!envelope) return code(spec, "STORE_CORRUPT");
  // Must come before the lookups below: operator[] on a missing key would insert a null instead of
  // failing.
  if (auto keys = check_object_keys(*envelope,
                                    {kEnvelopeSchema, kEnvelopeMachineId, kEnvelopeData, kEnvelopeChecksum},
                                    true, spec.code_prefix);
      !keys) {
    return propagate(keys);
  }
  const Json& schema = (*envelope)[std::string(kEnvelopeSchema)];
  const Json& machine = (*envelope)[std::string(kEnvelopeMachineId)];
  if (!schema.is_string() || schema.get_ref<const std::string&>() != spec.schema || !machine.is_string() ||
      machine.get_ref<const std::string&>() != machine_id) {
    return code(spec, "STORE_BINDING_INVALID");
  }
  const Json& data = (*envelope)[std::string(kEnvelopeData)];
  const Json& checksum = (*envelope)[std::string(kEnvelopeChecksum)];
  // Computed from the data as stored, before any upgrade, since the checksum was made over that
  // form.
  if (!checksum.is_string() || checksum.get_ref<const std::string&>() != envelope_checksum(spec, machine_id, data)) {
    return code(spec, "STORE_BINDING_INVALID");
  }
  Json document = data;
  // The upgraded form is not written back: the file keeps its old bytes, and the returned stamp
  // describes those, until the caller writes.
  if (rules.upgrade) {
    if (auto upgraded = rules.upgrade(document); !upgraded) return propagate(upgraded);
  }
  if (rules.check) {
    if (auto checked = rules.check(document); !checked) return propagate(checked);
  }
  // Proves that the root stayed in place during the read and the rules; otherwise the document is
  // not answered.
  if (auto verified = verify_store_root(root); !verified) return propagate(verified);
  return StoreRead{std::move(document), stamp};
}

Status write_store_document(const StoreRoot& root, std::string_view machine_id, const Json& data,
                            const StoreStamp& expected, base::RandomSource& random,
                            const WriteStepObserver& observe) {
  const StoreSpec& spec = root.spec();
  auto bytes = encode_envelope(spec, machine_id, data);
  if (!bytes) return propagate(bytes);
  // The same limit as for reading, so a document accepted here is not refused for its size later.
  // Up to this point the disk is untouched.
  if (bytes->size() > spec.limit) return code(spec, "STORE_LIMIT");
  if (auto verified = verify_store_root(root); !verified) return verified;
  // Refuses a stale stamp before a temporary file is made; the check below repeats this after the
  // staging, which takes time.
  if (auto unchanged = check_store_unchanged(root, expected); !unchanged) return unchanged;

  const base::TempNameRule names{[&] { return store_temp_name(spec, random); },
                                 [&spec](std::string_view name) { return is_store_temp_name(spec, name); }};
  // publish_file learns only true or false from the check, so the precise failure is kept here and
  // answered by the `check` case below.
  Status checked;
  const base::Publication how{
      .check =
          [&](const base::StagedFile&) {
            checked = verify_store_root(root);
            if (checked) checked = check_store_unchanged(root, expected);
            return checked.has_value();
          },
      // A failure before the rename removes the temporary name; the steps done are told as they complete.
      .after = [&](base::PublishStep done, const base::StagedFile&) {
        // The step's number is the index into kWriteSteps, so a reordered or added PublishStep
        // needs the same change in that table.
        if (observe) observe(kWriteSteps[static_cast<std::size_t>(done)]);
        return true;
      }};
  auto placed = base::publish_file(root.fd(), spec.document_name, *bytes, names, how);
  if (!placed) {
    switch (placed.error().step) {
      case base::PublishStep::create: return code(spec, created_code(spec, placed.error().error.kind));
      case base::PublishStep::write: return code(spec, "WRITE_FAILED");
      case base::PublishStep::sync: return code(spec, "FILE_SYNC_FAILED");
      case base::PublishStep::check: return checked;
      case base::PublishStep::place: return code(spec, "REPLACE_FAILED");
      // The rename is already done: the new document is in place but may not outlast a crash. A
      // caller must read again and not assume the old document.
      case base::PublishStep::sync_folder: return code(spec, "COMMIT_UNCERTAIN");
    }
  }
  // A failure here also comes after the replacement, so an error from this function does not
  // always mean that the old document is still there.
  return verify_store_root(root);
}

Result<StoreRoot> open_onboarding_root(std::string_view base_path, const base::Clock& clock) {
  return open_store_root(kOnboardingStore, base_path, clock);
}

Result<StoreRead> read_preferences(const StoreRoot& root, std::string_view machine_id,
                                   const StoreDocumentRules& rules) {
  // The store is the one `root` was opened for, so the root has to come from open_onboarding_root;
  // the wrapper adds no check of its own.
  return read_store_document(root, machine_id, rules);
}

Status write_preferences(const StoreRoot& root, std::string_view machine_id, const Json& data,
                         const StoreStamp& expected) {
  return write_store_document(root, machine_id, data, expected);
}

Result<StoreRoot> open_profile_root(std::string_view base_path, const base::Clock& clock) {
  return open_store_root(kProfileStore, base_path, clock);
}

Result<StoreRead> read_profile_store(const StoreRoot& root, std::string_view machine_id,
                                     const StoreDocumentRules& rules) {
  return read_store_document(root, machine_id, rules);
}

Status commit_profile(const StoreRoot& root, std::string_view machine_id, const Json& data,
                      const StoreStamp& expected) {
  // Uses the system random source and no observer. `expected` has to be the stamp of the read that
  // `data` was derived from, or another writer's change could be overwritten unnoticed.
  return write_store_document(root, machine_id, data, expected);
}

}  // namespace tolva::local_stores
