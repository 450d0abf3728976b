/*
 * Checks the peak linker against a slow, plain model of its rules. Random frames from fixed seeds
 * go through both, and the resulting tracks are compared by frame numbers and by the bits of their
 * frequencies. The flat and grid forms are then held to the ordinary form, so their tests lean on
 * the ones before them. A last test pins small NaN and infinity cases by hand, independently of
 * the model.
 */
#include "tonewell/ai_noise_analyzer/peak_linking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/nearest.h"
#include "tonewell/core/error.h"

namespace tonewell::ai_noise_analyzer::peak_linking {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Frames = std::vector<std::vector<double>>;

// The linker as it is defined: every track, in opening order, against every
// peak of every frame.
std::vector<RawTrack> reference_link(const Frames& frames, double max_jump, NanRule rule) {
  std::vector<RawTrack> tracks;
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    const auto& peaks = frames[fi];
    // An empty frame ends no track, but it still uses up a frame number, because idx comes from
    // the position in the input and not from a count of the frames linked.
    if (peaks.empty()) continue;
    const auto idx = static_cast<std::int64_t>(fi);
    std::vector<bool> free(peaks.size(), true);
    // Fixed before the loop, so only tracks opened in earlier frames compete for this frame's
    // peaks.
    const std::size_t n_old = tracks.size();
    for (std::size_t t = 0; t < n_old; ++t) {
      // Tracks are never closed: the last frequency stays the point of comparison however many
      // frames ago it was added.
      const double last = tracks[t].freqs.back();
      std::size_t best = peaks.size();
      if (rule == NanRule::kNanIsNearest) {
        // argmin over all distances, a NaN distance being the minimum.
        const auto [nearest, bd] = testing::nearest_nan_first(peaks, last);
        // A NaN distance fails this comparison, as does any distance against a NaN limit, so best
        // becomes the "none" value and the track does not grow.
        best = bd <= max_jump ? nearest : peaks.size();
      } else {
        double bd = 0.0;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          const double d = std::abs(peaks[i] - last);
          // The test on best lets the first peak within the limit in, since bd means nothing until
          // then. The strict d < bd gives ties to the earlier peak: for a track ending at 10,
          // peaks 12 and 8 are both 2 away and 12 wins if it comes first. NaN distances fail d <=
          // max_jump and are passed over.
          if (d <= max_jump && (best == peaks.size() || d < bd)) {
            best = i;
            bd = d;
          }
        }
      }
      // The search above also looks at peaks already taken. A track whose nearest peak went to an
      // earlier track gets nothing in this frame; it does not fall back to its second choice.
      if (best < peaks.size() && free[best]) {
        tracks[t].freqs.push_back(peaks[best]);
        tracks[t].frames.push_back(idx);
        free[best] = false;
      }
    }
    // Runs after every older track has had its turn. Leftover peaks open tracks in their order
    // within the frame, which settles the opening order, and so the priority, in later frames.
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (free[i]) tracks.push_back(RawTrack{{peaks[i]}, {idx}});
  }
  return tracks;
}

// Bit for bit: -0.0 differs from 0.0, and NaNs must sit in the same places.
std::string difference(const std::vector<RawTrack>& got, const std::vector<RawTrack>& want) {
  std::ostringstream out;
  if (got.size() != want.size()) {
    out << got.size() << " tracks, want " << want.size();
    return out.str();
  }
  for (std::size_t t = 0; t < got.size(); ++t) {
    if (got[t].frames != want[t].frames) {
      out << "track " << t << ": other frames";
      return out.str();
    }
    if (got[t].freqs.size() != want[t].freqs.size() ||
        std::memcmp(got[t].freqs.data(), want[t].freqs.data(), got[t].freqs.size() * sizeof(double)) != 0) {
      out << "track " << t << ": other frequencies";
      return out.str();
    }
  }
  return {};
}

// One random frame set. The values come from a few styles that between
// them make ties, duplicates, signed zeros, rounding at large magnitudes and
// non-finite values common.
Frames random_frames(std::mt19937_64& rng, int style, int n_frames, int max_peaks) {
  std::uniform_int_distribution<int> count(0, max_peaks);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double grids[] = {1.0, 0.25, 5.859375, 20.0};
  const double grid = grids[rng() % 4];
  Frames frames(static_cast<std::size_t>(n_frames));
  for (auto& f : frames) {
    if (rng() % 6 == 0) continue;  // empty frame
    const int k = count(rng);
    for (int i = 0; i < k; ++i) {
      double v = 0.0;
      switch (style) {
        case 0:  // coarse grid: many equal distances and shared values
          v = 1000.0 + grid * static_cast<double>(rng() % 40);
          break;
        case 1:  // continuous, wide
          v = -500.0 + 3000.0 * unit(rng);
          break;
        case 2:  // large magnitudes, where abs(p - last) rounds
          v = 1e16 + 2.0 * static_cast<double>(rng() % 64) + (rng() % 2 ? 1e-3 : 0.0);
          break;
        default:  // mixed, with the special values
          switch (rng() % 10) {
            case 0: v = kNaN; break;
            case 1: v = rng() % 2 ? kInf : -kInf; break;
            case 2: v = rng() % 2 ? 0.0 : -0.0; break;
            case 3: v = f.empty() ? 1.0 : f[rng() % f.size()]; break;  // duplicate within the frame
            // The distance between the two signs of this value overflows to infinity, so only an
            // infinite limit can link them.
            case 4: v = std::numeric_limits<double>::max() * (rng() % 2 ? 1.0 : -1.0); break;
            // Subnormal values, or zero when the factor is 0.
            case 5: v = 1e-310 * static_cast<double>(rng() % 5); break;
            default: v = grid * static_cast<double>(rng() % 30) - 10.0; break;
          }
      }
      // Gives the other styles a rare NaN or infinity too, in about one value of 97. The special
      // values replace the drawn one, so the number of peaks stays the same.
      if (style != 3 && rng() % 97 == 0) v = rng() % 3 == 0 ? kNaN : (rng() % 2 ? kInf : -kInf);
      f.push_back(v);
    }
  }
  return frames;
}

TEST(PeakLinking, EqualsTheDefinitionOnRandomFrames) {
  // With the negative limits and the NaN one no distance passes, so each peak must open its own
  // track. With 0.0 and -0.0 only equal values link, and a peak of 0.0 equals one of -0.0.
  const double jumps[] = {0.0,  -0.0, 0.5, 1.0, 5.0, 20.0, 1e3, 1e300, std::numeric_limits<double>::max(),
                          -1.0, kInf, -kInf, kNaN};
  std::mt19937_64 rng(20240611);
  int checked = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const int style = trial % 4;
    const double jump = jumps[static_cast<std::size_t>(trial / 4) % std::size(jumps)];
    // 52 is 4 styles times 13 limits, so the rule changes only after each style has met each
    // limit. Trial 57, for example, has style 1, limit -0.0 (14 % 13 = 1) and the NaN-is-nearest
    // rule. Adding a limit means changing this number as well.
    const NanRule rule = (trial / 52) % 2 ? NanRule::kNanIsNearest : NanRule::kNanNeverChosen;
    const int n_frames = static_cast<int>(rng() % 25);
    const int max_peaks = trial % 3 == 0 ? 12 : 5;
    const Frames frames = random_frames(rng, style, n_frames, max_peaks);
    const std::string diff = difference(link_peaks(frames, jump, rule), reference_link(frames, jump, rule));
    ASSERT_TRUE(diff.empty()) << "trial " << trial << " style " << style << " jump " << jump << " rule "
                              << (rule == NanRule::kNanIsNearest ? "nan-nearest" : "nan-never") << ": "
                              << diff;
    ++checked;
  }
  EXPECT_EQ(checked, 3000);
}

// Long runs: many tracks sharing the index, frequencies drifting into and
// out of regions (so the index grows and drops empty places), and spreads
// far wider than the jump limit.
TEST(PeakLinking, EqualsTheDefinitionOnLongRuns) {
  struct Run {
    const char* what;
    double jump;
    double spread;  // Hz around the tones
    int n_tones;
    int n_noise;
  };
  const Run runs[] = {
      {"bin grid, steady tones", 20.0, 0.0, 8, 10},
      {"drifting tones", 5.0, 3.0, 12, 6},
      {"wide noise, small jumps", 0.5, 0.0, 3, 20},
      {"dense noise, wide jumps", 200.0, 40.0, 20, 15},
      {"many drifting tones, no noise", 20.0, 30.0, 150, 0},
  };
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    std::vector<double> tones;
    for (int i = 0; i < r.n_tones; ++i) tones.push_back(100.0 + 20000.0 * unit(rng));
    Frames frames(300);
    for (std::size_t m = 0; m < frames.size(); ++m) {
      auto& f = frames[m];
      for (double& t : tones) {
        // t is a reference, so the steps add up to a random walk over the 300 frames. One step is
        // at most half the spread: 15 Hz in the last run, against a limit of 20.
        t += r.spread * (unit(rng) - 0.5);
        // Each tone is missing from about one frame in five, so tracks have to carry on across
        // gaps. Without drift the tones are rounded to the bin grid, which makes exact repeats and
        // ties.
        if (rng() % 5) f.push_back(r.spread == 0.0 ? std::round(t / 5.859375) * 5.859375 : t);
      }
      for (int i = 0; i < r.n_noise; ++i) {
        const double v = 24000.0 * unit(rng);
        f.push_back(r.jump == 20.0 ? std::round(v / 5.859375) * 5.859375 : v);
      }
      if (m % 37 == 0) f.push_back(kNaN);
      std::sort(f.begin(), f.end(), [](double a, double b) { return a < b; });
      // Odd frames are shuffled, because the order of peaks decides ties and the order in which
      // tracks open.
      if (m % 2) std::shuffle(f.begin(), f.end(), rng);
    }
    for (NanRule rule : {NanRule::kNanNeverChosen, NanRule::kNanIsNearest}) {
      const std::string diff =
          difference(link_peaks(frames, r.jump, rule), reference_link(frames, r.jump, rule));
      EXPECT_TRUE(diff.empty()) << diff;
    }
  }
}

// The flat form holds the same tracks; the grid form, for the places of
// peaks in a grid of frequencies, those of the frequencies themselves, on
// grids of ascending values (ranked by place) and on others.
TEST(PeakLinking, FlatAndGridFormsHoldTheSameTracks) {
  auto same = [](const FlatTracks& flat, const std::vector<RawTrack>& raw) -> std::string {
    // Track t occupies freqs from starts[t] up to starts[t + 1], so starts needs one entry more
    // than there are tracks. This check also guards the indexing below.
    if (flat.starts.size() != raw.size() + 1) return "other track count";
    for (std::size_t t = 0; t < raw.size(); ++t) {
      const std::size_t n = flat.starts[t + 1] - flat.starts[t];
      if (n != raw[t].freqs.size() ||
          std::memcmp(flat.freqs.data() + flat.starts[t], raw[t].freqs.data(), n * sizeof(double)) != 0)
        return "track " + std::to_string(t) + " differs";
    }
    return flat.freqs.size() == flat.starts.back() ? "" : "spare frequencies";
  };
  auto spans = [](const auto& frames) {
    using T = typename std::decay_t<decltype(frames)>::value_type::value_type;
    // The spans only borrow the frames, which must outlive the call they are passed to.
    return std::vector<std::span<const T>>(frames.begin(), frames.end());
  };
  std::mt19937_64 rng(5);
  const double jumps[] = {0.0, 1.0, 5.0, 20.0, 300.0, -1.0, kInf, kNaN};
  for (int trial = 0; trial < 400; ++trial) {
    const double jump = jumps[static_cast<std::size_t>(trial) % std::size(jumps)];
    const NanRule rule = (trial / 8) % 2 ? NanRule::kNanIsNearest : NanRule::kNanNeverChosen;
    const Frames frames = random_frames(rng, trial % 4, static_cast<int>(rng() % 25), 8);
    const std::string diff = same(link_peaks_flat(spans(frames), jump, rule), link_peaks(frames, jump, rule));
    ASSERT_TRUE(diff.empty()) << "trial " << trial << ": " << diff;
  }
  struct Grid {
    const char* what;
    std::vector<double> values;
  };
  std::vector<Grid> grids = {{"bins of 5.859375 Hz", {}}, {"uneven ascending", {}}, {"equal values", {}},
                             {"descending", {}},          {"with NaN and infinities", {}}};
  for (int k = 0; k < 60; ++k) {
    grids[0].values.push_back(5.859375 * k);
    grids[1].values.push_back(k * k * 0.37 - 3.0);
    // Three neighbouring places share each value (0, 0, 0, 4, 4, 4), so different places can lie
    // at distance zero.
    grids[2].values.push_back(std::floor(k / 3.0) * 4.0);
    grids[3].values.push_back(600.0 - 7.0 * k);
    grids[4].values.push_back(k % 17 == 5 ? kNaN : (k % 23 == 7 ? kInf : 2.5 * k));
  }
  // Place 0 held 0.0; the negative sign must survive into the tracks, since the comparison is by
  // bits.
  grids[4].values[0] = -0.0;
  for (const Grid& g : grids) {
    for (int trial = 0; trial < 80; ++trial) {
      const double jump = jumps[static_cast<std::size_t>(trial) % std::size(jumps)];
      const NanRule rule = (trial / 8) % 2 ? NanRule::kNanIsNearest : NanRule::kNanNeverChosen;
      std::vector<std::vector<std::uint32_t>> places(rng() % 30);
      Frames frames(places.size());
      for (std::size_t m = 0; m < places.size(); ++m) {
        const std::size_t n = rng() % 9;
        for (std::size_t i = 0; i < n; ++i) places[m].push_back(static_cast<std::uint32_t>(rng() % g.values.size()));
        if (trial % 2) std::sort(places[m].begin(), places[m].end());
        // Filled after the sort, so both forms see the peaks in the same order.
        for (const std::uint32_t p : places[m]) frames[m].push_back(g.values[p]);
      }
      const std::string diff =
          same(link_grid_peaks_flat(spans(places), g.values, jump, rule), link_peaks(frames, jump, rule));
      ASSERT_TRUE(diff.empty()) << g.what << ", trial " << trial << ": " << diff;
    }
  }
  // Place 3 is one past the end of the three-value grid below, the smallest place that must be
  // refused.
  const std::vector<std::vector<std::uint32_t>> outside{{0, 3}};
  EXPECT_THROW(link_grid_peaks_flat(spans(outside), std::vector<double>{1.0, 2.0, 3.0}, 5.0, NanRule::kNanIsNearest),
               ValueError);
}

TEST(PeakLinking, NanAndInfiniteRules) {
  // A NaN in a frame: nearest for every track (nothing grows), or never chosen.
  const Frames frames{{1000.0, 2000.0}, {kNaN, 1001.0, 2001.0}, {1002.0}};
  const auto nearest = link_peaks(frames, 5.0, NanRule::kNanIsNearest);
  // The two tracks of the first frame choose the NaN and stay as they are, so all three peaks of
  // the second frame open tracks. In the third, 1002 is 2 away from track 0 and 1 away from track
  // 3, yet track 0 takes it because it is older.
  ASSERT_EQ(nearest.size(), 5u);
  EXPECT_EQ(nearest[0].freqs, (std::vector<double>{1000.0, 1002.0}));
  EXPECT_EQ(nearest[3].freqs, (std::vector<double>{1001.0}));
  const auto never = link_peaks(frames, 5.0, NanRule::kNanNeverChosen);
  ASSERT_EQ(never.size(), 3u);
  EXPECT_EQ(never[0].freqs, (std::vector<double>{1000.0, 1001.0, 1002.0}));
  EXPECT_EQ(never[1].freqs, (std::vector<double>{2000.0, 2001.0}));
  EXPECT_TRUE(std::isnan(never[2].freqs[0]));
  // An infinite peak is infinitely far from every finite one, and NaN away
  // from another infinity: it joins no track under a finite limit, but an
  // infinite limit lets a track ending there take a finite peak.
  const Frames infinite{{kInf, 3.0}, {kInf, 4.0}};
  const auto finite_limit = link_peaks(infinite, 5.0, NanRule::kNanNeverChosen);
  ASSERT_EQ(finite_limit.size(), 3u);
  EXPECT_EQ(finite_limit[0].freqs, (std::vector<double>{kInf}));
  EXPECT_EQ(finite_limit[1].freqs, (std::vector<double>{3.0, 4.0}));
  const auto infinite_limit = link_peaks(infinite, kInf, NanRule::kNanNeverChosen);
  ASSERT_EQ(infinite_limit.size(), 3u);
  EXPECT_EQ(infinite_limit[0].freqs, (std::vector<double>{kInf, 4.0}));
  // Its nearest peak, 4, has already gone to track 0. The infinite peak is still free and within
  // the limit, but it is not a second choice, so it opens the third track.
  EXPECT_EQ(infinite_limit[1].freqs, (std::vector<double>{3.0}));
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::peak_linking
