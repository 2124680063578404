/*
 * Finds the drafts store that belongs to a Gmail source snapshot and runs reads and writes on it.
 * Both get the folder and owner from native_drafts_root and verify the source first and last, so
 * success means that it still held at the end. With an owner binding, a read is made a second time
 * for that principal and must give the same result, and a write adopts the store instead of saving
 * plainly.
 */
#include "src/transmit/native_drafts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/gmail/private_read.hpp"
#include "src/transmit/drafts_owner.hpp"

namespace tolva::transmit {
namespace {

using base::Json;

std::string drafts_folder(const LocalGmailSnapshot& snapshot) {
  return (std::filesystem::path(snapshot.gmail->folder()) / std::string(kNativeDraftsFolder)).string();
}

// Exactly the four members of a drafts document, and a generation of 64 hexadecimal digits.
bool has_document_shape(const Json& document) {
  // Keys in an object are unique, so four members that all bear allowed names mean that each name
  // is present. The lookup of "generation" below depends on this, because indexing a const object
  // needs an existing key.
  if (!document.is_object() || document.size() != 4) return false;
  for (const auto& [key, value] : document.items()) {
    if (key != "schema" && key != "owner" && key != "generation" && key != "drafts") return false;
  }
  return is_hex_digest_either_case(document["generation"]);
}

}  // namespace

Result<DraftsStoreConfig> native_drafts_root(const LocalGmailSnapshot& snapshot) {
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
  const std::string folder = drafts_folder(snapshot);
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as present and goes on to the folder
  // check instead of being created over.
  if (::lstat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) return fail(kStorageCustody);
    auto made = base::make_dir(folder, 0700);
    // Exists means that the folder appeared between the two calls. That is accepted because the
    // check below judges found and new folders alike.
    if (!made && made.error().kind != base::FsFailure::Exists) return fail(kStorageCustody);
  }
  if (auto ok = gmail::check_private_dir(folder); !ok) return propagate(ok);
  return drafts_store_config(folder, "LOCAL_GMAIL|" + snapshot.client_fingerprint);
}

Result<NativeDrafts> read_native_drafts(const LocalGmailSnapshot& snapshot) {
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
  auto config = native_drafts_root(snapshot);
  if (!config) return propagate(config);
  auto owned = read_owned_drafts(*config);
  if (!owned) return propagate(owned);
  NativeDrafts read;
  if (*owned) {
    if (!has_document_shape((*owned)->document)) return fail(kStoredDraftHeld);
    read.document = std::move((*owned)->document);
    read.digest = std::move((*owned)->digest);
  }
  if (const auto& principal = snapshot.gmail->owner_binding()) {
    auto second = read_drafts(config->root, *principal, source_still_current(snapshot));
    if (!second) return propagate(second);
    // Presence is compared first, so both documents are there when their contents are compared.
    // The digest test adds the bytes: the same JSON with other spacing still counts as changed.
    const bool same_document = read.document.has_value() == second->document.has_value() &&
                               (!read.document || base::json_equal(*read.document, *second->document));
    if (!same_document || read.digest != second->digest) return fail(kStorageChanged);
    if (second->document && !second->approved) {
      const Json& drafts = base::member_or_null(*second->document, "drafts");
      // Without approval only an empty array passes; a "drafts" value that is not an array is held
      // too.
      if (!drafts.is_array() || !drafts.empty()) return fail(kLegacyImportRequired);
    }
  }
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return propagate(ok);
  return read;
}

Status write_native_drafts(const LocalGmailSnapshot& snapshot, const Json& document,
                           const std::optional<std::string>& expected) {
  if (auto ok = verify_local_gmail_source(snapshot); !ok) return ok;
  auto config = native_drafts_root(snapshot);
  if (!config) return propagate(config);
  const auto& principal = snapshot.gmail->owner_binding();
  auto written = principal ? adopt_drafts_store(*config, document, expected, *principal, source_still_current(snapshot))
                           : save_drafts(*config, document, expected, source_still_current(snapshot));
  if (!written) return written;
  // This check runs after the file was written, so an error from it does not mean that nothing was
  // stored.
  return verify_local_gmail_source(snapshot);
}

}  // namespace tolva::transmit
