// The drafts store on any drafts.json: the real client in a real private folder loads and upgrades the
// file. No crash; an upgrade that succeeds leaves a file that loads, with every draft given its id.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "src/house_client/house_client.hpp"
#include "tests/fuzz/targets/fuzz_check.hpp"

using namespace tolva;

namespace {

// One folder and one client serve every input of the process, so client state carries over between
// runs and only drafts.json is replaced each time.
std::filesystem::path g_root;
std::optional<house::Desktop> g_desktop;

void remove_root() {
  // The client goes first, while its folder still exists; the error_code overload keeps a failed
  // removal from throwing during exit.
  g_desktop.reset();
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

bool write_drafts(const std::uint8_t* data, std::size_t size) {
  const auto path = g_desktop->folder_path() / "drafts.json";
  // O_TRUNC drops the previous input's bytes, and O_NOFOLLOW makes the open fail if drafts.json is
  // a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // An empty input leaves an empty file without a write; a short write counts as failure.
  bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / "tolva-drafts-fuzz-XXXXXX").string();
  // mkdtemp fills in the X characters in place, hence the mutable string.
  if (error || ::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_root = pattern;
  std::atexit(remove_root);
  auto desktop = house::Desktop::open(g_root / "house");
  if (!desktop) {
    std::fprintf(stderr, "cannot open the client folder: %s\n", desktop.error().display().c_str());
    std::abort();
  }
  g_desktop.emplace(std::move(*desktop));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(write_drafts(data, size));
  // Loaded before the upgrade, which may rewrite the file, so this count is the baseline: no draft
  // may be lost or added.
  auto loaded = g_desktop->load_drafts();
  auto upgraded = g_desktop->upgrade_legacy_drafts();
  if (!upgraded) return 0;
  FUZZ_CHECK(loaded.has_value());
  auto after = g_desktop->load_drafts();
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(after->size() == loaded->size());
  for (const auto& draft : *after) {
    FUZZ_CHECK(draft.is_object());
    auto id = draft.find("client_msg_id");
    FUZZ_CHECK(id != draft.end() && id->is_string());
  }
  // The client's own list must agree with what was just read from disk.
  FUZZ_CHECK(g_desktop->drafts().size() == after->size());
  return 0;
}
