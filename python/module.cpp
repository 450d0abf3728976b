// _tonewell: the operations Tonewell offers a page script, one submodule per
// Python module of the package (ai_noise_analyzer.infer, utils.io, ...), each
// registered under its dotted name so the package's modules re-export it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/ai_noise_analyzer/preprocessing.h"
#include "tonewell/ai_noise_analyzer/track.h"
#include "tonewell/api/cli.h"
#include "tonewell/core/json.h"
#include "tonewell/filter_designer/fir.h"
#include "tonewell/filter_designer/iir.h"
#include "tonewell/filter_designer/metrics_engine.h"
#include "tonewell/filter_designer/pipeline_auto.h"
#include "tonewell/logic/safety_guard.h"
#include "tonewell/ui/tooltips.h"
#include "tonewell/utils/io.h"

namespace py = pybind11;
using namespace py::literals;
using tonewell::Value;
using namespace tonewell::python;

namespace {

namespace infer = tonewell::ai_noise_analyzer::infer;
namespace preprocessing = tonewell::ai_noise_analyzer::preprocessing;
namespace track = tonewell::ai_noise_analyzer::track;
namespace pipeline_auto = tonewell::filter_designer::pipeline_auto;
namespace safety = tonewell::logic::safety_guard;

// Returns the new submodule so that the caller can add functions to it.
py::module_ submodule(py::module_& m, const char* name, const char* dotted, const char* doc) {
  py::module_ sub = m.def_submodule(name, doc);
  // The extension is a single binary and not a package directory, so importing "_tonewell.infer"
  // by name relies on this sys.modules entry.
  py::module_::import("sys").attr("modules")[py::str(std::string("_tonewell.") + dotted)] = sub;
  return sub;
}

// ---- ai_noise_analyzer.infer ----------------------------------------------

py::object analyze_noise(py::handle x, double fs, py::handle original_x, const std::string& detection_mode) {
  // Conversion needs the GIL, so it comes before native(). `samples` owns the array, and the views
  // taken below point into it, so it must stay alive until the native call returns.
  const FloatSamples samples = float_samples(x);
  std::optional<FloatSamples> original;
  // The second array is held outside the lambda for the same reason. None leaves the optional
  // empty, and the library then receives no original signal.
  if (!original_x.is_none()) original = float_samples(original_x);
  // The lambda touches only C++ data because the GIL is released while it runs. The record becomes
  // Python objects after native() returns and the GIL is held again.
  const Value record = native([&] {
    std::optional<infer::SampleView> orig;
    if (original) orig = original->view();
    return infer::analyze_noise(samples.view(), fs, orig, detection_mode);
  });
  return to_python(record);
}

template <class Psd>
py::tuple psd_triple(const Psd& psd, const std::vector<double>& values, const Value& meta) {
  // The density and the metadata are passed separately because the two spectrum types name them
  // differently: pxx and meta in one, psd and result in the other. Both call their frequencies f.
  return py::make_tuple(to_array(psd.f), to_array(values), to_python(meta));
}

py::tuple infer_compute_psd(py::handle x, double fs, std::optional<std::size_t> nperseg) {
  // Only a float32 array takes the single-precision overload. Lists, integer arrays and float64
  // arrays are all read as double, so the input's dtype selects the arithmetic path as well as the
  // storage.
  if (is_float32_array(x)) {
    const FloatSamples s = float_samples(x);
    const auto psd = native([&] { return infer::compute_psd(s.values(), fs, nperseg); });
    return psd_triple(psd, psd.pxx, psd.meta);
  }
  const DoubleSamples s = double_samples(x);
  // An absent nperseg is passed on as an empty optional, which leaves the choice of segment length
  // to the library.
  const auto psd = native([&] { return infer::compute_psd(s.values(), fs, nperseg); });
  return psd_triple(psd, psd.pxx, psd.meta);
}

// ---- ai_noise_analyzer.preprocessing --------------------------------------

py::array_t<double> preprocess(py::handle x, double fs) {
  if (is_float32_array(x)) {
    const FloatSamples s = float_samples(x);
    // The result of native() is a temporary that lives until the end of the statement, long enough
    // for to_array to copy it. By then the GIL is held again, as allocating the NumPy array
    // requires.
    return to_array(native([&] { return preprocessing::preprocess(s.values(), fs); }));
  }
  const DoubleSamples s = double_samples(x);
  return to_array(native([&] { return preprocessing::preprocess(s.values(), fs); }));
}

py::tuple preprocessing_compute_psd(py::handle x, double fs, std::size_t nperseg) {
  // The same dtype split as in infer_compute_psd, but nperseg is a plain integer here, so a caller
  // cannot pass None.
  if (is_float32_array(x)) {
    const FloatSamples s = float_samples(x);
    const auto psd = native([&] { return preprocessing::compute_psd(s.values(), fs, nperseg); });
    return psd_triple(psd, psd.psd, psd.result);
  }
  const DoubleSamples s = double_samples(x);
  const auto psd = native([&] { return preprocessing::compute_psd(s.values(), fs, nperseg); });
  return psd_triple(psd, psd.psd, psd.result);
}

// ---- utils.io ---------------------------------------------------------------

py::tuple load_signal(const std::string& file_path, std::optional<double> fs) {
  // The path and the rate are already C++ values at this point, so file reading and decoding run
  // entirely without the GIL.
  auto loaded = native([&] { return tonewell::utils::io::load_signal(file_path, fs); });
  std::vector<py::ssize_t> dims(loaded.samples.shape.begin(), loaded.samples.shape.end());
  // The array takes the loaded shape, while the copy below takes its length from the value vector;
  // the two must describe the same number of samples.
  py::array_t<float> samples(dims);
  if (!loaded.samples.values.empty())
    std::memcpy(samples.mutable_data(), loaded.samples.values.data(), loaded.samples.values.size() * sizeof(float));
  return py::make_tuple(samples, py::float_(loaded.fs), to_python(loaded.meta));
}

// ---- filter_designer --------------------------------------------------------

double estimate_snr_excluding_notches(py::handle x, double fs, py::handle notch_freqs,
                                      std::optional<double> passband_hi) {
  const DoubleSamples s = double_samples(x);
  std::optional<DoubleSamples> notches;
  // None and an empty list stay distinct: None gives no span at all, while an empty list gives a
  // span of length zero.
  if (!notch_freqs.is_none()) notches = double_samples(notch_freqs);
  return native([&] {
    std::optional<std::span<const double>> n;
    // The span points into `notches`, which is declared outside the lambda and so outlives the
    // call.
    if (notches) n = notches->values();
    return tonewell::filter_designer::metrics_engine::detail::estimate_snr_psd_excluding_notches(s.values(), fs, n,
                                                                                         passband_hi);
  });
}

py::array_t<double> apply_pipeline(py::handle x, py::handle pipeline) {
  // The stages are converted once, before either branch, because this needs the GIL. With as_data,
  // coefficients supplied as NumPy arrays arrive as ordinary lists of numbers.
  const Value stages = from_python(pipeline, Foreign::as_data);
  if (is_float32_array(x)) {
    const FloatSamples s = float_samples(x);
    return to_array(native([&] { return pipeline_auto::apply_pipeline(s.values(), stages); }));
  }
  const DoubleSamples s = double_samples(x);
  return to_array(native([&] { return pipeline_auto::apply_pipeline(s.values(), stages); }));
}

py::object auto_design(py::handle analysis_json_path, py::handle x, double fs,
                       const std::filesystem::path& output_dir, py::handle user_spec) {
  // One store serves both conversions, so tags from the analysis and from the specification index
  // the same list and cannot collide. It must live until the final to_python call.
  ForeignObjects kept;
  // Not const, because the record is read again after the call to see which keys its psd map then
  // holds. Foreign values in the analysis are read as data, whereas those in the specification
  // stay unwritable.
  Value source = from_python(analysis_json_path, Foreign::as_data, &kept);
  const Value spec = from_python(user_spec, Foreign::unwritable, &kept);
  const FloatSamples samples = float_samples(x);
  const Value design =
      native([&] { return pipeline_auto::auto_design(source, samples.view(), fs, output_dir, spec); });

  // The two aliases land in the caller's own psd map, holding its own lists.
  if (PyDict_Check(analysis_json_path.ptr()) && source.is_object()) {
    const auto psd_value = source.find("psd");
    py::dict caller = py::reinterpret_borrow<py::dict>(analysis_json_path);
    // Both sides are checked before anything is written: the record must have a psd map, and so
    // must the caller's dict. If the analysis was passed as a path, the whole block is skipped.
    if (psd_value != source.end() && psd_value->is_object() && caller.contains("psd") &&
        PyDict_Check(caller["psd"].ptr())) {
      py::dict psd = caller["psd"];
      // This binds a second key to the same Python object, so psd["freq"] and psd["f"] are one
      // list, and a change through either name shows in both.
      if (psd_value->contains("freq") && psd.contains("f")) psd["freq"] = psd["f"];
      if (psd_value->contains("p") && psd.contains("psd")) psd["p"] = psd["psd"];
    }
  }
  // Passing the store lets foreign objects that the design carries over come back as the caller's
  // originals.
  return to_python(design, &kept);
}

// ---- logic.safety_guard -----------------------------------------------------

// The guard with its profile as Python maps: the section members are the
// very maps inside `config`.
struct PyGuard {
  // The Python maps are converted once from the guard's profile at construction, whereas the gate
  // checks run on `guard` itself. Editing the maps therefore does not alter what the gates compare
  // against.
  safety::SafetyGuard guard;
  py::object config, gate_1_config, gate_2_config, reporting_config;

  explicit PyGuard(const std::filesystem::path& config_path) : guard(make(config_path)) {
    config = to_python(guard.config());
    // Indexing returns the nested dict itself, so an edit through gate_1_config is visible in
    // config too. A profile without one of these sections makes the constructor raise.
    gate_1_config = config["gates"]["gate_1_input"];
    gate_2_config = config["gates"]["gate_2_output"];
    reporting_config = config["reporting"];
  }
  static safety::SafetyGuard make(const std::filesystem::path& config_path) {
    // Construction does not go through native(), so it flushes std::cout itself. The destructor
    // runs on normal return and on an exception, so text printed before a failed load still
    // appears.
    struct Flush {
      ~Flush() { std::cout.flush(); }
    } flush;
    return safety::SafetyGuard(config_path);
  }

  py::object gate_1(py::handle signal_array) const {
    // The signal is turned into a record value by value, with the GIL held, instead of being
    // viewed as a float array. Lists, scalars and odd inputs therefore all reach the gate.
    return to_python(guard.gate_1_input_check(from_python(signal_array, Foreign::as_data)));
  }
  py::object gate_2(py::handle original_peak, py::handle processed_peak) const {
    return to_python(guard.gate_2_output_check(from_python(original_peak, Foreign::as_data),
                                               from_python(processed_peak, Foreign::as_data)));
  }
  py::object fallback(py::handle status, py::handle original_signal) const {
    ForeignObjects kept;
    // The payload is built from a converted status, and the lines below then put the caller's own
    // objects in place. No store is needed on the way back, because the status is overwritten.
    py::dict payload = to_python(guard.get_fallback_payload_shell(from_python(status, Foreign::as_data, &kept)));
    // The original signal is attached by reference, without conversion or copy, so the payload
    // shares the caller's array.
    payload["processed_data"] = original_signal;
    // This is a reference to the dict inside payload, so setting the status here changes the
    // payload that is returned.
    py::dict metrics = payload["metrics"];
    metrics["status"] = status;
    return payload;
  }
};

py::object load_config(const std::filesystem::path& path) {
  // Flushes for the same reason as PyGuard::make: this call also bypasses native().
  struct Flush {
    ~Flush() { std::cout.flush(); }
  } flush;
  return to_python(safety::detail::load_config(path));
}

// ---- api.cli ------------------------------------------------------------------

namespace cli = tonewell::api::cli;

// The options every driver shares, converted while the GIL is held: flags by
// their Python truth value, the specification as a record whose foreign
// values reach the JSON writer and fail there.
struct DriverOptions {
  bool generate_pdf, generate_c_code;
  std::string detection_mode;
  // Holds the foreign objects of user_spec. The drivers pass it to to_python for the result, so
  // the options object must outlive the native call.
  ForeignObjects kept;
  Value user_spec;

  DriverOptions(py::handle pdf, py::handle c_code, std::string mode, py::handle spec)
      : generate_pdf(truthy(pdf)), generate_c_code(truthy(c_code)), detection_mode(std::move(mode)) {
    // Runs after both flags have been evaluated, so an exception from a flag's __bool__ is raised
    // before the specification is looked at.
    user_spec = from_python(spec, Foreign::unwritable, &kept);
  }
};

constexpr const char* kRunDoc =
    "Run complete analysis + design pipeline with detection mode selection and optional user spec.";

py::object run_analysis_and_design(const std::filesystem::path& input_path, const std::filesystem::path& output_dir,
                                   py::handle generate_pdf, py::handle generate_c_code,
                                   const std::string& detection_mode, py::handle user_spec) {
  // Everything Python-related is settled here, under the GIL. The lambda below then reads only
  // booleans, strings, paths and records.
  DriverOptions o(generate_pdf, generate_c_code, detection_mode, user_spec);
  const Value result = native([&] {
    return cli::run_analysis_and_design(input_path, output_dir, o.generate_pdf, o.generate_c_code,
                                        o.detection_mode, o.user_spec);
  });
  // The store restores any specification value repeated in the result to the object the caller
  // passed.
  return to_python(result, &o.kept);
}

py::object batch_process(const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
                         py::handle generate_pdf, py::handle generate_c_code, const std::string& detection_mode,
                         py::handle user_spec, py::handle progress_callback) {
  DriverOptions o(generate_pdf, generate_c_code, detection_mode, user_spec);
  cli::ProgressCallback callback;
  // None, or any other false value, leaves the callback default-constructed. Truth is tested here
  // because it may run Python code.
  if (truthy(progress_callback)) {
    // Borrowed: the argument outlives the call, and copies of the callback
    // inside the library never touch its reference count without the GIL.
    PyObject* fn = progress_callback.ptr();
    // The library calls this while the GIL is released and the native lock is held; call_python
    // takes the GIL back for each call. An exception from the function leaves as PythonError or
    // PythonInterrupt and unwinds through the library.
    callback = [fn](std::int64_t position, std::int64_t total) { call_python(fn, position, total); };
  }
  const Value result = native([&] {
    return cli::batch_process(input_dir, output_dir, o.generate_pdf, o.generate_c_code, o.detection_mode,
                              o.user_spec, callback);
  });
  return to_python(result, &o.kept);
}

py::object process_direct_files(const std::vector<std::filesystem::path>& file_paths,
                                const std::filesystem::path& output_dir, py::handle generate_pdf,
                                py::handle generate_c_code, const std::string& detection_mode,
                                py::handle user_spec) {
  DriverOptions o(generate_pdf, generate_c_code, detection_mode, user_spec);
  // file_paths has already been copied from the Python sequence into a C++ vector, so it can be
  // read without the GIL.
  const Value result = native([&] {
    return cli::process_direct_files(file_paths, output_dir, o.generate_pdf, o.generate_c_code, o.detection_mode,
                                     o.user_spec);
  });
  return to_python(result, &o.kept);
}

}  // namespace

PYBIND11_MODULE(_tonewell, m) {
  m.doc() = "Tonewell's operations for a page script.";
  // Registered before any function is defined. pybind11 tries the newest translator first, so this
  // one sees exceptions before the built-in translation and has to rethrow those it leaves alone.
  register_error_translation();

  py::module_ infer_m = submodule(m, "infer", "infer", "Noise analysis of one signal.");
  infer_m.def("analyze_noise", &analyze_noise, "x"_a, "fs"_a, "original_x"_a = py::none(),
              "detection_mode"_a = "high_precision",
              "The NoiseAnalysis record of x sampled at fs Hz, or None for fewer than 512 samples.");
  // Takes no mode argument and fixes it in the wrapper, so a change to analyze_noise's default
  // mode would not affect callers of this name.
  infer_m.def(
      "analyze_noise_compat",
      [](py::handle x, double fs, py::handle original_x) { return analyze_noise(x, fs, original_x, "high_precision"); },
      "x"_a, "fs"_a, "original_x"_a = py::none(), "analyze_noise with the detection mode \"high_precision\".");
  infer_m.def("compute_psd", &infer_compute_psd, "x"_a, "fs"_a, "nperseg"_a = py::none(),
              "Welch spectrum of x: (f, Pxx, meta).");

  py::module_ pre_m = submodule(m, "preprocessing", "preprocessing", "Pre-windowing and noise colour.");
  pre_m.def("preprocess", &preprocess, "x"_a, "fs"_a, "x times a symmetric Hann window of its length.");
  // The default segment length is 2048 here, while the infer version defaults to None. The two
  // functions share a Python name but live in different submodules.
  pre_m.def("compute_psd", &preprocessing_compute_psd, "x"_a, "fs"_a, "nperseg"_a = 2048,
            "Welch spectrum of x and its noise colour: (f, psd, result).");
  // The same C++ function is bound again under io below, so a change to load_signal affects both
  // names.
  pre_m.def("load_signal", &load_signal, "file_path"_a, "fs"_a = py::none());

  py::module_ track_m = submodule(m, "track", "track", "Stand-alone peak tracker.");
  track_m.def(
      "simple_track",
      [](const std::vector<std::vector<double>>& peaks_per_frame_hz, double max_jump_hz, std::int64_t min_length) {
        // The nested lists arrive as C++ vectors, copied before the body starts. Tracking and
        // building the record both happen inside the native call, and only the finished record is
        // converted under the GIL.
        const Value tracks = native([&] {
          return track::to_record(track::simple_track(peaks_per_frame_hz, max_jump_hz, min_length));
        });
        return to_python(tracks);
      },
      "peaks_per_frame_hz"_a, "max_jump_hz"_a = 5.0, "min_length"_a = 2,
      "Tracks of at least min_length points, in the order they were opened.");

  py::module_ io_m = submodule(m, "io", "io", "Signal file input.");
  io_m.def("load_signal", &load_signal, "file_path"_a, "fs"_a = py::none(),
           "(samples as float32 with the mean removed, sampling rate in Hz, SignalMeta).");

  py::module_ fir_m = submodule(m, "fir", "fir", "Stand-alone FIR low-pass designer.");
  fir_m.def(
      "design_fir_lpf",
      [](double cutoff, double fs, int numtaps, const std::string& window) {
        return to_array(native([&] { return tonewell::filter_designer::fir::design_fir_lpf(cutoff, fs, numtaps, window); }));
      },
      "cutoff"_a, "fs"_a, "numtaps"_a = 64, "window"_a = "hann");

  py::module_ iir_m = submodule(m, "iir", "iir", "Stand-alone IIR notch designer.");
  iir_m.def(
      "design_iir_notch",
      [](double center_hz, double fs, double Q) {
        const auto sos = native([&] { return tonewell::filter_designer::iir::design_iir_notch(center_hz, fs, Q); });
        std::vector<double> flat;
        // Sections are laid end to end in row order, matching the C-ordered result. Each row must
        // hold six values: one section gives 6 values and shape (1, 6), two give 12 and (2, 6).
        for (const auto& row : sos) flat.insert(flat.end(), row.begin(), row.end());
        return to_array(flat, {sos.size(), 6});
      },
      "center_hz"_a, "fs"_a, "Q"_a = 30);

  py::module_ metrics_m = submodule(m, "metrics_engine", "metrics_engine", "Measurement estimators.");
  // The leading underscore is part of the Python name. notch_freqs has no default, so a caller
  // must pass None explicitly to give no notches.
  metrics_m.def("_estimate_snr_psd_excluding_notches", &estimate_snr_excluding_notches, "x"_a, "fs"_a,
                "notch_freqs"_a, "passband_hi"_a = py::none());

  py::module_ auto_m = submodule(m, "pipeline_auto", "pipeline_auto", "The production design flow.");
  auto_m.def("apply_pipeline", &apply_pipeline, "x"_a, "pipeline"_a,
             "x filtered by every stage of pipeline, first to last, as float64.");
  auto_m.def("auto_design", &auto_design, "analysis_json_path"_a, "x"_a, "fs"_a, "output_dir"_a = ".",
             "user_spec"_a = py::none(), "The production design flow; returns the DesignResult.");

  py::module_ guard_m = submodule(m, "safety_guard", "safety_guard", "The two safety gates.");
  // def_readonly stops the attributes from being rebound, but each access returns the same dict,
  // whose contents remain editable. _load_config ignores its instance and only reads the given
  // path.
  py::class_<PyGuard>(guard_m, "SafetyGuard")
      .def(py::init<const std::filesystem::path&>(), "config_path"_a = "configs/safety_profile.json")
      .def_readonly("config", &PyGuard::config)
      .def_readonly("gate_1_config", &PyGuard::gate_1_config)
      .def_readonly("gate_2_config", &PyGuard::gate_2_config)
      .def_readonly("reporting_config", &PyGuard::reporting_config)
      .def("_load_config", [](const PyGuard&, const std::filesystem::path& path) { return load_config(path); },
           "path"_a)
      .def("gate_1_input_check", &PyGuard::gate_1, "signal_array"_a)
      .def("gate_2_output_check", &PyGuard::gate_2, "original_peak"_a, "processed_peak"_a)
      .def("get_fallback_payload", &PyGuard::fallback, "status"_a, "original_signal"_a);

  py::module_ cli_m = submodule(m, "cli", "cli", "The single-file and batch drivers.");
  // The two flags are taken as arbitrary objects and tested for truth in DriverOptions, so 0, None
  // or an empty string switches an output off as False does.
  cli_m.def("run_analysis_and_design", &run_analysis_and_design, "input_path"_a, "output_dir"_a,
            "generate_pdf"_a = true, "generate_c_code"_a = true, "detection_mode"_a = "high_precision",
            "user_spec"_a = py::none(), kRunDoc);
  cli_m.def("batch_process", &batch_process, "input_dir"_a, "output_dir"_a, "generate_pdf"_a = true,
            "generate_c_code"_a = true, "detection_mode"_a = "high_precision", "user_spec"_a = py::none(),
            "progress_callback"_a = py::none(),
            "Run every .wav, .csv and .npz file below input_dir and write batch_summary.json.");
  cli_m.def("process_direct_files", &process_direct_files, "file_paths"_a, "output_dir"_a,
            "generate_pdf"_a = true, "generate_c_code"_a = true, "detection_mode"_a = "high_precision",
            "user_spec"_a = py::none(), "Run the listed files that exist as one batch.");

  py::module_ tips_m = submodule(m, "tooltips", "tooltips", "Centralized UI tooltips for Tonewell User Specifications.");
  // Built once at import and shared by every importer, so a change to the dict in Python is seen
  // by all its users but does not reach the C++ table.
  py::dict tooltips;
  for (const auto& [key, text] : tonewell::ui::tooltips::TOOLTIPS)
    tooltips[py::str(std::string(key))] = py::str(std::string(text));
  tips_m.attr("TOOLTIPS") = tooltips;
}
