#pragma once

// The standing of one delivery action: the owner gate of the call, and the Gmail source the window saw
// (the same app registration file, the same account list, so the same selected account) still on disk.
// `check_delivery_scope` builds the authority once per call; `check_outgoing_authority` proves it again
// before and after every later step. Once the delivery handler has read the journal's fixed files it
// sets their proofs, and from then on every check also proves those files unchanged.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/private_read.hpp"
#include "src/outgoing/engine.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::outgoing {

using transmit::kSourceChanged;
inline constexpr std::string_view kAccountUnavailable = "TRANSMIT_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kOutgoingSourceChanged = "TRANSMIT_OUTGOING_SOURCE_CHANGED";
inline constexpr std::string_view kJournalChanged = "TRANSMIT_OUTGOING_JOURNAL_CHANGED";

class OutgoingAuthority {
 public:
  OutgoingAuthority(std::string source_digest, std::string generation, gmail::Account account,
                    gmail::SharedGmail gmail, base::SharedOwnerGate gate)
      : source_digest(std::move(source_digest)),
        generation(std::move(generation)),
        account(std::move(account)),
        gmail(std::move(gmail)),
        gate(std::move(gate)) {}
  OutgoingAuthority(const OutgoingAuthority&) = delete;
  OutgoingAuthority& operator=(const OutgoingAuthority&) = delete;

  const std::string source_digest;
  const std::string generation;
  const gmail::Account account;
  const gmail::SharedGmail gmail;
  const base::SharedOwnerGate gate;

  // Sets the file proofs; false when they were set before (they are never replaced).
  bool set_file_proofs(std::vector<gmail::PrivateFileSnapshot> proofs);
  // The proofs once set, else nothing. A reader that sees them sees the whole list.
  const std::vector<gmail::PrivateFileSnapshot>* file_proofs() const;

 private:
  std::atomic<int> proofs_state_{0};  // 0 unset, 1 being set, 2 set
  std::vector<gmail::PrivateFileSnapshot> proofs_;
};

using SharedAuthority = std::shared_ptr<OutgoingAuthority>;

// `check_owner_gate` over a shared gate: its code unchanged; a missing gate refuses as a changed window.
Status check_owner_gate(const base::SharedOwnerGate& gate);

// `check_delivery_scope`: codes of the gate, "Gmail setup is busy. Try again.", the private read's texts,
// "TRANSMIT_OUTGOING_REQUEST_HELD" (a registration that is not JSON), the registration's and the account
// list's texts, "TRANSMIT_SOURCE_CHANGED" (the request's generation is not the current one),
// "TRANSMIT_ACCOUNT_UNAVAILABLE", then those of check_outgoing_authority.
Result<SharedAuthority> check_delivery_scope(const gmail::SharedGmail& gmail, const base::Json& request,
                                             const base::SharedOwnerGate& gate);

// `check_outgoing_authority`: the gate; the source as load_local_gmail_config sees it now
// ("TRANSMIT_OUTGOING_SOURCE_CHANGED" when it moved); each file proof once set
// ("TRANSMIT_OUTGOING_JOURNAL_CHANGED"); the gate again.
Status check_outgoing_authority(const OutgoingAuthority& authority);

// The same checks as closures. The engine's closures answer their own code for any refusal, so what
// the owner sees then is the engine's "OWNER_AUTHORITY_WITHDRAWN" or "LIVE_AUTHORITY_WITHDRAWN".
gmail::Check authority_check(const SharedAuthority& authority);
LiveAuthority live_authority(const SharedAuthority& authority);

}  // namespace tolva::outgoing
