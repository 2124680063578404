#pragma once

// A free channel staged into its spool, as the migration driver leaves it before the import half: the
// job resolved and the manifest digest recorded from staging.

#include <gtest/gtest.h>

#include <string>

#include "src/mail_transfer/spool_staging.hpp"
#include "tests/mail_transfer/free_channel.hpp"

namespace tolva::migration::testing {

class StagedChannel : public FreeChannel {
 protected:
  // Stages the sources as they are now; the job and the recorded digest are kept.
  void stage_spool() {
    auto resolved = job();
    ASSERT_TRUE(resolved) << resolved.error();
    job_ = *resolved;
    auto staged = stage_passive_mail_spool(free_root().string(), source_, job_, spool().string(), authority(),
                                           convert_outgoing_record);
    ASSERT_TRUE(staged) << staged.error();
    staged_ = *staged;
  }

  TransferJob job_;
  StagedSpool staged_;
};

}  // namespace tolva::migration::testing
