#pragma once

// The value checks of the core setup records, and the whole record's check before it is stored.

#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"

namespace tolva::core_setup {

// True when an item is not a text, is over 256 bytes, is blank or holds a control character. A value that
// is not an array counts as invalid.
bool has_invalid_text_item(const base::Json& items);

// True when one current-shape entry breaks the GPU rules (text sizes, vram_bytes below 2^53, at most 256
// compute engines, vram_source "sysfs" or "drm-xe-memory-regions", unified memory without VRAM values).
bool has_invalid_gpu_entry(const std::vector<Gpu>& gpus);

// The machine rules of the state check.
bool machine_is_valid(const MachineWire& machine);

// At most 32 devices, devices only with PLAN_REMOTE, labels 1 to 80 bytes not blank, addresses at most
// 255 bytes; no control characters.
bool check_array_plan(const ArrayPlan& plan);

// Success or CORE_STATE_CORRUPT.
Status validate_core(const Core& core);

}  // namespace tolva::core_setup
