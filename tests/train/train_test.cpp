/*
 * Checks the training unit from the bottom up: the random engine, the coloured noise drawn from
 * it, the labelled data set built on both, the network and the start-up work. Fixed numbers come
 * from the train.json fixture, parsed once and shared through reference(). Random results are
 * checked either by statistical bounds or by replay: a second engine with the same seed repeats
 * the draws, so the order of draws in the unit is part of what is tested. A global environment
 * moves the process into a temporary folder before the first test and back after the last.
 */
#include "tonewell/ai_noise_analyzer/train.h"

#include <gtest/gtest.h>

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/fft.h"

namespace tonewell::ai_noise_analyzer::train {
namespace {

namespace fs = std::filesystem;
using testing::as_doubles;
using testing::load_reference;
using testing::max_abs;

// Every test runs in a fresh working folder, so that the `models` folder the
// unit makes lands there and goes with it.
class WorkingFolder : public ::testing::Environment {
 public:
  // The old working folder is read before the move, since TearDown needs it to get back.
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>("train");
    previous_ = fs::current_path();
    fs::current_path(dir_->path());
  }
  void TearDown() override {
    // Leaving comes before reset(), which deletes the folder; the other way round the process
    // would stand in a folder that no longer exists.
    fs::current_path(previous_);
    dir_.reset();
  }

 private:
  // Held by pointer so that the folder is made in SetUp and removed in TearDown, rather than
  // living as long as the environment object itself.
  std::unique_ptr<testing::TempDir> dir_;
  fs::path previous_;
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// object, so nothing here deletes it; the variable exists for this side effect.
[[maybe_unused]] ::testing::Environment* const g_working_folder =
    ::testing::AddGlobalTestEnvironment(new WorkingFolder);

// The fixture is parsed on the first call. `ref` is a value, not a reference into the temporary
// that load_reference returns, so the returned reference stays good for later tests.
const Value& reference() {
  static const Value ref = load_reference("train.json")["data"];
  return ref;
}

// ---------------------------------------------------------------------------
// The engine

TEST(Random, SeedsGiveReproducibleDistinctStreams) {
  Random a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = a.bits();
    EXPECT_EQ(x, b.bits());
    // Once a difference is found, the short circuit stops drawing from c. That does no harm,
    // because the streams need to be in step only up to the first difference.
    differs = differs || x != c.bits();
  }
  EXPECT_TRUE(differs);
  Random u1, u2;  // from std::random_device
  EXPECT_NE(u1.bits(), u2.bits());
}

TEST(Random, UniformStaysInItsHalfOpenRange) {
  struct Case {
    double a, b;
  };
  // The first three ranges are those the data set draws its level, its yes/no choices and its
  // spike height from. The fourth is the tone range at 44100 Hz: 44100 / 2 - 50 = 22000. The last
  // has a span of 2e-300, where an absolute rounding error would show.
  const Case cases[] = {{-20.0, 20.0}, {0.0, 1.0}, {1.0, 3.0}, {50.0, 22000.0}, {-1e-300, 1e-300}};
  Random rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    // The extremes start at the opposite ends of the range, so the first draw replaces both.
    double lo = c.b, hi = c.a, sum = 0.0;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
      const double v = rng.uniform(c.a, c.b);
      ASSERT_GE(v, c.a);
      ASSERT_LT(v, c.b);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    const double span = c.b - c.a;
    // The draws must come within 0.1% of both ends. The chance that 20000 draws all miss such a
    // strip is 0.999^20000, about 2e-9.
    EXPECT_LT(lo - c.a, 0.001 * span);
    EXPECT_LT(c.b - hi, 0.001 * span);
    EXPECT_NEAR(sum / kDraws, c.a + span / 2, 0.02 * span);  // > 8 standard errors
  }
}

TEST(Random, IntegerIsUnbiasedOverItsRange) {
  struct Case {
    std::int64_t a, b;
  };
  const Case cases[] = {{1, 4}, {1, 6}, {0, 7}, {-3, 2}, {0, 1}};
  Random rng(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
    // The upper end is excluded, so b - a is the number of possible values: {1, 4} gives 1, 2 and
    // 3, hence n = 3.
    const auto n = static_cast<std::size_t>(c.b - c.a);
    std::vector<int> counts(n);
    constexpr int kDraws = 60000;
    for (int i = 0; i < kDraws; ++i) {
      const std::int64_t v = rng.integer(c.a, c.b);
      ASSERT_GE(v, c.a);
      ASSERT_LT(v, c.b);
      ++counts[static_cast<std::size_t>(v - c.a)];
    }
    // Chi-square against equal counts; 3 * (n - 1) + 30 is far beyond the
    // 99.99th percentile for these few degrees of freedom.
    const double expected = static_cast<double>(kDraws) / static_cast<double>(n);
    double chi2 = 0.0;
    for (int k : counts) chi2 += (k - expected) * (k - expected) / expected;
    // For {1, 4}, 20000 draws are expected per value and the limit is 3 * 2 + 30 = 36.
    EXPECT_LT(chi2, 3.0 * static_cast<double>(n - 1) + 30.0);
  }
  // Spans above 2^63 stay in range and reach both halves.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  int negative = 0;
  for (int i = 0; i < 200; ++i) {
    // The span from -5 to kMax is 2^63 + 4, which does not fit a signed 64-bit integer, so a
    // signed subtraction of the ends would overflow.
    const std::int64_t v = rng.integer(-5, kMax);
    EXPECT_GE(v, -5);
    EXPECT_LT(v, kMax);
    negative += rng.integer(kMin, kMax) < 0;
  }
  // About 100 of the 200 draws should be negative, with a standard deviation near 7, so these
  // bounds lie some seven deviations out.
  EXPECT_GT(negative, 50);
  EXPECT_LT(negative, 150);
  // A half-open range whose ends are equal or reversed holds no value, and the engine must refuse
  // it rather than return one.
  EXPECT_THROW(rng.integer(3, 3), ValueError);
  EXPECT_THROW(rng.integer(4, 3), ValueError);
}

TEST(Random, NormalHasStandardMoments) {
  Random rng(3);
  constexpr int kDraws = 200000;
  double sum = 0.0, sum2 = 0.0, sum4 = 0.0;
  int within_one = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double z = rng.normal();
    sum += z;
    sum2 += z * z;
    sum4 += z * z * z * z;
    within_one += std::abs(z) < 1.0;
  }
  EXPECT_NEAR(sum / kDraws, 0.0, 0.012);  // standard error 0.0022
  // The tolerances are roughly five standard errors: 0.0032 for the second moment, 0.022 for the
  // fourth. The fourth moment and the share within one deviation tell a normal law from others
  // with mean 0 and variance 1.
  EXPECT_NEAR(sum2 / kDraws, 1.0, 0.016);
  EXPECT_NEAR(sum4 / kDraws, 3.0, 0.1);
  EXPECT_NEAR(static_cast<double>(within_one) / kDraws, 0.682689, 0.006);
}

// ---------------------------------------------------------------------------
// Coloured noise

TEST(ColouredNoise, MatchesNumPyForFixedWeights) {
  for (const auto& c : reference()["coloured"]) {
    const int type_id = c["type_id"].get<int>();
    const auto length = c["length"].get<std::int64_t>();
    SCOPED_TRACE("type " + std::to_string(type_id) + ", length " + std::to_string(length));
    const auto power = as_doubles(c["power"]);
    const auto p = detail::coloured_power(type_id, length);
    ASSERT_EQ(p.size(), power.size());
    // The tolerance is relative to each bin, so small powers are held as tightly as large ones,
    // and an expected power of 0 must be met exactly.
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_NEAR(p[k], power[k], 1e-15 * power[k]) << k;

    // The weights of the fixture: (((5 k + 3) mod 11) - 5) / 4.
    std::vector<double> g(p.size());
    // k = 0, 1, 2 give -0.5, 0.75, -0.75. The remainder is cast to int before 5 is taken away,
    // because in unsigned arithmetic 2 - 5 would wrap to a huge number.
    for (std::size_t k = 0; k < g.size(); ++k) g[k] = static_cast<double>(static_cast<int>((5 * k + 3) % 11) - 5) / 4.0;
    const auto want = as_doubles(c["x"]);
    const auto x = detail::coloured_noise(type_id, length, g);
    ASSERT_EQ(x.size(), want.size());
    // Samples may lie close to zero, where a relative bound would be too strict, so the error is
    // measured against the largest sample.
    const double tol = 1e-12 * max_abs(want);
    for (std::size_t n = 0; n < x.size(); ++n) EXPECT_NEAR(x[n], want[n], tol) << n;
  }
}

TEST(ColouredNoise, DrawnSpectrumIsRealAndTheSignalEven) {
  constexpr std::int64_t L = 1024;
  for (int type_id : {1, 2}) {
    SCOPED_TRACE(type_id);
    Random rng(11 + type_id), replay(11 + type_id);
    const auto x = detail::noise_of_type(type_id, L, rng);
    ASSERT_EQ(x.size(), static_cast<std::size_t>(L));
    std::vector<double> g(L / 2 + 1);
    for (double& v : g) v = replay.normal();
    // Equal next outputs show that both engines have advanced equally far; a draw too many or too
    // few in the unit would part them here.
    EXPECT_EQ(rng.bits(), replay.bits());  // exactly L / 2 + 1 draws

    const auto p = detail::coloured_power(type_id, L);
    const auto spectrum = dsp::rfft(x);
    ASSERT_EQ(spectrum.size(), g.size());
    double scale = 0.0;
    for (std::size_t k = 0; k < g.size(); ++k) scale = std::max(scale, std::abs(std::sqrt(p[k]) * g[k]));
    for (std::size_t k = 0; k < g.size(); ++k) {
      // Each bin should be its normal draw scaled by the square root of the bin's power, with no
      // imaginary part. A real spectrum belongs to an even signal, which is what the loop over x
      // checks next.
      EXPECT_NEAR(spectrum[k].real(), std::sqrt(p[k]) * g[k], 1e-12 * scale) << k;
      EXPECT_NEAR(spectrum[k].imag(), 0.0, 1e-12 * scale) << k;
    }
    const double xmax = max_abs(x);
    // Starts at 1 because x[0] has no partner: x[L] would be past the end. At n = L / 2 the sample
    // is compared with itself.
    for (std::int64_t n = 1; n < L; ++n) EXPECT_NEAR(x[n], x[L - n], 1e-13 * xmax) << n;
  }
  // White noise is the plain normal draws.
  Random rng(5), replay(5);
  const auto w = detail::noise_of_type(0, 16, rng);
  // Exact equality: type 0 neither scales nor reorders the draws.
  for (double v : w) EXPECT_EQ(v, replay.normal());
}

TEST(ColouredNoise, RefusesOtherTypesAndSizes) {
  // Type 0 is valid for noise_of_type but has no power curve, so it is refused here along with
  // unknown types.
  EXPECT_THROW(detail::coloured_power(0, 16), ValueError);
  EXPECT_THROW(detail::coloured_power(3, 16), ValueError);
  EXPECT_THROW(detail::coloured_power(1, 15), ValueError);
  // A length of 16 needs 16 / 2 + 1 = 9 weights, one per bin; 8 is one short.
  EXPECT_THROW(detail::coloured_noise(1, 16, std::vector<double>(8)), ValueError);
}

// ---------------------------------------------------------------------------
// The data set

float peak_of(const float* x, std::int64_t n) {
  // An empty range gives 0. A NaN sample does not change the result, because std::max keeps its
  // first argument when the comparison is false.
  float m = 0.0f;
  for (std::int64_t k = 0; k < n; ++k) m = std::max(m, std::abs(x[k]));
  return m;
}

TEST(AdvancedNoiseDataset, DefaultsGiveLabelledNormalisedExamples) {
  AdvancedNoiseDataset ds(10000, 1024, 44100.0, 2024);
  ASSERT_TRUE(ds.size().has_value());
  ASSERT_EQ(*ds.size(), 10000u);
  EXPECT_EQ(ds.data().sizes(), (std::vector<std::int64_t>{10000, 1, 1024}));
  EXPECT_EQ(ds.labels().sizes(), (std::vector<std::int64_t>{10000, 2}));
  EXPECT_EQ(ds.spike_masks().sizes(), (std::vector<std::int64_t>{10000, 1, 1024}));
  // The loops below walk raw float pointers, with example i starting at i * 1024; that is valid
  // only for contiguous float32 tensors.
  for (const auto& t : {ds.data(), ds.labels(), ds.spike_masks()}) {
    EXPECT_EQ(t.scalar_type(), torch::kFloat32);
    EXPECT_TRUE(t.is_contiguous());
  }

  const float* labels = ds.labels().data_ptr<float>();
  const float first[4][2] = {{0.0f, 0.0f}, {1.0f, -1.0f}, {2.0f, -2.0f}, {0.0f, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(labels[2 * i], first[i][0]) << i;
    EXPECT_EQ(labels[2 * i + 1], first[i][1]) << i;
  }
  int per_type[3] = {0, 0, 0};
  const float* data = ds.data().data_ptr<float>();
  const float* masks = ds.spike_masks().data_ptr<float>();
  int with_spikes = 0;
  for (std::int64_t i = 0; i < 10000; ++i) {
    const int type_id = static_cast<int>(labels[2 * i]);
    ASSERT_EQ(labels[2 * i], static_cast<float>(i % 3)) << i;
    // For type 0 the right-hand side is -0.0f, which compares equal to 0.0f.
    ASSERT_EQ(labels[2 * i + 1], -static_cast<float>(i % 3)) << i;
    ++per_type[type_id];
    // The largest sample is divided by its own magnitude, which gives exactly 1, so no tolerance
    // is needed.
    ASSERT_EQ(peak_of(data + i * 1024, 1024), 1.0f) << "example " << i;
    int ones = 0;
    for (std::int64_t k = 0; k < 1024; ++k) {
      const float m = masks[i * 1024 + k];
      ASSERT_TRUE(m == 0.0f || m == 1.0f) << i << ", " << k;
      ones += m == 1.0f;
    }
    // One to five spike positions are drawn, and a repeated position marks the same sample, so the
    // count can be lower than the number drawn but not above 5.
    ASSERT_LE(ones, 5) << i;
    with_spikes += ones > 0;
  }
  // 10000 = 3 * 3333 + 1, and the odd one out, example 9999, is of type 0.
  EXPECT_EQ(per_type[0], 3334);
  EXPECT_EQ(per_type[1], 3333);
  EXPECT_EQ(per_type[2], 3333);
  // Spikes with probability 0.7: 7000 expected, standard deviation 46.
  EXPECT_GT(with_spikes, 6700);
  EXPECT_LT(with_spikes, 7300);
}

// The draws of each example, in order, replayed from a second engine with the
// same seed: coloured noise, level, tones, spikes, normalisation.
TEST(AdvancedNoiseDataset, ExamplesFollowTheDrawOrder) {
  constexpr std::int64_t kCount = 12, L = 64;
  constexpr double kFs = 8000.0;
  AdvancedNoiseDataset ds(kCount, L, kFs, 31);
  // From here on each draw must be made in the unit's own order. One that is added, dropped or
  // swapped shifts the stream and spoils this example and those after it.
  Random rng(31);
  int toned = 0, spiked = 0;
  for (std::int64_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE("example " + std::to_string(i));
    const int type_id = static_cast<int>(i % 3);
    std::vector<double> x = detail::noise_of_type(type_id, L, rng);
    // The draw is a ratio in decibels and the minus sign turns it into a noise level: 20 gives
    // 0.1, -20 gives 10.
    const double level = std::pow(10.0, -rng.uniform(-20.0, 20.0) / 20.0);
    for (double& v : x) v += rng.normal() * level;
    if (rng.uniform(0.0, 1.0) > 0.5) {
      ++toned;
      const std::int64_t tones = rng.integer(1, 4);
      for (std::int64_t t = 0; t < tones; ++t) {
        // Stays 50 Hz clear of both 0 and half the sampling rate; at 8000 Hz that means 50 to 3950
        // Hz.
        const double f = rng.uniform(50.0, kFs / 2 - 50.0);
        for (std::int64_t n = 0; n < L; ++n) x[n] += 0.5 * std::sin(2.0 * std::numbers::pi * f * (static_cast<double>(n) / kFs));
      }
    }
    std::vector<float> mask(L, 0.0f);
    if (rng.uniform(0.0, 1.0) > 0.3) {
      ++spiked;
      // The number of spikes is drawn first, then all positions, and the height last. Positions
      // may repeat.
      std::vector<std::int64_t> at(static_cast<std::size_t>(rng.integer(1, 6)));
      for (auto& p : at) p = rng.integer(0, L);
      // The spread is taken after the tones are added but before any spike, so spikes do not raise
      // their own height. It divides by L, not L - 1.
      double mean = 0.0, var = 0.0;
      for (double v : x) mean += v / L;
      for (double v : x) var += (v - mean) * (v - mean) / L;
      // One height serves all spikes of the example: one to three standard deviations, always
      // upwards.
      const double amount = rng.uniform(1.0, 3.0) * std::sqrt(var);
      for (auto p : at) {
        // The mask doubles as a record of samples already raised. Positions 10, 10, 40 raise
        // sample 10 once and sample 40 once, and leave two ones in the mask.
        if (mask[p] == 0.0f) x[p] += amount;
        mask[p] = 1.0f;
      }
    }
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    auto [data, label, spikes] = ds.get(static_cast<std::size_t>(i));
    const float* got = data.data_ptr<float>();
    const float* got_mask = spikes.data_ptr<float>();
    for (std::int64_t n = 0; n < L; ++n) {
      // The replay works in doubles while the data set stores float32, so values of magnitude up
      // to 1 agree to about 1e-7, not exactly.
      EXPECT_NEAR(got[n], x[n] / peak, 1e-6) << n;
      EXPECT_EQ(got_mask[n], mask[n]) << n;
    }
  }
  // Guards the replay itself: with this seed both optional steps must be taken at least once and
  // skipped at least once, or one path would go unchecked. Another seed or count may need a new
  // look here.
  EXPECT_GT(toned, 0);
  EXPECT_LT(toned, kCount);
  EXPECT_GT(spiked, 0);
  EXPECT_LT(spiked, kCount);
}

TEST(AdvancedNoiseDataset, IndexedAccessAndRange) {
  AdvancedNoiseDataset ds(7, 1024, 44100.0, 1);
  auto [x, label, mask] = ds.get(5);
  EXPECT_EQ(x.sizes(), (std::vector<std::int64_t>{1, 1024}));
  EXPECT_EQ(label.sizes(), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(mask.sizes(), (std::vector<std::int64_t>{1, 1024}));
  EXPECT_TRUE(torch::equal(x, ds.data()[5]));
  EXPECT_TRUE(torch::equal(label, ds.labels()[5]));
  EXPECT_TRUE(torch::equal(mask, ds.spike_masks()[5]));
  EXPECT_EQ(label[0].item<float>(), 2.0f);
  EXPECT_EQ(label[1].item<float>(), -2.0f);

  // Through the framework's batch interface as well.
  auto batch = ds.get_batch(std::vector<std::size_t>{0, 6});
  ASSERT_EQ(batch.size(), 2u);
  // Entry 1 of the batch is example 6, the last valid index, not example 1.
  EXPECT_TRUE(torch::equal(std::get<0>(batch[1]), ds.data()[6]));

  // 7 is the first index past the end. The largest size_t would turn into -1 as a signed index,
  // which LibTorch reads as the last row, so the range has to be checked, and the message printed,
  // as unsigned.
  for (std::size_t bad : {std::size_t{7}, std::size_t{8}, std::numeric_limits<std::size_t>::max()}) {
    try {
      ds.get(bad);
      FAIL() << "index " << bad << " was accepted";
    } catch (const IndexError& e) {
      EXPECT_EQ(std::string(e.what()),
                "index " + std::to_string(bad) + " is out of bounds for dimension 0 with size 7");
    }
  }
}

TEST(AdvancedNoiseDataset, SeedFixesTheWholeSet) {
  AdvancedNoiseDataset a(12, 64, 44100.0, 77), b(12, 64, 44100.0, 77), c(12, 64, 44100.0, 78);
  EXPECT_TRUE(torch::equal(a.data(), b.data()));
  EXPECT_TRUE(torch::equal(a.spike_masks(), b.spike_masks()));
  // Labels follow from the index alone, so they agree even between different seeds.
  EXPECT_TRUE(torch::equal(a.labels(), c.labels()));
  EXPECT_FALSE(torch::equal(a.data(), c.data()));
  AdvancedNoiseDataset u(3, 64);  // unseeded
  // Without a seed the values cannot be predicted, but normalisation must still bring the peak to
  // 1.
  EXPECT_EQ(peak_of(u.data().data_ptr<float>(), 3 * 64), 1.0f);
}

TEST(AdvancedNoiseDataset, RefusesUnsupportedParameters) {
  struct Case {
    const char* name;
    std::int64_t num_samples, length;
    double fs;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each case breaks one rule and keeps to the others, so the message shows which check fired. In
  // the last, both numbers are valid alone but their product is about 2^71, beyond a signed 64-bit
  // integer.
  const Case cases[] = {
      {"no examples", 0, 1024, 44100.0, "num_samples must be at least 1, got 0"},
      {"negative count", -3, 1024, 44100.0, "num_samples must be at least 1, got -3"},
      {"odd length", 4, 1023, 44100.0, "length must be an even number of at least 2 samples, got 1023"},
      {"length 1", 4, 1, 44100.0, "length must be an even number of at least 2 samples, got 1"},
      {"length 0", 4, 0, 44100.0, "length must be an even number of at least 2 samples, got 0"},
      {"negative length", 4, -2, 44100.0, "length must be an even number of at least 2 samples, got -2"},
      {"zero rate", 4, 64, 0.0, "fs must be a finite sampling rate above 0 Hz, got 0.0"},
      {"negative rate", 4, 64, -8000.0, "fs must be a finite sampling rate above 0 Hz, got -8000.0"},
      {"NaN rate", 4, 64, nan, "fs must be a finite sampling rate above 0 Hz, got nan"},
      {"infinite rate", 4, 64, inf, "fs must be a finite sampling rate above 0 Hz, got inf"},
      {"too large", std::numeric_limits<std::int64_t>::max() / 4, 1024, 44100.0,
       "num_samples x length is too large: 2305843009213693951 x 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      AdvancedNoiseDataset ds(c.num_samples, c.length, c.fs, 1);
      // ADD_FAILURE records the failure and carries on, where FAIL would leave the test and skip
      // the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The smallest supported set.
  AdvancedNoiseDataset tiny(1, 2, 44100.0, 1);
  EXPECT_EQ(peak_of(tiny.data().data_ptr<float>(), 2), 1.0f);
}

// ---------------------------------------------------------------------------
// The network

TEST(UNetMTLNet, LayersInCreationOrderWithTheirParameters) {
  UNetMTLNet net;
  const auto& ref = reference()["network"];
  const auto children = net.named_children();
  ASSERT_EQ(children.size(), ref["layers"].size());
  std::size_t i = 0;
  // Layers are compared by position as well as by name, because the order of creation decides
  // which random draws initialise which layer.
  for (const auto& layer : ref["layers"]) {
    EXPECT_EQ(children[i].key(), layer["name"].get<std::string>()) << i;
    EXPECT_EQ(children[i].value()->named_parameters().size(), layer["parameters"].size()) << i;
    ++i;
  }
  const auto params = net.named_parameters();
  ASSERT_EQ(params.size(), ref["parameters"].size());
  std::int64_t total = 0;
  i = 0;
  for (const auto& p : ref["parameters"]) {
    SCOPED_TRACE(p["name"].get<std::string>());
    EXPECT_EQ(params[i].key(), p["name"].get<std::string>());
    EXPECT_EQ(params[i].value().sizes().vec(), p["shape"].get<std::vector<std::int64_t>>());
    EXPECT_EQ(params[i].value().scalar_type(), torch::kFloat32);
    total += params[i].value().numel();
    ++i;
  }
  EXPECT_EQ(total, 68773);
  EXPECT_EQ(total, ref["total"].get<std::int64_t>());

  // Per layer: conv1 64, conv2 1,568, fc_type 49,155, fc_slope 16,385, up 1,552, conv3 49.
  const std::pair<const char*, std::int64_t> counts[] = {{"conv1", 64},      {"conv2", 1568}, {"fc_type", 49155},
                                                         {"fc_slope", 16385}, {"up", 1552},    {"conv3", 49}};
  // The two linear layers show the fixed input size: 3 * 16384 weights + 3 biases = 49,155, and
  // 16384 + 1 = 16,385. The six counts add up to the 68,773 checked above.
  for (const auto& [name, count] : counts) {
    std::int64_t n = 0;
    for (const auto& p : net.named_children()[name]->parameters()) n += p.numel();
    EXPECT_EQ(n, count) << name;
  }
}

TEST(UNetMTLNet, ForwardShapesAndMaskRange) {
  // Seeding comes before construction, so that both the initial weights and the random input
  // repeat from run to run.
  torch::manual_seed(5);
  UNetMTLNet net;
  const auto x = torch::randn({8, 1, 1024}) * 3.0;
  const auto [type_scores, slope, mask] = net.forward(x);
  EXPECT_EQ(type_scores.sizes(), (std::vector<std::int64_t>{8, 3}));
  EXPECT_EQ(slope.sizes(), (std::vector<std::int64_t>{8, 1}));
  EXPECT_EQ(mask.sizes(), (std::vector<std::int64_t>{8, 1, 1024}));
  EXPECT_GE(mask.min().item<float>(), 0.0f);
  EXPECT_LE(mask.max().item<float>(), 1.0f);
  // Raw scores: not normalised to probabilities.
  EXPECT_GT((type_scores.sum(1) - 1.0).abs().max().item<float>(), 1e-3f);

  // The examples of a data set go straight in.
  AdvancedNoiseDataset ds(2, 1024, 44100.0, 3);
  EXPECT_EQ(std::get<2>(net.forward(ds.data())).sizes(), (std::vector<std::int64_t>{2, 1, 1024}));

  // Another length fails in fc_type with the framework's shape error.
  EXPECT_THROW(net.forward(torch::zeros({1, 1, 512})), c10::Error);
}

TEST(UNetMTLNet, SeededOutputsMatchPyTorch) {
  const auto& ref = reference()["network"];
  const auto batch = ref["batch"].get<std::int64_t>();
  const auto length = ref["length"].get<std::int64_t>();
  // The fixture's input: x[b, 0, n] = (((7 n + 13 b) mod 17) - 8) / 8.
  auto x = torch::empty({batch, 1, length});
  float* px = x.data_ptr<float>();
  // For b = 0 the values start -1, -0.125, 0.75. All are multiples of 1/8 between -1 and 1, which
  // float32 holds exactly, so both sides start from identical input.
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t n = 0; n < length; ++n)
      px[b * length + n] = static_cast<float>(((7 * n + 13 * b) % 17) - 8) / 8.0f;

  for (const auto& s : ref["seeded"]) {
    SCOPED_TRACE("seed " + std::to_string(s["seed"].get<int>()));
    // The seed is set immediately before the network is built; any draw from the global generator
    // in between would change the weights.
    torch::manual_seed(s["seed"].get<std::uint64_t>());
    UNetMTLNet net;
    const auto sums = as_doubles(s["parameter_sums"]);
    const auto params = net.parameters();
    ASSERT_EQ(params.size(), sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
      // Checking the weights before the outputs separates a fault in initialisation from one in
      // the forward pass. Summing in float64 keeps rounding out of the sum, and the 1.0 gives sums
      // near zero a usable tolerance.
      EXPECT_NEAR(params[i].to(torch::kFloat64).sum().item<double>(), sums[i], 1e-9 * (1.0 + std::abs(sums[i]))) << i;
    }
    torch::NoGradGuard no_grad;
    const auto [type_scores, slope, mask] = net.forward(x);
    const std::pair<const torch::Tensor*, const char*> outputs[] = {
        {&type_scores, "type_scores"}, {&slope, "slope"}, {&mask, "mask"}};
    for (const auto& [t, key] : outputs) {
      SCOPED_TRACE(key);
      const auto want = as_doubles(s[key]);
      // contiguous() puts the elements in row-major order, so flat index i matches the fixture's
      // list. `got` must outlive `g`, which points into its memory.
      const auto got = t->contiguous();
      ASSERT_EQ(static_cast<std::size_t>(got.numel()), want.size());
      const float* g = got.data_ptr<float>();
      const double tol = 1e-5 * max_abs(want);
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(g[i], want[i], tol) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Initialisation

TEST(Initialise, MakesTheModelsFolderAndHoldsLibTorchToOneThread) {
  UNetMTLNet net;  // initialises the unit
  EXPECT_TRUE(fs::is_directory("models"));
  // The relative path is resolved in the temporary folder set up by WorkingFolder, so a `models`
  // folder elsewhere cannot affect the result.
  EXPECT_TRUE(fs::is_empty("models"));
  // LibTorch accepts a setting of its inter-op thread count only once per process, so a repeated
  // call must not try to set it again.
  initialise();  // idempotent
  EXPECT_TRUE(fs::is_directory("models"));
  EXPECT_EQ(at::get_num_threads(), 1);
  EXPECT_EQ(at::get_num_interop_threads(), 1);
}

TEST(Initialise, ModelsFolderMaker) {
  testing::TempDir dir("models");
  detail::create_models_folder(dir.path());
  EXPECT_TRUE(fs::is_directory(dir.path() / "models"));
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // second call.
  std::ofstream(dir.path() / "models" / "kept.pt") << "x";
  detail::create_models_folder(dir.path());  // exists already: no error, contents kept
  EXPECT_TRUE(fs::exists(dir.path() / "models" / "kept.pt"));

  testing::TempDir blocked("models-blocked");
  // A plain file already holds the name, so the folder cannot be made and the error must reach the
  // caller.
  std::ofstream(blocked.path() / "models") << "not a folder";
  EXPECT_THROW(detail::create_models_folder(blocked.path()), OSError);
  // Below a missing parent, the parents are made too.
  detail::create_models_folder(blocked.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(blocked.path() / "a" / "b" / "models"));
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::train
