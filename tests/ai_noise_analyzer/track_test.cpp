/*
 * Checks simple_track, which joins per-frame peak frequencies into tracks, in two ways: against
 * cases written out by hand and against naive_track, a plain version that tries every track with
 * every peak. Older tracks choose first, each looks only at its nearest peak within the jump, and
 * a peak left over starts a new track. same_tracks compares the two results on random and extreme
 * inputs; the mean and length are checked only in the hand-written cases, since naive_track does
 * not fill them in.
 */
#include "tonewell/ai_noise_analyzer/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tonewell::ai_noise_analyzer::track {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Frames = std::vector<std::vector<double>>;

// Every track tried against every frame, as the tracker is defined.
std::vector<Track> naive_track(const Frames& frames, double max_jump, std::int64_t min_length) {
  std::vector<Track> tracks;
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    const auto& peaks = frames[fi];
    // An empty frame does not end a track: a peak several frames later may still join it.
    if (peaks.empty()) continue;
    const auto idx = static_cast<std::int64_t>(fi);
    if (tracks.empty()) {
      for (double p : peaks) tracks.push_back(Track{{p}, {idx}});
      continue;
    }
    std::vector<bool> free(peaks.size(), true);
    for (auto& t : tracks) {
      const double last = t.freqs.back();
      int best = -1;
      double bd = 0.0;
      for (std::size_t i = 0; i < peaks.size(); ++i) {
        const double d = std::abs(peaks[i] - last);
        // The strict d < bd keeps the first of two equal distances: from 1000, peaks 997 and 1003
        // are both 3 away and 997 wins. A NaN distance fails d <= max_jump, so NaN is never
        // chosen.
        if (d <= max_jump && (best < 0 || d < bd)) {
          best = static_cast<int>(i);
          bd = d;
        }
      }
      // The nearest peak is picked before asking whether it is free, so a track whose choice is
      // taken gets nothing in this frame. With last values 1000 and 1002 and peaks 1001 and 1004,
      // the first takes 1001; the second also wants 1001 and stays as it is, and 1004 starts a
      // track.
      if (best >= 0 && free[static_cast<std::size_t>(best)]) {
        t.freqs.push_back(peaks[static_cast<std::size_t>(best)]);
        t.frames.push_back(idx);
        free[static_cast<std::size_t>(best)] = false;
      }
    }
    // New tracks are added after the loop over tracks, because growing the vector inside it would
    // invalidate the iteration.
    for (std::size_t i = 0; i < peaks.size(); ++i)
      if (free[i]) tracks.push_back(Track{{peaks[i]}, {idx}});
  }
  std::vector<Track> out;
  for (auto& t : tracks)
    if (static_cast<std::int64_t>(t.freqs.size()) >= min_length) out.push_back(t);
  return out;
}

bool same_tracks(const std::vector<Track>& a, const std::vector<Track>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].frames != b[i].frames || a[i].freqs.size() != b[i].freqs.size()) return false;
    for (std::size_t j = 0; j < a[i].freqs.size(); ++j) {
      const double x = a[i].freqs[j], y = b[i].freqs[j];
      if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
  }
  return true;
}

TEST(StandaloneTrack, DefinedCases) {
  struct Case {
    const char* what;
    Frames frames;
    double jump;
    std::int64_t min_length;
    std::vector<std::vector<double>> want;
  };
  const Case cases[] = {
      {"empty", {}, 5.0, 2, {}},
      {"only empty frames", {{}, {}}, 5.0, 2, {}},
      {"inclusive jump", {{1000.0}, {1005.0}}, 5.0, 2, {{1000.0, 1005.0}}},
      {"beyond jump", {{1000.0}, {1005.5}}, 5.0, 1, {{1000.0}, {1005.5}}},
      {"equal distances: first in frame order", {{1000.0}, {997.0, 1003.0}}, 5.0, 2, {{1000.0, 997.0}}},
      {"older track first", {{1000.0, 1003.0}, {1002.0}}, 5.0, 2, {{1000.0, 1002.0}}},
      {"no second choice", {{1000.0, 1002.0}, {1001.0, 1004.0}, {1001.0, 1004.0}}, 5.0, 2,
       {{1000.0, 1001.0, 1001.0}, {1004.0, 1004.0}}},
      {"min_length 1 keeps one-point tracks", {{500.0}, {900.0}}, 5.0, 1, {{500.0}, {900.0}}},
      {"min_length 0 keeps every track", {{500.0}, {900.0}}, 5.0, 0, {{500.0}, {900.0}}},
      {"min_length 3 drops two-point tracks", {{500.0, 800.0}, {501.0, 801.0}, {502.0}}, 5.0, 3,
       {{500.0, 501.0, 502.0}}},
      {"NaN never joins and never blocks", {{1000.0}, {kNaN, 1001.0}, {1002.0}}, 5.0, 1,
       {{1000.0, 1001.0, 1002.0}, {kNaN}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = simple_track(c.frames, c.jump, c.min_length);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].freqs.size(), c.want[i].size());
      for (std::size_t j = 0; j < c.want[i].size(); ++j) {
        if (std::isnan(c.want[i][j])) EXPECT_TRUE(std::isnan(got[i].freqs[j]));
        else EXPECT_EQ(got[i].freqs[j], c.want[i][j]);
      }
      EXPECT_EQ(got[i].len, static_cast<std::int64_t>(c.want[i].size()));
    }
  }
  // Three empty frames lie between 501 and 499; 499 is only 2 away and joins, and the mean is (500
  // + 501 + 499) / 3 = 500.
  const auto skip = simple_track({{500.0}, {501.0}, {}, {}, {}, {499.0}});
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].frames, (std::vector<std::int64_t>{0, 1, 5}));
  EXPECT_EQ(skip[0].len, 3);
  EXPECT_DOUBLE_EQ(skip[0].mean_freq, 500.0);
  const auto one = simple_track({{123.25}}, 5.0, 1);
  EXPECT_EQ(one[0].mean_freq, 123.25);

  const Value rec = to_record(skip);
  std::vector<std::string> keys;
  for (auto it = rec[0].begin(); it != rec[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"freqs", "frames", "mean_freq", "len"}));
  EXPECT_TRUE(rec[0]["len"].is_number_integer());
}

TEST(StandaloneTrack, IndexedTrackerEqualsTryingEveryTrack) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const double jump = trial % 3 == 0 ? 5.0 : (trial % 3 == 1 ? 20.0 : 0.5);
    const std::int64_t min_length = trial % 4;
    std::uniform_int_distribution<int> count(0, trial % 2 ? 40 : 6);
    // Steps of 1 or 0.25 are exact in binary and make equal frequencies and equal distances
    // common, which is where the tie rules matter.
    const double grid = trial % 4 == 0 ? 1.0 : 0.25;
    std::uniform_int_distribution<int> cell(0, static_cast<int>(300 / grid));
    Frames frames(70);
    for (auto& f : frames) {
      const int k = count(rng);
      for (int i = 0; i < k; ++i) f.push_back(500.0 + cell(rng) * grid);
      if (trial % 5 == 4 && rng() % 5 == 0) f.insert(f.begin(), kNaN);
    }
    ASSERT_TRUE(same_tracks(simple_track(frames, jump, min_length), naive_track(frames, jump, min_length)))
        << "trial " << trial;
  }
  const Frames frames{{1.0, 50.0}, {2.0, 3000.0}, {kNaN, 9.0}, {7.0}};
  // An infinite jump accepts each finite distance, a NaN jump accepts none so every peak starts a
  // track, and 0 joins equal frequencies only.
  for (double jump : {std::numeric_limits<double>::infinity(), kNaN, 0.0})
    EXPECT_TRUE(same_tracks(simple_track(frames, jump, 1), naive_track(frames, jump, 1))) << jump;
}

}  // namespace
}  // namespace tonewell::ai_noise_analyzer::track
