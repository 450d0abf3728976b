#pragma once
// In-place forms of the filters of filters.h, for sample arrays too long to
// copy: the same arithmetic, in the same order, writing over the input.
#include <span>

#include "tonewell/dsp/filters.h"

namespace tonewell::dsp {

// y = sosfilt(sos, y) with zero initial state, computed in place (results
// equal to sosfilt's bit for bit). Errors as sosfilt.
void sosfilt_inplace(const Sos& sos, std::span<double> y);

}  // namespace tonewell::dsp
