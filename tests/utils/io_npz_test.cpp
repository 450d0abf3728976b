// Loader: the NPZ reader (archive, NPY arrays, fs, metadata) and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/reference.h"
#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"
#include "utils/io_fixtures.h"

namespace tonewell::utils::io {
namespace {

using namespace tonewell::testing::io_fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys come out in the map's own iteration order, which lets tests check the order as well as the
// set.
std::vector<std::string> keys_of(const Value& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

// An NPY version 1.0 prefix around a header text written by hand.
Bytes with_header(const std::string& header) {
  // The explicit length 8 keeps the zero byte; a plain C string would end before it.
  Bytes b("\x93NUMPY\x01\x00", 8);
  put16(b, static_cast<std::uint32_t>(header.size()));
  return b + header;
}

// Writes the members to a real .npz file so that load_signal is exercised as a whole, with fs as
// the caller's rate.
LoadedSignal npz(const std::vector<Member>& members, std::optional<double> fs = std::nullopt) {
  TempDir dir;
  return load_signal(dir.write("a.npz", zip_bytes(members)), fs);
}

// The comma makes the shape a one-element tuple: three values give (3,) and none give (0,).
Bytes f64_npy(const std::vector<double>& v) {
  std::string shape = "(";
  shape += std::to_string(v.size());
  shape += ",)";
  return npy("<f8", shape, raw(v));
}

// Archives written by NumPy itself (ZIP64 members, stored and deflated).
TEST(NpzReader, MatchesReferenceReader) {
  const Value ref = testing::load_reference("loader.json")["data"]["npz"];
  // The fixed count keeps a reference with missing entries from passing with fewer checks or none.
  ASSERT_EQ(ref.size(), 6u);
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    SCOPED_TRACE(it.key());
    const Value& c = it.value();
    // 1234.0 is passed as the caller's rate, but the rate expected is the one recorded in the
    // reference.
    const auto sig = load_signal(testing::reference_path("loader/" + it.key()), 1234.0);
    EXPECT_EQ(sig.fs, c["rate"].get<double>());
    const std::vector<std::size_t> shape = expect_samples_match(sig, c["samples"]);
    // n_samples is the first dimension, so a two-dimensional array counts its rows and not its
    // values.
    EXPECT_EQ(sig.meta["n_samples"], shape[0]);
  }
}

TEST(NpzReader, StoredMetadataKeepsItsOrder) {
  const auto sig = load_signal(testing::reference_path("loader/loader_meta.npz"));
  EXPECT_EQ(keys_of(sig.meta), (std::vector<std::string>{"format", "n_samples", "source", "gain", "flags", "nested",
                                                          "duration_s", "dtype"}));
  // The stored format is kept; "npz" is filled in when the archive has no metadata, as RateAndMeta
  // shows.
  EXPECT_EQ(sig.meta["format"], "custom");
  EXPECT_EQ(sig.meta["n_samples"], 257);
  EXPECT_EQ(sig.meta["source"], "bench \xC2\xB5V");
  EXPECT_EQ(sig.meta["flags"], Value::parse("[true, false, null]"));
  EXPECT_EQ(sig.meta["nested"], Value::parse(R"({"a": 1})"));
  EXPECT_EQ(sig.fs, 48000.0);
}

TEST(NpzReader, RateAndMeta) {
  const Bytes wave = f64_npy({1.0, 2.0, 3.0, 6.0});
  // No fs: 48000.0 whatever the caller passes; "format" "npz".
  auto s = npz({{"waveform.npy", wave}}, 8000.0);
  EXPECT_EQ(s.fs, 48000.0);
  EXPECT_EQ(keys_of(s.meta), (std::vector<std::string>{"format", "n_samples", "duration_s", "dtype"}));
  EXPECT_EQ(s.meta["format"], "npz");
  // The mean of 1, 2, 3 and 6 is 3, which leaves -2, -1, 0 and 3.
  EXPECT_THAT(s.samples.values, ElementsAre(-2.0f, -1.0f, 0.0f, 3.0f));
  // fs 22050 as an integer scalar, and as a one-element float array.
  s = npz({{"waveform.npy", wave}, {"fs.npy", npy("<i8", "()", raw(std::vector<std::int64_t>{22050}))}}, 8000.0);
  EXPECT_EQ(s.fs, 22050.0);
  s = npz({{"waveform.npy", wave}, {"fs.npy", npy("<f4", "(1, 1)", raw(std::vector<float>{100.5f}))}});
  // 100.5 has an exact float32 form, so widening it gives the same number. A (1, 1) array is
  // accepted because it holds one value, whatever its dimensions.
  EXPECT_EQ(s.fs, 100.5);
  // A stored map without "format" gives a SignalMeta without it.
  s = npz({{"waveform.npy", wave}, {"metadata.npy", npy_text(R"({"dtype": "x", "gain": 2})"), true}});
  // dtype keeps the place it had in the stored map, but its value "x" is replaced by the loader's
  // own. n_samples and duration_s were not stored and come at the end.
  EXPECT_EQ(keys_of(s.meta), (std::vector<std::string>{"dtype", "gain", "n_samples", "duration_s"}));
  EXPECT_EQ(s.meta["dtype"], "float32");
  // A NaN or negative rate is passed on; the duration is then the integer 0.
  s = npz({{"waveform.npy", wave}, {"fs.npy", f64_npy({std::nan("")})}});
  EXPECT_TRUE(std::isnan(s.fs));
  EXPECT_TRUE(s.meta["duration_s"].is_number_integer());
}

TEST(NpzReader, ArrayTypesAndLayouts) {
  auto one = [](const Bytes& npy_bytes) { return npz({{"waveform.npy", npy_bytes}}).samples; };
  // Every numeric type is converted unscaled (the mean of each is 0 here).
  EXPECT_THAT(one(npy("<i2", "(2,)", raw(std::vector<std::int16_t>{-30000, 30000}))).values, ElementsAre(-30000.0f, 30000.0f));
  // Stored high byte first, so FF FF FF FE is -2. The length 8 is needed because the bytes contain
  // zeros.
  EXPECT_THAT(one(npy(">i4", "(2,)", Bytes("\xFF\xFF\xFF\xFE\x00\x00\x00\x02", 8))).values, ElementsAre(-2.0f, 2.0f));
  // Unsigned and boolean values cannot balance around 0, so removing the mean shows in these
  // results: 0 and 2 have mean 1 and become -1 and 1.
  EXPECT_THAT(one(npy("|u1", "(2,)", Bytes("\x00\x02", 2))).values, ElementsAre(-1.0f, 1.0f));
  EXPECT_THAT(one(npy("<u8", "(2,)", raw(std::vector<std::uint64_t>{0, 4}))).values, ElementsAre(-2.0f, 2.0f));
  EXPECT_THAT(one(npy("|b1", "(4,)", Bytes("\x01\x00\x01\x00", 4))).values, ElementsAre(0.5f, -0.5f, 0.5f, -0.5f));
  // The half-precision words are 0x3C00 for 1 and 0xBC00 for -1, low byte first.
  EXPECT_THAT(one(npy("<f2", "(2,)", Bytes("\x00\x3C\x00\xBC", 4))).values, ElementsAre(1.0f, -1.0f));
  EXPECT_THAT(one(npy(">f8", "(2,)", Bytes("\x3F\xF0\0\0\0\0\0\0\xBF\xF0\0\0\0\0\0\0", 16))).values,
              ElementsAre(1.0f, -1.0f));
  // Version 3 makes npy write a 4-byte header length instead of a 2-byte one.
  EXPECT_THAT(one(npy("<f4", "(2,)", raw(std::vector<float>{1.0f, -1.0f}), false, 3)).values, ElementsAre(1.0f, -1.0f));
  // Fortran order: stored column by column, returned row-major.
  const auto f = one(npy("<f8", "(2, 3)", raw(std::vector<double>{1, 4, 2, 5, 3, 6}), true));
  EXPECT_EQ(f.shape, (std::vector<std::size_t>{2, 3}));
  // The bytes hold 1, 4, 2, 5, 3, 6 by column, which is 1 2 3 over 4 5 6; less the mean 3.5, that
  // gives -2.5 to 2.5 in row order.
  EXPECT_THAT(f.values, ElementsAre(-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f));
  // An empty waveform and a member named without ".npy".
  const auto e = npz({{"waveform", npy("<f4", "(0,)", "")}});
  EXPECT_TRUE(e.samples.empty());
  EXPECT_EQ(e.meta["n_samples"], 0);
}

TEST(NpzReader, BadInput) {
  TempDir dir;
  const Bytes wave = f64_npy({1.0, 2.0});
  // 5000 nested arrays must end in a ValueError and not exhaust the stack during parsing.
  Bytes deep = "{\"a\": ";
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (int i = 0; i < 5000; ++i) deep += "]";
  deep += "}";
  // The sizes fail at different checks. 2^32 * 2^32 * 16 is 2^68 and does not fit in 64 bits; 10^9
  // values of 8 bytes do fit but need 8000000000 bytes where 64 are present; 9000000 characters of
  // 4 bytes need 36000000. The header length FF 7F is 32767, with a single byte behind it.
  const struct {
    const char* name;
    Bytes archive;
    const char* kind;
    const char* message;
  } cases[] = {
      {"not a zip", "hello, this is text", "ValueError", "not a valid NPZ archive"},
      {"plain npy", wave, "ValueError", "not a valid NPZ archive"},
      {"truncated zip", zip_bytes({{"waveform.npy", wave}}).substr(0, 60), "ValueError", "not a valid NPZ archive"},
      {"no waveform", zip_bytes({{"fs.npy", f64_npy({1.0})}}), "KeyError", "waveform is not a file in the archive"},
      {"fs two values", zip_bytes({{"waveform.npy", wave}, {"fs.npy", f64_npy({1.0, 2.0})}}), "TypeError",
       "only size-1 arrays"},
      {"fs empty", zip_bytes({{"waveform.npy", wave}, {"fs.npy", f64_npy({})}}), "TypeError", "only size-1 arrays"},
      {"object array", zip_bytes({{"waveform.npy", npy("|O", "(2,)", Bytes(16, '\0'))}}), "ValueError",
       "Object arrays cannot be loaded"},
      {"structured", zip_bytes({{"waveform.npy", with_header("{'descr': [('a', '<f4')], 'fortran_order': False, "
                                                             "'shape': (1,), }\n") + Bytes(4, '\0')}}),
       "TypeError", "structured array"},
      {"complex", zip_bytes({{"waveform.npy", npy("<c8", "(1,)", Bytes(8, '\0'))}}), "TypeError", "unsupported type"},
      {"text waveform", zip_bytes({{"waveform.npy", npy_text("1.5")}}), "TypeError", "must hold numbers"},
      {"0-d waveform", zip_bytes({{"waveform.npy", npy("<f8", "()", raw(std::vector<double>{1.0}))}}), "ValueError",
       "0-d array"},
      {"shape overflow", zip_bytes({{"waveform.npy", npy("<f8", "(4294967296, 4294967296, 16)", "")}}), "ValueError",
       "too large"},
      {"shape beyond data", zip_bytes({{"waveform.npy", npy("<f8", "(1000000000,)", Bytes(64, '\0'))}}), "ValueError",
       "EOF: reading array data, expected 8000000000 bytes got 64"},
      {"negative shape", zip_bytes({{"waveform.npy", npy("<f8", "(-1,)", "")}}), "ValueError", "shape is not valid"},
      {"bad magic", zip_bytes({{"waveform.npy", Bytes("\x93NUMPX\x01\x00\x00\x00", 10)}}), "ValueError",
       "not a NumPy array"},
      {"bad version", zip_bytes({{"waveform.npy", Bytes("\x93NUMPY\x04\x00\x00\x00", 10)}}), "ValueError",
       "we only support format version"},
      {"header too long", zip_bytes({{"waveform.npy", Bytes("\x93NUMPY\x01\x00\xff\x7f{", 11)}}), "ValueError",
       "EOF: reading array header"},
      {"bad header", zip_bytes({{"waveform.npy", npy("<f8", "(1,", "")}}), "ValueError", "Cannot parse header"},
      {"missing key", zip_bytes({{"waveform.npy", with_header("{'descr': '<f8', }\n")}}),
       "ValueError", "Header does not contain the correct keys"},
      {"metadata not a map", zip_bytes({{"waveform.npy", wave}, {"metadata.npy", npy_text("[1, 2]")}}), "ValueError",
       "must hold a JSON map"},
      {"metadata bad json", zip_bytes({{"waveform.npy", wave}, {"metadata.npy", npy_text("{oops")}}), "ValueError", ""},
      {"metadata deep", zip_bytes({{"waveform.npy", wave}, {"metadata.npy", npy_text(deep), true}}), "ValueError", ""},
      {"metadata text beyond data", zip_bytes({{"waveform.npy", wave}, {"metadata.npy", npy("<U9000000", "()", "")}}),
       "ValueError", "EOF: reading array data, expected 36000000 bytes got 0"},
      {"metadata numbers", zip_bytes({{"waveform.npy", wave}, {"metadata.npy", wave}}), "TypeError", "unicode array"},
  };
  for (const auto& c : cases) {
    // c refers into cases, so the pointer difference is its index and gives file names such as
    // bad_0.npz.
    const auto p = dir.write(std::string("bad_") + std::to_string(&c - cases) + ".npz", c.archive);
    const auto f = failure_of([&] { load_signal(p); });
    EXPECT_EQ(f.first, c.kind) << c.name << ": " << f.second;
    EXPECT_THAT(f.second, HasSubstr(c.message)) << c.name;
  }
}

// Sizes in the central directory that disagree with the member's bytes.
TEST(NpzReader, DeclaredSizesThatLie) {
  const Bytes good = zip_bytes({{"waveform.npy", f64_npy({1.0, 2.0, 3.0})}});
  // A central directory entry starts with this signature. The archive has one member, so the first
  // match is taken as its entry.
  const std::size_t cd = good.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  // Shifts the two sizes in the central directory by the given amounts; the member's local header
  // and its data stay as written.
  auto patched = [&](int comp_delta, int size_delta) {
    Bytes b = good;
    auto field = [&](std::size_t off, int delta) {
      std::uint32_t v = 0;
      // The cast to unsigned char stops sign extension: where char is signed, a size byte of 0x98
      // would become 0xFFFFFF98 and set the upper bytes too.
      for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[cd + off + i])) << (8 * i);
      // The sum is formed in 64 bits. The member holds 128 + 24 = 152 bytes, so adding 0x7FFFFF00
      // gives 0x7FFFFF98, which still fits the 32-bit field.
      v = static_cast<std::uint32_t>(static_cast<std::int64_t>(v) + delta);
      for (int i = 0; i < 4; ++i) b[cd + off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Offset 20 holds the compressed size and offset 24 the uncompressed size. They are equal for
    // this stored member, so equal deltas keep them in agreement with each other while both
    // disagree with the data.
    field(20, comp_delta);
    field(24, size_delta);
    return b;
  };
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"size larger", patched(0, 100)},
      {"both larger", patched(100, 100)},
      {"both far larger", patched(0x7FFFFF00, 0x7FFFFF00)},
      {"both smaller", patched(-8, -8)},
  };
  for (const auto& c : cases) {
    // Lowering both sizes by 8 cuts off the last double, which the shape (3,) still requires.
    const auto f = failure_of([&] { detail::read_npz_memory(c.bytes.data(), c.bytes.size()); });
    EXPECT_EQ(f.first, "ValueError") << c.name << ": " << f.second;
  }
  // The archive as written reads.
  EXPECT_EQ(detail::read_npz_memory(good.data(), good.size()).samples.size(), 3u);
}

}  // namespace
}  // namespace tonewell::utils::io
