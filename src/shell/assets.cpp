/*
 * Turns a page path into the bytes and headers to answer with. serve_asset finds the path in the
 * packed table, decompresses the whole entry into memory, picks the content type from the
 * extension and adds the security policy to HTML. It keeps nothing between calls, so each call
 * decompresses again.
 */
#include "src/base/result.hpp"
#include "src/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tolva::shell {

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".map", "application/json"},
  }};
  // Each extension includes its dot, so "data.json" cannot match ".js" and the order of the table
  // does not matter. The size test keeps the subtraction from wrapping on short paths. Case
  // counts: "A.PNG" gets the fallback type.
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view bridge_origin) {
  std::string connect = "connect-src ipc:";
  if (!bridge_origin.empty()) {
    connect += ' ';
    connect += bridge_origin;
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; " +
         connect + "; media-src 'self' blob:";
}

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t original_size) {
  std::string out(original_size, '\0');
  std::size_t size = original_size;
  // An empty file still has a (tiny) stream; a zero-size buffer needs a valid pointer.
  std::uint8_t dummy = 0;
  auto* dest = original_size ? reinterpret_cast<std::uint8_t*>(out.data()) : &dummy;
  // `size` goes in as the buffer's capacity and comes back as the bytes written. A stream too long
  // for the buffer does not succeed; one that yields 90 bytes where 100 are recorded does, and
  // only the size comparison catches it.
  if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                              &size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != original_size) {
    return fail("ASSET_CORRUPT");
  }
  return out;
}

Result<ServedAsset> serve_asset(std::string_view path, std::string_view bridge_origin) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const auto assets = packed_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const PackedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first entry not less than `path`, so a search for "app.cs" can land on
  // "app.css"; the equality test makes the match exact.
  if (it == assets.end() || it->path != path) return fail("ASSET_NOT_FOUND");
  auto bytes = brotli_decompress(it->compressed, it->original_size);
  if (!bytes) return propagate(bytes);
  ServedAsset served{std::move(*bytes), std::string(content_type_for(path)), std::nullopt};
  if (path.ends_with(".html")) served.content_security_policy = content_security_policy(bridge_origin);
  return served;
}

}  // namespace tolva::shell
