// The local directory listing behind `fs_list`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desk/call.h"

namespace twk {

struct FsEntry {
  std::string name;  // UTF-8; bytes that are not valid UTF-8 became U+FFFD
  std::string type;  // "dir", "file" or "other"
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970; 0 for earlier times
  bool operator==(const FsEntry&) const = default;
};

// Directories first; then by the names' full Unicode lower-case forms,
// compared as UTF-8 bytes.
bool dir_entry_less(const FsEntry& a, const FsEntry& b);

// Reads the directory at `path` in one pass and sorts it stably with
// dir_entry_less. An entry whose metadata cannot be read is still listed,
// with the type its directory entry gives ("other" when it gives none),
// size 0 and mtime 0. False when the directory cannot be opened, with `error`
// set to PATH + ": " + the cause.
bool read_dir_entries(std::string_view path, std::vector<FsEntry>& entries, std::string& error);

// The entries as a compact JSON array of {name, type, size, mtime}.
std::string dir_entries_json(const std::vector<FsEntry>& entries);

// What fs_list answers: the text dir_entries_json gives for what
// read_dir_entries reads, written straight from the directory. Fails as
// read_dir_entries does.
bool list_dir_json(std::string_view path, std::string& json, std::string& error);

// Resolves the call with the entries, or rejects it with the error text.
void reply_dir_entries(desk::Call& call, const std::vector<FsEntry>& entries);
void reply_dir_entries(desk::Call& call, const std::string& error);

// Bytes as UTF-8 text, each maximal ill-formed stretch replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace twk
