// Module services refuse to start under root. When this test program is started as root (as CI runs it),
// it runs itself again as the unprivileged user 65534 through setpriv, before any test runs.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  FILE* file = std::fopen("/proc/self/cmdline", "rb");
  if (file == nullptr) return out;
  std::string current;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\0') {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  std::fclose(file);
  return out;
}

[[maybe_unused]] const bool kAsPlainUser = [] {
  if (::geteuid() != 0) return false;
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  std::vector<std::string> arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                        std::string(self, static_cast<std::size_t>(n))};
  auto own = own_arguments();
  for (std::size_t i = 1; i < own.size(); ++i) arguments.push_back(own[i]);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv("/usr/bin/setpriv", argv.data());
  std::perror("setpriv");
  std::_Exit(1);
}();

}  // namespace
