// tonewell load INPUT [--fs HZ] [--samples]
// Reads one signal file and prints its rate, shape and SignalMeta (and, on
// request, the samples) as JSON.
#include <optional>
#include <string>

#include "command.h"
#include "output.h"
#include "tonewell/core/json.h"
#include "tonewell/core/value.h"
#include "tonewell/utils/io.h"

namespace {

struct LoadOptions {
  std::string input;
  std::optional<double> fs;
  bool samples = false;
};

// Numbers come from the flat value store, which must hold at least as many values as the product
// of the shape, since the nested path reads it without a bounds check.
tonewell::Value samples_as_lists(const tonewell::utils::io::Samples& s) {
  using tonewell::Value;
  const auto& v = s.values;
  // A shape with no dimensions also lands here, so the recursion below starts with two or more.
  if (s.ndim() <= 1) {
    Value out = Value::array();
    for (float x : v) out.push_back(static_cast<double>(x));
    return out;
  }
  // Nested lists, one level per dimension, in row-major order.
  std::size_t pos = 0;
  // The lambda takes itself as an argument because it cannot name itself. All levels share pos,
  // which moves only at the innermost one: shape {2, 3} gives [v0, v1, v2], then [v3, v4, v5].
  auto build = [&](auto& self, std::size_t dim) -> Value {
    Value out = Value::array();
    for (std::size_t i = 0; i < s.shape[dim]; ++i) {
      if (dim + 1 == s.ndim()) {
        out.push_back(static_cast<double>(v[pos++]));
      } else {
        out.push_back(self(self, dim + 1));
      }
    }
    return out;
  };
  return build(build, 0);
}

const tonewell::cli::Registration kLoad(30, [](CLI::App& app) -> tonewell::cli::Action {
  // CLI11 fills these fields during parsing, after this setup has returned; the pointer copy held
  // by the returned action keeps them alive until then.
  auto opts = std::make_shared<LoadOptions>();
  auto* sub = app.add_subcommand("load", "Read a WAV, CSV or NPZ signal file and print what was read");
  sub->add_option("INPUT", opts->input, "Signal file (.wav, .csv or .npz)")->required();
  sub->add_option("--fs", opts->fs, "Sampling rate in Hz (used by CSV files only)");
  sub->add_flag("--samples", opts->samples, "Also print the samples");
  return [opts]() -> int {
    auto sig = tonewell::utils::io::load_signal(opts->input, opts->fs);
    tonewell::Value out = tonewell::Value::object();
    out["sampling_rate"] = sig.fs;
    tonewell::Value shape = tonewell::Value::array();
    for (std::size_t d : sig.samples.shape) shape.push_back(static_cast<std::int64_t>(d));
    out["shape"] = shape;
    out["meta"] = sig.meta;
    if (opts->samples) out["samples"] = samples_as_lists(sig.samples);
    tonewell::cli::print_json(out);
    return 0;
  };
});

}  // namespace
