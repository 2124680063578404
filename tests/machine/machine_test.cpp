// The Linux machine probe over fixture trees of /etc, /proc and /sys, and once over the real machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/base/json.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/platform/machine.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::platform {

using core_setup::Core;
using core_setup::Gpu;
using core_setup::MachineWire;
using core_setup::Phase;
using core_setup::core_state_equal;
using core_setup::core_to_json;
using core_setup::default_core_state;
using core_setup::machine_is_valid;
using core_setup::machine_to_json;
using core_setup::read_core;
using core_setup::validate_core;

namespace {

namespace fs = std::filesystem;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// Writes `bytes` at `relative` below `root`, making the folders on the way.
void put(const fs::path& root, const std::string& relative, const std::string& bytes) {
  // The parent is created first because writing a file does not make its folders, and
  // create_directories accepts folders that are already there, so several files can share one
  // tree.
  fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  write_file(path, bytes, 0644);
}

// One DRM card: /sys/class/drm/cardN/device with its PCI ids and, when given, the kernel driver link and
// the amdgpu VRAM total.
void put_card(const fs::path& root, const std::string& card, const std::string& vendor, const std::string& device,
              const std::string& driver = "", const std::string& vram_total = "") {
  std::string base = "sys/class/drm/" + card + "/device/";
  // The ids get a closing newline, as sysfs attributes have, while the expected values in the
  // tests carry none, so the probe has to cut it off.
  put(root, base + "vendor", vendor + "\n");
  put(root, base + "device", device + "\n");
  // Nothing here creates the link's target, so the link dangles. The wanted driver name, such as
  // "i915", is the last part of the target path and has to come from reading the link, not from
  // following it.
  if (!driver.empty())
    fs::create_symlink("../../../bus/pci/drivers/" + driver, root / (base + "driver"));
  // An empty total leaves the file out, which is a different case from a file holding "0" or a
  // word; GpuCards covers those.
  if (!vram_total.empty()) put(root, base + "mem_info_vram_total", vram_total + "\n");
}

// Four processor blocks with one model name: the wanted result is 4 logical CPUs and a single
// model. The last two blocks have no vendor_id, so a count of those lines would give 2.
const char* kCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n";

// Indentation carries the meaning: a vendor starts at the margin, a device has one tab, a
// subsystem has two. For 1002:73bf the wanted model is the one-tab line "Navi 21 [...]", not the
// deeper "Radeon RX 6900 XT".
const char* kPciIds =
    "# pci.ids excerpt\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "\t\t1002 0e3a  Radeon RX 6900 XT\n"
    "8086  Intel Corporation\n"
    "\t3e98  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "10de  NVIDIA Corporation\n";

// Sources with fixed values, so results do not depend on the host that runs the test. The memory
// is 32 GiB (32 * 2^30 = 34359738368), and both display variables are left for the test to set.
MachineSources sources_for(const fs::path& root) {
  MachineSources sources;
  sources.root = root;
  sources.machine = "x86_64";
  sources.memory_bytes = 34'359'738'368ULL;
  return sources;
}

// The whole probe on one tree: os-release, cpuinfo, pci.ids and two cards are read together and
// compared with a complete expected record.
TEST(ObserveMachine, FixtureDesktop) {
  TempDir temp;
  const fs::path& root = temp.path();
  put(root, "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  put(root, "proc/cpuinfo", kCpuInfo);
  put(root, "usr/share/misc/pci.ids", kPciIds);
  put_card(root, "card0", "0x8086", "0x3e98", "i915");
  // The device id is in upper case here and in lower case in kPciIds, so the model is found only
  // if the lookup ignores case.
  put_card(root, "card1", "0x1002", "0x73BF", "amdgpu", "17163091968");
  put(root, "sys/class/drm/card0-HDMI-A-1/status", "connected\n");  // a connector, not a card
  // Like the connector above, renderD128 and version sit beside the cards without being named card
  // plus a number. Treating either as a card would add a third GPU to the two expected.
  put(root, "sys/class/drm/renderD128/dev", "226:128\n");
  put(root, "sys/class/drm/version", "drm 1.1.0 20060810\n");
  MachineSources sources = sources_for(root);
  sources.display = ":0";

  // Fields not set below keep their defaults and still take part in the comparison, so an
  // unexpected extra value from the probe fails the test.
  MachineWire want;
  want.os = "linux";
  want.os_version = "Debian GNU/Linux 12 (bookworm)";
  want.architecture = "x86_64";
  want.cpu_model = "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz";
  want.logical_cpus = 4;
  want.memory_bytes = 34'359'738'368ULL;
  want.display_available = true;
  want.display_backend = "x11";
  Gpu intel;
  intel.model = "CoffeeLake-S GT2 [UHD Graphics 630]";
  intel.vendor = "Intel";
  intel.driver = "i915";
  Gpu amd;
  amd.model = "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]";
  amd.vendor = "AMD";
  amd.driver = "amdgpu";
  amd.vram_bytes = 17'163'091'968ULL;
  amd.vram_source = "sysfs";
  want.gpus = {intel, amd};

  MachineWire got = observe_machine(sources);
  EXPECT_EQ(got, want);
  // Compares the serialized form as well, which is what gets stored and is built by separate code
  // from operator==.
  EXPECT_EQ(base::compact_json(machine_to_json(got)), base::compact_json(machine_to_json(want)));
  EXPECT_TRUE(machine_is_valid(got));
}

// Each case builds its own tree and compares the whole GPU list, so order and length count as much
// as content. These trees hold no pci.ids file, which is why no expected GPU has a model.
TEST(ObserveMachine, GpuCards) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    std::vector<Gpu> want;
  };
  // Builds an expected GPU. The source is set only together with the size, matching the rule
  // checked in the loop below that the two are both present or both absent.
  auto gpu = [](std::optional<std::string> vendor, std::optional<std::string> driver = std::nullopt,
                std::optional<std::uint64_t> vram = std::nullopt) {
    Gpu g;
    g.vendor = std::move(vendor);
    g.driver = std::move(driver);
    if (vram) {
      g.vram_bytes = vram;
      g.vram_source = "sysfs";
    }
    return g;
  };
  const Case kCases[] = {
      {"no drm folder", [](const fs::path&) {}, {}},
      {"vendor by PCI id",
       [](const fs::path& r) {
         // Cards 0, 2 and 3 get their vendor from the id alone, with no driver link. Card 1 has a
         // vendor id with no expected name but still appears, with its driver, so an unnamed
         // vendor does not drop a card.
         put_card(r, "card0", "0x10de", "0x2204");
         put_card(r, "card1", "0x1af4", "0x1050", "virtio-pci");
         put_card(r, "card2", "0x8086", "0x56a0");
         put_card(r, "card3", "0x1002", "0x744c");
       },
       {gpu("NVIDIA"), gpu(std::nullopt, "virtio-pci"), gpu("Intel"), gpu("AMD")}},
      {"ids that are not PCI ids",
       [](const fs::path& r) { put_card(r, "card0", "8086", "0x56a0"); },
       {gpu(std::nullopt)}},
      {"eight cards at most, in number order",
       [](const fs::path& r) {
         // Eleven cards, of which only card10 is AMD. In number order the first eight are card0 to
         // card7, all NVIDIA; in text order card10 would follow card1 and an AMD entry would show
         // up third.
         for (int i = 0; i < 11; ++i) put_card(r, "card" + std::to_string(i), i == 10 ? "0x1002" : "0x10de", "0x2204");
       },
       std::vector<Gpu>(8, gpu("NVIDIA"))},
      {"card10 sorts after card9",
       [](const fs::path& r) {
         // card10 is created first and also sorts first as text, so only a comparison of the
         // numbers puts the NVIDIA card9 ahead of it.
         put_card(r, "card10", "0x1002", "0x744c");
         put_card(r, "card9", "0x10de", "0x2204");
       },
       {gpu("NVIDIA"), gpu("AMD")}},
      {"a card without a device uses up its place",
       [](const fs::path& r) {
         // Nine card folders, the first without a device. The limit of eight takes card0 to card7
         // before card0 turns out empty, so seven GPUs remain and card8 does not move up into the
         // gap.
         fs::create_directories(r / "sys/class/drm/card0");
         for (int i = 1; i < 9; ++i) put_card(r, "card" + std::to_string(i), "0x8086", "0x56a0");
       },
       std::vector<Gpu>(7, gpu("Intel"))},
      {"vram only with its source",
       [](const fs::path& r) {
         // Only the first total is kept. Zero, a word and 2^53 = 9007199254740992 each drop the
         // size and its source but keep the card; 2^53 is one above the largest integer that JSON
         // readers using doubles can hold without ambiguity.
         put_card(r, "card0", "0x1002", "0x744c", "amdgpu", "25753026560");
         put_card(r, "card1", "0x1002", "0x744c", "amdgpu", "0");
         put_card(r, "card2", "0x1002", "0x744c", "amdgpu", "many");
         put_card(r, "card3", "0x1002", "0x744c", "amdgpu", "9007199254740992");
       },
       {gpu("AMD", "amdgpu", 25'753'026'560ULL), gpu("AMD", "amdgpu"), gpu("AMD", "amdgpu"), gpu("AMD", "amdgpu")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    c.prepare(temp.path());
    MachineWire got = observe_machine(sources_for(temp.path()));
    EXPECT_EQ(got.gpus, c.want);
    for (const Gpu& g : got.gpus) EXPECT_EQ(g.vram_bytes.has_value(), g.vram_source.has_value());
    EXPECT_TRUE(machine_is_valid(got));
  }
}

// Covers the values outside the GPU list. An unusable input has to become an absent value, or
// "unknown" for the architecture, while the record as a whole stays valid.
TEST(ObserveMachine, SystemValues) {
  struct Case {
    const char* name;
    std::string os_release;  // "" leaves the file out
    std::string cpuinfo;     // "" leaves the file out
    MachineSources sources;
    std::optional<std::string> os_version;
    std::optional<std::string> cpu_model;
    std::optional<std::uint64_t> logical_cpus;
    std::optional<std::uint64_t> memory_bytes;
    std::string architecture;
  };
  // Sets the architecture before applying the change, so a case can override it, as the blank
  // architecture case does with " ".
  auto with = [](auto&& change) {
    MachineSources s;
    s.machine = "aarch64";
    change(s);
    return s;
  };
  const auto plain = with([](MachineSources&) {});
  // The five expected values are version, CPU model, logical CPUs, memory and architecture, in
  // that order. PRETTY_NAME wins over VERSION_ID wherever it stands in the file; if it is blank or
  // holds a control character, VERSION_ID is used. With neither usable the version is absent, as
  // with the 201-character name that has no version beside it.
  const Case kCases[] = {
      {"nothing readable", "", "", MachineSources{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "unknown"},
      {"unquoted version", "VERSION_ID=24.04\n", "processor : 0\n", plain, "24.04", std::nullopt, 1, std::nullopt,
       "aarch64"},
      {"single-quoted version", "ID=x\nVERSION_ID='3.19.1'\n", "", plain, "3.19.1", std::nullopt, std::nullopt,
       std::nullopt, "aarch64"},
      {"version of spaces", "VERSION_ID=\"   \"\n", "", plain, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "aarch64"},
      {"no version id", "NAME=Debian\n", "", plain, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "aarch64"},
      {"version with a control character", "VERSION_ID=\"1\x01\"\n", "", plain, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "aarch64"},
      {"pretty name before the version", "VERSION_ID=13\nPRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\n", "", plain,
       "Debian GNU/Linux 13 (trixie)", std::nullopt, std::nullopt, std::nullopt, "aarch64"},
      {"pretty name of spaces: the version", "PRETTY_NAME=\"  \"\nVERSION_ID=13\n", "", plain, "13", std::nullopt,
       std::nullopt, std::nullopt, "aarch64"},
      {"pretty name with a control character: the version", "PRETTY_NAME=\"Deb\x01ian\"\nVERSION_ID=13\n", "",
       plain, "13", std::nullopt, std::nullopt, std::nullopt, "aarch64"},
      {"pretty name too long", "PRETTY_NAME=\"" + std::string(201, 'x') + "\"\n", "", plain, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "aarch64"},
      {"model name trimmed", "", "processor\t: 0\nmodel name\t:   Neoverse  \n", plain, std::nullopt, "Neoverse", 1,
       std::nullopt, "aarch64"},
      {"memory of 2^53", "", "", with([](MachineSources& s) { s.memory_bytes = 9'007'199'254'740'992ULL; }),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "aarch64"},
      {"memory of 0", "", "", with([](MachineSources& s) { s.memory_bytes = 0; }), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "aarch64"},
      {"memory", "", "", with([](MachineSources& s) { s.memory_bytes = 8'589'934'592ULL; }), std::nullopt,
       std::nullopt, std::nullopt, 8'589'934'592ULL, "aarch64"},
      {"blank architecture", "", "", with([](MachineSources& s) { s.machine = " "; }), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    if (!c.os_release.empty()) put(temp.path(), "etc/os-release", c.os_release);
    if (!c.cpuinfo.empty()) put(temp.path(), "proc/cpuinfo", c.cpuinfo);
    // Copied because the case is const and its root is known only now, when this round's temporary
    // folder exists.
    MachineSources sources = c.sources;
    sources.root = temp.path();
    MachineWire got = observe_machine(sources);
    EXPECT_EQ(got.os, "linux");
    EXPECT_EQ(got.os_version, c.os_version);
    EXPECT_EQ(got.cpu_model, c.cpu_model);
    EXPECT_EQ(got.logical_cpus, c.logical_cpus);
    EXPECT_EQ(got.memory_bytes, c.memory_bytes);
    EXPECT_EQ(got.architecture, c.architecture);
    EXPECT_FALSE(got.older_data);
    EXPECT_TRUE(machine_is_valid(got));
  }
}

// The backend depends on two variables. Wayland wins when both are set, since Xwayland sets
// DISPLAY inside a Wayland session, and an empty variable counts as unset: DISPLAY ":1" with an
// empty WAYLAND_DISPLAY gives "x11".
TEST(ObserveMachine, DisplayFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool available;
    std::string backend;
  };
  const Case kCases[] = {
      {"neither", std::nullopt, std::nullopt, false, "none"},
      {"X11", ":0", std::nullopt, true, "x11"},
      {"empty DISPLAY", "", std::nullopt, false, "none"},
      {"Wayland", std::nullopt, "wayland-0", true, "wayland"},
      {"Wayland with Xwayland", ":1", "wayland-0", true, "wayland"},
      {"empty WAYLAND_DISPLAY falls back to X11", ":1", "", true, "x11"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    MachineSources sources = sources_for(temp.path());
    sources.display = c.display;
    sources.wayland_display = c.wayland;
    MachineWire got = observe_machine(sources);
    EXPECT_EQ(got.display_available, c.available);
    EXPECT_EQ(got.display_backend, c.backend);
    EXPECT_TRUE(machine_is_valid(got));
  }
}

// Runs with the default sources on whatever host executes the test, so it asserts only what must
// hold on any Linux machine: bounds, non-empty fields and validity, not particular hardware.
TEST(ObserveMachine, ThisMachineNeverFails) {
  MachineWire machine = observe_machine();
  EXPECT_EQ(machine.os, "linux");
  EXPECT_FALSE(machine.architecture.empty());
  EXPECT_LE(machine.gpus.size(), kMaxObservedGpus);
  EXPECT_TRUE(machine_is_valid(machine));
  // The observation stores as the machine of a checked state and reads back the same.
  Core core = default_core_state();
  // The phase and the machine are set together, and validate_core has to accept the pair before
  // the round trip through JSON means anything.
  core.phase = Phase::device_checked;
  core.machine = machine;
  ASSERT_TRUE(validate_core(core).has_value());
  auto read = read_core(core_to_json(core));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(core_state_equal(*read, core));
}

}  // namespace
}  // namespace tolva::platform
