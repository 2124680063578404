#include "src/outgoing/delivery_actions.hpp"

namespace tolva::outgoing {

Result<base::Json> handle_outgoing_delivery(const gmail::SharedGmail&, OutgoingSide&, const base::Json&,
                                            const SharedAuthority&) {
  return fail("TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE");
}

}  // namespace tolva::outgoing
