/*
 * Loads, checks and replaces a single JSON document in a private folder, working through a held
 * folder descriptor. A FamilyLock comes first; reading and writing take it as an argument, and
 * both confirm that the root path still leads to the locked folder. Stored bytes pass two gates,
 * the file's metadata and then the parsed content, and the migration check reuses the second gate
 * on text, without a lock. Failures are code strings, and some callers here branch on the text, so
 * renaming a code changes behaviour.
 */
#include "src/family/family_store.hpp"

#include <limits>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/file_lock.hpp"
#include "src/base/private_files.hpp"
#include "src/base/result.hpp"

namespace tolva::family {

namespace {

using base::FsFailure;
using base::UniqueFd;

constexpr std::string_view kTempPrefix = "family-write";
// Shared by default_family_document and checked_data, so a name added here is at once required of
// stored files: one written without that list is then refused as FAMILY_CORRUPT.
constexpr const char* kListKeys[] = {"accounts", "interests", "projects", "queue",  "products",
                                     "plugins",  "memories",  "events",   "mobile", "messages"};

// The rule shared by ".family.lock" and family.json: a private single-link regular file within the limit.
Status check_family_file(int fd) {
  auto id = base::identity_of(fd);
  if (!id) return fail("FAMILY_UNSAFE_FILE");
  // Mode 0600 gives 0600 & 077 = 0 and passes; 0640 gives 040 and is refused. A link count above
  // one means the same content can also be reached under a second name.
  if (!id->is_regular() || id->bytes > kFamilyFileLimit || (id->permissions() & 077) != 0 ||
      id->owner_uid != base::effective_uid() || id->links != 1) {
    return fail("FAMILY_UNSAFE_FILE");
  }
  return {};
}

// A failed open of a file in the root: absence is FAMILY_NOT_FOUND, anything else (a link in the file's
// place, no permission, ...) FAMILY_UNSAFE_FILE.
std::string file_open_code(const base::FsError& error) {
  if (error.kind == FsFailure::NulInName) return "FAMILY_PATH";
  return error.kind == FsFailure::NotFound ? "FAMILY_NOT_FOUND" : "FAMILY_UNSAFE_FILE";
}

Result<UniqueFd> open_family_file(int root_fd, std::string_view name) {
  auto fd = base::open_file_at(root_fd, name);
  if (!fd) return fail(file_open_code(fd.error()));
  return std::move(*fd);
}

// Opens ".family.lock" read-write, creating it 0600 when it is missing (another process creating it at
// the same moment is fine: the second open finds it).
Result<UniqueFd> open_lock_file(int root_fd) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto fd = base::open_file_rw_at(root_fd, kFamilyLockFile);
    if (fd) return std::move(*fd);
    if (fd.error().kind != FsFailure::NotFound) return fail(file_open_code(fd.error()));
    auto made = base::create_file_at(root_fd, kFamilyLockFile, 0600);
    if (made) return std::move(*made);
    if (made.error().kind != FsFailure::Exists) return fail(file_open_code(made.error()));
  }
  return fail("FAMILY_UNSAFE_FILE");
}

Result<base::FileKey> root_key(int fd) {
  auto id = base::identity_of(fd);
  if (!id) return fail("FAMILY_ROOT_UNAVAILABLE");
  return id->key();
}

// The last checks of a read, once the file is parsed, shared with the migration check: the seal and the
// shape of the lists.
Result<Json> checked_data(const Json& document, std::string_view binding) {
  const Json& owner = base::member_or_null(document, "owner");
  const Json& data = base::member_or_null(document, "data");
  // The type test stands before get_ref, so a missing or non-string owner ends in the error code.
  // Data sealed for another binding stops here too.
  if (!owner.is_string() || owner.get_ref<const std::string&>() != family_owner_digest(binding) ||
      !data.is_object()) {
    return fail("FAMILY_OWNER_OR_SCHEMA");
  }
  const Json& schema = base::member_or_null(data, "schema");
  if (!schema.is_string() || schema.get_ref<const std::string&>() != kFamilySchema ||
      !base::json_as_u64(base::member_or_null(data, "generation"))) {
    return fail("FAMILY_OWNER_OR_SCHEMA");
  }
  // The whole data object is copied and returned, so members without a check below, such as
  // mail_scope, reach the caller as stored.
  Json copy = data;
  for (const char* key : kListKeys) {
    const Json& list = base::member_or_null(copy, key);
    if (!list.is_array() || list.size() > kFamilyListLimit) return fail("FAMILY_CORRUPT");
    for (const Json& entry : list) {
      if (!entry.is_object()) return fail("FAMILY_CORRUPT");
    }
  }
  if (!base::member_or_null(copy, "policy").is_object()) return fail("FAMILY_CORRUPT");
  // Indexing by name relies on the loop above, which proved that interests is an array of objects;
  // on a missing key this operator would insert a null.
  for (const Json& interest : copy["interests"]) {
    if (!base::member_or_null(interest, "provenance").is_array()) return fail("FAMILY_CORRUPT");
  }
  return copy;
}

std::string encode_document(std::string_view binding, const Json& data) {
  return base::compact_json(Json{{"data", data}, {"owner", family_owner_digest(binding)}});
}

// The commit of a write: bytes, file sync, root check, rename, folder sync, root check. The temporary name
// is removed on any failure before the rename.
Status commit_family_write(const FamilyLock& lock, std::string_view bytes, const FamilyEnv& env) {
  const base::TempNameRule names{[&] { return family_temp_name(*env.random); }, is_family_temp_name};
  // The callback can answer only yes or no, so the code of a failed root check is kept out here
  // and returned when publishing stops at the check step.
  Status checked;
  const base::Publication how{.check = [&](const base::StagedFile&) {
    checked = check_family_root(lock);
    return checked.has_value();
  }};
  auto placed = base::publish_file(lock.root_fd(), kFamilyFile, bytes, names, how);
  if (!placed) {
    if (placed.error().step == base::PublishStep::create) return fail(file_open_code(placed.error().error));
    if (placed.error().step == base::PublishStep::check) return checked;
    return fail("FAMILY_WRITE");
  }
  return check_family_root(lock);
}

}  // namespace

std::string family_temp_name(base::RandomSource& random) { return base::new_id(kTempPrefix, random); }

bool is_family_temp_name(std::string_view name) { return base::is_new_id(name, kTempPrefix); }

base::Guarded<std::monostate>& family_mutex() {
  static base::Guarded<std::monostate> mutex;
  return mutex;
}

std::string family_owner_digest(std::string_view binding) {
  std::string text = "BRASK.TOLVA/family/v1";
  // The NUL keeps label and binding apart: without it, a label ending in v1 with binding 2x would
  // hash like one ending in v12 with binding x.
  text.push_back('\0');
  text.append(binding);
  return base::digest(text);
}

Json default_family_document() {
  Json data = Json::object();
  data["schema"] = kFamilySchema;
  data["generation"] = std::uint64_t{0};
  for (const char* key : kListKeys) data[key] = Json::array();
  data["policy"] = Json{{"auto_reply", false},     {"auto_junk", false},       {"auto_memory", true},
                        {"calendar_sync", false},  {"mobile_sync", false},     {"reply_template", ""},
                        {"blacklist", Json::array()}};
  data["mail_scope"] = nullptr;
  data["mail_observed_at"] = nullptr;
  return data;
}

Result<UniqueFd> open_family_root(const std::filesystem::path& root) {
  auto folder = base::open_dir_path(root.native());
  if (!folder) {
    if (folder.error().error.kind == FsFailure::InvalidPath) return fail("FAMILY_PATH");
    return fail(folder.error().at_root ? "FAMILY_ROOT_UNAVAILABLE" : "FAMILY_UNSAFE_ROOT");
  }
  auto id = base::identity_of(folder->get());
  if (!id) return fail("FAMILY_ROOT_UNAVAILABLE");
  if (!id->is_directory() || (id->permissions() & 077) != 0 || id->owner_uid != base::effective_uid()) {
    return fail("FAMILY_UNSAFE_ROOT");
  }
  return std::move(*folder);
}

Status check_family_root(const FamilyLock& lock) {
  // A held descriptor keeps pointing at its folder even after that folder is renamed or replaced,
  // so the path is opened afresh and the two keys are compared. Otherwise a write could land in a
  // folder the path no longer reaches.
  auto held = root_key(lock.root_fd());
  if (!held) return propagate(held);
  auto fresh = open_family_root(lock.root());
  if (!fresh) return propagate(fresh);
  auto now = root_key(fresh->get());
  if (!now) return propagate(now);
  if (!(*held == *now)) return fail("FAMILY_ROOT_CHANGED");
  return {};
}

Result<FamilyLock> lock_family_store(const std::filesystem::path& root, const FamilyEnv& env) {
  auto root_fd = open_family_root(root);
  if (!root_fd) return propagate(root_fd);
  auto lock_fd = open_lock_file(root_fd->get());
  if (!lock_fd) return propagate(lock_fd);
  if (!base::identity_of(lock_fd->get())) return fail("FAMILY_LOCK");
  if (auto ok = check_family_file(lock_fd->get()); !ok) return propagate(ok);
  if (!base::lock_exclusive_with_wait(lock_fd->get(), *env.clock, env.lock_wait)) return fail("FAMILY_LOCK");
  FamilyLock lock(root, std::move(*root_fd), std::move(*lock_fd));
  // Waiting for the lock can take up to env.lock_wait, time enough for the folder to be swapped.
  // On failure the local lock object goes out of scope and closes both descriptors.
  if (auto ok = check_family_root(lock); !ok) return propagate(ok);
  // A write holds the lock while its temporary file exists: every one found now is a leftover.
  base::remove_stale_temporaries(lock.root_fd(), is_family_temp_name);
  return lock;
}

Result<Json> read_family_document(const FamilyLock& lock, std::string_view binding) {
  if (auto ok = check_family_root(lock); !ok) return propagate(ok);
  auto fd = open_family_file(lock.root_fd(), kFamilyFile);
  if (!fd) {
    if (fd.error() == "FAMILY_NOT_FOUND") return default_family_document();
    return propagate(fd);
  }
  if (!base::identity_of(fd->get())) return fail("FAMILY_READ");
  if (auto ok = check_family_file(fd->get()); !ok) return propagate(ok);
  // The size was checked above, but the file can grow between the two calls, so the read has its
  // own bound.
  auto bytes = base::read_within(fd->get(), kFamilyFileLimit);
  if (!bytes) return fail(base::is_too_large(bytes.error()) ? "FAMILY_LIMIT" : "FAMILY_READ");
  fd->reset();
  auto document = base::parse_general_json(*bytes);
  if (!document) return fail("FAMILY_CORRUPT");
  return checked_data(*document, binding);
}

Result<Json> write_family_document(const FamilyLock& lock, std::string_view binding, Json& data,
                                   const FamilyEnv& env) {
  const auto generation = base::json_as_u64(base::member_or_null(data, "generation"));
  // The largest 64-bit value is refused because adding one would wrap to 0 and make the newest
  // document look like the oldest.
  if (!generation || *generation == std::numeric_limits<std::uint64_t>::max()) return fail("FAMILY_GENERATION");
  // The caller's object is changed before anything is stored and stays raised if a later step
  // fails: 7 becomes 8, and a second call with the same object would give 9. After a failure, read
  // the document again.
  data["generation"] = *generation + 1;

  if (auto ok = check_family_root(lock); !ok) return propagate(ok);
  // The file about to be replaced must meet the same rules as one being read, so an odd file in
  // its place stops the write and is left as it is.
  if (auto current = open_family_file(lock.root_fd(), kFamilyFile); current) {
    if (!base::identity_of(current->get())) return fail("FAMILY_WRITE");
    if (auto ok = check_family_file(current->get()); !ok) return propagate(ok);
  } else if (current.error() != "FAMILY_NOT_FOUND") {
    return propagate(current);
  }

  const std::string bytes = encode_document(binding, data);
  if (bytes.size() > kFamilyFileLimit) return fail("FAMILY_LIMIT");
  if (auto ok = commit_family_write(lock, bytes, env); !ok) return propagate(ok);
  return Json{{"data", data}, {"ok", true}};
}

Result<std::string> validate_family_document(std::string_view bytes, std::string_view source_binding,
                                             std::string_view destination_binding) {
  if (bytes.size() > kFamilyFileLimit) return fail("FAMILY_LIMIT");
  auto document = base::parse_general_json(bytes);
  if (!document) return fail("FAMILY_CORRUPT");
  // The seal is checked under the source binding before a new one is made; without this, text of
  // any owner would come out sealed for the destination.
  auto data = checked_data(*document, source_binding);
  if (!data) return propagate(data);
  return encode_document(destination_binding, base::member_or_null(*document, "data"));
}

}  // namespace tolva::family
