#include "tonewell/filter_designer/auto_design.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "tonewell/core/error.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/filter_designer/records.h"

namespace tonewell::filter_designer::auto_design {

namespace {

using core::find;
using core::get_or;
using core::get_set_or;
using core::has_key;
using core::is_present_not_none;
using core::is_set;
using core::is_truthy;
using core::empty_map;
using core::empty_list;
using core::describe;
using core::require_map;
using core::require_list;
using core::to_double_named;
using core::to_int_named;
using core::none_value;

// `m[key]` when set, as a map (an empty map when not set).
const Value& map_if_set(const Value& m, std::string_view key, std::string_view what) {
  return require_map(get_set_or(m, key, empty_map()), what);
}
// `m[key]` when set, as a list (an empty list when not set).
const Value& list_if_set(const Value& m, std::string_view key, std::string_view what) {
  return require_list(get_set_or(m, key, empty_list()), what);
}

std::string item_name(std::string_view list, std::size_t i, std::string_view key) {
  return std::string(list) + "[" + std::to_string(i) + "]." + std::string(key);
}

// A tonal peak's frequency value: its `freq` when set, else its `freq_hz`
// when present and not none; nullptr when it has neither.
const Value* peak_frequency(const Value& peak) {
  return records::peak_frequency_value(peak, records::PeakFrequencyKeys::freq_or_freq_hz);
}

// A tonal peak's number under `key` when set, else `fallback`.
double peak_number(const Value& peak, std::size_t i, std::string_view key, double fallback) {
  return records::number(peak, key, records::Missing::unset, fallback, records::peak_value_name(i, key));
}

// Ascending, without duplicates; NaN values (which no later test admits) are
// kept at the end so that the order is always well defined.
void sort_unique(std::vector<double>& v) {
  auto less = [](double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  };
  std::stable_sort(v.begin(), v.end(), less);
  std::vector<double> out;
  out.reserve(v.size());
  bool had_nan = false;
  for (double x : v) {
    if (std::isnan(x)) {
      if (!had_nan) out.push_back(x);
      had_nan = true;
    } else if (out.empty() || out.back() != x) {
      out.push_back(x);
    }
  }
  v = std::move(out);
}

Value section_row(const dsp::Section& s) {
  Value row = Value::array();
  for (double c : s) row.push_back(c);
  return row;
}

}  // namespace

namespace {

// The range notches may take: from 5 Hz up to 1.2 times the FIR cutoff (no
// upper bound without a cutoff).
struct NotchRange {
  std::optional<double> max_hz;
  bool contains(double f) const { return f >= 5.0 && (!max_hz || f <= *max_hz); }
  // Below or above the range; a NaN frequency is neither.
  bool outside(double f) const { return f < 5.0 || (max_hz && f > *max_hz); }
};

struct Thresholds {
  double min_prominence_db = 10.0;
  bool harmonics = true;
};

// The prominence floor and the harmonic switch of a specification: the
// floor `min_prominence_db` (10 dB), at most 2 dB for the "sensitive"
// setting and at least 15 dB for "high precision"; harmonics unless
// `harmonic_reject` is present and not set.
Thresholds notch_thresholds(const Value& spec) {
  Thresholds t;
  if (!is_truthy(spec)) return t;
  t.min_prominence_db =
      records::spec_number(spec, "min_prominence_db", records::SpecPresence::present).value_or(t.min_prominence_db);
  std::string sensitivity = core::py_str(get_or(spec, "sensitivity", Value("Standard")));
  std::transform(sensitivity.begin(), sensitivity.end(), sensitivity.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (sensitivity == "sensitive") {
    t.min_prominence_db = std::min(t.min_prominence_db, 2.0);
  } else if (sensitivity == "high precision") {
    t.min_prominence_db = std::max(t.min_prominence_db, 15.0);
  }
  t.harmonics = has_key(spec, "harmonic_reject") ? is_set(spec, "harmonic_reject") : true;
  return t;
}

// Drifting-tone fallback: with a drifting, weak or toneless spectrum and no
// tonal peaks, the strongest in-range bin of the analysis's spectrum.
std::optional<double> drifting_tone_candidate(const Value& psd, const Value& meta, const Value& peaks,
                                              const NotchRange& range) {
  const Value strength = get_set_or(meta, "tonal_strength", Value("weak"));
  const bool weak = strength.is_string() &&
                    (strength.get<std::string>() == "none" || strength.get<std::string>() == "weak");
  if (!is_set(meta, "is_drifting") || !weak || !peaks.empty()) return std::nullopt;
  const Value& freqs = require_list(
      is_set(psd, "freqs") ? *find(psd, "freqs") : get_set_or(psd, "f", empty_list()), "psd.freqs");
  const Value& levels = require_list(
      is_set(psd, "psd_db") ? *find(psd, "psd_db") : get_set_or(psd, "psd", empty_list()), "psd.psd_db");
  if (freqs.size() != levels.size()) return std::nullopt;
  const bool in_db = is_present_not_none(psd, "psd_db");
  // As arrays of doubles, where a none entry becomes NaN.
  auto bin_value = [](const Value& v, std::string_view key) {
    return v.is_null() ? std::numeric_limits<double>::quiet_NaN() : to_double_named(v, key);
  };
  std::vector<double> f, level;
  f.reserve(freqs.size());
  level.reserve(levels.size());
  for (const auto& v : freqs) f.push_back(bin_value(v, "psd.freqs"));
  for (const auto& v : levels) {
    const double l = bin_value(v, "psd.psd_db");
    level.push_back(in_db ? l : 10.0 * std::log10(l + 1e-20));
  }
  std::vector<double> valid_f, valid_level;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (range.contains(f[i])) {
      valid_f.push_back(f[i]);
      valid_level.push_back(level[i]);
    }
  }
  if (valid_f.empty()) return std::nullopt;
  return valid_f[dsp::argmax(valid_level)];
}

// Tonal peaks in range at or above the prominence floor.
void add_peak_candidates(const Value& peaks, const NotchRange& range, double min_prominence_db,
                         std::vector<double>& candidates) {
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Value& peak = records::peak_entry(peaks[i]);
    const Value* fv = peak_frequency(peak);
    const double p = peak_number(peak, i, "prominence", 0.0);
    if (fv == nullptr || !is_truthy(*fv)) continue;
    const double f = to_double_named(*fv, records::peak_value_name(i, "freq"));
    if (range.outside(f)) continue;
    if (p >= min_prominence_db) candidates.push_back(f);
  }
}

// The in-range bases and members of the harmonic groups.
void add_harmonic_candidates(const Value& psd, const NotchRange& range, std::vector<double>& candidates) {
  const Value& groups = list_if_set(psd, "harmonics", "psd.harmonics");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Value& group = require_map(groups[i], "harmonic group");
    const Value& base = is_set(group, "base_freq") ? *find(group, "base_freq")
                                                   : get_or(group, "base_freq_hz", none_value());
    if (is_truthy(base)) {
      const double b = to_double_named(base, item_name("psd.harmonics", i, "base_freq"));
      if (range.contains(b)) candidates.push_back(b);
    }
    for (const auto& m : list_if_set(group, "members", "members")) {
      const double f = to_double_named(m, item_name("psd.harmonics", i, "members"));
      if (range.contains(f)) candidates.push_back(f);
    }
  }
}

// The in-range recommended notch frequencies (none entries skipped).
void add_recommended_candidates(const Value& analysis, const NotchRange& range, std::vector<double>& candidates) {
  const Value& recommendations = map_if_set(analysis, "recommendations", "recommendations");
  for (const auto& v : list_if_set(recommendations, "notch_freqs", "recommendations.notch_freqs")) {
    if (v.is_null()) continue;
    const double f = to_double_named(v, "recommendations.notch_freqs");
    if (range.contains(f)) candidates.push_back(f);
  }
}

// The frequency of the most prominent tonal peak (the first on ties; peaks
// without a frequency cannot be notched), or none.
std::optional<double> most_prominent_peak_freq(const Value& peaks) {
  std::optional<double> best_freq;
  double best_prom = 0.0;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Value& peak = records::peak_entry(peaks[i]);
    const double p = peak_number(peak, i, "prominence", 0.0);
    const Value* fv = peak_frequency(peak);
    if (fv == nullptr) continue;
    if (!best_freq || p > best_prom) {
      best_prom = p;
      best_freq = to_double_named(*fv, records::peak_value_name(i, "freq"));
    }
  }
  return best_freq;
}

}  // namespace

std::vector<double> select_notch_frequencies(const Value& analysis, double /*fs*/,
                                             std::optional<double> fir_cutoff_hz,
                                             const Value& user_spec) {
  if (analysis.is_null()) throw ValueError("no noise analysis to select notch frequencies from");
  require_map(analysis, "analysis");
  const Value& spec = records::user_spec_argument(user_spec);

  const Value& peaks = records::tonal_peaks(analysis);
  const Value& psd = map_if_set(analysis, "psd", "psd");
  const Value& meta = map_if_set(psd, "meta", "psd.meta");
  const Thresholds thresholds = notch_thresholds(spec);
  NotchRange range;
  if (fir_cutoff_hz && *fir_cutoff_hz != 0.0) range.max_hz = 1.2 * *fir_cutoff_hz;

  std::vector<double> candidates;
  if (const auto f = drifting_tone_candidate(psd, meta, peaks, range)) candidates.push_back(*f);
  add_peak_candidates(peaks, range, thresholds.min_prominence_db, candidates);
  if (thresholds.harmonics) add_harmonic_candidates(psd, range, candidates);
  add_recommended_candidates(analysis, range, candidates);
  sort_unique(candidates);
  if (candidates.empty()) return {};

  // With tonal peaks, the one notch goes to the most prominent of them.
  if (peaks.empty()) return candidates;
  const std::optional<double> best = most_prominent_peak_freq(peaks);
  if (!best) return candidates;
  return {*best};
}

double choose_Q(double freq_hz, std::optional<double> prominence,
                std::optional<std::int64_t> harmonic_count, const Value& user_spec,
                double bandwidth_hz) {
  const Value& spec = records::user_spec_argument(user_spec);

  double Q;
  if (freq_hz < 80) {
    Q = 60.0;
  } else if (freq_hz < 300) {
    Q = 40.0;
  } else if (freq_hz < 2000) {
    Q = 30.0;
  } else {
    Q = 20.0;
  }

  // The notch is at least 1.5 times as wide as the tone's spread.
  if (bandwidth_hz > 1.0) Q = std::min(Q, freq_hz / (1.5 * bandwidth_hz));

  // Narrow, prominent tones get a sharper notch.
  if (bandwidth_hz < 2.0 && prominence) {
    if (*prominence > 25.0) {
      Q = 1.5 * Q;
    } else if (*prominence > 15.0) {
      Q = 1.2 * Q;
    }
  }

  // Harmonic series get wider notches.
  if (harmonic_count) {
    if (*harmonic_count >= 5) {
      Q = 0.7 * Q;
    } else if (*harmonic_count >= 3) {
      Q = 0.85 * Q;
    }
  }

  double Q_max_limit = 80.0;
  constexpr double ABSOLUTE_MAX = 500.0;
  const bool spec_given = is_truthy(spec);
  if (spec_given) {
    const bool allowed = has_key(spec, "allow_high_q_notch") ? is_set(spec, "allow_high_q_notch") : true;
    if (!allowed) Q_max_limit = 30.0;
    const double target = records::spec_number(spec, "min_tonal_suppression_db", records::SpecPresence::set).value_or(0.0);
    if (target > 0 && bandwidth_hz < 2.0) {
      Q = std::max(Q, std::pow(10.0, target / 20.0));
      if (Q > Q_max_limit && allowed) Q_max_limit = Q;
    }
  }
  Q_max_limit = std::min(Q_max_limit, ABSOLUTE_MAX);
  Q = std::max(3.0, std::min(Q, Q_max_limit));

  // The Q the suppression target needs prevails over every limit.
  if (spec_given) {
    const double target = records::spec_number(spec, "min_tonal_suppression_db", records::SpecPresence::set).value_or(0.0);
    if (target > 0 && bandwidth_hz < 2.0) Q = std::max(Q, std::pow(10.0, target / 20.0));
  }
  return Q;
}

namespace {

// The despike stage, when the specification asks for it.
void add_despike_stage(const Value& spec, Value& pipeline) {
  if (!is_set(spec, "require_despike") && !is_set(spec, "declick")) return;
  Value stage = Value::object();
  stage["type"] = "despike";
  stage["params"] = Value::object({{"kernel", 5}});
  pipeline.push_back(std::move(stage));
}

// DC removal: asked for, or an offset above 0.05 in the analysis's levels.
// This is the first read of the analysis, which must be a map.
bool needs_dc_removal(const Value& analysis, const Value& spec) {
  if (analysis.is_null())
    throw ValueError(
        "no noise analysis to design from (the analysis yields none for signals shorter than 512 "
        "samples)");
  require_map(analysis, "analysis");
  double dc_level = 0.0;
  if (is_set(analysis, "stats")) {
    const Value& stats = require_map(*find(analysis, "stats"), "stats");
    dc_level = std::fabs(to_double_named(get_or(stats, "dc_offset", Value(0.0)), "stats.dc_offset"));
  }
  return is_set(spec, "remove_dc") || dc_level > 0.05;
}

// The 20 Hz second-order Butterworth high-pass, below the Nyquist frequency only.
void add_high_pass_stage(double nyq, Value& pipeline) {
  if (!(20.0 < nyq)) return;
  const dsp::Sos sos = dsp::butter_sos(2, 20.0 / nyq, "highpass");
  Value stage = Value::object();
  stage["type"] = "high_pass";
  stage["cutoff"] = 20.0;
  Value rows = Value::array();
  for (const auto& s : sos) rows.push_back(section_row(s));
  stage["sos"] = std::move(rows);
  pipeline.push_back(std::move(stage));
}

// The FIR cutoff in Hz: the useful band when given above 0, none when FIR is
// preferred over IIR, else a fraction of the Nyquist frequency by noise colour.
std::optional<double> fir_cutoff_hz(const Value& spec, const Value& noise_type, double nyq) {
  const std::optional<double> band = records::spec_number(spec, "max_useful_band_hz", records::SpecPresence::present);
  if (band && *band > 0) return band;
  if (is_set(spec, "prefer_fir") && !is_set(spec, "prefer_iir")) return std::nullopt;
  if (!noise_type.is_string()) return std::nullopt;
  const std::string& t = noise_type.get_ref<const std::string&>();
  if (t == "white") return 0.45 * nyq;
  if (t == "pink") return 0.3 * nyq;
  if (t == "brown") return 0.2 * nyq;
  return std::nullopt;
}

// Main-tone protection: candidates within max(tolerance, 2 Hz) of the main tone go.
std::vector<double> away_from_main_tone(std::vector<double> candidates, std::optional<double> main_tone,
                                        double tolerance) {
  if (!main_tone) return candidates;
  const double protect_tol = std::max(tolerance, 2.0);
  std::vector<double> kept;
  for (double f : candidates)
    if (std::fabs(f - *main_tone) > protect_tol) kept.push_back(f);
  return kept;
}

// The notch budget (`max_notch_count`, 3 by default; a negative budget places
// no notch), spent nearest to the main tone when there is one; the result is
// ascending and unique.
std::vector<double> within_notch_budget(std::vector<double> candidates, const Value& spec,
                                        std::optional<double> main_tone) {
  std::int64_t budget = records::spec_count(spec, "max_notch_count", records::SpecPresence::present).value_or(3);
  if (budget < 0) budget = 0;
  if (static_cast<std::int64_t>(candidates.size()) > budget) {
    if (main_tone && *main_tone != 0.0) {
      const double mt = *main_tone;
      std::stable_sort(candidates.begin(), candidates.end(),
                       [mt](double a, double b) { return std::fabs(a - mt) < std::fabs(b - mt); });
    }
    candidates.resize(static_cast<std::size_t>(budget));
  }
  sort_unique(candidates);
  return candidates;
}

struct ToneDetails {
  double prominence = 0.0;
  double bandwidth = 0.0;
  std::optional<std::int64_t> harmonic_count;
};

// The first tonal peak close to the notch gives its prominence and spread;
// the first harmonic group touching it gives its harmonic count.
ToneDetails tone_details(double f0, const Value& tonal_peaks, const Value& groups) {
  ToneDetails d;
  for (std::size_t i = 0; i < tonal_peaks.size(); ++i) {
    const Value& peak = records::peak_entry(tonal_peaks[i]);
    const Value* fv = peak_frequency(peak);
    if (fv == nullptr) continue;
    const double pf = to_double_named(*fv, records::peak_value_name(i, "freq"));
    if (std::fabs(pf - f0) < 0.05 * f0 + 2.0) {
      d.prominence = peak_number(peak, i, "prominence", 0.0);
      d.bandwidth = peak_number(peak, i, "bandwidth", 0.0);
      break;
    }
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Value& group = require_map(groups[i], "harmonic group");
    const double base =
        to_double_named(get_or(group, "base_freq", Value(0.0)), item_name("psd.harmonics", i, "base_freq"));
    const Value& members = list_if_set(group, "members", "members");
    std::vector<double> member_freqs;
    for (const auto& m : members)
      member_freqs.push_back(to_double_named(m, item_name("psd.harmonics", i, "members")));
    bool near = std::fabs(base - f0) < 1.0;
    for (double m : member_freqs) near = near || std::fabs(m - f0) < 1.0;
    if (near) {
      d.harmonic_count =
          is_set(group, "count") ? to_int_named(*find(group, "count"), item_name("psd.harmonics", i, "count")) : 1;
      break;
    }
  }
  return d;
}

// One iir_notch stage at f0 (skipped when f0 / nyq is outside (0, 1)).
void add_notch_stage(double f0, double Q, double nyq, Value& pipeline) {
  const double w0 = nyq > 0 ? f0 / nyq : 0.0;
  if (!(0.0 < w0 && w0 < 1.0)) return;
  const dsp::TransferFunction tf = dsp::iirnotch(w0, Q);
  const dsp::Sos sos = dsp::tf2sos(tf.b, tf.a);
  Value stage = Value::object();
  stage["type"] = "iir_notch";
  stage["center"] = f0;
  stage["Q"] = Q;
  Value rows = Value::array();
  for (const auto& s : sos) rows.push_back(section_row(s));
  stage["sos"] = std::move(rows);
  pipeline.push_back(std::move(stage));
}

// The 101-tap FIR low-pass; the stage keeps the requested cutoff.
void add_fir_stage(double cutoff_hz, double nyq, Value& pipeline) {
  double cutoff_norm = nyq > 0 ? cutoff_hz / nyq : 0.99;
  cutoff_norm = std::clamp(cutoff_norm, 0.0001, 0.99);
  const std::vector<double> taps = dsp::firwin(101, cutoff_norm);
  Value stage = Value::object();
  stage["type"] = "fir_lpf";
  stage["cutoff"] = cutoff_hz;
  stage["order"] = 100;
  Value tap_list = Value::array();
  for (double t : taps) tap_list.push_back(t);
  stage["taps"] = std::move(tap_list);
  pipeline.push_back(std::move(stage));
}

// The notes, from the finished pipeline.
Value design_notes(const Value& pipeline, std::optional<double> fir_cutoff, double fs, const Value& spec,
                   const Value& noise_type, const Value& tonal_strength) {
  Value notch_frequencies = Value::array();
  for (const auto& stage : pipeline)
    if (stage["type"] == "iir_notch") notch_frequencies.push_back(stage["center"]);
  Value notes = Value::object();
  notes["notch_selected_count"] = static_cast<std::int64_t>(notch_frequencies.size());
  notes["notch_frequencies"] = std::move(notch_frequencies);
  notes["fir_cutoff_hz"] = fir_cutoff ? Value(*fir_cutoff) : Value();
  notes["sampling_rate_hz"] = fs;
  notes["user_spec"] = spec;
  notes["noise_type"] = noise_type;
  notes["tonal_strength"] = tonal_strength;
  return notes;
}

}  // namespace

Value auto_design_from_analysis(const Value& analysis, double fs, const Value& user_spec) {
  // The specification copy, read throughout and kept in the notes.
  const Value spec = user_spec.is_null() ? Value::object() : require_map(user_spec, "user_spec");
  const double nyq = fs / 2.0;
  Value pipeline = Value::array();

  add_despike_stage(spec, pipeline);
  if (needs_dc_removal(analysis, spec)) add_high_pass_stage(nyq, pipeline);

  const Value& tonal_peaks = records::tonal_peaks(analysis);
  const Value& psd = map_if_set(analysis, "psd", "psd");
  const Value& meta = map_if_set(psd, "meta", "psd.meta");
  const Value noise_type = get_or(meta, "type", Value("white"));
  const Value tonal_strength = get_or(meta, "tonal_strength", Value("weak"));
  const std::optional<double> fir_cutoff = fir_cutoff_hz(spec, noise_type, nyq);
  const bool fir_set = fir_cutoff && *fir_cutoff != 0.0;

  std::vector<double> candidates = select_notch_frequencies(analysis, fs, fir_cutoff, spec);
  const double tolerance = records::main_tone_tolerance_hz(spec, records::MainToneTolerance::designer);
  const std::optional<double> main_tone = records::spec_number(spec, "main_tone_hz", records::SpecPresence::present);
  candidates = away_from_main_tone(std::move(candidates), main_tone, tolerance);
  candidates = within_notch_budget(std::move(candidates), spec, main_tone);

  const Value& groups = list_if_set(psd, "harmonics", "psd.harmonics");
  const bool high_q_refused = has_key(spec, "allow_high_q_notch") && !is_set(spec, "allow_high_q_notch");
  for (double f0 : candidates) {
    const bool is_user_main = main_tone && std::fabs(f0 - *main_tone) < std::max(tolerance, 5.0);
    if (!is_user_main && fir_cutoff && f0 > 1.05 * *fir_cutoff) continue;
    const ToneDetails d = tone_details(f0, tonal_peaks, groups);
    double Q = choose_Q(f0, d.prominence, d.harmonic_count, spec, d.bandwidth);
    if (high_q_refused) Q = std::min(Q, 30.0);
    add_notch_stage(f0, Q, nyq, pipeline);
  }
  if (fir_set) add_fir_stage(*fir_cutoff, nyq, pipeline);

  Value notes = design_notes(pipeline, fir_set ? fir_cutoff : std::nullopt, fs, spec, noise_type, tonal_strength);
  Value result = Value::object();
  result["pipeline"] = std::move(pipeline);
  result["design_notes"] = std::move(notes);
  return result;
}

}  // namespace tonewell::filter_designer::auto_design
