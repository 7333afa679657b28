/*
 * Checks the hashing and asset code against independent results. reference_siphash is first tested
 * against known outputs and against libsodium. It then judges siphash13_128 and the slot that
 * perfect_hash_slot picks. Further tests cover PerfectHashMap's key check, brotli_decompress on
 * whole, cut and garbled streams, and AssetTable's lookup, order, page hashes and equality, using
 * streams that the local brotli helper compresses.
 */
#include "desk/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace desk {
namespace {

// SipHash as its paper describes it, for any number of compression (c) and
// finalisation (d) rounds and either output size. Written for clarity, not
// speed: the message is padded into a byte buffer first, and every word is
// read byte by byte.
std::vector<std::uint8_t> reference_siphash(int c, int d, int out_bytes,
                                            const std::array<std::uint8_t, 16>& key,
                                            const std::string& message) {
  // Reads 8 bytes as one little-endian 64-bit word.
  auto word = [](const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= std::uint64_t(p[i]) << (8 * i);
    return w;
  };
  // Rotation counts here are 13, 16, 17, 21 or 32, never 0 or 64, so both shifts stay defined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t k0 = word(key.data()), k1 = word(key.data() + 8);
  // The four state words start as the key halves mixed with fixed constants.
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1]; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32);
    v[2] += v[3]; v[3] = rotl(v[3], 16); v[3] ^= v[2];
    v[0] += v[3]; v[3] = rotl(v[3], 21); v[3] ^= v[0];
    v[2] += v[1]; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32);
  };
  // The 16-byte form differs from the 8-byte one here, at the finalisation flag below, and in a
  // second output block.
  if (out_bytes == 16) v[1] ^= 0xee;

  // Pad with zeros to one byte short of a multiple of 8; the last byte is
  // the length modulo 256.
  std::vector<std::uint8_t> padded(message.begin(), message.end());
  // Length 15 pads to 16 bytes, with 15 in the last. Length 8 pads to 16, with 8 in the last.
  // Length 7 pads to 8: bytes 0..6 are the message and byte 7 holds 7.
  padded.resize(message.size() / 8 * 8 + 8, 0);
  padded.back() = static_cast<std::uint8_t>(message.size());
  // Each word goes into v3, then c rounds run, then it goes into v0; the last word carries the
  // length.
  for (std::size_t at = 0; at < padded.size(); at += 8) {
    std::uint64_t m = word(padded.data() + at);
    v[3] ^= m;
    for (int i = 0; i < c; ++i) sipround();
    v[0] ^= m;
  }

  std::vector<std::uint8_t> out;
  // Folds the four state words into one 64-bit output, appended little-endian.
  auto emit = [&] {
    std::uint64_t h = v[0] ^ v[1] ^ v[2] ^ v[3];
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  };
  v[2] ^= out_bytes == 16 ? 0xee : 0xff;
  for (int i = 0; i < d; ++i) sipround();
  emit();
  // The second 8 bytes come from further rounds after another flag, so a 16-byte result is two
  // chained blocks.
  if (out_bytes == 16) {
    v[1] ^= 0xdd;
    for (int i = 0; i < d; ++i) sipround();
    emit();
  }
  return out;
}

// Inverse of word(): reading the result back gives k0 and k1.
std::array<std::uint8_t, 16> key_bytes(std::uint64_t k0, std::uint64_t k1) {
  std::array<std::uint8_t, 16> key{};
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
    key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
  }
  return key;
}

// Bytes 0, 1, 2 and so on; past 255 the char cast wraps them.
std::string counting(std::size_t length) {
  std::string s;
  for (std::size_t i = 0; i < length; ++i) s += static_cast<char>(i);
  return s;
}

// Lays out first then second, each little-endian, to match the reference's 16 bytes.
std::vector<std::uint8_t> as_bytes(SipHash128 h) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t half : {h.first, h.second})
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(half >> (8 * i)));
  return out;
}

TEST(SipHash, ReferenceMatchesThePaperAndAnIndependentLibrary) {
  // The paper's worked example: key 00..0f, message 00..0e.
  const auto key = key_bytes(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  std::vector<std::uint8_t> expected = {0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1};
  // Eight bytes, in the order the reference emits them.
  EXPECT_EQ(reference_siphash(2, 4, 8, key, counting(15)), expected);

  // CPython 3.11 hashes bytes with SipHash-1-3 (64-bit output); with hash
  // randomisation off its key is all zeros. These are its values.
  const struct {
    std::string message;
    std::uint64_t hash;
  } python[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"/index.html", 0x400c586a6e2df20aULL},
      {counting(8), 0xead411e67ebe2eeaULL},
      {counting(15), 0xf30eb725bb91c9eaULL},
      {counting(16), 0x8972188433a5c5b7ULL},
  };
  for (const auto& [message, hash] : python) {
    std::vector<std::uint8_t> le;
    // The known values are integers; spread each into little-endian bytes to compare with the
    // reference.
    for (int i = 0; i < 8; ++i) le.push_back(static_cast<std::uint8_t>(hash >> (8 * i)));
    EXPECT_EQ(reference_siphash(1, 3, 8, key_bytes(0, 0), message), le) << message.size();
  }

  // libsodium implements SipHash-2-4 with 64- and 128-bit output; the
  // reference has to agree with both at every length around a word edge.
  ASSERT_GE(sodium_init(), 0);
  // Lengths 0 to 33 cover the empty message, every position within a word, and several whole
  // words.
  for (std::size_t length = 0; length <= 33; ++length) {
    SCOPED_TRACE(length);
    const std::string message = counting(length);
    const auto* in = reinterpret_cast<const unsigned char*>(message.data());
    std::vector<std::uint8_t> short_hash(crypto_shorthash_siphash24_BYTES);
    crypto_shorthash_siphash24(short_hash.data(), in, length, key.data());
    EXPECT_EQ(reference_siphash(2, 4, 8, key, message), short_hash);
    std::vector<std::uint8_t> wide_hash(crypto_shorthash_siphashx24_BYTES);
    crypto_shorthash_siphashx24(wide_hash.data(), in, length, key.data());
    EXPECT_EQ(reference_siphash(2, 4, 16, key, message), wide_hash);
  }
}

// siphash13_128 takes the key as two words; key_bytes spreads them so the reference sees the same
// key.
TEST(SipHash, OneThreeWideMatchesTheReference) {
  // All zeros, the counting key, one zero half, and all ones.
  const std::uint64_t keys[][2] = {
      {0, 0}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, {0, 0x9e3779b97f4a7c15ULL},
      {~0ULL, ~0ULL}};
  // The 300 bytes of 0xff test that the char-to-byte reading does not sign-extend. They also test
  // that only the length modulo 256, here 44, goes into the last byte.
  std::vector<std::string> messages = {"/index.html", "/", "", std::string(300, '\xff')};
  for (std::size_t length = 0; length <= 40; ++length) messages.push_back(counting(length));
  for (const auto& k : keys) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(testing::Message() << std::hex << k[0] << " " << k[1] << " length "
                                      << std::dec << message.size());
      EXPECT_EQ(as_bytes(siphash13_128(k[0], k[1], message)),
                reference_siphash(1, 3, 16, key_bytes(k[0], k[1]), message));
    }
  }
  // Fixed points, so that a change to both at once still shows.
  const auto h = siphash13_128(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, counting(15));
  // Pinned values: a change that moved both implementations together would still fail here.
  EXPECT_EQ(h, (SipHash128{0x6c52bdb205557ec1ULL, 0x09017e1eeccd2129ULL}));
}

TEST(PerfectHashMap, SlotFollowsTheHashHalves) {
  // g, f1 and f2 taken from the reference bytes directly: g is bytes 4..7,
  // f1 bytes 0..3, f2 bytes 8..11, each little-endian.
  auto u32 = [](const std::vector<std::uint8_t>& b, int at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
  };
  // The seed is the key's second word and the first is zero, matching key_bytes(0, seed) below.
  const std::uint64_t seed = 0x0123456789abcdefULL;
  // The largest pair makes f1 * d1 overflow, so the check covers wrapping arithmetic.
  const Displacement pairs[] = {{0, 0}, {7, 3}, {0xffffffffu, 0xfffffff0u}};
  for (const std::string key : {"/index.html", "/a.js", "/style.css", "/"}) {
    SCOPED_TRACE(key);
    const auto bytes = reference_siphash(1, 3, 16, key_bytes(0, seed), key);
    const std::uint32_t g = u32(bytes, 4), f1 = u32(bytes, 0), f2 = u32(bytes, 8);
    // One to three buckets use a prefix of pairs; g modulo the bucket count picks the pair.
    for (std::size_t buckets = 1; buckets <= 3; ++buckets) {
      for (std::size_t entries : {1u, 5u, 11u}) {
        const Displacement d = pairs[g % buckets];
        // Computed in 32-bit unsigned arithmetic, so it wraps modulo 2^32 before the entry modulo.
        const std::uint32_t wrapped = f1 * d.d1 + f2 + d.d2;
        EXPECT_EQ(perfect_hash_slot(seed, std::span(pairs, buckets), entries, key),
                  wrapped % entries);
      }
    }
  }
}

TEST(PerfectHashMap, AKeyMustMatchItsSlot) {
  static constexpr std::uint8_t kA[] = {1, 2, 3};
  static constexpr Displacement kOneBucket[] = {{0, 0}};
  // One bucket, one entry: the key "/a" mapped to the bytes 1, 2, 3.
  static constexpr AssetFileMap::Entry kOne[] = {{"/a", kA}};
  const AssetFileMap map{42, kOneBucket, kOne};
  ASSERT_TRUE(map.find("/a").has_value());
  EXPECT_TRUE(std::ranges::equal(*map.find("/a"), kA));
  // With one entry every key lands on it; only the comparison tells them apart.
  for (std::string_view other : {std::string_view("/b"), std::string_view("/a/"),
                                 std::string_view("/A"), std::string_view("a"),
                                 std::string_view(""), std::string_view("/a\0", 3)})
    EXPECT_FALSE(map.find(other).has_value()) << other;

  // A map with no buckets finds nothing, rather than dividing by a zero bucket count.
  const AssetFileMap no_buckets{42, {}, {}};
  EXPECT_FALSE(no_buckets.find("/a").has_value());
  EXPECT_FALSE(perfect_hash_slot(42, {}, 0, "/a").has_value());
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  // Room for the encoder's worst case plus slack; size goes in as capacity and comes back as the
  // used length.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecompress, WholeStreamsOnly) {
  // Short, one piece exactly, and many pieces of output from little input.
  std::string varied;
  // Thirty thousand numbers that repeat little, so the compressed form spans more than two
  // 4096-byte input pieces.
  for (int i = 0; i < 30000; ++i) varied += std::to_string(i * 7919 % 10007) + ",";
  for (const std::string& text :
       {std::string(), std::string("x"), std::string(4096, 'a'), std::string(100000, 'b'), varied}) {
    SCOPED_TRACE(text.size());
    auto out = brotli_decompress(brotli(text));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::string(out->begin(), out->end()), text);
  }

  const auto stored = brotli(varied);
  ASSERT_GT(stored.size(), 8192u);  // cut short beyond the first input piece
  // Cut to nothing, to one byte, to exactly one input piece, and to all but the last byte: each
  // must fail, not return partial output.
  for (std::size_t keep : {std::size_t(0), std::size_t(1), std::size_t(4096), stored.size() - 1})
    EXPECT_FALSE(brotli_decompress(std::span(stored).first(keep)).has_value()) << keep;
  auto garbled = stored;
  // Flipping bits in the first 64 bytes corrupts the stream's header and early blocks.
  for (std::size_t i = 0; i < 64; ++i) garbled[i] ^= 0x5a;
  EXPECT_FALSE(brotli_decompress(garbled).has_value());
}

TEST(AssetTable, LookUpEnumerateAndPageHashes) {
  static const std::vector<std::uint8_t> kStoredA = brotli("page a");
  static const std::vector<std::uint8_t> kStoredB = brotli("page b");
  static constexpr CspHash kGlobal[] = {{CspHash::Kind::Script, "sha256-global"}};
  static constexpr CspHash kForB[] = {{CspHash::Kind::Style, "sha256-b"}};
  static constexpr Displacement kOneBucket[] = {{0, 0}};
  static constexpr PageHashMap::Entry kPageEntries[] = {{"/b.html", kForB}};

  // Two files in one bucket: find a pair that puts them in this order.
  const std::uint64_t seed = 7;
  Displacement pair{};
  bool found = false;
  for (std::uint32_t d1 = 0; d1 < 8 && !found; ++d1) {
    for (std::uint32_t d2 = 0; d2 < 8 && !found; ++d2) {
      pair = {d1, d2};
      // With one bucket and two entries the slot is never none, so dereferencing is sound here.
      found = *perfect_hash_slot(seed, std::span(&pair, 1), 2, "/a.html") == 0 &&
              *perfect_hash_slot(seed, std::span(&pair, 1), 2, "/b.html") == 1;
    }
  }
  ASSERT_TRUE(found) << "no pair puts the keys in order";
  const AssetFileMap::Entry files[] = {{"/a.html", kStoredA}, {"/b.html", kStoredB}};
  // Files with the searched pair, one global hash, and a one-bucket page map holding only
  // "/b.html".
  AssetTable table{{seed, std::span(&pair, 1), files}, kGlobal, {seed, kOneBucket, kPageEntries}};
  table.prepare();

  auto a = table.lookup("/a.html");
  auto b = table.lookup("/b.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::string(a->begin(), a->end()), "page a");
  EXPECT_EQ(std::string(b->begin(), b->end()), "page b");
  // "/c.html" still lands on slot 0 or 1, but its key differs from the stored one there.
  EXPECT_FALSE(table.lookup("/c.html").has_value());

  ASSERT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(table.entries()[0].key, "/a.html");
  EXPECT_EQ(table.entries()[1].key, "/b.html");
  EXPECT_TRUE(std::ranges::equal(table.entries()[1].value, kStoredB));

  EXPECT_EQ(table.page_hashes("/a.html"), std::vector<CspHash>(std::begin(kGlobal), std::end(kGlobal)));
  EXPECT_EQ(table.page_hashes("/b.html"), (std::vector<CspHash>{kGlobal[0], kForB[0]}));
  // A page with no hashes of its own gets the global list alone.
  EXPECT_EQ(table.page_hashes("/nowhere"), table.page_hashes("/a.html"));

  // Equal by content, not by where the data lives.
  const std::vector<std::uint8_t> copy_a = kStoredA, copy_b = kStoredB;
  // The copies live in different buffers; equality compares contents, not addresses.
  const AssetFileMap::Entry copied[] = {{"/a.html", copy_a}, {"/b.html", copy_b}};
  const Displacement pair_copy = pair;
  AssetTable same{{seed, std::span(&pair_copy, 1), copied}, kGlobal,
                  {seed, kOneBucket, kPageEntries}};
  EXPECT_EQ(table, same);
  // Identical except for the global hashes, so this inequality isolates that field.
  AssetTable fewer_hashes = same;
  fewer_hashes.global_hashes = {};
  EXPECT_FALSE(table == fewer_hashes);
  // A default table has seed 0 and empty spans.
  EXPECT_FALSE(table == AssetTable{});
}

}  // namespace
}  // namespace desk
