/*
 * Turns the samples, the analysis record and the design record of one run into PNG figures. For
 * each figure a builder assembles a Figure in memory and a thin plot_ function saves it, so the
 * drawing can be used without touching the disk. generate_all_plots drives the sequence: figures
 * of the input, then the design's stages gathered into one cascade and one tap list, then the
 * notch and FIR figures, then five figures that share one combined response. Errors inside
 * safe_plot cost one figure and print a line; reading the design, filtering the samples, saving
 * placeholders and computing the combined response run outside it, so their errors reach the
 * caller.
 */
#include "tonewell/report_generator/plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/grids.h"
#include "tonewell/dsp/responses.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/filter_designer/records.h"
#include "tonewell/plot/render.h"

namespace tonewell::report_generator::plots {

namespace {

namespace fs = std::filesystem;
using plot::Axes;
using plot::BBox;
using plot::Figure;

plot::Color C(std::string_view spec) { return plot::color(spec); }

// Zero passes on purpose of the test: waveform_figure then keeps no samples and never divides by
// the rate. NaN and the infinities fail the finite test.
void check_rate(double fs) {
  if (!std::isfinite(fs) || fs < 0.0) throw ValueError("sampling rate must be finite and not negative, got " + core::py_str(Value(fs)));
}

void check_same_length(std::size_t a, std::size_t b, std::string_view what) {
  if (a != b)
    throw ValueError(std::string(what) + " must have the same length (" + std::to_string(a) + " and " +
                     std::to_string(b) + ")");
}

// The 2048-point magnitude grid k * fs / 4096 (fs / 2 itself excluded).
std::vector<double> half_grid(double fs) {
  // The spacing is fs / 4096, so at 48000 Hz the points lie 11.71875 Hz apart and the last one is
  // 23988.28125 Hz.
  std::vector<double> f(2048);
  for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * fs / 4096.0;
  return f;
}

// Amplitude to decibels. The added 1e-15 keeps the logarithm finite at an exact zero of the
// response, which comes out as -300 dB instead of minus infinity.
std::vector<double> db20(std::span<const std::complex<double>> h) {
  std::vector<double> out(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) out[i] = 20.0 * std::log10(std::abs(h[i]) + 1e-15);
  return out;
}

// Power to decibels, hence the factor 10 where db20 uses 20. The added 1e-20 makes an empty bin
// -200 dB instead of minus infinity.
std::vector<double> db10(const std::vector<double>& p) {
  std::vector<double> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = 10.0 * std::log10(p[i] + 1e-20);
  return out;
}

// Common frame of the IIR, FIR and attenuation curves. `db` must already be in decibels and hold
// one value per entry of `f`; the length is not checked here, so callers ensure it.
Figure response_figure(std::vector<double> f, std::vector<double> db, std::string title, std::string ylabel) {
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  ax.add(plot::Line{.x = std::move(f), .y = std::move(db)});
  ax.title = std::move(title);
  ax.y.label = std::move(ylabel);
  detail::maybe_set_log_x(ax);
  return fig;
}

// Unlike maybe_set_log_x, this ignores ENABLE_LOG_FREQ_AXIS and sets no lower limit; the phase and
// group delay figures use it and so stay logarithmic whatever the switch says.
void set_log_both_grid(Axes& ax) {
  ax.x.scale = plot::Scale::log;
  ax.grid = plot::Grid{.major = true, .minor = true, .dash = plot::Dash::dashed, .alpha = 0.4};
}

// A complex point of a pole or zero map.
double coordinate(const Value& point, const char* key) {
  if (!point.is_object()) throw TypeError("a pole or zero must be a map with 're' and 'im', got " + core::describe(point));
  const Value* v = core::find(point, key);
  if (!v) throw KeyError(std::string("'") + key + "'");
  return core::to_double(*v);
}

// Looks up a field that has no default: a value that is not a map raises TypeError, a missing key
// raises KeyError. The result is a reference, not a copy, so the map has to outlive its use.
const Value& required(const Value& m, const char* key) {
  if (!m.is_object()) throw TypeError("expected a map, got " + core::describe(m));
  const Value* v = core::find(m, key);
  if (!v) throw KeyError(std::string("'") + key + "'");
  return *v;
}

// Copies a JSON list into doubles, converting element by element. `what` only names the field in
// the error text.
std::vector<double> number_list(const Value& v, std::string_view what) {
  if (!v.is_array()) throw TypeError(std::string(what) + " must be a list, got " + core::describe(v));
  std::vector<double> out;
  out.reserve(v.size());
  for (const Value& e : v) out.push_back(core::to_double(e));
  return out;
}

// The empty list stands in for a missing key only. A stored value of another type is handed back
// as it is, so callers still check it through number_list, core::require_list or is_array.
const Value& list_or_empty(const Value& m, const char* key) { return core::get_or(m, key, core::empty_list()); }

void placeholder_text(Axes& ax, std::string text) {
  ax.add_text(plot::Text{.x = 0.5, .y = 0.5, .text = std::move(text), .ha = plot::HAlign::center});
}

}  // namespace

// Picks the Welch segment length; the rate plays no part. With a target of 2048, 1000 samples give
// 1000 and 5000 give 2048. Inputs below 256 samples use their whole length even when the target is
// smaller: 200 samples with a target of 128 give 200, while 300 give 128.
std::size_t get_nperseg(std::size_t n, double /*fs*/, std::size_t target) {
  if (n < 256) return n;
  return std::min(n, target);
}

namespace detail {

// The axis becomes logarithmic only when the global switch and the caller's flag are both on. The
// lower limit of 10 is needed because the frequency grids begin at 0, which has no position on a
// logarithmic axis.
void maybe_set_log_x(Axes& ax, bool local_flag) {
  if (ENABLE_LOG_FREQ_AXIS.load() && local_flag) {
    ax.x.scale = plot::Scale::log;
    ax.x.lo = 10.0;
    ax.grid = plot::Grid{.major = true, .minor = true, .dash = plot::Dash::dashed, .alpha = 0.4};
  } else {
    ax.grid = plot::Grid{.major = true, .minor = false, .dash = plot::Dash::dashed, .alpha = 0.4};
  }
}

// std::arg folds the angle into one turn, so a steadily falling phase shows jumps of 2 pi.
// Unwrapping removes them; without it group_delay_ms would turn each jump into a false spike.
std::vector<double> unwrapped_phase(std::span<const std::complex<double>> h) {
  std::vector<double> a(h.size());
  for (std::size_t i = 0; i < h.size(); ++i) a[i] = std::arg(h[i]);
  return dsp::unwrap(a);
}

std::vector<double> group_delay_ms(std::span<const double> w, std::span<const std::complex<double>> h) {
  // The loop below runs over the length of the phase and indexes `dw` with the same counter, so
  // unequal lengths would read past its end.
  check_same_length(w.size(), h.size(), "w and h");
  const std::vector<double> phi = unwrapped_phase(h);
  // Both gradients are taken per index step, so their ratio is the slope per Hz and the step size
  // cancels out.
  const std::vector<double> dphi = dsp::gradient(phi), dw = dsp::gradient(std::vector<double>(w.begin(), w.end()));
  std::vector<double> out(phi.size());
  // The 1e-12 keeps the denominator from being zero where neighbouring frequencies are equal.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = -dphi[i] / (2 * M_PI * dw[i] + 1e-12) * 1000.0;
  return out;
}

// Cuts toward zero instead of rounding: 1999.9 becomes "1999". Values such as -0.4 print as "-0",
// which is turned into "0". NaN and the infinities raise ValueError.
std::string truncated_label(double freq) {
  if (!std::isfinite(freq)) throw ValueError("cannot convert float " + core::py_str(Value(freq)) + " to integer");
  // "%.0f" writes out every digit, and the largest double has 309 of them, so 400 bytes also leave
  // room for the sign and the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(freq));
  std::string s = buf;
  if (s == "-0") s = "0";
  return s;
}

// Builds the text of the last debug panel. A missing slope counts as 0 and a missing intercept as
// -100, the same defaults whitening_panel uses, so text and fitted line agree. A peak at 120 Hz
// with prominence 15.5 and source "stft" gives "1. 120.0Hz (15.5dB) [stft]".
std::string tonal_summary_text(const Value& analysis) {
  const Value& diag = core::get_or(analysis, "diagnostics", core::empty_map());
  const Value& peaks = list_or_empty(analysis, "tonal_peaks");
  const Value zero = 0, minus100 = -100;
  const double slope = core::to_double(core::get_or(diag, "noise_slope", zero));
  const double intercept = core::to_double(core::get_or(diag, "noise_intercept", minus100));
  using core::format_fixed;
  std::string s = "Detected Tonals: " + std::to_string(peaks.is_array() ? peaks.size() : 0) + "\n";
  s += "Noise Slope: " + format_fixed(slope, 2) + " dB/dec\n";
  s += "Noise Intercept: " + format_fixed(intercept, 2) + " dB\n";
  if (peaks.is_array() && !peaks.empty()) {
    s += "\nTop 5 Peaks:\n";
    // Takes the first peaks in list order; nothing is sorted here, so the heading holds only if
    // the list already comes strongest first.
    for (std::size_t i = 0; i < std::min<std::size_t>(5, peaks.size()); ++i) {
      const Value& p = peaks[i];
      const double f = core::to_double(required(p, "freq"));
      const double prom = core::to_double(required(p, "prominence"));
      // `src` may refer to this default after the lookup returns, so it has to be a named object
      // and not a temporary.
      const Value unknown = "unknown";
      const Value& src = core::get_or(p, "source", unknown);
      if (!src.is_string())
        throw TypeError(std::string("'") + filter_designer::records::type_name(src) + "' object is not subscriptable");
      const std::string& text = src.get_ref<const std::string&>();
      // The first four characters (code points, not bytes).
      std::size_t cut = 0;
      // Each round steps over one lead byte and then over the continuation bytes, whose top bits
      // are 10, so a UTF-8 character is never split. "µabcd" is cut to "µabc", which is 5 bytes; a
      // text shorter than four characters is kept whole.
      for (int n = 0; n < 4 && cut < text.size(); ++n) {
        ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      }
      s += std::to_string(i + 1) + ". " + format_fixed(f, 1) + "Hz (" + format_fixed(prom, 1) + "dB) [" +
           text.substr(0, cut) + "]\n";
    }
  }
  return s;
}

// Collects what the figures need from the design's pipeline. The sections, zeros and poles of
// successive notch stages are appended in pipeline order and form one cascade, whereas the FIR
// stage is a single slot. Stages of other types are passed over, but must still have a "type".
FigureStages read_figure_stages(const Value& design) {
  namespace rec = filter_designer::records;
  FigureStages st;
  const Value& stages = rec::pipeline(design, rec::StageListOptions{.only_absent_is_empty = true});
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Value& stage = rec::stage(stages, i);
    required(stage, "type");  // every stage names its type
    if (rec::is_type(stage, "iir_notch")) {
      const auto sections = rec::notch_sections(stage, rec::SectionShape::matrix, rec::SectionsPresent::set);
      // A notch stage without sections is skipped as a whole, so its zeros and poles do not appear
      // in the map either.
      if (!sections) continue;
      st.sections.insert(st.sections.end(), sections->values.begin(), sections->values.end());
      for (const Value& z : core::require_list(list_or_empty(stage, "zeros"), "a notch stage's zeros")) st.zeros.push_back(z);
      for (const Value& p : core::require_list(list_or_empty(stage, "poles"), "a notch stage's poles")) st.poles.push_back(p);
    } else if (rec::is_type(stage, "fir_lpf")) {
      // The last FIR stage decides. Its taps replace those of an earlier one, and if it has none,
      // the result is no taps even when an earlier stage had some.
      const auto taps = rec::fir_taps(stage, rec::TapsReading::list);
      if (taps) st.taps = number_list(*taps->list, "a FIR stage's taps");
      else st.taps.reset();
    }
  }
  return st;
}

// Computes the response of the whole chain once for the phase, delay, attenuation, impulse and
// step figures. The stages are in series, so their complex responses multiply. With neither
// sections nor taps the result is a flat response of 1 and an untouched unit pulse.
FilterResponses filter_responses(const FigureStages& st, double fs) {
  FilterResponses r;
  r.w = dsp::linspace(0.0, fs / 2, 2048);
  r.h.assign(r.w.size(), std::complex<double>(1.0, 0.0));
  if (!st.sections.empty()) {
    const dsp::FrequencyResponse n = dsp::sosfreqz_at(st.sections, r.w, fs);
    for (std::size_t i = 0; i < r.h.size(); ++i) r.h[i] *= n.h[i];
  }
  if (st.taps && !st.taps->empty()) {
    // A FIR has no feedback, so its denominator is the single coefficient 1. The span only points
    // at `one`, which therefore has to live through the call.
    const double one = 1.0;
    const dsp::FrequencyResponse f = dsp::freqz_at(*st.taps, std::span<const double>(&one, 1), r.w, fs);
    for (std::size_t i = 0; i < r.h.size(); ++i) r.h[i] *= f.h[i];
  }
  r.mag_db = db20(r.h);
  // Time-domain counterpart of the product above: a unit pulse of 1024 samples is sent through the
  // notches and the result is convolved with the taps.
  r.imp.assign(1024, 0.0);
  r.imp[0] = 1.0;
  if (!st.sections.empty()) r.imp = dsp::sosfilt(st.sections, r.imp);
  if (st.taps && !st.taps->empty()) {
    r.imp = dsp::convolve(r.imp, *st.taps, "full");
    // The full convolution is longer than its input: 1024 samples with 101 taps give 1124. Cutting
    // the tail back to 1024 leaves the kept values exact, since a causal filter's output does not
    // depend on later input.
    r.imp.resize(1024);
  }
  return r;
}

Figure placeholder_figure(std::string_view text) {
  Figure fig = Figure::single(6.4, 4.8, 100);
  placeholder_text(fig.axes[0], std::string(text));
  return fig;
}

// Writes a picture with only a message under the file name the real figure would have had, so that
// a design without the stage still yields the file.
void save_placeholder(std::string_view text, const fs::path& out_path) {
  plot::save_png(placeholder_figure(text), out_path, BBox::full);
}

// Runs one renderer and turns a std::exception into one printed line, so the figures after it are
// still drawn. Anything thrown that does not derive from std::exception passes through.
void safe_plot(std::string_view name, const std::function<void()>& renderer, std::ostream& out) {
  try {
    renderer();
  } catch (const std::exception& e) {
    // A stream can be set to throw on a failed write, so the report of an error needs its own
    // guard.
    try {
      out << "\u26A0\uFE0F [Plot Error] " << name << ": " << e.what() << '\n' << std::flush;
    } catch (...) {
      // Printing the error line never raises.
    }
  }
}

}  // namespace detail

// ---------------------------------------------------------------- 3.102 --

Figure iir_response_figure(const dsp::Sos& sos_arr, double fs) {
  if (sos_arr.empty()) throw ValueError("Cannot compute frequencies with no sections");
  const std::vector<double> f = half_grid(fs);
  const dsp::FrequencyResponse r = dsp::sosfreqz_at(sos_arr, f, fs);
  return response_figure(f, db20(r.h), "IIR Filter Response", "Magnitude (dB)");
}

Figure fir_response_figure(std::span<const double> taps, double fs) {
  if (taps.empty()) throw ValueError("the FIR needs at least one tap");
  const std::vector<double> f = half_grid(fs);
  const double one = 1.0;
  const dsp::FrequencyResponse r = dsp::freqz_at(taps, std::span<const double>(&one, 1), f, fs);
  return response_figure(f, db20(r.h), "FIR Response", "");
}

// Each point must be a map with 're' and 'im'. The view is fixed at -1.5 to 1.5 on both axes, so
// points further out are left out of sight instead of shrinking the region around the circle.
Figure pz_figure(const Value& zeros, const Value& poles) {
  Figure fig = Figure::single(5, 5, 100);
  Axes& ax = fig.axes[0];
  ax.add(plot::Circle{.edge = C("gray"), .dash = plot::Dash::dashed});
  auto points = [](const Value& list, std::vector<double>& re, std::vector<double>& im) {
    for (const Value& p : core::require_list(list, "the pole and zero lists")) {
      re.push_back(coordinate(p, "re"));
      im.push_back(coordinate(p, "im"));
    }
  };
  std::vector<double> zr, zi, pr, pi;
  points(zeros, zr, zi);
  points(poles, pr, pi);
  // Empty lists add no scatter, and the legend below is shown only if at least one of the two was
  // added.
  if (!zr.empty())
    ax.add(plot::Scatter{.x = zr, .y = zi, .face = plot::Color{.none = true}, .edge = C("blue"), .label = "Zeros"});
  if (!pr.empty())
    ax.add(plot::Scatter{.x = pr, .y = pi, .marker = plot::Marker::x, .face = C("red"), .edge = C("red"), .label = "Poles"});
  ax.x.lo = -1.5;
  ax.x.hi = 1.5;
  ax.y.lo = -1.5;
  ax.y.hi = 1.5;
  ax.grid = plot::Grid{.major = true, .alpha = 0.3};
  ax.title = "Pole-Zero Map";
  ax.legend = plot::Legend{.shown = !zr.empty() || !pr.empty(), .loc = plot::LegendLoc::upper_right};
  return fig;
}

Figure phase_response_figure(std::span<const double> w, std::span<const std::complex<double>> h) {
  check_same_length(w.size(), h.size(), "w and h");
  std::vector<double> deg = detail::unwrapped_phase(h);
  for (double& v : deg) v = v * 180.0 / M_PI;
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  ax.add(plot::Line{.x = std::vector<double>(w.begin(), w.end()), .y = std::move(deg)});
  ax.title = "Phase Response";
  ax.y.label = "Degree";
  set_log_both_grid(ax);
  return fig;
}

Figure group_delay_figure(std::span<const double> w, std::span<const std::complex<double>> h, double /*fs*/) {
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  ax.add(plot::Line{.x = std::vector<double>(w.begin(), w.end()), .y = detail::group_delay_ms(w, h)});
  ax.title = "Group Delay";
  ax.y.label = "Delay (ms)";
  set_log_both_grid(ax);
  return fig;
}

// Takes levels that are already in decibels, such as FilterResponses::mag_db, and draws them
// without conversion.
Figure attenuation_mask_figure(std::span<const double> w, std::span<const double> mag_db) {
  check_same_length(w.size(), mag_db.size(), "w and mag_db");
  return response_figure(std::vector<double>(w.begin(), w.end()), std::vector<double>(mag_db.begin(), mag_db.end()),
                         "Total Attenuation", "Magnitude (dB)");
}

Figure impulse_response_figure(std::span<const double> h) {
  // The cap keeps the range copied below inside `h`; a response shorter than 200 samples is drawn
  // whole.
  const std::size_t n = std::min<std::size_t>(h.size(), 200);
  Figure fig = Figure::single(8, 4, 120);
  Axes& ax = fig.axes[0];
  std::vector<double> idx(n);
  std::iota(idx.begin(), idx.end(), 0.0);
  ax.add(plot::Stem{.x = std::move(idx), .y = std::vector<double>(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(n))});
  ax.title = "Impulse Response (First 200 samples)";
  return fig;
}

// The step response of a linear filter is the running sum of its impulse response. For 0.5, 0.3,
// 0.2 the curve is 0.5, 0.8, 1.0, and its final level is the gain at zero frequency over the
// samples given.
Figure step_response_figure(std::span<const double> h) {
  std::vector<double> s(h.size()), idx(h.size());
  double acc = 0.0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    acc += h[i];
    s[i] = acc;
    idx[i] = static_cast<double>(i);
  }
  Figure fig = Figure::single(8, 4, 120);
  fig.axes[0].add(plot::Line{.x = std::move(idx), .y = std::move(s)});
  fig.axes[0].title = "Step Response";
  return fig;
}

// As in the other plot_ functions, the figure is complete before save_png is called, so unusable
// input throws before anything is written.
void plot_iir_response(const dsp::Sos& sos_arr, double fs, const fs::path& out_path) {
  plot::save_png(iir_response_figure(sos_arr, fs), out_path, BBox::tight);
}
void plot_pz(const Value& zeros, const Value& poles, const fs::path& out_path) {
  plot::save_png(pz_figure(zeros, poles), out_path, BBox::tight);
}
void plot_fir_response(std::span<const double> taps, double fs, const fs::path& out_path) {
  plot::save_png(fir_response_figure(taps, fs), out_path, BBox::tight);
}
void plot_phase_response(std::span<const double> w, std::span<const std::complex<double>> h, const fs::path& out_path) {
  plot::save_png(phase_response_figure(w, h), out_path, BBox::tight);
}
void plot_group_delay(std::span<const double> w, std::span<const std::complex<double>> h, double fs,
                      const fs::path& out_path) {
  plot::save_png(group_delay_figure(w, h, fs), out_path, BBox::tight);
}
void plot_attenuation_mask(std::span<const double> w, std::span<const double> mag_db, const fs::path& out_path) {
  plot::save_png(attenuation_mask_figure(w, mag_db), out_path, BBox::tight);
}
void plot_impulse_response(std::span<const double> h, const fs::path& out_path) {
  plot::save_png(impulse_response_figure(h), out_path, BBox::tight);
}
void plot_step_response(std::span<const double> h, const fs::path& out_path) {
  plot::save_png(step_response_figure(h), out_path, BBox::tight);
}

// ---------------------------------------------------------------- 3.103 --

Figure waveform_figure(std::span<const float> x, double fs) {
  check_rate(fs);
  const double whole = std::trunc(fs);
  // One second is trunc(fs) samples, limited to what exists: 44100.5 Hz gives 44100, and 3000
  // samples at 8000 Hz give 3000. The comparison is made in double so that a huge rate is never
  // cast to an integer type that cannot hold it.
  const std::size_t n = whole >= static_cast<double>(x.size()) ? x.size() : static_cast<std::size_t>(whole);
  std::vector<double> t(n), v(n);
  for (std::size_t i = 0; i < n; ++i) {
    t[i] = static_cast<double>(i) / fs;
    v[i] = x[i];
  }
  Figure fig = Figure::single(10, 3, 100);
  fig.axes[0].add(plot::Line{.x = std::move(t), .y = std::move(v), .width = 0.5});
  fig.axes[0].title = "Waveform (First 1s)";
  return fig;
}

Figure psd_figure(std::span<const float> x, double fs) {
  dsp::WelchResult r = dsp::welch(x, fs, "hann", get_nperseg(x.size(), fs, 2048));
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  ax.add(plot::Line{.x = std::move(r.f), .y = db10(r.pxx)});
  ax.title = "Power Spectral Density (Input)";
  ax.x.label = "Frequency (Hz)";
  ax.y.label = "PSD (dB/Hz)";
  detail::maybe_set_log_x(ax);
  return fig;
}

Figure before_after_psd_figure(std::span<const float> x, std::span<const double> y, double fs) {
  check_same_length(x.size(), y.size(), "x and y");
  // Both spectra use the same segment length and rate, so they share one frequency grid and differ
  // only through the filtering.
  const std::size_t nperseg = get_nperseg(x.size(), fs, 2048);
  dsp::WelchResult before = dsp::welch(x, fs, "hann", nperseg);
  dsp::WelchResult after = dsp::welch(y, fs, "hann", nperseg);
  Figure fig = Figure::single(8, 5, 120);
  Axes& ax = fig.axes[0];
  ax.add(plot::Line{.x = before.f, .y = db10(before.pxx), .alpha = 0.7, .label = "Before"});
  ax.add(plot::Line{.x = std::move(after.f), .y = db10(after.pxx), .color = C("C1"), .alpha = 0.7, .label = "After"});
  ax.title = "Filtering Result";
  ax.legend = plot::Legend{.shown = true, .loc = plot::LegendLoc::best};
  detail::maybe_set_log_x(ax);
  return fig;
}

namespace {

// The panels of the tonal debug figure, drawn in this order (an unreadable
// value fails the figure at the first panel that reads it).

// 1. Detected tonals; returns the spectrum in dB for the whitening panel.
std::vector<double> detected_tonals_panel(Axes& ax, const std::vector<double>& f, const std::vector<double>& p,
                                          const Value& peaks) {
  // Stays empty when there are no frequencies. whitening_panel tests the same `f`, so it never
  // draws with this empty result.
  std::vector<double> db;
  if (!f.empty()) {
    check_same_length(f.size(), p.size(), "psd.f and psd.psd");
    db = db10(p);
    ax.add(plot::Line{.x = f, .y = db, .color = C("blue"), .width = 0.8, .label = "PSD"});
    if (!peaks.empty()) {
      std::vector<double> pf, pa;
      for (const Value& pk : peaks) {
        pf.push_back(core::to_double(required(pk, "freq")));
        pa.push_back(core::to_double(required(pk, "amp_db")));
      }
      ax.add(plot::Scatter{.x = pf, .y = pa, .marker = plot::Marker::x, .size = 40, .face = C("red"), .edge = C("red"),
                           .label = "Detected", .zorder = 5});
    }
    ax.title = "Detected Tonals";
    ax.x.scale = plot::Scale::log;
    ax.grid = plot::Grid{.major = true, .alpha = 0.3};
  } else {
    placeholder_text(ax, "No PSD Data");
  }
  return db;
}

// 2. Short-time noise floor.
void noise_floor_panel(Axes& ax, const Value& diag) {
  const std::vector<double> sf = number_list(list_or_empty(diag, "stft_freqs"), "stft_freqs");
  const std::vector<double> floor_db = number_list(list_or_empty(diag, "stft_floor_db"), "stft_floor_db");
  // A floor list of the wrong length counts as no data and gives the placeholder, whereas a
  // sub-band list of the wrong length raises below.
  if (!sf.empty() && floor_db.size() == sf.size()) {
    const Value* sub = core::find(diag, "stft_sub_floor_db");
    // Without a sub-band list the floor itself is used again, so the dashed line lies on top of
    // the solid one.
    std::vector<double> sub_db = sub ? number_list(*sub, "stft_sub_floor_db") : floor_db;
    check_same_length(sf.size(), sub_db.size(), "stft_freqs and stft_sub_floor_db");
    ax.add(plot::Line{.x = sf, .y = floor_db, .color = C("green"), .label = "Floor"});
    ax.add(plot::Line{.x = sf, .y = std::move(sub_db), .color = C("blue"), .dash = plot::Dash::dashed, .label = "Sub-band"});
    ax.title = "STFT Noise Floor";
    ax.x.scale = plot::Scale::log;
    ax.grid = plot::Grid{.major = true, .alpha = 0.3};
  } else {
    placeholder_text(ax, "No STFT Data");
  }
}

// 3. Prominences of the first 20 peaks in list order.
void prominence_panel(Axes& ax, const Value& peaks) {
  if (!peaks.empty()) {
    const std::size_t n = std::min<std::size_t>(20, peaks.size());
    plot::Bars bars{.color = C("orange")};
    for (std::size_t i = 0; i < n; ++i) {
      // Bars stand at 0, 1, 2 and so on, not at their frequencies, so close tonals do not overlap;
      // the frequency appears only as the tick label.
      bars.x.push_back(static_cast<double>(i));
      bars.heights.push_back(core::to_double(required(peaks[i], "prominence")));
      ax.x.ticks.push_back(static_cast<double>(i));
      ax.x.tick_labels.push_back(detail::truncated_label(core::to_double(required(peaks[i], "freq"))));
    }
    ax.add(std::move(bars));
    ax.x.tick_label_rotation = 90;
    ax.x.tick_label_size = 8;
    ax.title = "Top 20 Peak Prominences";
    ax.y.label = "Prominence (dB)";
  } else {
    placeholder_text(ax, "No Tonals Detected");
  }
}

// 4. The whitening model.
void whitening_panel(Axes& ax, const Value& diag, const std::vector<double>& f, const std::vector<double>& db) {
  const Value zero = 0, minus100 = -100;
  const double slope = core::to_double(core::get_or(diag, "noise_slope", zero));
  const double intercept = core::to_double(core::get_or(diag, "noise_intercept", minus100));
  if (!f.empty()) {
    ax.add(plot::Line{.x = f, .y = db, .color = C("c"), .width = 0.5, .alpha = 0.5, .label = "Raw PSD"});
    // The curve starts at 10 Hz or above because a spectrum usually begins at 0 Hz, whose
    // logarithm is minus infinity.
    const std::vector<double> fm = dsp::logspace(std::log10(std::max(10.0, f.front())), std::log10(f.back()), 100);
    std::vector<double> model(fm.size());
    // The line is straight over log10 of the frequency. With a slope of -10 dB per decade and an
    // intercept of -40 dB it gives -60 dB at 100 Hz and -70 dB at 1000 Hz.
    for (std::size_t i = 0; i < fm.size(); ++i) model[i] = slope * std::log10(fm[i]) + intercept;
    ax.add(plot::Line{.x = fm, .y = std::move(model), .color = C("red"), .width = 2.0, .dash = plot::Dash::dashed,
                      .label = "Fit (" + core::format_fixed(slope, 1) + " dB/dec)"});
    ax.title = "Robust Whitening Model";
    ax.x.scale = plot::Scale::log;
    ax.legend = plot::Legend{.shown = true, .loc = plot::LegendLoc::upper_right, .fontsize = 8};
    ax.grid = plot::Grid{.major = true, .alpha = 0.3};
  } else {
    placeholder_text(ax, "No Data for Whitening");
  }
}

// 5. Histogram of the per-frame peak frequencies.
void peak_histogram_panel(Axes& ax, const Value& diag) {
  std::vector<double> all;
  // The field is a list of lists, one per frame. The frames are pooled, so a tonal that persists
  // over many frames builds a tall bar.
  for (const Value& frame : core::require_list(list_or_empty(diag, "frame_peaks_hz"), "frame_peaks_hz"))
    for (double v : number_list(frame, "a frame's peaks")) all.push_back(v);
  if (!all.empty()) {
    double top = -HUGE_VAL;
    for (double v : all)
      if (v > top) top = v;
    // 50 edges make 49 bins, from 0 to the highest peak but at most 5000 Hz. With a highest peak
    // of 2450 Hz each bin is 50 Hz wide.
    const std::vector<double> edges = dsp::linspace(0.0, std::min(5000.0, top), 50);
    std::vector<double> counts = dsp::histogram(all, edges);
    ax.add(plot::Histogram{.edges = edges, .counts = std::move(counts), .color = C("purple"), .alpha = 0.7});
    ax.title = "Peak Consistency Histogram";
    ax.x.label = "Freq (Hz)";
  } else {
    placeholder_text(ax, "No Transient Peaks");
  }
}

// 6. The summary text.
void summary_panel(Axes& ax, const Value& analysis) {
  ax.visible = false;
  ax.add_text(plot::Text{.x = 0.05, .y = 0.95, .text = detail::tonal_summary_text(analysis), .size = 9,
                         .family = plot::Family::mono, .va = plot::VAlign::top});
}

}  // namespace

// Only `psd` is mandatory; missing diagnostics or peaks lead to placeholders or defaults in the
// panels. The panels are not guarded one by one, so an error in any of them loses the whole
// figure.
Figure tonal_debug_figure(const Value& analysis) {
  if (!analysis.is_object()) throw TypeError("the analysis must be a map, got " + core::describe(analysis));
  Figure fig = Figure::grid(15, 10, 120, 2, 3, plot::SubplotParams{0.05, 0.95, 0.08, 0.92, 0.3, 0.4});
  const Value& diag = core::get_or(analysis, "diagnostics", core::empty_map());
  const Value& peaks = list_or_empty(analysis, "tonal_peaks");
  // Checked once here, because the panels iterate and index `peaks` without testing its type.
  core::require_list(peaks, "tonal_peaks");

  const Value& psd = required(analysis, "psd");
  const std::vector<double> f = number_list(list_or_empty(psd, "f"), "psd.f");
  const std::vector<double> p = number_list(list_or_empty(psd, "psd"), "psd.psd");
  // Has to run before whitening_panel, which draws the decibel values returned here.
  const std::vector<double> db = detected_tonals_panel(fig.axes[0], f, p, peaks);
  noise_floor_panel(fig.axes[1], diag);
  prominence_panel(fig.axes[2], peaks);
  whitening_panel(fig.axes[3], diag, f, db);
  peak_histogram_panel(fig.axes[4], diag);
  summary_panel(fig.axes[5], analysis);
  return fig;
}

void plot_waveform(std::span<const float> x, double fs, const fs::path& out_path) {
  plot::save_png(waveform_figure(x, fs), out_path, BBox::tight);
}
void plot_psd(std::span<const float> x, double fs, const fs::path& out_path) {
  plot::save_png(psd_figure(x, fs), out_path, BBox::tight);
}
void plot_before_after_psd(std::span<const float> x, std::span<const double> y, double fs, const fs::path& out_path) {
  plot::save_png(before_after_psd_figure(x, y, fs), out_path, BBox::tight);
}
void plot_tonal_debug(const Value& analysis, const fs::path& out_path) {
  plot::save_png(tonal_debug_figure(analysis), out_path, BBox::full);
}

// ---------------------------------------------------------------- 3.104 --

void generate_all_plots(const Value& design, const Value& analysis, double fs, std::span<const float> samples,
                        const fs::path& out_dir, std::ostream& out) {
  using detail::safe_plot;
  // The three figures of the input come first and do not depend on the design, so they are
  // attempted even if the design turns out to be unreadable.
  safe_plot("plot_waveform", [&] { plot_waveform(samples, fs, out_dir / "waveform.png"); }, out);
  safe_plot("plot_psd", [&] { plot_psd(samples, fs, out_dir / "psd.png"); }, out);
  safe_plot("plot_tonal_debug", [&] { plot_tonal_debug(analysis, out_dir / "tonal_debug.png"); }, out);

  // Not guarded: a malformed stage throws to the caller here, and none of the filter figures are
  // written.
  const detail::FigureStages st = detail::read_figure_stages(design);
  const bool notches = !st.sections.empty();
  {
    // The notch-filtered samples (the FIR is not applied), or the input.
    std::vector<double> y(samples.begin(), samples.end());
    if (notches) {
      safe_plot("plot_iir_response", [&] { plot_iir_response(st.sections, fs, out_dir / "iir_response.png"); }, out);
      safe_plot("plot_pz", [&] { plot_pz(st.zeros, st.poles, out_dir / "pz_plot.png"); }, out);
      // Has to come before the comparison figure, which takes `y` as its "After" curve. Only the
      // double copy is changed; `samples` stays as the "Before" curve. Without notches `y` equals
      // the input and the two curves coincide.
      dsp::sosfilt_inplace(st.sections, y);
    } else {
      detail::save_placeholder("No IIR Filter Designed", out_dir / "iir_response.png");
    }
    safe_plot("plot_before_after_psd", [&] { plot_before_after_psd(samples, y, fs, out_dir / "before_after_psd.png"); }, out);
  }
  // The same test filter_responses applies to the taps, so the placeholder appears exactly when
  // the combined response contains no FIR.
  if (st.taps && !st.taps->empty()) {
    safe_plot("plot_fir_response", [&] { plot_fir_response(*st.taps, fs, out_dir / "fir_response.png"); }, out);
  } else {
    detail::save_placeholder("No FIR Filter", out_dir / "fir_response.png");
  }
  // Computed once and shared by the five figures below. It is not guarded, so a failure here skips
  // all five and reaches the caller.
  const detail::FilterResponses r = detail::filter_responses(st, fs);
  safe_plot("plot_phase_response", [&] { plot_phase_response(r.w, r.h, out_dir / "phase_response.png"); }, out);
  safe_plot("plot_group_delay", [&] { plot_group_delay(r.w, r.h, fs, out_dir / "group_delay.png"); }, out);
  safe_plot("plot_attenuation_mask", [&] { plot_attenuation_mask(r.w, r.mag_db, out_dir / "attenuation_mask.png"); }, out);
  safe_plot("plot_impulse_response", [&] { plot_impulse_response(r.imp, out_dir / "impulse_response.png"); }, out);
  safe_plot("plot_step_response", [&] { plot_step_response(r.imp, out_dir / "step_response.png"); }, out);
}

// Both records are read before anything is drawn, so an unreadable file throws before the first
// figure. Mind the order: the analysis comes first here but the design comes first in
// generate_all_plots, and since both are Value there, a swap would still compile.
void generate_all_plots_from_files(const fs::path& analysis_path, const fs::path& design_path,
                                   std::span<const float> samples, double fs, const fs::path& out_dir,
                                   std::ostream& out) {
  const Value analysis = core::read_json_file(analysis_path);
  const Value design = core::read_json_file(design_path);
  generate_all_plots(design, analysis, fs, samples, out_dir, out);
}

}  // namespace tonewell::report_generator::plots
