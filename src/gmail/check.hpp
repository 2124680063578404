#pragma once

#include <functional>

#include "src/base/result.hpp"

namespace tolva::gmail {

// A caller's check, run by a longer operation at fixed points of its own: nothing, or the text that stops
// the operation (passed on unchanged).
using Check = std::function<Status()>;

}  // namespace tolva::gmail
