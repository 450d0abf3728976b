/*
 * Checks that the in-place filters give the results of their copying counterparts. The section
 * filter must match bit for bit at any tested cascade length, while the FIR filter may differ by
 * rounding once the signal is longer than one chunk.
 */
#include "tonewell/dsp/filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "dsp/test_signal.h"
#include "tonewell/core/error.h"

namespace tonewell::dsp {
namespace {

TEST(SosfiltInplace, EqualsSosfiltBitForBit) {
  std::vector<double> x(5000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.013 * static_cast<double>(i * i % 977)) + 0.1;
  const TransferFunction a = iirnotch(0.1, 30.0);
  const TransferFunction b = iirnotch(0.37, 3.0);
  const Sos one = tf2sos(a.b, a.a);
  Sos two = one;
  two.push_back(tf2sos(b.b, b.a)[0]);
  // The casts give both pointers one type, which the braced list needs because one is const and
  // the other is not.
  for (const Sos* sos : {static_cast<const Sos*>(&one), static_cast<const Sos*>(&two)}) {
    std::vector<double> y = x;
    sosfilt_inplace(*sos, y);
    EXPECT_EQ(y, sosfilt(*sos, x));
  }
  std::vector<double> empty;
  sosfilt_inplace(one, empty);
  EXPECT_TRUE(empty.empty());
  Sos bad = one;
  // Index 3 is a0, which has to be 1; an empty cascade is refused as well.
  bad[0][3] = 2.0;
  std::vector<double> y = x;
  EXPECT_THROW(sosfilt_inplace(bad, y), ValueError);
  EXPECT_THROW(sosfilt_inplace(Sos{}, y), ValueError);
}

// The FIR in place: lfilter itself up to one chunk; beyond, chunk by chunk
// with each chunk's history, equal to the whole-signal lfilter to rounding
// and, across a chunk boundary, to the direct sum of the taps.
TEST(LfilterFirInplace, EqualsLfilter) {
  const std::vector<double> b = firwin(101, 0.3);
  const double one[] = {1.0};
  const std::vector<double> x_short = testing::test_signal(5000, 48000.0, 7);
  std::vector<double> y_short = x_short;
  lfilter_fir_inplace(b, y_short);
  EXPECT_EQ(y_short, lfilter(b, one, x_short));

  // Two full chunks and a tail of 123 samples, so history is carried over two boundaries.
  const std::vector<double> x = testing::test_signal(2 * kFirChunk + 123, 48000.0, 11);
  std::vector<double> y = x;
  lfilter_fir_inplace(b, y);
  const std::vector<double> whole = lfilter(b, one, x);
  ASSERT_EQ(y.size(), whole.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - whole[i]));
  EXPECT_LT(worst, 1e-12);
  // With 101 taps, sample kFirChunk + 50 sums 51 samples of its own chunk and 50 of the previous
  // one. The inner sum has no lower bound check, so these indices must be at least 100.
  for (std::size_t i : {kFirChunk - 1, kFirChunk, kFirChunk + 50}) {
    double direct = 0.0;
    for (std::size_t k = 0; k < b.size(); ++k) direct += b[k] * x[i - k];
    EXPECT_NEAR(y[i], direct, 1e-12) << "sample " << i;
  }
  std::vector<double> z = x_short;
  EXPECT_THROW(lfilter_fir_inplace(std::vector<double>{}, z), ValueError);
}

}  // namespace
}  // namespace tonewell::dsp
