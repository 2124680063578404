#pragma once

// The machine check of first-run core setup, Linux side: what kind of computer this is, read from uname,
// /etc/os-release, /proc/cpuinfo, sysinfo, the DISPLAY / WAYLAND_DISPLAY environment and /sys/class/drm.
// Every file is read under a root folder that tests point at a fixture tree. The probe never fails: a
// value it cannot read is left absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

// One graphics device in the current entry shape.
struct Gpu {
  std::optional<std::string> model;
  std::optional<std::string> vendor;
  std::optional<std::string> driver;
  // vram_bytes is only ever set together with the vram_source it was read from.
  std::optional<std::uint64_t> vram_bytes;
  std::optional<std::string> vram_source;
  std::optional<std::uint32_t> compute_engines;
  std::optional<bool> unified_memory;

  friend bool operator==(const Gpu&, const Gpu&) = default;
};

// The machine record kept in the core setup state.
struct MachineWire {
  std::string os;
  std::optional<std::string> os_version;
  std::string architecture;
  std::optional<std::string> cpu_model;
  std::optional<std::uint64_t> logical_cpus;
  std::optional<std::uint64_t> memory_bytes;
  bool display_available = false;
  std::string display_backend;
  std::vector<Gpu> gpus;
  // Never written: set by the state reader when the record came from the older GPU shape, so the page
  // asks the owner to check the machine again. The probe always leaves it off.
  bool older_data = false;

  friend bool operator==(const MachineWire&, const MachineWire&) = default;
};

// At most this many GPU entries are observed.
inline constexpr std::size_t kMaxObservedGpus = 8;

// What the probe reads besides files: the values of uname, sysinfo and the environment. Files (etc/,
// proc/, sys/, usr/share/) are read below `root`.
struct MachineSources {
  std::filesystem::path root = "/";
  std::optional<std::string> machine;         // uname(2) machine, e.g. "x86_64"
  std::optional<std::uint64_t> memory_bytes;  // sysinfo(2) totalram * mem_unit
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
};

// The live values of this process (root "/").
MachineSources live_machine_sources();

MachineWire observe_machine(const MachineSources& sources);
MachineWire observe_machine();

}  // namespace tolva::platform
