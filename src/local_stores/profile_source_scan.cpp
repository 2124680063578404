/*
 * Turns a chosen path into a source record, and later reads that source again to collect facts
 * from its files. Selection stores the path with a binding to the opened file or folder, and a
 * refresh goes on only if the path still leads to the same one. The walk then visits folders depth
 * first, passing each readable file's text to the parsers and adding an observation for each file
 * a parser takes. Unsuitable entries are counted as skipped and spent limits end the walk quietly,
 * but anything that changes while it is being read fails the source. Counters and facts live in
 * the caller's context, so they run on from one source to the next.
 */
#include "src/local_stores/profile_source_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "src/base/bounded_read.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/base/utf8.hpp"
#include "src/local_stores/profile_document.hpp"
#include "src/local_stores/profile_parsers.hpp"
#include "src/local_stores/profile_text.hpp"

namespace tolva::local_stores {
namespace {

using base::FileIdentity;
using base::UniqueFd;

// Entries must be lower case, because they are compared with a lower-cased name.
constexpr std::array<std::string_view, 14> kPrivateNames = {
    "credentials", "credential", "secrets", "secret",      "token",       "tokens",          "auth",
    "password",    "passwords",  "vault",   "brasksvault", "node_modules", "target", "private-run-state",
};
constexpr std::array<std::string_view, 7> kPrivateEndings = {".pem", ".key", ".p12", ".pfx", ".sqlite", ".sqlite3", ".db"};

bool refused_component(std::string_view name) { return is_private_profile_name(name) || looks_like_credential(name); }

// The checks of an opened source or entry: the user's, a directory or a single-link regular file of at
// most 2 MiB.
bool acceptable_source(const FileIdentity& id) {
  // Folders are accepted before the link test, as a folder commonly has several links. For a file,
  // a second hard link could carry a name that the name checks would refuse, and those checks see
  // only the name used here.
  if (id.owner_uid != base::effective_uid()) return false;
  if (id.is_directory()) return true;
  return id.is_regular() && id.links == 1 && id.bytes <= kSourceFileLimit;
}

// O_NONBLOCK keeps the open from hanging on a FIFO before its type can be checked, and O_NOFOLLOW
// makes a symbolic link fail to open.
constexpr int kEntryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// `open_profile_source`
Result<UniqueFd> open_profile_source(std::string_view path) {
  if (path.size() > kSourcePathLimit || path.empty() || path.front() != '/') return profile_code("PATH_INVALID");
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  // Empty parts are dropped, so "/a//b/" gives "a" and "b". "." and ".." are refused and not
  // resolved, which keeps the names that are checked the same as the names that are opened.
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == ".." || !base::is_valid_utf8(name)) return profile_code("PATH_INVALID");
    if (refused_component(name)) return profile_code("PRIVATE_SOURCE_REFUSED");
    names.push_back(name);
  }
  // The source itself may be a file or a folder.
  auto current = base::open_names(names, true);
  if (!current) {
    if (current.error().error.kind == base::FsFailure::NulInName) return profile_code("PATH_INVALID");
    return profile_code(current.error().at_root ? "SOURCE_UNAVAILABLE" : "UNSAFE_SOURCE");
  }
  auto id = base::identity_of(current->get());
  if (!id) return profile_code("SOURCE_UNAVAILABLE");
  if (!acceptable_source(*id)) return profile_code("UNSAFE_SOURCE");
  return std::move(*current);
}

// `open_profile_entry`
Result<UniqueFd> open_profile_entry(int dir, const std::string& name) {
  // c_str() would end at the NUL and open a different, shorter name than the one checked.
  if (name.find('\0') != std::string::npos) return profile_code("PATH_INVALID");
  UniqueFd fd(::openat(dir, name.c_str(), kEntryFlags));
  if (!fd) return profile_code("UNSAFE_SOURCE");
  auto id = base::identity_of(fd.get());
  if (!id || !acceptable_source(*id)) return profile_code("UNSAFE_SOURCE");
  return fd;
}

// "/data/notes/" gives "notes", and "/" gives an empty text, which scan_profile_source refuses.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto scalar = base::next_scalar(bytes, pos);
    // Stepping one byte on after a bad sequence makes sure that the loop ends.
    if (!scalar) {
      base::append_utf8(out, U'\uFFFD');
      ++pos;
      continue;
    }
    base::append_utf8(out, *scalar);
  }
  return out;
}

// Every name of an open directory but "." and "..", at most 4,096 (then ENTRY_LIMIT), sorted by bytes.
Result<std::vector<std::string>> list_directory(int dir, ScanContext& context) {
  std::vector<std::string> names;
  auto listed = base::visit_names_at(dir, [&](std::string_view name) {
    if (names.size() >= kScanEntryLimit) {
      note_scan_limit(context, "ENTRY_LIMIT");
      return false;
    }
    names.emplace_back(name);
    return true;
  });
  if (!listed) return profile_code("SOURCE_CHANGED");
  // Sorting fixes the order of the walk, so the same names meet the limits in the same order.
  // Beyond the entry limit, however, which names were kept depends on the order the directory gave
  // them.
  std::sort(names.begin(), names.end());
  return names;
}

bool time_is_up(const ScanContext& context) { return context.elapsed_seconds() > kScanSecondsLimit; }

// Holds only borrowed views and references, so the path, record, context and callback must outlive
// the walk. step and directory call each other to descend, and step hands regular files to file.
struct Walk {
  std::string_view source_path;
  Json& record;
  ScanContext& context;
  const AddProfileFact& add_fact;

  Status step(UniqueFd handle, const std::string& path, std::uint64_t depth);
  Status directory(int fd, const std::string& path, std::uint64_t depth);
  Status file(int fd, const std::string& path, const FileIdentity& before);
};

// `walk_profile_source`: one step; the handle is closed when it returns.
Status Walk::step(UniqueFd handle, const std::string& path, std::uint64_t depth) {
  // These three limits answer success, so what was gathered before them is kept.
  if (time_is_up(context)) {
    note_scan_limit(context, "TIME_LIMIT");
    return {};
  }
  // The source itself counts as an entry too. The count is raised before the test, so the entry
  // that reaches the limit exactly is still processed and the next one is not.
  if (++context.entries_seen > kScanEntryLimit) {
    note_scan_limit(context, "ENTRY_LIMIT");
    return {};
  }
  if (depth > kScanDepthLimit) {
    note_scan_limit(context, "DEPTH_LIMIT");
    return {};
  }
  auto before = base::identity_of(handle.get());
  if (!before) return profile_code("SOURCE_CHANGED");
  if (before->is_directory()) {
    if (auto walked = directory(handle.get(), path, depth); !walked) return walked;
    // Compared after the children are done, so a folder altered during its own walk fails the
    // source instead of giving a mixed picture.
    auto after = base::identity_of(handle.get());
    if (!after || after->generation() != before->generation()) return profile_code("SOURCE_CHANGED");
    return {};
  }
  if (before->is_regular()) return file(handle.get(), path, *before);
  return {};
}

Status Walk::directory(int fd, const std::string& path, std::uint64_t depth) {
  auto names = list_directory(fd, context);
  if (!names) return propagate(names);
  for (const std::string& name : *names) {
    if (context.entries_seen >= kScanEntryLimit) {
      note_scan_limit(context, "ENTRY_LIMIT");
      break;
    }
    if (context.files_read >= kScanFilesLimit) {
      note_scan_limit(context, "FILE_LIMIT");
      break;
    }
    if (time_is_up(context)) {
      note_scan_limit(context, "TIME_LIMIT");
      break;
    }
    std::string_view text = base::is_valid_utf8(name) ? std::string_view(name) : std::string_view();
    if (refused_component(text)) {
      ++context.skipped;
      continue;
    }
    auto entry = open_profile_entry(fd, name);
    // Links, other users' files, oversized files and special files end up here. They are passed
    // over, while the same failure at the second open below means that something changed, because
    // the entry had opened a moment before.
    if (!entry) {
      ++context.skipped;
      continue;
    }
    auto entry_before = base::identity_of(entry->get());
    if (!entry_before) return profile_code("SOURCE_CHANGED");
    std::string child = path;
    // A source given as "/data/" yields "/data/a.md" and not "/data//a.md", which the prefix test
    // in file relies on.
    if (child.empty() || child.back() != '/') child += '/';
    child += name;
    if (auto walked = step(std::move(*entry), child, depth + 1); !walked) return walked;
    // The first handle would keep reading the old file even if its name had been given to another
    // one. Opening the name again shows whether it still leads to the same, unchanged entry.
    auto again = open_profile_entry(fd, name);
    if (!again) return profile_code("SOURCE_CHANGED");
    auto entry_after = base::identity_of(again->get());
    if (!entry_after || entry_after->generation() != entry_before->generation()) return profile_code("SOURCE_CHANGED");
  }
  return {};
}

Status Walk::file(int fd, const std::string& path, const FileIdentity& before) {
  auto kind = profile_file_kind(last_component(path));
  if (!kind) {
    ++context.skipped;
    return {};
  }
  if (context.files_read > kScanFilesLimit - 1) {
    note_scan_limit(context, "FILE_LIMIT");
    return {};
  }
  // The sum stops at the largest value instead of wrapping round to a small one that would pass
  // the limit test.
  std::uint64_t total = context.bytes_read > std::numeric_limits<std::uint64_t>::max() - before.bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : context.bytes_read + before.bytes;
  // Only this file is left out; a smaller one later in the walk may still fit.
  if (total > kScanBytesLimit) {
    note_scan_limit(context, "BYTE_LIMIT");
    return {};
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return profile_code("SOURCE_CHANGED");
  auto bytes = base::read_within(fd, kSourceFileLimit);
  // A size differing from the one seen at opening means the file grew or shrank; the generation
  // test below also covers changes that keep the size.
  if (!bytes || bytes->size() != before.bytes) {
    return profile_code("SOURCE_CHANGED");
  }
  auto after = base::identity_of(fd);
  if (!after || after->generation() != before.generation()) return profile_code("SOURCE_CHANGED");
  // Counted before the text is judged, so files that are then skipped still use up the file and
  // byte limits.
  context.files_read += 1;
  context.bytes_read += bytes->size();
  if (!base::is_valid_utf8(*bytes)) {
    ++context.skipped;
    return {};
  }
  std::string record_ref;
  // A source that is itself a file is referred to by its name, other files by their path below the
  // source: "/data/notes/2024/a.md" under "/data/notes" becomes "2024/a.md".
  if (path == source_path) {
    record_ref = lossy_utf8(last_component(path));
  } else {
    std::string prefix(source_path);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (!path.starts_with(prefix)) return profile_code("SOURCE_CHANGED");
    record_ref = lossy_utf8(std::string_view(path).substr(prefix.size()));
  }
  if (record_ref.size() > kRecordRefLimit) {
    ++context.skipped;
    return {};
  }
  const std::string sha = base::digest(*bytes);
  ScanContext working = context;
  auto parser = ingest_profile_source(working, *bytes, *kind, record, sha, record_ref, add_fact);
  if (!parser) {
    ++context.skipped;
    return {};
  }
  // Just these four fields come back from the working copy. A parser that starts to change another
  // field of the context needs it added here, or the change is lost.
  context.facts = std::move(working.facts);
  context.limits = std::move(working.limits);
  context.records_read = working.records_read;
  context.skipped = working.skipped;
  Json observation = {{"observed_at", context.observed_at}, {"parser", *parser}, {"record_ref", record_ref}, {"sha256", sha}};
  record["observations"].push_back(std::move(observation));
  return {};
}

}  // namespace

bool is_private_profile_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lowered = unicode_lower(name);
  const std::string_view text = lowered;
  if (text.front() == '.') return true;
  for (std::string_view private_name : kPrivateNames) {
    if (text == private_name) return true;
    // The dot is what separates the cases: "secret.txt" is refused, while "secretary.txt" passes
    // because an "a" follows "secret".
    if (text.size() > private_name.size() && text.starts_with(private_name) && text[private_name.size()] == '.') {
      return true;
    }
  }
  for (std::string_view ending : kPrivateEndings) {
    if (text.ends_with(ending)) return true;
  }
  return false;
}

std::optional<std::string> profile_file_kind(std::string_view name) {
  if (!base::is_valid_utf8(name)) return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot is no extension, so ".md" has no kind, while "plan.old.MD" is "md".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension = unicode_lower(name.substr(dot + 1));
  for (std::string_view kind : {"md", "csv", "txt", "ics", "json"}) {
    if (extension == kind) return extension;
  }
  return std::nullopt;
}

// Describes which file it is and not what it holds. Editing in place keeps the binding, but
// replacing the file with a new one normally changes the inode, and a refresh then answers
// SOURCE_CHANGED.
Json source_binding(const FileIdentity& identity) {
  return {{"dev", identity.device}, {"ino", identity.inode}, {"uid", identity.owner_uid}};
}

// Builds the record from the name and identity alone; no content is read until a refresh.
Result<Json> scan_profile_source(std::string_view path) {
  auto handle = open_profile_source(path);
  if (!handle) return propagate(handle);
  auto id = base::identity_of(handle->get());
  if (!id) return profile_code("SOURCE_UNAVAILABLE");
  std::string_view last = last_component(path);
  if (id->is_regular() && !profile_file_kind(last)) return profile_code("FORMAT_UNSUPPORTED");
  if (last.empty() || !base::is_valid_utf8(last) || base::contains_control(last)) return profile_code("PATH_INVALID");
  std::string label;
  std::size_t pos = 0;
  // Counts characters and not bytes, so a cut never splits one. next_scalar can be dereferenced
  // unchecked because the name was found to be valid UTF-8 above.
  for (std::size_t count = 0; count < kSourceLabelChars && pos < last.size(); ++count) {
    base::append_utf8(label, *base::next_scalar(last, pos));
  }
  Json binding = source_binding(*id);
  Json record = {
      {"binding", binding},
      {"enabled", true},
      {"id", base::json_digest(Json::array({"brask.tolva.local-profile.v1", std::string(path), binding}))},
      {"kind", id->is_regular() ? "file" : "directory"},
      {"label", label},
      {"observations", Json::array()},
      {"path", std::string(path)},
  };
  return record;
}

Status refresh_profile_source(Json& source, ScanContext& context, const AddProfileFact& add_fact) {
  const Json& path_value = base::member_or_null(source, "path");
  if (!path_value.is_string()) return profile_code("SOURCE_CHANGED");
  const std::string path = path_value.get<std::string>();
  auto handle = open_profile_source(path);
  // The exact reason is folded into SOURCE_CHANGED, since this path did open when it was selected.
  if (!handle) return profile_code("SOURCE_CHANGED");
  auto before = base::identity_of(handle->get());
  // Comes before any reading, so a different file now found at the path contributes nothing.
  if (!before || !base::json_equal(source_binding(*before), base::member_or_null(source, "binding"))) {
    return profile_code("SOURCE_CHANGED");
  }
  // Walk::file appends to this array without checking it.
  if (!source.contains("observations") || !source["observations"].is_array()) source["observations"] = Json::array();
  Walk walk{path, source, context, add_fact};
  if (auto walked = walk.step(std::move(*handle), path, 0); !walked) return walked;
  // The handle went into the walk and is closed by now. Opening the path afresh also catches a
  // parent folder or the source itself being swapped meanwhile.
  auto again = open_profile_source(path);
  if (!again) return profile_code("SOURCE_CHANGED");
  auto after = base::identity_of(again->get());
  if (!after || after->generation() != before->generation()) return profile_code("SOURCE_CHANGED");
  return {};
}

}  // namespace tolva::local_stores
