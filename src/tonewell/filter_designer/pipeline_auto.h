#pragma once
// The production design flow: one call from a signal (and optionally a stored
// or given noise analysis) to a designed, measured and guarded filter
// cascade with its before-and-after figure and diagnosis; and the in-memory
// execution of a whole filter cascade on samples.
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/value.h"

namespace tonewell::filter_designer::pipeline_auto {

// The samples `x` filtered by every stage of `pipeline` (a list of stage
// maps), first to last, in double precision; x itself is never changed.
//   despike   median filter of `params.kernel` samples (3 when absent or
//             none), zeros beyond both ends; the kernel must be a positive
//             odd integer (TypeError for another kind of value, ValueError
//             for an even or negative one)
//   high_pass, iir_notch   second-order sections `sos`, when the key is present
//   fir_lpf   FIR taps `taps` (denominator 1), when the key is present
// Any other type is skipped. A present `sos` or `taps` that is none, empty or
// malformed raises ValueError ("sos array must be shape (n_sections, 6)",
// "v cannot be empty", ...). An empty pipeline returns a copy; an empty x
// gives an empty result.
std::vector<double> apply_pipeline(std::span<const double> x, const Value& pipeline);
std::vector<double> apply_pipeline(std::span<const float> x, const Value& pipeline);

// The production design flow on the samples `x` (the loader's float32
// samples, one channel) sampled at `fs` Hz:
//  1. the analysis: the stored file named by `analysis_json_path` when it is a
//     text naming an existing entry; else `analysis_json_path` itself when it
//     is a map (it gains the aliases psd.freq and psd.p); else the analysis of
//     x ("high_precision");
//  2. noise_analysis.json rewritten into `output_dir` (created when missing),
//     replacing the previous file only once the new one is complete; any
//     failure of this step is ignored;
//  3. the design (auto_design_from_analysis) and, for an analysis whose
//     psd.meta marks drifting or amplitude-modulated noise, a single FIR
//     smoothing stage in its place with `routing_reason`, returned at once;
//  4. otherwise the measurement of the design, a partial rollback of notches
//     that lower the SNR (on an evaluation copy only), design_report.png in
//     `output_dir`, the SNR guard, `metrics_summary` and `design_diagnosis`.
// Returns the design record. Without an analysis (fewer than 512 samples, a
// stored none) raises ValueError; an analysis that is not a map, or whose
// psd or psd.meta is set but not a map, raises TypeError; samples of more
// than one channel raise ValueError; all before anything is written.
// `user_spec` is a map or none.
Value auto_design(Value& analysis_json_path, const ai_noise_analyzer::infer::SampleView& x, double fs,
                  const std::filesystem::path& output_dir = ".", const Value& user_spec = Value());
Value auto_design(Value&& analysis_json_path, const ai_noise_analyzer::infer::SampleView& x, double fs,
                  const std::filesystem::path& output_dir = ".", const Value& user_spec = Value());

namespace detail {

// The figure design_report.png as data: the Welch spectra of the input and
// of the fully filtered signal with their texts and styles.
struct DesignReportFigure {
  double width_in = 10.0;
  double height_in = 6.0;
  double dpi = 100.0;
  std::vector<double> f_original, p_original;  // Hz, V**2/Hz
  std::string original_label;
  double original_alpha = 0.7;
  std::vector<double> f_filtered, p_filtered;
  std::string filtered_label;
  double filtered_linewidth = 2.0;
  std::string title;
  std::string xlabel = "Frequency (Hz)";
  std::string ylabel = "PSD (V**2/Hz)";
  double grid_alpha = 0.3;  // major and minor grid lines
};

// Spectra (4096-sample Welch segments, shortened to the signal, no floor) of
// x and y at fs, labelled with the SNRs before and after and titled with the
// improvement. fs = 0 raises ZeroDivisionError.
DesignReportFigure design_report_figure(std::span<const double> x, std::span<const double> y, double fs,
                                        double snr_before_db, double snr_after_db, double snr_improvement_db);

// Draws the figure and saves it as a PNG at `png_path` (replacing any file),
// width_in x height_in inches at dpi, without cropping. Errors raise.
void draw_design_report(const DesignReportFigure& figure, const std::filesystem::path& png_path);

// Writes `text` as the file `target`: into a uniquely named temporary file
// beside it (not ending in ".json") that is then renamed over the target;
// when no temporary can be created there, over the target in place (grown
// first, then overwritten, then cut to length). Returns whether the file was
// written; never raises, and a failure leaves no temporary behind and never
// truncates the previous file.
bool write_file_replacing(const std::filesystem::path& target, std::string_view text) noexcept;

// Writes `text` over the file `target` in place (created when absent): the
// file is opened first, grown to the new size with the space reserved, so
// that a full disk fails before anything is overwritten, then written, then
// cut to length; a file that cannot be opened or grown is left as it was.
// Returns whether it was written; never raises.
bool write_in_place(const std::filesystem::path& target, std::string_view text) noexcept;

// The drifting route's cutoff (a fraction of Nyquist) from the analysis's
// psd.f and psd.psd: 0.2 when there are 10 bins or fewer or the lists differ
// in length, else 0.15, 0.25 or 0.35 by where the PSD peaks relative to
// fs / 2 (the peak frequency itself when fs is not above 0). Raises for
// lists that are not lists of numbers.
double drifting_cutoff(const Value& analysis, double fs);

// The partial rollback of `pipeline` (a list of stages): every stage that is
// not an iir_notch is kept; each notch is kept when `trial_snr_db` of the
// trial design {pipeline: the stages kept so far, then this notch} is at
// least snr_before_db - 0.2 dB. Returns the kept stages.
Value partial_rollback(const Value& pipeline, double snr_before_db,
                       const std::function<double(const Value& trial_design)>& trial_snr_db);

// The SNR guard's verdict for snr_before and snr_after (dB) with the 0.2 dB
// tolerance: {pass: true}, {pass: true, reason: "snr_nan"} or {pass: false,
// reason: "snr_degradation", before, after}.
Value snr_guard(double snr_before_db, double snr_after_db);

}  // namespace detail

}  // namespace tonewell::filter_designer::pipeline_auto
