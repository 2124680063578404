#pragma once

// A staged spool of the free channel beside the lite channel's recovered-mail store, with what the store's
// tests need around it: the spool as verified, the import's item-by-item filling of the store, and an
// independent reader of the store's files.

#include <filesystem>
#include <optional>
#include <string>

#include "src/mail_transfer/recovered_mail_result.hpp"
#include "src/mail_transfer/recovered_mail_store.hpp"
#include "tests/mail_transfer/free_channel.hpp"

namespace tolva::migration::testing {

// The spool verification the store runs again before it trusts a spool. `replace`, when set, is answered
// instead, so a test can hand the store a manifest that staging never writes.
struct TestSpoolVerifier {
  std::optional<VerifiedSpool> replace;
  Result<VerifiedSpool> operator()(std::string_view path, std::string_view digest, const TransferJob& job) const;
};

class RecoveredStore : public FreeChannel {
 protected:
  fs::path store() const { return lite_root() / "recovered-mail-v1"; }

  // Stages the free channel's mail (as populated) and answers the spool as verified.
  VerifiedSpool stage_and_verify();
  Result<RecoveredMailStore> prepare(const VerifiedSpool& spool, const TestSpoolVerifier& verifier = {});
  Result<RecoveredMailStore> open() { return open_recovered_mail_store(lite_root().string(), destination_); }

  // Moves every pending item into the store as the import does, one at a time: the spool's bytes into the
  // stage slot, a PREPARED entry, the publication to the target slot, a COMMITTED entry. Resumes from the
  // ledger, so it can finish what a stopped run left.
  Status fill(const RecoveredMailStore& opened, const VerifiedSpool& spool);

  // The ledger file as read by our own reader.
  Ledger ledger_on_disk() const;
  // Rewrites the ledger file in place (a test's edit of the store).
  void write_ledger(const Ledger& ledger) const;

  TransferJob job_;
};

// Python re-reads the store folder with its standard json and hashlib: the header's field order and its
// manifest digest, the ledger's field order, sorted entries and slot names, and every target slot's bytes.
// Answers "OK" or what differed.
std::string python_store_check(const fs::path& store, const fs::path& scratch);

}  // namespace tolva::migration::testing
