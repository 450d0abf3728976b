// Text measurement with Nimbus Sans through Pango.
#include <cstring>

#include "tonewell/core/error.h"
#include "tonewell/pdf/text_impl.h"

namespace tonewell::pdf {

namespace {

// The constructor compares this name exactly with the family fontconfig resolved, so a substitute
// font is caught rather than measured.
constexpr const char* kFamily = "Nimbus Sans";

// What to request for one face and what to check in the font that comes back; label appears only
// in the error message.
struct FaceSpec {
  Face face;
  PangoWeight weight;
  PangoStyle style;
  const char* label;
};
// Each face's enum value also indexes the four-element arrays in Impl, so the values must stay 0
// to 3.
constexpr FaceSpec kFaces[] = {
    {Face::Regular, PANGO_WEIGHT_NORMAL, PANGO_STYLE_NORMAL, "Nimbus Sans Regular"},
    {Face::Bold, PANGO_WEIGHT_BOLD, PANGO_STYLE_NORMAL, "Nimbus Sans Bold"},
    {Face::Italic, PANGO_WEIGHT_NORMAL, PANGO_STYLE_ITALIC, "Nimbus Sans Italic"},
    {Face::BoldItalic, PANGO_WEIGHT_BOLD, PANGO_STYLE_ITALIC, "Nimbus Sans Bold Italic"},
};

}  // namespace

// At 72 dpi one point equals one device unit. With hinting and position rounding off, advances
// stay fractional and scale evenly with the size.
void TextMeasure::Impl::configure(PangoContext* ctx) {
  pango_cairo_context_set_resolution(ctx, 72.0);
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(ctx, opts);
  // Pango keeps its own copy of the options, so they can be released here.
  cairo_font_options_destroy(opts);
  pango_context_set_round_glyph_positions(ctx, FALSE);
}

// Returns a new reference that the caller must release with g_object_unref, as width() does.
PangoLayout* TextMeasure::Impl::make_layout(PangoContext* ctx, std::string_view text, Face face,
                                            double size) const {
  PangoLayout* layout = pango_layout_new(ctx);
  // Work on a copy, because the stored description is shared by later calls and must not take on
  // this size.
  PangoFontDescription* d = pango_font_description_copy(faces[static_cast<int>(face)]);
  // Sizes are in Pango units, 1024 to the point: 12 pt becomes 12288.
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);
  pango_layout_set_attributes(layout, attrs);
  // The length is passed because a string_view need not end in a null byte.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

TextMeasure::TextMeasure() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.font_map = pango_cairo_font_map_new();
  m.context = pango_font_map_create_context(m.font_map);
  Impl::configure(m.context);
  m.attrs = pango_attr_list_new();
  // The list takes ownership of the attribute, which by default spans the whole text.
  pango_attr_list_insert(m.attrs, pango_attr_font_features_new("kern 0, liga 0"));
  for (const FaceSpec& f : kFaces) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, kFamily);
    pango_font_description_set_weight(d, f.weight);
    pango_font_description_set_style(d, f.style);
    // This size serves only to load the font; make_layout sets its own, and the exact font below
    // is scaled to design units.
    pango_font_description_set_absolute_size(d, 10 * PANGO_SCALE);
    m.faces[static_cast<int>(f.face)] = d;
    PangoFont* font = pango_font_map_load_font(m.font_map, m.context, d);
    std::string got = "no font";
    bool ok = false;
    if (font != nullptr) {
      PangoFontDescription* desc = pango_font_describe(font);
      const char* fam = pango_font_description_get_family(desc);
      got = fam ? fam : "";
      // Semibold or heavier counts as bold, and an oblique style is accepted for italic. Both must
      // agree with the request in each direction, so a bold font cannot stand in for the regular
      // one.
      ok = fam != nullptr && std::strcmp(fam, kFamily) == 0 &&
           (pango_font_description_get_weight(desc) >= PANGO_WEIGHT_SEMIBOLD) ==
               (f.weight == PANGO_WEIGHT_BOLD) &&
           (pango_font_description_get_style(desc) != PANGO_STYLE_NORMAL) == (f.style != PANGO_STYLE_NORMAL);
      if (!ok) {
        char* s = pango_font_description_to_string(desc);
        got = s;
        g_free(s);
      }
      pango_font_description_free(desc);
      if (ok) {
        hb_face_t* hb_face = hb_font_get_face(pango_font_get_hb_font(font));
        const unsigned upem = hb_face_get_upem(hb_face);
        hb_font_t* exact = hb_font_create(hb_face);
        // With the scale equal to the units per em, shaping reports advances in whole design units
        // and nothing is rounded.
        hb_font_set_scale(exact, static_cast<int>(upem), static_cast<int>(upem));
        m.exact[static_cast<int>(f.face)] = exact;
        m.units_per_em[static_cast<int>(f.face)] = upem;
        // The reference from loading passes to fonts, which the destructor releases; a rejected
        // font is released at once.
        m.fonts[static_cast<int>(f.face)] = font;
      } else {
        g_object_unref(font);
      }
    }
    if (!ok) {
      throw RuntimeError(std::string("font ") + f.label + " is not available (fontconfig resolved it to " +
                         got + "); install fonts-urw-base35");
    }
  }
}

// The null checks cover slots that were not filled.
TextMeasure::~TextMeasure() {
  Impl& m = *impl_;
  for (auto* d : m.faces)
    if (d) pango_font_description_free(d);
  for (auto* f : m.exact)
    if (f) hb_font_destroy(f);
  for (auto* f : m.fonts)
    if (f) g_object_unref(f);
  if (m.attrs) pango_attr_list_unref(m.attrs);
  if (m.context) g_object_unref(m.context);
  if (m.font_map) g_object_unref(m.font_map);
}

double TextMeasure::width(std::string_view text, Face face, double size) const {
  if (text.empty()) return 0.0;
  std::string key;
  key.reserve(text.size() + 16);
  // The key joins face, size and text: "Hi" in Bold at 10 gives "110.000000|Hi".
  key += static_cast<char>('0' + static_cast<int>(face));
  key += std::to_string(size);
  key += '|';
  key += text;
  auto it = impl_->widths.find(key);
  if (it != impl_->widths.end()) return it->second;
  // The advances of the face itself, in design units, summed exactly; a
  // character the face lacks is measured as Pango draws it (from the font
  // that fontconfig falls back to).
  double w = 0;
  bool covered = true;
  {
    const int fi = static_cast<int>(face);
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buf);
    // The same features as the Pango attributes, switched off from the first cluster to the last,
    // so both ways of measuring follow one rule.
    static const hb_feature_t kFeatures[] = {{HB_TAG('k', 'e', 'r', 'n'), 0, 0, static_cast<unsigned>(-1)},
                                             {HB_TAG('l', 'i', 'g', 'a'), 0, 0, static_cast<unsigned>(-1)}};
    hb_shape(impl_->exact[fi], buf, kFeatures, 2);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    long long units = 0;
    for (unsigned k = 0; k < n; ++k) {
      // After shaping, codepoint holds a glyph index, and index 0 means the face has no glyph for
      // that character.
      if (info[k].codepoint == 0) covered = false;
      units += pos[k].x_advance;
    }
    hb_buffer_destroy(buf);
    // With 1000 units per em, 5000 units at 12 pt come to 60 points.
    w = static_cast<double>(units) * size / impl_->units_per_em[fi];
  }
  // One missing character sends the whole text through Pango, replacing the sum above.
  if (!covered) {
    PangoLayout* layout = impl_->make_layout(impl_->context, text, face, size);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    w = static_cast<double>(logical.width) / PANGO_SCALE;
  }
  impl_->widths.emplace(std::move(key), w);
  return w;
}

}  // namespace tonewell::pdf
