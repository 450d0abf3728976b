/*
 * Turns the raw tracks of the shared peak linker into summarised ones and exports them as records.
 * simple_track leaves all linking decisions to link_peaks and afterwards drops the short tracks,
 * so a short track has still claimed its peaks.
 */
#include "tonewell/ai_noise_analyzer/track.h"

#include <utility>

#include "tonewell/ai_noise_analyzer/peak_linking.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::ai_noise_analyzer::track {

std::vector<Track> simple_track(const std::vector<std::vector<double>>& peaks_per_frame_hz, double max_jump_hz,
                                std::int64_t min_length) {
  std::vector<peak_linking::RawTrack> raw =
      peak_linking::link_peaks(peaks_per_frame_hz, max_jump_hz, peak_linking::NanRule::kNanNeverChosen);
  std::vector<Track> out;
  for (auto& r : raw) {
    const auto n = static_cast<std::int64_t>(r.freqs.size());
    if (n < min_length) continue;
    Track t;
    // The mean must be taken before the moves below, which hand the frequencies over to t.
    t.mean_freq = dsp::mean(r.freqs);
    t.len = n;
    t.freqs = std::move(r.freqs);
    t.frames = std::move(r.frames);
    out.push_back(std::move(t));
  }
  return out;
}

Value to_record(const std::vector<Track>& tracks) {
  Value out = Value::array();
  for (const Track& t : tracks) {
    Value m = Value::object();
    m["freqs"] = t.freqs;
    m["frames"] = t.frames;
    m["mean_freq"] = t.mean_freq;
    m["len"] = t.len;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tonewell::ai_noise_analyzer::track
