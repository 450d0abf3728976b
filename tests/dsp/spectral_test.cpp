#include "tonewell/dsp/spectral.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dsp/test_signal.h"
#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::dsp {
namespace {

using ::tonewell::testing::as_doubles;
using ::tonewell::testing::load_reference;

std::optional<std::size_t> opt_size(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::size_t>();
}

std::vector<double> signal_of(const Value& c) {
  return testing::test_signal(c["n"].get<std::size_t>(), c["fs"].get<double>(), c["seed"].get<std::uint64_t>());
}

std::string describe(const Value& c) { return c.dump(); }

using tonewell::testing::max_abs;

// The frequency axis is k * (1 / (n * (1 / fs))), bit for bit (it differs from
// k * fs / n by an ulp at 50 kHz).
TEST(Rfftfreq, BitExactAgainstNumpy) {
  const Value data = load_reference("dsp_welch.json")["data"];
  for (const auto& c : data["rfftfreq"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::size_t n = c["n"].get<std::size_t>();
    const double fs = c["fs"].get<double>();
    const auto f = rfftfreq(n, 1.0 / fs);
    ASSERT_EQ(f.size(), n / 2 + 1);
    const auto want = as_doubles(c["f"]);
    std::size_t k = 0;
    for (const auto& i : c["idx"]) EXPECT_EQ(f[i.get<std::size_t>()], want[k++]) << n << " " << fs;
  }
}

// Default and shortened nperseg, nperseg == len, odd and even nfft, explicit
// and default overlaps, dropped trailing samples, 1- and 2-sample inputs.
TEST(Welch, MatchesScipy) {
  const Value data = load_reference("dsp_welch.json")["data"];
  for (const auto& c : data["welch"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const auto x = signal_of(c);
    const auto r = welch(x, c["fs"].get<double>(), c["window"].get<std::string>(), opt_size(c["nperseg"]),
                         opt_size(c["noverlap"]));
    const auto f = as_doubles(c["f"]);
    const auto p = as_doubles(c["pxx"]);
    ASSERT_EQ(r.f.size(), f.size()) << describe(c["n"]);
    ASSERT_EQ(r.pxx.size(), p.size());
    EXPECT_EQ(r.f, f);
    const double floor = 1e-15 * max_abs(p);
    for (std::size_t k = 0; k < p.size(); ++k)
      EXPECT_NEAR(r.pxx[k], p[k], 1e-9 * std::abs(p[k]) + floor) << "n=" << c["n"] << " k=" << k;
  }
}

TEST(Welch, InputErrorsAsScipy) {
  const Value data = load_reference("dsp_welch.json")["data"];
  for (const auto& c : data["errors"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::vector<double> x(c["n"].get<std::size_t>(), 1.0);
    try {
      welch(x, 1.0, "hann", opt_size(c["nperseg"]), opt_size(c["noverlap"]));
      ADD_FAILURE() << "no error for " << c.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
    }
  }
  EXPECT_THROW(welch(std::vector<double>(10, 1.0), 1.0, "nonsense"), ValueError);
}

TEST(Welch, EmptyInputGivesEmptyResult) {
  const auto r = welch(std::vector<double>{}, 48000.0);
  EXPECT_TRUE(r.f.empty());
  EXPECT_TRUE(r.pxx.empty());
  const auto z = stft(std::vector<double>{}, 48000.0);
  EXPECT_EQ(z.size(), 0u);
  EXPECT_EQ(z.Z, nullptr);
  EXPECT_TRUE(stft_magnitude(std::vector<double>{}, 48000.0).mag.empty());
}

// A rate of 0 is a division by zero, not an axis of infinities.
TEST(Spectra, ZeroRateRaises) {
  const std::vector<double> x(300, 1.0);
  EXPECT_THROW(welch(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(stft(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(stft_magnitude(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(rfftfreq(0, 1.0), ZeroDivisionError);
}

void expect_stft_matches(const StftResult& r, const Value& c) {
  const auto f = as_doubles(c["f"]);
  const auto t = as_doubles(c["t"]);
  ASSERT_EQ(r.n_freqs, c["shape"][0].get<std::size_t>()) << c["n"];
  ASSERT_EQ(r.n_frames, c["shape"][1].get<std::size_t>()) << c["n"];
  EXPECT_EQ(r.f, f);
  EXPECT_EQ(r.t, t);
  const auto re = as_doubles(c["Z"]["re"]);
  const auto im = as_doubles(c["Z"]["im"]);
  ASSERT_EQ(r.size(), re.size());
  const double tol = 1e-12 * std::max(1.0, max_abs(re));
  // The reference is SciPy's Zxx, frequency-major: bin k of frame j at k * n_frames + j.
  for (std::size_t k = 0; k < r.n_freqs; ++k) {
    for (std::size_t j = 0; j < r.n_frames; ++j) {
      const std::size_t i = k * r.n_frames + j;
      EXPECT_NEAR(r.at(k, j).real(), re[i], tol) << "n=" << c["n"] << " k=" << k << " j=" << j;
      EXPECT_NEAR(r.at(k, j).imag(), im[i], tol) << "n=" << c["n"] << " k=" << k << " j=" << j;
    }
  }
}

// Boundary zeros, padding to whole hops, window-sum scaling, odd nperseg,
// nperseg above the input length, 1-sample input.
TEST(Stft, MatchesScipy) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["stft"]) {
    const auto x = signal_of(c);
    const auto r = stft(x, c["fs"].get<double>(), c["window"].get<std::string>(), c["nperseg"].get<std::size_t>(),
                        opt_size(c["noverlap"]));
    expect_stft_matches(r, c);
  }
}

TEST(Stft, ArrayWindowMatchesScipy) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["array_window"]) {
    const auto x = signal_of(c);
    const auto w = get_window("blackmanharris", c["nperseg"].get<std::size_t>());
    expect_stft_matches(stft(x, c["fs"].get<double>(), w, opt_size(c["noverlap"])), c);
  }
}

// The magnitudes keep the framing and are |Z| rounded to float32.
TEST(StftMagnitude, IsTheFloatMagnitudeOfStft) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["stft"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const auto x = signal_of(c);
    const double fs = c["fs"].get<double>();
    const auto window = c["window"].get<std::string>();
    const auto nperseg = c["nperseg"].get<std::size_t>();
    const auto m = stft_magnitude(x, fs, window, nperseg, opt_size(c["noverlap"]));
    const auto re = as_doubles(c["Z"]["re"]);
    const auto im = as_doubles(c["Z"]["im"]);
    ASSERT_EQ(m.mag.size(), re.size());
    EXPECT_EQ(m.n_frames, c["shape"][1].get<std::size_t>());
    EXPECT_EQ(m.f, as_doubles(c["f"]));
    EXPECT_EQ(m.t, as_doubles(c["t"]));
    for (std::size_t i = 0; i < re.size(); ++i) {
      const double want = std::hypot(re[i], im[i]);
      EXPECT_NEAR(m.mag[i], want, 1e-6 * want + 1e-12) << i;
    }
    // Bit-equal to the double-precision transform rounded once.
    const auto z = stft(x, fs, window, nperseg, opt_size(c["noverlap"]));
    ASSERT_EQ(z.size(), m.mag.size());
    for (std::size_t j = 0; j < z.n_frames; ++j) {
      const std::complex<double>* bins = z.frame(j);
      for (std::size_t k = 0; k < z.n_freqs; ++k) {
        const double re2 = bins[k].real() * bins[k].real();
        const double im2 = bins[k].imag() * bins[k].imag();
        ASSERT_EQ(m.mag[k * m.n_frames + j], static_cast<float>(std::sqrt(re2 + im2))) << "k=" << k << " j=" << j;
      }
    }
  }
}

TEST(StftMagnitude, ArrayWindowIsTheFloatMagnitudeOfStft) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["array_window"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const auto x = signal_of(c);
    const auto w = get_window("blackmanharris", c["nperseg"].get<std::size_t>());
    const auto m = stft_magnitude(x, c["fs"].get<double>(), w, opt_size(c["noverlap"]));
    const auto re = as_doubles(c["Z"]["re"]);
    const auto im = as_doubles(c["Z"]["im"]);
    ASSERT_EQ(m.mag.size(), re.size());
    EXPECT_EQ(m.t, as_doubles(c["t"]));
    for (std::size_t i = 0; i < re.size(); ++i) {
      const double want = std::hypot(re[i], im[i]);
      EXPECT_NEAR(m.mag[i], want, 1e-6 * want + 1e-12) << i;
    }
  }
}

TEST(Stft, FrameCountsAndTimesAtAnalysisSizes) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["frames"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::vector<double> x(c["n"].get<std::size_t>(), 0.0);
    const auto m = stft_magnitude(x, c["fs"].get<double>(), "hann", c["nperseg"].get<std::size_t>(),
                                  c["noverlap"].get<std::size_t>());
    EXPECT_EQ(m.n_freqs, c["shape"][0].get<std::size_t>());
    EXPECT_EQ(m.n_frames, c["shape"][1].get<std::size_t>());
    EXPECT_EQ(m.t, as_doubles(c["t"]));
  }
}

TEST(Stft, InputErrorsAsScipy) {
  const Value data = load_reference("dsp_stft.json")["data"];
  for (const auto& c : data["errors"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::vector<double> x(c["n"].get<std::size_t>(), 1.0);
    const auto nperseg = c["nperseg"].get<std::size_t>();
    const auto noverlap = opt_size(c["noverlap"]);
    const std::string want = c["error"].get<std::string>();
    auto check = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no error for " << c.dump();
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
    };
    if (c["window"] == "array") {
      const auto w = get_window("hann", nperseg);
      check([&] { stft(x, 1.0, w, noverlap); });
      check([&] { stft_magnitude(x, 1.0, w, noverlap); });
    } else {
      check([&] { stft(x, 1.0, "hann", nperseg, noverlap); });
      check([&] { stft_magnitude(x, 1.0, "hann", nperseg, noverlap); });
    }
  }
}

// The block-wise and the frame-wise transforms of float32 samples give the
// whole-signal transform's magnitudes exactly.
TEST(StftMagnitudeBlocks, BlocksAndFramesEqualWholeSignalTransform) {
  struct Case {
    std::size_t n, nperseg, noverlap;
  };
  for (const Case c : {Case{64, 64, 48}, Case{65, 64, 48}, Case{5000, 64, 48}, Case{20000, 64, 48},
                       Case{9001, 63, 40}, Case{30000, 100, 25}, Case{12000, 16, 15}, Case{3000, 1, 0},
                       Case{70000, 512, 384}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.nperseg) + "/" + std::to_string(c.noverlap));
    const std::vector<double> signal = testing::test_signal(c.n, 1000.0, 7);
    const std::vector<float> x(signal.begin(), signal.end());
    const std::vector<double> window = get_window("blackmanharris", c.nperseg);
    const StftMagnitude got = stft_magnitude(std::span<const float>(x), 1000.0, window, c.noverlap);
    const std::vector<double> xd(x.begin(), x.end());
    const StftMagnitude want = stft_magnitude(xd, 1000.0, "blackmanharris", c.nperseg, c.noverlap);
    ASSERT_EQ(got.n_freqs, want.n_freqs);
    ASSERT_EQ(got.n_frames, want.n_frames);
    EXPECT_EQ(got.f, want.f);
    EXPECT_EQ(got.t, want.t);
    EXPECT_TRUE(got.mag == want.mag);
    // Every block is handed over once, in order, with the matrix's values.
    StftMagnitude shape;
    std::size_t next = 0;
    bool same = true;
    stft_magnitude_blocks(x, 1000.0, window, c.noverlap, nullptr, shape,
                          [&](std::size_t first, std::size_t count, const float* mag, std::size_t stride) {
                            same = same && first == next;
                            for (std::size_t k = 0; k < want.n_freqs; ++k)
                              for (std::size_t j = 0; j < count; ++j)
                                same = same && mag[k * stride + j] == want.mag[k * want.n_frames + first + j];
                            next = first + count;
                          });
    EXPECT_TRUE(same);
    EXPECT_EQ(next, want.n_frames);

    // Frame by frame: the same matrix, and every frame handed over once, in
    // order, with its magnitudes.
    StftMagnitude frames;
    FloatBuffer matrix(want.n_freqs * want.n_frames);
    next = 0;
    same = true;
    stft_magnitude_frames(x, 1000.0, window, c.noverlap, matrix.data(), frames,
                          [&](std::size_t m, const float* mag) {
                            same = same && m == next;
                            for (std::size_t k = 0; k < want.n_freqs; ++k)
                              same = same && mag[k] == want.mag[k * want.n_frames + m];
                            next = m + 1;
                          });
    EXPECT_TRUE(same);
    EXPECT_EQ(next, want.n_frames);
    EXPECT_TRUE(matrix == want.mag);
    EXPECT_EQ(frames.n_freqs, want.n_freqs);
    EXPECT_EQ(frames.n_frames, want.n_frames);
    EXPECT_EQ(frames.f, want.f);
    EXPECT_EQ(frames.t, want.t);
  }
  // A signal shorter than the window, and a rate of 0, are refused.
  const std::vector<float> short_x(10, 1.0f);
  StftMagnitude shape;
  EXPECT_THROW(stft_magnitude_frames(short_x, 1000.0, get_window("blackmanharris", 16), 8, nullptr, shape, nullptr),
               ValueError);
  EXPECT_THROW(stft_magnitude_frames(short_x, 0.0, get_window("blackmanharris", 8), 4, nullptr, shape, nullptr),
               ZeroDivisionError);
}

}  // namespace
}  // namespace tonewell::dsp
