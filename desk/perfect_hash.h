// The slot rule of the asset table's read-only perfect-hash maps, and the
// hash behind it (SipHash-1-3 with 128-bit output). Header-only and free of
// other dependencies so that the build-time table generator places keys by
// exactly the rule the shell looks them up by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace desk {

struct SipHash128 {
  std::uint64_t first = 0;   // bytes 0..7 of the output, little-endian
  std::uint64_t second = 0;  // bytes 8..15
  bool operator==(const SipHash128&) const = default;
};

namespace siphash_detail {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finalize() {
    round(); round(); round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace siphash_detail

// SipHash-1-3-128 of `data` under the key (k0, k1).
inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  siphash_detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                          k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit variant

  auto byte = [&](std::size_t i) { return std::uint64_t(static_cast<unsigned char>(data[i])); };
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | byte(at + i);
    s.compress(m);
  }
  // The last word holds the remaining bytes and the length's low byte on top.
  std::uint64_t last = std::uint64_t(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= byte(i) << (8 * (i - whole));
  s.compress(last);

  SipHash128 out;
  s.v2 ^= 0xee;
  out.first = s.finalize();
  s.v1 ^= 0xdd;
  out.second = s.finalize();
  return out;
}

// The three numbers a key contributes to its slot.
struct KeyHashes {
  std::uint32_t g = 0;   // picks the bucket
  std::uint32_t f1 = 0;  // scaled by the bucket's first displacement
  std::uint32_t f2 = 0;  // added to it
};

// A bucket's displacement pair.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
  bool operator==(const Displacement&) const = default;
};

inline KeyHashes key_hashes(std::uint64_t seed, std::string_view key) {
  const SipHash128 h = siphash13_128(0, seed, key);
  return {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
          static_cast<std::uint32_t>(h.second)};
}

// The entry index of a key whose bucket has the pair `d`; u32 arithmetic
// wraps on purpose. `entry_count` must not be 0.
inline std::uint32_t displaced_index(const KeyHashes& h, Displacement d,
                                     std::uint32_t entry_count) {
  return (h.f1 * d.d1 + h.f2 + d.d2) % entry_count;
}

}  // namespace desk
