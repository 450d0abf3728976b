#pragma once
// Pango state behind TextMeasure, shared with the renderer.
#include <hb.h>
#include <pango/pangocairo.h>

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tonewell/pdf/story.h"

namespace tonewell::pdf {

struct TextMeasure::Impl {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;
  std::array<PangoFontDescription*, 4> faces{};
  PangoAttrList* attrs = nullptr;  // kern 0, liga 0 over the whole run
  // The resolved faces at their design size (units per em), for exact
  // advance widths; the Pango fonts they come from are kept alive.
  std::array<PangoFont*, 4> fonts{};
  std::array<hb_font_t*, 4> exact{};
  std::array<double, 4> units_per_em{};
  mutable std::unordered_map<std::string, double> widths;

  // Resolution, hinting and glyph rounding as the layout needs them.
  static void configure(PangoContext* ctx);
  // A layout of `text` in `face` at `size` points on `ctx`.
  PangoLayout* make_layout(PangoContext* ctx, std::string_view text, Face face, double size) const;
};

}  // namespace tonewell::pdf
