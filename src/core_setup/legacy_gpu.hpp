#pragma once

// Older GPU data: the GPU entries of machine records written by earlier releases, their rule, the
// verdict those releases stored beside them, and their conversion to the current entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core_setup/core_record.hpp"

namespace tolva::core_setup {

enum class GpuVendor { intel, amd, nvidia, other };
enum class MemoryKind { dedicated, shared, unknown };
enum class VramSource { driver, pci_aperture, none };
enum class LegacyGpuTier { none, unknown, light, capable, strong, workstation };
enum class LegacyGpuBasis { no_gpu, memory_unreadable, shared_memory, dedicated_vram };

std::string_view to_text(GpuVendor value);

struct LegacyGpu {
  GpuVendor vendor = GpuVendor::other;
  std::string vendor_id;
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> driver;
  MemoryKind memory_kind = MemoryKind::unknown;
  std::optional<std::uint64_t> vram_bytes;
  VramSource vram_source = VramSource::none;
};

struct LegacyGpuStrength {
  LegacyGpuTier tier = LegacyGpuTier::none;
  LegacyGpuBasis basis = LegacyGpuBasis::no_gpu;
  std::optional<std::uint64_t> gpu_index;
  bool ruled = false;
  friend bool operator==(const LegacyGpuStrength&, const LegacyGpuStrength&) = default;
};

// The older-entry rule: ids of 4 lower-case hex digits, vendor agreeing with vendor_id, bounded name and
// driver texts, vram_bytes (1 to 2^50) present exactly when vram_source is not none, dedicated memory
// with a size.
bool legacy_gpu_check(const LegacyGpu& gpu);

// The verdict older releases stored beside their GPU list, computed again from the entries (ruled false).
LegacyGpuStrength legacy_gpu_strength(const std::vector<LegacyGpu>& gpus);

// model = name, vendor = the lower-case vendor text, driver = driver; older capacity data is dropped.
Gpu legacy_gpu_to_gpu(const LegacyGpu& gpu);

}  // namespace tolva::core_setup
