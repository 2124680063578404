/*
 * Checks the records resource folder against a manifest and sets up a child that runs the very
 * files that were checked. A check validates the manifest, opens the root folder, refuses unlisted
 * entries, compares each listed file with its entry, and at the end opens the root again to see
 * that its path still leads through the same folders. Digests are kept in a store shared across
 * the process. verify_records_script also keeps the script and runtime descriptors open, and
 * start_verified_script lends them to the child's spec, so the VerifiedScript must outlive the
 * start of the child.
 */
#include "src/records/records_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "local_records_manifest.hpp"
#include "src/base/digest.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/base/utf8.hpp"

namespace tolva::records {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRuntimeFileLimit = 64ull * 1024 * 1024;
constexpr std::uint64_t kOtherFileLimit = 2ull * 1024 * 1024;
// Expected when an entry has no readable mode. Modes in the manifest are plain JSON numbers, so
// 0755 would be written there as 493.
constexpr std::uint64_t kDefaultMode = 420;  // 0644

// The code gets a fixed prefix: "RESOURCE_UNAVAILABLE" becomes "TWIN_TYPED_RESOURCE_UNAVAILABLE".
// The returned error converts to a Status as well as to a Result of another type.
std::unexpected<std::string> typed_fail(std::string_view code) {
  return std::unexpected("TWIN_TYPED_" + std::string(code));
}

std::uint64_t size_limit_for(std::string_view relative) {
  return relative.starts_with("vendor/python-runtime/") ? kRuntimeFileLimit : kOtherFileLimit;
}

// Owned by root or the effective user, and writable by nobody else.
bool held_by_owner(const base::FileIdentity& id) {
  // 022 covers the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
  return (id.owner_uid == 0 || id.owner_uid == base::effective_uid()) && (id.mode & 022) == 0;
}

// The folder itself ("") and every ancestor folder of every required path.
std::set<std::string> directory_set(const std::vector<std::string>& required) {
  std::set<std::string> folders{""};
  for (const auto& path : required) {
    // Cuts the path at each slash, so "a/b/c.py" adds "a" and "a/b" but not the file itself.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  return folders;
}

fs::path join_relative(const fs::path& root, std::string_view relative) {
  // Joining an empty path would add a trailing slash to the root, so the root is returned as it
  // is.
  return relative.empty() ? root : root / fs::path(std::string(relative));
}

struct FileExpectation {
  std::optional<std::uint64_t> bytes;
  std::uint64_t mode = kDefaultMode;
  std::string sha256;
};

// Never fails: a missing or mistyped field keeps its default. An absent byte count is not
// forgiven, though, because verify_listed_file refuses a file without one.
FileExpectation expectation_of(const base::Json& entry) {
  FileExpectation expected;
  if (!entry.is_object()) return expected;
  if (auto it = entry.find("bytes"); it != entry.end()) expected.bytes = base::json_as_u64(*it);
  if (auto it = entry.find("mode"); it != entry.end()) {
    if (auto mode = base::json_as_u64(*it)) expected.mode = *mode;
  }
  if (auto it = entry.find("sha256"); it != entry.end() && it->is_string()) {
    expected.sha256 = it->get<std::string>();
  }
  return expected;
}

Status check_folder(const fs::path& root, const std::string& relative, const std::set<std::string>& folders,
                    const std::set<std::string>& files) {
  // Looks at one folder and its direct entries without descending; check_resource_directory calls
  // it for each expected folder. It finds entries that should not be there. A listed file that is
  // missing only shows when verify_listed_file tries to open it.
  const fs::path folder = join_relative(root, relative);
  auto status = base::identity_of_path(folder.native());
  if (!status) return typed_fail("RESOURCE_UNAVAILABLE");
  if (!status->is_directory() || !held_by_owner(*status)) return typed_fail("RESOURCE_CUSTODY_INVALID");

  // The status above was read by path, so this separate open must itself refuse a link or anything
  // that is not a folder.
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return typed_fail("RESOURCE_UNAVAILABLE");
  const auto check_entry = [&](std::string_view name) -> Status {
    if (!base::is_valid_utf8(name)) return typed_fail("RESOURCE_EXTRA_ENTRY");
    // Spelled as in the manifest, relative to the root: "c.py" inside "a/b" becomes "a/b/c.py",
    // and at the root it stays "c.py".
    const std::string child = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    auto child_status = base::identity_at(fd.get(), name);
    if (!child_status) return typed_fail("RESOURCE_UNAVAILABLE");
    if (child_status->is_directory()) {
      // The kind must match as well as the name: a folder standing where the manifest lists a file
      // is refused.
      if (!folders.contains(child)) return typed_fail("RESOURCE_EXTRA_ENTRY");
    } else if (child_status->is_regular()) {
      if (!files.contains(child)) return typed_fail("RESOURCE_EXTRA_ENTRY");
    } else {
      // Links, devices, sockets and pipes have no place in the folder.
      return typed_fail("RESOURCE_EXTRA_ENTRY");
    }
    return {};
  };
  return base::check_names_at(fd.get(), check_entry, typed_fail("RESOURCE_UNAVAILABLE").error());
}

// Device and inode tell whether it is the same file; size and both times tell whether it was
// written to. The change time matters because a program can set the modification time back, but
// not the change time.
bool same_contents_identity(const base::FileIdentity& a, const base::FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modified == b.modified &&
         a.modified_ns == b.modified_ns && a.changed == b.changed && a.changed_ns == b.changed_ns;
}

// The folders of the resource tree, each opened once below the held root (never through a link), with the
// identities of every folder from "/" down to it.
class OpenedFolders {
 public:
  // Takes over the root's descriptor and stores it under "", which is where the recursion in open
  // ends.
  explicit OpenedFolders(ChannelPath root) {
    Folder top{std::move(root.fd), std::move(root.folders)};
    folders_.emplace("", std::move(top));
  }

  struct Folder {
    base::UniqueFd fd;
    std::vector<base::FileIdentity> chain;
  };

  // Opens the parent first and then the last name below the parent's descriptor, so "a/b" opens
  // "a" below the root and "b" below "a". Swapping a folder in the path after it was opened does
  // not redirect later opens.
  Result<const Folder*> open(const std::string& relative) {
    if (auto found = folders_.find(relative); found != folders_.end()) return &found->second;
    const auto slash = relative.rfind('/');
    const std::string parent_path = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    auto parent = open(parent_path);
    if (!parent) return propagate(parent);
    auto fd = base::open_dir_at((*parent)->fd.get(), name);
    if (!fd) return typed_fail("RESOURCE_UNAVAILABLE");
    auto identity = base::identity_of(fd->get());
    if (!identity) return typed_fail("RESOURCE_UNAVAILABLE");
    Folder folder{std::move(*fd), (*parent)->chain};
    folder.chain.push_back(*identity);
    // The pointer stays valid while more folders are added, because a std::map does not move its
    // elements.
    return &folders_.emplace(relative, std::move(folder)).first->second;
  }

 private:
  std::map<std::string, Folder> folders_;
};

// `root_depth`: how many components the path of the root has, so that the opened folder's chain from the
// root down is its last components.
Result<base::UniqueFd> verify_listed_file(const fs::path& root, std::size_t root_depth, const std::string& relative,
                          const FileExpectation& expected, OpenedFolders& opened,
                          base::KeptDigests<base::PinDigest>& kept) {
  // A path without a slash lies directly in the root, whose key is the empty string.
  const auto slash = relative.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);

  auto folder = opened.open(parent);
  if (!folder) return propagate(folder);
  auto file = base::open_file_at((*folder)->fd.get(), name);
  if (!file) return typed_fail("RESOURCE_UNAVAILABLE");
  // Read from the open descriptor, so it describes the file that is hashed below, whatever the
  // path names by then.
  auto before = base::identity_of(file->get());
  if (!before) return typed_fail("RESOURCE_UNAVAILABLE");

  const std::uint64_t limit = size_limit_for(relative);
  const bool owner_ok = before->owner_uid == 0 || before->owner_uid == base::effective_uid();
  // A second hard link would be another name through which the file could be changed, perhaps
  // outside this tree. The permissions must equal the expected ones; stricter ones are refused
  // too.
  if (!before->is_regular() || !owner_ok || before->links != 1 || before->permissions() != expected.mode ||
      before->bytes > limit) {
    return typed_fail("RESOURCE_CUSTODY_INVALID");
  }

  // A file (the large Python runtime above all) out of the user's reach is hashed again only when its
  // identity changed.
  const auto& folders = (*folder)->chain;
  // The range starts at the root itself. With a root three components deep and a file in "a/b",
  // the chain has five entries and indexes 2 to 4 are checked: the root, "a" and "b". The size
  // tests keep the start index within the chain.
  const bool folders_beyond_reach =
      root_depth >= 1 && folders.size() >= root_depth &&
      std::all_of(folders.begin() + static_cast<std::ptrdiff_t>(root_depth - 1), folders.end(),
                  base::beyond_user_reach);
  const int fd = file->get();
  auto digest = kept.digest((root / relative).string(), fd, *before, folders_beyond_reach,
                            [&]() -> Result<base::PinDigest> {
    // Hashed as it is read, through one buffer: the runtime is hashed at every check, and whole-file
    // buffers of its largest files cost more than the hashing.
    auto pinned = base::file_pin_digest(fd, static_cast<std::size_t>(limit + 1));
    if (!pinned) {
      return typed_fail(pinned.error() == "MODULE_PATH_UNAVAILABLE" ? "RESOURCE_UNAVAILABLE" : "RESOURCE_BYTES_CHANGED");
    }
    // A write during the hashing could leave a digest of mixed old and new bytes, so the identity
    // must be the same after the read as before it.
    auto after = base::identity_of(fd);
    if (!after) return typed_fail("RESOURCE_UNAVAILABLE");
    if (!same_contents_identity(*before, *after)) return typed_fail("RESOURCE_BYTES_CHANGED");
    // A Mach-O image's digest covers less than the whole file; its read did not.
    if (pinned->hashed_length > before->bytes) return typed_fail("RESOURCE_BYTES_CHANGED");
    return std::move(*pinned);
  });
  if (!digest) return propagate(digest);
  // The length compared is the one the digest covers, not the file size. An entry without a byte
  // count fails here.
  if (!expected.bytes || digest->hashed_length != *expected.bytes || digest->digest != expected.sha256) {
    return typed_fail("RESOURCE_BYTES_CHANGED");
  }
  // The descriptor that was hashed goes back to the caller, which can run that file without
  // opening its path again.
  return std::move(*file);
}

}  // namespace

const RecordsResourceManifest& compiled_records_manifest() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const RecordsResourceManifest manifest = [] {
    RecordsResourceManifest built;
    built.document = std::string(generated::kLocalRecordsManifest);
    for (std::string_view path : generated::kLocalRecordsRequiredPaths) built.required_paths.emplace_back(path);
    return built;
  }();
  return manifest;
}

Result<ChannelPath> open_channel_path(const fs::path& path) {
  auto chain = base::DirChain::open(path.native());
  if (!chain) {
    if (chain.error().kind == base::FsFailure::InvalidPath) return typed_fail("CHANNEL_PATH_INVALID");
    return typed_fail("RESOURCE_UNAVAILABLE");
  }
  ChannelPath opened;
  const auto& links = chain->links();
  // The first link is skipped. The keys and the identities are added together, so both lists have
  // the same length and match index by index.
  for (std::size_t i = 1; i < links.size(); ++i) {
    auto status = base::identity_of(links[i].fd.get());
    if (!status) return typed_fail("RESOURCE_UNAVAILABLE");
    opened.chain.push_back(links[i].key);
    opened.folders.push_back(*status);
  }
  // Keep only the last folder open; the chain of keys stands for the rest.
  opened.fd = base::UniqueFd(::fcntl(chain->fd(), F_DUPFD_CLOEXEC, 0));
  if (!opened.fd) return typed_fail("RESOURCE_UNAVAILABLE");
  return opened;
}

Status check_resource_directory(const fs::path& root, const RecordsResourceManifest& manifest) {
  const auto folders = directory_set(manifest.required_paths);
  const std::set<std::string> files(manifest.required_paths.begin(), manifest.required_paths.end());
  // The set is sorted, so every folder is listed after the folder that holds it.
  for (const auto& folder : folders) {
    if (auto ok = check_folder(root, folder, folders, files); !ok) return ok;
  }
  return {};
}

Status verify_records_resources(const fs::path& resources) {
  return verify_records_resources(resources, compiled_records_manifest());
}

namespace {

// The check itself; the descriptors of the files named in `held` (relative paths) are kept there.
Status verify_and_hold(const fs::path& resources, const RecordsResourceManifest& manifest,
                       base::KeptDigests<base::PinDigest>& kept, std::map<std::string, base::UniqueFd>& held) {
  auto document = base::parse_strict_value(manifest.document);
  if (!document || !document->is_object()) return typed_fail("RESOURCE_MANIFEST_INVALID");

  auto version = document->find("version");
  auto complete = document->find("complete");
  // Only version 1 with "complete" set to the boolean true goes on. The type is tested before the
  // value is taken, so a text or number there ends in this error.
  if (version == document->end() || base::json_as_u64(*version) != std::optional<std::uint64_t>(1) ||
      complete == document->end() || !complete->is_boolean() || !complete->get<bool>()) {
    return typed_fail("RECORDS_COMPONENT_UNAVAILABLE");
  }

  auto files = document->find("files");
  // Equal counts here and the presence of each required path below leave no room for an unlisted
  // extra: four entries for three distinct required paths fail on the count. The loop also ensures
  // that the later lookup by path finds its entry.
  if (files == document->end() || !files->is_object() || files->size() != manifest.required_paths.size()) {
    return typed_fail("RESOURCE_MANIFEST_INVALID");
  }
  for (const auto& path : manifest.required_paths) {
    if (!files->contains(path)) return typed_fail("RESOURCE_MANIFEST_INVALID");
  }

  const fs::path root = resources / "local-records";
  auto first = open_channel_path(root);
  if (!first) return propagate(first);
  // The keys and the depth must be taken before the root is moved into OpenedFolders; the keys are
  // compared again at the end.
  const std::vector<base::FileKey> chain = first->chain;
  const std::size_t root_depth = chain.size();
  OpenedFolders opened(std::move(*first));

  if (auto ok = check_resource_directory(root, manifest); !ok) return ok;

  for (const auto& path : manifest.required_paths) {
    auto file = verify_listed_file(root, root_depth, path, expectation_of((*files)[path]), opened, kept);
    if (!file) return propagate(file);
    // Only files whose path the caller entered in the map stay open; the other descriptors close
    // with each turn of the loop. A requested path that is not in the manifest keeps its empty
    // slot.
    if (auto slot = held.find(path); slot != held.end()) slot->second = std::move(*file);
  }

  // Walks the path again after all files were checked. If a folder on the way was replaced in the
  // meantime, its key differs and the whole check is refused.
  auto last = open_channel_path(root);
  if (!last) return propagate(last);
  if (last->chain != chain) return typed_fail("RESOURCE_ROOT_CHANGED");
  return {};
}

base::KeptDigests<base::PinDigest>& process_kept_digests() {
  static base::KeptDigests<base::PinDigest> kept;
  return kept;
}

}  // namespace

Status verify_records_resources(const fs::path& resources, const RecordsResourceManifest& manifest,
                                base::KeptDigests<base::PinDigest>& kept) {
  // An empty map asks for no descriptors, so each file is closed after its check.
  std::map<std::string, base::UniqueFd> none;
  return verify_and_hold(resources, manifest, kept, none);
}

Status verify_records_resources(const fs::path& resources, const RecordsResourceManifest& manifest) {
  return verify_records_resources(resources, manifest, process_kept_digests());
}

Result<VerifiedScript> verify_records_script(const fs::path& resources, const RecordsResourceManifest& manifest,
                                             std::string_view script, bool with_runtime) {
  // The constant is relative to the resource folder, but manifest paths are relative to
  // local-records, so the first 14 characters are dropped. The constant must begin with that
  // prefix.
  const std::string python_relative(kRecordsPythonPath.substr(std::string_view("local-records/").size()));
  std::map<std::string, base::UniqueFd> held;
  // Indexing creates an empty slot, and the slot is the request to keep that file's descriptor.
  if (with_runtime) held[python_relative];
  held[std::string(script)];
  if (auto ok = verify_and_hold(resources, manifest, process_kept_digests(), held); !ok) {
    return propagate(ok);
  }
  // The script must be a file of the manifest; a manifest without it has nothing to run.
  if (!held[std::string(script)]) return typed_fail("RESOURCE_MANIFEST_INVALID");
  // The caller brings its own interpreter, so the runtime's descriptor and path stay empty. The
  // folder has been verified in full all the same.
  if (!with_runtime) return VerifiedScript{{}, std::move(held[std::string(script)]), {}};
  if (!held[python_relative]) return typed_fail("PYTHON_UNAVAILABLE");
  auto python_path = resolve_records_python(resources);
  if (!python_path) return propagate(python_path);
  // The path that argv[0] names must still be the file that was checked; the runtime finds its library
  // from it.
  auto at_path = base::identity_of_path(python_path->native());
  auto held_python = base::identity_of(held[python_relative].get());
  if (!at_path || !held_python || !same_contents_identity(*at_path, *held_python)) {
    return typed_fail("RESOURCE_BYTES_CHANGED");
  }
  return VerifiedScript{std::move(held[python_relative]), std::move(held[std::string(script)]),
                        std::move(*python_path)};
}

// Puts the flags and the script in front of the arguments already in the spec: "--store X" becomes
// "-I -B /dev/fd/3 --store X". The script's own arguments must therefore be set before this call,
// and a second call would add the prefix twice.
void start_verified_script(const VerifiedScript& verified, const std::optional<fs::path>& interpreter,
                           const std::vector<std::string>& flags, base::ChildSpec& spec) {
  if (interpreter) {
    spec.program = interpreter->native();
  } else {
    spec.program = verified.python_path.native();
    spec.program_fd = verified.python.get();
  }
  // The descriptors are lent, not handed over: `verified` still owns and closes them. The
  // interpreter reads the script as descriptor 3, so a file put at the script's path after the
  // check is not run.
  spec.passed_fd = verified.script.get();
  std::vector<std::string> args = flags;
  args.emplace_back("/dev/fd/3");
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  spec.args = std::move(args);
}

Result<fs::path> resolve_records_python(const fs::path& resources) {
  std::error_code error;
  // Links are resolved first, so the checks below apply to the real file and its real folder. A
  // path that does not exist fails here.
  const fs::path canonical = fs::canonical(resources / std::string(kRecordsPythonPath), error);
  if (error) return typed_fail("PYTHON_UNAVAILABLE");
  const fs::path parent = canonical.parent_path();
  if (parent.empty() || !fs::is_directory(parent, error)) return typed_fail("PYTHON_UNAVAILABLE");

  auto folder = open_channel_path(parent);
  // Passes on the code of open_channel_path, so a failure here does not carry a PYTHON_ code.
  if (!folder) return propagate(folder);
  auto folder_status = base::identity_of(folder->fd.get());
  if (!folder_status) return typed_fail("PYTHON_UNAVAILABLE");
  auto file_status = base::identity_of_path(canonical.native());
  if (!file_status) return typed_fail("PYTHON_UNAVAILABLE");

  // Both the file and its folder must pass the owner test, since whoever can write to the folder
  // can replace the file. At least one execute bit is needed: 0755 passes, 0644 does not.
  if (!held_by_owner(*folder_status) || !file_status->is_regular() || !held_by_owner(*file_status) ||
      (file_status->mode & 0111) == 0) {
    return typed_fail("PYTHON_CUSTODY_INVALID");
  }
  return canonical;
}

}  // namespace tolva::records
