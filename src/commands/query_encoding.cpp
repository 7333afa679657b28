/*
 * Percent-encodes query values byte by byte, keeping the RFC 3986 unreserved set and escaping
 * every other byte as upper-case hex.
 */
#include "src/commands/query_encoding.h"

namespace twk {

namespace {

bool unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Most values (ids, plain names) need no escapes at all.
  out.reserve(value.size());
  for (char ch : value) {
    // The unsigned cast keeps bytes above 0x7F in 0-255, so both nibbles index kHex within 0-15.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble first: byte 0xC3 becomes "%C3" and 0x20 becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace twk
