/*
 * Turns an ipc request into a routed call: the command name decoded from the path, the body parsed
 * as a JSON object, and a check of which origins may read answers. Router::route runs the sender
 * check, then refuses a call whose document is no longer the one its web view shows, and only then
 * dispatches. Names of the form plugin:NAME|COMMAND go to the plug-in registered under NAME, and
 * any other name goes to the application's handler. Exceptions from either are caught and logged
 * to stderr.
 */
#include "desk/router.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "desk/utf8.h"

namespace desk {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    // Reached only after the object and discarded cases are excluded, so the kinds left here are
    // the numeric ones.
    default: return "a number";
  }
}

}  // namespace

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string stale_call_text(std::string_view command) {
  return "command " + std::string(command) +
         " was made by a page that its web view no longer shows";
}

std::string body_too_large_text(std::string_view command) {
  return "the arguments of command " + std::string(command) + " are larger than " +
         std::to_string(kMaxCallBody / (1024 * 1024)) + " MiB";
}

std::optional<std::string> command_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::string name;
  name.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      name += c;
      continue;
    }
    // An escape needs two more characters: for "/%4" the rest is "%4", i is 0, and 0 + 2 >= 2
    // refuses the path.
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hex_value(path[i + 1]);
    int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%3A", 3 * 16 + 10 gives 58, a colon; any byte value is kept, zero included.
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

bool parse_call_args(std::string_view body, std::string_view command, nlohmann::json& args,
                     std::string& error) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing; a string
  // holding ill-formed UTF-8 is refused the same way.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    error = "the arguments of command " + std::string(command) + " are not valid JSON";
    return false;
  }
  if (!value.is_object()) {
    error = "the arguments of command " + std::string(command) +
            " must be a JSON object, not " + json_type_name(value);
    return false;
  }
  args = std::move(value);
  return true;
}

bool origin_may_read(std::string_view origin) {
  if (origin == kLocalOrigin) return true;
  constexpr std::string_view loopback = "http://127.0.0.1";
  if (!origin.starts_with(loopback)) return false;
  origin.remove_prefix(loopback.size());
  if (origin.empty()) return true;
  // After the host, only a colon and one to five digits may follow, so ":" and ":1234567" are
  // refused.
  if (origin.front() != ':' || origin.size() < 2 || origin.size() > 6) return false;
  for (char c : origin.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string reject_text(std::string_view text) {
  // The text goes through valid_utf8 first because nlohmann's dump throws on ill-formed UTF-8 by
  // default.
  return nlohmann::json(valid_utf8(text)).dump();
}

Router::Router(App& app, const AccessAuthority& access, CommandHandler handler)
    : app_(app), access_(access), handler_(std::move(handler)) {}

void Router::add(Plugin plugin) {
  std::string name = plugin.name;
  // The name is copied first because plugin is moved in the same call; try_emplace then leaves an
  // existing entry alone, so the first plug-in of a name wins.
  plugins_.try_emplace(std::move(name), std::move(plugin));
}

std::optional<std::string> Router::admit(std::string_view command,
                                         const CallSource& source) const {
  return check_call(access_, source, command);
}

void Router::route(Call call) const {
  if (auto refusal = admit(call.command(), call.source())) {
    call.reject(*refusal);
    return;
  }
  if (call.source().document != app_.document(call.source().webview_label)) {
    call.reject(stale_call_text(valid_utf8(call.command())));
    return;
  }
  // A handler that throws must not take the caller down with it: the call
  // is rejected (by the handler's Call going out of scope, or here) and the
  // failure noted.
  std::string name = call.command();
  try {
    dispatch(call);
  } catch (const std::exception& e) {
    failed(call, name, e.what());
  } catch (...) {
    failed(call, name, "unknown exception");
  }
}

void Router::dispatch(Call& call) const {
  std::string_view name = call.command();
  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = name.substr(kPluginPrefix.size());
    std::size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      auto plugin = plugins_.find(rest.substr(0, bar));
      if (plugin != plugins_.end()) {
        // Only the text after the first bar is the command; a name with no bar, an unknown plug-in
        // or an unknown command all fall through to not found.
        auto command = plugin->second.commands.find(std::string(rest.substr(bar + 1)));
        if (command != plugin->second.commands.end()) {
          command->second(app_, std::move(call));
          return;
        }
      }
    }
    call.reject(not_found_text(name));
    return;
  }
  // A handler may answer and still return false; the pending check keeps such a call from being
  // answered twice.
  bool taken = handler_ && handler_(app_, call);
  if (!taken && call.pending()) call.reject(not_found_text(call.command()));
}

void Router::failed(Call& call, const std::string& name, const char* what) {
  std::string text = "command " + valid_utf8(name) + " failed: " + valid_utf8(what);
  std::fprintf(stderr, "[desk] %s\n", text.c_str());
  if (call.pending()) call.reject(text);
}

}  // namespace desk
