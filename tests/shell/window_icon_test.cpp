/*
 * Exercises decode_window_icon with images made on the spot and with icons embedded in the
 * program. encode draws a plain image and returns its file bytes, while asset fetches an embedded
 * file through serve_asset. The first test feeds good, wrongly sized, damaged and foreign inputs
 * through one table and checks the verdict, the error prefix and the decoded shape. The second
 * looks at single pixels of the brand icon to see that its alpha channel survives decoding.
 */
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "src/shell/assets.hpp"
#include "src/shell/gtk_backend.hpp"

namespace tolva::shell {
namespace {

// Encodes a freshly drawn image with GdkPixbuf's own writer in `format` ("png", "ico", ...).
std::string encode(int width, int height, bool alpha, const char* format) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  EXPECT_NE(image, nullptr);
  if (!image) return {};
  // The colour is packed as red, green, blue, alpha, so the last byte, c0, makes the image partly
  // transparent when it has an alpha channel.
  gdk_pixbuf_fill(image, 0x7ec8ffc0);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &size, format, &error, nullptr);
  g_object_unref(image);
  EXPECT_TRUE(saved) << (error ? error->message : "");
  g_clear_error(&error);
  // The length is passed explicitly because image data contains zero bytes, at which a plain C
  // string would end.
  std::string bytes(buffer ? buffer : "", size);
  g_free(buffer);
  return bytes;
}

// Uses EXPECT because ASSERT cannot return from a function with a result; a failed lookup is
// reported and the caller goes on with an empty string.
std::string asset(std::string_view path) {
  auto served = serve_asset(path, "");
  EXPECT_TRUE(served.has_value()) << path << ": " << (served ? "" : served.error());
  return served ? served->bytes : std::string();
}

TEST(WindowIcon, AcceptsOnly32By32Rgba) {
  const std::string brand = asset("brask-brand/icon-32.png");
  struct Case {
    const char* name;
    std::string png;
    bool accepted;
  };
  // The cuts follow the PNG layout: the signature takes 8 bytes, and the closing IEND chunk takes
  // 12 (length, type and checksum, with no data).
  const Case kCases[] = {
      {"the embedded brand icon", brand, true},
      {"any 32 x 32 RGBA PNG", encode(32, 32, true, "png"), true},
      {"the 180 px brand icon", asset("brask-brand/icon-180.png"), false},
      {"16 x 16", encode(16, 16, true, "png"), false},
      {"32 wide, 16 high", encode(32, 16, true, "png"), false},
      {"no alpha", encode(32, 32, false, "png"), false},
      // Another format that GdkPixbuf would decode to the right size and alpha on its own.
      {"32 x 32 RGBA ICO", encode(32, 32, true, "ico"), false},
      // The decoder alone takes a stream cut short as an image with missing rows.
      {"cut in half", brand.substr(0, brand.size() / 2), false},
      {"one byte short", brand.substr(0, brand.size() - 1), false},
      {"IEND missing", brand.substr(0, brand.size() - 12), false},
      {"bytes after IEND", brand + "trailing", false},
      {"the signature alone", brand.substr(0, 8), false},
      {"not an image", "just some text", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto icon = decode_window_icon(c.png);
    // A wrong verdict ends the whole test here, because the checks below need to know whether
    // there is an icon or an error.
    ASSERT_EQ(icon.has_value(), c.accepted) << (icon ? "" : icon.error());
    if (!icon) {
      EXPECT_TRUE(icon.error().starts_with("window icon: ")) << icon.error();
      continue;
    }
    EXPECT_EQ(gdk_pixbuf_get_width(icon->get()), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon->get()), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon->get()));
    // Tightly packed rows: 32 * 4 = 128 bytes a row, 4096 in all.
    EXPECT_EQ(gdk_pixbuf_get_byte_length(icon->get()), 32u * 32u * 4u);
  }
}

// The mark is a rounded square: its corners are see-through, its middle is not.
TEST(WindowIcon, BrandIconKeepsItsTransparency) {
  auto icon = decode_window_icon(asset("brask-brand/icon-32.png"));
  ASSERT_TRUE(icon.has_value()) << icon.error();
  // The pointer refers to the pixbuf's own memory, so icon has to outlive it.
  const guint8* pixels = gdk_pixbuf_read_pixels(icon->get());
  const int stride = gdk_pixbuf_get_rowstride(icon->get());
  // Rows are stride bytes apart and a pixel takes 4 bytes with alpha last, so (16, 16) reads byte
  // 16 * stride + 67.
  auto alpha = [&](int x, int y) { return pixels[y * stride + x * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

}  // namespace
}  // namespace tolva::shell
