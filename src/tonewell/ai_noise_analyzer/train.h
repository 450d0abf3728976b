#pragma once
// Training unit for a learned noise model: a data set of synthetic noise
// examples (white, pink or brown noise with added white noise, optional tones
// and optional spikes), each labelled with its noise type, its spectral slope
// and a per-sample spike mask, and a small 1-D convolutional network whose
// three outputs match those labels. Built on LibTorch, the only code of the
// project that links it. No training procedure is defined here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <tuple>
#include <vector>

#include <torch/data/datasets/base.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>

namespace tonewell::ai_noise_analyzer::train {

// Initialises the unit, once per process (later calls return at once): creates
// the folder `models` under the working folder (no error when it exists) and
// limits LibTorch to one intra-op and one inter-op thread, since the system
// starts no threads of its own. Both constructors below call it first.
// Throws OSError when the folder cannot be made; a later call tries again.
void initialise();

// A seedable pseudo-random engine (xoshiro256**, seeded through splitmix64)
// with hand-written transforms, so that a seed gives the same stream with every
// compiler and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed);
  // Seeded from std::random_device.
  Random();

  std::uint64_t bits();
  // A real a + (b - a) * u with u = (bits >> 11) * 2^-53 in [0, 1); for a < b
  // the result is below b (the one rounding case that would reach b gives the
  // largest double below it).
  double uniform(double a, double b);
  // An integer with a <= value < b, each equally likely (rejection, no modulo
  // bias). Throws ValueError when a >= b.
  std::int64_t integer(std::int64_t a, std::int64_t b);
  // A standard normal draw (Marsaglia's polar method; the second value of each
  // accepted pair is returned by the next call).
  double normal();

 private:
  double unit();
  std::uint64_t s_[4];
  bool has_spare_ = false;
  double spare_ = 0.0;
};

using Example = std::tuple<torch::Tensor, torch::Tensor, torch::Tensor>;

// Map-style data set of synthetic noise examples, all made by the constructor.
// Example i has the noise type i mod 3 (0 white, 1 pink, 2 brown) and holds
// `length` float32 samples with a peak magnitude of 1.0.
class AdvancedNoiseDataset : public torch::data::datasets::Dataset<AdvancedNoiseDataset, Example> {
 public:
  // num_samples >= 1 examples of an even length >= 2; fs (Hz, finite, > 0) sets
  // only the tone frequencies. Throws ValueError otherwise. Unseeded: the
  // engine is seeded from std::random_device.
  explicit AdvancedNoiseDataset(std::int64_t num_samples = 10000, std::int64_t length = 1024,
                                double fs = 44100.0);
  // The same with a seeded engine: equal seeds give equal data sets.
  AdvancedNoiseDataset(std::int64_t num_samples, std::int64_t length, double fs, std::uint64_t seed);

  // (data[idx] of shape (1, length), labels[idx] of 2 values, spike_masks[idx]
  // of shape (1, length)). Throws IndexError for idx >= size.
  Example get(std::size_t idx) override;
  torch::optional<std::size_t> size() const override;

  // (num_samples, 1, length) float32: the examples.
  const torch::Tensor& data() const { return data_; }
  // (num_samples, 2) float32: noise type index (0, 1, 2) and slope (0, -1, -2).
  const torch::Tensor& labels() const { return labels_; }
  // (num_samples, 1, length) float32: 1.0 where a spike was added, else 0.0.
  const torch::Tensor& spike_masks() const { return spike_masks_; }

 private:
  void generate(std::int64_t num_samples, std::int64_t length, double fs, Random& rng);

  torch::Tensor data_;
  torch::Tensor labels_;
  torch::Tensor spike_masks_;
};

// A 1-D convolutional network with three heads: noise-type scores, a slope
// value and a per-sample mask. Layers, in creation order (framework-default
// bias and initialisation, zero padding): conv1 (1 -> 16, k 3, s 1, p 1),
// conv2 (16 -> 32, k 3, s 2, p 1), fc_type (16384 -> 3), fc_slope (16384 -> 1),
// up (transposed, 32 -> 16, k 3, s 2, p 1, output padding 1), conv3 (16 -> 1,
// k 3, s 1, p 1), sigmoid. 68,773 parameters. The decoder starts from conv2's
// output alone (no skip connection).
class UNetMTLNet : public torch::nn::Module {
 public:
  UNetMTLNet();

  // x: (batch, 1, 1024). Returns (type scores (batch, 3), raw; slope (batch, 1);
  // mask (batch, 1, 1024), in [0, 1]). Another length fails in fc_type with the
  // framework's shape error.
  Example forward(const torch::Tensor& x);

  torch::nn::Conv1d conv1{nullptr};
  torch::nn::Conv1d conv2{nullptr};
  torch::nn::Linear fc_type{nullptr};
  torch::nn::Linear fc_slope{nullptr};
  torch::nn::ConvTranspose1d up{nullptr};
  torch::nn::Conv1d conv3{nullptr};
  torch::nn::Sigmoid sigmoid{nullptr};
};

namespace detail {

// Makes `models` under `working_folder` (no error when it exists). Throws
// OSError when it cannot, for example when a file of that name is in the way.
void create_models_folder(const std::filesystem::path& working_folder);

// Spectral power of coloured noise at the rfftfreq bins k / length, k = 0 ..
// length / 2: 1 / (f + 1e-6) for pink (type 1), its square for brown (type 2).
std::vector<double> coloured_power(int type_id, std::int64_t length);

// Pink or brown noise from the standard normal weights g (length / 2 + 1 of
// them): the inverse real FFT of the real spectrum sqrt(P_k) * g_k.
std::vector<double> coloured_noise(int type_id, std::int64_t length, std::span<const double> g);

// Step 2 of an example: `length` normal draws for white noise (type 0), or
// length / 2 + 1 draws shaped by coloured_noise for pink and brown.
std::vector<double> noise_of_type(int type_id, std::int64_t length, Random& rng);

}  // namespace detail

}  // namespace tonewell::ai_noise_analyzer::train
