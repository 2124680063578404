#include "src/gmail/secret_text.hpp"

#include <sodium.h>

namespace tolva::gmail {

void wipe(std::string& text) {
  // Growing to the capacity makes the bytes past the end (left there by an earlier, longer value) part of
  // the string, so they are zeroed too.
  text.resize(text.capacity());
  sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace tolva::gmail
