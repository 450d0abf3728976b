#pragma once
// The PNG figure set of a run: the signal and analysis figures, the filter
// response figures and generate_all_plots, which draws them all from the
// records in memory, each figure failing alone.
//
// Every renderer builds its figure as a plot::Figure (the *_figure
// functions, which tests read as data) and writes it to `out_path`. Renderers
// raise what they meet: ValueError for unequal lengths, empty taps or
// sections and bad rates, KeyError for a missing record key, OSError when the
// file cannot be written.
#include <atomic>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tonewell/core/value.h"
#include "tonewell/dsp/filters.h"
#include "tonewell/plot/figure.h"

namespace tonewell::report_generator::plots {

// Frequency axes are logarithmic from 10 Hz while this is true (read at every
// call).
inline std::atomic<bool> ENABLE_LOG_FREQ_AXIS{true};

// The Welch segment length of the spectral figures: n under 256 samples,
// otherwise min(n, target). `fs` is not used.
std::size_t get_nperseg(std::size_t n, double fs, std::size_t target = 2048);

namespace detail {
// Sets up a frequency axis: with ENABLE_LOG_FREQ_AXIS and local_flag, log x
// from 10 Hz with a dashed grid on major and minor ticks at opacity 0.4;
// otherwise the scale is kept and the dashed grid covers major ticks.
void maybe_set_log_x(plot::Axes& ax, bool local_flag = true);
}  // namespace detail

// ------------------------------------------------ filter response figures --
// sos_arr: N >= 1 sections b0 b1 b2 a0 a1 a2; w in Hz, ascending; h the
// complex response at w; zeros/poles: lists of maps with `re` and `im`.
plot::Figure iir_response_figure(const dsp::Sos& sos_arr, double fs);
plot::Figure pz_figure(const Value& zeros, const Value& poles);
plot::Figure fir_response_figure(std::span<const double> taps, double fs);
plot::Figure phase_response_figure(std::span<const double> w, std::span<const std::complex<double>> h);
plot::Figure group_delay_figure(std::span<const double> w, std::span<const std::complex<double>> h, double fs);
plot::Figure attenuation_mask_figure(std::span<const double> w, std::span<const double> mag_db);
plot::Figure impulse_response_figure(std::span<const double> h);
plot::Figure step_response_figure(std::span<const double> h);

void plot_iir_response(const dsp::Sos& sos_arr, double fs, const std::filesystem::path& out_path);
void plot_pz(const Value& zeros, const Value& poles, const std::filesystem::path& out_path);
void plot_fir_response(std::span<const double> taps, double fs, const std::filesystem::path& out_path);
void plot_phase_response(std::span<const double> w, std::span<const std::complex<double>> h,
                         const std::filesystem::path& out_path);
void plot_group_delay(std::span<const double> w, std::span<const std::complex<double>> h, double fs,
                      const std::filesystem::path& out_path);
void plot_attenuation_mask(std::span<const double> w, std::span<const double> mag_db,
                           const std::filesystem::path& out_path);
void plot_impulse_response(std::span<const double> h, const std::filesystem::path& out_path);
void plot_step_response(std::span<const double> h, const std::filesystem::path& out_path);

// ------------------------------------------- signal and analysis figures --
// x: the samples as loaded; y: the notch-filtered samples (same length).
plot::Figure waveform_figure(std::span<const float> x, double fs);
plot::Figure psd_figure(std::span<const float> x, double fs);
plot::Figure before_after_psd_figure(std::span<const float> x, std::span<const double> y, double fs);
plot::Figure tonal_debug_figure(const Value& analysis);

void plot_waveform(std::span<const float> x, double fs, const std::filesystem::path& out_path);
void plot_psd(std::span<const float> x, double fs, const std::filesystem::path& out_path);
void plot_before_after_psd(std::span<const float> x, std::span<const double> y, double fs,
                           const std::filesystem::path& out_path);
void plot_tonal_debug(const Value& analysis, const std::filesystem::path& out_path);

// ------------------------------------------------------------ figure set --
// Draws the figure set into `out_dir` (which must exist; nothing is created
// or deleted): waveform, psd, tonal_debug, iir_response (or its placeholder),
// pz_plot (with notch sections only), before_after_psd, fir_response (or its
// placeholder), phase_response, group_delay, attenuation_mask,
// impulse_response, step_response. A renderer's error prints
// "⚠️ [Plot Error] <renderer>: <message>" on `out` and the next figure
// follows; errors outside the renderers (stage reading, filtering,
// responses, placeholders) leave the function.
void generate_all_plots(const Value& design, const Value& analysis, double fs, std::span<const float> samples,
                        const std::filesystem::path& out_dir, std::ostream& out = std::cout);
// The same from the stored noise_analysis.json and design_result.json.
void generate_all_plots_from_files(const std::filesystem::path& analysis_path,
                                   const std::filesystem::path& design_path, std::span<const float> samples,
                                   double fs, const std::filesystem::path& out_dir, std::ostream& out = std::cout);

namespace detail {

// What the figure set takes from the design's pipeline.
struct FigureStages {
  dsp::Sos sections;  // rows of every iir_notch stage with sections, in order
  Value zeros = Value::array(), poles = Value::array();
  std::optional<std::vector<double>> taps;  // of the last fir_lpf stage, if it has any
};
FigureStages read_figure_stages(const Value& design);

// The numbers behind the filter figures.
struct FilterResponses {
  std::vector<double> w;                  // 2048 frequencies, 0 .. fs/2 inclusive
  std::vector<std::complex<double>> h;    // notches x FIR
  std::vector<double> mag_db;             // 20 log10(|h| + 1e-15)
  std::vector<double> imp;                // 1024 samples of notches then FIR
};
FilterResponses filter_responses(const FigureStages& stages, double fs);

// The default-size (6.4 x 4.8 in, 100 dpi) figure with `text` in the middle.
plot::Figure placeholder_figure(std::string_view text);
void save_placeholder(std::string_view text, const std::filesystem::path& out_path);

// Runs `renderer`; a std::exception becomes the plot error line on `out`.
void safe_plot(std::string_view name, const std::function<void()>& renderer, std::ostream& out);

// Unwrapped phase in radians and the group delay in ms of a response.
std::vector<double> unwrapped_phase(std::span<const std::complex<double>> h);
std::vector<double> group_delay_ms(std::span<const double> w, std::span<const std::complex<double>> h);

// The text of the summary panel of tonal_debug.png.
std::string tonal_summary_text(const Value& analysis);
// int(freq) as text: the fraction dropped, "-0" printed as "0".
std::string truncated_label(double freq);

}  // namespace detail

}  // namespace tonewell::report_generator::plots
