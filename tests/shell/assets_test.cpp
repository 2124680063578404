/*
 * Checks the packed web assets from the stored table to the served answer. The first test unpacks
 * every entry of the real table, and the serving test then asks for assets by path and looks at
 * type, policy and error. The policy text and the extension mapping are also tested on their own,
 * without an asset. The last test compresses its own text with the Brotli encoder, so that it can
 * damage a known stream and try wrong sizes against it.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "src/shell/assets.hpp"

namespace tolva::shell {
namespace {

TEST(Assets, EveryPackedAssetDecompressesToItsRecordedSize) {
  const auto assets = packed_assets();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(assets.empty());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    SCOPED_TRACE(std::string(assets[i].path));
    if (i > 0) {
      // The comparison is strict, so it also rules out two entries with the same path.
      EXPECT_LT(assets[i - 1].path, assets[i].path) << "the table must stay sorted for lookups";
    }
    auto bytes = brotli_decompress(assets[i].compressed, assets[i].original_size);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), assets[i].original_size);
  }
}

TEST(Assets, ServesByExactPathWithTypeAndPolicyOnHtmlOnly) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, because the embedded nul row needs its full 12
    // characters: 10 for index.html, the nul and an x. Cut at the nul, it would name a real page
    // and be served.
    std::string path;
    std::string want_error;  // empty: served
    std::string want_type;
    bool want_policy;
  };
  // One leading slash is accepted, but otherwise the path must match the table exactly: dot steps
  // are not resolved, letter case counts and a trailing slash is not removed.
  const Case kCases[] = {
      {"page", "index.html", "", "text/html; charset=utf-8", true},
      {"leading slash", "/index.html", "", "text/html; charset=utf-8", true},
      {"empty names the page", "", "", "text/html; charset=utf-8", true},
      {"bridge script", "tolva-bridge.js", "", "text/javascript; charset=utf-8", false},
      {"style sheet", "/tolva-base.css", "", "text/css; charset=utf-8", false},
      {"unknown", "missing.html", "ASSET_NOT_FOUND", "", false},
      {"parent step", "../index.html", "ASSET_NOT_FOUND", "", false},
      {"dot step", "./index.html", "ASSET_NOT_FOUND", "", false},
      {"case differs", "Index.html", "ASSET_NOT_FOUND", "", false},
      {"trailing slash", "index.html/", "ASSET_NOT_FOUND", "", false},
      {"embedded nul", std::string("index.html\0x", 12), "ASSET_NOT_FOUND", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto served = serve_asset(c.path, "http://127.0.0.1:9");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error(), c.want_error);
      // A refused path has no asset to inspect, so the checks below are for served cases only.
      continue;
    }
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->content_type, c.want_type);
    EXPECT_EQ(served->content_security_policy.has_value(), c.want_policy);
    EXPECT_FALSE(served->bytes.empty());
  }
}

TEST(Assets, PolicyHasSevenDirectivesInOrder) {
  // The whole string is compared, so reordering directives or changing a space fails the test. The
  // given origin appears only in connect-src, after ipc:.
  EXPECT_EQ(content_security_policy("http://127.0.0.1:4000"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src ipc: http://127.0.0.1:4000; media-src 'self' blob:");
  EXPECT_EQ(content_security_policy(""),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; connect-src ipc:; media-src 'self' blob:");
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension match is case-sensitive: a.HTML falls back to application/octet-stream, just
  // like a name with no extension.
  const Case kCases[] = {
      {"a.html", "text/html; charset=utf-8"},  {"a.js", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},    {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},              {"a.png", "image/png"},
      {"a.ttf", "font/ttf"},                   {"a.woff2", "font/woff2"},
      {"site.webmanifest", "application/manifest+json"},
      {"service", "application/octet-stream"}, {"a.HTML", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

TEST(Assets, DecompressionRefusesDamagedStreams) {
  const std::string text(5000, 'x');
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  // Cuts off the unused rest of the worst-case buffer, which would otherwise follow the stream as
  // zero bytes.
  packed.resize(size);

  struct Case {
    const char* name;
    std::string stream;
    std::size_t size;
    bool ok;
  };
  // The recorded size must match exactly: the intact stream holds 5000 bytes, and both 4999 and
  // 5001 are refused. The garbage row passes 17, the length of its own text, so a decoder that
  // merely copied its input would be caught.
  const Case kCases[] = {
      {"intact", packed, text.size(), true},
      {"recorded size too small", packed, text.size() - 1, false},
      {"recorded size too large", packed, text.size() + 1, false},
      {"truncated", packed.substr(0, packed.size() / 2), text.size(), false},
      {"garbage", std::string("not brotli at all"), 17, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = brotli_decompress(c.stream, c.size);
    EXPECT_EQ(out.has_value(), c.ok);
    if (out) {
      EXPECT_EQ(*out, text);
    } else {
      // Damage and a wrong size give the same error, so a caller cannot tell them apart by its
      // text.
      EXPECT_EQ(out.error(), "ASSET_CORRUPT");
    }
  }
}

}  // namespace
}  // namespace tolva::shell
