// The short-time detector gives the same results, to the last bit, whether
// it holds the magnitude matrix whole or as a rank store, including when the
// store's pilot misleads it and it has to compute frames again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/dsp/rank_store.h"

namespace tonewell::ai_noise_analyzer::infer {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct Signal {
  const char* name;
  std::vector<float> x;
};

// Seven signals of 5 s at 8 kHz. They share one generator, so the order of the make calls fixes
// the noise in each: a noisy signal added or moved changes the noisy ones after it.
std::vector<Signal> signals() {
  const double fs = 8000.0;
  const std::size_t n = 40000;
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<Signal> out;
  auto make = [&](const char* name, auto sample) {
    Signal s{name, std::vector<float>(n)};
    for (std::size_t i = 0; i < n; ++i) s.x[i] = static_cast<float>(sample(i, static_cast<double>(i) / fs));
    out.push_back(std::move(s));
  };
  make("hum and harmonics in noise", [&](std::size_t, double t) {
    return 0.05 * g(rng) + 0.3 * std::sin(2 * kPi * 50 * t) + 0.1 * std::sin(2 * kPi * 150 * t) +
           0.05 * std::sin(2 * kPi * 1234.5 * t);
  });
  // The level steps by a factor of 10, which is 20 dB, at sample 20000. The tone is on for 3000
  // samples and off for 6000: samples 0 to 2999, then 9000 to 11999, and so on.
  make("noise 20 dB louder halfway, tone in bursts", [&](std::size_t i, double t) {
    const double level = i < n / 2 ? 0.01 : 0.1;
    const bool burst = (i / 3000) % 3 == 0;
    return level * g(rng) + (burst ? 0.2 * std::sin(2 * kPi * 700 * t) : 0.0);
  });
  // Every magnitude is equal here, so a rank has nothing but ties to pick from.
  make("silence", [&](std::size_t, double) { return 0.0; });
  make("a steady sine alone", [&](std::size_t, double t) { return std::sin(2 * kPi * 440 * t); });
  make("clipped square wave", [&](std::size_t, double t) { return std::sin(2 * kPi * 97 * t) > 0 ? 1.0 : -1.0; });
  make("one infinite sample", [&](std::size_t i, double t) {
    return i == 20000 ? std::numeric_limits<double>::infinity() : 0.05 * g(rng) + std::sin(2 * kPi * 60 * t);
  });
  make("one NaN sample", [&](std::size_t i, double) {
    return i == 30011 ? std::numeric_limits<double>::quiet_NaN() : 0.05 * g(rng);
  });
  return out;
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // NaN never equals itself, so a pair of NaNs counts as a match; a NaN on one side only still
    // fails below.
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    ASSERT_EQ(a[i], b[i]) << what << " [" << i << "]";
  }
}

TEST(StftHolding, StoreAndMatrixGiveTheSameResults) {
  struct Setting {
    const char* name;
    dsp::RankStoreOptions options;
  };
  const Setting settings[] = {
      {"defaults", {}},
      {"no band and no room (every middle computed again)", {8, 0.0, 0.0, 0}},
      {"pilot of every frame", {1, 4.5, 1.25, 32}},
  };
  // Each compact run gets a pointer to this counter. If it were still zero at the end, the equal
  // results would say nothing about the path that computes frames again.
  std::size_t recomputed = 0;
  for (const Signal& s : signals()) {
    for (const std::size_t nperseg : {std::size_t{256}, std::size_t{1024}}) {
      // Three quarters overlap: 256 gives 192 and a hop of 64, 1024 gives 768 and a hop of 256.
      const std::size_t noverlap = nperseg * 3 / 4;
      detail::StftHolding whole;
      // No matrix gets to this cell count, so the reference run keeps it whole; the threshold of 0
      // below sends every matrix to the store.
      whole.compact_from_cells = std::numeric_limits<std::size_t>::max();
      const StftTonals want = detail::detect_tonals_stft_impl(s.x, 8000.0, nperseg, noverlap, 8.0, 0.3, 4, false, whole);
      for (const Setting& set : settings) {
        detail::StftHolding compact;
        compact.compact_from_cells = 0;
        compact.store = set.options;
        compact.recomputed_cells = &recomputed;
        const StftTonals got =
            detail::detect_tonals_stft_impl(s.x, 8000.0, nperseg, noverlap, 8.0, 0.3, 4, false, compact);
        const std::string where = std::string(s.name) + ", nperseg " + std::to_string(nperseg) + ", " + set.name;
        expect_same_bits(got.floor_db, want.floor_db, where + ": floor");
        expect_same_bits(got.sub_floor_db, want.sub_floor_db, where + ": sub-band floor");
        EXPECT_EQ(got.detected.dump(), want.detected.dump()) << where;
        EXPECT_EQ(got.harmonics.dump(), want.harmonics.dump()) << where;
        EXPECT_EQ(got.frame_peaks_hz, want.frame_peaks_hz) << where;
        EXPECT_EQ(got.f, want.f) << where;
        EXPECT_EQ(got.t, want.t) << where;
        EXPECT_EQ(got.tracks.size(), want.tracks.size()) << where;
        // The compact form leaves no matrix in the result, which also shows that the store was
        // really used.
        EXPECT_TRUE(got.mag_db.empty()) << where;
      }
    }
  }
  EXPECT_GT(recomputed, 0u);
}

// The detector's refusals do not depend on how it would hold the matrix.
// The analysis' form (per-frame peaks straight into a record value, tracks
// only as far as the bandwidths need them) gives the same record values.
TEST(StftHolding, RecordFormGivesTheSameResults) {
  for (const Signal& s : signals()) {
    // The samples stay the same and only the stated rate changes, so at 500 Hz each tone lies 16
    // times lower: the 50 Hz hum counts as 3.125 Hz.
    for (const double fs : {8000.0, 500.0}) {
      for (const std::size_t nperseg : {std::size_t{256}, std::size_t{1024}}) {
        for (const std::size_t compact_from : {std::size_t{0}, std::numeric_limits<std::size_t>::max()}) {
          const std::size_t noverlap = nperseg * 3 / 4;
          detail::StftHolding holding;
          holding.compact_from_cells = compact_from;
          // Both runs share one holding and differ only in the record pointer, so a difference can
          // come only from the record form.
          const StftTonals want =
              detail::detect_tonals_stft_impl(s.x, fs, nperseg, noverlap, 8.0, 0.3, 4, false, holding);
          detail::StftForRecord record;
          const StftTonals got =
              detail::detect_tonals_stft_impl(s.x, fs, nperseg, noverlap, 8.0, 0.3, 4, false, holding, &record);
          const std::string where = std::string(s.name) + ", fs " + std::to_string(fs) + ", nperseg " +
                                    std::to_string(nperseg) + (compact_from ? ", whole" : ", store");
          EXPECT_EQ(got.detected.dump(), want.detected.dump()) << where;
          EXPECT_EQ(got.harmonics.dump(), want.harmonics.dump()) << where;
          EXPECT_EQ(record.frame_peaks_hz.dump(), to_serializable(want.frame_peaks_hz).dump()) << where;
          // A frame without peaks still has its entry, so positions in the record remain frame
          // numbers.
          EXPECT_EQ(record.frame_peaks_hz.size(), want.n_frames) << where;
          EXPECT_TRUE(got.frame_peaks_hz.empty()) << where;
          EXPECT_TRUE(got.tracks.empty()) << where;
          expect_same_bits(got.floor_db, want.floor_db, where + ": floor");
        }
      }
    }
  }
}

// Three refusals on 1000 samples: a segment of 2048 is longer than the signal, an overlap of 256
// equals its segment and leaves a hop of zero, and a rate of 0 comes with an otherwise valid 256
// and 192.
TEST(StftHolding, CompactFormRefusesAsTheWholeOne) {
  detail::StftHolding compact;
  compact.compact_from_cells = 0;
  const std::vector<float> x(1000, 0.5f);
  EXPECT_THROW(detail::detect_tonals_stft_impl(x, 1000.0, 2048, 1024, 8.0, 0.3, 4, false, compact), ValueError);
  EXPECT_THROW(detail::detect_tonals_stft_impl(x, 1000.0, 256, 256, 8.0, 0.3, 4, false, compact), ValueError);
  EXPECT_THROW(detail::detect_tonals_stft_impl(x, 0.0, 256, 192, 8.0, 0.3, 4, false, compact), ZeroDivisionError);
}

// The whole record, from a minute at 48 kHz (long enough for the rank store),
// is the same text at every vector level the processor has.
TEST(StftHolding, RecordIsTheSameAtEveryVectorLevel) {
  const double fs = 48000.0;
  const std::size_t n = 60 * 48000;
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / fs;
    x[i] = static_cast<float>(0.02 * g(rng) + 0.2 * std::sin(2 * kPi * 60 * t) + 0.05 * std::sin(2 * kPi * 180 * t) +
                              0.01 * std::sin(2 * kPi * 7321.5 * t));
  }
  for (std::size_t i = n / 3; i < n / 3 + 20000; ++i) x[i] = 0.0f;  // a dropout
  x[n / 2] = 4.0f;                                                   // a spike
  // Filled by the first pass of the loop, so sse2 has to stay first in the list; the other levels
  // are compared with it.
  std::string sse2_text;
  for (const core::SimdLevel level : {core::SimdLevel::sse2, core::SimdLevel::avx2, core::SimdLevel::avx512}) {
    // The cap lasts for one pass. It can only lower the level, so on a processor without AVX-512
    // simd_level() stays below the level asked for and the pass is skipped.
    const core::ScopedSimdCap cap(level);
    if (core::simd_level() != level) continue;  // the processor lacks this form
    const std::string text = core::to_json_text(analyze_noise(x, fs));
    if (level == core::SimdLevel::sse2) {
      ASSERT_GT(text.size(), 1000u);
      sse2_text = text;
    } else {
      // Compared as a bool, so a failure prints the level and not two whole records.
      EXPECT_TRUE(text == sse2_text) << "level " << static_cast<int>(level);
    }
  }
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::infer
