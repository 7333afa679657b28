/*
 * Verifies minisign signatures with libsodium's Ed25519. `parse_minisign_key` accepts a public key
 * either as a key file or as its bare base64 line. `read_minisign_signature` accepts a signature
 * file, plain or as base64 of the whole file, and keeps it only when it carries the key's id.
 * `minisign_verify` and `minisign_verify_file` then pass `check` either the message itself or its
 * BLAKE2b hash, depending on whether the signature is prehashed, and `check` verifies both the
 * signature and its trusted comment. libsodium is started once, on the first verify call.
 */
#include "desk/plugins/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace desk::plugins {

namespace {

bool sodium_ready() {
  // The function-local static is initialised once, even across threads. A return of 1, meaning
  // libsodium was already started, also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Decoded output is never longer than the text, so the text's size gives enough room. Whitespace
  // is skipped, and the whole text must be consumed, so trailing junk fails.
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

// Splits on \n and drops a \r before it. A trailing newline adds no empty last line, while an
// empty line in the middle is kept.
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
  // Text that starts with the untrusted comment is used as is; otherwise the whole text may be one
  // base64 block that holds such a file.
  if (text.starts_with(kUntrusted)) return std::string(text);
  if (auto decoded = from_base64(text); decoded && decoded->starts_with(kUntrusted))
    return decoded;
  return std::nullopt;
}

// Checks the signature over `signed_bytes` (the message or its hash), then
// the trusted comment, which is signed together with the signature.
bool check(const MinisignKey& key, const MinisignSignature& signature,
           const unsigned char* signed_bytes, std::size_t size, std::string& error) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size,
                                  key.key.data()) != 0) {
    error = "the signature does not match the package";
    return false;
  }
  // The comment signature covers the 64 signature bytes followed by the comment text, so changing
  // either makes the second check fail.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment.append(signature.trusted_comment);
  if (crypto_sign_verify_detached(signature.comment_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    error = "the signature's trusted comment has been tampered with";
    return false;
  }
  return true;
}

// Closes the file descriptor it holds.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_error(const std::string& path) {
  return "the package cannot be read: " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<MinisignKey> parse_minisign_key(std::string_view text, std::string& error) {
  // Text without a file header is taken whole as the key line.
  std::string_view key_line = text;
  std::optional<std::string> file = file_text(text);
  std::vector<std::string_view> file_lines;
  if (file) {
    file_lines = lines(*file);
    if (file_lines.size() < 2) {
      error = "the public key is not a minisign public key";
      return std::nullopt;
    }
    // The key is on the second line, after the untrusted comment.
    key_line = file_lines[1];
  }
  std::optional<std::string> raw = from_base64(key_line);
  // The key is 2 + 8 + 32 bytes: the "Ed" tag, the key id and the key itself, copied out below at
  // those offsets.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    error = "the public key is not a minisign Ed25519 public key";
    return std::nullopt;
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<MinisignSignature> read_minisign_signature(const MinisignKey& key,
                                                         std::string_view text,
                                                         std::string& error) {
  std::optional<std::string> file = file_text(text);
  std::vector<std::string_view> parts = file ? lines(*file) : std::vector<std::string_view>{};
  // The four lines are: untrusted comment, signature, trusted comment and the comment's signature.
  if (parts.size() < 4 || !parts[2].starts_with(kTrusted)) {
    error = "the signature is not a minisign signature";
    return std::nullopt;
  }
  std::optional<std::string> sig = from_base64(parts[1]);
  std::optional<std::string> global = from_base64(parts[3]);
  // The signature is 2 + 8 + 64 bytes: algorithm tag, key id and signature, as the copies below
  // read them.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    error = "the signature is not a minisign signature";
    return std::nullopt;
  }
  MinisignSignature out;
  // "ED" marks a signature over the message's hash and "Ed" one over the message itself; any other
  // tag is refused.
  out.prehashed = sig->compare(0, 2, "ED") == 0;
  if (!out.prehashed && sig->compare(0, 2, "Ed") != 0) {
    error = "the signature uses an algorithm other than Ed25519";
    return std::nullopt;
  }
  // A signature made with another key id is refused here, before any cryptographic check.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    error = "the signature was made with another key";
    return std::nullopt;
  }
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(parts[2].substr(kTrusted.size()));
  std::memcpy(out.comment_signature.data(), global->data(), 64);
  return out;
}

bool minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view message,
                     std::string& error) {
  if (!sodium_ready()) {
    error = "the signature cannot be checked: libsodium did not start";
    return false;
  }
  std::optional<MinisignSignature> read = read_minisign_signature(key, signature, error);
  if (!read) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!read->prehashed) return check(key, *read, bytes, message.size(), error);
  // An unkeyed hash at the largest output size, the same one minisign_verify_file computes.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, message.size(), nullptr, 0);
  return check(key, *read, hash, sizeof hash, error);
}

bool minisign_verify_file(const MinisignKey& key, const MinisignSignature& signature,
                          const std::string& path, std::string& error) {
  if (!sodium_ready()) {
    error = "the signature cannot be checked: libsodium did not start";
    return false;
  }
  // FileHandle closes the descriptor on every return path below.
  FileHandle file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    error = read_error(path);
    return false;
  }
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // The file is hashed in 256 KiB pieces, so a large package is never held in memory; reads
    // interrupted by EINTR are retried.
    std::vector<unsigned char> buffer(256 * 1024);
    for (;;) {
      ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = read_error(path);
        return false;
      }
      if (n == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check(key, signature, hash, sizeof hash, error);
  }
  // The legacy form signs the message itself, and Ed25519 has to see it
  // whole: it is mapped, not read, so its pages are the file's own.
  struct stat info;
  if (::fstat(file.fd, &info) != 0) {
    error = read_error(path);
    return false;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // An empty file is checked against zero bytes directly, since a zero-length mmap fails.
  if (size == 0) return check(key, signature, reinterpret_cast<const unsigned char*>(""), 0, error);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (mapped == MAP_FAILED) {
    error = read_error(path);
    return false;
  }
  bool ok = check(key, signature, static_cast<const unsigned char*>(mapped), size, error);
  ::munmap(mapped, size);
  return ok;
}

}  // namespace desk::plugins
