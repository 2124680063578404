/*
 * Stages the passive mail items of one job into a new spool folder by reading the sources twice
 * through the same open handles. The first pass writes nothing: it registers entries in memory,
 * and from these come the source cut, the item ids, the file names and the finished manifest
 * bytes. The second pass rebuilds each item, compares it with its entry and writes the file under
 * the spool's lock. The manifest is written last, after authority, bindings, absences and proofs
 * have been checked again, so a run that stops earlier leaves a folder without one. Such a
 * leftover is cleared by the next run before it opens the sources.
 */
#include "src/mail_transfer/spool_staging.hpp"


#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/temp_names.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/mail_transfer/mail_transfer_directories.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "src/outgoing/record_writer.hpp"

namespace tolva::migration {

namespace {

// The second pass: every item is rebuilt from its source and must be the entry the first pass made.
struct WriteCursor {
  const TransferAuthority& authority;
  const std::vector<Item>& entries;
  // The next entry the second pass expects. It moves on only after a successful write, so it is
  // also the number of item files written, which the run compares with the manifest's item count
  // at the end.
  std::size_t index = 0;
  const outgoing::JournalLock& spool;
  const HeldSourceBinding& binding;
};

// The guard keeps a reference to the binding, so the binding must outlive every write the guard is
// given to. The reason for a failed check is dropped here: the writer learns only yes or no.
outgoing::CustodyGuard source_owner_guard(const HeldSourceBinding& binding) {
  return outgoing::CustodyGuard::source_owner([&binding] { return binding.verify().has_value(); });
}

// The second pass's callback for one item. It compares with the entry at the cursor alone and does
// not search, so both passes must yield the items in the same order. With three entries and the
// cursor at 2, a matching item is written and the cursor becomes 3; a fourth item is then refused.
Status write_verified_item(WriteCursor& cursor, std::string_view variant, const Json& value) {
  // Checked again for every item, so that an authority lost during a long pass stops the writing
  // at the next file.
  if (auto ok = verify_transfer_authority(cursor.authority); !ok) return ok;
  Json item = build_passive_item(variant, value);
  if (auto ok = check_passive_mail_item(item); !ok) return ok;
  auto bytes = write_item_document(item);
  if (!bytes) return fail("MAIL_TRANSFER_JSON");
  // The source now yields more items than the first pass registered. This has to come before the
  // indexing below, which would otherwise read past the end.
  if (cursor.index >= cursor.entries.size()) return fail("MAIL_TRANSFER_SOURCE_CHANGED");
  const Item& entry = cursor.entries[cursor.index];
  auto origin = passive_origin_key(variant, value);
  if (!origin) return propagate(origin);
  // The digest and size are those of the serialised document, so a draft edited between the passes
  // is caught even when its variant and origin key stayed the same.
  if (entry.variant != variant || entry.origin_key != *origin || entry.payload_sha256 != base::sha256_hex(*bytes) ||
      entry.bytes != bytes->size()) {
    return fail("MAIL_TRANSFER_SOURCE_CHANGED");
  }
  // The name comes from the entry, where build_manifest put it, so the file matches what the
  // manifest bytes already say about it.
  auto written = outgoing::write_private_record(cursor.spool, entry.filename, std::nullopt, *bytes,
                                                source_owner_guard(cursor.binding));
  if (!written) return transfer_failure(written);
  ++cursor.index;
  return {};
}

// Same count, kinds, statuses, and per file the same name, digest and all ten stamp values.
bool same_proofs(const std::vector<SourceProof>& a, const std::vector<SourceProof>& b) { return a == b; }

// Does nothing when the handles carry no state absence to watch; otherwise names that have
// appeared since make the run fail.
Status check_state_absence(const SourceHandles& handles) {
  if (!handles.state_absence) return {};
  if (auto ok = check_names_absent(*handles.state_absence); !ok) return transfer_failure(ok);
  return {};
}

// A folder that was absent when the sources were opened must still be absent.
Status check_absent_folders(const PrivateRoot& free_root, const SourceHandles& handles) {
  // Opening has three outcomes: an error, nothing at the name, or a folder. Only the second one
  // passes; a name that cannot be opened properly is a failure and not an absence.
  const auto still_absent = [](const PrivateRoot& parent, std::string_view name) -> Status {
    auto folder = open_transfer_directory(parent, name);
    if (!folder) return transfer_failure(folder);
    if (*folder) return fail("MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED");
    return {};
  };
  if (handles.state_absent) {
    if (auto ok = still_absent(free_root, "state"); !ok) return ok;
  }
  // Both checks below look inside the gmail folder, so with that folder absent they have nothing
  // to look under and its own absence settles the matter.
  if (handles.gmail_absent) return still_absent(free_root, "gmail");
  if (handles.native_absent) {
    if (auto ok = still_absent(*handles.gmail, "transmit-native-drafts"); !ok) return ok;
  }
  if (handles.outgoing_absent) return still_absent(*handles.gmail, "outgoing-v1");
  return {};
}

// Run twice by staging: just before the spool folder is created, and again after the second pass,
// before the manifest is written.
Status recheck_authority(const TransferAuthority& authority, const HeldSourceBinding& binding,
                         const SourceHandles& handles) {
  if (auto ok = verify_transfer_authority(authority); !ok) return ok;
  if (auto ok = binding.verify(); !ok) return ok;
  return check_state_absence(handles);
}

// Once the sources are proved: the cut, the entries' ids and names, and the manifest's bytes.
Result<std::pair<Manifest, std::string>> build_manifest(const TransferJob& job, std::vector<SourceProof> proofs,
                                                        std::vector<Item> entries) {
  // The cut has to be known before any id, because it is part of what each id is derived from. A
  // change in the sources that alters the cut therefore gives the items other ids and file names.
  auto cut = source_cut_sha256(proofs);
  if (!cut) return propagate(cut);
  std::set<std::string> names;
  std::uint64_t payload = 0;
  for (auto& entry : entries) {
    auto id = derive_recovery_id(job.job_id, *cut, entry.variant, entry.origin_key, entry.payload_sha256);
    if (!id) return propagate(id);
    entry.recovery_id = *id;
    entry.filename = derive_item_filename(*id);
    // Two entries that agree in variant, origin key and payload digest derive the same id and so
    // the same name. Letting them through would aim two writes at one file, and an item bearing
    // the manifest's name would stand in the way of the manifest.
    if (entry.filename == kManifestName || !names.insert(entry.filename).second) {
      return fail("MAIL_TRANSFER_ITEM_COLLISION");
    }
    payload += entry.bytes;  // bounded by the accumulator's own overflow check
  }
  auto source_bytes = check_source_budget(proofs);
  if (!source_bytes) return propagate(source_bytes);
  Manifest manifest;
  manifest.job_id = job.job_id;
  manifest.source_binding = job.source_binding;
  manifest.destination_binding = job.destination_binding;
  manifest.source_cut_sha256 = *cut;
  // Moved only now, since the cut and the source budget above still had to read the proofs.
  manifest.proofs = std::move(proofs);
  manifest.items = std::move(entries);
  manifest.source_bytes = *source_bytes;
  manifest.payload_bytes = payload;
  auto bytes = write_spool_manifest(manifest);
  if (!bytes) return propagate(bytes);
  // The verifying side reads the manifest with this same limit, so a larger one would make a spool
  // that cannot be imported. Failing here comes before the spool folder exists.
  if (bytes->size() > kManifestLimit) return fail("MAIL_TRANSFER_MANIFEST_SIZE");
  return std::pair{std::move(manifest), std::move(*bytes)};
}

// The one budget is required both of the spool's parent folder and of the channel root at the
// job's destination, so a shortage at either end stops the run while nothing has been staged.
Status check_space(const SpoolLocation& location, const TransferJob& job, const Manifest& manifest,
                   std::uint64_t manifest_bytes) {
  std::vector<const Item*> entries;
  for (const auto& item : manifest.items) entries.push_back(&item);
  auto needed = spool_write_budget(location.parent, entries, manifest_bytes);
  if (!needed) return propagate(needed);
  if (auto ok = check_transfer_space(location.parent, *needed); !ok) return ok;
  auto lite = open_fixed_channel_root(job.destination_root, channel::kLiteBundleId);
  if (!lite) return propagate(lite);
  return check_transfer_space(*lite, *needed);
}

// Tries the path as it is, and only the answer that something exists there leads to clearing;
// other errors go straight back. After the clearing all path rules run a second time, since the
// first answer described a folder that is now gone.
Result<SpoolLocation> prepare_fresh_spool(std::string_view source_root, std::string_view spool_path,
                                          const TransferJob& job, const TransferAuthority& authority,
                                          const base::Clock& clock) {
  auto location = prepare_spool_path(source_root, spool_path);
  if (location || location.error() != "MAIL_TRANSFER_SPOOL_EXISTS") return location;
  // The path passed every rule but the last, so its final component and parent are plain.
  std::string_view trimmed = spool_path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Splits the path at its last slash. "/a/b/" was trimmed to "/a/b", so the slash is at 2, the
  // parent is "/a" and the name "b". For "/b" the slash is at 0 and the parent has to be "/" and
  // not an empty string.
  const std::size_t slash = trimmed.find_last_of('/');
  auto parent = PrivateRoot::open(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
  // Gives back the first answer, that the spool exists, and not the error of opening the parent.
  if (!parent) return propagate(location);
  const std::string name(trimmed.substr(slash + 1));
  if (auto ok = clear_unfinished_spool(*parent, name, job, authority, clock); !ok) return propagate(ok);
  return prepare_spool_path(source_root, spool_path);
}

// The names an unfinished spool of ours can hold.
bool is_spool_name(std::string_view name) {
  return name == outgoing::kLockFileName || outgoing::is_temp_name(name) || is_transfer_record_name(name);
}

// A first look only. The folder can still change until the lock is held, so the caller lists it
// again under the lock before it removes anything.
Result<std::vector<std::string>> names_without_lock(const PrivateRoot& folder) {
  auto names = base::list_names_at(folder.fd());
  if (!names) return fail("MAIL_TRANSFER_SPOOL_EXISTS");
  return std::move(*names);
}

// Judges a leftover by its contents while the lock is held. Lock and temporary files pass by name
// alone; records are read and parsed. A record that vanished after the listing counts as foreign
// too, since nothing can then be said about it.
Status check_leftover_is_ours(const outgoing::JournalLock& lock, const std::vector<std::string>& names,
                              const TransferJob& job) {
  const auto foreign = [] { return fail("MAIL_TRANSFER_SPOOL_EXISTS"); };
  for (const auto& name : names) {
    if (!is_spool_name(name)) return foreign();
    if (!is_transfer_record_name(name)) continue;
    auto file = outgoing::read_journal_file(lock, name);
    if (!file || !*file) return foreign();
    if (name == kManifestName) {
      // A manifest whose digest nobody recorded: ours only when it names this job and its owners.
      auto manifest = read_spool_manifest((*file)->bytes);
      if (!manifest || manifest->job_id != job.job_id ||
          !base::json_equal(manifest->source_binding, job.source_binding) ||
          !base::json_equal(manifest->destination_binding, job.destination_binding)) {
        return foreign();
      }
      continue;
    }
    // An item file is judged only by whether it reads as a passive item. The job is matched
    // through the manifest, when there is one.
    auto item = base::parse_strict_json((*file)->bytes);
    if (!item || !check_passive_mail_item(*item)) return foreign();
  }
  return {};
}

}  // namespace

// Works in two halves. Names, authority, lock and contents are checked first, and a refusal there
// removes no file. Then come the manifest, the other files, the lock file and last the folder
// itself. A leftover holding a manifest, one item and the lock file goes in exactly that order.
Status clear_unfinished_spool(const PrivateRoot& parent, std::string_view name, const TransferJob& job,
                              const TransferAuthority& authority, const base::Clock& clock) {
  const auto foreign = [] { return fail("MAIL_TRANSFER_SPOOL_EXISTS"); };
  auto opened = open_transfer_directory(parent, name);
  if (!opened) return foreign();  // a link, a file, a folder not private to us
  if (!*opened) return {};
  const PrivateRoot& spool = **opened;
  // Judged by its names before anything is touched: taking the lock would create a lock file.
  auto seen = names_without_lock(spool);
  if (!seen) return foreign();
  for (const auto& entry : *seen) {
    if (!is_spool_name(entry)) return foreign();
  }
  // Staging takes the spool's lock right after making the folder, before any other file: a folder with
  // files but no lock file was not made by it.
  if (!seen->empty() && std::find(seen->begin(), seen->end(), outgoing::kLockFileName) == seen->end()) {
    return foreign();
  }
  if (auto ok = verify_transfer_authority(authority); !ok) return ok;
  {
    // An empty folder passes the name checks and gets its lock file here, which is why the removal
    // of that file further down can count on finding one.
    auto lock = outgoing::lock_journal(spool, clock);
    if (!lock) return transfer_failure(lock);
    auto names = list_transfer_directory(*lock);
    if (!names) return transfer_failure(names);
    if (auto ok = check_leftover_is_ours(*lock, *names, job); !ok) return ok;
    const int dir = spool.fd();
    // The manifest goes first and alone: whatever stops the removal, no remainder can pass as complete.
    if (std::find(names->begin(), names->end(), kManifestName) != names->end()) {
      // The sync puts the manifest's removal on disk before any item goes. Without it a crash
      // could bring the manifest back beside items that are already missing.
      if (!base::unlink_at(dir, kManifestName) || !base::sync_fd(dir)) return fail("MAIL_TRANSFER_SPOOL_EXISTS");
    }
    for (const auto& entry : *names) {
      if (entry == kManifestName || entry == outgoing::kLockFileName) continue;
      if (!base::unlink_at(dir, entry)) return fail("MAIL_TRANSFER_SPOOL_EXISTS");
    }
    // The lock file goes after all the others because a folder with files but no lock file is
    // refused above. If the removal stops before this line, the rest still has its lock file; if
    // it stops after, the folder is empty. A later run can clear either.
    if (!base::unlink_at(dir, outgoing::kLockFileName) || !base::sync_fd(dir)) {
      return fail("MAIL_TRANSFER_SPOOL_EXISTS");
    }
  }
  if (auto ok = parent.verify(); !ok) return transfer_failure(ok);
  if (!base::remove_dir_at(parent.fd(), name) || !base::sync_fd(parent.fd())) return foreign();
  return {};
}

Result<StagedSpool> stage_passive_mail_spool(std::string_view source_root, const HeldSourceBinding& source_binding,
                                             const TransferJob& job, std::string_view spool_path,
                                             const TransferAuthority& authority,
                                             const OutgoingTransferItem& outgoing_item, const base::Clock& clock) {
  if (auto ok = verify_transfer_authority(authority); !ok) return propagate(ok);
  if (auto ok = source_binding.verify(); !ok) return propagate(ok);
  // The path and the held binding must both be the job's own; otherwise the spool would carry a
  // job id that does not belong to the mail being read.
  if (!same_path_components(source_root, job.source_root) ||
      !base::json_equal(source_binding.value(), job.source_binding)) {
    return fail("MAIL_TRANSFER_SOURCE_JOB_BINDING");
  }
  auto free_root = open_fixed_channel_root(source_root, channel::kFreeBundleId);
  if (!free_root) return propagate(free_root);
  if (auto ok = check_owner_root_binding(*free_root, job.source_binding); !ok) return propagate(ok);
  // Yields only a parent and a name; the folder is created much later. A failure in the first pass
  // therefore leaves nothing at the spool path, though an old leftover has already been removed.
  auto location = prepare_fresh_spool(source_root, spool_path, job, authority, clock);
  if (!location) return propagate(location);
  auto handles = open_mail_sources(*free_root, clock);
  if (!handles) return propagate(handles);

  ItemAccumulator accumulator;
  auto proofs = collect_draft_items(**handles, source_binding, outgoing_item,
                                    [&](std::string_view variant, const Json& value) {
                                      return register_new_item(accumulator, variant, value);
                                    });
  if (!proofs) return propagate(proofs);
  auto built = build_manifest(job, *proofs, std::move(accumulator.entries));
  if (!built) return propagate(built);
  // These refer into the built pair, and the write cursor in turn refers to the manifest's items,
  // so the pair must stay unmoved until the run returns.
  const Manifest& manifest = built->first;
  const std::string& manifest_bytes = built->second;
  if (auto ok = check_space(*location, job, manifest, manifest_bytes.size()); !ok) return propagate(ok);
  if (auto ok = recheck_authority(authority, source_binding, **handles); !ok) return propagate(ok);

  auto spool = create_transfer_directory(location->parent, location->name);
  if (!spool) return transfer_failure(spool);
  // Held until the function returns, so the item files and the manifest are all written under one
  // lock.
  auto spool_lock = outgoing::lock_journal(*spool, clock);
  if (!spool_lock) return transfer_failure(spool_lock);
  WriteCursor cursor{authority, manifest.items, 0, *spool_lock, source_binding};
  auto second = collect_draft_items(**handles, source_binding, outgoing_item,
                                    [&](std::string_view variant, const Json& value) {
                                      return write_verified_item(cursor, variant, value);
                                    });
  if (!second) return propagate(second);
  // The callback catches a second pass with too many items, and this count catches one with too
  // few: with five entries and four items the cursor stops at 4.
  if (!same_proofs(*second, manifest.proofs) || cursor.index != manifest.items.size()) {
    return fail("MAIL_TRANSFER_SOURCE_CHANGED");
  }
  if (auto ok = recheck_authority(authority, source_binding, **handles); !ok) return propagate(ok);
  if (auto ok = check_absent_folders(*free_root, **handles); !ok) return propagate(ok);
  if (auto ok = recheck_source_proofs(**handles, manifest.proofs); !ok) return propagate(ok);
  // The binding was checked a few lines up, but the proofs have been read since, so it is asked
  // once more right before publishing.
  if (auto ok = source_binding.verify(); !ok) return propagate(ok);
  auto published = outgoing::write_private_record(*spool_lock, kManifestName, std::nullopt, manifest_bytes,
                                                  source_owner_guard(source_binding));
  if (!published) return transfer_failure(published);
  // The digest is taken from the bytes handed to the writer, not from the file read back, so it
  // vouches for what staging meant to publish.
  return StagedSpool{base::sha256_hex(manifest_bytes), manifest.source_cut_sha256, manifest.items.size(),
                     manifest.source_bytes, manifest.payload_bytes};
}

}  // namespace tolva::migration
