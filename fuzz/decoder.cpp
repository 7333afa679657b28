// The argument decoder on any JSON arguments object: each key is decoded as
// every type a command asks for; a failure must give a text that a reply can
// carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/router.h"
#include "desk/utf8.h"

namespace {

// Checks only that the wrapped rejection is valid UTF-8, not that it parses as JSON.
void require_text(const std::string& text) {
  std::string reply = desk::reject_text(text);
  if (!desk::is_valid_utf8(reply)) std::abort();
}

}  // namespace

// Bodies that do not parse as arguments are skipped; for each key of one that does, every decoder
// overload runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  nlohmann::json args;
  std::string error;
  if (!desk::parse_call_args(body, "cmd", args, error)) return 0;
  // The call is built only to reach its decoders; no reply is sent from it.
  desk::Call call("cmd", args, {}, nullptr);
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& key = it.key();
    std::string text;
    // The outputs stay uninitialised; only the error text of a failed decode is checked.
    std::uint16_t port;
    std::int64_t number;
    bool flag;
    double real;
    std::vector<std::string> texts;
    std::optional<std::string> maybe;
    // Clearing before each decode keeps a message left by the previous type from being checked as
    // this one's.
    error.clear();
    if (!call.decode(key, text, error)) require_text(error);
    error.clear();
    if (!call.decode(key, port, error)) require_text(error);
    error.clear();
    if (!call.decode(key, number, error)) require_text(error);
    error.clear();
    if (!call.decode(key, flag, error)) require_text(error);
    error.clear();
    if (!call.decode(key, real, error)) require_text(error);
    error.clear();
    if (!call.decode(key, texts, error)) require_text(error);
    error.clear();
    if (!call.decode_optional(key, maybe, error)) require_text(error);
  }
  error.clear();
  std::string missing;
  // Decoding a made-up key must fail and must say why; a success or an empty message aborts the
  // run.
  if (call.decode("\xFF missing", missing, error) || error.empty()) std::abort();
  require_text(error);
  return 0;
}
