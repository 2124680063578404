#include "src/outgoing/local_actions.hpp"

namespace tolva::outgoing {

Result<base::Json> handle_outgoing_local(const gmail::SharedGmail&, OutgoingSide&, const base::Json&,
                                         const base::SharedOwnerGate&) {
  return fail("TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE");
}

}  // namespace tolva::outgoing
