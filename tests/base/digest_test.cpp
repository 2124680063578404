/*
 * Pins the digest helpers, identifiers, envelopes, module seals and executable digests to known
 * answers. A counting random source and a fixed fake clock make the otherwise changing values
 * predictable. The Mach-O images are put together from small helpers that write one header or load
 * command each; Image joins them into a well-formed file, and the refusal cases rearrange the same
 * pieces. The pin digest covers such an image up to its signature, with the fields that depend on
 * the signature's size zeroed, so that signing again does not change it. The last group puts the
 * same rules through open file descriptors.
 */
#include "src/base/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tolva::base {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A random source that hands out 0, 1, 2, ... so identifiers are predictable.
class CountingRandom final : public RandomSource {
 public:
  // The counter runs on from one call to the next and wraps after 255, so a test that expects an
  // identifier to begin with 00 needs a fresh object.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Wire helpers

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(digest(""), kEmptyDigest);
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abc"), digest("abc"));
  EXPECT_EQ(sha256_bytes("").size(), 32u);
  // Feeding the input in pieces must give the same result as hashing it in one go, wherever the
  // cut falls.
  EXPECT_EQ(Sha256().update("a").update("bc").finish_hex(), digest("abc"));
}

TEST(JsonDigest, DigestsTheCompactBytes) {
  Json array = Json::array({"a", nullptr, 1});
  // Counts the bytes of the form without blanks: two brackets, 3 for "a", two commas, 4 for null
  // and 1 for the number make 12.
  EXPECT_EQ(compact_json(array).size(), 12u);
  // sha256 of the 12 bytes ["a",null,1], computed outside this code.
  EXPECT_EQ(json_digest(array), "2dcc62c53b98b8e92287b0da6b2bf38388f35d3d66fd2aa7b294fe35f1604358");
  Json object = Json::object();
  // Inserted as b, then a, although the digest below is for a before b: the order of insertion
  // must not matter.
  object["b"] = 1;
  object["a"] = 2;
  // sha256 of {"a":2,"b":1}.
  EXPECT_EQ(json_digest(object), "d3626ac30a87e6f7a6428233b3c68299976865fa5508e4267c5415c76af7a772");
}

TEST(NewId, PrefixAnd48LowerHexDigits) {
  CountingRandom counting;
  // The source is asked for 24 bytes, 0 to 23, and each becomes two hex digits, so the last pair
  // is 17, which is 23 in hex.
  EXPECT_EQ(new_id("req", counting), "req-000102030405060708090a0b0c0d0e0f1011121314151617");
  auto a = new_id("session");
  auto b = new_id("session");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), std::string("session-").size() + 48);
  EXPECT_EQ(a.rfind("session-", 0), 0u);
  // Skips the 8 characters of "session-" and looks only at the random part.
  for (char c : a.substr(8)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  // Three letters, the dash and 48 digits.
  EXPECT_EQ(new_id("req").size(), 52u);
}

TEST(Envelope, FourMembersAndWholeSeconds) {
  using namespace std::chrono;
  FakeClock clock(sys_days{2026y / January / 2} + 12h + 0min + 5s + 999ms);
  CountingRandom counting;
  Json head = envelope("RC_GET_STATE_V1", clock, counting);
  EXPECT_EQ(head.size(), 4u);
  EXPECT_EQ(head["schema"], "RC_GET_STATE_V1");
  EXPECT_EQ(head["request_id"], "req-000102030405060708090a0b0c0d0e0f1011121314151617");
  EXPECT_EQ(head["tolva_person_id"], "tolva-ulmar");
  EXPECT_EQ(head["sent_at_utc"], "2026-01-02T12:00:05Z");  // .999 dropped, never rounded up
  // The compact form lists the members by key, whatever order they were set in.
  EXPECT_EQ(compact_json(head),
            "{\"request_id\":\"req-000102030405060708090a0b0c0d0e0f1011121314151617\","
            "\"schema\":\"RC_GET_STATE_V1\",\"sent_at_utc\":\"2026-01-02T12:00:05Z\","
            "\"tolva_person_id\":\"tolva-ulmar\"}");
}

TEST(Rfc3339, WholeSecondsUtc) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc_seconds(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999'999us),
            "2024-02-29T23:59:59Z");
  // Half a second before the epoch belongs to the last second of 1969. Cutting toward zero would
  // give 1970-01-01T00:00:00Z instead, so the time has to be rounded down, also for negative
  // values.
  EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
}

// ---------------------------------------------------------------------------------------------------
// module seal

TEST(ModuleSeal, KnownAnswerAndSealMemberLeftOut) {
  // The seal is left out of what it covers, so it can be stored inside the manifest and still be
  // recomputed from it. The value of the old seal must have no influence, which is why the test
  // gives it a text, removes it and then makes it an array.
  Json with_seal = Json::object();
  with_seal["b"] = 1;
  with_seal["a"] = "x";
  with_seal["module_sha256"] = "anything";
  Json without = with_seal;
  without.erase("module_sha256");
  // sha256 of "TOLVA_MODULE_SEAL_V1\n{"a":"x","b":1}", computed outside this code.
  const std::string known = "ad0b4f98f7dbc3873cd8b45dd286c8fb891acef8dc022d34e9c37bfdf563e867";
  EXPECT_EQ(module_sha256(with_seal).value(), known);
  EXPECT_EQ(module_sha256(without).value(), known);
  with_seal["module_sha256"] = Json::array({1, 2});
  EXPECT_EQ(module_sha256(with_seal).value(), known);
}

// Only the top-level member is left out. One of the same name deeper down is ordinary content, and
// changing it must change the seal.
TEST(ModuleSeal, NestedSealMemberTakesPart) {
  Json manifest = Json::object();
  manifest["inner"] = Json::object({{"module_sha256", "x"}});
  Json other = Json::object();
  other["inner"] = Json::object();
  EXPECT_NE(module_sha256(manifest).value(), module_sha256(other).value());
}

TEST(ModuleSeal, Refusals) {
  EXPECT_EQ(module_sha256(Json::array()).error(), "MANIFEST_INVALID");
  EXPECT_EQ(module_sha256(Json("text")).error(), "MANIFEST_INVALID");
  EXPECT_EQ(module_sha256(Json(nullptr)).error(), "MANIFEST_INVALID");
  Json bad = Json::object();
  // The manifest is an object, so it gets past the first check; NaN has no JSON form, so the
  // failure comes from writing it out and has a code of its own.
  bad["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(module_sha256(bad).error(), "JSON_INVALID");
}

// ---------------------------------------------------------------------------------------------------
// executable digest over synthetic Mach-O images

std::string le32(std::uint32_t v) {
  std::string out;
  // Lowest byte first, whatever the order of the machine: 0x0100000c becomes 0c 00 00 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

std::string segment(std::string_view name, std::uint64_t vmaddr, std::uint64_t vmsize, std::uint64_t fileoff,
                    std::uint64_t filesize, std::uint32_t prot, std::uint32_t cmdsize = 72) {
  std::string padded(name);
  // The name field is always 16 bytes, filled up with NUL. It starts at byte 8, followed by the
  // address at 24, the memory size at 32, the file offset at 40 and the file size at 48; the
  // byte-by-byte test relies on these places.
  padded.resize(16, '\0');
  std::string cmd = le32(25) + le32(cmdsize) + padded + le64(vmaddr) + le64(vmsize) + le64(fileoff) +
                    le64(filesize) + le32(prot) + le32(prot) + le32(0) + le32(0);
  // The bytes are cut or padded to the announced size, so a command of 56 bytes really is 56 long
  // and the next one starts where a reader expects it. The lower bound of 8 keeps the command and
  // size words.
  cmd.resize(std::max<std::size_t>(cmdsize, 8), '\0');
  return cmd;
}

std::string code_signature(std::uint32_t dataoff, std::uint32_t datasize, std::uint32_t cmdsize = 16) {
  // Four words, with the data offset at byte 8 and the data size at byte 12.
  std::string cmd = le32(29) + le32(cmdsize) + le32(dataoff) + le32(datasize);
  cmd.resize(cmdsize, '\0');
  return cmd;
}

std::string header(std::uint32_t ncmds, std::uint32_t sizeofcmds, std::uint32_t magic = 0xfeedfacf) {
  // Eight words, 32 bytes in all. The number of commands sits at byte 16 and their total size at
  // byte 20.
  return le32(magic) + le32(0x0100000c) + le32(0) + le32(2) + le32(ncmds) + le32(sizeofcmds) + le32(0) + le32(0);
}

// The image of the known answer: __TEXT, __LINKEDIT, the code signature command, 64 bytes of code and
// data, then the signature as the last bytes.
struct Image {
  std::string body = [] {
    std::string b;
    for (int i = 0; i < 64; ++i) b.push_back(static_cast<char>(i));
    return b;
  }();
  std::string signature = "signature-bytes!";
  std::uint64_t text_vmaddr = 0x100000000;

  // 32 bytes of header, 72 + 72 + 16 = 160 of load commands and 64 of body put the signature at
  // 256. This is also the length that gets hashed.
  std::uint32_t dataoff() const { return static_cast<std::uint32_t>(32 + 160 + body.size()); }

  // The signature's length goes into three fields: both sizes of __LINKEDIT and the data size of
  // the signature command. With 5000 bytes instead of 16, the memory size grows by one page of
  // 4096.
  std::string build() const {
    std::string cmds = segment("__TEXT", text_vmaddr, 0x4000, 0, dataoff(), 5) +
                       segment("__LINKEDIT", 0x100004000, 0x4000 + signature.size() / 4096 * 4096, dataoff(),
                               signature.size(), 1) +
                       code_signature(dataoff(), static_cast<std::uint32_t>(signature.size()));
    return header(3, static_cast<std::uint32_t>(cmds.size())) + cmds + body + signature;
  }
};

TEST(PinDigest, KnownAnswerForASyntheticImage) {
  Image image;
  std::string bytes = image.build();
  ASSERT_EQ(bytes.size(), 272u);
  auto pinned = pin_digest(bytes);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->hashed_length, 256u);
  EXPECT_LT(pinned->hashed_length, bytes.size());
  // Computed outside this code by hand: tag, zeroed sizes, bytes up to the signature.
  EXPECT_EQ(pinned->digest, "c2924f9a410d8dcdbd4aceca2a09ffd83ae523241268ecd63d895dec7b6fc4cd");
}

// Input that does not start with the 64-bit little-endian Mach-O magic, or is too short to hold
// it, is never refused: it is hashed from end to end, and the reported length is that of the
// input.
TEST(PinDigest, PlainInputsAreHashedWhole) {
  EXPECT_EQ(pin_digest(""), (PinDigest{0, kEmptyDigest}));
  EXPECT_EQ(pin_digest("\x01\x02\x03"),
            (PinDigest{3, "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81"}));
  // The first three magic bytes are still "at most 3 bytes".
  EXPECT_EQ(pin_digest("\xcf\xfa\xed")->hashed_length, 3u);
  // The literal is split after \x7f because a hex escape takes in as many hex digits as follow,
  // and the E of ELF is one.
  std::string elf = "\x7f" "ELF\x02\x01\x01" + std::string(100, '\0');
  EXPECT_EQ(pin_digest(elf), (PinDigest{elf.size(), sha256_hex(elf)}));
  std::string script = "#!/bin/sh\necho hi\n";
  EXPECT_EQ(pin_digest(script), (PinDigest{script.size(), sha256_hex(script)}));
  // 32-bit, big-endian 64-bit and universal Mach-O files are not the 64-bit little-endian shape.
  for (std::uint32_t magic : {0xfeedfaceu, 0xcffaedfeu, 0xcafebabeu}) {
    std::string other = Image().build();
    // Only the first four bytes change and the rest stays a well-formed image, so the magic alone
    // decides that the input is hashed whole.
    other.replace(0, 4, le32(magic));
    EXPECT_EQ(pin_digest(other), (PinDigest{other.size(), sha256_hex(other)})) << std::hex << magic;
  }
}

TEST(PinDigest, MalformedImagesGiveNone) {
  Image image;
  const std::uint32_t off = image.dataoff();
  const auto sig_size = static_cast<std::uint32_t>(image.signature.size());
  const std::string text = segment("__TEXT", 0x100000000, 0x4000, 0, off, 5);
  const std::string linkedit = segment("__LINKEDIT", 0x100004000, 0x4000, off, sig_size, 1);
  const std::string sig = code_signature(off, sig_size);
  // The number of commands is passed separately from the list, so a header can announce more or
  // fewer than there are. The total size is always the true one.
  auto assemble = [&](std::vector<std::string> cmds, std::uint32_t ncmds, std::string tail) {
    std::string all;
    for (auto& c : cmds) all += c;
    return header(ncmds, static_cast<std::uint32_t>(all.size())) + all + tail;
  };
  // Keeps the signature's data offset at the end of the commands, whatever their size.
  auto with_commands = [&](std::vector<std::string> cmds) {
    // Two passes, because the offset depends on the size of all commands together. For __TEXT,
    // __LINKEDIT and the signature command it is 32 + 160 + 64 = 256; a further segment of 72
    // bytes moves it to 328.
    std::uint32_t size = 0;
    for (auto& c : cmds) size += static_cast<std::uint32_t>(c.size());
    std::uint32_t dataoff = 32 + size + static_cast<std::uint32_t>(image.body.size());
    for (auto& c : cmds) {
      if (c.substr(0, 4) == le32(29)) c = code_signature(dataoff, sig_size);
    }
    return assemble(cmds, static_cast<std::uint32_t>(cmds.size()), image.body + image.signature);
  };

  struct Case { const char* name; std::string bytes; };
  std::string wrong_name = segment("__LINKEDIT", 0x100004000, 0x4000, off, sig_size, 1);
  // The name starts at byte 8 of the command, so 8 + 15 is the last of its 16 bytes.
  wrong_name[8 + 15] = 'X';  // "__LINKEDIT" not followed by six NUL bytes
  // Announces 7 bytes, fewer than the 8 that its own command and size words take up.
  std::string seven = le32(2) + le32(7);
  seven.resize(8, '\0');
  std::string big_sig = code_signature(off, sig_size, 24);
  const Case kCases[] = {
      {"the four magic bytes alone", le32(0xfeedfacf)},
      {"magic and 20 bytes", le32(0xfeedfacf) + std::string(20, '\0')},
      {"header only", header(1, 0)},
      {"no code signature", with_commands({text, linkedit})},
      {"no __LINKEDIT", with_commands({text, sig})},
      {"two __LINKEDIT segments", with_commands({text, linkedit, linkedit, sig})},
      {"two code signatures", with_commands({text, linkedit, sig, sig})},
      {"signature not at the end", image.build() + "x"},
      {"signature shorter than the file says", image.build().substr(0, image.build().size() - 1)},
      {"0 load commands", assemble({text, linkedit, sig}, 0, image.body + image.signature)},
      {"129 load commands", assemble({text, linkedit, sig}, 129, image.body + image.signature)},
      {"load command of size 7", assemble({seven, text, linkedit, sig}, 4, image.body + image.signature)},
      {"__LINKEDIT with a wrong padding byte", with_commands({text, wrong_name, sig})},
      {"__LINKEDIT shorter than 72 bytes", with_commands({text, segment("__LINKEDIT", 0, 0, 0, 0, 1, 56), sig})},
      {"code signature command of 24 bytes", with_commands({text, linkedit, big_sig})},
      {"commands larger than the file", header(3, 100000) + std::string(200, '\0')},
      {"announced commands beyond the command area",
       assemble({text, linkedit, sig}, 4, image.body + image.signature)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Such input gives none and is not hashed whole like a script: once the four magic bytes
    // match, it has to be a well-formed image.
    EXPECT_EQ(pin_digest(c.bytes), std::nullopt);
  }

  // The signature's data lying before the end of the load commands.
  std::string early = assemble({text, linkedit, code_signature(100, 0)}, 3, "");
  // The first build only serves to learn the length, 192 bytes. The second gives the signature 192
  // - 100 = 92 bytes, so that it ends exactly with the file and only its start, inside the load
  // commands, is wrong.
  early = assemble({text, linkedit, code_signature(100, static_cast<std::uint32_t>(early.size() - 100))}, 3, "");
  EXPECT_EQ(pin_digest(early), std::nullopt);

  // The well-formed variants the helpers build are accepted, so the refusals above are the fault's.
  EXPECT_TRUE(pin_digest(with_commands({text, linkedit, sig})));
  // The commands may come in another order and, in the next check, with other segments between
  // them.
  EXPECT_TRUE(pin_digest(with_commands({sig, text, linkedit})));
  EXPECT_TRUE(pin_digest(with_commands({text, segment("__DATA", 0, 0, 0, 0, 3), linkedit, sig})));
}

TEST(PinDigest, ResigningKeepsTheDigest) {
  Image first;
  Image resigned;
  resigned.signature = std::string(5000, 'S');  // new bytes, new size, new file length, new __LINKEDIT sizes
  auto a = pin_digest(first.build());
  auto b = pin_digest(resigned.build());
  ASSERT_TRUE(a && b);
  // Both stop at 256, although the files are 272 and 5256 bytes long.
  EXPECT_EQ(a->hashed_length, b->hashed_length);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_NE(first.build().size(), resigned.build().size());
}

TEST(PinDigest, EveryByteBeforeTheSignatureCounts) {
  Image image;
  const std::string bytes = image.build();
  const auto base = pin_digest(bytes);
  ASSERT_TRUE(base);
  // The header and __TEXT come first, so __LINKEDIT starts at 104 and the signature command at
  // 176. The zeroed fields below are thus bytes 136 to 143, 152 to 159 and 188 to 191.
  const std::size_t linkedit = 32 + 72;
  const std::size_t signature_cmd = 32 + 144;
  for (std::size_t i = 0; i < image.dataoff(); ++i) {
    // The zeroed fields do not count; every other byte does.
    bool zeroed = (i >= linkedit + 32 && i < linkedit + 40) || (i >= linkedit + 48 && i < linkedit + 56) ||
                  (i >= signature_cmd + 12 && i < signature_cmd + 16);
    // Bytes that decide how the input is read are left out here and below: changing them can turn
    // the image into plain input or into none, which says nothing about whether the byte is
    // hashed.
    if (zeroed || i < 4 || (i >= 16 && i < 24)) continue;  // magic and command counts change the shape
    if (i >= linkedit && i < linkedit + 8) continue;  // command and size of __LINKEDIT itself
    if (i >= linkedit + 8 && i < linkedit + 24) continue;  // its name
    if (i >= signature_cmd && i < signature_cmd + 12) continue;  // the command, size and data offset
    if (i >= 32 && i < 40) continue;  // the __TEXT command and size
    std::string changed = bytes;
    // XOR with a value other than zero changes the byte whatever it was.
    changed[i] = static_cast<char>(changed[i] ^ 0x5a);
    auto other = pin_digest(changed);
    ASSERT_TRUE(other) << i;
    EXPECT_NE(other->digest, base->digest) << "byte " << i;
  }
  // The segment's address takes part.
  Image moved;
  moved.text_vmaddr = 0x200000000;
  EXPECT_NE(pin_digest(moved.build())->digest, base->digest);
  // The signature bytes do not.
  std::string other_signature = bytes;
  other_signature.back() = '?';
  EXPECT_EQ(pin_digest(other_signature)->digest, base->digest);
}

// ---------------------------------------------------------------------------------------------------
// module_file_digest over open files

class ModuleFileDigest : public ::testing::Test {
 protected:
  // The fixture keeps each descriptor and closes it in its destructor, so a test may pass the
  // result straight on and may stop at a failed check without leaking it.
  int open_file(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    testing::write_file(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  ~ModuleFileDigest() override {
    for (int fd : fds_) ::close(fd);
  }

  // Members are destroyed after the destructor's body, so the files are closed before the folder
  // goes away.
  testing::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(ModuleFileDigest, RewindsAndDigests) {
  std::string elf = "\x7f" "ELF" + std::string(5000, 'e');
  int fd = open_file("service", elf);
  // Leaves the offset in the middle of the file. A digest that started there would miss the first
  // 1234 bytes.
  ASSERT_EQ(::lseek(fd, 1234, SEEK_SET), 1234);
  EXPECT_EQ(module_file_digest(fd).value(), sha256_hex(elf));
  // The file stays open and usable.
  EXPECT_EQ(module_file_digest(fd).value(), sha256_hex(elf));
  // A file read in several pieces is hashed whole.
  std::string large;
  // Counting numbers up to 700 KiB give contents that do not repeat from one stretch to the next,
  // so a piece that was lost, doubled or swapped would change the hash.
  for (int i = 0; large.size() < 700 * 1024; ++i) large += std::to_string(i) + ",";
  EXPECT_EQ(module_file_digest(open_file("large", large)).value(), sha256_hex(large));
}

TEST_F(ModuleFileDigest, MachOImagesUseThePinDigest) {
  Image image;
  int fd = open_file("image", image.build());
  // The same value as the known answer for the image in memory: reading through a descriptor must
  // not switch to a hash of the whole file.
  EXPECT_EQ(module_file_digest(fd).value(), "c2924f9a410d8dcdbd4aceca2a09ffd83ae523241268ecd63d895dec7b6fc4cd");
  EXPECT_EQ(module_file_digest(open_file("empty", "")).value(), kEmptyDigest);
}

TEST_F(ModuleFileDigest, MalformedImageIsAHashMismatch) {
  int fd = open_file("broken", Image().build() + "trailing");
  // Extra bytes after the signature make pin_digest give none, and at this level that becomes an
  // error instead of a digest.
  EXPECT_EQ(module_file_digest(fd).error(), "MODULE_FILE_HASH_MISMATCH");
}

TEST_F(ModuleFileDigest, UnreadableFilesAreUnavailable) {
  EXPECT_EQ(module_file_digest(-1).error(), "MODULE_PATH_UNAVAILABLE");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Both ends go to the fixture, which closes them with the files.
  fds_.push_back(pipe_fds[0]);
  fds_.push_back(pipe_fds[1]);
  EXPECT_EQ(module_file_digest(pipe_fds[0]).error(), "MODULE_PATH_UNAVAILABLE");  // cannot rewind
  int dir = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  fds_.push_back(dir);
  EXPECT_EQ(module_file_digest(dir).error(), "MODULE_PATH_UNAVAILABLE");  // read fails
  // This descriptor can be rewound, but reading from it is not allowed, so the failure comes from
  // the read.
  int write_only = ::open((dir_ / "w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(write_only, 0);
  fds_.push_back(write_only);
  EXPECT_EQ(module_file_digest(write_only).error(), "MODULE_PATH_UNAVAILABLE");
}

}  // namespace
}  // namespace tolva::base
