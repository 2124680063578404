/*
 * Observes the Linux machine: system version, processor, memory, display and graphics cards.
 * live_machine_sources gathers what comes from system calls and the environment, and
 * observe_machine combines it with files read below sources.root, so the same code can run on
 * another file tree. Observation does not fail as a whole: a value that is missing, malformed or
 * out of range is left unset or gets a fixed fallback, and the rest goes on. Texts from files pass
 * through one cleaning step before they are kept.
 */
#include "src/platform/machine.hpp"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "src/base/bounded_read.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/utf8.hpp"

namespace tolva::platform {
namespace {

namespace fs = std::filesystem;

// Up to this value a double holds each whole number exactly, so JSON readers that use doubles do
// not round it. Larger amounts are left out.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::uint64_t kMaxLogicalCpus = 1'000'000;
constexpr std::size_t kMaxTextBytes = 200;
constexpr std::size_t kMaxArchitectureBytes = 80;
constexpr std::size_t kMaxDriverBytes = 64;

// Reads at most `limit` bytes of a file (following links: sysfs is made of them). Nothing when it cannot
// be opened or read, or when it is longer than the limit.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging should the path lead to a FIFO without a writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto bytes = base::read_within(fd.get(), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A text the record may keep: valid UTF-8, trimmed of white space, 1 to `max_bytes` bytes, no control
// characters.
std::optional<std::string> clean_text(std::string_view raw, std::size_t max_bytes) {
  if (!base::is_valid_utf8(raw)) return std::nullopt;
  // Trimming comes before the other tests: the newline that ends many system files would otherwise
  // count as a control character and lose the whole text. A text that is too long is dropped, not
  // cut.
  std::string_view text = base::trim_white_space(raw);
  if (text.empty() || text.size() > max_bytes || base::contains_control(text)) return std::nullopt;
  return std::string(text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the text, which must outlive them. A final newline adds no empty
  // line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// os-release: KEY=VALUE lines, values optionally in single or double quotes (double quotes may hold
// backslash escapes).
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    // The "=" must follow the key directly, so the key "VERSION" does not match "VERSION_ID=12".
    // The length test comes first and keeps the index inside the line.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Trailing blanks or a carriage return would hide the closing quote from the tests below.
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    std::string out;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The character after a backslash is taken as it is, so \" gives a plain quote. A lone
        // backslash at the very end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
    } else if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      out = std::string(value.substr(1, value.size() - 2));
    } else {
      out = std::string(value);
    }
    // The first line with the key decides, even when its value is empty.
    return out;
  }
  return std::nullopt;
}

// The system as its owner knows it: os-release's PRETTY_NAME ("Debian GNU/Linux 12 (bookworm)"), else its
// VERSION_ID. os-release(5): /etc/os-release first, /usr/lib/os-release as the fallback.
std::optional<std::string> observe_os_version(const fs::path& root) {
  for (const char* name : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = read_small_file(root / name, 64 * 1024);
    if (!text) continue;
    for (const char* key : {"PRETTY_NAME", "VERSION_ID"}) {
      auto value = os_release_value(*text, key);
      if (!value) continue;
      // A PRETTY_NAME that is empty or unfit does not end the search; VERSION_ID of the same file
      // is tried next.
      if (auto clean = clean_text(*value, kMaxTextBytes)) return clean;
    }
    // The first file that can be read decides. The fallback is for a missing or unreadable file,
    // not for one without a usable value.
    return std::nullopt;
  }
  return std::nullopt;
}

struct CpuInfo {
  std::optional<std::string> model;
  std::optional<std::uint64_t> logical_cpus;
};

CpuInfo observe_cpu(const fs::path& root) {
  CpuInfo info;
  auto text = read_small_file(root / "proc/cpuinfo", 16 * 1024 * 1024);
  if (!text) return info;
  std::uint64_t processors = 0;
  bool model_seen = false;
  for (std::string_view line : split_lines(*text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    if (key == "processor") {
      ++processors;
    } else if (key == "model name" && !model_seen) {
      // Set even when the name turns out unfit, so only the first "model name" line is considered
      // and later processors do not replace it.
      model_seen = true;
      info.model = clean_text(line.substr(colon + 1), kMaxTextBytes);
    }
  }
  // With no "processor" line the count stays unset, so zero is not reported as a number of
  // processors.
  if (processors >= 1 && processors <= kMaxLogicalCpus) info.logical_cpus = processors;
  return info;
}

// A PCI id as sysfs shows it ("0x8086\n") as four lower-case hex digits.
std::optional<std::string> read_pci_id(const fs::path& path) {
  auto text = read_small_file(path, 64);
  if (!text) return std::nullopt;
  std::string_view id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
  // After trimming, "0x8086" is exactly six characters: the prefix and four digits. Other lengths
  // are refused, not padded.
  if (id.size() != 6 || id[0] != '0' || (id[1] != 'x' && id[1] != 'X')) return std::nullopt;
  std::string out;
  // Upper-case digits are lowered because vendor_name and the database lookup compare ids byte by
  // byte: "0x10DE" becomes "10de".
  for (char c : id.substr(2)) {
    if (c >= '0' && c <= '9') out.push_back(c);
    else if (c >= 'a' && c <= 'f') out.push_back(c);
    else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  return out;
}

std::optional<std::string> vendor_name(const std::string& vendor_id) {
  if (vendor_id == "8086") return "Intel";
  if (vendor_id == "1002") return "AMD";
  if (vendor_id == "10de") return "NVIDIA";
  // A card from another vendor is still listed, only without a vendor name.
  return std::nullopt;
}

// The device name from the PCI id database, when the system has one. Lines: "vvvv  Vendor", then
// "\tdddd  Device" for each of its devices (deeper indents are subsystems).
class PciNames {
 public:
  explicit PciNames(const fs::path& root) : root_(root) {}

  std::optional<std::string> device_name(const std::string& vendor_id, const std::string& device_id) {
    // The database can be large, so it is read only when a first card has both ids, and then kept
    // for the others.
    if (!loaded_) load();
    if (!text_) return std::nullopt;
    bool in_vendor = false;
    for (std::string_view line : split_lines(*text_)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // The next line at the left margin ends the vendor's block. Going on could find the same
        // device id under another vendor.
        if (in_vendor) return std::nullopt;
        // In "8086  Intel Corporation" the id takes bytes 0 to 3 and the two spaces bytes 4 and 5,
        // so a line with a name is longer than 6.
        in_vendor = line.size() > 6 && line.substr(0, 4) == vendor_id && line.substr(4, 2) == "  ";
        continue;
      }
      // In "\t1234  Name" the id starts at byte 1, the spaces at 5 and the name at 7, hence at
      // least 8 bytes. A second tab marks a subsystem, whose ids must not be taken for device ids.
      if (!in_vendor || line.size() < 8 || line[1] == '\t') continue;
      if (line.substr(1, 4) == device_id && line.substr(5, 2) == "  ")
        return clean_text(line.substr(7), kMaxTextBytes);
    }
    return std::nullopt;
  }

 private:
  void load() {
    // Set before reading, so a system without the database is not searched again for each card.
    loaded_ = true;
    for (const char* name : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
      text_ = read_small_file(root_ / name, 16 * 1024 * 1024);
      if (text_) return;
    }
  }

  fs::path root_;
  bool loaded_ = false;
  std::optional<std::string> text_;
};

std::optional<std::string> kernel_driver(const fs::path& device) {
  char target[4096];
  ssize_t n = ::readlink((device / "driver").c_str(), target, sizeof target);
  // readlink adds no terminating zero and cuts a long target silently. A result that fills the
  // buffer may be cut, so it is dropped.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  std::string_view link(target, static_cast<std::size_t>(n));
  std::size_t slash = link.rfind('/');
  // The driver is the last part of the link: "../../bus/pci/drivers/i915" gives "i915".
  if (slash != std::string_view::npos) link.remove_prefix(slash + 1);
  return clean_text(link, kMaxDriverBytes);
}

// amdgpu reports its dedicated memory in sysfs; the amount is kept only together with that source.
void observe_vram(const fs::path& device, Gpu& gpu) {
  auto text = read_small_file(device / "mem_info_vram_total", 64);
  if (!text) return;
  std::string_view digits = *text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be one number in range: "8589934592\n" is kept as 8 GiB after trimming,
  // while "8G" is refused because parsing stops before the end.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return;
  if (value == 0 || value > kMaxSafeInteger) return;
  gpu.vram_bytes = value;
  gpu.vram_source = "sysfs";
}

// The DRM cards ("card0", "card1", ...; not their connectors "card0-HDMI-A-1" nor render nodes) in
// number order.
std::vector<fs::path> drm_cards(const fs::path& root) {
  std::vector<std::pair<unsigned long, fs::path>> cards;
  std::error_code ec;
  // With the error code, a missing folder gives an empty list instead of an exception.
  fs::directory_iterator it(root / "sys/class/drm", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Five to thirteen characters leave one to nine digits after "card". Nine digits fit even a
    // 32-bit unsigned long, so the conversion below cannot overflow and its result needs no test.
    if (name.size() <= 4 || name.size() > 13 || name.compare(0, 4, "card") != 0) continue;
    std::string_view digits = std::string_view(name).substr(4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    unsigned long number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    cards.emplace_back(number, it->path());
  }
  // Folder order is not defined, and sorting by name would put card10 before card2.
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  for (auto& card : cards) paths.push_back(std::move(card.second));
  return paths;
}

std::vector<Gpu> observe_gpus(const fs::path& root) {
  std::vector<Gpu> gpus;
  PciNames names(root);
  std::vector<fs::path> cards = drm_cards(root);
  // The first eight cards are looked at; a card without a device behind it uses up its place.
  if (cards.size() > kMaxObservedGpus) cards.resize(kMaxObservedGpus);
  for (const fs::path& card : cards) {
    fs::path device = card / "device";
    std::error_code ec;
    if (!fs::is_directory(device, ec)) continue;
    Gpu gpu;
    auto vendor_id = read_pci_id(device / "vendor");
    auto device_id = read_pci_id(device / "device");
    if (vendor_id) gpu.vendor = vendor_name(*vendor_id);
    // The model lookup needs only the ids, so it can succeed for a vendor that vendor_name does
    // not know.
    if (vendor_id && device_id) gpu.model = names.device_name(*vendor_id, *device_id);
    gpu.driver = kernel_driver(device);
    observe_vram(device, gpu);
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

}  // namespace

MachineSources live_machine_sources() {
  MachineSources sources;
  struct utsname names {};
  // When the call fails the machine name stays unset, and observe_machine later reports "unknown".
  if (::uname(&names) == 0) sources.machine = std::string(names.machine);
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 bytes are 17179869184 bytes,
    // or 16 GiB. A unit of 0 is taken as 1, which also keeps the division below valid.
    std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    std::uint64_t total = info.totalram;
    // Dividing first tells whether the product fits in 64 bits. If it would not, the amount stays
    // unset instead of wrapping to a small number.
    if (total <= UINT64_MAX / unit) sources.memory_bytes = total * unit;
  }
  if (const char* display = std::getenv("DISPLAY")) sources.display = display;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) sources.wayland_display = wayland;
  return sources;
}

MachineWire observe_machine(const MachineSources& sources) {
  MachineWire machine;
  machine.os = "linux";
  machine.os_version = observe_os_version(sources.root);
  std::optional<std::string> architecture;
  // A name that is empty, too long or holds control characters ends up as "unknown", the same as a
  // missing one.
  if (sources.machine) architecture = clean_text(*sources.machine, kMaxArchitectureBytes);
  machine.architecture = architecture.value_or("unknown");
  CpuInfo cpu = observe_cpu(sources.root);
  machine.cpu_model = std::move(cpu.model);
  machine.logical_cpus = cpu.logical_cpus;
  // Zero and amounts above the exact integer range are left unset rather than clamped.
  if (sources.memory_bytes && *sources.memory_bytes >= 1 && *sources.memory_bytes <= kMaxSafeInteger)
    machine.memory_bytes = sources.memory_bytes;
  // A Wayland session usually also sets DISPLAY for its X server; the session itself is Wayland.
  if (sources.wayland_display && !sources.wayland_display->empty()) {
    machine.display_available = true;
    machine.display_backend = "wayland";
  } else if (sources.display && !sources.display->empty()) {
    machine.display_available = true;
    machine.display_backend = "x11";
  } else {
    machine.display_available = false;
    machine.display_backend = "none";
  }
  machine.gpus = observe_gpus(sources.root);
  return machine;
}

MachineWire observe_machine() { return observe_machine(live_machine_sources()); }

}  // namespace tolva::platform
