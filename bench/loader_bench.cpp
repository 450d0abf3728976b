// Signal file loading: a 10-minute 48 kHz 16-bit stereo WAV, a 10-minute
// float32 mono WAV, a one-million-row two-column CSV and an NPZ of ten
// million float64 samples. The files are written into a temporary folder on
// first use (in pieces, so that writing them costs little memory); run one
// benchmark at a time under /usr/bin/time -v to see the peak memory of a load.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tonewell/utils/io.h"

namespace {

namespace fs = std::filesystem;

// The temporary folder, removed again when the program ends.
struct BenchFolder {
  fs::path path;
  // The process id in the name keeps two runs at the same time from sharing a folder, which the
  // first to end would remove.
  BenchFolder() : path(fs::temp_directory_path() / ("tonewell_loader_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~BenchFolder() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const BenchFolder dir;
  return dir.path;
}

// Writes the low `bytes` bytes of v, lowest first, whatever the host's byte order: 48000 (0xBB80)
// in 4 bytes gives 80 BB 00 00.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wav_file(const std::string& name, std::uint32_t channels, bool float32) {
  const fs::path p = folder() / name;
  // A file already written by this process is used again, so repeated calls cost only this check.
  if (fs::exists(p)) return p.string();
  const std::uint32_t rate = 48000;
  const std::uint64_t frames = 600ull * rate;
  const std::uint32_t width = float32 ? 4 : 2;
  const std::uint32_t align = width * channels;
  // The size fields of a WAV are 32 bits wide, so the data must stay below 4 GiB. Both callers use
  // 4 bytes a frame: 28.8 million frames make 115,200,000 bytes.
  const auto data_bytes = static_cast<std::uint32_t>(frames * align);
  std::ofstream out(p, std::ios::binary);
  out.write("RIFF", 4);
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of the data
  // chunk's header, then the data.
  put(out, 36 + data_bytes, 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  // Format code 3 is IEEE float, 1 is integer PCM.
  put(out, float32 ? 3 : 1, 2);
  put(out, channels, 2);
  put(out, rate, 4);
  put(out, rate * align, 4);
  put(out, align, 2);
  put(out, width * 8, 2);
  out.write("data", 4);
  put(out, data_bytes, 4);
  std::vector<char> buf;
  const std::uint64_t block = 1 << 16;
  for (std::uint64_t f0 = 0; f0 < frames; f0 += block) {
    // The last block is shorter: 439 full blocks of 65536 leave 29,696 frames.
    const std::uint64_t n = std::min(block, frames - f0);
    buf.resize(n * align);
    char* q = buf.data();
    for (std::uint64_t f = f0; f < f0 + n; ++f) {
      const double t = static_cast<double>(f) / rate;
      for (std::uint32_t c = 0; c < channels; ++c) {
        // The amplitudes add up to at most 0.51, so the scaled value stays within about 16,711 and
        // fits 16 bits. Channel 0 carries 50 Hz, channel 1 60 Hz.
        const double x = 0.5 * std::sin(2 * M_PI * (50.0 + 10 * c) * t) + 0.01 * std::sin(7.0 * f);
        if (float32) {
          const float v = static_cast<float>(x);
          std::memcpy(q, &v, 4);
          q += 4;
        } else {
          const auto v = static_cast<std::int16_t>(std::lround(x * 32767));
          std::memcpy(q, &v, 2);
          q += 2;
        }
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  return p.string();
}

std::string csv_file() {
  const fs::path p = folder() / "million.csv";
  if (fs::exists(p)) return p.string();
  std::ofstream out(p);
  out << "time,value\n";
  char line[64];
  for (int i = 0; i < 1'000'000; ++i) {
    // The longest rows take about 20 characters, well inside the buffer, so n is the exact length
    // to write.
    const int n = std::snprintf(line, sizeof line, "%.6f,%.6f\n", i / 48000.0, 0.5 * std::sin(0.01 * i));
    out.write(line, n);
  }
  return p.string();
}

std::string npz_file() {
  const fs::path p = folder() / "ten_million.npz";
  if (fs::exists(p)) return p.string();
  const std::size_t n = 10'000'000;
  const fs::path member = folder() / "waveform.npy";
  {
    // The inner block closes this stream, so the member is complete on disk before the archive
    // reads it.
    std::ofstream out(member, std::ios::binary);
    // The data must start at a multiple of 64 bytes, counting 10 bytes before the header and its
    // closing newline. Here the text has 64 characters, so 53 spaces are added: 10 + 117 + 1 =
    // 128.
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
    while ((10 + header.size() + 1) % 64) header += ' ';
    header += '\n';
    // The length is given because the last of the 8 bytes is a zero, which would end a C string
    // early.
    out.write("\x93NUMPY\x01\x00", 8);
    put(out, static_cast<std::uint32_t>(header.size()), 2);
    out << header;
    std::vector<double> buf(1 << 16);
    for (std::size_t i0 = 0; i0 < n; i0 += buf.size()) {
      const std::size_t k = std::min(buf.size(), n - i0);
      for (std::size_t i = 0; i < k; ++i) buf[i] = std::sin(0.001 * static_cast<double>(i0 + i));
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k * sizeof(double)));
    }
  }
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create the NPZ file");
  zip_source_t* src = zip_source_file(za, member.c_str(), 0, -1);
  const zip_int64_t idx = zip_file_add(za, "waveform.npy", src, 0);
  // Stored without compression, so a load needs no inflating.
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  // libzip reads the member only now, while writing the archive, so the file can be removed only
  // after this call.
  zip_close(za);
  fs::remove(member);
  return p.string();
}

// The path arrives ready made: the callers write the file while evaluating the argument, before
// the timed loop. Each iteration also times the release of the loaded signal.
void run(benchmark::State& state, const std::string& path) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto sig = tonewell::utils::io::load_signal(path);
    n = sig.samples.size();
    benchmark::DoNotOptimize(sig.samples.data());
  }
  state.counters["samples"] = static_cast<double>(n);
  // Decimal megabytes: either WAV shows as 115.2.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_WavStereo16(benchmark::State& state) { run(state, wav_file("stereo16.wav", 2, false)); }
void BM_WavMonoFloat32(benchmark::State& state) { run(state, wav_file("mono_f32.wav", 1, true)); }
void BM_CsvMillionRows(benchmark::State& state) { run(state, csv_file()); }
void BM_NpzTenMillionFloat64(benchmark::State& state) { run(state, npz_file()); }

BENCHMARK(BM_WavStereo16)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WavMonoFloat32)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CsvMillionRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NpzTenMillionFloat64)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
