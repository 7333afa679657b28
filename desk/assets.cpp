/*
 * Finds asset entries through a perfect-hash slot and inflates their Brotli-stored bytes.
 * AssetTable joins the two: lookup finds the stored bytes by key and decompresses a fresh copy on
 * every call. page_hashes puts the global hashes first and then the page's own.
 */
#include "desk/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include <memory>

namespace desk {

std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed,
                                             std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key) {
  // No bucket or no entry gives none, so the modulo below never divides by zero.
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  const KeyHashes h = key_hashes(seed, key);
  // h.g picks the bucket; that bucket's pair then moves the key to its slot among entry_count
  // entries.
  const Displacement d = displacements[h.g % displacements.size()];
  return displaced_index(h, d, static_cast<std::uint32_t>(entry_count));
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  constexpr std::size_t kPiece = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Reserving the stored size is only a first guess: the output is usually larger and grows as
  // pieces arrive.
  out.reserve(stored.size());
  std::uint8_t piece[kPiece];
  std::size_t offset = 0;
  for (;;) {
    // Feed the input a piece at a time; the decoder keeps what it has not
    // used yet in `next_in`, so only the unused rest is offered again.
    std::size_t in_left = std::min(kPiece, stored.size() - offset);
    const std::uint8_t* next_in = stored.data() + offset;
    BrotliDecoderResult result;
    // One input piece can yield many output pieces; drain them all before offering more input.
    do {
      std::size_t out_left = kPiece;
      std::uint8_t* next_out = piece;
      result = BrotliDecoderDecompressStream(decoder.get(), &in_left, &next_in, &out_left,
                                             &next_out, nullptr);
      out.insert(out.end(), piece, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advance by exactly what the decoder consumed. For 10000 stored bytes the pieces offered are
    // 4096, 4096, then 1808.
    offset = static_cast<std::size_t>(next_in - stored.data());

    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream that ends before its last block is broken.
    if (offset == stored.size()) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
  auto stored = files.find(key);
  if (!stored) return std::nullopt;
  // A present key whose bytes fail to decompress also yields none, the same as a missing key.
  return brotli_decompress(*stored);
}

std::vector<CspHash> AssetTable::page_hashes(std::string_view key) const {
  std::vector<CspHash> hashes(global_hashes.begin(), global_hashes.end());
  // A key with no hashes of its own gets only the global ones.
  if (auto own = page_hashes_by_key.find(key)) hashes.insert(hashes.end(), own->begin(), own->end());
  return hashes;
}

}  // namespace desk
