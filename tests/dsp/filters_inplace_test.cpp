#include "tonewell/dsp/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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
  for (const Sos* sos : {static_cast<const Sos*>(&one), static_cast<const Sos*>(&two)}) {
    std::vector<double> y = x;
    sosfilt_inplace(*sos, y);
    EXPECT_EQ(y, sosfilt(*sos, x));
  }
  std::vector<double> empty;
  sosfilt_inplace(one, empty);
  EXPECT_TRUE(empty.empty());
  Sos bad = one;
  bad[0][3] = 2.0;
  std::vector<double> y = x;
  EXPECT_THROW(sosfilt_inplace(bad, y), ValueError);
  EXPECT_THROW(sosfilt_inplace(Sos{}, y), ValueError);
}

}  // namespace
}  // namespace tonewell::dsp
