#pragma once
// Memory hints for the large sample and spectrum buffers.
#include <cstddef>
#include <cstdint>

namespace tonewell::core {

// Asks the kernel to back the 2 MiB-aligned interior of a large buffer with
// huge pages where it offers them on request (Linux): first touching hundreds
// of megabytes then costs a fraction of the page faults. Advice only: buffers
// under 4 MiB, other platforms and a refusal change nothing.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Storage for signal-sized arrays: on Linux, arrays of 16 MiB and more are
// mapped on 2 MiB boundaries and offered to the kernel's transparent huge
// pages, so that filling them costs a few hundred page faults instead of
// tens of thousands; smaller arrays, and other systems, use the ordinary
// heap. Pages are taken as they are first written. allocate_large raises
// std::bad_alloc when the memory is not there; free_large takes the size
// that was asked for and gives the block back to the system.
void* allocate_large(std::size_t bytes);
void free_large(void* p, std::size_t bytes) noexcept;

// Gives a block back but keeps it (in place of any kept before) for the next
// allocate_large it holds, so that a job repeated on like data reuses pages
// already there instead of having fresh ones cleared. A request the kept
// block does not hold first gives it back to the system, so keeping never
// adds to the peak of a larger block; callers that go on to other heavy work
// call release_kept_large.
void keep_large(void* p, std::size_t bytes) noexcept;
void release_kept_large() noexcept;

// Gives the heap's free pages back to the system (glibc; elsewhere nothing):
// after a large job, the memory its many small buffers held.
void release_free_heap() noexcept;

// A standard allocator over allocate_large / free_large.
template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const noexcept {
    return true;
  }
};

// The machine's physical memory in bytes; 0 where the platform does not say.
std::uint64_t physical_memory_bytes() noexcept;

}  // namespace tonewell::core
