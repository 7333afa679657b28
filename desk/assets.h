// The application's own pages as the shell serves them: a read-only table of
// Brotli-compressed files, and the content-security hashes that go with
// them. All of the table's data is constant and borrowed, never copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desk/perfect_hash.h"

namespace desk {

// One hash a page's content-security policy must allow.
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view value;  // "sha256-" and the base64 digest
  bool operator==(const CspHash&) const = default;
};

// The entry index for `key` in a map of this form, before its key is
// compared; none when the map has no bucket.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t seed,
                                             std::span<const Displacement> displacements,
                                             std::size_t entry_count, std::string_view key);

// A read-only perfect-hash map from text keys to borrowed lists of T: one
// displacement pair per bucket, and the entries in table order.
template <typename T>
struct PerfectHashMap {
  struct Entry {
    std::string_view key;
    std::span<const T> value;
    bool operator==(const Entry& o) const {
      return key == o.key && std::ranges::equal(value, o.value);
    }
  };

  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  // The value stored for `key`, or none.
  std::optional<std::span<const T>> find(std::string_view key) const {
    auto slot = perfect_hash_slot(seed, displacements, entries.size(), key);
    if (!slot || entries[*slot].key != key) return std::nullopt;
    return entries[*slot].value;
  }

  bool operator==(const PerfectHashMap& o) const {
    return seed == o.seed && std::ranges::equal(displacements, o.displacements) &&
           std::ranges::equal(entries, o.entries);
  }
};

using AssetFileMap = PerfectHashMap<std::uint8_t>;
using PageHashMap = PerfectHashMap<CspHash>;

// Files the shell serves as the application's own pages (twk://localhost/).
// Empty means nothing is served.
struct AssetTable {
  AssetFileMap files;                       // asset key ("/index.html") to stored bytes
  std::span<const CspHash> global_hashes;   // apply to every page
  PageHashMap page_hashes_by_key;           // apply to one page each

  // Nothing to get ready: the data is constant from the start.
  void prepare() const {}

  // The file's decompressed bytes in a buffer of its own, or none when the
  // table has no such key (or its stored bytes do not decompress). Nothing
  // is cached: every call decompresses anew.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;

  // The (key, stored bytes) pairs in table order.
  std::span<const AssetFileMap::Entry> entries() const { return files.entries; }

  // The hashes a page's policy must allow: the global ones, then its own.
  std::vector<CspHash> page_hashes(std::string_view key) const;

  bool operator==(const AssetTable& o) const {
    return files == o.files && std::ranges::equal(global_hashes, o.global_hashes) &&
           page_hashes_by_key == o.page_hashes_by_key;
  }
};

// Decompresses one Brotli stream; none when it is corrupt or cut short.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace desk
