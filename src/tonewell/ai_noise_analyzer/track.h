#pragma once
// Stand-alone greedy peak tracker: links per-frame peak frequencies into
// tracks that follow a tone while each step stays within a jump limit.
#include <cstdint>
#include <vector>

#include "tonewell/core/value.h"

namespace tonewell::ai_noise_analyzer::track {

struct Track {
  std::vector<double> freqs;         // Hz, frame order, as given
  std::vector<std::int64_t> frames;  // frame positions, strictly ascending
  double mean_freq = 0.0;
  std::int64_t len = 0;
};

// Tracks never end; in each frame every track, in opening order, takes the
// nearest peak within `max_jump_hz` (inclusive; the first of equal distances)
// when it is still free; no second choice; free peaks open new tracks. A NaN
// peak never joins a track. Returns the tracks of at least `min_length`
// points (every track for 1 or less) in opening order.
std::vector<Track> simple_track(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                double max_jump_hz = 5.0, std::int64_t min_length = 2);

// The track maps {freqs, frames, mean_freq, len}.
Value to_record(const std::vector<Track>& tracks);

}  // namespace tonewell::ai_noise_analyzer::track
