// Loader: hostile input. Paths that are not regular files, NPZ arrays that
// declare more samples than memory holds, WAV headers that libsndfile would
// refuse without saying why, and the committed fuzz seed corpora.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"
#include "utils/io_fixtures.h"

namespace tonewell::utils::io {
namespace {

using namespace tonewell::testing::io_fixtures;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The memory limit set for one test, restored afterwards.
struct MemoryLimit {
  explicit MemoryLimit(std::uint64_t bytes) { set_sample_memory_limit(bytes); }
  ~MemoryLimit() { set_sample_memory_limit(0); }
};

// ------------------------------------------------- paths that are not files

TEST(NotARegularFile, RefusedBeforeOpeningByEveryReader) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* target;  // what the path links to; nullptr: a FIFO made here
  } kinds[] = {{"zero", "/dev/zero"}, {"urandom", "/dev/urandom"}, {"null", "/dev/null"}, {"fifo", nullptr}};
  for (const auto& k : kinds) {
    const std::string target = k.target ? std::string(k.target) : dir.file("fifo");
    if (k.target && !fs::exists(target)) continue;
    for (const char* ending : {".wav", ".csv", ".npz"}) {
      const std::string path = dir.file(std::string(k.name) + ending);
      fs::create_symlink(target, path);
      // A FIFO without a writer would block an open for reading forever.
      const auto f = failure_of([&] { load_signal(path); });
      EXPECT_EQ(f, std::make_pair(std::string("OSError"), "not a regular file: " + path)) << k.name << ending;
    }
  }
  // The FIFO itself, without a link.
  const std::string fifo_wav = dir.file("plain_fifo.wav");
  ASSERT_EQ(::mkfifo(fifo_wav.c_str(), 0600), 0);
  EXPECT_EQ(failure_of([&] { load_signal(fifo_wav); }),
            std::make_pair(std::string("OSError"), "not a regular file: " + fifo_wav));
}

TEST(NotARegularFile, FoldersMissingFilesAndDanglingLinksKeepTheirMessages) {
  TempDir dir;
  for (const char* ending : {".wav", ".csv", ".npz"}) {
    const std::string folder = dir.file(std::string("folder") + ending);
    fs::create_directories(folder);
    EXPECT_EQ(failure_of([&] { load_signal(folder); }),
              std::make_pair(std::string("OSError"), "[Errno 21] Is a directory: '" + folder + "'"))
        << ending;

    const std::string dangling = dir.file(std::string("dangling") + ending);
    fs::create_symlink(dir.file("nowhere"), dangling);
    const auto f = failure_of([&] { load_signal(dangling); });
    EXPECT_EQ(f.first, "FileNotFoundError") << ending;
    if (std::string(ending) == ".wav") {
      EXPECT_EQ(f.second, "File not found: " + dangling);
    } else {
      EXPECT_EQ(f.second, "[Errno 2] No such file or directory: '" + dangling + "'");
    }
  }
  // A link to a regular file is read as that file.
  const std::string real = dir.write("real.wav", wav16({1, 2, 3}));
  fs::create_symlink(real, dir.file("link.wav"));
  EXPECT_EQ(load_signal(dir.file("link.wav")).samples.size(), 3u);
  EXPECT_EQ(detail::read_file_bytes(dir.file("link.wav")), wav16({1, 2, 3}));
  EXPECT_EQ(detail::read_file_bytes(dir.write("empty.csv", "")), "");
}

// ------------------------------------------------------ NPZ memory bounds

Bytes f4_npy_declaring(const std::string& shape, std::size_t values_present) {
  return npy("<f4", shape, Bytes(values_present * 4, '\0'));
}

TEST(NpzMemory, ArrayDeclaringTwoToTheThirtySixValuesIsRefusedAtOnce) {
  // A few hundred bytes that declare 2^36 float32 values (256 GiB).
  const Bytes archive = zip_bytes({{"waveform.npy", f4_npy_declaring("(68719476736,)", 16), true}});
  ASSERT_LT(archive.size(), 1000u);
  const auto start = std::chrono::steady_clock::now();
  const auto f = failure_of([&] { detail::read_npz_memory(archive.data(), archive.size()); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(f.first, "MemoryError");
  EXPECT_THAT(f.second, HasSubstr("declares shape (68719476736,)"));
  EXPECT_THAT(f.second, HasSubstr("needs 824633720832 bytes"));  // 12 bytes per value
  // A shape whose held size overflows 64 bits says so instead of wrapping.
  const Bytes huge = zip_bytes({{"waveform.npy", f4_npy_declaring("(2000000000, 1000000000)", 4), true}});
  const auto g = failure_of([&] { detail::read_npz_memory(huge.data(), huge.size()); });
  EXPECT_EQ(g.first, "MemoryError");
  EXPECT_THAT(g.second, HasSubstr("declares shape (2000000000, 1000000000)"));
  EXPECT_THAT(g.second, HasSubstr("needs more than 18446744073709551615 bytes"));
}

TEST(NpzMemory, LimitSetLow) {
  // 2^20 float32 zeros, deflated to a few kilobytes: 12 MiB when held.
  const std::size_t n = std::size_t{1} << 20;
  const Bytes archive = zip_bytes({{"waveform.npy", npy("<f4", "(524288, 2)", Bytes(n * 4, '\0')), true}});
  ASSERT_LT(archive.size(), 100'000u);
  {
    const MemoryLimit limit(n * kBytesPerHeldValue - 1);
    const auto f = failure_of([&] { detail::read_npz_memory(archive.data(), archive.size()); });
    EXPECT_EQ(f.first, "MemoryError");
    EXPECT_EQ(f.second, "NPZ entry waveform declares shape (524288, 2): holding its 1048576 values needs " +
                            std::to_string(n * kBytesPerHeldValue) + " bytes of memory, beyond the limit of " +
                            std::to_string(n * kBytesPerHeldValue - 1) + " bytes");
  }
  // At the limit, an honest array loads.
  const Bytes small = zip_bytes({{"waveform.npy", npy("<f4", "(1000,)", raw(std::vector<float>(1000, 2.0f))), true}});
  {
    const MemoryLimit limit(1000 * kBytesPerHeldValue);
    EXPECT_EQ(detail::read_npz_memory(small.data(), small.size()).samples.size(), 1000u);
  }
  {
    const MemoryLimit limit(1000 * kBytesPerHeldValue - 1);
    EXPECT_EQ(failure_of([&] { detail::read_npz_memory(small.data(), small.size()); }).first, "MemoryError");
  }
  // By default the limit is the machine's physical memory.
  EXPECT_GT(sample_memory_limit(), std::uint64_t{1} << 26);
}

TEST(NpzMemory, BytesBeyondTheArrayAreNotInflated) {
  // Two values followed by 8 MiB of deflated zeros in the same member.
  Bytes member = npy("<f4", "(2,)", raw(std::vector<float>{1.0f, 3.0f}));
  member += Bytes(std::size_t{8} << 20, '\0');
  const Bytes archive = zip_bytes({{"waveform.npy", member, true}});
  const auto f = failure_of([&] { detail::read_npz_memory(archive.data(), archive.size()); });
  EXPECT_EQ(f.first, "ValueError");
  EXPECT_THAT(f.second, HasSubstr("bytes beyond its array data"));
  // A few stray bytes after the array are still tolerated.
  Bytes tail = npy("<f4", "(2,)", raw(std::vector<float>{1.0f, 3.0f})) + Bytes(10, '\0');
  const Bytes ok = zip_bytes({{"waveform.npy", tail, true}});
  EXPECT_EQ(detail::read_npz_memory(ok.data(), ok.size()).samples.size(), 2u);
}

// ----------------------------------------------------- WAV header messages

TEST(WavHeader, FieldsLibsndfileWouldRefuseAreNamedWithTheirValues) {
  TempDir dir;
  const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 2, 16));
  const Bytes data = chunk("data", pcm16({1, 2}));
  const Bytes fmt_1025 = chunk("fmt ", fmt_body(1, 1025, 8000, 2050, 16));
  const struct {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"rate_0", riff(chunk("fmt ", fmt_body(1, 1, 0, 2, 16)) + data),
       "WAV header gives a sampling rate of 0 Hz; a rate from 1 to 2147483647 Hz is needed."},
      {"rate_max", riff(chunk("fmt ", fmt_body(1, 1, 0xFFFFFFFF, 2, 16)) + data),
       "WAV header gives a sampling rate of 4294967295 Hz; a rate from 1 to 2147483647 Hz is needed."},
      {"rate_2_31", riff(chunk("fmt ", fmt_body(3, 1, 0x80000000, 4, 32)) + data),
       "WAV header gives a sampling rate of 2147483648 Hz; a rate from 1 to 2147483647 Hz is needed."},
      {"channels_1025", riff(fmt_1025 + chunk("data", Bytes(2050, '\0'))),
       "WAV header gives 1025 channels; at most 1024 can be read."},
      {"two_fmt", riff(fmt16 + fmt16 + data), "WAV file holds more than one fmt chunk; it cannot be read."},
      {"fmt_after_data", riff(fmt16 + data + fmt16), "WAV file holds more than one fmt chunk; it cannot be read."},
      {"two_data", riff(fmt16 + data + data), "WAV file holds more than one data chunk; it cannot be read."},
      // A chunk written after the declared RIFF size still counts.
      {"data_after_riff_size", riff(fmt16 + data) + data,
       "WAV file holds more than one data chunk; it cannot be read."},
      {"data_after_list", riff(fmt16 + data) + chunk("LIST", Bytes(6, 'x')) + data,
       "WAV file holds more than one data chunk; it cannot be read."},
      {"fmt_after_riff_size", riff(fmt16 + data) + fmt16,
       "WAV file holds more than one fmt chunk; it cannot be read."},
  };
  for (const auto& c : cases) {
    const auto p = dir.write(std::string(c.name) + ".wav", c.bytes);
    EXPECT_EQ(failure_of([&] { load_signal(p); }), std::make_pair(std::string("ValueError"), std::string(c.message)))
        << c.name;
  }
}

TEST(WavHeader, EdgeValuesThatAreReadAndBytesAfterTheRiffSize) {
  TempDir dir;
  const Bytes data = chunk("data", pcm16({100, -100}));
  const struct {
    const char* name;
    Bytes bytes;
    double rate;
    std::size_t channels;
  } cases[] = {
      {"rate_1", riff(chunk("fmt ", fmt_body(1, 1, 1, 2, 16)) + data), 1.0, 1},
      {"rate_2_31_minus_1", riff(chunk("fmt ", fmt_body(1, 1, 0x7FFFFFFF, 2, 16)) + data), 2147483647.0, 1},
      {"channels_1024", riff(chunk("fmt ", fmt_body(1, 1024, 8000, 2048, 16)) + chunk("data", Bytes(4096, '\0'))),
       8000.0, 1024},
      // Bytes after the declared RIFF size that are no chunk (a tag block,
      // zero padding) are neither decoded nor refused.
      {"trailing_tag", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + data) + Bytes("TAG\x01\x02\x03\x04\x05", 8),
       8000.0, 1},
      {"trailing_zeros", riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + data) + Bytes(64, '\0'), 8000.0, 1},
      // Chunks that libsndfile's own header parser stops at or misreads:
      // the decoder only ever sees the walked format and sample bytes.
      {"zero_id_chunk", riff(chunk(Bytes(4, '\0'), "") + chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + data), 8000.0, 1},
      {"list_holding_wave", riff(chunk("LIST", "INFOWAVEfmt ") + chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + data),
       8000.0, 1},
      {"unknown_chunk_after_fmt",
       riff(chunk("fmt ", fmt_body(1, 1, 8000, 2, 16)) + chunk("J\xdaNK", "abc") + data), 8000.0, 1},
  };
  for (const auto& c : cases) {
    const auto sig = load_signal(dir.write(std::string(c.name) + ".wav", c.bytes));
    EXPECT_EQ(sig.fs, c.rate) << c.name;
    EXPECT_EQ(sig.meta["channels"], static_cast<std::int64_t>(c.channels)) << c.name;
    EXPECT_EQ(sig.samples.n_samples(), 2u) << c.name;
  }
}

// ------------------------------------------------------ fuzz seed corpora

TEST(FuzzSeeds, EveryCommittedSeedLoadsOrFailsWithAnError) {
  const fs::path root = fs::path(TONEWELL_SOURCE_DIR) / "fuzz" / "corpus";
  const struct {
    const char* reader;
    detail::RawSignal (*read)(const std::string&);
  } readers[] = {
      {"wav", [](const std::string& b) { return detail::read_wav_memory(b.data(), b.size()); }},
      {"csv", [](const std::string& b) { return detail::read_csv_memory(b, std::nullopt); }},
      {"npz", [](const std::string& b) { return detail::read_npz_memory(b.data(), b.size()); }},
  };
  for (const auto& r : readers) {
    std::size_t seeds = 0, loaded = 0;
    for (const auto& entry : fs::directory_iterator(root / r.reader)) {
      const std::string bytes = tonewell::testing::read_file(entry.path());
      ++seeds;
      try {
        (void)detail::finish(r.read(bytes));
        ++loaded;
      } catch (const tonewell::Error&) {
      }
    }
    EXPECT_GE(seeds, 5u) << r.reader;
    EXPECT_GE(loaded, 2u) << r.reader;  // the valid seeds
  }
}

}  // namespace
}  // namespace tonewell::utils::io
