#pragma once
// Small PNG files made with cairo, standing in for the figure set.
#include <cairo.h>

#include <filesystem>
#include <string>

namespace tonewell::testing {

// A w x h opaque PNG at `path`.
inline void write_png(const std::filesystem::path& path, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_rectangle(cr, w * 0.25, h * 0.25, w * 0.5, h * 0.5);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.string().c_str());
  cairo_surface_destroy(s);
}

inline const char* const kFigureFiles[] = {
    "waveform.png",     "psd.png",          "tonal_debug.png",      "iir_response.png",
    "fir_response.png", "phase_response.png", "group_delay.png",    "impulse_response.png",
    "step_response.png", "attenuation_mask.png", "pz_plot.png",     "before_after_psd.png"};

}  // namespace tonewell::testing
