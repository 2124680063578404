#pragma once

// The bridge between a Transmit read and the drafts store: the native drafts folder
// "transmit-native-drafts" in the Gmail folder (made private on first use) and its owner, bound to the
// app registration's client; the read and the write of the drafts document, each proved against the
// read's local Gmail source before and after. When the Gmail state holds an outgoing owner binding, that
// binding is the store's legacy principal: reads must agree with the principal's view of the store, and
// writes adopt the store for it.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/transmit/drafts_store.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kNativeDraftsFolder = "transmit-native-drafts";

// `native_drafts_root`: the store configuration of the snapshot's source. Codes: the source check's,
// "TRANSMIT_STORAGE_CUSTODY" (the folder cannot be seen or made), check_private_dir's texts.
Result<DraftsStoreConfig> native_drafts_root(const LocalGmailSnapshot& snapshot);

struct NativeDrafts {
  std::optional<base::Json> document;  // none: no drafts file yet
  std::optional<std::string> digest;   // of the drafts file's bytes as read
};

// `read_native_drafts`: the stored drafts document and its digest. Codes: the source check's, the store's,
// "TRANSMIT_STORED_DRAFT_HELD" (keys other than schema, owner, generation and drafts, or a bad
// generation), "TRANSMIT_STORAGE_CHANGED" (the principal's read disagrees), "TRANSMIT_LEGACY_IMPORT_REQUIRED"
// (drafts the principal has not approved).
Result<NativeDrafts> read_native_drafts(const LocalGmailSnapshot& snapshot);

// `write_native_drafts`: `document` ({"drafts", "generation"}) becomes the drafts file when the file still
// has the digest `expected` (none: there was no file). Codes: the source check's and the store's.
Status write_native_drafts(const LocalGmailSnapshot& snapshot, const base::Json& document,
                           const std::optional<std::string>& expected);

}  // namespace tolva::transmit
