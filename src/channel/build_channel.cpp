#include "src/channel/channel_folders.hpp"

namespace tolva::channel {

// Alone in its file and weak, so that a program linking its own definition (the lite program) replaces
// it without a clash, and no caller in this library can have it inlined.
[[gnu::weak]] bool build_is_lite() { return false; }

}  // namespace tolva::channel
