#pragma once
// A decoded image held by the elements that draw it.
#include <cairo.h>

#include <string>

namespace tonewell::pdf {

class ImageData {
 public:
  ImageData() = default;
  ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;
  cairo_surface_t* surface = nullptr;
  // For an 8-bit RGB PNG without interlacing or transparency: the file's
  // compressed image data (its IDAT chunks joined), which a PDF reader
  // decodes to the same pixels as `surface` holds. Empty otherwise.
  std::string png_rgb_stream;
};

}  // namespace tonewell::pdf
