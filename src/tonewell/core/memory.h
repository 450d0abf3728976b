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

// The machine's physical memory in bytes; 0 where the platform does not say.
std::uint64_t physical_memory_bytes() noexcept;

}  // namespace tonewell::core
