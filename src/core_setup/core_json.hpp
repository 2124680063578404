#pragma once

// The JSON forms of the core setup records: the state file text, the readers of the state and request
// paths, and the writers.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"

namespace tolva::core_setup {

// The state file text is read by the general reader: one value, a repeated key keeps its last value, at
// most 127 open arrays and objects.
Result<base::Json> parse_state_text(std::string_view text);

// Readers take an object (members by key, unknown keys refused) or an array of the field values in
// declared order. Enumerations are their exact text or a one-member object {"NAME": null}; on the request
// path the member may also be {}. The error text is a description for logs only: callers answer
// CORE_STATE_CORRUPT (state) or CORE_REQUEST_INVALID (request).
enum class ReadPath { state, request };

Result<Core> read_core(const base::Json& value);
Result<MachineWire> read_machine(const base::Json& value);
Result<Selection> read_selection(const base::Json& value, ReadPath path);
Result<Device> read_device(const base::Json& value, ReadPath path);
Result<ArrayMode> read_array_mode(const base::Json& value, ReadPath path);
Result<ArrayPlan> read_array_plan(const base::Json& value, ReadPath path);
Result<OfferIntent> read_offer_intent(const base::Json& value, ReadPath path);

// Writers build generic JSON values (keys held in byte order); write them with base::compact_json. The
// offer member is left out when there is none; machine is null when absent and never carries
// gpu_strength; a GPU entry carries unified_memory only when it is known.
base::Json core_to_json(const Core& core);
base::Json machine_to_json(const MachineWire& machine);
base::Json gpu_to_json(const Gpu& gpu);
base::Json selection_to_json(const Selection& selection);
base::Json array_plan_to_json(const ArrayPlan& plan);
base::Json offer_intent_to_json(const OfferIntent& offer);

}  // namespace tolva::core_setup
