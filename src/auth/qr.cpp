/*
 * Turns text into a QR code picture held in memory. libqrencode yields the matrix of modules,
 * which is scaled up into an 8-bit grayscale square and then written row by row through libpng
 * into a string. The Base64 and data URI forms both start from that PNG and hand its error on
 * unchanged.
 */
#include <png.h>
#include <qrencode.h>

#include <vector>

#include "auth/auth.h"

namespace dodive::auth {

namespace {
// libpng calls this for each piece of output; the io pointer is the string given to
// png_set_write_fn, which has to live until writing ends.
void PngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
// Has to exist although there is nothing to flush: with a null flush function libpng would fall
// back to its own, which treats the io pointer as a FILE.
void PngFlush(png_structp) {}
}  // namespace

Result<std::string> QRCodePNG(std::string_view text, int size) {
  std::string t(text);
  // Version 0 lets the library pick the smallest symbol that holds the text; the final 1 keeps
  // upper and lower case apart.
  QRcode* qr = QRcode_encodeString(t.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return Err("qr: cannot encode text");
  int n = qr->width;
  // Beyond this point scale is at least 1, so each module gets at least one pixel.
  if (n <= 0 || n > size) {
    QRcode_free(qr);
    return Err("qr: code does not fit the image");
  }
  // Whole pixels per module, the code centred on a white square.
  int scale = size / n;
  // With 45 modules in 256 pixels, scale is 5 and the code covers 225; of the 31 pixels left, 15
  // go before it and 16 after.
  int off = (size - n * scale) / 2;
  std::vector<uint8_t> img(static_cast<size_t>(size) * static_cast<size_t>(size), 0xff);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Only the lowest bit of a module byte is its colour (1 is black); the other bits describe
      // its role in the symbol.
      if (!(qr->data[y * n + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row =
            img.data() + static_cast<size_t>(off + y * scale + dy) * static_cast<size_t>(size);
        for (int dx = 0; dx < scale; ++dx) row[off + x * scale + dx] = 0;
      }
    }
  }
  QRcode_free(qr);

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Err("png: cannot create writer");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Err("png: cannot create writer");
  }
  // libpng reports errors by jumping back here. The strings and the pixel buffer are built before
  // this point, so the return still destroys them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Err("png: encoding failed");
  }
  png_set_write_fn(png, &out, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, img.data() + static_cast<size_t>(y) * static_cast<size_t>(size));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::string> QRCodeBase64(const TOTPKey& key) {
  auto png = QRCodePNG(key.url, 256);
  if (!png) return std::unexpected(png.error());
  return Base64(*png);
}

Result<std::string> QRCodeDataURI(std::string_view text, int size) {
  auto png = QRCodePNG(text, size);
  if (!png) return std::unexpected(png.error());
  return "data:image/png;base64," + Base64(*png);
}

}  // namespace dodive::auth
