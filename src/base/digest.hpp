#pragma once

// Digests and identifiers: SHA-256 as 64 lower-case hex digits (OpenSSL libcrypto, which uses the
// processor's SHA instructions where there are some), the routing wire helpers
// (`digest`, `json_digest`, `new_id`, `envelope`) and the module seal and executable digest
// (`module_sha256`, `pin_digest`, `module_file_digest`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

struct evp_md_ctx_st;

namespace tolva::base {

// Incremental SHA-256, for tagged digests that hash a tag and then content without joining them.
class Sha256 {
 public:
  Sha256();
  Sha256& update(std::string_view bytes);
  // The 32 raw bytes. The object must not be used afterwards.
  std::string finish_bytes();
  // The digest text (64 lower-case hex digits). The object must not be used afterwards.
  std::string finish_hex();

 private:
  struct ContextFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

// Raw 32-byte SHA-256.
std::string sha256_bytes(std::string_view bytes);

// `sha256_hex`: the digest text of the bytes.
std::string sha256_hex(std::string_view bytes);

// `digest`: the same digest text. digest("") is e3b0c442...b855.
std::string digest(std::string_view bytes);

// `json_digest`: `digest` of compact_json(value) (sorted keys, no white space).
std::string json_digest(const Json& value);

// `new_id`: prefix + "-" + 48 lower-case hex digits of 24 bytes from `random`.
std::string new_id(std::string_view prefix, RandomSource& random = system_random());

// RFC 3339 UTC text with whole seconds: YYYY-MM-DDTHH:MM:SSZ. Fractions are dropped (floor), never
// rounded up; times before 1970 floor towards the past.
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time);

// `envelope`: {"request_id": new_id("req"), "schema": kind, "sent_at_utc": now in whole
// seconds, "tolva_person_id": "tolva-ulmar"}.
Json envelope(std::string_view kind, const Clock& clock = system_clock(),
              RandomSource& random = system_random());

// module seal: SHA-256 of "TOLVA_MODULE_SEAL_V1\n" and the canonical text of the manifest
// without its top-level "module_sha256" member. "MANIFEST_INVALID" when the value is not an object;
// "JSON_INVALID" from the canonical writer.
Result<std::string> module_sha256(const Json& manifest);

// Result of `pin_digest`: the number of bytes covered and the digest text.
struct PinDigest {
  std::uint64_t hashed_length = 0;
  std::string digest;
  friend bool operator==(const PinDigest&, const PinDigest&) = default;
};

// executable digest. Input that is not a 64-bit little-endian Mach-O image (magic 0xfeedfacf)
// is hashed whole: (length, sha256_hex). A 64-bit Mach-O image is hashed up to its code signature's data
// offset with "TOLVA_MACHO_CODE_V1\n" first and the __LINKEDIT sizes and the signature size zeroed in a
// copy; an image without the expected shape answers nothing. ELF files are hashed whole.
std::optional<PinDigest> pin_digest(std::string_view bytes);

// The largest read of `module_file_digest`: 512 MiB and one byte.
inline constexpr std::size_t kModuleFileReadLimit = 536'870'913;

// rewinds the open file `fd` to offset 0, reads at most kModuleFileReadLimit bytes and
// answers pin_digest's digest text. "MODULE_PATH_UNAVAILABLE" when the rewind or a read fails;
// "MODULE_FILE_HASH_MISMATCH" when pin_digest answers nothing. The file stays open.
Result<std::string> module_file_digest(int fd);

// `pin_digest` of the open file `fd` from offset 0, reading at most `read_limit` bytes through one buffer
// (a Mach-O image is read whole): its length and digest text. The codes of `module_file_digest`.
Result<PinDigest> file_pin_digest(int fd, std::size_t read_limit);

}  // namespace tolva::base
