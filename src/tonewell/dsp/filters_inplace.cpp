/*
 * Runs a cascade of second-order sections over samples, overwriting them. All sections are checked
 * before the first write, so a rejected cascade leaves the samples untouched.
 */
#include "tonewell/dsp/filters_inplace.h"

#include <vector>

#include "tonewell/core/error.h"

namespace tonewell::dsp {

void sosfilt_inplace(const Sos& sos, std::span<double> y) {
  if (sos.empty()) throw ValueError("sos array must be shape (n_sections, 6)");
  // The recurrence never divides by a0, so it must be exactly 1; the negated test also rejects
  // NaN.
  for (const Section& s : sos)
    if (!(s[3] == 1.0)) throw ValueError("sos[:, 3] should be all ones");
  // Direct form II transposed, section after section for each sample.
  if (sos.size() == 1) {
    const Section& s = sos[0];
    double z0 = 0.0, z1 = 0.0;
    for (double& v : y) {
      const double x_cur = v;
      const double x_new = s[0] * x_cur + z0;
      // z0 must be updated before z1, as it needs the previous sample's z1.
      z0 = s[1] * x_cur - s[4] * x_new + z1;
      z1 = s[2] * x_cur - s[5] * x_new;
      v = x_new;
    }
    return;
  }
  std::vector<double> zi(2 * sos.size(), 0.0);
  for (double& v : y) {
    double x_cur = v;
    for (std::size_t j = 0; j < sos.size(); ++j) {
      const Section& s = sos[j];
      const double x_new = s[0] * x_cur + zi[2 * j];
      zi[2 * j] = s[1] * x_cur - s[4] * x_new + zi[2 * j + 1];
      zi[2 * j + 1] = s[2] * x_cur - s[5] * x_new;
      x_cur = x_new;
    }
    v = x_cur;
  }
}

}  // namespace tonewell::dsp
