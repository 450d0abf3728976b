// Signal file loader: reader choice, the CSV cell cleaner and the finishing
// steps shared by the three readers.
#include "tonewell/utils/io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tonewell/core/error.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/read.h"
#include "tonewell/dsp/stats.h"

namespace tonewell::utils::io {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length is tested first because the subtraction would wrap around for a path shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

[[noreturn]] void throw_os_error(int err, const std::string& path) {
  std::string msg = errno_text(err) + ": " + quoted_path(path);
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

}  // namespace

namespace detail {

InputFile::InputFile(const std::string& path) {
  // Looked at before it is opened: opening a FIFO waits for a writer and a
  // device may never end.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  // No system call has failed here, so EISDIR is supplied by hand to get a message in the same
  // form as a real failure.
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: " + path);
  // Non-blocking, in case the path was replaced by a FIFO meanwhile; the
  // descriptor must still be that regular file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw_os_error(errno, path);
  struct stat opened;
  // Device and inode number together identify a file, so a match proves that the path still led to
  // the file stat saw.
  if (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    ::close(fd_);
    fd_ = -1;
    throw OSError("not a regular file: " + path);
  }
  // The flag was wanted for the open alone; it is cleared so that later reads use ordinary
  // blocking mode.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(opened.st_size);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InputFile::release() noexcept {
  const int fd = fd_;
  // Forgetting the descriptor keeps the destructor from closing it a second time under its new
  // owner.
  fd_ = -1;
  return fd;
}

std::string read_file_bytes(const std::string& path) {
  const InputFile file(path);
  const auto expected = static_cast<std::size_t>(file.size());
  std::string bytes;
  // Read straight into the buffer; a file that grows meanwhile is read on.
  bytes.reserve(expected + 1);
  // The hint comes before resize, which fills the string with zeros and so touches its pages for
  // the first time.
  core::advise_huge_pages(bytes.data(), bytes.capacity());
  bytes.resize(expected);
  std::size_t have = 0;
  char probe[1 << 16];
  for (;;) {
    // Into the buffer while it has room, then in pieces (no reallocation of
    // the whole buffer for the final, usually empty, read).
    const bool room = have < bytes.size();
    // If 100 bytes were expected and the file has grown to 150, full reads put 100 bytes in the
    // string and 50 in probe, which are appended; the next read returns 0 and ends the loop.
    char* dst = room ? bytes.data() + have : probe;
    const std::size_t want = room ? bytes.size() - have : sizeof probe;
    const ssize_t got = ::read(file.fd(), dst, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_os_error(errno, path);
    if (got == 0) break;
    if (!room) bytes.append(probe, static_cast<std::size_t>(got));
    have += static_cast<std::size_t>(got);
  }
  // If the file shrank after it was opened, the unread tail still holds the zeros from resize and
  // is cut off here.
  bytes.resize(have);
  return bytes;
}

void validate_wav_header(const std::string& path) {
  std::error_code ec;
  // This test comes before InputFile, which would report a missing path in the system's wording
  // instead.
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("File not found: " + path);
  const InputFile file(path);
  char head[4] = {0, 0, 0, 0};
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop gathers four; a shorter file ends it
  // early and fails the check on got.
  while (got < 4) {
    const ssize_t r = ::read(file.fd(), head + got, 4 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_os_error(errno, path);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != 4 || std::memcmp(head, "RIFF", 4) != 0) {
    throw ValueError("[Invalid WAV] 文件 " + path +
                     " 不是合法的 WAV（缺少 RIFF 头）。可能是文件被污染、损坏或被错误导出。");
  }
}

// The caller's string is reused from cell to cell, so it is cleared first. "1,234.5 Hz" becomes
// "1234.5", while "12 metres" becomes "12ee", which parse_strict_decimal has to reject.
bool clean_numeric_text(std::string_view text, std::string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (!numeric_pattern_matches(c)) out += static_cast<char>(c);
      ++p;
      continue;
    }
    // A multi-byte UTF-8 sequence: never kept, except the typographic minus
    // signs, which are read as "-" (deleting them would flip the sign).
    std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    // A sequence cut off by the end of the text is shortened, so p cannot pass end and p[1] and
    // p[2] are read just when they exist.
    if (static_cast<std::size_t>(end - p) < len) len = static_cast<std::size_t>(end - p);
    if (len == 3) {
      // The bytes E2 88 92 give 0x2000, 0x200 and 0x12, together 0x2212, the minus sign.
      const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | char32_t(p[2] & 0x3F);
      if (cp == 0x2212 || cp == 0xFE63 || cp == 0xFF0D) out += '-';
    }
    p += len;
  }
  return !out.empty();
}

std::optional<double> parse_strict_decimal(std::string_view s) {
  // The numeric-text grammar without white space or the non-finite words;
  // a value beyond the double range counts as missing.
  if (s.empty() || s.find_first_not_of("0123456789eE.+-") != std::string_view::npos) return std::nullopt;
  const std::optional<double> v = core::parse_decimal_text(s);
  // The permitted characters cannot spell an infinity, so an infinite result means a magnitude out
  // of range, such as 1e999.
  if (!v || std::isinf(*v)) return std::nullopt;
  return v;
}

StreamingPairwiseSum::StreamingPairwiseSum(std::size_t n) : n_(n) {
  // A split happens above 128 values and leaves at least 64 on both sides, so n / 64 plus a short
  // last block bounds the number of leaves.
  leaf_len_.reserve(n / 64 + 2);
  for (std::size_t start = 0; start < n; start += kBlock) plan(std::min(kBlock, n - start));
  leaf_sum_.resize(leaf_len_.size());
}

// Records leaf lengths from left to right. 200 values split at 100, rounded down to 96, giving
// leaves of 96 and 104. combine repeats this arithmetic and the two must stay identical, or sums
// would be paired with the wrong leaves.
void StreamingPairwiseSum::plan(std::size_t n) {
  if (n <= 128) {
    leaf_len_.push_back(static_cast<std::uint32_t>(n));
    return;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  plan(n2);
  plan(n - n2);
}

void StreamingPairwiseSum::feed(const float* values, std::size_t written) {
  // A leaf is summed once all its values are written. With leaves of 128 and 300 values written,
  // two are summed and the last 44 values wait for a later call.
  while (next_leaf_ < leaf_len_.size() && next_start_ + leaf_len_[next_leaf_] <= written) {
    leaf_sum_[next_leaf_] = dsp::detail::pairwise_block(values + next_start_, leaf_len_[next_leaf_]);
    next_start_ += leaf_len_[next_leaf_];
    ++next_leaf_;
  }
}

float StreamingPairwiseSum::combine(std::size_t n, std::size_t& leaf) const {
  if (n <= 128) return leaf_sum_[leaf++];
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  // Both calls advance the shared leaf index, so left must finish before right starts; inside one
  // expression their order would be unspecified.
  const float left = combine(n2, leaf);
  const float right = combine(n - n2, leaf);
  return left + right;
}

float StreamingPairwiseSum::result() const {
  // Pairwise inside each block, the block sums added in order.
  std::size_t leaf = 0;
  float acc = 0.0f;
  for (std::size_t start = 0; start < n_; start += kBlock) acc += combine(std::min(kBlock, n_ - start), leaf);
  return acc;
}

float mean_f32(const float* values, std::size_t n) {
  const float sum = dsp::pairwise_sum_f32(std::span<const float>(values, n));
  // n must not be zero, since 0 / 0 would give NaN; finish calls this for non-empty data.
  return static_cast<float>(static_cast<double>(sum) / static_cast<double>(n));
}

LoadedSignal finish(RawSignal raw) {
  LoadedSignal out;
  out.samples = std::move(raw.samples);
  out.fs = raw.fs;
  out.meta = std::move(raw.meta);
  auto& v = out.samples.values;
  if (!v.empty() && !raw.mean_removed) {
    // A sum taken by the reader saves a second pass over the samples and goes through the same
    // division as in mean_f32.
    const float mean = raw.sum ? static_cast<float>(static_cast<double>(*raw.sum) / static_cast<double>(v.size()))
                               : mean_f32(v.data(), v.size());
    // One mean serves all values, so the channels of a multichannel file are not centred
    // separately.
    for (float& x : v) x -= mean;
  }
  const auto n = static_cast<std::int64_t>(out.samples.n_samples());
  // A value that NPZ metadata already stored under this key is replaced by the computed one.
  out.meta["n_samples"] = n;
  if (out.fs > 0.0) {
    out.meta["duration_s"] = static_cast<double>(n) / out.fs;
  } else {
    out.meta["duration_s"] = 0;  // the integer 0, also for a NaN rate
  }
  out.meta["dtype"] = "float32";
  return out;
}

}  // namespace detail

namespace {
// Zero means that no limit was set. Relaxed access is enough because no other data depends on this
// number.
std::atomic<std::uint64_t> memory_limit_override{0};
}  // namespace

std::uint64_t sample_memory_limit() noexcept {
  const std::uint64_t set = memory_limit_override.load(std::memory_order_relaxed);
  if (set != 0) return set;
  const std::uint64_t physical = core::physical_memory_bytes();
  // When the physical memory is unknown, reported as 0, the limit becomes the largest 64-bit
  // value, in effect no limit.
  return physical != 0 ? physical : std::numeric_limits<std::uint64_t>::max();
}

void set_sample_memory_limit(std::uint64_t bytes) noexcept {
  memory_limit_override.store(bytes, std::memory_order_relaxed);
}

Value clean_numeric(const Value& val) {
  if (!val.is_string()) return val;
  std::string out;
  if (!detail::clean_numeric_text(val.get_ref<const std::string&>(), out)) {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  return Value(out);
}

LoadedSignal load_signal(const std::string& file_path, std::optional<double> fs) {
  if (ends_with(file_path, ".wav")) {
    detail::validate_wav_header(file_path);
    return detail::finish(detail::read_wav_file(file_path));
  }
  if (ends_with(file_path, ".csv")) {
    return detail::finish(detail::read_csv_file(file_path, fs));
  }
  if (ends_with(file_path, ".npz")) {
    return detail::finish(detail::read_npz_file(file_path));
  }
  throw ValueError("不支持的格式！只支持 .wav, .csv, .npz");
}

}  // namespace tonewell::utils::io
