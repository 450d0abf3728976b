/*
 * Evaluates each second-order section at the same frequencies and multiplies the complex results
 * point by point into one cascade response.
 */
#include "tonewell/dsp/responses.h"

#include <complex>
#include <vector>

#include "tonewell/core/error.h"

namespace tonewell::dsp {

FrequencyResponse sosfreqz_at(const Sos& sos, std::span<const double> freqs, double fs) {
  // Written as a negated equality so that a NaN a0 is rejected too.
  for (const Section& s : sos)
    if (!(s[3] == 1.0)) throw ValueError("sos[:, 3] should be all ones");
  if (sos.empty()) throw ValueError("Cannot compute frequencies with no sections");
  FrequencyResponse out;
  // Ones leave the first section's response unchanged by the product.
  out.h.assign(freqs.size(), std::complex<double>(1.0, 0.0));
  for (const Section& s : sos) {
    FrequencyResponse r = freqz_at(std::span<const double>(s.data(), 3), std::span<const double>(s.data() + 3, 3),
                                   freqs, fs);
    for (std::size_t k = 0; k < freqs.size(); ++k) out.h[k] *= r.h[k];
    // Each section replaces the grid, so the last one's is returned.
    out.w = std::move(r.w);
  }
  if (out.w.empty()) out.w.assign(freqs.begin(), freqs.end());
  return out;
}

}  // namespace tonewell::dsp
