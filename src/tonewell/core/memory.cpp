#include "tonewell/core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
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
constexpr std::size_t kLargeFrom = std::size_t{16} << 20;

std::size_t block_size(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHuge) throw std::bad_alloc();
  return (bytes + kHuge - 1) / kHuge * kHuge;
}

}  // namespace
#endif

// Large blocks are mapped straight from the system (not through malloc, whose
// trimming thresholds would grow with every large block it gave back and then
// keep the small allocations' freed memory resident), on a 2 MiB boundary.
void* allocate_large(std::size_t bytes) {
#ifdef __linux__
  if (bytes >= kLargeFrom) {
    const std::size_t size = block_size(bytes);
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
#endif
  return ::operator new(bytes);
}

void free_large(void* p, [[maybe_unused]] std::size_t bytes) noexcept {
  if (p == nullptr) return;
#ifdef __linux__
  if (bytes >= kLargeFrom) {
    munmap(p, block_size(bytes));
    return;
  }
#endif
  ::operator delete(p);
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
