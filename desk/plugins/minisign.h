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

// Reads a public key: the text of a minisign public key file, the key line
// alone, or either of them encoded whole in base64 (the form a setting
// carries). None with `error` set when it is none of these.
std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error);

// True when `signature` (a minisign signature file's text, or that text
// encoded whole in base64) is a valid signature of `message` by `key`,
// trusted comment included. False with `error` set otherwise.
bool minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view message,
                     std::string& error);

}  // namespace desk::plugins
