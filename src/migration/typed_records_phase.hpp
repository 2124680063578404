#pragma once

// The typed records phase of the channel migration: the free channel's records archive carried into the
// lite channel's through the typed export and import of the records upgrade script, as a resumable job
// whose state lives in the receipt's member "typed_records" (NOT_STARTED, ABSENT, EXPORTING, EXPORTED,
// IMPORTING, IMPORTED). The records roots are verified around every step, the receipt is saved after
// every change of state, and the import must account for exactly what the export produced.

#include <filesystem>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/migration/records_roots.hpp"
#include "src/migration/typed_upgrade.hpp"

namespace tolva::migration {

// `run_typed_records_phase`: done (true) when the state is ABSENT or IMPORTED after the call; not done
// (false) when a step failed in a way a later start repeats, with the receipt saved holding the reason
// in recovery_reason; or a failure: a records root check, "TWIN_TYPED_JOB_INVALID" (an EXPORTED or
// IMPORTING record without its digests or count), the receipt save's code, or the source archive probe's.
Result<bool> run_typed_records_phase(const std::filesystem::path& receipt_path, base::Json& receipt,
                                     const TypedUpgradeRunner& runner, const std::filesystem::path& source_path,
                                     const std::filesystem::path& destination_path, const RecordsRoots& roots);

}  // namespace tolva::migration
