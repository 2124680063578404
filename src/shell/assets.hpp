#pragma once

// The page's files, compiled into the program Brotli-compressed (generated/web_assets.cpp, built from
// web/ by cmake/assets.cmake), and what both backends answer when the page asks for one of them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::shell {

struct PackedAsset {
  std::string_view path;        // relative to the page, "/" separated, no leading "/"
  std::string_view compressed;  // Brotli stream
  std::size_t original_size;
};

// The generated table, sorted by path.
std::span<const PackedAsset> packed_assets();

// A served asset: decompressed bytes and the headers the scheme answers with.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
  // The content security policy, set on HTML answers only.
  std::optional<std::string> content_security_policy;
};

// Looks `path` up exactly (a leading "/" is ignored, "" names index.html; no normalisation, so ".."
// never names anything). Codes: "ASSET_NOT_FOUND", "ASSET_CORRUPT" (the stream does not decompress to
// its recorded size).
Result<ServedAsset> serve_asset(std::string_view path, std::string_view bridge_origin);

// The content type by file extension; unknown extensions are "application/octet-stream".
std::string_view content_type_for(std::string_view path);

// The page's content security policy: seven directives in a fixed order. `bridge_origin` is the HTTP
// address of the command bridge ("http://127.0.0.1:PORT" for the browser bridge).
std::string content_security_policy(std::string_view bridge_origin);

// Brotli decompression of a stream whose decompressed size is known.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t original_size);

}  // namespace tolva::shell
