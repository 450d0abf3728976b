/*
 * Checks the rate and tap count, then leaves the design to dsp::firwin.
 */
#include "tonewell/filter_designer/fir.h"

#include <string>

#include "tonewell/core/error.h"
#include "tonewell/dsp/filters.h"

namespace tonewell::filter_designer::fir {

std::vector<double> design_fir_lpf(double cutoff, double fs, int numtaps, std::string_view window) {
  const double nyq = fs / 2;
  if (nyq == 0.0) throw ZeroDivisionError("float division by zero");
  // For example, 1000 Hz at fs = 8000 gives 0.25.
  const double cutoff_norm = cutoff / nyq;
  // No taps is no filter at all.
  if (numtaps < 1)
    throw ValueError("numtaps must be at least 1, got " + std::to_string(numtaps));
  // Cast only after the check above: a negative count would wrap to a huge size.
  return dsp::firwin(static_cast<std::size_t>(numtaps), cutoff_norm, window);
}

}  // namespace tonewell::filter_designer::fir
