#pragma once

// Module service programs: the executable check that decides, from the file alone, whether a module's
// service program may be started at all.
//
// Two formats are understood. The Mach-O check accepts a small, plain, position-independent arm64
// executable with a closed set of load commands; on this platform it is a byte parser kept for its own
// rules. The ELF check is its counterpart for the programs
// this system actually runs, and `check_service_executable` is the one supervision calls.
//
// A refusal is one error text. It names the rule that failed for diagnostics and tests only: callers
// answer every refusal with their own code (MODULE_EXECUTABLE_INVALID when a manifest is loaded,
// MODULE_SERVICE_SPAWN_FAILED when a service is started) and never pass the text on.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::constellation {

// Largest service executable, inclusive.
inline constexpr std::uint64_t kLargestExecutable = 536'870'912;
// Executables are read and hashed in pieces of this size.
inline constexpr std::size_t kExecutableReadPiece = 65'536;

// What the check answers: the file's identity and digest, and the one executable segment, which the
// supervision compares with the stopped child's memory map.
struct ExecutableImage {
  std::array<std::uint8_t, 32> sha256{};  // plain SHA-256 of the file's bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // bytes, from the file's status
  // The executable segment (Mach-O "__TEXT", ELF the one loadable segment with execute permission):
  // its file offset, the bytes it maps from the file, its virtual size and its virtual address (for a
  // position-independent ELF program, relative to where the loader places it).
  std::uint64_t text_offset = 0;
  std::uint64_t text_file_size = 0;
  std::uint64_t text_vm_size = 0;
  std::uint64_t text_address = 0;
};

// The executable segment as the structural parsers find it.
struct TextSegment {
  std::uint64_t offset = 0;
  std::uint64_t file_size = 0;
  std::uint64_t vm_size = 0;
  std::uint64_t address = 0;
};

// The service executable check of this platform (ELF): the open, readable file `fd` must be a regular
// file with an execute bit, without set-user-id and set-group-id bits, at most kLargestExecutable bytes,
// and a 64-bit little-endian ELF program for this machine that is position-independent (a PIE), with the
// system loader as its interpreter, its loadable segments inside the file, none writable and executable,
// exactly one executable, an entry point inside that one, a non-executable stack, a dynamic section
// without RPATH or RUNPATH. The file is read through `fd` with positioned reads and left open.
// `folders_beyond_reach`: the caller found every folder from the program's own up to the module catalogue
// out of the user's reach, so the program's digest may be kept while it is unchanged
// (src/base/kept_digests.hpp); a caller that holds only the file passes false and it is hashed every time.
Result<ExecutableImage> check_service_executable(int fd, bool folders_beyond_reach = false);

// Whether check_service_executable accepts the file, without the digest of the whole file that only its
// image carries: for a caller that has just compared the file's digest and needs only the verdict.
Status check_service_executable_verdict(int fd);

// The system loader that a service program must name as its interpreter (empty on an unknown machine).
std::string_view host_loader_path();

// The same as check_service_executable, by name, for callers that need the format spelled out.
Result<ExecutableImage> check_elf_service_executable(int fd, bool folders_beyond_reach = false);

// The Mach-O service executable check: file status, then the 64-bit arm64 header and its load commands,
// then the SHA-256 of the whole file.
Result<ExecutableImage> check_macho_service_executable(int fd, bool folders_beyond_reach = false);

// The structural part of the Mach-O check, as a pure function over the header and the whole load-command
// area (`image` must hold at least the 32-byte header and the area it announces; further bytes are
// ignored) of a file of `file_size` bytes. Answers the "__TEXT" segment.
Result<TextSegment> check_macho_structure(std::span<const std::uint8_t> image, std::uint64_t file_size);

}  // namespace tolva::constellation
