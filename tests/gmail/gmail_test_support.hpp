#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "src/gmail/registration.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::gmail::testing {

// A synthetic registration of the shape a build carries: a 72-character client id (12 digits, "-", 32
// lower-case letters and digits, the provider's suffix) and a 35-character secret.
inline const std::string kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
inline const std::string kClientSecret = "GOCSPX-AbCdEfGhIjKlMnOpQrStUvWx_-12";
inline const std::string kCarried =
    R"({"installed":{"client_id":")" + kClientId + R"(","client_secret":")" + kClientSecret + R"("}})";

inline AppRegistration test_registration(const std::string& client_id = kClientId) {
  AppRegistration registration;
  registration.client_id = client_id;
  registration.client_secret.emplace(kClientSecret);
  return registration;
}

// A private application data folder with a private "gmail" folder inside.
struct GmailFolder {
  tolva::testing::TempDir temp;
  std::filesystem::path folder = temp / "gmail";
  GmailFolder() { ::mkdir(folder.c_str(), 0700); }
  std::string path() const { return folder.string(); }
  std::filesystem::path operator/(const std::string& name) const { return folder / name; }
};

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tolva::gmail::testing
