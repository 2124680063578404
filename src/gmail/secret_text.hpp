#pragma once

// Secrets (the registration's client secret, refresh tokens, the buffers that held them) are overwritten
// with zeros before their memory goes back to the allocator.

#include <string>
#include <utility>

namespace tolva::gmail {

// Zeroes every byte the string's buffer holds (its whole capacity) and empties it.
void wipe(std::string& text);

// A text that is wiped when it goes away, also when it is moved from.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { wipe(text_); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& value() const { return text_; }
  std::string& value() { return text_; }

 private:
  std::string text_;
};

}  // namespace tolva::gmail
