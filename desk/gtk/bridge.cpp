#include "desk/gtk/bridge.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "desk/gtk/gobject_ptr.h"

namespace desk::gtk {

const char* const kBridgeScript = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TWK_INTERNALS__')) return;
  // Taken now, before any page script runs, so a page that replaces fetch
  // cannot see or change the calls.
  var send = window.fetch.bind(window);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  function read(response) {
    return response.text().then(function (text) {
      var value;
      try { value = text.length ? parse(text) : null; } catch (e) { value = text; }
      if (response.status === 200) return value;
      throw value;
    });
  }
  function invoke(command, args = {}) {
    return send('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: stringify(args)
    }).then(read);
  }
  Object.defineProperty(window, '__TWK_INTERNALS__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

namespace {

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
    default: return "a number";
  }
}

}  // namespace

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
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hex_value(path[i + 1]);
    int low = hex_value(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return name;
}

bool parse_call_args(std::string_view body, std::string_view command, nlohmann::json& args,
                     std::string& error) {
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
  if (origin.front() != ':' || origin.size() < 2 || origin.size() > 6) return false;
  for (char c : origin.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

void route_call(App& app, const AccessAuthority& access, const std::vector<Plugin>& plugins,
                const CommandHandler& handler, Call call) {
  if (auto refusal = check_call(access, call.source(), call.command())) {
    call.reject(*refusal);
    return;
  }
  std::string_view name = call.command();
  constexpr std::string_view plugin_prefix = "plugin:";
  if (name.starts_with(plugin_prefix)) {
    std::string_view rest = name.substr(plugin_prefix.size());
    std::size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view plugin_name = rest.substr(0, bar);
      std::string command(rest.substr(bar + 1));
      for (const Plugin& plugin : plugins) {
        if (plugin.name != plugin_name) continue;
        auto it = plugin.commands.find(command);
        if (it == plugin.commands.end()) break;
        it->second(app, std::move(call));
        return;
      }
    }
    call.reject(not_found_text(name));
    return;
  }
  bool taken = handler && handler(app, call);
  if (!taken && call.pending()) call.reject(not_found_text(call.command()));
}

namespace {

void add_cors_headers(SoupMessageHeaders* headers, std::string_view allow_origin) {
  if (allow_origin.empty()) return;
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                               std::string(allow_origin).c_str());
  soup_message_headers_replace(headers, "Vary", "Origin");
}

}  // namespace

void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* content_type,
                    std::string body, std::string_view allow_origin) {
  gsize length = body.size();
  auto* bytes = static_cast<char*>(g_malloc(length ? length : 1));
  std::memcpy(bytes, body.data(), length);
  auto stream = adopt(g_memory_input_stream_new_from_data(bytes, length, g_free));
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (content_type) webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  add_cors_headers(headers, allow_origin);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes `headers`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// The reply channel of one ipc request. The request is touched only on the
// main thread: a reply from a worker is carried there by an idle source.
class SchemeReply : public ReplySink {
 public:
  SchemeReply(WebKitURISchemeRequest* request, std::shared_ptr<BridgeLink> link,
              std::string allow_origin)
      : request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))),
        link_(std::move(link)),
        allow_origin_(std::move(allow_origin)) {}

  ~SchemeReply() override {
    // Never answered (no Call took it): the reference still has to be let
    // go where WebKit lives.
    if (request_ && std::this_thread::get_id() != link_->main_thread)
      post(new Pending{std::move(request_), link_, false, {}, {}, /*answer=*/false});
  }

  void send(bool ok, std::string json_text) override {
    if (sent_.exchange(true)) return;
    auto* pending = new Pending{std::move(request_), link_, ok, std::move(json_text),
                                std::move(allow_origin_), /*answer=*/true};
    if (std::this_thread::get_id() == link_->main_thread)
      deliver(pending);
    else
      post(pending);
  }

 private:
  struct Pending {
    GObjectPtr<WebKitURISchemeRequest> request;
    std::shared_ptr<BridgeLink> link;
    bool ok;
    std::string text;
    std::string allow_origin;
    bool answer;
  };

  static void post(Pending* pending) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          deliver(static_cast<Pending*>(data));
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  }

  static void deliver(Pending* raw) {
    std::unique_ptr<Pending> pending(raw);
    // With the application gone its views are gone too: nobody waits.
    if (!pending->answer || !pending->link->host) return;
    finish_request(pending->request.get(), pending->ok ? 200 : 400, "application/json",
                   std::move(pending->text), pending->allow_origin);
  }

  GObjectPtr<WebKitURISchemeRequest> request_;
  std::shared_ptr<BridgeLink> link_;
  std::string allow_origin_;
  std::atomic<bool> sent_{false};
};

std::string read_body(WebKitURISchemeRequest* request) {
  auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  std::string body;
  if (!stream) return body;
  char buffer[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  return body;
}

void answer_preflight(WebKitURISchemeRequest* request, std::string_view allow_origin) {
  gsize length = 0;
  auto stream = adopt(g_memory_input_stream_new());
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), 204, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  add_cors_headers(headers, allow_origin);
  if (!allow_origin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_replace(headers, "Access-Control-Max-Age", "86400");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& link = *static_cast<std::shared_ptr<BridgeLink>*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";
  std::string allow_origin = origin_may_read(origin) ? origin : std::string();

  if (method && std::strcmp(method, "OPTIONS") == 0) {
    answer_preflight(request, allow_origin);
    return;
  }
  auto reply = std::make_shared<SchemeReply>(request, link, allow_origin);
  auto refuse = [&](const std::string& text) { reply->send(false, nlohmann::json(text).dump()); };
  if (!link->host) return refuse("the application has ended");
  if (!method || std::strcmp(method, "POST") != 0)
    return refuse("the command bridge takes POST requests only");

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> command = command_from_path(path ? path : "");
  if (!command) return refuse("the command name in the request is not validly encoded");

  std::optional<std::string> label = link->host->label_of(webkit_uri_scheme_request_get_web_view(request));
  if (!label) return refuse("the call comes from no window of this application");

  nlohmann::json args;
  std::string error;
  if (!parse_call_args(read_body(request), *command, args, error)) return refuse(error);

  CallSource source{*label, *label, std::move(origin)};
  link->host->dispatch(Call(std::move(*command), std::move(args), std::move(source), reply));
}

}  // namespace

void install_bridge(WebKitWebContext* context, WebKitUserContentManager* content,
                    std::shared_ptr<BridgeLink> link) {
  webkit_web_context_register_uri_scheme(
      context, "ipc", on_ipc_request, new std::shared_ptr<BridgeLink>(std::move(link)),
      [](gpointer data) { delete static_cast<std::shared_ptr<BridgeLink>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");

  std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script(
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      &webkit_user_script_unref);
  webkit_user_content_manager_add_script(content, script.get());
}

}  // namespace desk::gtk
