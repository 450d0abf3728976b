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

// The value of `key` converted when it is set, otherwise `fallback`.
double number_if_set(const Value& m, std::string_view key, double fallback, std::string_view name) {
  return is_set(m, key) ? to_double_named(*find(m, key), name) : fallback;
}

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
  if (is_set(peak, "freq")) return find(peak, "freq");
  if (is_present_not_none(peak, "freq_hz")) return find(peak, "freq_hz");
  return nullptr;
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

std::vector<double> select_notch_frequencies(const Value& analysis, double /*fs*/,
                                             std::optional<double> fir_cutoff_hz,
                                             const Value& user_spec) {
  if (analysis.is_null()) throw ValueError("no noise analysis to select notch frequencies from");
  require_map(analysis, "analysis");
  const Value& spec = user_spec.is_null() ? empty_map() : require_map(user_spec, "user_spec");

  const Value& peaks = list_if_set(analysis, "tonal_peaks", "tonal_peaks");
  const Value& psd = map_if_set(analysis, "psd", "psd");
  const Value& meta = map_if_set(psd, "meta", "psd.meta");

  // Thresholds.
  double PROM_MIN = 10.0;
  bool ENABLE_HARMONICS = true;
  if (is_truthy(spec)) {
    if (is_present_not_none(spec, "min_prominence_db"))
      PROM_MIN = to_double_named(*find(spec, "min_prominence_db"), "min_prominence_db");
    std::string sensitivity = core::py_str(get_or(spec, "sensitivity", Value("Standard")));
    std::transform(sensitivity.begin(), sensitivity.end(), sensitivity.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (sensitivity == "sensitive") {
      PROM_MIN = std::min(PROM_MIN, 2.0);
    } else if (sensitivity == "high precision") {
      PROM_MIN = std::max(PROM_MIN, 15.0);
    }
    ENABLE_HARMONICS = has_key(spec, "harmonic_reject") ? is_set(spec, "harmonic_reject") : true;
  }
  constexpr double NOTCH_MIN_FREQ = 5.0;
  std::optional<double> FREQ_MAX;
  if (fir_cutoff_hz && *fir_cutoff_hz != 0.0) FREQ_MAX = 1.2 * *fir_cutoff_hz;
  auto in_range = [&](double f) { return f >= NOTCH_MIN_FREQ && (!FREQ_MAX || f <= *FREQ_MAX); };

  std::vector<double> candidates;

  // Drifting-tone fallback: the strongest in-range bin of the spectrum.
  const Value strength = get_set_or(meta, "tonal_strength", Value("weak"));
  const bool weak = strength.is_string() &&
                    (strength.get<std::string>() == "none" || strength.get<std::string>() == "weak");
  if (is_set(meta, "is_drifting") && weak && peaks.empty()) {
    const Value& freqs = require_list(
        is_set(psd, "freqs") ? *find(psd, "freqs") : get_set_or(psd, "f", empty_list()), "psd.freqs");
    const Value& levels = require_list(
        is_set(psd, "psd_db") ? *find(psd, "psd_db") : get_set_or(psd, "psd", empty_list()), "psd.psd_db");
    if (freqs.size() == levels.size()) {
      const bool in_db = is_present_not_none(psd, "psd_db");
      std::vector<double> f, level;
      f.reserve(freqs.size());
      level.reserve(levels.size());
      // As arrays of doubles, where a none entry becomes NaN.
      auto bin_value = [](const Value& v, std::string_view key) {
        return v.is_null() ? std::numeric_limits<double>::quiet_NaN() : to_double_named(v, key);
      };
      for (const auto& v : freqs) f.push_back(bin_value(v, "psd.freqs"));
      for (const auto& v : levels) {
        double l = bin_value(v, "psd.psd_db");
        level.push_back(in_db ? l : 10.0 * std::log10(l + 1e-20));
      }
      std::vector<double> valid_f, valid_level;
      for (std::size_t i = 0; i < f.size(); ++i) {
        if (in_range(f[i])) {
          valid_f.push_back(f[i]);
          valid_level.push_back(level[i]);
        }
      }
      if (!valid_f.empty()) candidates.push_back(valid_f[dsp::argmax(valid_level)]);
    }
  }

  // Tonal peaks above the prominence floor.
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const Value& peak = require_map(peaks[i], "tonal peak");
    const Value* fv = peak_frequency(peak);
    const double p = number_if_set(peak, "prominence", 0.0, item_name("tonal_peaks", i, "prominence"));
    if (fv == nullptr || !is_truthy(*fv)) continue;
    const double f = to_double_named(*fv, item_name("tonal_peaks", i, "freq"));
    if (f < NOTCH_MIN_FREQ || (FREQ_MAX && f > *FREQ_MAX)) continue;
    if (p >= PROM_MIN) candidates.push_back(f);
  }

  // Harmonic groups: their in-range bases and members.
  if (ENABLE_HARMONICS) {
    const Value& groups = list_if_set(psd, "harmonics", "psd.harmonics");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const Value& group = require_map(groups[i], "harmonic group");
      const Value& base = is_set(group, "base_freq") ? *find(group, "base_freq")
                                                     : get_or(group, "base_freq_hz", none_value());
      if (is_truthy(base)) {
        const double b = to_double_named(base, item_name("psd.harmonics", i, "base_freq"));
        if (in_range(b)) candidates.push_back(b);
      }
      const Value& members = list_if_set(group, "members", "members");
      for (const auto& m : members) {
        const double f = to_double_named(m, item_name("psd.harmonics", i, "members"));
        if (in_range(f)) candidates.push_back(f);
      }
    }
  }

  // Recommended notch frequencies.
  const Value& recommendations = map_if_set(analysis, "recommendations", "recommendations");
  const Value& recommended = list_if_set(recommendations, "notch_freqs", "recommendations.notch_freqs");
  for (const auto& v : recommended) {
    if (v.is_null()) continue;
    const double f = to_double_named(v, "recommendations.notch_freqs");
    if (in_range(f)) candidates.push_back(f);
  }

  sort_unique(candidates);
  if (candidates.empty()) return {};

  // With tonal peaks, the one notch goes to the most prominent of them.
  const Value& all_peaks = list_if_set(analysis, "tonal_peaks", "tonal_peaks");
  if (all_peaks.empty()) return candidates;
  std::optional<double> best_freq;
  double best_prom = 0.0;
  for (std::size_t i = 0; i < all_peaks.size(); ++i) {
    const Value& peak = require_map(all_peaks[i], "tonal peak");
    const double p = number_if_set(peak, "prominence", 0.0, item_name("tonal_peaks", i, "prominence"));
    const Value* fv = peak_frequency(peak);
    if (fv == nullptr) continue;  // a peak without a frequency cannot be notched
    if (!best_freq || p > best_prom) {
      best_prom = p;
      best_freq = to_double_named(*fv, item_name("tonal_peaks", i, "freq"));
    }
  }
  if (!best_freq) return candidates;
  return {*best_freq};
}

double choose_Q(double freq_hz, std::optional<double> prominence,
                std::optional<std::int64_t> harmonic_count, const Value& user_spec,
                double bandwidth_hz) {
  const Value& spec = user_spec.is_null() ? empty_map() : require_map(user_spec, "user_spec");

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
    const double target = number_if_set(spec, "min_tonal_suppression_db", 0.0, "min_tonal_suppression_db");
    if (target > 0 && bandwidth_hz < 2.0) {
      Q = std::max(Q, std::pow(10.0, target / 20.0));
      if (Q > Q_max_limit && allowed) Q_max_limit = Q;
    }
  }
  Q_max_limit = std::min(Q_max_limit, ABSOLUTE_MAX);
  Q = std::max(3.0, std::min(Q, Q_max_limit));

  // The Q the suppression target needs prevails over every limit.
  if (spec_given) {
    const double target = number_if_set(spec, "min_tonal_suppression_db", 0.0, "min_tonal_suppression_db");
    if (target > 0 && bandwidth_hz < 2.0) Q = std::max(Q, std::pow(10.0, target / 20.0));
  }
  return Q;
}

Value auto_design_from_analysis(const Value& analysis, double fs, const Value& user_spec) {
  // 1. The specification copy, read throughout and kept in the notes.
  Value spec = Value::object();
  if (!user_spec.is_null()) spec = require_map(user_spec, "user_spec");

  const double nyq = fs / 2.0;
  Value pipeline = Value::array();

  // Despike.
  if (is_set(spec, "require_despike") || is_set(spec, "declick")) {
    Value stage = Value::object();
    stage["type"] = "despike";
    stage["params"] = Value::object({{"kernel", 5}});
    pipeline.push_back(std::move(stage));
  }

  // DC decision: the first read of the analysis.
  if (analysis.is_null())
    throw ValueError(
        "no noise analysis to design from (the analysis yields none for signals shorter than 512 "
        "samples)");
  require_map(analysis, "analysis");
  bool needs_dc_remove = is_set(spec, "remove_dc");
  double dc_level = 0.0;
  if (is_set(analysis, "stats")) {
    const Value& stats = require_map(*find(analysis, "stats"), "stats");
    dc_level = std::fabs(to_double_named(get_or(stats, "dc_offset", Value(0.0)), "stats.dc_offset"));
  }
  if (dc_level > 0.05) needs_dc_remove = true;

  // High-pass at 20 Hz.
  if (needs_dc_remove && 20.0 < nyq) {
    const dsp::Sos sos = dsp::butter_sos(2, 20.0 / nyq, "highpass");
    Value stage = Value::object();
    stage["type"] = "high_pass";
    stage["cutoff"] = 20.0;
    Value rows = Value::array();
    for (const auto& s : sos) rows.push_back(section_row(s));
    stage["sos"] = std::move(rows);
    pipeline.push_back(std::move(stage));
  }

  // FIR cutoff.
  const Value& tonal_peaks = list_if_set(analysis, "tonal_peaks", "tonal_peaks");
  const Value& psd = map_if_set(analysis, "psd", "psd");
  const Value& meta = map_if_set(psd, "meta", "psd.meta");
  const Value noise_type = get_or(meta, "type", Value("white"));
  const Value tonal_strength = get_or(meta, "tonal_strength", Value("weak"));

  std::optional<double> fir_cutoff;
  bool from_band = false;
  if (is_present_not_none(spec, "max_useful_band_hz")) {
    const double band = to_double_named(*find(spec, "max_useful_band_hz"), "max_useful_band_hz");
    if (band > 0) {
      fir_cutoff = band;
      from_band = true;
    }
  }
  if (!from_band) {
    if (is_set(spec, "prefer_fir") && !is_set(spec, "prefer_iir")) {
      fir_cutoff.reset();
    } else if (noise_type.is_string()) {
      const std::string& t = noise_type.get_ref<const std::string&>();
      if (t == "white") {
        fir_cutoff = 0.45 * nyq;
      } else if (t == "pink") {
        fir_cutoff = 0.3 * nyq;
      } else if (t == "brown") {
        fir_cutoff = 0.2 * nyq;
      }
    }
  }
  const bool fir_set = fir_cutoff && *fir_cutoff != 0.0;

  // Notch candidates.
  std::vector<double> candidates = select_notch_frequencies(analysis, fs, fir_cutoff, spec);

  // Main-tone protection.
  const Value& main_tone_value = get_or(spec, "main_tone_hz", none_value());
  const double tolerance = number_if_set(spec, "main_tone_tol_hz", 1.0, "main_tone_tol_hz");
  std::optional<double> main_tone;
  if (!main_tone_value.is_null()) {
    main_tone = to_double_named(main_tone_value, "main_tone_hz");
    const double protect_tol = std::max(tolerance, 2.0);
    std::vector<double> kept;
    for (double f : candidates)
      if (std::fabs(f - *main_tone) > protect_tol) kept.push_back(f);
    candidates = std::move(kept);
  }

  // Notch budget, spent nearest to the main tone when there is one.
  const Value& budget_value = get_or(spec, "max_notch_count", none_value());
  std::int64_t budget = budget_value.is_null() ? 3 : to_int_named(budget_value, "max_notch_count");
  if (budget < 0) budget = 0;  // a negative budget places no notch
  if (static_cast<std::int64_t>(candidates.size()) > budget) {
    if (main_tone && *main_tone != 0.0) {
      const double mt = *main_tone;
      std::stable_sort(candidates.begin(), candidates.end(),
                       [mt](double a, double b) { return std::fabs(a - mt) < std::fabs(b - mt); });
    }
    candidates.resize(static_cast<std::size_t>(budget));
  }
  sort_unique(candidates);

  const Value& groups = list_if_set(psd, "harmonics", "psd.harmonics");
  for (double f0 : candidates) {
    const bool is_user_main = main_tone && std::fabs(f0 - *main_tone) < std::max(tolerance, 5.0);
    if (!is_user_main && fir_cutoff && f0 > 1.05 * *fir_cutoff) continue;

    // The first tonal peak close to the notch gives its prominence and spread.
    double prom = 0.0;
    double bw = 0.0;
    for (std::size_t i = 0; i < tonal_peaks.size(); ++i) {
      const Value& peak = require_map(tonal_peaks[i], "tonal peak");
      const Value* fv = peak_frequency(peak);
      if (fv == nullptr) continue;
      const double pf = to_double_named(*fv, item_name("tonal_peaks", i, "freq"));
      if (std::fabs(pf - f0) < 0.05 * f0 + 2.0) {
        prom = number_if_set(peak, "prominence", 0.0, item_name("tonal_peaks", i, "prominence"));
        bw = number_if_set(peak, "bandwidth", 0.0, item_name("tonal_peaks", i, "bandwidth"));
        break;
      }
    }

    // The first harmonic group touching the notch gives its harmonic count.
    std::optional<std::int64_t> harm_ct;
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
        harm_ct = is_set(group, "count")
                      ? to_int_named(*find(group, "count"), item_name("psd.harmonics", i, "count"))
                      : 1;
        break;
      }
    }

    double Q = choose_Q(f0, prom, harm_ct, spec, bw);
    if (has_key(spec, "allow_high_q_notch") && !is_set(spec, "allow_high_q_notch"))
      Q = std::min(Q, 30.0);

    const double w0 = nyq > 0 ? f0 / nyq : 0.0;
    if (!(0.0 < w0 && w0 < 1.0)) continue;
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

  // FIR low-pass; the stage keeps the requested cutoff.
  if (fir_set) {
    double cutoff_norm = nyq > 0 ? *fir_cutoff / nyq : 0.99;
    cutoff_norm = std::clamp(cutoff_norm, 0.0001, 0.99);
    const std::vector<double> taps = dsp::firwin(101, cutoff_norm);
    Value stage = Value::object();
    stage["type"] = "fir_lpf";
    stage["cutoff"] = *fir_cutoff;
    stage["order"] = 100;
    Value tap_list = Value::array();
    for (double t : taps) tap_list.push_back(t);
    stage["taps"] = std::move(tap_list);
    pipeline.push_back(std::move(stage));
  }

  // Notes from the finished pipeline.
  Value notch_frequencies = Value::array();
  for (const auto& stage : pipeline)
    if (stage["type"] == "iir_notch") notch_frequencies.push_back(stage["center"]);
  Value notes = Value::object();
  notes["notch_selected_count"] = static_cast<std::int64_t>(notch_frequencies.size());
  notes["notch_frequencies"] = std::move(notch_frequencies);
  notes["fir_cutoff_hz"] = fir_set ? Value(*fir_cutoff) : Value();
  notes["sampling_rate_hz"] = fs;
  notes["user_spec"] = spec;
  notes["noise_type"] = noise_type;
  notes["tonal_strength"] = tonal_strength;

  Value result = Value::object();
  result["pipeline"] = std::move(pipeline);
  result["design_notes"] = std::move(notes);
  return result;
}

}  // namespace tonewell::filter_designer::auto_design
