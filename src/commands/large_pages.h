// Large buffers taken fresh from the system fill one small page at a time,
// and on some machines each of those faults costs more than the copy into
// it. A buffer of many megabytes, reserved but not yet written, can ask for
// large pages instead.
#pragma once

#include <cstddef>

namespace twk {

// Asks for large pages for the whole large pages that lie inside the
// `bytes` at `data`; a no-op for a buffer smaller than two of them. Only a
// hint: the system may decline, and nothing else changes.
void prefer_large_pages(const void* data, std::size_t bytes);

// Reserves room for `count` elements in a string or vector and asks for
// large pages for it before it is written.
template <typename Buffer>
void reserve_large(Buffer& buffer, std::size_t count) {
  buffer.reserve(count);
  prefer_large_pages(buffer.data(), buffer.capacity() * sizeof(buffer[0]));
}

}  // namespace twk
