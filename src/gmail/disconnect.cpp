#include "src/gmail/disconnect.hpp"

#include <algorithm>
#include <string>

#include "src/gmail/accounts.hpp"
#include "src/gmail/connection.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::gmail {

Result<base::Json> disconnect_gmail_account(Gmail& gmail, std::string_view account_id,
                                            const base::SharedOwnerGate& gate) {
  if (auto ok = run_gmail_owner_gate(gate); !ok) return std::unexpected(ok.error());
  {
    auto lock = lock_gmail_state(gmail);
    if (!lock) return std::unexpected(lock.error());
    auto registration = load_app_registration(gmail.folder);
    if (!registration) return std::unexpected(registration.error());
    auto saved = load_accounts(gmail.folder, *registration);
    if (!saved) return std::unexpected(saved.error());
    auto& list = saved->accounts.accounts;
    auto found = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == account_id; });
    if (found == list.end()) return std::unexpected(std::string(kNoLongerSaved));
    const Account removed = *found;

    if (auto ok = run_gmail_owner_gate(gate); !ok) return std::unexpected(ok.error());
    if (auto ok = gmail.transport->delete_credential(std::string(kAccountKeyPrefix) + removed.id); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = run_gmail_owner_gate(gate); !ok) return std::unexpected(ok.error());
    list.erase(found);
    const Check guard = [&gate] { return run_gmail_owner_gate(gate); };
    if (auto ok = save_accounts(gmail.folder, saved->accounts, saved->content_sha256, guard, *gmail.random); !ok) {
      return std::unexpected(ok.error());
    }

    (*lock)->config_generation += 1;
    (*lock)->read_tables.clear();
    (*lock)->connected_accounts.erase(removed.id);
    if (auto* setup = find_active_setup_for_address((*lock)->pending, removed.address)) {
      setup->cancel->store(true, std::memory_order_release);
      end_setup(*setup, "CANCELLED", kSetupCanceledMessage);
    }
  }
  return gmail_configuration_status(gmail);
}

}  // namespace tolva::gmail
