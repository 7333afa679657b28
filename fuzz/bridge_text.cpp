// The bridge's text functions on whatever a page can put in a request: the
// path and the body. Every reply text must come out as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/router.h"
#include "desk/utf8.h"

namespace {

// A rejection is always a JSON string; a resolve carries whatever text the
// command wrote, which must at least come out as valid UTF-8.
struct Sink : desk::ReplySink {
  void send(bool ok, std::string json_text) override {
    if (!desk::is_valid_utf8(json_text)) std::abort();
    if (!ok && nlohmann::json::parse(json_text, nullptr, false).is_discarded()) std::abort();
  }
};

void require_reply_text(std::string_view text) {
  std::string reply = desk::reject_text(text);
  if (!desk::is_valid_utf8(reply) || nlohmann::json::parse(reply, nullptr, false).is_discarded())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the path, the rest the body.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view path = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  std::string name = desk::command_from_path(path).value_or(std::string(path));
  require_reply_text(desk::not_found_text(name));
  require_reply_text(desk::body_too_large_text(name));
  nlohmann::json args;
  std::string error;
  if (!desk::parse_call_args(body, name, args, error)) {
    require_reply_text(error);
    args = nlohmann::json::object();
  }
  auto sink = std::make_shared<Sink>();
  desk::Call(name, args, {}, sink).reject(error.empty() ? name : error);
  desk::Call(name, args, {}, sink).resolve(std::string(body));  // raw text a command wrote
  if (!body.empty() && desk::valid_utf8(body).size() < body.size()) std::abort();
  return 0;
}
