/*
 * Implements Call, one command invocation carrying its name, JSON arguments, source and a shared
 * reply sink. It also builds the error texts its argument decoders report. Each decode overload
 * finds the key, checks the JSON type and range, and on failure fills error with
 * invalid_args_text. resolve and reject each move the sink out, so the first reply is the only one
 * sent. A call still pending when destroyed, or when another is moved over it, is rejected with a
 * "command NAME ended without a reply" text.
 */
#include "desk/call.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "desk/utf8.h"

namespace desk {

namespace {

using json = nlohmann::json;

std::string ticked(std::string_view text) { return std::string("`").append(text).append("`"); }

// For example, 0.5 gives "0.5" and 1e20 gives "100000000000000000000.0".
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest text that reads back as the same number, never in exponent
  // form, and always with a decimal point so it does not read as an integer.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What the value is, in the words of a type-mismatch message.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean " + ticked(value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
      return "integer " + ticked(std::to_string(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return "integer " + ticked(std::to_string(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return "floating point " + ticked(float_text(value.get<double>()));
    case json::value_t::string:
      // Dumped as quoted JSON with the replace handler, so text that is not valid UTF-8 gives a
      // replacement character instead of throwing.
      return "string " + json(value.get_ref<const std::string&>())
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      // Only the binary kind of value and the discarded kind reach here.
      return "byte array";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

// Reads an integer value into [min, max]; `expected` names the wanted type.
bool read_integer(const json& value, std::int64_t min, std::uint64_t max, std::string_view expected,
                  std::int64_t& out, std::string& reason) {
  // The unsigned kind is never negative, so only the upper bound applies.
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > max) {
      reason = invalid_value(value, expected);
      return false;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    // For u16, -1 fails the lower bound and 70000 exceeds 65535; both give "invalid value". A
    // float such as 3.0 fails both kind checks and gives "invalid type: floating point `3.0`,
    // expected u16".
    if (v < min || (v >= 0 && static_cast<std::uint64_t>(v) > max)) {
      reason = invalid_value(value, expected);
      return false;
    }
    out = v;
    return true;
  }
  reason = invalid_type(value, expected);
  return false;
}

std::string dropped_text(std::string_view command) {
  return "command " + std::string(command) + " ended without a reply";
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  // For command "open" and key "path": "invalid args `path` for command `open`: " followed by the
  // reason.
  return "invalid args " + ticked(key) + " for command " + ticked(command) + ": " +
         std::string(reason);
}

Call::Call(std::string command, nlohmann::json args, CallSource source,
           std::shared_ptr<ReplySink> sink)
    : command_(std::move(command)), args_(std::move(args)), source_(std::move(source)),
      sink_(std::move(sink)) {}

Call::Call(Call&&) noexcept = default;

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // Reject the call being overwritten first; otherwise its caller would never hear back.
    if (pending()) reject(dropped_text(command_));
    command_ = std::move(other.command_);
    args_ = std::move(other.args_);
    source_ = std::move(other.source_);
    // A moved-from std::shared_ptr is left empty, so the call moved from no longer owns a sink and
    // sends nothing.
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Call::~Call() {
  if (pending()) reject(dropped_text(command_));
}

namespace {

// The value under `key`, or none with `error` set to the missing-key text.
const json* find_arg(const json& args, std::string_view command, std::string_view key,
                     std::string& error) {
  // Arguments that are not an object count as missing every key.
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  error = missing_key_text(command, key);
  return nullptr;
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

bool Call::decode(std::string_view key, std::string& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  if (!value->is_string()) {
    error = invalid_args_text(command_, key, invalid_type(*value, "a string"));
    return false;
  }
  // out is written only on success; every failure leaves it untouched.
  out = value->get<std::string>();
  return true;
}

bool Call::decode(std::string_view key, std::uint16_t& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  std::int64_t v = 0;
  std::string reason;
  if (!read_integer(*value, 0, std::numeric_limits<std::uint16_t>::max(), "u16", v, reason)) {
    error = invalid_args_text(command_, key, reason);
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Call::decode(std::string_view key, std::int64_t& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  std::string reason;
  if (!read_integer(*value, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "i64", out, reason)) {
    error = invalid_args_text(command_, key, reason);
    return false;
  }
  return true;
}

bool Call::decode(std::string_view key, bool& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  if (!value->is_boolean()) {
    error = invalid_args_text(command_, key, invalid_type(*value, "a boolean"));
    return false;
  }
  out = value->get<bool>();
  return true;
}

bool Call::decode(std::string_view key, double& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  // Any number passes, integer kinds included: an integer 3 reads as 3.0, and very large integers
  // lose precision.
  if (!value->is_number()) {
    error = invalid_args_text(command_, key, invalid_type(*value, "f64"));
    return false;
  }
  out = value->get<double>();
  return true;
}

bool Call::decode(std::string_view key, std::vector<std::string>& out, std::string& error) const {
  const json* value = find_arg(args_, command_, key, error);
  if (!value) return false;
  if (!value->is_array()) {
    error = invalid_args_text(command_, key, invalid_type(*value, "a sequence"));
    return false;
  }
  // Builds into a local list so that a failing item leaves out unchanged; the first non-string
  // item decides the error.
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const json& item : *value) {
    if (!item.is_string()) {
      error = invalid_args_text(command_, key, invalid_type(item, "a string"));
      return false;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

bool Call::has(std::string_view key) const {
  if (!args_.is_object()) return false;
  auto it = args_.find(key);
  // A key whose value is null counts as absent here, although decode would find it and report a
  // type mismatch.
  return it != args_.end() && !it->is_null();
}

void Call::resolve(std::string json_text) {
  // Texts a command put in its answer (file names, say) need not be valid
  // UTF-8; the answer must be, or the page cannot read it.
  if (!is_valid_utf8(json_text)) json_text = valid_utf8(json_text);
  // Moving the sink out makes any later resolve or reject do nothing, so the page gets one reply
  // at most.
  if (auto sink = std::move(sink_)) sink->send(true, std::move(json_text));
}

void Call::reject(const nlohmann::json& value) {
  // The replace handler keeps dump from throwing on text that is not valid UTF-8 inside the
  // rejection value.
  if (auto sink = std::move(sink_))
    sink->send(false, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace desk
