#include "desk/gtk/bridge.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/request_body.h"

namespace desk::gtk {

const char* const kBridgeScript = R"js((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TWK_INTERNALS__')) return;
  // Taken now, before any page script runs, so a page that replaces fetch
  // or JSON cannot see or change the calls.
  var send = window.fetch.bind(window);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var callbacks = new Map();
  var nextCallback = 1;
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
  function callback(fn, once = false) {
    var id = nextCallback++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }
  function uncallback(id) { callbacks.delete(id); }
  // The shell's way in: runs one registered function with one value.
  function run(id, value) {
    var entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }
  var internals = { invoke: invoke, callback: callback, uncallback: uncallback };
  Object.defineProperty(internals, 'runCallback', { value: run, enumerable: false });
  Object.defineProperty(window, '__TWK_INTERNALS__', {
    value: Object.freeze(internals),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)js";

namespace {

// Above this size a call's arguments are parsed off the main thread.
constexpr std::size_t kParseInlineLimit = 256 * 1024;
// What one read of a body asks for.
constexpr gsize kChunk = 256 * 1024;

constexpr const char* kLabelsKey = "desk-bridge-labels";

struct ViewLabels {
  std::string window;
  std::string webview;
};

void log_failure(const char* where, const char* what) {
  std::fprintf(stderr, "[desk] command bridge: %s: %s\n", where, what);
  std::fflush(stderr);
}

void add_cors_headers(SoupMessageHeaders* headers, std::string_view allow_origin) {
  if (allow_origin.empty()) return;
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                               std::string(allow_origin).c_str());
  soup_message_headers_replace(headers, "Vary", "Origin");
}

}  // namespace

std::string callback_script(std::uint64_t id, const nlohmann::json& value) {
  // JSON text is a script expression. Written in ASCII alone (everything
  // else escaped, ill-formed UTF-8 replaced) it cannot end the call early,
  // carry anything but the value, or depend on how the script is decoded.
  return "window.__TWK_INTERNALS__&&window.__TWK_INTERNALS__.runCallback(" + std::to_string(id) +
         "," + value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
}

std::string listeners_script(std::string_view event, const std::vector<App::Listening>& listeners,
                             std::string_view payload) {
  // A listener that throws does not keep the later ones from the event.
  std::string script =
      "(function(t,e,p,l){if(!t)return;for(var k=0;k<l.length;k+=2){try{t.runCallback(l[k],"
      "{event:e,id:l[k+1],payload:p})}catch(x){}}})(window.__TWK_INTERNALS__,";
  script += nlohmann::json(std::string(event))
                .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  script.reserve(script.size() + payload.size() + listeners.size() * 24 + 8);
  script += ',';
  script += payload;
  script += ",[";
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (i) script += ',';
    script += std::to_string(listeners[i].callback);
    script += ',';
    script += std::to_string(listeners[i].listener);
  }
  script += "])";
  return script;
}

void set_view_labels(WebKitWebView* view, const std::string& window_label,
                     const std::string& label) {
  g_object_set_data_full(G_OBJECT(view), kLabelsKey, new ViewLabels{window_label, label},
                         [](gpointer data) { delete static_cast<ViewLabels*>(data); });
}

void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* content_type,
                    std::string body, std::string_view allow_origin) {
  try {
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
  } catch (const std::exception& e) {
    log_failure("answering a request", e.what());
  }
}

namespace {

// The reply channel of one ipc request. The request is touched only on the
// main thread: a reply from a worker is carried there by an idle source.
class SchemeReply : public ReplySink {
 public:
  SchemeReply(WebKitURISchemeRequest* request, std::shared_ptr<BridgeLink> link)
      : request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))),
        link_(std::move(link)) {}

  ~SchemeReply() override {
    // Never answered (no Call took it): the reference still has to be let
    // go where WebKit lives.
    if (request_ && std::this_thread::get_id() != link_->main_thread)
      post(new Pending{std::move(request_), link_, false, {}, {}, /*answer=*/false});
  }

  // Which pages may read the answer; set before the reply can be sent.
  void allow(std::string origin) { allow_origin_ = std::move(origin); }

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
    if (!pending->answer || !pending->link->router) return;
    finish_request(pending->request.get(), pending->ok ? 200 : 400, "application/json",
                   std::move(pending->text), pending->allow_origin);
  }

  GObjectPtr<WebKitURISchemeRequest> request_;
  std::shared_ptr<BridgeLink> link_;
  std::string allow_origin_;
  std::atomic<bool> sent_{false};
};

// One admitted call whose body is on its way in.
struct PendingCall {
  std::shared_ptr<BridgeLink> link;
  std::shared_ptr<SchemeReply> reply;
  std::string command;
  CallSource source;
  GObjectPtr<GInputStream> stream;
  std::string body;
  // Set once the body has been parsed off the main thread.
  bool parsed = false;
  nlohmann::json args;
  std::string error;
};

void refuse(SchemeReply& reply, std::string_view text) { reply.send(false, reject_text(text)); }

std::string blob_body_text(std::string_view command) {
  return "the arguments of command " + std::string(command) +
         " came as a Blob or File, which the command bridge cannot read; send them as JSON text";
}

// Runs `step` and turns anything it throws into the call's rejection, so no
// exception leaves a GLib callback. `reply` is held apart from whatever
// `step` consumes.
template <typename Step>
void guarded(const std::shared_ptr<SchemeReply>& reply, const char* where, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_failure(where, e.what());
    refuse(*reply, std::string("the command bridge failed: ") + e.what());
  } catch (...) {
    log_failure(where, "unknown exception");
    refuse(*reply, "the command bridge failed");
  }
}

void hand_over(std::unique_ptr<PendingCall> call) {
  if (!call->link->router) return;  // the application has gone
  if (!call->parsed && !parse_call_args(call->body, call->command, call->args, call->error))
    return refuse(*call->reply, call->error);
  if (!call->error.empty()) return refuse(*call->reply, call->error);
  call->link->router->route(Call(std::move(call->command), std::move(call->args),
                                 std::move(call->source), call->reply));
}

void parse_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* call = static_cast<PendingCall*>(data);
  try {
    if (!parse_call_args(call->body, call->command, call->args, call->error) &&
        call->error.empty())
      call->error = "the arguments of command " + call->command + " could not be read";
  } catch (const std::exception& e) {
    call->error = std::string("the command bridge failed: ") + e.what();
  }
  call->parsed = true;
  std::string().swap(call->body);
  g_task_return_boolean(task, TRUE);
}

void on_parsed(GObject*, GAsyncResult* result, gpointer) {
  // The task carried the call without owning it; it is ours again.
  std::unique_ptr<PendingCall> call(
      static_cast<PendingCall*>(g_task_get_task_data(G_TASK(result))));
  std::shared_ptr<SchemeReply> reply = call->reply;
  guarded(reply, "routing a call", [&] { hand_over(std::move(call)); });
}

void body_complete(std::unique_ptr<PendingCall> call) {
  call->stream.reset();
  if (call->body.size() <= kParseInlineLimit) return hand_over(std::move(call));
  // A large body would hold the loop while it is parsed.
  GObjectPtr<GTask> task = adopt(g_task_new(nullptr, nullptr, on_parsed, nullptr));
  g_task_set_task_data(task.get(), call.release(), nullptr);
  g_task_run_in_thread(task.get(), parse_in_thread);
}

void read_more(std::unique_ptr<PendingCall> call);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  std::shared_ptr<SchemeReply> reply = call->reply;
  guarded(reply, "reading a call", [&] {
    GError* raw_error = nullptr;
    GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw_error));
    GErrorPtr error(raw_error);
    if (!call->link->router) return;
    if (!bytes) {
      return refuse(*reply, "the arguments of command " + call->command +
                                " could not be read: " +
                                (error ? error->message : "read failed"));
    }
    gsize size = 0;
    const void* chunk = g_bytes_get_data(bytes.get(), &size);
    if (size == 0) return body_complete(std::move(call));
    if (call->body.size() + size > kMaxCallBody)
      return refuse(*reply, body_too_large_text(call->command));
    call->body.append(static_cast<const char*>(chunk), size);
    read_more(std::move(call));
  });
}

void read_more(std::unique_ptr<PendingCall> call) {
  GInputStream* stream = call->stream.get();
  g_input_stream_read_bytes_async(stream, kChunk, G_PRIORITY_DEFAULT, nullptr, on_chunk,
                                  call.release());
}

// What reading a body on the spot came to.
enum class OnTheSpot { Complete, More, Failed };

// Reads what the body stream holds without waiting, at most
// kParseInlineLimit bytes: WebKit hands a body held in memory over as a
// pollable stream, and such a call can then be routed in the turn it came
// in. A stream that cannot be polled (a file), one that would block, or a
// body larger than that limit is left for the asynchronous reads.
OnTheSpot read_on_the_spot(PendingCall& call) {
  GInputStream* stream = call.stream.get();
  if (!G_IS_POLLABLE_INPUT_STREAM(stream) ||
      !g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream)))
    return OnTheSpot::More;
  char buffer[16 * 1024];
  while (call.body.size() < kParseInlineLimit) {
    GError* raw_error = nullptr;
    gssize got = g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(stream), buffer,
                                                          sizeof buffer, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (got == 0) return OnTheSpot::Complete;
    if (got < 0) {
      if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        return OnTheSpot::More;
      call.error = "the arguments of command " + call.command + " could not be read: " +
                   (error ? error->message : "read failed");
      return OnTheSpot::Failed;
    }
    call.body.append(buffer, static_cast<std::size_t>(got));
  }
  return OnTheSpot::More;
}

// Takes the body of an admitted call: on the spot when it is all there,
// otherwise in chunks as it comes.
void take_body(std::unique_ptr<PendingCall> call) {
  if (!call->stream) return body_complete(std::move(call));
  switch (read_on_the_spot(*call)) {
    case OnTheSpot::Complete:
      return body_complete(std::move(call));
    case OnTheSpot::Failed:
      return refuse(*call->reply, call->error);
    case OnTheSpot::More:
      return read_more(std::move(call));
  }
}

void answer_preflight(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = asked ? soup_message_headers_get_one(asked, "Origin") : nullptr;
  auto stream = adopt(g_memory_input_stream_new());
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), 204, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every caller may send its call: a refused one must be able to read its
  // refusal. What the answers of admitted calls say is guarded by the
  // answers' own headers.
  add_cors_headers(headers, origin && *origin ? origin : "*");
  soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
  soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_replace(headers, "Access-Control-Max-Age", "86400");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void handle_request(WebKitURISchemeRequest* request, const char* method,
                    const std::shared_ptr<BridgeLink>& link,
                    const std::shared_ptr<SchemeReply>& reply) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header ? origin_header : "";

  // Until the caller is admitted, every answer is a refusal that any page
  // may read.
  reply->allow("*");
  if (!link->router) return refuse(*reply, "the application has ended");
  if (!method || std::strcmp(method, "POST") != 0)
    return refuse(*reply, "the command bridge takes POST requests only");

  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> command = command_from_path(path ? path : "");
  if (!command) return refuse(*reply, "the command name in the request is not validly encoded");

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* labels = view ? static_cast<ViewLabels*>(g_object_get_data(G_OBJECT(view), kLabelsKey))
                      : nullptr;
  if (!labels) return refuse(*reply, "the call comes from no window of this application");

  // Made for the document the view shows now; dropped if it has gone by
  // the time the call is routed.
  CallSource source{labels->window, labels->webview, origin,
                    link->router->document(labels->webview)};
  if (auto refusal = link->router->admit(*command, source)) return refuse(*reply, *refusal);

  reply->allow(origin_may_read(origin) ? origin : std::string());
  if (headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(headers) > static_cast<goffset>(kMaxCallBody))
    return refuse(*reply, body_too_large_text(*command));

  auto call = std::make_unique<PendingCall>();
  call->link = link;
  call->reply = reply;
  call->command = std::move(*command);
  call->source = std::move(source);
  GInputStream* stream = nullptr;
  if (take_request_body(request, stream) == BodyRead::RefersToBlob)
    return refuse(*reply, blob_body_text(call->command));
  call->stream = adopt(stream);
  take_body(std::move(call));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& link = *static_cast<std::shared_ptr<BridgeLink>*>(data);
  std::shared_ptr<SchemeReply> reply;
  try {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "OPTIONS") == 0) return answer_preflight(request);
    reply = std::make_shared<SchemeReply>(request, link);
    handle_request(request, method, link, reply);
  } catch (const std::exception& e) {
    log_failure("taking a request", e.what());
    if (reply) refuse(*reply, std::string("the command bridge failed: ") + e.what());
  } catch (...) {
    log_failure("taking a request", "unknown exception");
    if (reply) refuse(*reply, "the command bridge failed");
  }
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
