#include "src/commands/fs_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cerrno>
#include <memory>
#include <new>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/commands/commands.h"
#include "src/commands/large_pages.h"
#include "src/commands/os_error.h"

namespace twk {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends the name's full lower-case form to `out`. Most names are ASCII,
// where the full mapping is the plain one; only the others go through ICU.
void append_lowered(std::string& out, std::string_view name) {
  if (is_ascii(name)) {
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
}

// Where an entry's lowered name lies in the one buffer that holds them all,
// its first eight bytes packed so that most comparisons need no look at the
// buffer, and where the entry lies in the order it was read.
struct SortKey {
  std::uint64_t head;
  std::uint32_t offset, length;
  std::uint32_t index;
  bool dir;
};

// The first eight bytes of `name`, the first one highest, padded with zero
// bytes: compared as numbers they order as the bytes do, and since a name
// holds no NUL byte, a shorter name comes before a longer one it begins.
std::uint64_t head_of(std::string_view name) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i)
    head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return head;
}

// Directories first, then the lowered names as bytes: std::string_view
// compares as unsigned bytes through char_traits<char>, which is code point
// order for UTF-8. Equal keys keep the order they were read in.
struct KeyLess {
  const std::string& names;
  std::string_view name(const SortKey& k) const { return {names.data() + k.offset, k.length}; }
  bool operator()(const SortKey& a, const SortKey& b) const {
    if (a.dir != b.dir) return a.dir;
    if (a.head != b.head) return a.head < b.head;
    int order = name(a).compare(name(b));
    if (order != 0) return order < 0;
    return a.index < b.index;
  }
};

SortKey key_at(const std::string& names, std::uint32_t offset, bool dir, std::uint32_t index) {
  std::string_view name(names.data() + offset, names.size() - offset);
  return {head_of(name), offset, static_cast<std::uint32_t>(name.size()), index, dir};
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

const char* type_of(mode_t mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "file";
  return "other";  // symbolic links, FIFOs, sockets, devices
}

// The type a directory entry gives itself; DT_UNKNOWN (a file system that
// does not say) and links count as "other" too.
const char* type_of_entry(unsigned char d_type) {
  if (d_type == DT_DIR) return "dir";
  if (d_type == DT_REG) return "file";
  return "other";
}

bool needs_escape(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    // The plain stretch goes in at once; names rarely hold anything else.
    std::size_t plain = 0;
    while (plain < s.size() && !needs_escape(s[plain])) ++plain;
    out.append(s.data(), plain);
    s.remove_prefix(plain);
    if (s.empty()) break;
    char c = s.front();
    s.remove_prefix(1);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        auto u = static_cast<unsigned char>(c);
        out += "\\u00";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0xF]);
      }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Most names are ASCII throughout, and come out as they went in.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // The range of the second byte narrows for E0, ED, F0 and F4, which
    // excludes overlong forms, surrogates and values above U+10FFFF.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    std::size_t j = i + 1;
    for (int k = 0; k < need && j < s.size(); ++k) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j;
    }
    // One replacement for the longest start of a valid sequence, so a cut
    // sequence counts once and the byte that broke it is read afresh.
    if (need > 0 && j - i == static_cast<std::size_t>(need) + 1) out.append(s.substr(i, j - i));
    else out.append(kReplacement);
    i = j;
  }
  return out;
}

bool dir_entry_less(const FsEntry& a, const FsEntry& b) {
  bool a_dir = a.type == "dir", b_dir = b.type == "dir";
  if (a_dir != b_dir) return a_dir;
  std::string a_key, b_key;
  append_lowered(a_key, a.name);
  append_lowered(b_key, b.name);
  return a_key < b_key;
}

namespace {

// One directory as read: the raw names back to back in one buffer, a small
// record per entry, and the order the listing shows them in.
struct Listing {
  struct Raw {
    std::uint32_t offset, length;
    const char* type;
    std::uint64_t size, mtime;
  };
  std::string names;
  std::vector<Raw> raw;
  std::vector<SortKey> order;

  std::string_view name(const Raw& r) const { return {names.data() + r.offset, r.length}; }
};

// What the directory's own size says of how many entries it may hold and
// how long their names are, to reserve room before reading: reserved room
// that is never used costs no memory, while growing moves what was read.
// File systems count a directory's size differently, so this is a guess,
// bounded either way.
void reserve_for(int fd, Listing& listing) {
  struct stat st;
  // A small directory's buffers grow in a few cheap steps.
  if (fstat(fd, &st) != 0 || st.st_size < (off_t{1} << 20)) return;
  auto bytes = static_cast<std::size_t>(std::min<off_t>(st.st_size, off_t{64} << 20));
  try {
    reserve_large(listing.names, bytes);
    reserve_large(listing.raw, bytes / 16);
  } catch (const std::bad_alloc&) {
    // Only a head start: without it the buffers grow as they are filled.
  }
}

bool read_listing(std::string_view path, Listing& listing, std::string& error) {
  auto fail = [&](const std::string& cause) {
    error = std::string(path) + ": " + cause;
    return false;
  };
  if (path.find('\0') != std::string_view::npos)
    return fail(std::string(kNulInPath));
  // The empty text names nothing; refuse it as a path that does not exist
  // rather than rely on how the C library treats it.
  if (path.empty()) return fail(os_error_text(ENOENT));
  std::unique_ptr<DIR, DirCloser> dir(opendir(std::string(path).c_str()));
  if (!dir) return fail(os_error_text(errno));
  int fd = dirfd(dir.get());
  reserve_for(fd, listing);

  // While the system is asked about each entry, as little as possible is
  // kept and touched: its raw name and a small record. Names, keys and
  // texts are made afterwards in one sweep.
  while (dirent* e = readdir(dir.get())) {
    // readdir returning null ends the listing, whether at the end or on a
    // failure: the entries read so far are still worth showing.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Listing::Raw r{static_cast<std::uint32_t>(listing.names.size()),
                   static_cast<std::uint32_t>(name.size()), nullptr, 0, 0};
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      r.type = type_of(st.st_mode);
      r.size = static_cast<std::uint64_t>(st.st_size);
      r.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    } else {
      // The name is there even when its metadata cannot be had (a directory
      // that may be read but not searched, an entry removed meanwhile): it
      // is listed with what the directory itself says of it.
      r.type = type_of_entry(e->d_type);
    }
    listing.names.append(name);
    listing.raw.push_back(r);
  }
  dir.reset();

  // Each name is lowered once, not once per comparison, into one buffer
  // that holds them all.
  std::vector<SortKey>& keys = listing.order;
  reserve_large(keys, listing.raw.size());
  std::string lowered;
  reserve_large(lowered, listing.names.size());
  for (std::uint32_t i = 0; i < listing.raw.size(); ++i) {
    const Listing::Raw& r = listing.raw[i];
    std::string_view name = listing.name(r);
    auto offset = static_cast<std::uint32_t>(lowered.size());
    if (is_ascii(name))
      append_lowered(lowered, name);
    else
      append_lowered(lowered, utf8_lossy(name));
    keys.push_back(key_at(lowered, offset, r.type[0] == 'd', i));
  }
  std::sort(keys.begin(), keys.end(), KeyLess{lowered});
  return true;
}

void append_entry_json(std::string& out, std::string_view name, std::string_view type,
                       std::uint64_t size, std::uint64_t mtime) {
  out += "{\"name\":";
  append_json_string(out, name);
  out += ",\"type\":";
  append_json_string(out, type);
  out += ",\"size\":";
  append_number(out, size);
  out += ",\"mtime\":";
  append_number(out, mtime);
  out.push_back('}');
}

// Room for every name and the fixed text around it, so the text rarely has
// to move while it is written.
constexpr std::size_t kJsonPerEntry = 80;

}  // namespace

bool read_dir_entries(std::string_view path, std::vector<FsEntry>& entries, std::string& error) {
  entries.clear();
  Listing listing;
  if (!read_listing(path, listing, error)) return false;
  entries.reserve(listing.order.size());
  for (const SortKey& k : listing.order) {
    const Listing::Raw& r = listing.raw[k.index];
    entries.push_back(FsEntry{utf8_lossy(listing.name(r)), r.type, r.size, r.mtime});
  }
  return true;
}

bool list_dir_json(std::string_view path, std::string& json, std::string& error) {
  Listing listing;
  if (!read_listing(path, listing, error)) return false;
  json.clear();
  reserve_large(json, 2 + listing.names.size() + listing.raw.size() * kJsonPerEntry);
  json.push_back('[');
  for (const SortKey& k : listing.order) {
    const Listing::Raw& r = listing.raw[k.index];
    if (json.size() > 1) json.push_back(',');
    std::string_view name = listing.name(r);
    if (is_ascii(name))
      append_entry_json(json, name, r.type, r.size, r.mtime);
    else
      append_entry_json(json, utf8_lossy(name), r.type, r.size, r.mtime);
  }
  json.push_back(']');
  return true;
}

std::string dir_entries_json(const std::vector<FsEntry>& entries) {
  std::size_t estimate = 2;
  for (const FsEntry& e : entries) estimate += e.name.size() + kJsonPerEntry;
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (const FsEntry& e : entries) {
    if (out.size() > 1) out.push_back(',');
    append_entry_json(out, e.name, e.type, e.size, e.mtime);
  }
  out.push_back(']');
  return out;
}

void reply_dir_entries(desk::Call& call, const std::vector<FsEntry>& entries) {
  call.resolve(dir_entries_json(entries));
}

void reply_dir_entries(desk::Call& call, const std::string& error) { call.reject(error); }

void fs_list(desk::Call& call) {
  std::string path, error;
  if (!call.decode("path", path, error)) {
    call.reject(error);
    return;
  }
  // Straight from the directory to the reply's text, without an entry
  // object per name in between.
  std::string json;
  if (list_dir_json(path, json, error)) call.resolve(std::move(json));
  else reply_dir_entries(call, error);
}

}  // namespace twk
