#include "tonewell/filter_designer/pipeline_auto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/dsp/spectral.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/filter_designer/auto_design.h"
#include "tonewell/filter_designer/metrics_engine.h"
#include "tonewell/filter_designer/records.h"
#include "tonewell/logic/design_diagnosis.h"

namespace tonewell::filter_designer::pipeline_auto {

namespace fs = std::filesystem;

namespace {

using core::describe;
using core::get_or;
using core::require_map;

using records::is_type;

// ---------------------------------------------------------------- the flow

// A path from a UTF-8 text.
fs::path utf8_path(const std::string& s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

bool names_existing_entry(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(utf8_path(s), ec);
}

// `m[key]` as a map: an empty map when absent, TypeError when present (none
// included) but not a map.
const Value& map_or_empty(const Value& m, std::string_view key, std::string_view what) {
  return require_map(get_or(m, key, core::empty_map()), what);
}

double number_or_zero(const Value& m, std::string_view key) {
  return core::to_double_named(get_or(m, key, Value(0.0)), key);
}

Value smoothing_stage(const std::vector<double>& taps) {
  Value stage = Value::object();
  stage["type"] = "fir_lpf";
  stage["taps"] = taps;
  return stage;
}

Value single_stage_pipeline(Value stage) {
  Value pipeline = Value::array();
  pipeline.push_back(std::move(stage));
  return pipeline;
}

Value metrics_of(const Value& design, const Value& analysis, std::span<const double> x, double fs) {
  return metrics_engine::compute_all_metrics(design, analysis, x, fs);
}

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t h = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  h ^= (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
#ifndef _WIN32
  h ^= static_cast<std::uint64_t>(::getpid()) << 40;
#endif
  h ^= reinterpret_cast<std::uintptr_t>(&counter);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Creates `path` exclusively for writing; -1 when it cannot be created
// (`exists` tells whether the name was taken).
int create_exclusive(const fs::path& path, bool& exists) {
#ifdef _WIN32
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
  exists = fd < 0 && errno == EEXIST;
  return fd;
}

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1 << 30);
#ifdef _WIN32
    const auto n = ::_write(fd, text.data() + done, static_cast<unsigned>(chunk));
#else
    const auto n = ::write(fd, text.data() + done, chunk);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool close_fd(int fd) {
#ifdef _WIN32
  return ::_close(fd) == 0;
#else
  return ::close(fd) == 0;
#endif
}

bool write_all_and_close(int fd, std::string_view text) {
  const bool ok = write_all(fd, text);
  return close_fd(fd) && ok;
}

}  // namespace

// ---------------------------------------------------------------- apply_pipeline

std::vector<double> apply_pipeline(std::span<const double> x, const Value& pipeline) {
  if (!pipeline.is_array()) throw TypeError("pipeline must be a list of stages, got " + describe(pipeline));
  std::vector<double> y(x.begin(), x.end());
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const Value& stage = records::stage(pipeline, i);
    if (is_type(stage, "despike")) {
      const auto kernel = records::despike_kernel(stage, records::KernelReading::positive_odd_integer);
      y = dsp::medfilt(y, static_cast<std::size_t>(kernel));
    } else if (is_type(stage, "high_pass") || is_type(stage, "iir_notch")) {
      // Applied whenever the key is there: an empty or malformed `sos` raises.
      const auto sections =
          records::notch_sections(stage, records::SectionShape::matrix, records::SectionsPresent::key_present);
      if (sections) dsp::sosfilt_inplace(sections->values, y);
    } else if (is_type(stage, "fir_lpf")) {
      const auto taps = records::fir_taps(stage, records::TapsReading::numbers_when_present);
      if (!taps) continue;
      const double a[] = {1.0};
      y = dsp::lfilter(taps->values, a, y);
    }
  }
  return y;
}

std::vector<double> apply_pipeline(std::span<const float> x, const Value& pipeline) {
  const std::vector<double> xd(x.begin(), x.end());
  return apply_pipeline(std::span<const double>(xd), pipeline);
}

// ---------------------------------------------------------------- helpers

namespace detail {

DesignReportFigure design_report_figure(std::span<const double> x, std::span<const double> y, double fs,
                                        double snr_before_db, double snr_after_db, double snr_improvement_db) {
  DesignReportFigure fig;
  dsp::WelchResult wx = dsp::welch(x, fs, "hann", std::size_t{4096});
  dsp::WelchResult wy = dsp::welch(y, fs, "hann", std::size_t{4096});
  fig.f_original = std::move(wx.f);
  fig.p_original = std::move(wx.pxx);
  fig.f_filtered = std::move(wy.f);
  fig.p_filtered = std::move(wy.pxx);
  fig.original_label = "Original (SNR~" + core::format_fixed(snr_before_db, 1) + "dB)";
  fig.filtered_label = "Filtered (SNR~" + core::format_fixed(snr_after_db, 1) + "dB)";
  fig.title = "Noise Cancellation Result (Improvement: " + core::format_fixed(snr_improvement_db, 2) + "dB)";
  return fig;
}

bool write_in_place(const fs::path& target, std::string_view text) noexcept {
  try {
    std::error_code ec;
    const bool existed = fs::is_regular_file(target, ec);
    if (!existed && fs::exists(target, ec)) return false;
    // The file is opened before anything about it changes: a file that
    // cannot be opened is left exactly as it was.
#ifdef _WIN32
    const int fd = ::_wopen(target.c_str(), _O_WRONLY | _O_BINARY | (existed ? 0 : _O_CREAT), _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | (existed ? 0 : O_CREAT), 0666);
#endif
    if (fd < 0) return false;
    bool ok = true;
    std::uint64_t old_size = 0;
#ifdef _WIN32
    const auto length = ::_filelengthi64(fd);
    ok = length >= 0;
    if (ok) old_size = static_cast<std::uint64_t>(length);
#else
    struct stat st {};
    ok = ::fstat(fd, &st) == 0;
    if (ok) old_size = static_cast<std::uint64_t>(st.st_size);
#endif
    auto set_size = [fd](std::uint64_t size) {
#ifdef _WIN32
      return ::_chsize_s(fd, static_cast<long long>(size)) == 0;
#else
      return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
#endif
    };
    // Grown first, with the new space reserved, so that a full disk fails
    // before anything is overwritten; a failed growth is cut back.
    const bool grows = ok && text.size() > old_size;
    if (grows) {
#ifdef _WIN32
      ok = set_size(text.size());
#else
      ok = ::posix_fallocate(fd, static_cast<off_t>(old_size), static_cast<off_t>(text.size() - old_size)) == 0;
#endif
      if (!ok) set_size(old_size);
    }
    if (ok) ok = write_all(fd, text);
    if (ok) {
      ok = set_size(text.size());
    } else if (grows) {
      set_size(old_size);
    }
    return close_fd(fd) && ok;
  } catch (...) {
    return false;
  }
}

bool write_file_replacing(const fs::path& target, std::string_view text) noexcept {
  try {
    const fs::path dir = target.parent_path();
    std::string stem(1, '.');
    stem.append(target.filename().string());
    stem.push_back('.');
    for (int attempt = 0; attempt < 32; ++attempt) {
      const fs::path tmp = dir / (stem + unique_suffix() + ".tmp");
      bool taken = false;
      const int fd = create_exclusive(tmp, taken);
      if (fd < 0) {
        if (taken) continue;
        break;  // no temporary here: write in place
      }
      std::error_code ec;
      bool ok = write_all_and_close(fd, text);
      if (ok) {
        // The new file keeps the permissions of the one it replaces.
        const fs::file_status old = fs::status(target, ec);
        if (!ec && fs::is_regular_file(old)) fs::permissions(tmp, old.permissions(), ec);
        ec.clear();
        fs::rename(tmp, target, ec);
        ok = !ec;
      }
      if (!ok) fs::remove(tmp, ec);
      return ok;
    }
    return write_in_place(target, text);
  } catch (...) {
    return false;
  }
}

double drifting_cutoff(const Value& analysis, double fs) {
  const Value& psd = map_or_empty(analysis, "psd", "psd");
  const Value& f = get_or(psd, "f", core::empty_list());
  const Value& p = get_or(psd, "psd", core::empty_list());
  if (!f.is_array()) throw TypeError("psd.f must be a list, got " + describe(f));
  if (!p.is_array()) throw TypeError("psd.psd must be a list, got " + describe(p));
  double cutoff = 0.2;
  if (f.size() > 10 && p.size() == f.size()) {
    std::vector<double> levels;
    levels.reserve(p.size());
    for (const auto& v : p) levels.push_back(core::to_double_named(v, "psd.psd"));
    const double peak_freq = core::to_double_named(f[dsp::argmax(levels)], "psd.f");
    const double nyq = fs > 0 ? fs / 2.0 : 1.0;
    const double ratio = peak_freq / nyq;
    if (ratio < 0.2) {
      cutoff = 0.15;
    } else if (ratio < 0.5) {
      cutoff = 0.25;
    } else {
      cutoff = 0.35;  // also when the ratio is not a number
    }
  }
  return cutoff;
}

Value partial_rollback(const Value& pipeline, double snr_before_db,
                       const std::function<double(const Value& trial_design)>& trial_snr_db) {
  const Value& stages = core::require_list(pipeline, "pipeline");
  Value kept = Value::array();
  for (const auto& stage : stages) {
    if (!is_type(stage, "iir_notch")) {
      kept.push_back(stage);
      continue;
    }
    Value trial = Value::object();
    trial["pipeline"] = kept;
    trial["pipeline"].push_back(stage);
    // Kept at exactly snr_before - 0.2; a NaN drops it.
    if (trial_snr_db(trial) >= snr_before_db - 0.2) kept.push_back(stage);
  }
  return kept;
}

Value snr_guard(double snr_before_db, double snr_after_db) {
  Value guard = Value::object();
  if (std::isfinite(snr_before_db) && std::isfinite(snr_after_db)) {
    if (snr_after_db < snr_before_db - 0.2) {
      guard["pass"] = false;
      guard["reason"] = "snr_degradation";
      guard["before"] = snr_before_db;
      guard["after"] = snr_before_db;  // the output counts as reverted to the input
    } else {
      guard["pass"] = true;
    }
  } else {
    guard["pass"] = true;
    guard["reason"] = "snr_nan";
  }
  return guard;
}

}  // namespace detail

// ---------------------------------------------------------------- auto_design

namespace {

using ai_noise_analyzer::infer::SampleView;

// 1. The analysis: a stored file, the caller's own map, or the samples'.
// `own` holds it unless the caller's map is used in place.
Value& obtain_analysis(Value& analysis_json_path, const SampleView& x, double fs, Value& own) {
  Value* analysis = &own;
  if (names_existing_entry(analysis_json_path)) {
    own = core::read_json_file(utf8_path(analysis_json_path.get_ref<const std::string&>()));
  } else if (analysis_json_path.is_object()) {
    analysis = &analysis_json_path;
  } else {
    own = ai_noise_analyzer::infer::analyze_noise(x, fs, std::nullopt, "high_precision");
    core::release_kept_large();  // the design that follows has no use for the analysis' arena
    if (own.is_null())
      throw ValueError("no noise analysis to design from: the signal holds fewer than 512 samples");
  }
  if (analysis->is_null())
    throw ValueError("no noise analysis to design from: the stored analysis is none (a signal of fewer than "
                     "512 samples)");
  require_map(*analysis, "analysis");
  return *analysis;
}

// 2. noise_analysis.json, as obtained; a failure is ignored.
void rewrite_analysis(const Value& analysis, const fs::path& output_dir) {
  try {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (!ec) detail::write_file_replacing(output_dir / "noise_analysis.json", core::to_json_text(analysis));
  } catch (const std::exception&) {
  }
}

// 3. Aliases of the spectrum, in the analysis map itself.
void add_spectrum_aliases(Value& analysis) {
  if (Value* psd = analysis.contains("psd") ? &analysis["psd"] : nullptr; psd != nullptr) {
    if (psd->contains("f")) {
      Value f = (*psd)["f"];
      (*psd)["freq"] = std::move(f);
    }
    if (psd->contains("psd")) {
      Value p = (*psd)["psd"];
      (*psd)["p"] = std::move(p);
    }
  }
}

// 5. Drifting noise: one adaptive smoothing stage. On this route and the
// next, design_notes keep describing the designed pipeline.
Value drifting_route(Value design_result, const Value& analysis, double fs) {
  try {
    const double cutoff = detail::drifting_cutoff(analysis, fs);
    design_result["pipeline"] = single_stage_pipeline(smoothing_stage(dsp::firwin(33, cutoff)));
    design_result["routing_reason"] = "drifting_adaptive_smoothing_cutoff_" + core::format_fixed(cutoff, 2);
  } catch (const std::exception&) {
    design_result["pipeline"] = Value::array();
    design_result["routing_reason"] = "drifting_skip_fallback_failed";
  }
  return design_result;
}

// 6. Amplitude-modulated noise: a fixed smoothing stage.
Value am_route(Value design_result) {
  try {
    design_result["pipeline"] = single_stage_pipeline(smoothing_stage(dsp::firwin(41, 0.25)));
    design_result["routing_reason"] = "am_smoothing_pipeline";
  } catch (const std::exception&) {
    design_result["pipeline"] = Value::array();
    design_result["routing_reason"] = "am_fallback_failed";
  }
  return design_result;
}

// The SNRs of the evaluation route, before the guard.
struct MeasuredSnr {
  double before;
  double after;
  double improve;
};

// 8. SNR before (no stage: the band reaches fs / 2) and after (the design:
// the band ends at its FIR cutoff); the two bands differ.
// 9. Partial rollback of the evaluation copy: notches that lower the SNR
// are dropped; the returned pipeline keeps them. partial_rollback and the
// diagnosis describe this copy, the summary and the figure the design.
// 10. The improvement as measured on one band (not after - before).
MeasuredSnr measure_and_roll_back(Value& design_result, Value& design_for_eval, const Value& analysis,
                                  const std::vector<double>& xd, double fs) {
  Value bare = Value::object();
  bare["pipeline"] = Value::array();
  const Value metrics_before = metrics_of(bare, analysis, xd, fs);
  const Value metrics_after = metrics_of(design_for_eval, analysis, xd, fs);
  const double snr_before = number_or_zero(metrics_before, "snr_before_db");
  const double snr_after = number_or_zero(metrics_after, "snr_after_db");

  if (snr_after < snr_before - 0.2) {
    const Value& stages = design_for_eval.at("pipeline");
    Value kept = detail::partial_rollback(stages, snr_before, [&](const Value& trial) {
      const Value trial_metrics = metrics_of(trial, analysis, xd, fs);
      return core::to_double_named(get_or(trial_metrics, "snr_after_db", Value(snr_before)), "snr_after_db");
    });
    if (kept.size() != stages.size()) {
      design_for_eval["pipeline"] = std::move(kept);
      design_result["partial_rollback"] = true;
    }
  }

  return {snr_before, snr_after, number_or_zero(metrics_after, "snr_improvement_db")};
}

// 12-13. The guard reverts only the summary: the returned pipeline stays
// the design whatever it says, and a NaN SNR passes.
void add_guarded_summary(Value& design_result, MeasuredSnr snr) {
  Value guard = detail::snr_guard(snr.before, snr.after);
  if (!guard.at("pass").get<bool>()) {
    snr.after = snr.before;
    snr.improve = 0.0;
  }
  Value summary = Value::object();
  summary["snr_improvement_db"] = snr.improve;
  summary["snr_before_db"] = snr.before;
  summary["snr_after_db"] = snr.after;
  design_result["metrics_summary"] = std::move(summary);
  design_result["guard"] = std::move(guard);
}

// 7-14. The evaluation route on the samples.
Value evaluation_route(Value design_result, const Value& analysis, const SampleView& x, double fs,
                       const fs::path& output_dir, const Value& user_spec) {
  Value design_for_eval = design_result;

  // 7. The samples through every stage as designed (despike and high-pass
  // included, which the SNR measurements below leave out).
  const std::vector<double> xd(x.values.begin(), x.values.end());
  const std::vector<double> y = apply_pipeline(std::span<const double>(xd), design_for_eval.at("pipeline"));

  const MeasuredSnr snr = measure_and_roll_back(design_result, design_for_eval, analysis, xd, fs);

  // 11. The figure shows the unreverted design, its y and the SNRs before
  // the guard (y includes despike and high-pass, the SNRs do not).
  detail::draw_design_report(detail::design_report_figure(xd, y, fs, snr.before, snr.after, snr.improve),
                             output_dir / "design_report.png");

  add_guarded_summary(design_result, snr);

  // 14. The diagnosis describes the evaluation copy after the rollback.
  const Value metrics = metrics_of(design_for_eval, analysis, xd, fs);
  design_result["design_diagnosis"] =
      logic::design_diagnosis::build_design_diagnosis(analysis, design_for_eval, metrics, user_spec);
  return design_result;
}

}  // namespace

Value auto_design(Value&& analysis_json_path, const SampleView& x, double fs, const fs::path& output_dir,
                  const Value& user_spec) {
  return auto_design(analysis_json_path, x, fs, output_dir, user_spec);
}

Value auto_design(Value& analysis_json_path, const SampleView& x, double fs, const fs::path& output_dir,
                  const Value& user_spec) {
  Value own;
  Value& analysis = obtain_analysis(analysis_json_path, x, fs, own);
  const Value& meta = map_or_empty(map_or_empty(analysis, "psd", "psd"), "meta", "psd.meta");
  ai_noise_analyzer::infer::require_one_channel(x);
  const bool is_drifting = core::is_truthy(get_or(meta, "is_drifting", Value(false)));
  const Value& type = get_or(meta, "type", Value(""));
  const bool is_am = type.is_string() && type.get_ref<const std::string&>() == "am";

  rewrite_analysis(analysis, output_dir);
  add_spectrum_aliases(analysis);

  // 4. The design; the drifting route is tested before the AM route.
  Value design_result = auto_design::auto_design_from_analysis(analysis, fs, user_spec);
  if (is_drifting) return drifting_route(std::move(design_result), analysis, fs);
  if (is_am) return am_route(std::move(design_result));
  return evaluation_route(std::move(design_result), analysis, x, fs, output_dir, user_spec);
}

}  // namespace tonewell::filter_designer::pipeline_auto
