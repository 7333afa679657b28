/*
 * Advises huge pages for the 2 MiB-aligned span that lies inside a buffer.
 */
#include "src/commands/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace twk {

void prefer_large_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kLarge) return;
  // Begin rounds up and end rounds down, so data at 0x100 with 5 MiB advises 2 MiB to 4 MiB.
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace twk
