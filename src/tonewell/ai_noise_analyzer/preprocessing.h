#pragma once
// Signal utilities for the page script: Hann pre-windowing of a whole signal
// and a Welch spectrum with a noise-colour class by its log-log slope.
#include <cstddef>
#include <span>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/utils/io.h"

namespace tonewell::ai_noise_analyzer::preprocessing {

// `x` times a symmetric Hann window of its own length (`fs` is not used).
// Fewer than 1024 samples raise ValueError.
std::vector<double> preprocess(std::span<const float> x, double fs);
std::vector<double> preprocess(std::span<const double> x, double fs);

struct ColouredPsd {
  std::vector<double> f;    // Hz
  std::vector<double> psd;  // squared signal unit per Hz
  Value result;             // {slope, type}
};

// Welch spectrum with `nperseg` samples per segment and nperseg // 2 overlap
// (a segment longer than the signal is shortened, the overlap is not), and
// the class of the slope of log10(psd) over log10(f) above 1 Hz: "white"
// (|s| < 0.2), "pink" (|s + 1| < 0.2), "brown" (|s + 2| < 0.2) or "mixed".
// Without two bins of positive finite density above 1 Hz the slope is NaN
// and the class "mixed".
ColouredPsd compute_psd(std::span<const double> x, double fs, std::size_t nperseg = 2048);
ColouredPsd compute_psd(std::span<const float> x, double fs, std::size_t nperseg = 2048);

// The signal file reader, offered here under its own name.
using utils::io::load_signal;

// The noise-colour class of a slope.
const char* colour_of_slope(double slope);

}  // namespace tonewell::ai_noise_analyzer::preprocessing
