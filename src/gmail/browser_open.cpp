/*
 * Checks the sign-in address, finds xdg-open on PATH, starts it and waits briefly for its exit.
 * The failures share one text, so the caller learns that nothing was opened but not why.
 */
#include "src/gmail/browser_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "src/base/child_process.hpp"
#include "src/base/clock.hpp"
#include "src/gmail/connection.hpp"

namespace tolva::gmail {

namespace {

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto end = rest.find(':');
    // On the last entry end is npos and substr takes all that remains. With PATH
    // "/usr/bin::bin:/bin" the folders tried are /usr/bin and /bin.
    const auto dir = rest.substr(0, end);
    // An empty entry would mean the current folder: never searched.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

Status open_authorization_url(std::string_view url) {
  if (auto ok = check_authorization_url(url); !ok) return ok;
  auto program = find_on_path("xdg-open");
  if (!program) return fail(kSetupNotOpened);
  base::ChildSpec spec;
  spec.program = *program;
  spec.args = {std::string(url)};
  // xdg-open finds the desktop session and the browser through environment variables.
  spec.inherit_environment = true;
  spec.stdout_mode = base::StdioMode::Null;
  auto child = base::ChildProcess::spawn(spec);
  if (!child) return fail(kSetupNotOpened);
  const auto& clock = base::system_clock();
  auto ended = child->wait_until(clock, clock.monotonic_now() + std::chrono::seconds(2));
  if (!ended) return fail(kSetupNotOpened);
  if (!*ended) {
    // Refused a thread to reap it, the opener stays ours and is stopped and reaped as it goes.
    if (!base::reap_in_background(*child, "gmail")) return fail(kSetupNotOpened);
    return {};
  }
  // Reaped before the status is judged, so a non-zero exit leaves no zombie either.
  child->reap();
  if (!(*ended)->success()) return fail(kSetupNotOpened);
  return {};
}

}  // namespace tolva::gmail
