// The service executable check: synthetic Mach-O images for the Mach-O rules, and real programs built by
// this tree (the weather service, small helpers) and mutated copies of them for the ELF rules.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/base/digest.hpp"
#include "src/constellation/supervision.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::constellation {
namespace {

using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// Runs the check on a file opened read-only, the way its callers open it.
template <class Check>
Result<ExecutableImage> check_path(const std::filesystem::path& path, Check check) {
  // Opening a folder read-only succeeds too, which is how the tests for files that are not regular
  // reach the check at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The "test: " prefix matches no refusal code in the tables, so a file that cannot be opened is
  // not mistaken for a refusal by the check.
  if (fd < 0) return fail("test: cannot open " + path.string());
  // The check works on the open descriptor and never sees the path. The descriptor stays owned
  // here and is closed after the check, whether it accepted or refused.
  auto image = check(fd, false);
  ::close(fd);
  return image;
}

std::string sha256_raw(const std::string& bytes) { return base::sha256_bytes(bytes); }

// Turns the digest in the result into a string that can be compared with sha256_raw. The length is
// given because a digest may hold zero bytes.
std::string image_sha(const ExecutableImage& image) {
  return std::string(reinterpret_cast<const char*>(image.sha256.data()), image.sha256.size());
}

// ===================================================================================================
// Mach-O: synthetic images

void put32(std::string& b, std::uint32_t v) {
  // Writes the lowest byte first, as the image format expects on these machines, whatever the
  // host's own order: 0xFEEDFACF becomes CF FA ED FE.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The low half goes first, so the whole value is little-endian as well: 0x100000000 is written as
// 00 00 00 00 01 00 00 00.
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
// Names sit in fixed 16-byte fields. A shorter name is filled up with NULs and a longer one is
// cut; a name of exactly 16 characters fills the field and leaves no terminating NUL, which the
// segment name case relies on.
void put_name(std::string& b, const std::string& name) {
  std::string field = name.substr(0, 16);
  field.resize(16, '\0');
  b += field;
}
// A command of kind `cmd` with `body` after its 8-byte head, padded to a multiple of 8.
std::string command(std::uint32_t cmd, const std::string& body, bool pad = true) {
  std::string b;
  std::size_t size = 8 + body.size();
  // Rounds up to the next multiple of 8: a 4-byte body gives 12, which becomes 16. With pad off it
  // stays 12, which is how the table makes a command of a forbidden size.
  if (pad) size = (size + 7) / 8 * 8;
  put32(b, cmd);
  // The size field counts the head and the padding too, since a reader adds it to the start of
  // this command to find the next one.
  put32(b, static_cast<std::uint32_t>(size));
  b += body;
  b.resize(size, '\0');
  return b;
}

// One section of a segment, in the units of the file format: address is absolute in memory and
// offset is absolute in the file, so neither is relative to the segment. Moving a segment
// therefore leaves its sections where they were.
struct Section {
  std::string name;
  std::uint64_t address;
  std::uint64_t size;
  std::uint32_t offset;
  std::uint32_t flags;
};

// A segment and its sections, kept as plain values so that a test case can change one field and
// have bytes() build the load command from it afterwards. Nothing here checks that the values
// agree, which lets a case describe a broken segment.
struct Segment {
  std::string name;
  std::uint64_t address;
  std::uint64_t vm_size;
  std::uint64_t file_offset;
  std::uint64_t file_size;
  std::uint32_t max_prot;
  std::uint32_t init_prot;
  std::vector<Section> sections;

  // Lays out the whole load command. The fixed part is 72 bytes including the 8-byte head, and a
  // section adds 80, so a segment with two sections takes 72 + 160 = 232 bytes. That is a multiple
  // of 8 already, so command() adds no padding.
  std::string bytes() const {
    std::string b;
    put_name(b, name);
    put64(b, address);
    put64(b, vm_size);
    put64(b, file_offset);
    put64(b, file_size);
    put32(b, max_prot);
    put32(b, init_prot);
    // The count is taken from the vector, so clearing sections in a test case gives a consistent
    // command without any further edit.
    put32(b, static_cast<std::uint32_t>(sections.size()));
    put32(b, 0);
    for (const auto& s : sections) {
      put_name(b, s.name);
      // A section repeats the name of its segment. Writing the segment's current name keeps the
      // two in step when a case renames the segment.
      put_name(b, name);
      put64(b, s.address);
      put64(b, s.size);
      put32(b, s.offset);
      put32(b, 4);  // alignment
      put32(b, 0);
      put32(b, 0);
      put32(b, s.flags);
      put32(b, 0);
      put32(b, 0);
      put32(b, 0);
    }
    return command(0x19, b);
  }
};

// Builds the 16-byte commands that carry two numbers. For link-edit data and the code signature
// these are a file offset and a size, so (0x6000, 0x2000) covers the file from 0x6000 up to
// 0x8000.
std::string pair_command(std::uint32_t cmd, std::uint32_t a, std::uint32_t b) {
  std::string body;
  put32(body, a);
  put32(body, b);
  return command(cmd, body);
}

// Builds a command that carries a path. name_offset counts from the start of the command, head
// included, and is written as given, so a case can make it point into the fixed fields. It must be
// at least 12: the head takes 8 bytes and the offset field itself another 4.
std::string text_command(std::uint32_t cmd, std::uint32_t name_offset, const std::string& name) {
  std::string body;
  put32(body, name_offset);
  // Fills the fixed fields between the offset and the name with zeros. For offset 24 the body
  // grows from 4 to 16 bytes, and the name then starts at 8 + 16 = 24; for offset 12 there is
  // nothing to fill.
  body.resize(name_offset - 8, '\0');
  body += name;
  body += '\0';
  return command(cmd, body);
}

// A library reference has three more 4-byte fields after the name offset, hence 24. The default
// kind is an ordinary dependency; the table passes another kind for weak ones.
std::string dylib(const std::string& name, std::uint32_t cmd = 0xC) { return text_command(cmd, 24, name); }

// entry is an offset into the file, not a memory address: 0x1000 is where __text starts in the
// default image. A stack other than 0 asks for a main stack of that size.
std::string main_command(std::uint64_t entry, std::uint64_t stack = 0) {
  std::string body;
  put64(body, entry);
  put64(body, stack);
  return command(0x80000028, body);
}

// Offsets are file positions, while nsyms counts entries of 16 bytes and strsize counts bytes. The
// default 4 symbols at 0x5100 therefore end at 0x5140, before the strings at 0x5200.
std::string symtab(std::uint32_t symoff, std::uint32_t nsyms, std::uint32_t stroff, std::uint32_t strsize) {
  std::string body;
  for (std::uint32_t v : {symoff, nsyms, stroff, strsize}) put32(body, v);
  return command(0x2, body);
}

// Splits the symbol table into three runs that follow one another: locals, externals, undefined.
std::string dysymtab(std::uint32_t locals, std::uint32_t externals, std::uint32_t undefined) {
  std::string body;
  // The values are pairs of first index and count. For (2, 1, 1) they are 0 and 2, 2 and 1, 3 and
  // 1, which ends at 4, exactly the number of symbols in the default symbol table.
  for (std::uint32_t v : {0u, locals, locals, externals, locals + externals, undefined}) put32(body, v);
  // The remaining fields, 48 of the 72 bytes, describe tables this image does not have and stay
  // zero.
  body.resize(72, '\0');
  return command(0xB, body);
}

// The tool count and the entries written after it agree here, 8 bytes to an entry. A case that
// needs them to disagree patches the finished bytes.
std::string build_version(std::uint32_t platform, std::uint32_t tools) {
  std::string body;
  put32(body, platform);
  put32(body, 0x000D0000);  // minimum OS 13.0
  put32(body, 0x000E0000);  // SDK 14.0
  put32(body, tools);
  for (std::uint32_t i = 0; i < tools; ++i) {
    put32(body, 3);  // ld
    put32(body, 0x03AA0000);
  }
  return command(0x32, body);
}

std::string uuid() { return command(0x1B, std::string(16, '\x5A')); }
std::string source_version() { return command(0x2A, std::string(8, '\0')); }

// A small valid image: __PAGEZERO, __TEXT (everything up to 0x4000), __DATA with a zero-fill section,
// __LINKEDIT with the link-edit data and a code signature that ends the file.
struct MachoImage {
  std::uint32_t magic = 0xFEEDFACF;
  std::uint32_t cpu = 0x0100000C;
  std::uint32_t subtype = 0;
  std::uint32_t file_type = 2;
  std::uint32_t flags = 0x00200085;  // PIE, two-level namespace, dynamically linked, no undefined
  // Unset, these two header fields are computed from the commands, so cases that add or remove
  // commands stay consistent. A case sets one to make the header contradict what follows it.
  std::optional<std::uint32_t> command_count;
  std::optional<std::uint32_t> area_size;
  // The length the image is filled up to. __LINKEDIT (0x5000 + 0x3000) and the code signature
  // (0x6000 + 0x2000) both end exactly here, so one byte more in either runs past the end of the
  // file.
  std::uint64_t file_size = 0x8000;

  // Reserves the first 4 GiB of addresses with no access rights and no file content; __TEXT starts
  // right where it ends.
  Segment pagezero{"__PAGEZERO", 0, 0x100000000, 0, 0, 0, 0, {}};
  // Starts at file offset 0, so the header and load commands belong to it. They end at 0x3A0 in
  // the default image, well before __text at 0x1000, which leaves room for the extra commands some
  // cases append.
  Segment text{"__TEXT", 0x100000000, 0x4000, 0, 0x4000, 5, 5,
               {{"__text", 0x100001000, 0x100, 0x1000, 0x80000400}}};
  // Has 0x4000 bytes in memory but just 0x1000 in the file. __data lies in the part backed by the
  // file; __bss starts at 0x100005000, where that part ends, and is filled with zeros when loaded.
  Segment data{"__DATA", 0x100004000, 0x4000, 0x4000, 0x1000, 3, 3,
               {{"__data", 0x100004000, 0x100, 0x4000, 0}, {"__bss", 0x100005000, 0x1000, 0, 0x1}}};
  // Read-only, and the last segment in the file. The tables named by the commands below lie inside
  // its range, from 0x5000 to 0x8000.
  Segment linkedit{"__LINKEDIT", 0x100008000, 0x4000, 0x5000, 0x3000, 1, 1, {}};
  // The commands other than segments, already encoded. They are searched by kind with remove() and
  // replace(), so a case does not depend on their position.
  std::vector<std::string> others = {
      pair_command(0x80000034, 0x5000, 0x40),  // chained fixups
      pair_command(0x80000033, 0x5040, 0x40),  // exports trie
      symtab(0x5100, 4, 0x5200, 0x40),
      dysymtab(2, 1, 1),
      text_command(0xE, 12, "/usr/lib/dyld"),
      uuid(),
      build_version(1, 1),
      source_version(),
      main_command(0x1000),
      dylib("/usr/lib/libSystem.B.dylib"),
      pair_command(0x26, 0x5300, 8),  // function starts
      pair_command(0x29, 0x5308, 0),  // data in code
      pair_command(0x1D, 0x6000, 0x2000),  // code signature, the end of the file
  };

  // Builds the list anew on each call from the current segments, so cases can ask for the count or
  // the sizes after their edits. The default has 4 segments and 13 others, 17 in all.
  std::vector<std::string> commands() const {
    std::vector<std::string> all = {pagezero.bytes(), text.bytes(), data.bytes(), linkedit.bytes()};
    all.insert(all.end(), others.begin(), others.end());
    return all;
  }

  // Header, commands, then zeros up to file_size. The tables the commands point at are therefore
  // all zeros, including the code signature: these tests are about where things lie, not what they
  // contain.
  std::string bytes() const {
    std::string area;
    const auto all = commands();
    for (const auto& c : all) area += c;
    std::string b;
    put32(b, magic);
    put32(b, cpu);
    put32(b, subtype);
    put32(b, file_type);
    put32(b, command_count.value_or(static_cast<std::uint32_t>(all.size())));
    put32(b, area_size.value_or(static_cast<std::uint32_t>(area.size())));
    put32(b, flags);
    // The eighth and last header field is reserved. With it the header is 32 bytes, so the first
    // command starts at offset 32.
    put32(b, 0);
    b += area;
    // Grows the image but never cuts it, so the commands are written whole even if file_size were
    // smaller.
    if (b.size() < file_size) b.resize(file_size, '\0');
    return b;
  }

  // Drops the first of `others` whose command is `cmd`.
  void remove(std::uint32_t cmd) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      std::uint32_t kind = 0;
      // The kind is the first 4 bytes of a command. Copying them out avoids reading through a
      // pointer that may not be aligned for a 32-bit value; it yields the kind as written on a
      // little-endian host.
      std::memcpy(&kind, it->data(), 4);
      if (kind == cmd) {
        others.erase(it);
        // Has to leave at once, because erasing makes the loop's iterator invalid. When no command
        // matches, the image stays as it was.
        return;
      }
    }
  }
  // Replaces the first of `others` whose command is `cmd`.
  void replace(std::uint32_t cmd, std::string with) {
    for (auto& c : others) {
      std::uint32_t kind = 0;
      std::memcpy(&kind, c.data(), 4);
      if (kind == cmd) {
        // Swaps the bytes in the same place, so the order and the number of commands stay the same
        // while the size of the area may change with the new command.
        c = std::move(with);
        return;
      }
    }
  }
};

// One row of the table: an edit on a fresh valid image, and the exact refusal code expected. mode
// and grow_to describe the file on disk instead of its bytes, for the rules on permissions and
// size.
struct MachoCase {
  const char* name;
  std::function<void(MachoImage&)> edit;
  const char* refusal;  // nullptr: accepted
  unsigned mode = 0755;
  std::uint64_t grow_to = 0;  // sparse size of the file, when not 0
};

// Writes the edited image to a real file, runs the check on it and compares the outcome. Since the
// default image is accepted, a refusal comes from what the row changed. Rows whose edit would
// break a second rule also adjust the fields that go with it.
TEST(MachoExecutableCheck, RuleTable) {
  // Many rows sit just past a limit. A code signature of 0x2001 bytes at 0x6000 ends one byte
  // after the file, at 0x8001; 4 symbols at 0x7FF0 end at 0x8030; a command area of 1'048'584
  // bytes is 1 MiB plus 8. The rows with 128 and 129 commands stand on both sides of the same
  // limit.
  const MachoCase kCases[] = {
      {"small plain image", [](MachoImage&) {}, nullptr},
      {"no __PAGEZERO", [](MachoImage& m) { m.pagezero.name = "__OTHER"; m.pagezero.address = 0x200000000; }, nullptr},
      {"framework library", [](MachoImage& m) {
         m.others.push_back(dylib("/System/Library/Frameworks/Foundation.framework/Foundation", 0x80000018));
       }, nullptr},
      {"128 load commands",
       [](MachoImage& m) { while (m.commands().size() < 128) m.others.push_back(source_version()); }, nullptr},

      {"set-user-id bit", [](MachoImage&) {}, "EXEC_SET_ID", 04755},
      {"set-group-id bit", [](MachoImage&) {}, "EXEC_SET_ID", 02755},
      {"no execute bit", [](MachoImage&) {}, "EXEC_NOT_EXECUTABLE", 0644},
      {"512 MiB and one byte", [](MachoImage&) {}, "EXEC_TOO_LARGE", 0755, kLargestExecutable + 1},
      {"32-bit magic", [](MachoImage& m) { m.magic = 0xFEEDFACE; }, "MACHO_HEADER"},
      {"arm64e subtype", [](MachoImage& m) { m.subtype = 2; }, "MACHO_CPU"},
      {"x86-64", [](MachoImage& m) { m.cpu = 0x01000007; m.subtype = 3; }, "MACHO_CPU"},
      {"a library, not an executable", [](MachoImage& m) { m.file_type = 6; }, "MACHO_FILE_TYPE"},
      {"not position independent", [](MachoImage& m) { m.flags &= ~0x00200000u; }, "MACHO_NOT_PIE"},
      {"not dynamically linked", [](MachoImage& m) { m.flags &= ~0x4u; }, "MACHO_NOT_PIE"},
      {"129 load commands",
       [](MachoImage& m) { while (m.commands().size() < 129) m.others.push_back(source_version()); },
       "MACHO_COMMAND_COUNT"},
      {"no load commands", [](MachoImage& m) { m.command_count = 0; }, "MACHO_COMMAND_COUNT"},
      {"command area over 1 MiB", [](MachoImage& m) { m.area_size = 1'048'584; }, "MACHO_COMMAND_AREA"},
      {"command area longer than the file", [](MachoImage& m) { m.area_size = 0x8000; }, "MACHO_COMMAND_AREA"},
      {"commands do not fill the area",
       [](MachoImage& m) {
         std::uint32_t size = 0;
         // Adds up the true size after the edits, 0x380 bytes for the default image.
         for (const auto& c : m.commands()) size += static_cast<std::uint32_t>(c.size());
         // The area now claims 8 bytes that belong to no command. The value is still a multiple of
         // 8 and lies within the file, so the mismatch shows once the commands have been walked.
         m.area_size = size + 8;
       },
       "MACHO_COMMAND_AREA"},
      {"one command more than announced fits nowhere",
       [](MachoImage& m) { m.command_count = static_cast<std::uint32_t>(m.commands().size() + 1); },
       "MACHO_COMMAND_BOUNDS"},
      {"one command fewer than announced",
       [](MachoImage& m) { m.command_count = static_cast<std::uint32_t>(m.commands().size() - 1); },
       "MACHO_COMMAND_AREA"},
      {"command size not a multiple of 8",
       [](MachoImage& m) { m.others.push_back(command(0x2A, std::string(4, '\0'), false)); },
       "MACHO_COMMAND_BOUNDS"},
      {"unknown load command", [](MachoImage& m) { m.others.push_back(command(0x99, std::string(8, '\0'))); },
       "MACHO_UNKNOWN_COMMAND"},
      {"encryption info", [](MachoImage& m) { m.others.push_back(command(0x2C, std::string(16, '\0'))); },
       "MACHO_UNKNOWN_COMMAND"},
      {"library outside the system folders", [](MachoImage& m) { m.others.push_back(dylib("/opt/lib/libx.dylib")); },
       "MACHO_DYLIB_PATH"},
      {"library under /usr/local", [](MachoImage& m) { m.others.push_back(dylib("/usr/local/lib/libx.dylib")); },
       "MACHO_DYLIB_PATH"},
      {"library path with /..",
       [](MachoImage& m) { m.others.push_back(dylib("/usr/lib/../../tmp/libx.dylib")); }, "MACHO_DYLIB_PATH"},
      {"weak library outside the system folders",
       [](MachoImage& m) { m.others.push_back(dylib("@rpath/libx.dylib", 0x80000018)); }, "MACHO_DYLIB_PATH"},
      {"library name offset inside the head",
       [](MachoImage& m) { m.others.push_back(text_command(0xC, 16, "/usr/lib/libz.dylib")); }, "MACHO_DYLIB"},
      {"no code signature", [](MachoImage& m) { m.remove(0x1D); }, "MACHO_MISSING_COMMAND"},
      {"two code signatures", [](MachoImage& m) { m.others.push_back(pair_command(0x1D, 0x6000, 0x10)); },
       "MACHO_CODE_SIGNATURE"},
      {"empty code signature", [](MachoImage& m) { m.replace(0x1D, pair_command(0x1D, 0x6000, 0)); },
       "MACHO_CODE_SIGNATURE"},
      {"code signature past the end", [](MachoImage& m) { m.replace(0x1D, pair_command(0x1D, 0x6000, 0x2001)); },
       "MACHO_CODE_SIGNATURE"},
      {"no dynamic linker", [](MachoImage& m) { m.remove(0xE); }, "MACHO_MISSING_COMMAND"},
      {"another dynamic linker", [](MachoImage& m) { m.replace(0xE, text_command(0xE, 12, "/usr/lib/dyld2")); },
       "MACHO_DYLINKER"},
      {"no entry point", [](MachoImage& m) { m.remove(0x80000028); }, "MACHO_MISSING_COMMAND"},
      {"entry inside the load commands", [](MachoImage& m) { m.replace(0x80000028, main_command(0x40)); },
       "MACHO_MAIN"},
      {"entry past __TEXT", [](MachoImage& m) { m.replace(0x80000028, main_command(0x4800)); }, "MACHO_MAIN"},
      {"entry with its own stack size", [](MachoImage& m) { m.replace(0x80000028, main_command(0x1000, 0x100000)); },
       "MACHO_MAIN"},
      {"two entry points", [](MachoImage& m) { m.others.push_back(main_command(0x1000)); }, "MACHO_MAIN"},
      {"writable and executable segment", [](MachoImage& m) { m.data.max_prot = 7; m.data.init_prot = 7; },
       "MACHO_WRITABLE_EXECUTABLE"},
      {"writable and executable __TEXT", [](MachoImage& m) { m.text.max_prot = 7; m.text.init_prot = 7; },
       "MACHO_WRITABLE_EXECUTABLE"},
      {"executable segment not named __TEXT", [](MachoImage& m) { m.data.max_prot = 5; m.data.init_prot = 5; },
       "MACHO_TEXT_SEGMENT"},
      {"protection beyond the maximum", [](MachoImage& m) { m.data.max_prot = 1; }, "MACHO_SEGMENT_PROTECTION"},
      {"segment name of 16 characters", [](MachoImage& m) { m.data.name = "__DATA_CONST_XYZ"; }, "MACHO_SEGMENT_NAME"},
      {"__PAGEZERO with protection", [](MachoImage& m) { m.pagezero.max_prot = 1; m.pagezero.init_prot = 1; },
       "MACHO_PAGEZERO"},
      {"__TEXT not at offset 0", [](MachoImage& m) { m.text.file_offset = 0x1000; m.text.file_size = 0x3000; },
       "MACHO_TEXT_SEGMENT"},
      {"__TEXT shorter than the load commands", [](MachoImage& m) {
         // 0x100 bytes end in the middle of the load commands, which reach beyond 0x300 even
         // without the section removed below.
         m.text.file_size = 0x100;
         // __text at offset 0x1000 would lie outside the shortened file range and be wrong on its
         // own account, so it is removed.
         m.text.sections.clear();
       }, "MACHO_TEXT_SEGMENT"},
      {"no __TEXT", [](MachoImage& m) { m.text.name = "__CODE"; m.text.init_prot = 1; m.text.max_prot = 1; },
       "MACHO_MISSING_COMMAND"},
      {"overlapping segments", [](MachoImage& m) { m.data.address = 0x100002000; m.data.sections.clear(); },
       "MACHO_SEGMENT_OVERLAP"},
      {"segment past the end of the file", [](MachoImage& m) { m.linkedit.file_size = 0x3001; },
       "MACHO_SEGMENT_RANGE"},
      {"file size above virtual size", [](MachoImage& m) { m.linkedit.vm_size = 0x2000; }, "MACHO_SEGMENT_RANGE"},
      {"segment of no size", [](MachoImage& m) { m.linkedit.vm_size = 0; m.linkedit.file_size = 0; },
       "MACHO_SEGMENT_RANGE"},
      {"section outside its segment", [](MachoImage& m) { m.text.sections[0].address = 0x100003F80; },
       "MACHO_SECTION_RANGE"},
      {"section outside the segment's file range", [](MachoImage& m) { m.data.sections[0].offset = 0x4F80; },
       "MACHO_SECTION_RANGE"},
      {"zero-fill section given a file range is still not read",
       [](MachoImage& m) { m.data.sections[1].offset = 0x7F000; }, nullptr},
      {"symbol table past the end", [](MachoImage& m) { m.replace(0x2, symtab(0x7FF0, 4, 0x5200, 0x40)); },
       "MACHO_SYMTAB"},
      {"dynamic symbols without a symbol table", [](MachoImage& m) { m.remove(0x2); }, "MACHO_DYSYMTAB"},
      {"undefined symbols past the symbol count", [](MachoImage& m) { m.replace(0xB, dysymtab(2, 1, 2)); },
       "MACHO_DYSYMTAB"},
      {"link-edit data past the end", [](MachoImage& m) { m.replace(0x26, pair_command(0x26, 0x7FF0, 0x20)); },
       "MACHO_LINKEDIT_DATA"},
      {"built for another platform", [](MachoImage& m) { m.replace(0x32, build_version(2, 1)); },
       "MACHO_BUILD_VERSION"},
      {"build version with the wrong tool count", [](MachoImage& m) {
         std::string b = build_version(1, 1);
         // Byte 20 is the low byte of the tool count: 8 bytes of head, then platform, minimum OS
         // and SDK at 4 bytes each. The command now announces two tools but has room for one.
         b[20] = 2;
         m.replace(0x32, b);
       }, "MACHO_BUILD_VERSION"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new image for each row, so that no edit or file mode carries over to the
    // next.
    TempDir temp;
    MachoImage image;
    c.edit(image);
    const std::string bytes = image.bytes();
    const auto path = temp / "service";
    write_file(path, bytes, c.mode);
    if (c.grow_to != 0) {
      // Lengthening the file this way leaves a hole instead of writing half a gigabyte of data,
      // which keeps the row for an oversized file cheap.
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.grow_to)), 0);
    }
    auto checked = check_path(path, check_macho_service_executable);
    if (c.refusal == nullptr) {
      // Stops the test at a wrong refusal, since the lines below read the result.
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(checked->size, bytes.size());
      // The __TEXT figures hold for all accepted rows, because none of them edits that segment.
      EXPECT_EQ(checked->text_vm_size, 0x4000u);
      EXPECT_EQ(checked->text_file_size, 0x4000u);
      EXPECT_EQ(checked->text_offset, 0u);
      // The digest covers the whole file, including the zeros after the commands, and not just the
      // __TEXT segment.
      EXPECT_EQ(image_sha(*checked), sha256_raw(bytes));
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Inode and device have to be those of the file that was opened, so that the result
      // identifies this very file and not merely one with the same content.
      EXPECT_EQ(checked->inode, st.st_ino);
      EXPECT_EQ(checked->device, st.st_dev);
    } else {
      ASSERT_FALSE(checked.has_value());
      // Compares the whole error, so a row refused by a different rule from the one it is meant
      // for fails.
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

// Calls the structure check without a file. It takes the leading bytes and, separately, the size
// of the file they come from, so the two can be made to disagree.
TEST(MachoExecutableCheck, StructureIsAPureFunctionOfTheBytes) {
  MachoImage image;
  const std::string bytes = image.bytes();
  // The view borrows the string's memory, so bytes has to stay alive and unchanged for the rest of
  // the test.
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto text = check_macho_structure(view, bytes.size());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->address, 0x100000000u);
  // The same bytes claimed to be in a shorter file: the code signature no longer fits.
  EXPECT_FALSE(check_macho_structure(view, 0x7000).has_value());
  // Only the header: the command area it announces is missing.
  EXPECT_EQ(check_macho_structure(view.first(32), bytes.size()).error(), "MACHO_COMMAND_AREA");
  // Half of the 32-byte header: it has to be refused before the fields in the missing half are
  // read.
  EXPECT_EQ(check_macho_structure(view.first(16), bytes.size()).error(), "MACHO_HEADER");
}

// A folder can be opened read-only but is not a program. The file type has to be refused before
// anything is read as an image.
TEST(MachoExecutableCheck, FileThatIsNotRegular) {
  TempDir temp;
  EXPECT_EQ(check_path(temp.path(), check_macho_service_executable).error(), "EXEC_NOT_REGULAR");
}

// ===================================================================================================
// ELF: programs built by this tree and mutated copies

struct Elf {
  std::string bytes;
  Elf64_Ehdr* header() { return reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
  Elf64_Phdr* program_header(std::size_t i) {
    // Locates the entry through e_phoff, so once a case has changed that field, the program
    // headers can no longer be reached this way.
    return reinterpret_cast<Elf64_Phdr*>(bytes.data() + header()->e_phoff + i * sizeof(Elf64_Phdr));
  }
  // The first program header of `type` whose flags contain `flags` and, when `without` is given, lack it.
  Elf64_Phdr* find(std::uint32_t type, std::uint32_t flags = 0, std::uint32_t without = 0) {
    for (std::size_t i = 0; i < header()->e_phnum; ++i) {
      Elf64_Phdr* ph = program_header(i);
      // All bits in flags must be set and none of those in without: find(PT_LOAD, PF_R, PF_X |
      // PF_W) gives the first loadable segment that can be read but neither written nor executed.
      if (ph->p_type == type && (ph->p_flags & flags) == flags && (ph->p_flags & without) == 0) return ph;
    }
    return nullptr;
  }
  // Looks up an entry of the dynamic table by its tag. Returns null when the program has no such
  // table or the tag is absent.
  Elf64_Dyn* dynamic(std::int64_t tag) {
    Elf64_Phdr* ph = find(PT_DYNAMIC);
    if (ph == nullptr) return nullptr;
    auto* entry = reinterpret_cast<Elf64_Dyn*>(bytes.data() + ph->p_offset);
    // The table has no count; it ends with a DT_NULL entry, so the loop depends on that terminator
    // being present.
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == tag) return entry;
    }
    return nullptr;
  }
};

// On Linux this link names the running executable, so the test program itself serves as one more
// real sample.
std::filesystem::path this_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Compares the result of the check with the same facts read straight from the program headers. The
// first executable segment is the right one to compare with, because a program with a second one
// is refused, as the table further down shows.
TEST(ElfExecutableCheck, AcceptsTheProgramsThisTreeBuilds) {
  const std::filesystem::path kPrograms[] = {TOLVA_WEATHER_SERVICE, TOLVA_EXEC_HELPER_PIE, this_program()};
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.string());
    auto checked = check_path(program, check_service_executable);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    Elf elf{read_file(program)};
    Elf64_Phdr* text = elf.find(PT_LOAD, PF_X);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(checked->text_offset, text->p_offset);
    EXPECT_EQ(checked->text_file_size, text->p_filesz);
    EXPECT_EQ(checked->text_vm_size, text->p_memsz);
    EXPECT_EQ(checked->text_address, text->p_vaddr);
    EXPECT_EQ(checked->size, elf.bytes.size());
    // Hashed over the whole file as read separately here, so a digest of just the code segment
    // would not match.
    EXPECT_EQ(image_sha(*checked), sha256_raw(elf.bytes));
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(checked->inode, st.st_ino);
  }
}

// One row of the ELF table: which program to copy, how to alter the copy, and the refusal
// expected. Some rows alter the weather service; others use a helper that was built with the
// property in question and leave it unedited.
struct ElfCase {
  const char* name;
  std::filesystem::path program;
  std::function<void(Elf&)> edit;  // on a copy of the program's bytes
  const char* refusal;             // nullptr: accepted
  // Permission bits of the copy in octal, including the set-id bits: 04755 is an ordinary 0755
  // program with set-user-id added.
  unsigned mode = 0755;
  std::uint64_t grow_to = 0;       // sparse size of the copy, when not 0
};

#if defined(__x86_64__)
// The machine type written by the row for another machine. It must differ from the one this test
// is built for, or the altered copy would still name the right machine and be accepted.
constexpr std::uint16_t kOtherMachine = EM_AARCH64;
#else
constexpr std::uint16_t kOtherMachine = EM_X86_64;
#endif

// Applies one change at a time to a copy of a working program. The unchanged copy comes first and
// has to be accepted, which shows that copying alone does not cause the refusals that follow.
TEST(ElfExecutableCheck, RefusesWhatTheSystemLoaderShouldNotRunForUs) {
  const std::filesystem::path weather = TOLVA_WEATHER_SERVICE;
  // For rows that differ in file mode, size or choice of program and need no change to the bytes.
  auto same = [](Elf&) {};
  const ElfCase kCases[] = {
      {"unchanged copy", weather, same, nullptr},
      {"group and others may execute only", weather, same, nullptr, 0711},
      {"exactly 512 MiB", weather, same, nullptr, 0755, kLargestExecutable},

      {"set-user-id bit", weather, same, "EXEC_SET_ID", 04755},
      {"set-group-id bit", weather, same, "EXEC_SET_ID", 02755},
      {"no execute bit", weather, same, "EXEC_NOT_EXECUTABLE", 0644},
      {"one byte over 512 MiB", weather, same, "EXEC_TOO_LARGE", 0755, kLargestExecutable + 1},
      {"writable and executable segment", weather, [](Elf& e) { e.find(PT_LOAD, PF_X)->p_flags |= PF_W; },
       "ELF_WRITABLE_EXECUTABLE"},
      {"a second executable segment", weather, [](Elf& e) { e.find(PT_LOAD, PF_R, PF_X | PF_W)->p_flags |= PF_X; },
       "ELF_EXECUTABLE_SEGMENTS"},
      {"no executable segment", weather, [](Elf& e) { e.find(PT_LOAD, PF_X)->p_flags &= ~PF_X; },
       "ELF_EXECUTABLE_SEGMENTS"},
      {"wrong interpreter", weather,
       [](Elf& e) { std::memcpy(e.bytes.data() + e.find(PT_INTERP)->p_offset, "/tmp", 4); }, "ELF_INTERPRETER"},
      {"interpreter without its terminating NUL", weather,
       [](Elf& e) { e.find(PT_INTERP)->p_filesz -= 1; }, "ELF_INTERPRETER"},
      {"not position-independent (fixed-address type)", weather,
       [](Elf& e) { e.header()->e_type = ET_EXEC; }, "ELF_NOT_PIE"},
      {"a library, not a program", weather,
       [](Elf& e) { e.dynamic(DT_FLAGS_1)->d_un.d_val &= ~static_cast<Elf64_Xword>(DF_1_PIE); }, "ELF_NOT_PIE"},
      {"fixed-address program", TOLVA_EXEC_HELPER_NOPIE, same, "ELF_NOT_PIE"},
      {"static program", TOLVA_EXEC_HELPER_STATIC, same, "ELF_NOT_PIE"},
      {"static position-independent program", TOLVA_EXEC_HELPER_STATIC_PIE, same, "ELF_STATIC"},
      {"interpreter entry removed", weather, [](Elf& e) { e.find(PT_INTERP)->p_type = PT_NULL; }, "ELF_STATIC"},
      {"executable stack", TOLVA_EXEC_HELPER_EXECSTACK, same, "ELF_STACK"},
      {"no stack marker", weather, [](Elf& e) { e.find(PT_GNU_STACK)->p_type = PT_NULL; }, "ELF_STACK"},
      {"library search path (RUNPATH)", TOLVA_EXEC_HELPER_RUNPATH, same, "ELF_RUNPATH"},
      {"library search path (RPATH)", TOLVA_EXEC_HELPER_RPATH, same, "ELF_RUNPATH"},
      {"32-bit class", weather, [](Elf& e) { e.bytes[EI_CLASS] = ELFCLASS32; }, "ELF_CLASS"},
      {"big-endian", weather, [](Elf& e) { e.bytes[EI_DATA] = ELFDATA2MSB; }, "ELF_CLASS"},
      {"another machine", weather, [](Elf& e) { e.header()->e_machine = kOtherMachine; }, "ELF_MACHINE"},
      {"not ELF at all", weather, [](Elf& e) { e.bytes = "#!/bin/sh\nexit 0\n"; }, "ELF_HEADER"},
      {"loadable segment past the end of the file", weather,
       [](Elf& e) {
         // Finds where the last loadable byte lies in the file. The file may well be longer, with
         // section headers and symbols that are never loaded, so cutting from the end of the file
         // might leave all segments complete.
         std::uint64_t end = 0;
         for (std::size_t i = 0; i < e.header()->e_phnum; ++i) {
           const Elf64_Phdr* ph = e.program_header(i);
           if (ph->p_type == PT_LOAD) end = std::max<std::uint64_t>(end, ph->p_offset + ph->p_filesz);
         }
         // Removes exactly one loadable byte. If the segments end at 0x3500, the copy is 0x34FF
         // bytes long. No pointer into the image is used after this, since resizing may move it.
         e.bytes.resize(end - 1);
       },
       "ELF_SEGMENT_OUTSIDE_FILE"},
      {"segments that overlap", weather,
       [](Elf& e) {
         // The first read-only segment has others after it in memory, which the next step relies
         // on; enlarging the last one would overlap nothing.
         Elf64_Phdr* rodata = e.find(PT_LOAD, PF_R, PF_X | PF_W);
         // Adds 4 GiB to the size in memory alone, so the segment reaches over those that follow
         // it. Its file range is unchanged and stays inside the file.
         rodata->p_memsz += 0x100000000;
       },
       "ELF_SEGMENT_OVERLAP"},
      {"entry point outside the executable segment", weather, [](Elf& e) { e.header()->e_entry = 0; }, "ELF_ENTRY"},
      {"program headers past the end", weather, [](Elf& e) { e.header()->e_phoff = e.bytes.size() - 8; },
       "ELF_PROGRAM_HEADERS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    // Reads the program afresh for each row, so the edits never add up and the built program
    // itself is left alone.
    Elf elf{read_file(c.program)};
    c.edit(elf);
    const auto copy = temp / "service";
    write_file(copy, elf.bytes, c.mode);
    if (c.grow_to != 0) {
      // Brings the copy to the size wanted with a hole at its end. The bytes of the program stay
      // as they are, so the headers remain valid.
      ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(c.grow_to)), 0);
    }
    auto checked = check_path(copy, check_service_executable);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      // A grown copy has to report its full size with the hole, not the length of the bytes
      // written at first.
      EXPECT_EQ(checked->size, c.grow_to != 0 ? c.grow_to : elf.bytes.size());
    } else {
      ASSERT_FALSE(checked.has_value());
      // As in the Mach-O table, the exact code matters: a copy refused for some other reason fails
      // the row.
      EXPECT_EQ(checked.error(), c.refusal);
    }
  }
}

// A program's digest may be reused while the file is unchanged, never after a change: the copy settles
// (last changed more than two seconds ago, so its digest is kept), then one byte of its code is
// rewritten in place, and the check must give the digest of the new bytes.
TEST(ElfExecutableCheck, ChangedProgramIsHashedAgain) {
  TempDir temp;
  const auto program = temp.path() / "service";
  // Kept in step with the file for the whole test: the byte changed on disk below is changed here
  // too, so the expected digest can be computed from memory at any point.
  Elf elf{read_file(TOLVA_WEATHER_SERVICE)};
  write_file(program, elf.bytes, 0755);
  ASSERT_TRUE(tolva::testing::eventually(
      [&] {
        struct stat st {};
        // Both times are cut to whole seconds, so a difference of 2 may be little more than one
        // second: from 10.9 to 12.0 is 1.1 s. A difference of 3 guarantees more than two, as from
        // 10.9 to 13.0.
        return ::stat(program.c_str(), &st) == 0 && std::time(nullptr) - st.st_ctim.tv_sec >= 3;
      },
      std::chrono::seconds(10)));
  // The first pass has to compute the digest; the second may reuse it. Both have to give the
  // digest of the current bytes.
  for (int pass = 0; pass < 2; ++pass) {
    auto checked = check_path(program, check_service_executable);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(image_sha(*checked), sha256_raw(elf.bytes)) << "pass " << pass;
  }

  Elf64_Phdr* text = elf.find(PT_LOAD, PF_X);
  ASSERT_NE(text, nullptr);
  // The middle of the code, away from the headers, so that the structure stays valid and the
  // content alone differs. For a segment at 0x1000 with 0x800 bytes this is 0x1400.
  const std::size_t offset = text->p_offset + text->p_filesz / 2;
  // Flipping one bit changes the byte whatever its value was, which writing a fixed value would
  // not ensure.
  elf.bytes[offset] = static_cast<char>(elf.bytes[offset] ^ 0x01);
  // Opened without truncating or creating, so the file keeps its inode and its size. Neither of
  // them can reveal the change.
  const int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writes the single byte at its own offset and requires that it was written, otherwise the last
  // comparison would fail for the wrong reason.
  ASSERT_EQ(::pwrite(fd, elf.bytes.data() + offset, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
  // Runs straight after the write, without waiting for the file to settle again. The altered
  // program still has to be accepted, since its structure did not change.
  auto changed = check_path(program, check_service_executable);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  // A digest kept from the passes above would differ here, because elf.bytes already holds the
  // flipped bit.
  EXPECT_EQ(image_sha(*changed), sha256_raw(elf.bytes));
}

// The ELF check has to turn away a folder with the same code as the Mach-O check does.
TEST(ElfExecutableCheck, FileThatIsNotRegular) {
  TempDir temp;
  EXPECT_EQ(check_path(temp.path(), check_service_executable).error(), "EXEC_NOT_REGULAR");
}

}  // namespace
}  // namespace tolva::constellation
