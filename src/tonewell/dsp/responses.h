#pragma once
// Frequency responses at given frequencies.
#include <span>

#include "tonewell/dsp/filters.h"

namespace tonewell::dsp {

// scipy.signal.sosfreqz(sos, worN=freqs, fs=fs): the product of the
// sections' responses at the given frequencies (Hz when fs > 0, else
// rad/sample). No sections raise ValueError "Cannot compute frequencies with
// no sections"; a section whose a0 is not 1 raises ValueError
// "sos[:, 3] should be all ones".
FrequencyResponse sosfreqz_at(const Sos& sos, std::span<const double> freqs, double fs = 0.0);

}  // namespace tonewell::dsp
