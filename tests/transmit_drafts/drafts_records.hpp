/*
 * Builds test data in layers: a record, a list of records, the document a writer hands over and
 * the bytes the store keeps for it. Tests compare whole files with these bytes, so stored
 * documents and principal files both go through compact_json.
 */
#pragma once

// Valid stored draft records, drafts documents and the bytes a store holds for them, and a store folder
// fixture with its configuration.

#include <optional>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/transmit/drafts_store.hpp"
#include "tests/transmit_drafts/drafts_fixture.hpp"

namespace tolva::transmit::testing {

using base::Json;

inline std::string hex64(char c) { return std::string(64, c); }

// A record that passes every rule; `message` is its provider message id.
inline Json valid_record(const std::string& message = "m1", const std::string& account = "acct-1") {
  // The id, projection_sha256 and source_ref are all made from the account and the message. A test
  // that wants a valid record with another message must pass it in here, since changing that field
  // alone would leave these three behind.
  const std::string projection = base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/message/v1|" + account + "|" + message);
  return Json{{"id", "mail-" + projection},
              {"account_id", account},
              {"account_address", "owner@example.com"},
              {"connected_at", 1700000000u},
              {"provider_message_id", message},
              {"thread_id", "t1"},
              {"generation", hex64('a')},
              {"source_revision", hex64('b')},
              {"body_sha256", hex64('c')},
              {"sender", "Ann <ann@example.com>"},
              {"received_at", "Mon, 1 Jan 2024 10:00:00 +0000"},
              {"subject", "Re: hello"},
              {"text", "Thanks, see you then."},
              {"recipient", "ann@example.com"},
              {"message_id_header", "<m1@example.com>"},
              {"references", ""},
              {"content_kind", "GMAIL_FULL_TEXT"},
              {"body_available", true},
              {"state", "UNSENT"},
              {"delivery_available", false},
              {"send_default", "OWNER_REVIEW_REQUIRED"},
              {"projection_sha256", projection},
              {"source_ref", "local-gmail-message:" + account + ":" + message}};
}

inline Json records(int count) {
  Json list = Json::array();
  // The message ids count up from zero: records(2) holds m0 and m1, so a shorter list is the
  // beginning of a longer one.
  for (int i = 0; i < count; ++i) list.push_back(valid_record("m" + std::to_string(i)));
  return list;
}

// What a writer hands over: "generation" and "drafts".
inline Json new_document(Json drafts, const std::string& generation = hex64('1')) {
  return Json{{"generation", generation}, {"drafts", std::move(drafts)}};
}

// The bytes a store holds for `drafts` under `owner`.
inline std::string stored_bytes(const std::string& owner, Json drafts, const std::string& generation = hex64('1')) {
  // The default generation is the same as in new_document, so a document saved with defaults can
  // be compared directly with these bytes.
  Json doc = new_document(std::move(drafts), generation);
  doc["schema"] = "TOLVA_TRANSMIT_DRAFT_STORE_V1";
  doc["owner"] = owner;
  return base::compact_json(doc);
}

inline std::string principal_bytes(const std::string& principal_text, const std::string& owner,
                                   std::vector<std::string> approved) {
  // The file holds a digest of the principal text and not the text itself, so callers pass the
  // plain text here.
  return base::compact_json(Json{{"schema", "TOLVA_LEGACY_PRINCIPAL_V1"},
                                 {"principal", principal_digest(principal_text)},
                                 {"store_owner", owner},
                                 {"approved_sha256", approved}});
}

inline const std::string kPrincipal = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|dev-1";

// config_ can be built from root_ because the base class, which creates the folder, is constructed
// before this class's members.
class DraftsStoreTest : public DraftsFolderTest {
 protected:
  // The owner that the seed "LOCAL_GMAIL|fp-1" gives.
  DraftsStoreConfig config_{root_.string(), "cf83bc3754865855f61a7457c33f4c1fe9c949ceee59b7fe8485207f0e98f06f"};
};

}  // namespace tolva::transmit::testing
