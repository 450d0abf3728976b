/*
 * Windows whole signals, and names the colour of a spectrum from a straight-line fit of log power
 * against log frequency. compute_psd takes a Welch estimate, fits the bins above 1 Hz and passes
 * the slope to colour_of_slope; the float overload widens its samples first and then follows the
 * double path.
 */
#include "tonewell/ai_noise_analyzer/preprocessing.h"

#include <cmath>
#include <limits>

#include "tonewell/core/error.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::ai_noise_analyzer::preprocessing {
namespace {

constexpr std::size_t kMinPreprocessSamples = 1024;

template <class T>
std::vector<double> windowed(std::span<const T> x) {
  if (x.size() < kMinPreprocessSamples) throw ValueError("信号太短！至少1024 samples");
  const std::vector<double> w = dsp::hann(x.size(), true);
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<double>(x[i]) * w[i];
  return out;
}

}  // namespace

std::vector<double> preprocess(std::span<const float> x, double /*fs*/) { return windowed(x); }
std::vector<double> preprocess(std::span<const double> x, double /*fs*/) { return windowed(x); }

// The bands do not overlap: -0.9 is pink, while -0.5 lies between two bands and is mixed. A NaN
// slope fails all three comparisons, so it ends as mixed too.
const char* colour_of_slope(double slope) {
  if (std::abs(slope) < 0.2) return "white";
  if (std::abs(slope + 1.0) < 0.2) return "pink";
  if (std::abs(slope + 2.0) < 0.2) return "brown";
  return "mixed";
}

ColouredPsd compute_psd(std::span<const double> x, double fs, std::size_t nperseg) {
  if (nperseg < 1) throw ValueError("nperseg must be a positive integer");
  const std::size_t noverlap = nperseg / 2;
  const std::size_t seg = std::min(nperseg, x.size());
  // The overlap comes from the requested nperseg, not the shortened segment: 1000 samples with
  // nperseg 2048 give 1024 >= 1000 and throw. An empty signal throws here as well.
  if (noverlap >= seg) throw ValueError("noverlap must be less than nperseg.");
  dsp::WelchResult w = dsp::welch(x, fs, "hann", nperseg, noverlap);

  std::vector<double> log_f, log_p;
  bool usable = true;
  for (std::size_t i = 0; i < w.f.size(); ++i) {
    if (!(w.f[i] > 1.0)) continue;
    // One zero or non-finite density above 1 Hz gives up the whole fit, since its logarithm would
    // spoil the sums.
    if (!(w.pxx[i] > 0.0) || !std::isfinite(w.pxx[i])) usable = false;
    log_f.push_back(std::log10(w.f[i]));
    log_p.push_back(std::log10(w.pxx[i]));
  }
  double slope = std::numeric_limits<double>::quiet_NaN();
  if (usable && log_f.size() >= 2) slope = dsp::polyfit1(log_f, log_p).slope;

  ColouredPsd out;
  out.f = std::move(w.f);
  out.psd = std::move(w.pxx);
  out.result = Value::object();
  out.result["slope"] = slope;
  out.result["type"] = colour_of_slope(slope);
  return out;
}

ColouredPsd compute_psd(std::span<const float> x, double fs, std::size_t nperseg) {
  const std::vector<double> xd(x.begin(), x.end());
  return compute_psd(std::span<const double>(xd), fs, nperseg);
}

}  // namespace tonewell::ai_noise_analyzer::preprocessing
