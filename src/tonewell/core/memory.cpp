#include "tonewell/core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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
constexpr std::size_t kLargeFrom = std::size_t{16} << 20;

std::size_t block_size(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHuge) throw std::bad_alloc();
  return (bytes + kHuge - 1) / kHuge * kHuge;
}

struct Block {
  void* p = nullptr;
  std::size_t size = 0;
};

// The large blocks handed out, with their true sizes, and the one block kept
// for the next request after it was given back.
struct LargeBlocks {
  std::mutex lock;
  std::vector<Block> live;
  Block kept;
};

LargeBlocks& large_blocks() {
  static LargeBlocks* blocks = new LargeBlocks();  // never destroyed: blocks may be given back at static teardown
  return *blocks;
}

// `size` bytes (a multiple of 2 MiB) on a 2 MiB boundary, offered to the
// kernel's huge pages. Mapped straight from the system rather than through
// malloc, whose trimming thresholds would grow with every large block given
// back and then keep the small allocations' freed memory resident.
void* map_block(std::size_t size) {
  void* raw = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHuge - 1) & ~(kHuge - 1);
  if (aligned > begin) munmap(raw, aligned - begin);
  const std::uintptr_t end = begin + size + kHuge;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* p = reinterpret_cast<void*>(aligned);
  advise_huge_pages(p, size);
  return p;
}

void unmap(Block& b) noexcept {
  if (b.p != nullptr) munmap(b.p, b.size);
  b = Block{};
}

}  // namespace
#endif

void* allocate_large(std::size_t bytes) {
#ifdef __linux__
  if (bytes >= kLargeFrom) {
    const std::size_t size = block_size(bytes);
    LargeBlocks& blocks = large_blocks();
    const std::lock_guard<std::mutex> hold(blocks.lock);
    Block b;
    if (blocks.kept.p != nullptr && blocks.kept.size >= size) {
      b = blocks.kept;  // its pages are already there
      blocks.kept = Block{};
    } else {
      unmap(blocks.kept);  // given back first, so that keeping never adds to the peak
      b = Block{map_block(size), size};
    }
    blocks.live.push_back(b);
    return b.p;
  }
#endif
  return ::operator new(bytes);
}

namespace {
// Gives a block back: kept for the next request (replacing the one kept
// before), or to the system.
void give_back(void* p, [[maybe_unused]] std::size_t bytes, [[maybe_unused]] bool keep) noexcept {
  if (p == nullptr) return;
#ifdef __linux__
  if (bytes >= kLargeFrom) {
    LargeBlocks& blocks = large_blocks();
    const std::lock_guard<std::mutex> hold(blocks.lock);
    for (auto it = blocks.live.begin(); it != blocks.live.end(); ++it) {
      if (it->p != p) continue;
      Block b = *it;
      blocks.live.erase(it);
      if (keep) {
        unmap(blocks.kept);
        blocks.kept = b;
      } else {
        unmap(b);
      }
      return;
    }
    return;  // not a block of ours: nothing safe to do with it
  }
#endif
  ::operator delete(p);
}
}  // namespace

void free_large(void* p, std::size_t bytes) noexcept { give_back(p, bytes, false); }

void keep_large(void* p, std::size_t bytes) noexcept { give_back(p, bytes, true); }

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_kept_large() noexcept {
#ifdef __linux__
  LargeBlocks& blocks = large_blocks();
  const std::lock_guard<std::mutex> hold(blocks.lock);
  unmap(blocks.kept);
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
