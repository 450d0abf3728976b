#include "tonewell/core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace tonewell::core {

void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (data == nullptr || bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

#ifdef __linux__
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{16} << 20;

// One released large block is kept for the next large request it can hold,
// so that the next analysis (or the next signal-sized array) reuses pages
// that are already backed instead of faulting in and clearing fresh ones.
// `lent` remembers the block while it is in use again, with its real size.
struct Block {
  void* p = nullptr;
  std::size_t bytes = 0;
};
struct KeptBlocks {
  std::mutex lock;
  Block idle;
  Block lent;
};
KeptBlocks& kept() {
  static KeptBlocks* k = new KeptBlocks();  // never destroyed: frees may come during static teardown
  return *k;
}

}  // namespace
#endif

void* allocate_large(std::size_t bytes) {
#ifdef __linux__
  if (bytes >= kLarge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    {
      KeptBlocks& k = kept();
      std::lock_guard<std::mutex> g(k.lock);
      // Reused when it holds the request and is not more than twice its size.
      if (k.idle.p != nullptr && k.lent.p == nullptr && k.idle.bytes >= rounded && k.idle.bytes / 2 <= rounded) {
        k.lent = k.idle;
        k.idle = Block{};
        return k.lent.p;
      }
    }
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p == nullptr) {
      release_kept_large();
      p = std::aligned_alloc(kHuge, rounded);
      if (p == nullptr) throw std::bad_alloc();
    }
    advise_huge_pages(p, rounded);
    return p;
  }
#endif
  return ::operator new(bytes);
}

void free_large(void* p, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef __linux__
  if (bytes >= kLarge) {
    if (p == nullptr) return;
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> g(k.lock);
    Block b{p, (bytes + kHuge - 1) / kHuge * kHuge};
    if (p == k.lent.p) {
      b = k.lent;
      k.lent = Block{};
    }
    // The larger of the two is kept.
    if (k.idle.p == nullptr) {
      k.idle = b;
    } else if (b.bytes > k.idle.bytes) {
      std::free(k.idle.p);
      k.idle = b;
    } else {
      std::free(b.p);
    }
    return;
  }
#endif
  ::operator delete(p);
}

void release_kept_large() noexcept {
#ifdef __linux__
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> g(k.lock);
  std::free(k.idle.p);
  k.idle = Block{};
#endif
}

std::uint64_t physical_memory_bytes() noexcept {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
#endif
  return 0;
}

}  // namespace tonewell::core
