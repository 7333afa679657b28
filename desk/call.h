// One call from a page to the application: the command's name, its JSON
// arguments, where it came from, and a reply channel that takes exactly one
// resolve or reject. A Call can be moved to any thread; replies are carried
// back to the main thread by the shell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/access.h"

namespace desk {

// Where replies go. The bridge implements it; tests can record replies.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // ok: resolve with json_text; !ok: reject with json_text. Called at most
  // once per call, from any thread.
  virtual void send(bool ok, std::string json_text) = 0;
};

// A function that a page registered with __TWK_INTERNALS__.callback, as the
// shell keeps it: the web view, the document that registered it (a later
// page numbers its own functions from 1 again) and its id there.
struct PageCallback {
  std::string webview;
  std::uint64_t id = 0;
  std::uint64_t document = 0;
  bool operator==(const PageCallback&) const = default;
};

class Call {
 public:
  Call(std::string command, nlohmann::json args, CallSource source,
       std::shared_ptr<ReplySink> sink);
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // A call dropped without a reply is rejected, so the page never waits
  // forever.
  ~Call();

  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  const CallSource& source() const { return source_; }
  // The caller's function `id`, in the document that made this call.
  PageCallback callback(std::uint64_t id) const {
    return {source_.webview_label, id, source_.document};
  }

  // The argument decoder: reads the value under `key` into `out`. On failure
  // returns false and sets `error` to the text the call should be rejected
  // with ("invalid args `KEY` for command `NAME`: REASON").
  bool decode(std::string_view key, std::string& out, std::string& error) const;
  bool decode(std::string_view key, std::uint16_t& out, std::string& error) const;
  bool decode(std::string_view key, std::int64_t& out, std::string& error) const;
  bool decode(std::string_view key, bool& out, std::string& error) const;
  bool decode(std::string_view key, double& out, std::string& error) const;
  bool decode(std::string_view key, std::vector<std::string>& out, std::string& error) const;

  // An optional key: absent or null leaves `out` empty and succeeds;
  // anything else decodes as above.
  template <typename T>
  bool decode_optional(std::string_view key, std::optional<T>& out, std::string& error) const {
    out.reset();
    if (!has(key)) return true;
    T value{};
    if (!decode(key, value, error)) return false;
    out = std::move(value);
    return true;
  }
  // True when the arguments hold `key` with a value other than null.
  bool has(std::string_view key) const;

  // True while the reply channel can still take the one reply.
  bool pending() const { return sink_ != nullptr; }
  // Resolves with a value already written as compact JSON text.
  void resolve(std::string json_text);
  // Ill-formed UTF-8 in a text of `value` is replaced, never thrown on.
  void resolve(const nlohmann::json& value) {
    resolve(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Rejects with a JSON value (in practice always a string).
  void reject(const nlohmann::json& value);

 private:
  std::string command_;
  nlohmann::json args_;
  CallSource source_;
  std::shared_ptr<ReplySink> sink_;
};

// The decoder's text for one failed key; exposed for the shell's own plug-ins.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// The decoder's text for a key the arguments lack.
std::string missing_key_text(std::string_view command, std::string_view key);

}  // namespace desk
