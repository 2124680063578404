// Linked only into brask-tolva-lite: the program's release channel is "lite". Everything else is the
// free program's source.

#include "src/channel/channel_folders.hpp"

namespace tolva::channel {

bool build_is_lite() { return true; }

}  // namespace tolva::channel
