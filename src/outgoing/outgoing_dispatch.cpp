/*
 * Runs one outgoing request through a fixed chain of checks, then hands it to a single handler.
 * The request's form comes first, since the later steps here read its action without testing it;
 * the window key, the owner gate and the owner binding follow, and the first refusal ends the
 * call. Owner-local actions then leave without an authority, and the others get one built for this
 * call.
 */
#include "src/outgoing/outgoing_dispatch.hpp"

#include <string>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/outgoing/delivery_actions.hpp"
#include "src/outgoing/held_blobs.hpp"
#include "src/outgoing/local_actions.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/outgoing_request.hpp"
#include "src/outgoing/outgoing_side.hpp"

namespace tolva::outgoing {

namespace {

// Legacy actions match by prefix, so a new one goes to the local handler without a change here.
bool is_owner_local(std::string_view action) {
  return action == "outgoing_status" || action == "outgoing_drafts" || action == "outgoing_draft_read" ||
         action == "outgoing_draft_export" || action == "outgoing_abandon" || action.starts_with("outgoing_legacy_");
}

}  // namespace

bool is_plain_key(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && base::is_valid_utf8(text) && !base::contains_control(text);
}

Result<base::Json> dispatch_outgoing_request(const gmail::SharedGmail& gmail, const base::Json& request,
                                             const base::SharedOwnerGate& gate) {
  if (auto ok = normalize_outgoing_request(request); !ok) return propagate(ok);
  if (!gate || !is_plain_key(gate->session_key, 128)) return fail(kWindowHeld);
  if (auto ok = check_owner_gate(gate); !ok) return propagate(ok);
  if (!gmail->owner_binding || !is_plain_key(*gmail->owner_binding, kOwnerBindingLimit)) {
    return fail(kNativeOwnerRequired);
  }
  auto side = outgoing_side(gmail);
  const std::string& action = request["action"].get_ref<const std::string&>();
  if (is_owner_local(action)) return handle_outgoing_local(gmail, *side, request, gate);

  auto authority = check_delivery_scope(gmail, request, gate);
  if (!authority) return propagate(authority);
  if (action == "outgoing_prepare" || action == "outgoing_confirm") {
    return handle_outgoing_delivery(gmail, *side, request, *authority);
  }
  if (action == "outgoing_blob") return handle_outgoing_blob(*side, request, *authority);
  // Of the accepted actions only outgoing_blob_import is left; a new delivery action needs its own
  // branch above, or it ends here.
  return handle_outgoing_blob_import(*side, request, *authority);
}

}  // namespace tolva::outgoing
