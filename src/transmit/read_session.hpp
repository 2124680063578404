#pragma once

// The mail session record: one per application, kept under the `MailSession` lock. Its generation names
// the current mail session; every advance ends the session, so an answer prepared under an older
// generation is refused afterwards. Between advances it follows the composed reads: the source
// generation of the last read, that read's message rows by id, and the stored drafts bound to them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "src/base/json.hpp"

namespace tolva::transmit {

using SharedGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

struct MailSessionRecord {
  std::string scope_generation;  // source generation of the last composed read; empty after an advance
  base::Json owner_record;       // the native drafts store's owner record, made at start-up
  // `generation`, published after every change for the owner gate, which reads it without the lock.
  SharedGeneration shared_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t generation = 0;
  std::map<std::string, base::Json> read_rows;     // rows of the last composed read, by "id"
  std::map<std::string, base::Json> bound_drafts;  // stored drafts bound to those rows, by message id
};

// `advance_mail_session`: generation + 1, published with release ordering; the scope and both maps
// emptied. The caller holds the record's lock.
void advance_mail_session(MailSessionRecord& record);

}  // namespace tolva::transmit
