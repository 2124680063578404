#pragma once

#include <string>

#include "src/base/random.hpp"

namespace tolva::gmail {

// `random_token`: 32 random bytes as unpadded URL-safe base64 (43 characters); the raw bytes are zeroed
// after encoding. Used for flow ids, state tokens, PKCE verifiers, temporary names and cursor ids.
std::string random_token(base::RandomSource& random = base::system_random());

}  // namespace tolva::gmail
