/*
 * Finds the folders that hold or receive the channels' records, holds them open and binds their
 * descriptions into one JSON record. check_records_root captures one folder, and the probing and
 * verifying functions build on it. resolve_records_roots checks the names, captures the folders,
 * then either prepares the lite folder on a first run or compares everything with the saved
 * binding. It ends with verify_records_roots, which callers can repeat later on the same held
 * roots. validate_records_root_binding works from a stored binding alone and opens the data home
 * and any bound lite root again.
 */
#include "src/migration/records_roots.hpp"

#include <cstdlib>

#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/migration/channel_files.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParentUnsafe = "TWIN_RECORDS_PARENT_UNSAFE";
constexpr const char* kRootUnsafe = "TWIN_RECORDS_ROOT_UNSAFE";
constexpr const char* kRootChanged = "TWIN_RECORDS_ROOT_CHANGED";
constexpr const char* kBindingInvalid = "TWIN_RECORDS_ROOT_BINDING_INVALID";
constexpr const char* kFrozenChanged = "TWIN_RECORDS_FROZEN_ROOT_BINDING_CHANGED";
// Joined to the lite records folder as text and recorded in the binding; the directory itself is
// not created here.
constexpr std::string_view kSpoolRelative = ".channel-upgrade-v1/records";

// These texts are stored in the descriptions, and is_private_root_entry expects exactly
// "PRIVATE_CHANNEL", so the two must change together.
std::string_view role_name(RecordsRootRole role) {
  return role == RecordsRootRole::private_channel ? "PRIVATE_CHANNEL" : "OWNED_SHARED_PARENT";
}

// The data home: walked like the chain, but group and other read are allowed there.
bool shared_parent(const base::FileIdentity& id) {
  // The mask 0022 picks the group and other write bits: 0755 leaves 0 and passes, while 0775
  // leaves 0020 and is refused.
  return id.is_directory() && id.owner_uid == base::effective_uid() && (id.mode & 0022) == 0;
}

Result<OpenedChain> open_shared_parent(const fs::path& path) { return open_chain(path, shared_parent, kParentUnsafe); }

// Keeps the order of the chain, so the links (1, 2) and (1, 40) become [[1, 2], [1, 40]]. The same
// folders in another order would describe a different chain.
base::Json chain_json(const DirectoryChain& chain) {
  base::Json pairs = base::Json::array();
  for (const auto& key : chain) pairs.push_back(base::Json::array({key.device, key.inode}));
  return pairs;
}

// lstat of a path: nothing when absent, else its identity; `other` for any other failure.
Result<std::optional<base::FileIdentity>> look_at(const fs::path& path, const char* other) {
  // Absence is a successful answer holding an empty optional, so callers must test the result
  // first and the optional second.
  auto seen = base::identity_of_path(path.native());
  if (seen) return std::optional<base::FileIdentity>(*seen);
  if (seen.error().kind == base::FsFailure::NotFound) return std::optional<base::FileIdentity>{};
  return fail(other);
}

// In a separate layout neither application folder may hold an archive of its
// own, which would make it unclear which one the owner's records are.
Status refuse_legacy_domain(const fs::path& app_support_source, const fs::path& app_support_destination) {
  for (const auto& folder : {app_support_source, app_support_destination}) {
    auto seen = base::identity_of_path((folder / kRecordsArchiveName).native());
    // Only a clear "not found" lets a folder pass. An archive that exists, even an empty one, and
    // a lookup that fails for another reason are both refused.
    if (seen || seen.error().kind != base::FsFailure::NotFound) return fail("TWIN_RECORDS_LEGACY_DOMAIN_AMBIGUOUS");
  }
  return {};
}

// Absence is recorded as null, so it is bound like a description: a folder that appears later no
// longer equals the saved value.
base::Json description_or_null(const std::optional<RecordsRoot>& root) {
  return root ? root->description : base::Json(nullptr);
}

// Checks the recorded values only and does not look at the disk. The mode is stored as a number,
// so 0700 appears in the JSON as 448. A uid or mode that does not convert gives an empty optional,
// which equals no number and so fails too. Device and inode may have any value that converts.
bool is_private_root_entry(const base::Json& value, const fs::path& path) {
  if (!value.is_object()) return false;
  const auto& chain = base::member_or_null(value, "chain");
  return base::json_equal(base::member_or_null(value, "path"), base::Json(path.string())) &&
         base::json_equal(base::member_or_null(value, "role"), base::Json("PRIVATE_CHANNEL")) &&
         base::json_as_u64(base::member_or_null(value, "uid")) == base::effective_uid() &&
         base::json_as_u64(base::member_or_null(value, "mode")) == 0700u &&
         base::json_as_u64(base::member_or_null(value, "device")).has_value() &&
         base::json_as_u64(base::member_or_null(value, "inode")).has_value() && chain.is_array() && !chain.empty();
}

}  // namespace

Status refuse_records_store_override() {
  // The environment is read anew on each call, so an override set after the roots were resolved is
  // still noticed by verify_records_roots.
  const char* value = std::getenv("TOLVA_LOCAL_RECORDS_STORE");
  if (value && fs::path(value).is_absolute()) return fail("TWIN_RECORDS_STORE_OVERRIDE_UNSUPPORTED");
  return {};
}

Result<RecordsRoot> check_records_root(const fs::path& path, RecordsRootRole role) {
  // The role decides how strict the walk is; the shared parent uses the looser rule of
  // shared_parent, a channel folder the rules of the directory chain.
  auto opened = role == RecordsRootRole::owned_shared_parent ? open_shared_parent(path) : open_directory_chain(path);
  if (!opened) return propagate(opened);
  // Examined through the handle the walk returned, so the description belongs to the folder that
  // is held, whatever happens to the path meanwhile.
  auto identity = base::identity_of(opened->folder.get());
  if (!identity) return fail(kRootUnsafe);
  RecordsRoot root;
  root.path = path;
  root.chain = std::move(opened->chain);
  root.handle = std::move(opened->folder);
  root.role = role;
  // This object is both what gets saved and what later checks compare, so adding or renaming a
  // member makes earlier bindings differ. The mode is kept as well, so a later chmod counts as a
  // change even when the folder is the same.
  root.description = base::Json{{"chain", chain_json(root.chain)},
                                {"device", identity->device},
                                {"inode", identity->inode},
                                {"mode", identity->permissions()},
                                {"path", path.string()},
                                {"role", role_name(role)},
                                {"uid", identity->owner_uid}};
  return root;
}

// The look comes first because check_records_root answers an absent folder with an error, not with
// nothing. If the folder disappears between the two, that error is passed on.
Result<std::optional<RecordsRoot>> probe_records_root(const fs::path& path) {
  auto seen = look_at(path, kRootUnsafe);
  if (!seen) return propagate(seen);
  if (!*seen) return std::optional<RecordsRoot>{};
  auto root = check_records_root(path, RecordsRootRole::private_channel);
  if (!root) return propagate(root);
  return std::optional<RecordsRoot>(std::move(*root));
}

// Captures the path a second time and compares it with the first capture. While the old handle
// stays open, the file system cannot give its inode number to another folder, so equal keys do
// mean the same folder.
Status verify_records_root(const RecordsRoot& root) {
  auto again = check_records_root(root.path, root.role);
  if (!again) return propagate(again);
  auto held = base::identity_of(root.handle.get());
  auto fresh = base::identity_of(again->handle.get());
  if (!held || !fresh || !base::json_equal(again->description, root.description) || again->chain != root.chain ||
      held->key() != fresh->key()) {
    return fail(kRootChanged);
  }
  return {};
}

// Works in both directions: a captured root must still be the same folder, and one that was absent
// must not have appeared. A lookup failing for a reason other than "not found" counts as a change,
// since absence is then unproven.
Status verify_records_absence(const std::optional<RecordsRoot>& root, const fs::path& path) {
  if (root) return verify_records_root(*root);
  auto seen = base::identity_of_path(path.native());
  if (!seen && seen.error().kind == base::FsFailure::NotFound) return {};
  return fail("TWIN_RECORDS_ABSENCE_CHANGED");
}

// The order matters: names are checked before the disk is touched, the data home and application
// folders are captured before the records folders are probed, and only then may a folder be
// created. All steps but that one creation just look.
Result<RecordsRoots> resolve_records_roots(const fs::path& app_support_source, const fs::path& app_support_destination,
                                          const fs::path& records_store, const base::Json& saved) {
  if (auto ok = refuse_records_store_override(); !ok) return propagate(ok);

  // Names: the records store inside the lite data-home folder, inside the data home.
  const auto invalid = [] { return fail("TWIN_RECORDS_CHANNEL_PATH_INVALID"); };
  // For a store at /d/L/local-records-v1, lite_home is /d/L and data_home is /d, where L must be
  // the lite bundle identifier.
  const fs::path lite_home = records_store.parent_path();
  const fs::path data_home = lite_home.parent_path();
  // A path such as "/" has no relative part, so stores too shallow to have both parents are
  // refused.
  if (!records_store.has_relative_path() || !lite_home.has_relative_path() || data_home.empty()) return invalid();
  if (records_store.filename() != kRecordsArchiveName || lite_home.filename() != channel::kLiteBundleId ||
      app_support_source.filename() != channel::kFreeBundleId ||
      app_support_destination.filename() != channel::kLiteBundleId) {
    return invalid();
  }

  // The records folders of both channels beside each other in the data home, and the data home and both
  // application folders checked and held.
  RecordsRoots roots;
  roots.source_path = data_home / channel::kFreeBundleId;
  roots.destination_path = data_home / channel::kLiteBundleId;
  // One differing pair is enough. If the data home is /d and the free application folder lies
  // under /a, the layout is separate even when the lite paths agree.
  roots.separate = !same_path_components(roots.source_path, app_support_source) ||
                   !same_path_components(roots.destination_path, app_support_destination);
  auto data = check_records_root(data_home, RecordsRootRole::owned_shared_parent);
  if (!data) return propagate(data);
  roots.data = std::move(*data);
  auto app_source = check_records_root(app_support_source, RecordsRootRole::private_channel);
  if (!app_source) return propagate(app_source);
  roots.app_support_source = std::move(*app_source);
  auto app_destination = check_records_root(app_support_destination, RecordsRootRole::private_channel);
  if (!app_destination) return propagate(app_destination);
  roots.app_support_destination = std::move(*app_destination);

  // A separate layout leaves no doubt about which archive holds the owner's records.
  if (roots.separate) {
    // Run before the records folders are probed, so an ambiguous layout stops here and nothing is
    // created.
    if (auto ok = refuse_legacy_domain(app_support_source, app_support_destination); !ok) {
      return propagate(ok);
    }
  }

  // What each channel's records folder holds now: the free one's root, its archive and whether that has
  // anything in it, and the lite one's root.
  auto source_root = probe_records_root(roots.source_path);
  if (!source_root) return propagate(source_root);
  roots.source_root = std::move(*source_root);
  // The archive is looked for only inside an existing free root; otherwise source_archive stays
  // empty and source_present stays false.
  if (roots.source_root) {
    auto archive = probe_records_root(roots.source_path / kRecordsArchiveName);
    if (!archive) return propagate(archive);
    roots.source_archive = std::move(*archive);
    if (roots.source_archive) {
      // An archive without entries is still captured and bound, but source_present is false and no
      // lite folder is created for it.
      auto has = dir_has_entries(roots.source_path / kRecordsArchiveName);
      if (!has) return propagate(has);
      roots.source_present = *has;
    }
  }
  auto destination_root = probe_records_root(roots.destination_path);
  if (!destination_root) return propagate(destination_root);
  roots.destination_root = std::move(*destination_root);

  const base::Json spool(roots.destination_path.string() + "/" + std::string(kSpoolRelative));
  if (saved.is_null()) {
    // The first run creates the lite data-home folder when there is something to carry into it.
    if (roots.source_present && !roots.destination_root) {
      // Checked again right before the only change to the disk. The dereferences hold because
      // source_present can be true only when both the free root and its archive were captured.
      for (const RecordsRoot* root : {&roots.data, &*roots.source_root, &*roots.source_archive}) {
        if (auto ok = verify_records_root(*root); !ok) return propagate(ok);
      }
      const auto create_failed = [] { return fail("TWIN_RECORDS_DESTINATION_CREATE_FAILED"); };
      // Created relative to the held data home, so the folder lands in the one that was checked,
      // not in whatever the path names by now.
      if (!base::make_dir_at(roots.data.handle.get(), channel::kLiteBundleId, 0700)) return create_failed();
      // Flushes the data home so that its new entry is on disk before a binding naming the folder
      // can be returned.
      if (!base::sync_fd(roots.data.handle.get())) return create_failed();
      // The new folder goes through the same check as an existing one, which gives the binding its
      // actual device and inode.
      auto created = check_records_root(roots.destination_path, RecordsRootRole::private_channel);
      if (!created) return propagate(created);
      roots.destination_root = std::move(*created);
    }
  } else {
    // A later run must find exactly what the first one bound.
    const auto same = [&saved](std::string_view key, const base::Json& found) {
      // Testing contains first makes a missing member count as a difference and keeps at from
      // being called for an absent key.
      return saved.contains(key) && base::json_equal(saved.at(std::string(key)), found);
    };
    // is_object must come first, as the comparisons after it look up members. Presence is compared
    // too: if the first run saw an empty archive and saved source_present as false, an entry added
    // since makes it true and the run stops.
    const bool unchanged =
        saved.is_object() && same("schema", base::Json(kRecordsRootBindingSchema)) &&
        same("data", roots.data.description) && same("app_support_source", roots.app_support_source.description) &&
        same("app_support_destination", roots.app_support_destination.description) &&
        same("source_channel", base::Json(channel::kFreeBundleId)) &&
        same("destination_channel", base::Json(channel::kLiteBundleId)) &&
        same("source_path", base::Json(roots.source_path.string())) &&
        same("destination_path", base::Json(roots.destination_path.string())) &&
        same("source_root", description_or_null(roots.source_root)) &&
        same("destination_root", description_or_null(roots.destination_root)) &&
        same("source_archive", description_or_null(roots.source_archive)) &&
        same("source_present", base::Json(roots.source_present)) && same("spool", spool);
    // A later run does not create the lite folder. Records to carry without a lite root are
    // refused even when the saved binding says the same.
    if (!unchanged || (roots.source_present && !roots.destination_root)) return fail(kFrozenChanged);
  }

  // The binding the receipt keeps, checked once more before it is answered.
  roots.binding = base::Json{{"app_support_destination", roots.app_support_destination.description},
                             {"app_support_source", roots.app_support_source.description},
                             {"data", roots.data.description},
                             {"destination_channel", channel::kLiteBundleId},
                             {"destination_path", roots.destination_path.string()},
                             {"destination_root", description_or_null(roots.destination_root)},
                             {"schema", kRecordsRootBindingSchema},
                             {"source_archive", description_or_null(roots.source_archive)},
                             {"source_channel", channel::kFreeBundleId},
                             {"source_path", roots.source_path.string()},
                             {"source_present", roots.source_present},
                             {"source_root", description_or_null(roots.source_root)},
                             {"spool", spool}};
  // Covers the whole arrangement, including a lite folder made a moment ago, so a change during
  // resolution fails here before the binding is handed out.
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  return roots;
}

// Can be called repeatedly, as it changes nothing in roots. The entries of the archive are not
// counted again: source_present keeps the value found by resolve_records_roots.
Status verify_records_roots(const RecordsRoots& roots) {
  if (auto ok = refuse_records_store_override(); !ok) return ok;
  for (const RecordsRoot* root : {&roots.data, &roots.app_support_source, &roots.app_support_destination}) {
    if (auto ok = verify_records_root(*root); !ok) return ok;
  }
  // These three go through the absence check because each may be empty. A lite folder that was
  // absent at resolution must therefore stay absent until the roots are resolved again.
  if (auto ok = verify_records_absence(roots.source_root, roots.source_path); !ok) return ok;
  if (auto ok = verify_records_absence(roots.destination_root, roots.destination_path); !ok) return ok;
  if (auto ok = verify_records_absence(roots.source_archive, roots.source_path / kRecordsArchiveName); !ok) return ok;
  if (roots.separate) return refuse_legacy_domain(roots.app_support_source.path, roots.app_support_destination.path);
  return {};
}

base::Json records_binding_value(const RecordsRoots& roots) { return roots.binding; }

// Goes from shape to disk: the member set, the fixed values and types, then the data home, the
// derived paths, the recorded roots and finally the lite root. Each stage relies on the ones
// before it.
Status validate_records_root_binding(const base::Json& binding) {
  // Must name the same members that resolve_records_roots writes. With the size equal to this list
  // and each distinct name present, no room is left for an unknown member.
  static constexpr std::string_view kMembers[] = {
      "app_support_destination", "app_support_source", "data", "destination_channel", "destination_path",
      "destination_root", "schema", "source_archive", "source_channel", "source_path", "source_present",
      "source_root", "spool"};
  const auto invalid = [] { return fail(kBindingInvalid); };
  // Exactly the expected members, with the fixed schema and channel names.
  if (!binding.is_object() || binding.size() != std::size(kMembers)) return invalid();
  for (auto member : kMembers) {
    if (!binding.contains(member)) return invalid();
  }
  // Usable only after the loop above has proved that the members exist. It returns a reference
  // into binding, not a copy.
  const auto text = [&binding](std::string_view key) -> const base::Json& { return binding.at(std::string(key)); };
  const base::Json& data_path = base::member_or_null(text("data"), "path");
  // The type checks on source_present and the data path are what allow the later get calls to read
  // them as bool and string.
  if (!base::json_equal(text("schema"), base::Json(kRecordsRootBindingSchema)) ||
      !base::json_equal(text("source_channel"), base::Json(channel::kFreeBundleId)) ||
      !base::json_equal(text("destination_channel"), base::Json(channel::kLiteBundleId)) ||
      !text("source_present").is_boolean() || !data_path.is_string()) {
    return invalid();
  }
  // The data home is still the folder the binding describes.
  const fs::path data_home = data_path.get<std::string>();
  // The data home is opened first because the expected channel paths and the spool are all derived
  // from it.
  auto data = check_records_root(data_home, RecordsRootRole::owned_shared_parent);
  if (!data) return propagate(data);
  if (!base::json_equal(data->description, text("data"))) return fail(kRootChanged);
  // The channel paths and the spool follow from the data home.
  const fs::path source_path = data_home / channel::kFreeBundleId;
  const fs::path destination_path = data_home / channel::kLiteBundleId;
  // With a data home of /d, the spool has to be /d, the lite bundle identifier and then
  // .channel-upgrade-v1/records. A binding whose paths lead elsewhere is refused even if those
  // folders exist.
  if (!base::json_equal(text("source_path"), base::Json(source_path.string())) ||
      !base::json_equal(text("destination_path"), base::Json(destination_path.string())) ||
      !base::json_equal(text("spool"), base::Json(destination_path.string() + "/" + std::string(kSpoolRelative)))) {
    return invalid();
  }
  // Records to carry need the free root, its archive and the lite root.
  if (text("source_present").get<bool>() &&
      (text("source_root").is_null() || text("source_archive").is_null() || text("destination_root").is_null())) {
    return invalid();
  }
  // Every root the binding names is a private folder at its expected path.
  if (!text("source_root").is_null() && !is_private_root_entry(text("source_root"), source_path)) return invalid();
  // An archive may be null while the free root is not, since the root can exist without one.
  if (!text("source_archive").is_null() &&
      !is_private_root_entry(text("source_archive"), source_path / kRecordsArchiveName)) {
    return invalid();
  }
  // The application folders may lie outside the data home, so their full paths cannot be derived
  // and only the last component is fixed. Each entry is then compared with its own path, which
  // leaves the role, uid, mode, numbers and chain as the real test.
  for (const auto& [key, bundle] : {std::pair{"app_support_source", channel::kFreeBundleId},
                                    std::pair{"app_support_destination", channel::kLiteBundleId}}) {
    const base::Json& path = base::member_or_null(text(key), "path");
    if (!path.is_string() || fs::path(path.get<std::string>()).filename() != bundle ||
        !is_private_root_entry(text(key), path.get<std::string>())) {
      return invalid();
    }
  }
  // A lite records folder, once bound, is still the same folder.
  if (text("destination_root").is_null()) return {};
  if (!is_private_root_entry(text("destination_root"), destination_path)) return invalid();
  // The recorded shape alone does not show that the folder still exists, so it is captured again
  // and its whole description, inode and chain included, must equal the stored one.
  auto destination = check_records_root(destination_path, RecordsRootRole::private_channel);
  if (!destination) return propagate(destination);
  if (!base::json_equal(destination->description, text("destination_root"))) return fail(kRootChanged);
  return {};
}

}  // namespace tolva::migration
