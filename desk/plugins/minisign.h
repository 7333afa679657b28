// Minisign signatures (Ed25519): the public key file and the signature file
// as minisign writes them, and the check of a message against both. The
// updater keeps nothing that this check has not passed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desk::plugins {

struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// A signature file, read: whether it signs the message's BLAKE2b-512 hash
// (minisign's default) or the message itself (its legacy form), the
// signature, and the trusted comment with its own signature.
struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

// Reads a public key: the text of a minisign public key file, the key line
// alone, or either of them encoded whole in base64 (the form a setting
// carries). None with `error` set when it is none of these.
std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error);

// Reads `text` (a minisign signature file's text, or that text encoded whole
// in base64) as a signature by `key`. None with `error` set when it is not
// a minisign Ed25519 signature or was made with another key; this needs no
// message, so it can run before one is fetched.
std::optional<MinisignSignature> read_minisign_signature(const MinisignKey& key,
                                                         std::string_view text,
                                                         std::string& error);

// True when `signature` (as read_minisign_signature takes it) is a valid
// signature of `message` by `key`, trusted comment included. False with
// `error` set otherwise.
bool minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view message,
                     std::string& error);

// The same check for the file at `path`: a prehashed signature's hash is
// made as the file is read, a legacy one's message is read through a
// mapping of it, so neither holds the file in memory.
bool minisign_verify_file(const MinisignKey& key, const MinisignSignature& signature,
                          const std::string& path, std::string& error);

}  // namespace desk::plugins
