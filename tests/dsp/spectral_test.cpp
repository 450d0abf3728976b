/*
 * Checks the spectral functions in two ways. One group compares frequency axes, Welch densities,
 * STFT matrices and error messages with JSON reference rows: a row's parameters rebuild the input
 * and its arrays or message are the expected outcome. The other needs no stored data: the block
 * and frame walks must equal the whole-signal transform, and the vector forms must equal scalar
 * loops written out here, bit for bit. For the vector forms, each check runs while a ScopedSimdCap
 * holds the library at one level, once per level the processor can run. Random inputs use fixed
 * seeds, so a failure repeats.
 */
#include "tonewell/dsp/spectral.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dsp/test_signal.h"
#include "support/reference.h"
#include "tonewell/core/cpu.h"
#include "tonewell/core/error.h"
#include "tonewell/dsp/fft.h"
#include "tonewell/dsp/stats.h"
#include "tonewell/dsp/windows.h"

namespace tonewell::dsp {
namespace {

using ::tonewell::testing::as_doubles;
using ::tonewell::testing::load_reference;

// JSON null stands for an argument left out: it becomes nullopt, so the library's own default is
// exercised instead of a value the test computed.
std::optional<std::size_t> opt_size(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::size_t>();
}

// Rebuilds the input from length, rate and seed, so the row need not carry its samples. The
// references hold only while test_signal gives the same samples for the same three values.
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
    // The second argument is the sample spacing, not the rate. The rounding of 1.0 / fs is part of
    // the expected bits, so the division has to happen here just so.
    const auto f = rfftfreq(n, 1.0 / fs);
    ASSERT_EQ(f.size(), n / 2 + 1);
    const auto want = as_doubles(c["f"]);
    std::size_t k = 0;
    // The row stores only the bins named in idx, and want is packed in the same order, which is
    // why k counts separately. With idx = [0, 5], f[5] is compared with want[1].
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
    // Null nperseg and noverlap pass through as nullopt, so the defaults are checked against the
    // reference as well as explicit sizes.
    const auto r = welch(x, c["fs"].get<double>(), c["window"].get<std::string>(), opt_size(c["nperseg"]),
                         opt_size(c["noverlap"]));
    const auto f = as_doubles(c["f"]);
    const auto p = as_doubles(c["pxx"]);
    ASSERT_EQ(r.f.size(), f.size()) << describe(c["n"]);
    ASSERT_EQ(r.pxx.size(), p.size());
    EXPECT_EQ(r.f, f);
    // Rounding noise in a weak bin scales with the strongest bins, so a purely relative bound
    // would fail on bins near zero. With a peak of 1e-3, the floor lets any bin be off by 1e-18 on
    // top of its relative 1e-9.
    const double floor = 1e-15 * max_abs(p);
    for (std::size_t k = 0; k < p.size(); ++k)
      EXPECT_NEAR(r.pxx[k], p[k], 1e-9 * std::abs(p[k]) + floor) << "n=" << c["n"] << " k=" << k;
  }
}

// The message text is compared as well as the type, so rewording an error in the library fails
// here. An exception of another type is not caught and is reported by GoogleTest as a failure of
// the test.
TEST(Welch, InputErrorsAsScipy) {
  const Value data = load_reference("dsp_welch.json")["data"];
  for (const auto& c : data["errors"]) {
    SCOPED_TRACE(::tonewell::testing::row_name(c));
    const std::vector<double> x(c["n"].get<std::size_t>(), 1.0);
    try {
      welch(x, 1.0, "hann", opt_size(c["nperseg"]), opt_size(c["noverlap"]));
      // Reached only when welch returns normally. ADD_FAILURE records the failure without leaving
      // the loop, so the remaining rows are still checked.
      ADD_FAILURE() << "no error for " << c.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c["error"].get<std::string>());
    }
  }
  EXPECT_THROW(welch(std::vector<double>(10, 1.0), 1.0, "nonsense"), ValueError);
}

// No samples is a valid input, not an error: the axes, densities and magnitudes come back empty,
// and the complex result has a null Z, so callers must look at size() before reading through it.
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
  // The signal is 300 samples long, not empty, so the zero rate is the only thing wrong with these
  // calls. For rfftfreq the zero comes from the length instead: n * d is 0 even though the spacing
  // is 1.
  const std::vector<double> x(300, 1.0);
  EXPECT_THROW(welch(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(stft(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(stft_magnitude(x, 0.0), ZeroDivisionError);
  EXPECT_THROW(rfftfreq(0, 1.0), ZeroDivisionError);
}

// Compares one STFT with its reference row. The shape checks come before the element loop because
// r.at and the flat index both rely on them. A failed ASSERT returns only from this helper, so the
// caller goes on to its next row.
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
  // The bound is absolute and shared by the whole matrix, since a small bin carries rounding error
  // from the large ones. It never drops below 1e-12; if the largest real part is 250, it becomes
  // 2.5e-10.
  const double tol = 1e-12 * std::max(1.0, max_abs(re));
  // The reference is SciPy's Zxx, frequency-major: bin k of frame j at k * n_frames + j.
  for (std::size_t k = 0; k < r.n_freqs; ++k) {
    for (std::size_t j = 0; j < r.n_frames; ++j) {
      // With 5 frames, bin 2 of frame 3 is at 2 * 5 + 3 = 13 in the reference. Reading the result
      // through at(k, j) keeps this check independent of how Z itself is laid out.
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
    // In this overload the segment length is the window's own size, so nperseg enters the call
    // only through w.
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
      // Rounding to float alone moves a normal value by up to about 6e-8 of itself, so 1e-6
      // relative is roomy. The 1e-12 term covers bins whose true magnitude is near zero.
      EXPECT_NEAR(m.mag[i], want, 1e-6 * want + 1e-12) << i;
    }
    // Bit-equal to the double-precision transform rounded once.
    const auto z = stft(x, fs, window, nperseg, opt_size(c["noverlap"]));
    ASSERT_EQ(z.size(), m.mag.size());
    for (std::size_t j = 0; j < z.n_frames; ++j) {
      // A frame's bins lie side by side here, while the magnitude matrix keeps a bin's frames side
      // by side. The index k * n_frames + j below does the transposing.
      const std::complex<double>* bins = z.frame(j);
      for (std::size_t k = 0; k < z.n_freqs; ++k) {
        // The squares and the root are written out because std::hypot may round differently in the
        // last bit, and the check below is for equality. The only narrowing is the final cast to
        // float.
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
    // Silence is enough here: the shape and the frame times depend on the length, rate and segment
    // sizes, not on sample values.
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
    // Runs one call and demands a ValueError with the row's exact text. Each row goes through it
    // twice, so stft and stft_magnitude have to refuse the same input with the same message.
    auto check = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no error for " << c.dump();
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
    };
    // Such rows use the overload that takes window samples, which has no nperseg argument; the
    // window is built at the row's length to carry it.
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
  // The hop is nperseg - noverlap: 16 for 64/48, 75 for 100/25, and 1 for 16/15 and 1/0. Lengths
  // 64 and 65 sit on either side of a padding step: with 32 zeros at each end, 128 samples give
  // (128 - 64) / 16 + 1 = 5 frames, while 129 are padded to 144 and give 6.
  for (const Case c : {Case{64, 64, 48}, Case{65, 64, 48}, Case{5000, 64, 48}, Case{20000, 64, 48},
                       Case{9001, 63, 40}, Case{30000, 100, 25}, Case{12000, 16, 15}, Case{3000, 1, 0},
                       Case{70000, 512, 384}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.nperseg) + "/" + std::to_string(c.noverlap));
    const std::vector<double> signal = testing::test_signal(c.n, 1000.0, 7);
    const std::vector<float> x(signal.begin(), signal.end());
    const std::vector<double> window = get_window("blackmanharris", c.nperseg);
    const StftMagnitude got = stft_magnitude(std::span<const float>(x), 1000.0, window, c.noverlap);
    // The double version gets the float samples widened again, which is exact, and not the
    // original signal. Otherwise the rounding to float would make the two inputs differ and exact
    // equality could not hold.
    const std::vector<double> xd(x.begin(), x.end());
    const StftMagnitude want = stft_magnitude(xd, 1000.0, "blackmanharris", c.nperseg, c.noverlap);
    ASSERT_EQ(got.n_freqs, want.n_freqs);
    ASSERT_EQ(got.n_frames, want.n_frames);
    EXPECT_EQ(got.f, want.f);
    EXPECT_EQ(got.t, want.t);
    EXPECT_TRUE(got.mag == want.mag);
    // Every block is handed over once, in order, with the matrix's values.
    StftMagnitude shape;
    // next is the frame the following block must start at. A gap, a repeat or a swapped block
    // makes first differ from it.
    std::size_t next = 0;
    bool same = true;
    stft_magnitude_blocks(x, 1000.0, window, c.noverlap, nullptr, shape,
                          [&](std::size_t first, std::size_t count, const float* mag, std::size_t stride) {
                            // Results are folded into one flag, so a broken block gives one
                            // failure rather than one for every value. Rows of the block are
                            // stride apart, and its column j is frame first + j of the whole
                            // matrix: with first = 8 and stride = 16, mag[k * 16 + 2] must equal
                            // frame 10 of bin k.
                            same = same && first == next;
                            for (std::size_t k = 0; k < want.n_freqs; ++k)
                              for (std::size_t j = 0; j < count; ++j)
                                same = same && mag[k * stride + j] == want.mag[k * want.n_frames + first + j];
                            next = first + count;
                          });
    EXPECT_TRUE(same);
    // Needed besides the flag: a walk that stopped early, or never called back, would leave same
    // true.
    EXPECT_EQ(next, want.n_frames);

    // Frame by frame: the same matrix, and every frame handed over once, in
    // order, with its magnitudes.
    StftMagnitude frames;
    // Has to hold all n_freqs * n_frames values, because the call below fills it while also
    // handing over frames. Its size is taken from the reference transform, which was already
    // compared in shape.
    FloatBuffer matrix(want.n_freqs * want.n_frames);
    next = 0;
    same = true;
    stft_magnitude_frames(x, 1000.0, window, c.noverlap, matrix.data(), frames,
                          [&](std::size_t m, const float* mag) {
                            // Here mag is a single frame with its bins contiguous, so no stride is
                            // involved. The frame is compared with column m of the frequency-major
                            // reference.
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
  // Ten samples against a 16-sample window. The shorter windows in the checks below fit the
  // signal, so there the rate or the overlap is the reason for the error. No callback is passed,
  // as nothing should be handed over.
  EXPECT_THROW(stft_magnitude_frames(short_x, 1000.0, get_window("blackmanharris", 16), 8, nullptr, shape, nullptr),
               ValueError);
  EXPECT_THROW(stft_magnitude_frames(short_x, 0.0, get_window("blackmanharris", 8), 4, nullptr, shape, nullptr),
               ZeroDivisionError);
  // The block walk refuses them too, rather than looking for a whole window
  // that is not there.
  EXPECT_THROW(stft_magnitude_blocks(short_x, 1000.0, get_window("blackmanharris", 16), 8, nullptr, shape, nullptr),
               ValueError);
  // The window of 8 fits the 10 samples, but an overlap of 8 leaves a hop of 0, with which a walk
  // would never advance.
  EXPECT_THROW(stft_magnitude_blocks(short_x, 1000.0, get_window("blackmanharris", 8), 8, nullptr, shape, nullptr),
               ValueError);
}

// ---- The vector forms: every level gives the plain loop's bits ----

using core::ScopedSimdCap;
using core::SimdLevel;

struct Form {
  SimdLevel level;
  const char* name;
};

// The levels this processor runs (the SSE2 form always).
std::vector<Form> forms() {
  std::vector<Form> out;
  for (const Form f : {Form{SimdLevel::sse2, "sse2"}, Form{SimdLevel::avx2, "avx2"}, Form{SimdLevel::avx512, "avx512"}}) {
    // A cap can lower the level but not add instructions the processor lacks, so a form counts
    // only if the level reached is the one asked for. On a processor with AVX2 but no AVX-512, the
    // last request does not reach avx512 and the list ends with avx2.
    ScopedSimdCap cap(f.level);
    if (core::simd_level() == f.level) out.push_back(f);
  }
  return out;
}

// Comparing bits tells 0.0 from -0.0, which == treats as equal. The two overloads let
// first_difference serve both float and double arrays.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The first index where two arrays differ in bits, or -1. A NaN matches any
// NaN: which operand's payload and sign a sum of two NaNs keeps is the
// compiler's choice (it may swap the operands), in the plain loops as in the
// vector forms, and no result shows it.
template <class T>
long first_difference(const T* a, const T* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bits(a[i]) != bits(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return static_cast<long>(i);
  return -1;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles of every kind: signed zeros, denormals, the extremes, infinities,
// NaNs (with a payload and a sign), values whose squares overflow or
// underflow, and random bit patterns over the whole range.
std::vector<double> awkward_doubles(std::size_t n_random, std::uint64_t seed) {
  // These 27 values come first and in fixed order; the magnitude test pairs them by index. Several
  // straddle a limit: 1e154 squared is finite but 1e155 squared overflows, 1e-160 squared is
  // denormal but 1e-170 squared is 0, and 3.4e38 fits a float but 1e39 does not.
  std::vector<double> v = {0.0,     -0.0,    5e-324,  -5e-324, 1e-310, 2.2250738585072014e-308,
                           1.0,     -1.0,    0.5,     3.0,     1e-160, 1e-170, 1e154, -1e155,
                           1e200,   1.7976931348623157e308, -1.7976931348623157e308, kInf, -kInf,
                           kNaN,    -kNaN,   std::bit_cast<double>(0x7ff4000000000123ULL),
                           std::bit_cast<double>(0xfff8000000000abcULL), 3.4e38, 1e39, 1e-40, 1e-46};
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n_random; ++i) {
    const std::uint64_t r = rng();
    switch (i % 3) {
      case 0:  // any bit pattern
        v.push_back(std::bit_cast<double>(r));
        break;
      case 1:  // any magnitude a float can hold, and a little beyond
        // The fraction lies in [0.5, 1.5) and the exponent in -150 to 149, so results pass both
        // ends of the float range. The sign uses bit 10, which the shift by 11 drops from the
        // fraction.
        v.push_back(std::ldexp(static_cast<double>(r >> 11) * 0x1p-53 + 0.5, static_cast<int>(r % 300) - 150) *
                    ((r >> 10) & 1 ? -1.0 : 1.0));
        break;
      default:  // ordinary spectra
        // A signed 64-bit integer times 2^-57 gives values from -64 to 64.
        v.push_back(static_cast<double>(static_cast<std::int64_t>(r)) * 0x1p-57);
        break;
    }
  }
  return v;
}

// Bins whose magnitudes are halfway between two floats (ties, rounded to
// even), or within an ulp of double of it.
std::vector<std::complex<double>> near_midpoints(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::complex<double>> z;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t r = rng();
    // The 23 bits left by the shift fill a float's fraction exactly, so lo is a float in [1, 2)
    // times a power of two, with no rounding on the way.
    const float lo = std::ldexp(1.0f + static_cast<float>(r >> 41) * 0x1p-23f, static_cast<int>(r % 200) - 100);
    // The midpoint needs one bit more than a float has, so double holds it exactly. For lo = 1 it
    // is 1 + 2^-24, which rounds to the even neighbour 1.0; the next double above it must round to
    // 1 + 2^-23 and the next one below to 1.0.
    const double mid = (static_cast<double>(lo) + static_cast<double>(std::nextafter(lo, 2.0f * lo))) / 2.0;
    z.emplace_back(mid, 0.0);
    z.emplace_back(0.0, -mid);
    z.emplace_back(std::nextafter(mid, 0.0), 0.0);
    z.emplace_back(std::nextafter(mid, kInf), 0.0);
    z.emplace_back(mid * 0.6, mid * 0.8);  // a 3-4-5 triangle: |z| is mid, up to rounding
  }
  return z;
}

// The reference for every magnitude check. Scaling comes before squaring, and this order is part
// of the result: for a real part of 1e200 and a scale of 1e-200 it gives about 1, while squaring
// first would overflow to infinity.
float plain_magnitude(std::complex<double> z, double scale) {
  const double re = z.real() * scale;
  const double im = z.imag() * scale;
  return static_cast<float>(std::sqrt(re * re + im * im));
}

// Every length up to 40 and a few longer ones, starting at every offset up
// to 3 (so the wide loads fall anywhere).
template <class Check>
void for_each_run(std::size_t total, Check check) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {63u, 64u, 65u, 127u, 2049u, 4097u}) lengths.push_back(n);
  // Lengths that do not fit in total are skipped without notice, so a caller with short arrays
  // tests fewer of them: with 1513 bins, the runs of 2049 and 4097 never happen.
  for (std::size_t n : lengths)
    for (std::size_t off = 0; off < 4 && off + n <= total; ++off) check(off, n);
}

TEST(VectorForms, MagnitudesGiveThePlainBits) {
  const std::vector<double> parts = awkward_doubles(6000, 11);
  std::vector<std::complex<double>> z;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) z.emplace_back(parts[i], parts[i + 1]);
  // 27 is the number of fixed values at the front of awkward_doubles, giving 729 pairs. If that
  // list changes length, both bounds must change with it.
  for (std::size_t i = 0; i < 27; ++i)
    for (std::size_t j = 0; j < 27; ++j) z.emplace_back(parts[i], parts[j]);  // every pair of the special values
  const auto mids = near_midpoints(1000, 12);
  z.insert(z.end(), mids.begin(), mids.end());
  std::mt19937_64 rng(13);
  std::normal_distribution<double> normal(0.0, 50.0);
  for (int i = 0; i < 5000; ++i) z.emplace_back(normal(rng), normal(rng));

  // The extreme scales push ordinary bins to 0 or past the float range, while 1e-200 brings the
  // bins near 1e200 back to about 1. A scale of 0 turns an infinite part into NaN and a finite one
  // into zero.
  for (const double scale : {1.0, 1.0 / 3000.0, 0.5, 1e-200, 1e200, 0.0}) {
    std::vector<float> want(z.size());
    for (std::size_t k = 0; k < z.size(); ++k) want[k] = plain_magnitude(z[k], scale);
    for (const Form f : forms()) {
      SCOPED_TRACE(std::string(f.name) + " scale " + std::to_string(scale));
      ScopedSimdCap cap(f.level);
      // One slot more than needed, as a guard. A magnitude is never negative, so a -1 still in
      // place there cannot be a result that was written by mistake.
      std::vector<float> got(z.size() + 1, -1.0f);
      detail::magnitudes(z.data(), z.size(), scale, got.data());
      EXPECT_EQ(first_difference(got.data(), want.data(), z.size()), -1);
      EXPECT_EQ(got[z.size()], -1.0f);  // nothing written past the end
      // The same bins are computed again in short runs from shifted starts. A value must not
      // depend on whether it fell in a full vector or in the leftover tail, so each run is
      // compared with the matching slice of the one reference.
      for_each_run(z.size(), [&](std::size_t off, std::size_t n) {
        std::vector<float> run(n + 1, -1.0f);
        detail::magnitudes(z.data() + off, n, scale, run.data());
        ASSERT_EQ(first_difference(run.data(), want.data() + off, n), -1) << "offset " << off << " length " << n;
        ASSERT_EQ(run[n], -1.0f) << "offset " << off << " length " << n;
      });
    }
  }
}

TEST(VectorForms, WindowingAndAveragingGiveThePlainBits) {
  const std::vector<double> d = awkward_doubles(3000, 21);
  std::vector<double> w = awkward_doubles(3000, 22);
  std::vector<float> xf(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) xf[i] = static_cast<float>(d[i]);
  // Both arrays start with the same special values, so without the shift each would meet only
  // itself. Afterwards w[i] holds what was at i + 7: the 0.0 in d[0] is paired with -1.0, and the
  // infinity in d[17] with 1e39.
  std::rotate(w.begin(), w.begin() + 7, w.end());  // the special values meet each other's neighbours
  const std::size_t n = std::min(d.size(), w.size());

  std::vector<double> frame_want(n);
  for (std::size_t i = 0; i < n; ++i) frame_want[i] = w[i] * static_cast<double>(xf[i]);
  for (const Form f : forms()) {
    SCOPED_TRACE(f.name);
    ScopedSimdCap cap(f.level);
    for_each_run(n, [&](std::size_t off, std::size_t len) {
      std::vector<double> got(len + 1, -1.0);
      detail::window_frame(w.data() + off, xf.data() + off, len, got.data());
      ASSERT_EQ(first_difference(got.data(), frame_want.data() + off, len), -1) << "offset " << off << " length " << len;
      ASSERT_EQ(got[len], -1.0);
    });
    // The two zeros are not interchangeable: -0.0 - 0.0 is -0.0, but -0.0 - (-0.0) is 0.0, and the
    // bit comparison sees it. An infinite mean turns equal infinities into NaN.
    for (const double mean : {0.0, -0.0, 0.125, -3.5e-7, 1e300, kInf, kNaN}) {
      std::vector<double> want_f(n), want_d(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The sample is widened before the mean is taken off, so the subtraction is done in
        // double. Subtracting in float would round differently.
        want_f[i] = w[i] * (static_cast<double>(xf[i]) - mean);
        want_d[i] = w[i] * (d[i] - mean);
      }
      for_each_run(n, [&](std::size_t off, std::size_t len) {
        std::vector<double> got(len + 1, -1.0);
        detail::window_detrended(w.data() + off, xf.data() + off, mean, len, got.data());
        ASSERT_EQ(first_difference(got.data(), want_f.data() + off, len), -1)
            << "floats, mean " << mean << " offset " << off << " length " << len;
        ASSERT_EQ(got[len], -1.0);
        detail::window_detrended(w.data() + off, d.data() + off, mean, len, got.data());
        ASSERT_EQ(first_difference(got.data(), want_d.data() + off, len), -1)
            << "doubles, mean " << mean << " offset " << off << " length " << len;
        ASSERT_EQ(got[len], -1.0);
      });
    }
    // The running sums: z interleaved, sums starting from awkward values too.
    const std::size_t bins = n / 2;
    for (const double scale : {1.0, 1.0 / 48000.0, 1e-300, 1e300}) {
      for (const bool doubled : {true, false}) {
        for_each_run(bins, [&](std::size_t k0, std::size_t len) {
          const std::size_t k1 = k0 + len;
          // Both sums start from the same awkward values and have one entry beyond the last bin.
          // Comparing the whole arrays afterwards also shows that entries outside k0 to k1 were
          // left alone.
          std::vector<double> want(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(bins) + 1);
          std::vector<double> got = want;
          for (std::size_t k = k0; k < k1; ++k) {
            const double re = d[2 * k], im = d[2 * k + 1];
            // Doubling comes after scaling. Folding the 2 into scale could change the last bit
            // where the scaled value is denormal, since it is rounded before it is doubled.
            want[k] += doubled ? ((re * re + im * im) * scale) * 2.0 : (re * re + im * im) * scale;
          }
          detail::accumulate_density(d.data(), k0, k1, scale, doubled, got.data());
          ASSERT_EQ(first_difference(got.data(), want.data(), want.size()), -1)
              << "scale " << scale << " doubled " << doubled << " bins " << k0 << ".." << k1;
        });
      }
    }
  }
}

// Welch's average as its loop reads without vector forms: the segment mean by
// NumPy's summation, then the windowed, detrended segment's periodogram.
template <class T>
std::vector<double> plain_welch(const std::vector<T>& x, double fs, std::size_t nps, std::size_t nov) {
  // The cap ends when the function returns, so it does not affect the level the caller sets
  // afterwards. The transform below runs under it too, so equality at higher levels also needs
  // RealFft to give the same bits there.
  const ScopedSimdCap plain(core::SimdLevel::sse2);  // the sums' SSE2 and plain loops
  const std::vector<double> win = get_window("hann", nps);
  std::vector<double> w2(nps);
  for (std::size_t i = 0; i < nps; ++i) w2[i] = win[i] * win[i];
  const double scale = 1.0 / (fs * detail::numpy_sum(w2.data(), nps));
  // Whole segments only. For 5000 samples, nps 256 and nov 128, step is 128 and nseg is 4872 / 128
  // = 38; the last segment ends at sample 4992 and 8 samples are dropped. The input must hold at
  // least one segment and nov must be below nps, or the unsigned arithmetic breaks down.
  const std::size_t bins = nps / 2 + 1, step = nps - nov, nseg = (x.size() - nov) / step;
  // In a one-sided spectrum, the bins that stand for a positive and a negative frequency are
  // doubled. Bin 0 has no partner, nor has the last bin of an even length: nps 256 has 129 bins
  // and doubles 1 to 127, while nps 129 has 65 and doubles 1 to 64.
  const std::size_t dbl_end = nps % 2 == 1 ? bins : bins - 1;
  // Float samples are widened first, so means, products and sums are all in double for either T.
  const std::vector<double> xd(x.begin(), x.end());
  std::vector<double> acc(bins, 0.0);
  RealFft fft(nps);
  for (std::size_t s = 0; s < nseg; ++s) {
    const double* seg = xd.data() + s * step;
    const double mean = detail::numpy_sum(seg, nps) / static_cast<double>(nps);
    for (std::size_t i = 0; i < nps; ++i) fft.input()[i] = win[i] * (seg[i] - mean);
    fft.execute();
    const std::complex<double>* z = fft.output();
    for (std::size_t k = 0; k < bins; ++k) {
      const double p = (z[k].real() * z[k].real() + z[k].imag() * z[k].imag()) * scale;
      acc[k] += k >= 1 && k < dbl_end ? p * 2.0 : p;
    }
  }
  // The division comes once, after summing. Dividing each segment's share before adding would
  // round differently.
  for (double& a : acc)
    if (nseg > 1) a /= static_cast<double>(nseg);
  return acc;
}

// Half-overlapping segments (whose halves are summed once each), other
// overlaps, odd lengths, segments longer than NumPy's summation buffer.
TEST(VectorForms, WelchGivesThePlainLoopsBits) {
  struct Case {
    std::size_t n, nperseg;
    std::optional<std::size_t> noverlap;
  };
  const std::vector<double> signal = testing::test_signal(60000, 48000.0, 5);
  std::vector<double> loud = signal;
  for (std::size_t i = 0; i < loud.size(); i += 97) loud[i] *= 1e6;  // sums whose order shows
  // The segment count varies too: 300/300 and 9/8 give a single segment, so no averaging takes
  // place, and 40000/20000 with overlap 10000 gives (40000 - 10000) / 10000 = 3.
  for (const Case c : {Case{60000, 8192, {}}, Case{60000, 8192, 6144}, Case{60000, 4096, {}}, Case{5000, 256, {}},
                       Case{5000, 144, {}}, Case{5000, 136, {}}, Case{5000, 200, {}}, Case{5000, 129, {}},
                       Case{5000, 128, {}}, Case{5000, 37, 11}, Case{60000, 16384, {}}, Case{40000, 20000, 10000},
                       Case{300, 300, {}}, Case{9, 8, {}}}) {
    for (const bool big : {false, true}) {
      const std::vector<double>& src = big ? loud : signal;
      const std::vector<double> xd(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(c.n));
      const std::vector<float> xf(xd.begin(), xd.end());
      // The scalar loop needs a number, so the default of half a segment is spelled out here,
      // while welch gets the empty optional. A change of the library's default would therefore
      // show up as a mismatch.
      const std::size_t nov = c.noverlap.value_or(c.nperseg / 2);
      const std::vector<double> want_d = plain_welch(xd, 48000.0, c.nperseg, nov);
      // The float input has its own reference, because rounding the samples to float changes the
      // spectrum.
      const std::vector<double> want_f = plain_welch(xf, 48000.0, c.nperseg, nov);
      for (const Form f : forms()) {
        SCOPED_TRACE(std::string(f.name) + " n " + std::to_string(c.n) + " nperseg " + std::to_string(c.nperseg) +
                     " noverlap " + std::to_string(nov) + (big ? " loud" : ""));
        ScopedSimdCap cap(f.level);
        const WelchResult rd = welch(xd, 48000.0, "hann", c.nperseg, c.noverlap);
        ASSERT_EQ(rd.pxx.size(), want_d.size());
        EXPECT_EQ(first_difference(rd.pxx.data(), want_d.data(), want_d.size()), -1);
        const WelchResult rf = welch(xf, 48000.0, "hann", c.nperseg, c.noverlap);
        ASSERT_EQ(rf.pxx.size(), want_f.size());
        EXPECT_EQ(first_difference(rf.pxx.data(), want_f.data(), want_f.size()), -1);
      }
    }
  }
}

// Every frame, the edge frames with their zeros included, as the plain
// windowing and magnitudes give it; a window and samples with non-finite
// values in them too.
TEST(VectorForms, FrameMagnitudesGiveThePlainBits) {
  struct Case {
    std::size_t n, nperseg, noverlap;
  };
  const std::vector<double> signal = testing::test_signal(30000, 48000.0, 9);
  for (const Case c : {Case{30000, 8192, 6144}, Case{30000, 4096, 3072}, Case{3000, 37, 20}, Case{500, 13, 5},
                       Case{2000, 64, 48}, Case{1000, 1, 0}}) {
    for (const bool specials : {false, true}) {
      std::vector<float> x(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(c.n));
      std::vector<double> w = get_window("blackmanharris", c.nperseg);
      if (specials) {
        // Positions are fractions of the signal length, so frames clear of these samples stay
        // finite and are still compared exactly. Where the NaN or infinity falls in a frame, the
        // resulting NaNs need only match as NaNs.
        x[c.n / 3] = std::numeric_limits<float>::quiet_NaN();
        x[c.n / 2] = -std::numeric_limits<float>::infinity();
        x[c.n / 5] = 1e-42f;
        x[c.n / 7] = -0.0f;
        // Replaces the window's middle value. For nperseg 1 it is the only one, so the squared
        // window sum below underflows to 0 and the scale becomes infinite.
        w[c.nperseg / 2] = 5e-324;
      }
      // Built only to learn the number of bins and frames; the objects under test are made later,
      // under each cap.
      FrameMagnitudes probe(x, 48000.0, w, c.noverlap);
      const std::size_t nb = probe.n_bins(), nf = probe.n_frames();
      // The plain frame: zeros outside the signal, w[i] * x[i] inside.
      const std::size_t step = c.nperseg - c.noverlap, lead = c.nperseg / 2;
      // The lambda confines the cap to this one sum, so that the window sum is taken in its SSE2
      // form whatever the processor offers.
      const double s = [&] {
        const ScopedSimdCap plain(core::SimdLevel::sse2);
        return detail::numpy_sum(w.data(), w.size());
      }();
      // Kept as the root of 1 / s², since 1 / s can differ in the last bit and every magnitude is
      // multiplied by this value.
      const double scale = std::sqrt(1.0 / (s * s));
      RealFft fft(c.nperseg);
      // Stored frame by frame, bin k of frame j at j * nb + k, so that one computed frame can be
      // compared with one contiguous slice.
      std::vector<float> want(nf * nb);
      for (std::size_t j = 0; j < nf; ++j) {
        for (std::size_t i = 0; i < c.nperseg; ++i) {
          // e is a position in the signal with lead zeros put in front. With nperseg 13 and
          // overlap 5, step is 8 and lead is 6: frame 0 has zeros for i = 0 to 5 and reads x[0] at
          // i = 6. Positions past the last sample give zeros in the same way.
          const std::size_t e = j * step + i;
          fft.input()[i] = w[i] * (e >= lead && e - lead < c.n ? static_cast<double>(x[e - lead]) : 0.0);
        }
        fft.execute();
        for (std::size_t k = 0; k < nb; ++k) want[j * nb + k] = plain_magnitude(fft.output()[k], scale);
      }
      for (const Form f : forms()) {
        SCOPED_TRACE(std::string(f.name) + " n " + std::to_string(c.n) + " nperseg " + std::to_string(c.nperseg) +
                     (specials ? " with non-finite values" : ""));
        ScopedSimdCap cap(f.level);
        // Made after the cap is set, so its construction as well as compute runs at the level
        // under test. One object then serves the frames in order, so state carried over from an
        // earlier frame would show as a difference.
        FrameMagnitudes frames(x, 48000.0, w, c.noverlap);
        std::vector<float> got(nb);
        for (std::size_t j = 0; j < nf; ++j) {
          frames.compute(j, got.data());
          ASSERT_EQ(first_difference(got.data(), want.data() + j * nb, nb), -1) << "frame " << j;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tonewell::dsp
