/*
 * Decides from an open descriptor whether a program file may run as a service, and describes the
 * file it accepted. A check goes from file status to the structure of the format and then to the
 * SHA-256 of the whole file, and the first failure is returned as a short error code. Structure is
 * judged by two separate parsers, one for Mach-O load commands and one for ELF program headers;
 * the general entry point uses the ELF one. Both yield the place of the single executable segment,
 * which is joined with device, inode, size and digest into the returned image. File contents are
 * read with pread, so the descriptor's own position plays no part.
 */
#include "src/constellation/supervision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/file_status.hpp"
#include "src/base/kept_digests.hpp"
#include "src/base/result.hpp"

namespace tolva::constellation {
namespace {

// ---------------------------------------------------------------------------------------------------
// Reading

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  // Assembles the value byte by byte, so it depends neither on the host's byte order nor on
  // alignment: 01 02 03 04 gives 0x04030201. There is no bounds check; the caller must have made
  // sure that four bytes exist at `at`.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// `offset + length <= limit` without overflow.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  // Subtracting instead of adding matters with values taken from the file: offset 10 with length
  // 2^64 - 1 would wrap to 9 and seem to fit any limit above that.
  return offset <= limit && length <= limit - offset;
}

// Reads exactly out.size() bytes at `offset`; false on an error or a short file.
bool read_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop goes on from what it has. A return of 0
    // is the end of the file and means it is too short.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first test of every executable check, whatever the format: what the file's status alone decides.
Result<base::FileGeneration> check_file_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("EXEC_STATUS_UNREADABLE");
  if (!S_ISREG(st.st_mode)) return fail("EXEC_NOT_REGULAR");
  // One execute bit, for owner, group or others, is enough.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return fail("EXEC_NOT_EXECUTABLE");
  // A set-id program would run with ids other than those of the process that starts it.
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return fail("EXEC_SET_ID");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kLargestExecutable) {
    return fail("EXEC_TOO_LARGE");
  }
  // Device, inode and size are taken from this one status, and the structure checks use that size
  // as the limit for every range in the file.
  return base::FileGeneration::of(st);
}

// SHA-256 of the whole file from offset 0 in fixed pieces. A file that grows past the limit while it is
// read is refused.
Result<std::array<std::uint8_t, 32>> hash_whole_file(int fd) {
  base::Sha256 hash;
  std::vector<std::uint8_t> piece(kExecutableReadPiece);
  std::uint64_t total = 0;
  for (;;) {
    // The running total is also the next read position, so short reads leave no gap in the digest.
    ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("EXEC_READ_FAILED");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Tested before the piece is hashed. The size was checked earlier, but the file may have grown
    // since.
    if (total > kLargestExecutable) return fail("EXEC_TOO_LARGE");
    hash.update(std::string_view(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(n)));
  }
  std::string raw = hash.finish_bytes();
  std::array<std::uint8_t, 32> out{};
  if (raw.size() != out.size()) return fail("EXEC_HASH_FAILED");
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

// The last step of both checks: the file's SHA-256, kept while the file's identity is unchanged, for a
// program out of the user's reach only (src/base/kept_digests.hpp says why). The module list checks a
// module's service program on every call, and hashing a program of some MiB would be most of its cost.
Result<std::array<std::uint8_t, 32>> hash_file(int fd, bool folders_beyond_reach) {
  // One store for the whole process, shared by the Mach-O and the ELF check.
  static base::KeptDigests<std::array<std::uint8_t, 32>> kept;
  auto status = base::identity_of(fd);
  // Without an identity there is nothing to file a digest under, so the file is hashed directly
  // and the result is not kept.
  if (!status) return hash_whole_file(fd);
  // Device and inode name the file independently of its path; the key looks like "2049:131".
  const std::string file = std::to_string(status->device) + ":" + std::to_string(status->inode);
  return kept.digest(file, fd, *status, folders_beyond_reach, [fd] { return hash_whole_file(fd); });
}

// Joins what the three steps found. The service start later compares device, inode and the
// segment's place with the memory map of the running child.
ExecutableImage make_image(const base::FileGeneration& status, const TextSegment& text,
                           const std::array<std::uint8_t, 32>& sha256) {
  ExecutableImage image;
  image.sha256 = sha256;
  image.device = status.device;
  image.inode = status.inode;
  image.size = status.bytes;
  image.text_offset = text.offset;
  image.text_file_size = text.file_size;
  image.text_vm_size = text.vm_size;
  image.text_address = text.address;
  return image;
}

// ---------------------------------------------------------------------------------------------------
// Mach-O

constexpr std::uint32_t kMachoMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
constexpr std::uint32_t kFileTypeExecute = 2;
constexpr std::uint32_t kFlagPie = 0x00200000;
constexpr std::uint32_t kFlagDyldLink = 0x00000004;
constexpr std::uint32_t kMachoHeaderSize = 32;
// These limits bound the memory and the work that numbers in the header can demand before anything
// else about the file is known.
constexpr std::uint32_t kMaxCommandArea = 1'048'576;
constexpr std::uint32_t kMaxCommands = 128;
constexpr std::uint32_t kMaxSections = 4'096;

constexpr std::uint32_t LC_SYMTAB = 0x2;
constexpr std::uint32_t LC_DYSYMTAB = 0xB;
constexpr std::uint32_t LC_LOAD_DYLIB = 0xC;
constexpr std::uint32_t LC_LOAD_DYLINKER = 0xE;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_UUID = 0x1B;
constexpr std::uint32_t LC_CODE_SIGNATURE = 0x1D;
constexpr std::uint32_t LC_VERSION_MIN_MACOSX = 0x24;
constexpr std::uint32_t LC_FUNCTION_STARTS = 0x26;
constexpr std::uint32_t LC_DATA_IN_CODE = 0x29;
constexpr std::uint32_t LC_SOURCE_VERSION = 0x2A;
constexpr std::uint32_t LC_BUILD_VERSION = 0x32;
// The top bit belongs to the command number and marks a command the dynamic linker must
// understand. The switch compares whole values, so it must not be masked off.
constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x80000018;
constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x8000001F;
constexpr std::uint32_t LC_DYLD_INFO_ONLY = 0x80000022;
constexpr std::uint32_t LC_MAIN = 0x80000028;
constexpr std::uint32_t LC_DYLD_EXPORTS_TRIE = 0x80000033;
constexpr std::uint32_t LC_DYLD_CHAINED_FIXUPS = 0x80000034;

// Protection is a set of bits with read as 1, so 5 means read and execute, and 7 is the largest
// valid value.
constexpr std::uint32_t kProtWrite = 2;
constexpr std::uint32_t kProtExecute = 4;

// The NUL-terminated text that starts `name_offset` bytes into the command; nothing when it does not
// end inside the command.
std::optional<std::string_view> command_text(std::span<const std::uint8_t> cmd, std::uint32_t name_offset) {
  // An offset at or past the end is refused before subspan, which requires it to lie within the
  // command.
  if (name_offset >= cmd.size()) return std::nullopt;
  auto rest = cmd.subspan(name_offset);
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  if (nul == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(rest.data()),
                          static_cast<const std::uint8_t*>(nul) - rest.data());
}

// What one pass over the load commands gathers. The commands may come in any order, so rules that
// involve two of them are tested after the pass from what is stored here.
struct MachoWalk {
  std::uint64_t file_size = 0;
  std::uint64_t area_end = 0;  // header plus command area
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // address ranges seen so far
  std::optional<TextSegment> text;
  bool symtab = false;
  // Kept to check the index ranges of LC_DYSYMTAB, which count symbols and not bytes.
  std::uint32_t symbol_count = 0;
  bool dysymtab = false;
  std::uint32_t dysym_ranges[3][2] = {};  // local, external, undefined: first index and count
  bool dylinker = false;
  bool main = false;
  std::uint64_t entry_offset = 0;
  bool code_signature = false;
};

Status check_segment(std::span<const std::uint8_t> cmd, MachoWalk& walk) {
  if (cmd.size() < 72) return fail("MACHO_SEGMENT_SIZE");
  const std::uint32_t sections = le32(cmd, 64);
  // The command must be exactly its fixed part plus 80 bytes per section, so two sections require
  // 232 bytes. This also covers the section reads further down.
  if (sections > kMaxSections || cmd.size() != 72 + 80ull * sections) return fail("MACHO_SEGMENT_SIZE");
  const std::uint64_t address = le64(cmd, 24);
  const std::uint64_t vm_size = le64(cmd, 32);
  const std::uint64_t file_offset = le64(cmd, 40);
  const std::uint64_t file_size = le64(cmd, 48);
  const std::uint32_t max_prot = le32(cmd, 56);
  const std::uint32_t init_prot = le32(cmd, 60);
  // Once this holds, address + vm_size cannot wrap, and the end computed below is exact.
  if (vm_size == 0 || !fits(address, vm_size, UINT64_MAX)) return fail("MACHO_SEGMENT_RANGE");
  if (max_prot > 7) return fail("MACHO_SEGMENT_PROTECTION");
  // A segment may be larger in memory than in the file, where the rest is filled with zeros, but
  // not the other way round.
  if (file_size > vm_size) return fail("MACHO_SEGMENT_RANGE");
  if (!fits(file_offset, file_size, walk.file_size)) return fail("MACHO_SEGMENT_RANGE");
  // The initial protection may hold no bit that the maximum lacks.
  if ((init_prot & ~max_prot) != 0) return fail("MACHO_SEGMENT_PROTECTION");
  if ((init_prot & kProtWrite) != 0 && (init_prot & kProtExecute) != 0) return fail("MACHO_WRITABLE_EXECUTABLE");
  const std::uint64_t end = address + vm_size;
  for (const auto& [other_start, other_end] : walk.segments) {
    // Ranges exclude their end, so 0x1000-0x2000 and 0x2000-0x3000 touch without overlapping.
    // Comparing with each earlier segment makes the order of the segments irrelevant.
    if (address < other_end && other_start < end) return fail("MACHO_SEGMENT_OVERLAP");
  }
  walk.segments.emplace_back(address, end);

  const auto name_bytes = cmd.subspan(8, 16);
  const void* nul = std::memchr(name_bytes.data(), 0, name_bytes.size());
  // The field is 16 bytes and must contain a NUL, so a name filling all 16 is refused.
  if (nul == nullptr) return fail("MACHO_SEGMENT_NAME");
  const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()),
                              static_cast<const std::uint8_t*>(nul) - name_bytes.data());
  // Entered for the name or for the execute bit, which refuses both an executable segment under
  // another name and a second __TEXT.
  if (name == "__TEXT" || (init_prot & kProtExecute) != 0) {
    if (name != "__TEXT" || walk.text) return fail("MACHO_TEXT_SEGMENT");
    // The segment must start at the first byte of the file and reach past the header and all load
    // commands, so these are mapped with it. Both protections must be read and execute.
    if (file_offset != 0 || max_prot != 5 || init_prot != 5 || file_size < walk.area_end) {
      return fail("MACHO_TEXT_SEGMENT");
    }
    walk.text = TextSegment{file_offset, file_size, vm_size, address};
  } else if (name == "__PAGEZERO") {
    // The segment at address 0 must take nothing from the file and allow no access.
    if (address != 0 || file_size != 0 || max_prot != 0 || init_prot != 0) return fail("MACHO_PAGEZERO");
  }

  for (std::uint32_t i = 0; i < sections; ++i) {
    const auto section = cmd.subspan(72 + 80ull * i, 80);
    const std::uint64_t s_address = le64(section, 32);
    const std::uint64_t s_size = le64(section, 40);
    const std::uint64_t s_offset = le32(section, 48);
    // Only the low byte of the flags word holds the section type; the other bits are attributes.
    const std::uint32_t type = le32(section, 64) & 0xFF;
    // The first test excludes a wrapping sum, so s_address + s_size can be compared directly.
    if (!fits(s_address, s_size, UINT64_MAX) || s_address < address || s_address + s_size > end) {
      return fail("MACHO_SECTION_RANGE");
    }
    // Sections of these types occupy memory but no bytes in the file, so their file offset is not
    // looked at.
    const bool zero_fill = type == 1 || type == 12 || type == 18;
    if (!zero_fill) {
      if (!fits(s_offset, s_size, UINT64_MAX) || s_offset < file_offset ||
          s_offset + s_size > file_offset + file_size) {
        return fail("MACHO_SECTION_RANGE");
      }
    }
  }
  return {};
}

Status check_library_name(std::span<const std::uint8_t> cmd) {
  if (cmd.size() < 24) return fail("MACHO_DYLIB");
  const std::uint32_t name_offset = le32(cmd, 8);
  // The text must begin after the fixed 24 bytes, so it cannot overlap the command's own fields.
  if (name_offset < 24) return fail("MACHO_DYLIB");
  auto name = command_text(cmd, name_offset);
  if (!name) return fail("MACHO_DYLIB");
  // Only absolute system paths pass; names that start with @rpath or @executable_path fail here.
  if (!name->starts_with("/usr/lib/") && !name->starts_with("/System/Library/Frameworks/")) {
    return fail("MACHO_DYLIB_PATH");
  }
  // A path with /.. could leave the folder its prefix promises. The test is by text alone, so a
  // name that merely begins with two dots is refused too.
  if (name->find("/..") != std::string_view::npos) return fail("MACHO_DYLIB_PATH");
  return {};
}

// Each case checks the size first, so the reads at fixed places stay within the command. Commands
// that may appear once refuse a second copy, which could otherwise replace values already checked.
Status check_command(std::uint32_t kind, std::span<const std::uint8_t> cmd, MachoWalk& walk) {
  const std::uint64_t size = cmd.size();
  const std::uint64_t file = walk.file_size;
  switch (kind) {
    case LC_SEGMENT_64:
      return check_segment(cmd, walk);
    case LC_SYMTAB: {
      if (size != 24 || walk.symtab) return fail("MACHO_SYMTAB");
      walk.symtab = true;
      walk.symbol_count = le32(cmd, 12);
      // A symbol entry takes 16 bytes. The factor is 64-bit, so a large count cannot wrap to a
      // small product.
      if (!fits(le32(cmd, 8), 16ull * le32(cmd, 12), file) || !fits(le32(cmd, 16), le32(cmd, 20), file)) {
        return fail("MACHO_SYMTAB");
      }
      return {};
    }
    case LC_DYSYMTAB: {
      if (size != 80 || walk.dysymtab) return fail("MACHO_DYSYMTAB");
      walk.dysymtab = true;
      // The three pairs lie at bytes 8, 16 and 24. They are only stored here, because LC_SYMTAB
      // with the symbol count may follow later.
      for (int i = 0; i < 3; ++i) {
        walk.dysym_ranges[i][0] = le32(cmd, 8 + 8 * i);
        walk.dysym_ranges[i][1] = le32(cmd, 12 + 8 * i);
      }
      // Tables of contents, modules, external references, indirect symbols, external and local
      // relocations: offset and count pairs from byte 32 on, with their entry sizes.
      constexpr std::uint64_t kEntry[6] = {8, 56, 4, 4, 8, 8};
      // The first pair is read at 32 and 36 and the last at 72 and 76, which ends exactly at the
      // command's 80 bytes.
      for (int i = 0; i < 6; ++i) {
        if (!fits(le32(cmd, 32 + 8 * i), kEntry[i] * le32(cmd, 36 + 8 * i), file)) return fail("MACHO_DYSYMTAB");
      }
      return {};
    }
    case LC_LOAD_DYLINKER: {
      if (size < 16 || walk.dylinker) return fail("MACHO_DYLINKER");
      walk.dylinker = true;
      const std::uint32_t name_offset = le32(cmd, 8);
      if (name_offset < 12) return fail("MACHO_DYLINKER");
      auto name = command_text(cmd, name_offset);
      // The whole text must match, so no other dynamic linker can be named.
      if (!name || *name != "/usr/lib/dyld") return fail("MACHO_DYLINKER");
      return {};
    }
    case LC_LOAD_DYLIB:
    case LC_LOAD_WEAK_DYLIB:
    case LC_REEXPORT_DYLIB:
      return check_library_name(cmd);
    case LC_MAIN: {
      if (size != 24 || walk.main) return fail("MACHO_MAIN");
      walk.main = true;
      walk.entry_offset = le64(cmd, 8);
      // The second value is a requested stack size, which must be 0. Whether the entry lies inside
      // __TEXT is tested after the pass, when that segment is known.
      if (walk.entry_offset == 0 || walk.entry_offset >= file || le64(cmd, 16) != 0) return fail("MACHO_MAIN");
      return {};
    }
    case LC_DYLD_INFO_ONLY: {
      if (size != 48) return fail("MACHO_DYLD_INFO");
      // Five pairs of offset and size follow the first 8 bytes and fill the command's 48.
      for (int i = 0; i < 5; ++i) {
        if (!fits(le32(cmd, 8 + 8 * i), le32(cmd, 12 + 8 * i), file)) return fail("MACHO_DYLD_INFO");
      }
      return {};
    }
    case LC_CODE_SIGNATURE: {
      if (size != 16 || walk.code_signature) return fail("MACHO_CODE_SIGNATURE");
      walk.code_signature = true;
      if (le32(cmd, 12) == 0 || !fits(le32(cmd, 8), le32(cmd, 12), file)) return fail("MACHO_CODE_SIGNATURE");
      return {};
    }
    // These commands share one layout, an offset and a size of data in the file, so one test
    // serves them all.
    case LC_FUNCTION_STARTS:
    case LC_DATA_IN_CODE:
    case LC_DYLD_EXPORTS_TRIE:
    case LC_DYLD_CHAINED_FIXUPS:
      if (size != 16 || !fits(le32(cmd, 8), le32(cmd, 12), file)) return fail("MACHO_LINKEDIT_DATA");
      return {};
    case LC_UUID:
      if (size != 24) return fail("MACHO_UUID");
      return {};
    case LC_VERSION_MIN_MACOSX:
    case LC_SOURCE_VERSION:
      if (size != 16) return fail("MACHO_VERSION");
      return {};
    case LC_BUILD_VERSION: {
      // The platform must be 1, which is macOS. Each tool entry adds 8 bytes, so a command with
      // two tools is 40 bytes long.
      if (size < 24 || le32(cmd, 8) != 1 || size != 24 + 8ull * le32(cmd, 20)) return fail("MACHO_BUILD_VERSION");
      return {};
    }
    default:
      // The list is closed: a load command not named above refuses the file, so support for a new
      // one needs its own case with its own checks.
      return fail("MACHO_UNKNOWN_COMMAND");
  }
}

// ---------------------------------------------------------------------------------------------------
// ELF

#if defined(__x86_64__)
constexpr std::uint16_t kHostMachine = 62;  // EM_X86_64
// The interpreter text in the program must equal this path exactly, and the service start opens
// the same path to recognise the loader in the child's memory map.
constexpr std::string_view kHostLoader = "/lib64/ld-linux-x86-64.so.2";
#elif defined(__aarch64__)
constexpr std::uint16_t kHostMachine = 183;  // EM_AARCH64
constexpr std::string_view kHostLoader = "/lib/ld-linux-aarch64.so.1";
#else
// No machine is known here: every program is refused.
constexpr std::uint16_t kHostMachine = 0;
constexpr std::string_view kHostLoader = {};
#endif

constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kProgramHeaderSize = 56;
constexpr std::uint16_t kMaxProgramHeaders = 128;
// The size of the dynamic section comes from the file and decides an allocation, so it is capped
// at 1 MiB.
constexpr std::uint64_t kMaxDynamicSection = 1'048'576;

constexpr std::uint16_t ET_DYN = 3;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_DYNAMIC = 2;
constexpr std::uint32_t PT_INTERP = 3;
constexpr std::uint32_t PT_GNU_STACK = 0x6474E551;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint32_t PF_W = 2;
constexpr std::uint64_t DT_NULL = 0;
constexpr std::uint64_t DT_RPATH = 15;
constexpr std::uint64_t DT_RUNPATH = 29;
constexpr std::uint64_t DT_FLAGS_1 = 0x6FFFFFFB;
constexpr std::uint64_t DF_1_PIE = 0x08000000;

using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t align = 0;
};

// Expects a full entry of 56 bytes. The physical address at byte 24 is passed over, which is why
// the reads go from 16 to 32.
ProgramHeader program_header(std::span<const std::uint8_t> b) {
  return ProgramHeader{le32(b, 0), le32(b, 4), le64(b, 8), le64(b, 16), le64(b, 32), le64(b, 40), le64(b, 48)};
}

Status check_load_segment(const ProgramHeader& ph, std::uint64_t file_size,
                          std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  // An empty segment is refused, as is one with more bytes in the file than in memory.
  if (ph.memory_size == 0 || ph.file_size > ph.memory_size) return fail("ELF_SEGMENT_RANGE");
  if (!fits(ph.offset, ph.file_size, file_size)) return fail("ELF_SEGMENT_OUTSIDE_FILE");
  if (!fits(ph.address, ph.memory_size, UINT64_MAX)) return fail("ELF_SEGMENT_RANGE");
  // Alignments 0 and 1 ask for nothing. Otherwise the value must be a power of two, and offset and
  // address must leave the same remainder: 0x1040 and 0x2040 both leave 0x40 with 0x1000.
  if (ph.align > 1) {
    if ((ph.align & (ph.align - 1)) != 0 || ph.offset % ph.align != ph.address % ph.align) {
      return fail("ELF_SEGMENT_ALIGNMENT");
    }
  }
  if ((ph.flags & PF_W) != 0 && (ph.flags & PF_X) != 0) return fail("ELF_WRITABLE_EXECUTABLE");
  const std::uint64_t end = ph.address + ph.memory_size;
  // Compares memory ranges, not file ranges, and works in whatever order the segments are listed.
  for (const auto& [start, other_end] : ranges) {
    if (ph.address < other_end && start < end) return fail("ELF_SEGMENT_OVERLAP");
  }
  ranges.emplace_back(ph.address, end);
  return {};
}

// The dynamic section: no search path of its own for libraries, and the loader's mark of a
// position-independent executable (a shared library with an interpreter would not carry it).
Status check_dynamic_section(const ProgramHeader& ph, std::uint64_t file_size, const ReadAt& read_at) {
  // Entries are 16 bytes, a tag and a value, so a size that is no multiple of 16 cannot be a whole
  // table.
  if (ph.file_size == 0 || ph.file_size > kMaxDynamicSection || ph.file_size % 16 != 0 ||
      !fits(ph.offset, ph.file_size, file_size)) {
    return fail("ELF_DYNAMIC");
  }
  std::vector<std::uint8_t> bytes(ph.file_size);
  if (!read_at(ph.offset, bytes)) return fail("EXEC_READ_FAILED");
  bool pie = false;
  bool ended = false;
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    const std::uint64_t tag = le64(bytes, at);
    const std::uint64_t value = le64(bytes, at + 8);
    // The table ends at the first null tag. Entries behind it have no effect and are not judged.
    if (tag == DT_NULL) {
      ended = true;
      break;
    }
    // Either tag would let the program name folders in which the loader searches for libraries.
    if (tag == DT_RPATH || tag == DT_RUNPATH) return fail("ELF_RUNPATH");
    if (tag == DT_FLAGS_1 && (value & DF_1_PIE) != 0) pie = true;
  }
  // Without the end mark the loader would read on past the section, so the table has to contain
  // one.
  if (!ended) return fail("ELF_DYNAMIC");
  if (!pie) return fail("ELF_NOT_PIE");
  return {};
}

// Takes its bytes through `read_at`, so the rules do not depend on where the file comes from. The
// header is judged first, then each program header on its own, and last the rules that need the
// whole table: interpreter, dynamic section, stack, executable segment and entry point.
Result<TextSegment> check_elf_structure(const ReadAt& read_at, std::uint64_t file_size) {
  std::array<std::uint8_t, kElfHeaderSize> header{};
  if (file_size < header.size() || !read_at(0, header)) return fail("ELF_HEADER");
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return fail("ELF_HEADER");
  if (header[4] != 2 /* 64-bit */ || header[5] != 1 /* little-endian */ || header[6] != 1) {
    return fail("ELF_CLASS");
  }
  if (header[7] != 0 /* System V */ && header[7] != 3 /* GNU */) return fail("ELF_HEADER");
  const std::uint16_t type = le16(header, 16);
  const std::uint16_t machine = le16(header, 18);
  const std::uint32_t version = le32(header, 20);
  const std::uint64_t entry = le64(header, 24);
  const std::uint64_t ph_offset = le64(header, 32);
  const std::uint16_t header_size = le16(header, 52);
  const std::uint16_t ph_entry_size = le16(header, 54);
  const std::uint16_t ph_count = le16(header, 56);
  if (kHostMachine == 0 || machine != kHostMachine) return fail("ELF_MACHINE");
  if (version != 1 || header_size != kElfHeaderSize) return fail("ELF_HEADER");
  // This type covers shared libraries as well as position-independent programs. The flag in the
  // dynamic section, tested later, tells the two apart.
  if (type != ET_DYN) return fail("ELF_NOT_PIE");
  // The entry size must match the 56 bytes the parser reads. With at most 128 entries the table
  // takes no more than 7168 bytes.
  if (ph_entry_size != kProgramHeaderSize || ph_count == 0 || ph_count > kMaxProgramHeaders ||
      !fits(ph_offset, static_cast<std::uint64_t>(ph_count) * kProgramHeaderSize, file_size)) {
    return fail("ELF_PROGRAM_HEADERS");
  }
  std::vector<std::uint8_t> table(static_cast<std::size_t>(ph_count) * kProgramHeaderSize);
  if (!read_at(ph_offset, table)) return fail("EXEC_READ_FAILED");

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::optional<ProgramHeader> text;
  std::optional<ProgramHeader> interp;
  std::optional<ProgramHeader> dynamic;
  std::optional<ProgramHeader> stack;
  int executable = 0;
  for (std::uint16_t i = 0; i < ph_count; ++i) {
    const ProgramHeader ph = program_header(std::span(table).subspan(i * kProgramHeaderSize, kProgramHeaderSize));
    switch (ph.type) {
      case PT_LOAD: {
        if (auto ok = check_load_segment(ph, file_size, ranges); !ok) return propagate(ok);
        if ((ph.flags & PF_X) != 0) {
          ++executable;
          // A later executable segment would replace this one, so `text` may be used only after
          // the count has been found to be 1.
          text = ph;
        }
        break;
      }
      case PT_INTERP:
        // A second entry of this kind is refused, since it would be unclear which of the two takes
        // effect.
        if (interp) return fail("ELF_INTERPRETER");
        interp = ph;
        break;
      case PT_DYNAMIC:
        if (dynamic) return fail("ELF_DYNAMIC");
        dynamic = ph;
        break;
      case PT_GNU_STACK:
        if (stack) return fail("ELF_STACK");
        stack = ph;
        break;
      default:
        // Other kinds are not interpreted; they only have to lie inside the file.
        if (!fits(ph.offset, ph.file_size, file_size)) return fail("ELF_SEGMENT_OUTSIDE_FILE");
        break;
    }
  }

  // A program without an interpreter is linked statically: it is not loaded by the system loader.
  if (!interp) return fail("ELF_STATIC");
  // The stored path includes its closing NUL: the x86-64 loader path has 27 characters, so the
  // segment must be 28 bytes. Testing the size first also keeps the buffer below small.
  if (interp->file_size != kHostLoader.size() + 1 || !fits(interp->offset, interp->file_size, file_size)) {
    return fail("ELF_INTERPRETER");
  }
  std::vector<std::uint8_t> loader(interp->file_size);
  if (!read_at(interp->offset, loader)) return fail("EXEC_READ_FAILED");
  if (loader.back() != 0 ||
      std::string_view(reinterpret_cast<const char*>(loader.data()), loader.size() - 1) != kHostLoader) {
    return fail("ELF_INTERPRETER");
  }
  if (!dynamic) return fail("ELF_STATIC");
  if (auto ok = check_dynamic_section(*dynamic, file_size, read_at); !ok) return propagate(ok);
  // Without the marker segment the kernel maps the stack executable on some machines.
  if (!stack || (stack->flags & PF_X) != 0) return fail("ELF_STACK");
  if (executable != 1) return fail("ELF_EXECUTABLE_SEGMENTS");
  // The first comparison keeps the subtraction from wrapping. The entry must fall into the part
  // backed by the file, not into the zero-filled rest of the segment.
  if (entry < text->address || entry - text->address >= text->file_size) return fail("ELF_ENTRY");
  return TextSegment{text->offset, text->file_size, text->memory_size, text->address};
}

}  // namespace

// `image` needs to hold only the header and the load commands, while `file_size` is the size of
// the whole file and limits the ranges those commands name.
Result<TextSegment> check_macho_structure(std::span<const std::uint8_t> image, std::uint64_t file_size) {
  if (image.size() < kMachoHeaderSize) return fail("MACHO_HEADER");
  const std::uint32_t command_count = le32(image, 16);
  const std::uint32_t area_size = le32(image, 20);
  const std::uint32_t flags = le32(image, 24);
  if (le32(image, 0) != kMachoMagic64) return fail("MACHO_HEADER");
  if (le32(image, 4) != kCpuArm64 || le32(image, 8) != 0) return fail("MACHO_CPU");
  if (le32(image, 12) != kFileTypeExecute) return fail("MACHO_FILE_TYPE");
  if ((flags & kFlagPie) == 0 || (flags & kFlagDyldLink) == 0) return fail("MACHO_NOT_PIE");
  if (command_count < 1 || command_count > kMaxCommands) return fail("MACHO_COMMAND_COUNT");
  if (area_size > kMaxCommandArea) return fail("MACHO_COMMAND_AREA");
  MachoWalk walk;
  walk.file_size = file_size;
  walk.area_end = kMachoHeaderSize + static_cast<std::uint64_t>(area_size);
  // The commands must fit both the file and the bytes actually passed in; the loop below reads
  // only up to this end.
  if (walk.area_end > file_size || walk.area_end > image.size()) return fail("MACHO_COMMAND_AREA");

  std::uint64_t at = kMachoHeaderSize;
  for (std::uint32_t i = 0; i < command_count; ++i) {
    // The 8 bytes of kind and size must fit before they are read.
    if (!fits(at, 8, walk.area_end)) return fail("MACHO_COMMAND_BOUNDS");
    const std::uint32_t kind = le32(image, at);
    const std::uint32_t size = le32(image, at + 4);
    // A size below 8 would not cover its own header, and a size of 0 would keep the walk in place.
    if (size < 8 || size % 8 != 0 || !fits(at, size, walk.area_end)) return fail("MACHO_COMMAND_BOUNDS");
    if (auto ok = check_command(kind, image.subspan(at, size), walk); !ok) return propagate(ok);
    at += size;
  }
  // The commands must fill their area exactly; bytes left over behind the last one are refused.
  if (at != walk.area_end) return fail("MACHO_COMMAND_AREA");
  if (walk.dysymtab) {
    if (!walk.symtab) return fail("MACHO_DYSYMTAB");
    for (const auto& range : walk.dysym_ranges) {
      // For example, with 10 symbols a range starting at 8 may count 2 but not 3.
      if (!fits(range[0], range[1], walk.symbol_count)) return fail("MACHO_DYSYMTAB");
    }
  }
  // These four may each be absent without any single command failing, so their presence is tested
  // once the walk is done. The dereference of `text` below depends on it.
  if (!walk.text || !walk.main || !walk.dylinker || !walk.code_signature) return fail("MACHO_MISSING_COMMAND");
  // The entry is a file offset. It must lie behind the load commands and before the end of __TEXT.
  if (walk.entry_offset < walk.area_end || walk.entry_offset >= walk.text->offset + walk.text->file_size) {
    return fail("MACHO_MAIN");
  }
  return *walk.text;
}

Result<ExecutableImage> check_macho_service_executable(int fd, bool folders_beyond_reach) {
  auto status = check_file_status(fd);
  if (!status) return propagate(status);
  std::array<std::uint8_t, kMachoHeaderSize> header{};
  if (status->bytes < header.size() || !read_exact(fd, 0, header)) return fail("MACHO_HEADER");
  // The header's own rules are judged by the structural check; read no more than it may need.
  const std::uint64_t area = std::min<std::uint64_t>(le32(header, 20), kMaxCommandArea);
  // For a file shorter than the claimed area only the existing bytes are read, and the structural
  // check reports the missing part.
  std::vector<std::uint8_t> image(std::min<std::uint64_t>(kMachoHeaderSize + area, status->bytes));
  if (!read_exact(fd, 0, image)) return fail("EXEC_READ_FAILED");
  auto text = check_macho_structure(image, status->bytes);
  if (!text) return propagate(text);
  // Hashing reads the whole file, so it comes last and is spared for a file whose structure
  // already fails.
  auto sha256 = hash_file(fd, folders_beyond_reach);
  if (!sha256) return propagate(sha256);
  return make_image(*status, *text, *sha256);
}

Result<ExecutableImage> check_elf_service_executable(int fd, bool folders_beyond_reach) {
  auto status = check_file_status(fd);
  if (!status) return propagate(status);
  // Binds the structural check to this descriptor; a short read counts as a failure there.
  const ReadAt read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    return read_exact(fd, offset, out);
  };
  auto text = check_elf_structure(read_at, status->bytes);
  if (!text) return propagate(text);
  auto sha256 = hash_file(fd, folders_beyond_reach);
  if (!sha256) return propagate(sha256);
  return make_image(*status, *text, *sha256);
}

Result<ExecutableImage> check_service_executable(int fd, bool folders_beyond_reach) {
  return check_elf_service_executable(fd, folders_beyond_reach);
}

// Applies the same status and structure rules as the full ELF check but computes no digest, so it
// suits callers that need only the verdict and no image.
Status check_service_executable_verdict(int fd) {
  auto status = check_file_status(fd);
  if (!status) return propagate(status);
  const ReadAt read_at = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    return read_exact(fd, offset, out);
  };
  if (auto text = check_elf_structure(read_at, status->bytes); !text) return propagate(text);
  return {};
}

// The view refers to a constant and stays valid for the whole run. It is empty on a machine not
// known above, and the service start refuses in that case.
std::string_view host_loader_path() { return kHostLoader; }

}  // namespace tolva::constellation
