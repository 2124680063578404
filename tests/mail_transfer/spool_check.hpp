#pragma once

// Reading a staged spool back: by our own format code, and by Python's standard json and hashlib as an
// independent reader of the encoding and the digests.

#include <filesystem>
#include <string>

#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/spool_staging.hpp"

namespace tolva::migration::testing {

// Fails the current test unless the spool at `spool` is complete: its manifest hashes to
// `manifest_sha256`, passes the manifest rules and names this job; every entry's file is there with its
// size and digest and reads as its passive item; and the folder holds nothing else.
void expect_complete_spool(const std::filesystem::path& spool, const std::string& manifest_sha256,
                           const TransferJob& job);

// Python re-encodes the manifest and every item and re-derives the source cut, recovery ids and file
// names; answers "OK" or what differed.
std::string python_spool_check(const std::filesystem::path& spool);

}  // namespace tolva::migration::testing
