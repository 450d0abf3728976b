// Loader: reader choice, missing files, the WAV reader and clean_numeric.
#include "tonewell/utils/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/core/json.h"
#include "tonewell/dsp/stats.h"
#include "utils/io_fixtures.h"

namespace tonewell::utils::io {
namespace {

using namespace tonewell::testing::io_fixtures;
using ::testing::HasSubstr;

// Compared as a whole string, so the fullwidth exclamation mark and the order of the three endings
// count as well as the words.
const std::string kUnsupported = "不支持的格式！只支持 .wav, .csv, .npz";

// The path goes in exactly as the caller gave it to load_signal, because InvalidWavMessage
// compares the complete text.
std::string invalid_wav_message(const std::string& path) {
  return "[Invalid WAV] 文件 " + path + " 不是合法的 WAV（缺少 RIFF 头）。可能是文件被污染、损坏或被错误导出。";
}

// Lists the keys in iteration order. MatchesReferenceReader compares the result with a list that
// is not alphabetical, so it also pins that metadata keys keep the order in which they are
// expected to be written.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

// ------------------------------------------------------------ reader choice

TEST(LoadSignal, EndingsAreComparedExactly) {
  TempDir dir;
  const Bytes wav = wav16({1, 2, 3});
  // Two names carry two signal endings: a.wav.csv must load as csv and a.csv.wav as wav, so the
  // last ending wins. The others differ in case, have a longer or missing ending, or end in .bak,
  // and must all be refused.
  struct Case {
    std::string name;
    std::string expect;  // "" = unsupported, else the SignalMeta format
  } cases[] = {
      {"a.WAV", ""}, {"a.wave", ""}, {"a", ""}, {"a.Csv", ""}, {"a.NPZ", ""}, {"a.wav.bak", ""},
      {"a.wav.csv", "csv"}, {"a.csv.wav", "wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file holds valid WAV bytes; only the ending decides the reader.
    const std::string path = dir.write(c.name, c.expect == "csv" ? Bytes("v\n1\n2\n") : wav);
    if (c.expect.empty()) {
      EXPECT_EQ(failure_of([&] { load_signal(path); }), std::make_pair(std::string("ValueError"), kUnsupported))
          << c.name;
    } else {
      EXPECT_EQ(load_signal(path).meta["format"], c.expect) << c.name;
    }
  }
  // The ending is checked before the file is looked at.
  EXPECT_EQ(failure_of([&] { load_signal(dir.file("missing.WAV")); }).second, kUnsupported);
}

TEST(LoadSignal, MissingFiles) {
  TempDir dir;
  // Nothing is written at this path. A missing WAV has its own wording, while CSV and NPZ share
  // the errno style with the path in quotes.
  const std::string wav = dir.file("nope.wav");
  EXPECT_EQ(failure_of([&] { load_signal(wav); }),
            std::make_pair(std::string("FileNotFoundError"), "File not found: " + wav));
  for (const char* name : {"nope.csv", "nope.npz"}) {
    const std::string p = dir.file(name);
    EXPECT_EQ(failure_of([&] { load_signal(p); }),
              std::make_pair(std::string("FileNotFoundError"), "[Errno 2] No such file or directory: '" + p + "'"))
        << name;
  }
  // A folder whose name has a signal ending is no file either.
  std::filesystem::create_directories(dir.file("folder.csv"));
  // Only the error kind is compared here; the message text is left open.
  EXPECT_EQ(failure_of([&] { load_signal(dir.file("folder.csv")); }).first, "OSError");
}

TEST(LoadSignal, InvalidWavMessage) {
  TempDir dir;
  Bytes rifx = wav16({1, 2});
  // Turns the leading RIFF into RIFX, the big-endian tag. It must be refused with the same message
  // as plain text, an empty file and a file too short to hold the four-byte tag.
  rifx[3] = 'X';
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {{"three.wav", "RIF"}, {"empty.wav", ""}, {"rifx.wav", rifx}, {"text.wav", "hello world"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.write(c.name, c.bytes);
    EXPECT_EQ(failure_of([&] { load_signal(p); }), std::make_pair(std::string("ValueError"), invalid_wav_message(p)))
        << c.name;
  }
}

// ------------------------------------------------------------------- WAV

// The reference files, read and scaled by SciPy, then NumPy's mean removed.
TEST(WavReader, MatchesReferenceReader) {
  const Value ref = testing::load_reference("loader.json")["data"]["wav"];
  // Stops the test if the reference set shrinks or grows; without it, an empty set would pass with
  // no file read.
  ASSERT_EQ(ref.size(), 6u);
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    SCOPED_TRACE(it.key());
    const Value& c = it.value();
    // The 8000.0 is the caller's rate. The next check expects the rate stored in the file to win,
    // which StereoShapeAndOneMean shows more plainly with 44100 in the header against 8000 passed
    // in.
    const auto sig = load_signal(testing::reference_path("loader/" + it.key()), 8000.0);
    EXPECT_EQ(sig.fs, c["rate"].get<double>());
    // The returned shape drives the metadata checks below: its first entry is the number of
    // frames, and a second entry, present only for multichannel files, is the number of channels.
    const std::vector<std::size_t> shape = expect_samples_match(sig, c["samples"]);
    EXPECT_EQ(keys_of(sig.meta), (std::vector<std::string>{"format", "channels", "n_samples", "duration_s", "dtype"}));
    EXPECT_EQ(sig.meta["format"], "wav");
    EXPECT_EQ(sig.meta["channels"], shape.size() > 1 ? shape[1] : 1);
    EXPECT_EQ(sig.meta["n_samples"], shape[0]);
    // The JSON type matters, not just the value: a duration of whole seconds must still be a
    // float. The integer form is kept for signals without a positive rate, see
    // DurationIsIntegerZeroWithoutPositiveRate.
    EXPECT_TRUE(sig.meta["duration_s"].is_number_float());
    EXPECT_DOUBLE_EQ(sig.meta["duration_s"].get<double>(), static_cast<double>(shape[0]) / c["rate"].get<double>());
    EXPECT_EQ(sig.meta["dtype"], "float32");
  }
}

// Checks the stored reference data itself and never calls load_signal. The values are those after
// scaling but before the mean is removed, so full scale still reads as -1.0.
TEST(WavReader, ReferenceScalingValues) {
  // What the reference reader and scaling make of the extreme samples.
  const Value ref = testing::load_reference("loader.json")["data"]["wav"];
  auto scaled = [&](const char* name, std::size_t i) { return ref[name]["scaled"]["values"][i].get<double>(); };
  EXPECT_EQ(scaled("loader_s16_stereo.wav", 0), -1.0);
  EXPECT_EQ(scaled("loader_s16_stereo.wav", 1), 0.999969482421875);
  EXPECT_EQ(scaled("loader_u8.wav", 0), -1.0);
  EXPECT_EQ(scaled("loader_u8.wav", 1), 0.0);
  // Unsigned 8-bit samples are centred on 128 and divided by 128, so 255 gives 127 / 128 =
  // 0.9921875 and 128 gives 0.
  EXPECT_EQ(scaled("loader_u8.wav", 2), 0.9921875);
  EXPECT_EQ(scaled("loader_s24.wav", 0), static_cast<double>(8388607.0f / 8388608.0f));
  // 2147483647 needs 31 bits but a float holds 24, so it rounds up to 2147483648 and the quotient
  // is exactly 1.0. The 24-bit maximum above fits a float and stays just below 1.
  EXPECT_EQ(scaled("loader_s32.wav", 0), 1.0);
  EXPECT_EQ(ref["loader_s24.wav"]["dtype"], "int32");
}

// Files whose samples sum to zero keep their scaled values exactly.
TEST(WavReader, IntegerScalingPerType) {
  TempDir dir;
  // Writes the low bytes of v, least significant first. The cast to unsigned keeps the two's
  // complement pattern, so -32768 in two bytes becomes 00 80.
  auto le = [](std::int64_t v, int bytes) {
    Bytes b;
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
    return b;
  };
  // bytes is the container size and bits the declared depth. They differ in s12in16, where 32752
  // must become 32752 / 32768: the divisor follows the 16-bit container, not the 12 declared bits.
  struct Case {
    const char* name;
    int bytes, bits;
    std::vector<std::int64_t> in;
    std::vector<float> out;
  } cases[] = {
      {"u8", 1, 8, {0, 128, 255, 129}, {-1.0f, 0.0f, 0.9921875f, 0.0078125f}},
      {"s16", 2, 16, {-32768, 32767, 1}, {-1.0f, 0.999969482421875f, 1.0f / 32768.0f}},
      {"s24", 3, 24, {8388607, -8388607}, {8388607.0f / 8388608.0f, -8388607.0f / 8388608.0f}},
      {"s32", 4, 32, {2147483647, -2147483647}, {1.0f, -1.0f}},
      {"s12in16", 2, 12, {-32768, 32752, 16}, {-1.0f, 32752.0f / 32768.0f, 16.0f / 32768.0f}},
  };
  for (const auto& c : cases) {
    Bytes data;
    for (auto v : c.in) data += le(v, c.bytes);
    const auto p = dir.write(std::string(c.name) + ".wav",
                             riff(chunk("fmt ", fmt_body(1, 1, 8000, c.bytes, c.bits)) + chunk("data", data)));
    const auto sig = load_signal(p);
    // The comparison is exact, with no tolerance. That works because every input list is chosen so
    // that its scaled values cancel, for example -1 + 0 + 0.9921875 + 0.0078125 = 0 for u8, and
    // removing the mean then changes nothing.
    EXPECT_THAT(sig.samples.values, ::testing::ElementsAreArray(c.out)) << c.name;
  }
}

TEST(WavReader, FloatDataIsNotScaledOrClipped) {
  TempDir dir;
  auto build = [](const auto& values, std::uint32_t bits, bool extensible) {
    Bytes data = raw(values);
    const std::uint32_t align = bits / 8;
    Bytes fmt = extensible ? fmt_ext_body(3, 1, 48000, align, bits) : fmt_body(3, 1, 48000, align, bits);
    // The fact chunk sits between fmt and data, so the reader has to step over a chunk it does not
    // need before it reaches the samples.
    return riff(chunk("fmt ", fmt) + chunk("fact", Bytes(4, '\0')) + chunk("data", data));
  };
  // Values come in opposite pairs, so the mean is zero and any change would have to come from
  // scaling or clipping. 1e10 is exactly representable as a float, so narrowing from double loses
  // nothing.
  const auto f64 = load_signal(dir.write("d.wav", build(std::vector<double>{1e10, -1e10, 3.0, -3.0}, 64, false)));
  EXPECT_THAT(f64.samples.values, ::testing::ElementsAre(1e10f, -1e10f, 3.0f, -3.0f));
  const auto f32 = load_signal(dir.write("f.wav", build(std::vector<float>{5.5f, -5.5f}, 32, true)));
  EXPECT_THAT(f32.samples.values, ::testing::ElementsAre(5.5f, -5.5f));
}

TEST(WavReader, StereoShapeAndOneMean) {
  TempDir dir;
  // Samples are interleaved, one left and one right per frame, which makes 2000 values for 1000
  // frames.
  std::vector<int> v;
  for (int i = 0; i < 1000; ++i) {
    v.push_back(16384);  // left: 0.5
    v.push_back(0);      // right: 0.0
  }
  const auto sig = load_signal(dir.write("st.wav", wav16(v, 2, 44100)), 8000.0);
  EXPECT_EQ(sig.samples.shape, (std::vector<std::size_t>{1000, 2}));
  EXPECT_EQ(sig.fs, 44100.0);
  EXPECT_EQ(sig.meta["channels"], 2);
  EXPECT_EQ(sig.meta["n_samples"], 1000);
  // One mean (0.25) over both channels: the channels keep their difference.
  EXPECT_EQ(sig.samples.values[0], 0.25f);
  // Removing a mean per channel would turn both constant channels into zeros, so the value -0.25
  // is what tells the two methods apart.
  EXPECT_EQ(sig.samples.values[1], -0.25f);
  EXPECT_EQ(sig.samples.values[1998], 0.25f);
}

TEST(WavReader, ToleratedHeaders) {
  TempDir dir;
  const Bytes data = chunk("data", pcm16({100, -100, 300, -300}));
  // A byte-rate field that disagrees with rate x block align.
  Bytes bad_rate = fmt_body(1, 1, 8000, 2, 16);
  // Offset 8 is the low byte of the byte rate, after the tag, the channel count and the four-byte
  // sample rate. The correct 16000 is 0x3E80, and this makes it 0x3E01, or 15873.
  bad_rate[8] = 1;
  // A data chunk that claims more than the file holds: read as far as it goes.
  Bytes long_data = "data";
  // Claims 4000 bytes where only four follow, so two samples are expected back.
  put32(long_data, 4000);
  long_data += pcm16({100, -100});
  // WAVEX with 24-bit PCM.
  Bytes d24;
  // A 24-bit full scale is 1 << 23, so these two samples scale to 0.5 and -0.5.
  for (int v : {1 << 22, -(1 << 22)}) {
    for (int i = 0; i < 3; ++i) d24 += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // The LIST and JUNK sizes in listjunk are odd, and RIFF aligns chunks to even offsets, so the
  // reader must allow for a pad byte. In window, fmt starts at 12 + 8 + 4070 = 4090 and its 24
  // bytes run to 4114, across the 4096 boundary.
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<float> expect;
  } cases[] = {
      {"byterate", riff(chunk("fmt ", bad_rate) + data), {100 / 32768.f, -100 / 32768.f, 300 / 32768.f, -300 / 32768.f}},
      {"listjunk", riff(chunk("LIST", Bytes(5, 'x')) + chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) +
                        chunk("JUNK", Bytes(3, 'j')) + data),
       {100 / 32768.f, -100 / 32768.f, 300 / 32768.f, -300 / 32768.f}},
      {"truncated", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + long_data), {100 / 32768.f, -100 / 32768.f}},
      // Chunks that straddle the reader's 4 KiB header window.
      {"window", riff(chunk("LIST", Bytes(4070, 'x')) + chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) +
                      chunk("JUNK", Bytes(8150, 'j')) + data),
       {100 / 32768.f, -100 / 32768.f, 300 / 32768.f, -300 / 32768.f}},
      {"wavex24", riff(chunk("fmt ", fmt_ext_body(1, 1, 8000, 3, 24)) + chunk("data", d24)), {0.5f, -0.5f}},
  };
  for (const auto& c : cases) {
    const auto sig = load_signal(dir.write(std::string(c.name) + ".wav", c.bytes));
    EXPECT_THAT(sig.samples.values, ::testing::ElementsAreArray(c.expect)) << c.name;
  }
}

TEST(WavReader, EmptyDataChunk) {
  TempDir dir;
  // A data chunk of length zero is a valid file and gives an empty signal, unlike a file with no
  // data chunk at all, which RefusedFiles expects to fail.
  const auto sig = load_signal(dir.write("e.wav", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + chunk("data", ""))));
  EXPECT_TRUE(sig.samples.empty());
  EXPECT_EQ(sig.meta["n_samples"], 0);
}

TEST(WavReader, RefusedFiles) {
  TempDir dir;
  const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 2, 16));
  const Bytes data = chunk("data", pcm16({1, 2}));
  Bytes huge_fmt = "fmt ";
  // Declares about 2 GiB for a fmt chunk with 16 bytes behind it. The expected error is the
  // missing data chunk, so the oversized length must not itself end in a failed read or
  // allocation.
  put32(huge_fmt, 0x7FFFFFF0);
  huge_fmt += fmt_body(1, 1, 8000, 2, 16);
  Bytes short_fmt_chunk = "fmt ";
  put32(short_fmt_chunk, 16);
  short_fmt_chunk += "\x01\x00\x01";
  // Literals with zero bytes pass an explicit length, or they would be cut at the first zero.
  // size_beyond_file declares 1000 bytes and holds far fewer. In data_after_riff_size the data
  // chunk lies behind the declared end of the RIFF body, so it must not be found. int40 expects
  // the 64-bit message, as five-byte samples are grouped with the eight-byte ones.
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;  // a part of the message
  } cases[] = {
      {"avi", riff(fmt16 + data, "AVI "), "Not a WAV file. RIFF form type is b'AVI '."},
      {"riff_only", Bytes("RIFF\x04\x00\x00\x00", 8), "Unexpected end of file."},
      {"no_chunks", riff(""), "No data chunk found in the WAV file."},
      {"size_beyond_file", Bytes("RIFF\xE8\x03\x00\x00WAVE", 12) + fmt16, "Unexpected end of file."},
      {"fmt_cut", riff(short_fmt_chunk), "Unexpected end of file."},
      {"fmt_small", riff(chunk("fmt ", Bytes(14, '\x01')) + data), "Binary structure of wave file is not compliant"},
      {"fmt_huge", riff(huge_fmt), "No data chunk found in the WAV file."},
      {"no_fmt", riff(data), "No fmt chunk before data"},
      {"no_data", riff(fmt16), "No data chunk found in the WAV file."},
      {"data_after_riff_size", riff(fmt16) + data, "No data chunk found in the WAV file."},
      {"two_data", riff(fmt16 + data + data), "more than one data chunk"},
      {"chunk_id_cut", riff(fmt16 + "da"), "Incomplete chunk ID: b'da'"},
      {"zero_channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 2, 16)) + data), "0 channels"},
      {"align_small", riff(chunk("fmt ", fmt_body(1, 4, 8000, 2, 16)) + data), "smaller than the number of channels"},
      {"mulaw", riff(chunk("fmt ", fmt_body(7, 1, 8000, 1, 8)) + data), "Unknown wave file format: MULAW. Supported formats: PCM, IEEE_FLOAT"},
      {"alaw", riff(chunk("fmt ", fmt_body(6, 1, 8000, 1, 8)) + data), "Unknown wave file format: ALAW."},
      {"adpcm", riff(chunk("fmt ", fmt_body(0x11, 1, 8000, 256, 4)) + data), "Unknown wave file format: IMA_ADPCM."},
      {"odd_tag", riff(chunk("fmt ", fmt_body(0x1234, 1, 8000, 2, 16)) + data), "Unknown wave file format: 0x1234."},
      {"wavex_mulaw", riff(chunk("fmt ", fmt_ext_body(7, 1, 8000, 1, 8)) + data), "Unknown wave file format: MULAW."},
      {"int64", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8, 64)) + chunk("data", Bytes(16, '\1'))), "64-bit integer PCM"},
      {"int40", riff(chunk("fmt ", fmt_body(1, 1, 8000, 5, 40)) + chunk("data", Bytes(10, '\1'))), "64-bit integer PCM"},
      {"float16", riff(chunk("fmt ", fmt_body(3, 1, 8000, 2, 16)) + data), "Unsupported bit depth: the WAV file has 16-bit floating-point data."},
      {"bits80", riff(chunk("fmt ", fmt_body(1, 1, 8000, 10, 80)) + data), "Unsupported bit depth: the WAV file has 80-bit integer data."},
      {"bits0", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 0)) + data), "Unsupported WAV sample format"},
  };
  for (const auto& c : cases) {
    const auto p = dir.write(std::string(c.name) + ".wav", c.bytes);
    const auto f = failure_of([&] { load_signal(p); });
    EXPECT_EQ(f.first, "ValueError") << c.name;
    EXPECT_THAT(f.second, HasSubstr(c.message)) << c.name;
  }
}

// ------------------------------------------------------------- finishing

TEST(Finishing, DurationIsIntegerZeroWithoutPositiveRate) {
  // NaN belongs with zero and the negative rate because it fails any greater-than-zero test; a
  // check written as "rate <= 0" would let it through to the division.
  for (double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    // Filled by hand so that finish is tested without a file. The mean of 1 and 3 is 2, which
    // leaves -1 and 1 whatever the rate is.
    detail::RawSignal raw;
    raw.samples.values = {1.0f, 3.0f};
    raw.samples.shape = {2};
    raw.fs = rate;
    const auto sig = detail::finish(raw);
    EXPECT_TRUE(sig.meta["duration_s"].is_number_integer()) << rate;
    EXPECT_EQ(sig.meta["duration_s"], 0);
    EXPECT_THAT(sig.samples.values, ::testing::ElementsAre(-1.0f, 1.0f));
  }
}

TEST(Finishing, PairwiseMeanDiffersFromNaiveSum) {
  // 1 followed by many tiny values: a running float32 sum loses them, the
  // pairwise sum keeps them (NumPy's float32 mean).
  std::vector<float> v(4096, 1e-8f);
  v[0] = 1.0f;
  float naive = 0.0f;
  for (float x : v) naive += x;
  EXPECT_EQ(naive, 1.0f);
  EXPECT_GT(dsp::pairwise_sum_f32(v), 1.0f);
}

TEST(Finishing, StreamingSumEqualsPairwiseSum) {
  std::vector<float> v(100003);
  std::uint32_t x = 12345;
  for (float& f : v) {
    // A fixed seed and unsigned arithmetic that wraps modulo 2^32 give the same values on every
    // run.
    x = x * 1664525u + 1013904223u;
    // The top 24 bits become a fraction below 1, so values lie around 1000 to 1001. At that size
    // the additions round, and a different order of summing is likely to show in the result.
    f = 1000.0f + static_cast<float>(x >> 8) / 16777216.0f;
  }
  // The lengths sit on and around 8 and 128, the unrolling width and block size of NumPy's
  // pairwise sum, then go past 8192. The piece sizes make the feeds end at places unrelated to
  // those blocks.
  for (std::size_t n : {1, 7, 8, 127, 128, 129, 1000, 8193, 100003}) {
    for (std::size_t piece : {1, 7, 1000, 100003}) {
      // The total length is given up front, since the way a pairwise sum splits its input depends
      // on it.
      detail::StreamingPairwiseSum sum(n);
      for (std::size_t done = 0; done < n;) {
        // done is a running total, not the size of the new piece: feed gets the start of the array
        // and the count available so far. For n = 8 and piece = 7 the calls pass 7, then 8.
        done = std::min(n, done + piece);
        sum.feed(v.data(), done);
      }
      EXPECT_EQ(sum.result(), dsp::pairwise_sum_f32(std::span<const float>(v.data(), n)))
          << n << " in pieces of " << piece;
    }
  }
}

// NumPy sums a contiguous array pairwise in blocks of 8192 values, adding the
// block sums in order; over more values one pairwise sum gives other bits.
TEST(Finishing, SumsOverManyValuesFollowNumPysBlocks) {
  const Value ref = testing::load_reference("loader_review.json")["data"];
  for (const char* name : {"review_mean_1d.npz", "review_s16_stereo.wav"}) {
    SCOPED_TRACE(name);
    const auto sig = load_signal(testing::reference_path(std::string("loader_review/") + name));
    // Only selected elements are stored. idx and val run in parallel: idx[k] is a position in the
    // flat sample array and val[k] the value expected there.
    const auto& idx = ref[name]["samples"]["index"];
    const auto& val = ref[name]["samples"]["values"];
    for (std::size_t k = 0; k < idx.size(); ++k) {
      // Widening a float to double is exact, so this demands identical values. ASSERT ends the
      // test at the first mismatch instead of reporting thousands.
      ASSERT_EQ(static_cast<double>(sig.samples.values[idx[k].get<std::size_t>()]), val[k].get<double>())
          << "element " << idx[k];
    }
  }
  // The time steps' mean and spread in double precision, the same way.
  const auto csv = load_signal(testing::reference_path("loader_review/review_rate_blocks.csv"));
  EXPECT_EQ(csv.fs, ref["review_rate_blocks.csv"]["rate"].get<double>());
  EXPECT_EQ(csv.meta["fs_inferred"].get<double>(), csv.fs);
}

// ---------------------------------------------------------- clean_numeric

TEST(CleanNumeric, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Strings are only filtered, not parsed: in the mathdefault row the "e" of the word survives,
  // then 10, the minus and 3, giving "e10-3". A string with nothing left becomes NaN, while
  // numbers and null pass through unchanged.
  const struct {
    Value in;
    Value out;
  } cases[] = {
      {"12.5 mV", "12.5"},
      {"1,234.5", "1234.5"},
      {"\\mathdefault10^{-3}", "e10-3"},
      {"  -3e+2 ", "-3e+2"},
      {"\xE2\x88\x92" "0.5", "-0.5"},   // U+2212 MINUS SIGN
      {"\xEF\xB9\xA3" "2", "-2"},       // U+FE63 SMALL HYPHEN-MINUS
      {"\xEF\xBC\x8D" "7.5", "-7.5"},   // U+FF0D FULLWIDTH HYPHEN-MINUS
      {"5\xC2\xB5V", "5"},              // other non-ASCII characters are deleted
      {"(1.5)", "1.5"},
      {"E", "E"},
      {"1.#INF", "1."},
      {"", nan},
      {"abc", nan},
      {3.5, 3.5},
      {7, 7},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Value got = clean_numeric(c.in);
    // NaN is not equal to itself, so these rows need a test of their own instead of EXPECT_EQ.
    if (c.out.is_number_float() && std::isnan(c.out.get<double>())) {
      EXPECT_TRUE(got.is_number_float() && std::isnan(got.get<double>())) << c.in;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
  // The pattern keeps only the ASCII minus. The Unicode minus signs in the table must therefore be
  // replaced before it is applied, or "-0.5" would come out as "0.5".
  EXPECT_EQ(detail::numeric_pattern, "[^0-9eE\\.\\-\\+]");
}

TEST(CleanNumeric, StrictDecimalGrammar) {
  // An empty optional means the text is refused. Overflow such as 1e400 is refused rather than
  // turned into infinity, but underflow such as 1e-400 is accepted as zero. Text that
  // clean_numeric lets through can still fail here, as "1-2" and "e5" do.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"1", 1.0}, {"-1.5", -1.5}, {"+2.", 2.0}, {".5", 0.5}, {"1e3", 1000.0}, {"1E-2", 0.01},
               {"-.5e+1", -5.0}, {"1-2", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
               {"1e", std::nullopt}, {"1.2.3", std::nullopt}, {"--1", std::nullopt}, {"1e+", std::nullopt},
               {"", std::nullopt}, {"1e400", std::nullopt}, {"-1.8e308", std::nullopt}, {"1e-400", 0.0}, {"-1e-400", -0.0},
               {"1.7976931348623157e308", 1.7976931348623157e308}, {"4e-324", 5e-324}};
  for (const auto& c : cases) EXPECT_EQ(detail::parse_strict_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tonewell::utils::io
