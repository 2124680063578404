#pragma once

// The brain view the page shows, read from a House status answer.

#include "src/base/json.hpp"

namespace tolva::house {

using base::Json;

// The brain member of a status answer in a fixed shape; never fails.
Json brain_view_from(const Json& status);

}  // namespace tolva::house
