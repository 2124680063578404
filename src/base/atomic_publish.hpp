#pragma once

// Durable atomic publication in a held folder: a temporary made exclusively, written and synced, put in
// place by one rename or link, then the folder synced. A crash at any point leaves the old file or the new
// one under the target name, never a part of either.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"

namespace tolva::base {

// `prefix` + 32 lower-case hex digits of 16 random bytes + `suffix`.
std::string random_temp_name(std::string_view prefix, std::string_view suffix, RandomSource& random);

// rename within one folder, replacing the target in one step.
FsResult<void> rename_replace_at(int dir_fd, std::string_view from, std::string_view to);
// renameat2(RENAME_NOREPLACE): a taken target is Exists and is left alone.
FsResult<void> rename_exclusive_at(int dir_fd, std::string_view from, std::string_view to);
// linkat within one folder: a taken target is Exists.
FsResult<void> link_at(int dir_fd, std::string_view from, std::string_view to);

// A temporary file made exclusively in a held folder, written and synced, then put in place under a
// target name. Until it is published, destruction removes the temporary name, but only while that name
// still leads to this very file (someone else's file put there is left alone). Borrows `dir_fd`, which
// must outlive it.
class StagedFile {
 public:
  static FsResult<StagedFile> create(int dir_fd, std::string_view prefix, std::string_view suffix,
                                     RandomSource& random, std::uint32_t mode = 0600);
  // The same under a name the caller chose (created exclusively: a taken name is Exists).
  static FsResult<StagedFile> create_named(int dir_fd, std::string name, std::uint32_t mode = 0600);
  // The same, telling in `unread` whether a failure came after the file was made, when its status was read.
  static FsResult<StagedFile> create_named(int dir_fd, std::string name, std::uint32_t mode, bool& unread);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;

  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  FileKey key() const { return key_; }

  FsResult<void> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }
  FsResult<void> sync() { return sync_fd(fd_.get()); }
  // Closes the descriptor now, answering close's own failure; the name stays in custody until published.
  FsResult<void> close();

  // Whether the temporary name still leads to this file.
  bool still_named() const;

  // rename over `target` (replacing whatever is there).
  FsResult<void> replace(std::string_view target);
  // Publishes only when `target` is absent. `by_link` links the target and then removes the temporary
  // name; otherwise renameat2(RENAME_NOREPLACE). A taken target is Exists and stays untouched.
  FsResult<void> publish_new(std::string_view target, bool by_link = false);
  // Removes the temporary name if it still leads to this file; idempotent.
  void discard();
  // Leaves the temporary name as it is from now on.
  void keep() { settled_ = true; }

 private:
  StagedFile(int dir_fd, std::string name, UniqueFd fd, FileKey key)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)), key_(key) {}
  int dir_fd_ = -1;
  std::string name_;
  UniqueFd fd_;
  FileKey key_;
  bool settled_ = false;
};

// How a store names its temporaries. Each store keeps its own shape (the names are seen by other tools and
// by leftover sweeps, so they never change): `next` draws the name of the next temporary, `is_temporary`
// tells one of the store's own from any other file in its folder.
struct TempNameRule {
  std::function<std::string()> next;
  std::function<bool(std::string_view)> is_temporary;
};

// The steps of one publication, in the order they run.
enum class PublishStep { create, write, sync, check, place, sync_folder };

struct PublishFailure {
  PublishStep step;
  FsError error;          // the step's own failure; empty when the store stopped it
  bool by_store = false;  // the store's check, or its word after the step, stopped the publication
  // The create step only: the temporary was made, but its status could not be read (it is removed again).
  bool unread = false;
};

// What a store adds to the one sequence. Each option names the stores that need it; an option no store
// needs is not kept here.
struct Publication {
  // The routing state keeps the mode of the file it replaces; every other store publishes 0600.
  std::uint32_t mode = 0600;
  // The store's check right before the rename (its folder and files are still the ones it holds, the
  // temporary still its own); false stops the publication. Every store with a folder or a target to
  // prove again: family, store envelope, Transmit drafts, Gmail accounts and registration, the outgoing
  // record writer, the routing state and the House client's records.
  std::function<bool(const StagedFile&)> check = {};
  // Told after each step that succeeded (a store's own records between the steps); false stops the
  // publication there, as a failure of that step by the store. The stores that act between the steps: the
  // store envelope (its write-step observer), the Gmail accounts (the temporary's identity), the Gmail
  // registration (the temporary's mode, the placed file's check), the outgoing record writer and the
  // routing state (its test hook before each step).
  std::function<bool(PublishStep, const StagedFile&)> after = {};
  // Asked before a stopped publication removes its temporary: false leaves it where it is (the store no
  // longer proves the folder or the name its own; its leftover sweep meets it later). The Gmail accounts,
  // the outgoing record writer and the Transmit drafts store's owned copy.
  std::function<bool(const StagedFile&)> may_remove = {};
  // A failed placement leaves the temporary where it is, whole and synced, instead of removing it: the
  // migration's staged saves, whose leftovers the move passes over.
  bool keep_after_failed_place = false;
  // The temporary's descriptor is closed between its sync and the check (a close failure fails the sync
  // step, and the temporary is removed as after a failed sync): the core state and the migration's staged
  // saves, whose writers close the file before it is renamed into place.
  bool close_before_place = false;
  // Publishes only when the target is absent (StagedFile::publish_new); otherwise replaces it. The Gmail
  // registration and the channel's House authority pin, which never replace a file someone placed first.
  bool exclusive = false;
  // An exclusive placement links the target and then removes the temporary name, instead of one rename:
  // the House client's records, whose first record must never take a name filled meanwhile.
  bool by_link = false;
  // When given, decides `exclusive` right after the store's check: the House client's records, whose check
  // finds out whether the target is there, and which place accordingly.
  std::function<bool()> exclusive_after_check = {};
};

// Writes a publication's content into its open temporary (a store that streams its bytes).
using ContentWriter = std::function<FsResult<void>(int fd)>;

// The one publication of bytes in a held folder: a temporary under the store's next name, made exclusively,
// written and synced, the store's check, one rename over `target` (or an exclusive placement), then the
// folder synced. Every failure before the placement removes the temporary (while its name still leads to
// it), and so does a failed placement unless the store keeps it; a failure says at which step. Answers the
// placed file's key.
std::expected<FileKey, PublishFailure> publish_file(int dir_fd, std::string_view target, std::string_view bytes,
                                                    const TempNameRule& names, const Publication& how = {});
// The same with the content written by `write`; its failure is the write step's.
std::expected<FileKey, PublishFailure> publish_file(int dir_fd, std::string_view target, const ContentWriter& write,
                                                    const TempNameRule& names, const Publication& how = {});

// The usual whole sequence: stage `bytes` under a random temporary name, sync it, put it in place
// (replacing, or only when absent with `exclusive`), then sync the folder. Answers the published identity.
struct AtomicWriteOptions {
  std::uint32_t mode = 0600;
  std::string temp_prefix = ".tolva-tmp-";
  std::string temp_suffix = ".tmp";
  bool exclusive = false;
};
FsResult<FileIdentity> write_file_atomic(int dir_fd, std::string_view name, std::string_view bytes,
                                         RandomSource& random, const AtomicWriteOptions& options = {});

}  // namespace tolva::base
