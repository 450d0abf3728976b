#pragma once
// The frame-by-frame linking of peak frequencies into tracks that both peak
// trackers of the analyzer share. Tracks never end; each track, in opening
// order, looks for exactly one peak per frame (its nearest), takes it when it
// is within the jump limit and still free, and the peaks left free open new
// tracks. Tracks are grouped by their last frequency, and the groups ordered
// by it, so that a frame only visits the groups within reach of its peaks:
// the result is the same as trying every track against every frame, at a
// cost that grows with the number of peaks rather than with frames times
// tracks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tonewell::ai_noise_analyzer::peak_linking {

// How a NaN frequency in a frame behaves.
enum class NanRule {
  // The nearest peak is the argmin of the distances over every peak of the
  // frame; a NaN distance is the minimum (the first NaN wins), so a frame
  // holding a NaN lets no track grow.
  kNanIsNearest,
  // Only peaks within the jump limit are candidates; a NaN never is one.
  kNanNeverChosen,
};

struct RawTrack {
  std::vector<double> freqs;
  std::vector<std::int64_t> frames;
};

// Every track opened, in opening order (one-point tracks included).
std::vector<RawTrack> link_peaks(const std::vector<std::vector<double>>& peaks_per_frame_hz,
                                 double max_jump_hz, NanRule rule);

// The frequencies of the same tracks as one list: those of track t are
// freqs[starts[t]] .. freqs[starts[t + 1] - 1], in frame order.
struct FlatTracks {
  std::vector<std::size_t> starts;  // one more than there are tracks
  std::vector<double> freqs;
};
FlatTracks link_peaks_flat(std::span<const std::span<const double>> peaks_per_frame_hz, double max_jump_hz,
                           NanRule rule);

// link_peaks_flat of the frames whose peaks are grid[p] for the places p of
// `peaks_per_frame` (all below grid.size(), else ValueError). A grid of
// ascending finite frequencies spares the ranking of the values.
FlatTracks link_grid_peaks_flat(std::span<const std::span<const std::uint32_t>> peaks_per_frame,
                                std::span<const double> grid, double max_jump_hz, NanRule rule);

}  // namespace tonewell::ai_noise_analyzer::peak_linking
