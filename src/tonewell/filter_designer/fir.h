#pragma once
// Stand-alone FIR low-pass designer.
#include <string_view>
#include <vector>

namespace tonewell::filter_designer::fir {

// The `numtaps` taps of a windowed-sinc low-pass at `cutoff` Hz for a rate
// of `fs` Hz (the cutoff as a fraction of fs / 2), scaled to unity gain at
// 0 Hz. fs = 0 raises ZeroDivisionError; numtaps below 1, a cutoff outside
// (0, fs / 2) or an unknown window name raise ValueError.
std::vector<double> design_fir_lpf(double cutoff, double fs, int numtaps = 64,
                                   std::string_view window = "hann");

}  // namespace tonewell::filter_designer::fir
