#include "tonewell/filter_designer/iir.h"

#include <cmath>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"

namespace tonewell::filter_designer::iir {

dsp::Sos design_iir_notch(double center_hz, double fs, double Q) {
  const double half = fs / 2;
  if (half == 0.0) throw ZeroDivisionError("float division by zero");
  const double w0 = center_hz / half;
  // A quality factor of 0 or below (or NaN) gives no meaningful notch.
  if (!(Q > 0.0) || !std::isfinite(Q))
    throw ValueError("Q must be a finite number greater than 0, got " + core::py_repr(Q));
  const dsp::TransferFunction tf = dsp::iirnotch(w0, Q);
  return dsp::tf2sos(tf.b, tf.a);
}

}  // namespace tonewell::filter_designer::iir
