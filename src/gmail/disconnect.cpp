/*
 * Takes one saved account out of use under a single hold of the Gmail lock. The account file is
 * loaded, the keyring credential deleted and the shortened list saved; the shared in-memory state
 * changes only after all three succeeded. The owner gate runs again right before the deletion and
 * right before the save.
 */
#include "src/gmail/disconnect.hpp"

#include <algorithm>
#include <string>

#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/connection.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::gmail {

Result<base::Json> disconnect_gmail_account(Gmail& gmail, std::string_view account_id,
                                            const base::SharedOwnerGate& gate) {
  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  {
    auto lock = lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    auto found = find_saved_account(gmail.folder, account_id, kNoLongerSaved);
    if (!found) return propagate(found);
    auto& saved = found->saved;
    // A copy, because the erase below destroys the list entry while its id and address are still
    // needed.
    const Account removed = found->account();

    if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
    if (auto ok = gmail.transport->delete_credential(std::string(kAccountKeyPrefix) + removed.id); !ok) {
      return propagate(ok);
    }
    if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
    auto& list = saved.accounts.accounts;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(found->index));
    const Check guard = [&gate] { return run_gmail_owner_gate(gate); };
    // A failure here returns before the generation, the read tables and the connected ids change.
    if (auto ok = save_accounts(gmail.folder, saved.accounts, saved.content_sha256, guard, *gmail.random); !ok) {
      return propagate(ok);
    }

    (*lock)->config_generation += 1;
    (*lock)->read_tables.clear();
    (*lock)->connected_accounts.erase(removed.id);
    if (auto* setup = find_active_setup_for_address((*lock)->pending, removed.address)) {
      setup->cancel->store(true, std::memory_order_release);
      end_setup(*setup, "CANCELLED", kSetupCanceledMessage);
    }
  }
  // The status call takes the Gmail lock itself, so the block above has to release it first.
  return gmail_configuration_status(gmail);
}

}  // namespace tolva::gmail
