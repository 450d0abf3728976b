/*
 * Converts 32-bit pixels to RGB rows and streams them through libpng into a file. The public
 * function checks the sizes, owns the file and the row buffer and gathers errors; write_rows holds
 * the libpng calls. An error inside libpng stores its text in WriteState and jumps back into
 * write_rows, which frees the libpng structures and returns false.
 */
#include "tonewell/plot/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tonewell::plot {

namespace {

struct WriteState {
  char message[256] = {0};
};

extern "C" void on_png_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "libpng error");
  // libpng does not allow its error handler to return, so control goes to the setjmp in
  // write_rows.
  png_longjmp(png, 1);
}

extern "C" void on_png_warning(png_structp, png_const_charp) {}

// The libpng part, free of C++ objects with destructors: libpng reports
// errors by a long jump back into this function.
bool write_rows(std::FILE* file, const std::uint8_t* data, int width, int height, int stride, std::uint8_t* row,
                WriteState* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, on_png_error, on_png_warning);
  if (!png) {
    std::snprintf(st->message, sizeof st->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(st->message, sizeof st->message, "out of memory");
    return false;
  }
  // png and info got their values before this point and are not changed later, so both can be read
  // after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color_16 white{};
  white.red = white.green = white.blue = 0xFF;
  png_set_bKGD(png, info, &white);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = data + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      std::uint32_t px;
      // The word is read by value, so the shifts work in either byte order: 0x00112233 becomes
      // 0x11, 0x22, 0x33.
      std::memcpy(&px, src + 4 * static_cast<std::ptrdiff_t>(x), 4);
      row[3 * x] = static_cast<std::uint8_t>(px >> 16);
      row[3 * x + 1] = static_cast<std::uint8_t>(px >> 8);
      row[3 * x + 2] = static_cast<std::uint8_t>(px);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string write_rgb24_png(const std::uint8_t* data, int width, int height, int stride,
                            const std::filesystem::path& path) {
  if (width <= 0 || height <= 0 || stride < 4 * width) return "invalid image size";
  // Allocated here rather than in write_rows, where a long jump would skip its destructor.
  std::vector<std::uint8_t> row(3 * static_cast<std::size_t>(width));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::strerror(errno);
  WriteState st;
  const bool ok = write_rows(file, data, width, height, stride, row.data(), &st);
  int err = 0;
  // Buffered data may fail as late as flush or close, so both are checked; the first error is
  // kept, and a libpng message takes precedence over it.
  if (std::fflush(file) != 0) err = errno ? errno : EIO;
  if (std::fclose(file) != 0 && err == 0) err = errno ? errno : EIO;
  if (!ok) return st.message[0] ? st.message : "libpng error";
  if (err != 0) return std::strerror(err);
  return {};
}

}  // namespace tonewell::plot
