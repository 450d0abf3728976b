#pragma once
// Stand-alone IIR notch designer.
#include "tonewell/dsp/filters.h"

namespace tonewell::filter_designer::iir {

// A second-order notch at `center_hz` for a rate of `fs` Hz with quality
// factor Q (-3 dB bandwidth center_hz / Q), as one second-order section
// b0 b1 b2 a0 a1 a2 with a0 = 1. fs = 0 raises ZeroDivisionError; Q that is
// not a finite number above 0, or a centre outside 0 to fs / 2, raise
// ValueError.
dsp::Sos design_iir_notch(double center_hz, double fs, double Q = 30.0);

}  // namespace tonewell::filter_designer::iir
