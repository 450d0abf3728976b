#pragma once
// A decoded image held by the elements that draw it.
#include <cairo.h>

namespace tonewell::pdf {

class ImageData {
 public:
  ImageData() = default;
  ~ImageData();
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;
  cairo_surface_t* surface = nullptr;
};

}  // namespace tonewell::pdf
