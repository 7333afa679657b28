#include "desk/plugins/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace desk::plugins {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// A file's text: as given when it starts like a minisign file, else
// decoded from base64 when that gives one.
std::optional<std::string> file_text(std::string_view text) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  if (auto decoded = from_base64(text); decoded && decoded->starts_with(kUntrusted))
    return decoded;
  return std::nullopt;
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error) {
  std::string_view key_line = text;
  std::optional<std::string> file = file_text(text);
  std::vector<std::string_view> file_lines;
  if (file) {
    file_lines = lines(*file);
    if (file_lines.size() < 2) {
      error = "the public key is not a minisign public key";
      return std::nullopt;
    }
    key_line = file_lines[1];
  }
  std::optional<std::string> raw = from_base64(key_line);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    error = "the public key is not a minisign Ed25519 public key";
    return std::nullopt;
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

bool minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view message,
                     std::string& error) {
  if (!sodium_ready()) {
    error = "the signature cannot be checked: libsodium did not start";
    return false;
  }
  std::optional<std::string> file = file_text(signature);
  std::vector<std::string_view> parts = file ? lines(*file) : std::vector<std::string_view>{};
  if (parts.size() < 4 || !parts[2].starts_with(kTrusted)) {
    error = "the signature is not a minisign signature";
    return false;
  }
  std::optional<std::string> sig = from_base64(parts[1]);
  std::optional<std::string> global = from_base64(parts[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    error = "the signature is not a minisign signature";
    return false;
  }
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) {
    error = "the signature uses an algorithm other than Ed25519";
    return false;
  }
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    error = "the signature was made with another key";
    return false;
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes,
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) {
    error = "the signature does not match the package";
    return false;
  }
  // The trusted comment is signed together with the signature.
  std::string_view comment = parts[2].substr(kTrusted.size());
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    error = "the signature's trusted comment has been tampered with";
    return false;
  }
  return true;
}

}  // namespace desk::plugins
