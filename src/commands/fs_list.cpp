#include "src/commands/fs_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/commands/commands.h"
#include "src/commands/os_error.h"

namespace twk {

namespace {

// The name's full lower-case form. Most names are ASCII, where the full
// mapping is the plain one; only the others go through ICU.
std::string lowered(const std::string& name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = name;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

struct SortKey {
  bool dir;
  std::string name;  // lowered
};

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.dir != b.dir) return a.dir;
  // std::string compares as unsigned bytes through char_traits<char>, which
  // is code point order for UTF-8.
  return a.name < b.name;
}

SortKey key_of(const FsEntry& e) { return {e.type == "dir", lowered(e.name)}; }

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

void append_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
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

bool dir_entry_less(const FsEntry& a, const FsEntry& b) { return key_less(key_of(a), key_of(b)); }

bool read_dir_entries(std::string_view path, std::vector<FsEntry>& entries, std::string& error) {
  entries.clear();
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

  std::vector<FsEntry> read;
  while (dirent* e = readdir(dir.get())) {
    // readdir returning null ends the listing, whether at the end or on a
    // failure: the entries read so far are still worth showing.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name is there even when its metadata cannot be had (a directory
      // that may be read but not searched, an entry removed meanwhile): it
      // is listed with what the directory itself says of it.
      read.push_back(FsEntry{utf8_lossy(name), type_of_entry(e->d_type), 0, 0});
      continue;
    }
    read.push_back(FsEntry{utf8_lossy(name), type_of(st.st_mode),
                           static_cast<std::uint64_t>(st.st_size),
                           st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)});
  }
  dir.reset();

  // Lower each name once, not once per comparison.
  struct Keyed {
    SortKey key;
    FsEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(read.size());
  for (FsEntry& e : read) keyed.push_back({key_of(e), &e});
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const Keyed& a, const Keyed& b) { return key_less(a.key, b.key); });
  entries.reserve(read.size());
  for (Keyed& k : keyed) entries.push_back(std::move(*k.entry));
  return true;
}

std::string dir_entries_json(const std::vector<FsEntry>& entries) {
  std::string out = "[";
  for (const FsEntry& e : entries) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, e.name);
    out += ",\"type\":";
    append_json_string(out, e.type);
    out += ",\"size\":";
    out += std::to_string(e.size);
    out += ",\"mtime\":";
    out += std::to_string(e.mtime);
    out.push_back('}');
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
  std::vector<FsEntry> entries;
  if (read_dir_entries(path, entries, error)) reply_dir_entries(call, entries);
  else reply_dir_entries(call, error);
}

}  // namespace twk
