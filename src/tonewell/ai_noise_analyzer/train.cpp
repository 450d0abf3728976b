/*
 * Makes synthetic labelled noise and defines a small convolutional network that scores it. A
 * dataset constructor sets up the process, checks its arguments and then draws all examples up
 * front into float32 tensors, which get later indexes. An example passes through coloured noise,
 * added white noise, optional tones, optional spikes and peak scaling. One generator feeds these
 * steps in order, so for a given seed an added or moved draw changes what follows it. The network
 * shares one encoder between its class scores, slope and mask.
 */
#include "tonewell/ai_noise_analyzer/train.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <system_error>

#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::ai_noise_analyzer::train {

namespace {

std::once_flag g_initialised;

// Advances the caller's state by a fixed odd step and returns a scrambled copy, so repeated calls
// on one variable yield a sequence.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// k must stay within 1 to 63, because a shift by 64 is undefined; the callers use 7 and 45.
constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t random_device_seed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
}

void check_parameters(std::int64_t num_samples, std::int64_t length, double fs) {
  if (num_samples < 1) {
    throw ValueError("num_samples must be at least 1, got " + std::to_string(num_samples));
  }
  if (length < 2 || length % 2 != 0) {
    throw ValueError("length must be an even number of at least 2 samples, got " + std::to_string(length));
  }
  if (!std::isfinite(fs) || !(fs > 0.0)) {
    throw ValueError("fs must be a finite sampling rate above 0 Hz, got " + core::py_repr(fs));
  }
  // Two tensors of num_samples x length float32 values must be addressable.
  constexpr std::int64_t max_elements =
      std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(2 * sizeof(float));
  // Dividing the limit avoids the overflow that num_samples * length could cause. The limit is
  // 2^60 - 1 elements, so a length of 2048 allows at most 2^49 - 1 examples. The check on length
  // above rules out a division by zero.
  if (num_samples > max_elements / length) {
    throw ValueError("num_samples x length is too large: " + std::to_string(num_samples) + " x " +
                     std::to_string(length));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation

namespace detail {

void create_models_folder(const std::filesystem::path& working_folder) {
  const std::filesystem::path dir = working_folder / "models";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A path that exists but is not a folder is turned into an error here. The last !ec keeps a
  // failure of is_directory itself from being overwritten by file_exists.
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::file_exists);
  }
  if (ec) throw OSError("cannot create the folder '" + dir.string() + "': " + ec.message());
}

}  // namespace detail

void initialise() {
  // If the folder cannot be created the exception leaves call_once with the flag unset, so the
  // next call tries everything again. After a success, later calls do nothing, even if the working
  // directory has changed.
  std::call_once(g_initialised, [] {
    at::set_num_threads(1);
    // The inter-op pool can be sized only once per process; when the host
    // program has already done so, its choice stands.
    if (at::get_num_interop_threads() != 1) {
      try {
        at::set_num_interop_threads(1);
      } catch (const c10::Error&) {
      }
    }
    detail::create_models_folder(".");
  });
}

// ---------------------------------------------------------------------------
// Random

Random::Random(std::uint64_t seed) {
  std::uint64_t state = seed;
  // Spreads one 64-bit seed over the whole state. The words come from different splitmix64 states
  // and so differ from each other, which rules out the all-zero state that bits() could not leave.
  for (auto& word : s_) word = splitmix64(state);
}

Random::Random() : Random(random_device_seed()) {}

std::uint64_t Random::bits() {
  // The result is taken from the state before the update (xoshiro256**). The xor steps below build
  // on each other, so their order is part of the sequence.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
// lies in [0, 1), at most 1 - 2^-53.
double Random::unit() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }

double Random::uniform(double a, double b) {
  const double r = a + (b - a) * unit();
  // Rounding in a + (b - a) * unit() can land on b even though unit() is below 1; stepping back
  // one double keeps b excluded.
  if (a < b && r >= b) return std::nextafter(b, a);
  return r;
}

std::int64_t Random::integer(std::int64_t a, std::int64_t b) {
  if (a >= b) throw ValueError("integer range is empty: low >= high (" + std::to_string(a) + " >= " +
                               std::to_string(b) + ")");
  // The subtraction is done unsigned because b - a can exceed the int64 range when the bounds lie
  // far apart.
  const std::uint64_t n = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  // Draws below `threshold` would make the low residues more likely.
  const std::uint64_t threshold = (0 - n) % n;
  // The threshold equals 2^64 mod n. For n = 3 it is 1, so a draw of 0 is rejected and the 2^64 -
  // 1 values left split evenly over three residues. For a power of two it is 0 and no draw is
  // rejected.
  std::uint64_t r = bits();
  while (r < threshold) r = bits();
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + r % n);
}

double Random::normal() {
  // The polar method below yields two values per accepted pair, and the second waits here. It is
  // part of the generator's state: uniform or integer calls in between leave it untouched.
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  // Draws points in the square until one falls inside the unit circle. s == 0 is refused too,
  // because the next step takes its logarithm and divides by it.
  do {
    u = 2.0 * unit() - 1.0;
    v = 2.0 * unit() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = u * f;
  has_spare_ = true;
  return v * f;
}

// ---------------------------------------------------------------------------
// Coloured noise

namespace detail {

std::vector<double> coloured_power(int type_id, std::int64_t length) {
  if (type_id != 1 && type_id != 2) throw ValueError("coloured noise is pink (1) or brown (2), got " +
                                                     std::to_string(type_id));
  if (length < 2 || length % 2 != 0) {
    throw ValueError("length must be an even number of at least 2 samples, got " + std::to_string(length));
  }
  const auto m = static_cast<std::size_t>(length / 2 + 1);
  // rfftfreq(length, d = 1): k * (1 / length).
  const double val = 1.0 / static_cast<double>(length);
  std::vector<double> p(m);
  for (std::size_t k = 0; k < m; ++k) {
    // The small offset keeps the k = 0 bin finite: its power is 1e6 for pink and 1e12 for brown.
    // At length 4 the pink powers are about 1e6, 4 and 2.
    const double f = static_cast<double>(k) * val + 1e-6;
    p[k] = type_id == 1 ? 1.0 / f : 1.0 / (f * f);
  }
  return p;
}

std::vector<double> coloured_noise(int type_id, std::int64_t length, std::span<const double> g) {
  const std::vector<double> p = coloured_power(type_id, length);
  if (g.size() != p.size()) {
    throw ValueError("coloured noise of " + std::to_string(length) + " samples takes " +
                     std::to_string(p.size()) + " weights, got " + std::to_string(g.size()));
  }
  std::vector<std::complex<double>> spectrum(p.size());
  // The weights scale amplitudes, hence the square root of the power. With zero imaginary parts,
  // the sign of a weight is all that sets the phase of its bin.
  for (std::size_t k = 0; k < p.size(); ++k) spectrum[k] = {std::sqrt(p[k]) * g[k], 0.0};
  return dsp::irfft(spectrum);
}

std::vector<double> noise_of_type(int type_id, std::int64_t length, Random& rng) {
  const auto n = static_cast<std::size_t>(length);
  // White noise is drawn directly in time and takes length normals; the coloured types take length
  // / 2 + 1, one per frequency bin. The amount of generator output used therefore depends on the
  // type.
  if (type_id == 0) {
    std::vector<double> x(n);
    for (double& v : x) v = rng.normal();
    return x;
  }
  std::vector<double> g(n / 2 + 1);
  for (double& v : g) v = rng.normal();
  return coloured_noise(type_id, length, g);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// AdvancedNoiseDataset

AdvancedNoiseDataset::AdvancedNoiseDataset(std::int64_t num_samples, std::int64_t length, double fs) {
  // Runs before the check, so the thread settings are made and the models folder exists even when
  // the arguments are then rejected.
  initialise();
  check_parameters(num_samples, length, fs);
  Random rng;
  generate(num_samples, length, fs, rng);
}

AdvancedNoiseDataset::AdvancedNoiseDataset(std::int64_t num_samples, std::int64_t length, double fs,
                                           std::uint64_t seed) {
  initialise();
  check_parameters(num_samples, length, fs);
  Random rng(seed);
  generate(num_samples, length, fs, rng);
}

void AdvancedNoiseDataset::generate(std::int64_t num_samples, std::int64_t length, double fs, Random& rng) {
  const auto options = torch::TensorOptions().dtype(torch::kFloat32);
  data_ = torch::empty({num_samples, 1, length}, options);
  // The masks must start at zero because generate writes only the spike positions; the other two
  // tensors are filled completely and can start uninitialised.
  spike_masks_ = torch::zeros({num_samples, 1, length}, options);
  labels_ = torch::empty({num_samples, 2}, options);
  float* data = data_.data_ptr<float>();
  float* masks = spike_masks_.data_ptr<float>();
  float* labels = labels_.data_ptr<float>();

  const auto n = static_cast<std::size_t>(length);
  constexpr double two_pi = 2.0 * std::numbers::pi;
  std::vector<std::int64_t> positions;
  for (std::int64_t i = 0; i < num_samples; ++i) {
    const int type_id = static_cast<int>(i % 3);

    // Coloured noise, then white noise of a drawn level on top.
    std::vector<double> x = detail::noise_of_type(type_id, length, rng);
    const double snr_db = rng.uniform(-20.0, 20.0);
    // 20 dB gives a deviation of 0.1, 0 dB gives 1 and -20 dB gives 10. The level is absolute, not
    // scaled to the measured power of x.
    const double noise_std = std::pow(10.0, -snr_db / 20.0);
    for (double& v : x) v += rng.normal() * noise_std;

    // Tones: one to three sines of amplitude 0.5, phase 0.
    if (rng.uniform(0.0, 1.0) > 0.5) {
      const std::int64_t tones = rng.integer(1, 4);
      for (std::int64_t t = 0; t < tones; ++t) {
        const double freq = rng.uniform(50.0, fs / 2.0 - 50.0);
        const double w = two_pi * freq;
        for (std::size_t k = 0; k < n; ++k) x[k] += 0.5 * std::sin(w * (static_cast<double>(k) / fs));
      }
    }

    // Spikes: one to five positions (repeats collapse), all raised by the same
    // multiple of the standard deviation so far.
    float* mask = masks + i * length;
    if (rng.uniform(0.0, 1.0) > 0.3) {
      const std::int64_t count = rng.integer(1, 6);
      positions.resize(static_cast<std::size_t>(count));
      for (auto& p : positions) p = rng.integer(0, length);
      const double factor = rng.uniform(1.0, 3.0);
      // Measured once before any spike is added, so the spikes do not raise each other's height.
      const double amount = factor * dsp::std_population(x);
      // std::unique removes only neighbouring repeats, hence the sort. Positions 7, 3, 7 become 3,
      // 7, and sample 7 is raised once.
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      for (const std::int64_t p : positions) {
        x[static_cast<std::size_t>(p)] += amount;
        mask[p] = 1.0f;
      }
    }

    // Peak normalisation, divided in double so that the peak lands on 1.0.
    double peak = 0.0;
    for (const double v : x) peak = std::max(peak, std::abs(v));
    float* out = data + i * length;
    // An all-zero signal is copied as it is, since 0 / 0 would fill it with NaN.
    if (peak > 0.0) {
      for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(x[k] / peak);
    } else {
      for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(x[k]);
    }
    labels[2 * i] = static_cast<float>(type_id);
    // The second label is the log-log power slope the type stands for: 0 for white, -1 for pink,
    // -2 for brown.
    labels[2 * i + 1] = static_cast<float>(-type_id);
  }
}

Example AdvancedNoiseDataset::get(std::size_t idx) {
  const auto n = static_cast<std::size_t>(data_.size(0));
  if (idx >= n) {
    throw IndexError("index " + std::to_string(idx) + " is out of bounds for dimension 0 with size " +
                     std::to_string(n));
  }
  const auto i = static_cast<std::int64_t>(idx);
  // Indexing yields views of shape 1 x length, 2 and 1 x length that share storage with the
  // dataset, so an in-place change to an example alters the stored data.
  return {data_[i], labels_[i], spike_masks_[i]};
}

torch::optional<std::size_t> AdvancedNoiseDataset::size() const {
  return static_cast<std::size_t>(data_.size(0));
}

// ---------------------------------------------------------------------------
// UNetMTLNet

UNetMTLNet::UNetMTLNet() {
  initialise();
  namespace nn = torch::nn;
  conv1 = register_module("conv1", nn::Conv1d(nn::Conv1dOptions(1, 16, 3).stride(1).padding(1)));
  conv2 = register_module("conv2", nn::Conv1d(nn::Conv1dOptions(16, 32, 3).stride(2).padding(1)));
  // The dense layers fix the input size: 1024 samples leave conv2 as 32 channels of 512. The names
  // given to register_module become the parameter keys, so renaming one breaks the loading of
  // saved weights.
  fc_type = register_module("fc_type", nn::Linear(32 * 512, 3));
  fc_slope = register_module("fc_slope", nn::Linear(32 * 512, 1));
  // The output padding makes 512 steps grow back to 1024; without it the mask would have 1023
  // samples.
  up = register_module("up", nn::ConvTranspose1d(
                                 nn::ConvTranspose1dOptions(32, 16, 3).stride(2).padding(1).output_padding(1)));
  conv3 = register_module("conv3", nn::Conv1d(nn::Conv1dOptions(16, 1, 3).stride(1).padding(1)));
  sigmoid = register_module("sigmoid", nn::Sigmoid());
}

// For a batch of B x 1 x 1024 the results are B x 3 scores, B x 1 slopes and a B x 1 x 1024 mask.
// The scores are raw, with no softmax applied, while the sigmoid bounds the mask between 0 and 1.
// The decoder works from x2 alone.
Example UNetMTLNet::forward(const torch::Tensor& x) {
  const torch::Tensor x1 = torch::relu(conv1->forward(x));
  const torch::Tensor x2 = torch::relu(conv2->forward(x1));
  const torch::Tensor flat = x2.flatten(1);  // channel-major per example
  torch::Tensor type_scores = fc_type->forward(flat);
  torch::Tensor slope = fc_slope->forward(flat);
  const torch::Tensor x_up = torch::relu(up->forward(x2));
  torch::Tensor mask = sigmoid->forward(conv3->forward(x_up));
  return {std::move(type_scores), std::move(slope), std::move(mask)};
}

}  // namespace tonewell::ai_noise_analyzer::train
