/*
 * Computes SHA-256 digests and builds the identifiers, timestamps and message heads that go with
 * them. Executables take a special path: the file reader looks at the first chunk, then either
 * hashes the data as it streams in or collects the whole image, so that fields tied to its code
 * signature can be blanked before hashing. Malformed input comes back as an error or an empty
 * optional, while a failure of the hash library ends the process.
 */
#include "src/base/digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "src/base/encoding.hpp"
#include "src/base/result.hpp"

namespace tolva::base {
namespace {

// Digest failures only come from an exhausted heap or a broken library; neither is a value to return.
[[noreturn]] void digest_broken() {
  std::fputs("SHA-256 is unavailable\n", stderr);
  std::abort();
}

// Assembles four little-endian bytes, highest first: cf fa ed fe gives 0xfeedfacf. The cast to
// unsigned char stops bytes from 0x80 up from sign-extending into the result. Nothing is
// bounds-checked here, so callers must first make sure that offset + 4 lies within the bytes.
std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return v;
}

void zero_bytes(std::string& copy, std::size_t offset, std::size_t width) {
  std::memset(copy.data() + offset, 0, width);
}

constexpr std::uint32_t kMachO64Magic = 0xfeedfacf;
constexpr std::uint32_t kSegment64 = 25;
constexpr std::uint32_t kCodeSignature = 29;
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint32_t kMostLoadCommands = 128;
// The explicit length keeps the six padding zeros; built from the bare literal, the view would
// stop after 10 characters and never equal the 16-byte name field.
constexpr std::string_view kLinkeditName("__LINKEDIT\0\0\0\0\0\0", 16);

}  // namespace

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) digest_broken();
}

Sha256& Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) digest_broken();
  return *this;
}

std::string Sha256::finish_bytes() {
  std::string out(32, '\0');
  unsigned int length = 0;
  // Finalizing ends the context's use, which is why the object can give only one digest.
  if (EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != out.size()) {
    digest_broken();
  }
  return out;
}

std::string Sha256::finish_hex() { return hex_encode(finish_bytes()); }

std::string sha256_bytes(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != out.size()) {
    digest_broken();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256_bytes(bytes)); }

std::string digest(std::string_view bytes) { return sha256_hex(bytes); }

std::string json_digest(const Json& value) { return digest(compact_json(value)); }

std::string new_id(std::string_view prefix, RandomSource& random) {
  std::string id(prefix);
  id.push_back('-');
  id.append(hex_encode(random.bytes(24)));
  return id;
}

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Flooring to days keeps the time of day non-negative before 1970: one second before the epoch
  // becomes day -1 plus 86399 seconds, printed as 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{seconds - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

Json envelope(std::string_view kind, const Clock& clock, RandomSource& random) {
  Json head = Json::object();
  head["schema"] = std::string(kind);
  head["request_id"] = new_id("req", random);
  head["tolva_person_id"] = "tolva-ulmar";
  head["sent_at_utc"] = rfc3339_utc_seconds(clock.wall_now());
  return head;
}

Result<std::string> module_sha256(const Json& manifest) {
  if (!manifest.is_object()) return fail("MANIFEST_INVALID");
  Json copy = manifest;
  // The seal cannot cover its own value, so it is dropped from a copy and the caller's manifest
  // stays as it was.
  copy.erase("module_sha256");
  std::string text;
  if (auto written = write_canonical(copy, text); !written) return fail(written.error());
  // The leading tag keeps a seal distinct from a plain digest of the same text.
  return Sha256().update("TOLVA_MODULE_SEAL_V1\n").update(text).finish_hex();
}

std::optional<PinDigest> pin_digest(std::string_view bytes) {
  if (bytes.size() <= 3 || read_u32(bytes, 0) != kMachO64Magic) {
    return PinDigest{bytes.size(), sha256_hex(bytes)};
  }
  // The command count and the commands' total size occupy bytes 16 to 23, so both reads below need
  // at least 24 bytes.
  if (bytes.size() <= 23) return std::nullopt;
  const std::uint32_t command_count = read_u32(bytes, 16);
  // Added in 64 bits, so a huge size field cannot wrap around and slip past the length check
  // below.
  const std::uint64_t commands_end = kHeaderSize + std::uint64_t{read_u32(bytes, 20)};
  if (command_count < 1 || command_count > kMostLoadCommands) return std::nullopt;
  if (bytes.size() < commands_end) return std::nullopt;

  std::string copy(bytes);
  bool linkedit_seen = false;
  bool signature_seen = false;
  std::uint64_t signature_offset = 0;
  std::uint64_t o = kHeaderSize;
  for (std::uint32_t i = 0; i < command_count; ++i) {
    // Makes the command's type and size fields readable before they are used.
    if (o + 8 > bytes.size()) return std::nullopt;
    const std::uint32_t command = read_u32(bytes, o);
    const std::uint32_t size = read_u32(bytes, o + 4);
    // Every command must at least hold its own 8-byte head and end within the declared command
    // area, which was already checked to lie inside the file.
    if (size < 8 || o + size > commands_end) return std::nullopt;
    // The minimum of 72 bytes guarantees that the two size fields blanked below belong to this
    // command. A shorter one is passed over, and the image is then refused for lack of a
    // __LINKEDIT segment.
    if (command == kSegment64 && size >= 72 && bytes.substr(o + 8, 16) == kLinkeditName) {
      if (linkedit_seen) return std::nullopt;
      linkedit_seen = true;
      zero_bytes(copy, o + 32, 8);  // vmsize
      zero_bytes(copy, o + 48, 8);  // filesize
    } else if (command == kCodeSignature) {
      if (o + 16 > bytes.size() || size != 16 || signature_seen) return std::nullopt;
      const std::uint64_t data_offset = read_u32(bytes, o + 8);
      const std::uint64_t data_size = read_u32(bytes, o + 12);
      // The signature must be the last thing in the file and lie after the load commands.
      if (data_offset < commands_end || data_offset + data_size != bytes.size()) return std::nullopt;
      signature_seen = true;
      signature_offset = data_offset;
      // Only the signature's size is blanked; its offset stays in the hash.
      zero_bytes(copy, o + 12, 4);
    }
    o += size;
  }
  if (!linkedit_seen || !signature_seen) return std::nullopt;
  // Hashes the edited copy up to the signature. Replacing the signature with one of another length
  // at the same offset therefore keeps the digest, as long as only the blanked size fields change
  // with it.
  std::string text = Sha256()
                         .update("TOLVA_MACHO_CODE_V1\n")
                         .update(std::string_view(copy).substr(0, signature_offset))
                         .finish_hex();
  // The length counts the bytes before the signature, without the tag.
  return PinDigest{signature_offset, std::move(text)};
}

Result<std::string> module_file_digest(int fd) {
  auto pinned = file_pin_digest(fd, kModuleFileReadLimit);
  if (!pinned) return propagate(pinned);
  return std::move(pinned->digest);
}

Result<PinDigest> file_pin_digest(int fd, std::size_t read_limit) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("MODULE_PATH_UNAVAILABLE");
  // Anything but a Mach-O image is hashed whole, so it is hashed as it is read, through one buffer; an
  // image needs its whole bytes for pin_digest's edits. The first read decides.
  // Below malloc's mapping threshold (128 KiB): the buffer comes from the heap, not from a fresh mapping
  // whose pages fault in at every file.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  // Skips zero-filling the buffer; its contents are indeterminate until a read fills them, so only
  // the first `got` bytes may be used.
  bytes.resize_and_overwrite(kChunk, [](char*, std::size_t n) { return n; });
  std::optional<Sha256> stream;
  std::string whole;
  std::size_t total = 0;
  while (total < read_limit) {
    // Shrinks the last request so that the total never exceeds `read_limit`: with a limit of
    // 100000, a full first read of 65536 leaves 34464.
    const std::size_t want = std::min(kChunk, read_limit - total);
    ssize_t got = ::read(fd, bytes.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("MODULE_PATH_UNAVAILABLE");
    }
    if (got == 0) break;
    const std::string_view chunk(bytes.data(), static_cast<std::size_t>(got));
    // Decided once, on the first chunk; from then on every chunk goes to the same place, either
    // the running hash or `whole`.
    if (total == 0 && !(chunk.size() > 3 && read_u32(chunk, 0) == kMachO64Magic)) stream.emplace();
    total += chunk.size();
    if (stream) {
      stream->update(chunk);
    } else {
      whole.append(chunk);
    }
  }
  // An empty file never sets `stream`; it falls through to pin_digest, which answers length 0 and
  // the digest of no bytes.
  if (stream) return PinDigest{total, stream->finish_hex()};
  // A Mach-O image whose first read held only a part of the magic is still an image: pin_digest decides
  // on the whole bytes.
  auto pinned = pin_digest(whole);
  if (!pinned) return fail("MODULE_FILE_HASH_MISMATCH");
  return std::move(*pinned);
}

}  // namespace tolva::base
