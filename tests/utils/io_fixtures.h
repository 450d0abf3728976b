/*
 * Builds loader input as byte strings and turns loader results into something a test can compare.
 * The builders nest: sample bytes and a format body go into chunk, and chunks go into riff; array
 * bytes go into npy, and its result becomes a Member for zip_bytes. Tags, shapes and rates are
 * written as given, without consistency checks, so tests can also build malformed files.
 */
#pragma once
// Fixture files for the loader tests: a temporary folder per test, WAV bytes
// built field by field, NPY arrays and ZIP archives written with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tonewell/core/error.h"
#include "tonewell/utils/io.h"
#include "support/files.h"

namespace tonewell::testing::io_fixtures {

using Bytes = std::string;
using tonewell::testing::TempDir;


// Checks the loaded samples against a reference record {shape, index,
// values} (values at the listed flat indexes) and returns the shape.
inline std::vector<std::size_t> expect_samples_match(const utils::io::LoadedSignal& sig, const Value& ref) {
  std::vector<std::size_t> shape;
  for (const auto& d : ref["shape"]) shape.push_back(d.get<std::size_t>());
  EXPECT_EQ(sig.samples.shape, shape);
  const auto& idx = ref["index"];
  const auto& val = ref["values"];
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const std::size_t at = idx[k].get<std::size_t>();
    // The bound is checked before the read, and the loop stops at the first mismatch to avoid a
    // flood of failures. ADD_FAILURE is used because the ASSERT_ macros need a function returning
    // void.
    if (at >= sig.samples.values.size()) {
      ADD_FAILURE() << "element " << at << " beyond the " << sig.samples.values.size() << " samples read";
      break;
    }
    if (static_cast<double>(sig.samples.values[at]) != val[k].get<double>()) {
      ADD_FAILURE() << "element " << at << ": " << sig.samples.values[at] << " != " << val[k].get<double>();
      break;
    }
  }
  return shape;
}

inline void put16(Bytes& b, std::uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x11223344 is stored as 44 33 22 11.
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// 0xFFFFFFFF stands for the real body size; other values let a test declare a size that does not
// match. The pad byte after an odd body is not counted: 3 bytes are declared as 3 but take 4.
inline Bytes chunk(const std::string& id, const Bytes& body, std::uint32_t declared = 0xFFFFFFFF) {
  Bytes b = id;
  put32(b, declared == 0xFFFFFFFF ? static_cast<std::uint32_t>(body.size()) : declared);
  b += body;
  if (body.size() % 2) b += '\0';
  return b;
}
inline Bytes fmt_body(std::uint32_t tag, std::uint32_t channels, std::uint32_t rate, std::uint32_t block_align,
                      std::uint32_t bits) {
  Bytes b;
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  // This is the byte rate, for example 8000 * 2 = 16000; extreme rates wrap modulo 2^32, which is
  // well defined for unsigned values.
  put32(b, rate * block_align);
  put16(b, block_align);
  put16(b, bits);
  return b;
}
// WAVE_FORMAT_EXTENSIBLE with the given sub-format tag.
inline Bytes fmt_ext_body(std::uint32_t sub_tag, std::uint32_t channels, std::uint32_t rate,
                          std::uint32_t block_align, std::uint32_t bits) {
  Bytes b = fmt_body(0xFFFE, channels, rate, block_align, bits);
  // 22 bytes follow this field: 2 for the valid bits, 4 for the channel mask, 4 for the sub-format
  // tag and 12 for the tail.
  put16(b, 22);
  put16(b, bits);
  put32(b, channels == 1 ? 0x4 : 0x3);
  put32(b, sub_tag);
  const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.append(reinterpret_cast<const char*>(tail), 12);
  return b;
}
inline Bytes riff(const Bytes& chunks, const std::string& form = "WAVE") {
  Bytes b = "RIFF";
  // The size leaves out the first 8 bytes: three mono samples from wav16 give 4 + 24 + 14 = 42 in
  // a file of 50 bytes.
  put32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  return b + form + chunks;
}
inline Bytes pcm16(const std::vector<int>& v) {
  Bytes b;
  for (int x : v) put16(b, static_cast<std::uint32_t>(x) & 0xFFFF);
  return b;
}
inline Bytes wav16(const std::vector<int>& v, std::uint32_t channels = 1, std::uint32_t rate = 8000) {
  return riff(chunk("fmt ", fmt_body(1, channels, rate, 2 * channels, 16)) + chunk("data", pcm16(v)));
}

// ---- NPY / NPZ

inline Bytes npy(const std::string& descr, const std::string& shape, const Bytes& data, bool fortran = false,
                 int version = 1) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  // Magic, version and length take 6 + 2 + 2 bytes for version 1 and 6 + 2 + 4 otherwise. The
  // spaces pad the header so that the data starts at a multiple of 64.
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64) header += ' ';
  header += '\n';
  Bytes b = "\x93NUMPY";
  b += static_cast<char>(version);
  b += '\0';
  if (version == 1) {
    put16(b, static_cast<std::uint32_t>(header.size()));
  } else {
    put32(b, static_cast<std::uint32_t>(header.size()));
  }
  return b + header + data;
}
template <class T>
Bytes raw(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T), '\0');
  // Bytes are copied in the host's order, so the descr passed to npy must match it. An empty
  // vector may have a null data pointer, which memcpy must not get.
  if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}
// A 0-d '<U' array holding `text` (ASCII only here).
inline Bytes npy_text(const std::string& text) {
  Bytes data;
  for (unsigned char c : text) put32(data, c);
  return npy("<U" + std::to_string(text.size()), "()", data);
}

struct Member {
  std::string name;
  Bytes bytes;
  bool deflate = false;
};

inline Bytes zip_bytes(const std::vector<Member>& members) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  std::vector<Bytes> keep;
  // libzip keeps pointers to these buffers and reads them in zip_close. Reserving stops the vector
  // from reallocating, which could move the bytes of short strings.
  keep.reserve(members.size());
  for (const auto& m : members) {
    keep.push_back(m.bytes);
    zip_source_t* src = zip_source_buffer(za, keep.back().data(), keep.back().size(), 0);
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_OVERWRITE);
    EXPECT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  // zip_close writes the archive out, so the file can be read back only after it.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `f` and returns the error's kind and message ("" when nothing failed).
template <class F>
std::pair<std::string, std::string> failure_of(F&& f) {
  // Exceptions other than tonewell::Error are not caught here and fail the calling test.
  try {
    f();
  } catch (const tonewell::Error& e) {
    return {e.kind(), e.message()};
  }
  return {"", ""};
}

}  // namespace tonewell::testing::io_fixtures
