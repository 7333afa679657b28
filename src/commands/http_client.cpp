#include "src/commands/http_client.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace twk {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up is not safe to race with the first handles of
// other threads on every build of the library, so it runs once, before any.
void init_curl_once() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

std::string for_url(const char* phrase, const std::string& url) {
  return std::string(phrase) + " for url (" + url + ")";
}

// Bigger steps than the library's defaults: a large body then goes in
// fewer, longer reads and writes. Each exchange holds one buffer of each
// size at most, whatever the size of the file.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 1024 * 1024;

bool successful(long status) { return status >= 200 && status <= 299; }

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204"), or 0.
long status_of(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  std::size_t digits = 0;
  for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return digits == 3 ? code : 0;
}

}  // namespace

struct HttpClient::Exchange {
  std::string url;
  Slist headers;
  Easy easy;
  HttpDone done;
  std::unique_ptr<BodySource> source;      // POST only
  std::shared_ptr<BodyReceiver> receiver;  // GET only
  long status = 0;          // of the header block being read
  bool final_in = false;    // the final answer's headers are whole
  bool ended_at_status = false;  // a POST ended on purpose once its 2xx was in
  std::string body;         // an error answer's body
  bool too_large = false;
  std::string local_error;  // from the source or the receiver
};

namespace {

// Receivers and sources are ours and do not throw; should one, the exchange
// ends rather than let it cross the library.
template <typename Step>
bool guarded(HttpClient::Exchange& x, Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    x.local_error = e.what();
  } catch (...) {
    x.local_error = "unknown error";
  }
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<HttpClient::Exchange*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (x->final_in) return n;  // trailers after a chunked body
  if (line.substr(0, 5) == "HTTP/") {
    x->status = status_of(line);
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  // The end of a header block. An interim 1xx answer is not the answer.
  if (x->status < 200) return n;
  x->final_in = true;
  if (!successful(x->status)) return n;
  if (x->source) {
    // The status is all an upload waits for: ending here spares reading a
    // body that may come late or never.
    x->ended_at_status = true;
    return 0;
  }
  if (x->receiver && !guarded(*x, [&] { return x->receiver->begin(x->local_error); })) return 0;
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<HttpClient::Exchange*>(user);
  std::size_t n = size * count;
  if (x->final_in && successful(x->status)) {
    if (!x->receiver) return n;
    bool ok = guarded(*x, [&] { return x->receiver->take({data, n}, x->local_error); });
    return ok ? n : 0;
  }
  try {
    x->body.append(data, n);
  } catch (const std::bad_alloc&) {
    x->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  } catch (const std::length_error&) {
    x->too_large = true;
    return 0;
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<HttpClient::Exchange*>(user);
  std::size_t got = 0;
  bool ok = guarded(*x, [&] { return x->source->read(buffer, size * count, got, x->local_error); });
  // Aborting, not ending the body short: a request whose body stops before
  // its declared length must never reach the server as a whole one.
  return ok ? got : CURL_READFUNC_ABORT;
}

// Sorts the outcome into the kinds the commands tell apart: ended by our own
// side, no answer, an answer whose body broke off, a whole answer.
HttpAnswer outcome(HttpClient::Exchange& x, CURLcode code) {
  HttpAnswer answer;
  long status = 0;
  curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (x.final_in) status = x.status;
  if (!x.local_error.empty()) {
    answer.status = status;
    answer.local_error = std::move(x.local_error);
    return answer;
  }
  if (code == CURLE_OK || x.ended_at_status) {
    answer.status = status;
    answer.body = std::move(x.body);
    return answer;
  }
  // Only a final status line means the server answered and what failed was
  // its body.
  if (status >= 200) {
    answer.status = status;
    if (x.too_large)
      answer.error = "response body too large to hold in memory";
    else if (code == CURLE_BAD_CONTENT_ENCODING)
      answer.error = for_url("error decoding response body", x.url);
    else  // cut short, a broken chunk, a reset connection, a failed read
      answer.error = for_url("request or response body error", x.url);
    return answer;
  }
  // Refused, reset, closed before an answer, an answer that is no HTTP
  // (the library reports that one as an unsupported protocol): all of them
  // failed before there was an answer. Only an address the library cannot
  // parse is a request that was never built.
  answer.error =
      for_url(code == CURLE_URL_MALFORMAT ? "builder error" : "error sending request", x.url);
  return answer;
}

// The library can fail to make a handle only when memory runs out.
HttpAnswer no_client() {
  HttpAnswer answer;
  answer.error = "builder error";
  return answer;
}

void finish(HttpClient::Exchange& x, HttpAnswer answer) {
  HttpDone done = std::move(x.done);
  // Whatever the receiver does, it must not end the client's thread.
  try {
    done(std::move(answer));
  } catch (...) {
  }
}

// The handle as every exchange uses it: the library's defaults (no redirect
// is followed, no time limit, its own default headers), except these.
bool set_up(HttpClient::Exchange& x) {
  x.easy.reset(curl_easy_init());
  CURL* easy = x.easy.get();
  if (!easy) return false;
  curl_easy_setopt(easy, CURLOPT_URL, x.url.c_str());
  // The server is always our own on 127.0.0.1: a proxy from the environment
  // (http_proxy and the like) must not carry these calls, and their files,
  // to another machine. An empty proxy turns every proxy off.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Each exchange is a client of its own: no connection is shared between
  // calls, so one call's broken connection is never another's.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &x);
  return true;
}

}  // namespace

HttpClient::HttpClient() {
  init_curl_once();
  multi_ = curl_multi_init();
  if (multi_) thread_ = std::thread([this] { run(); });
}

HttpClient::~HttpClient() {
  stop();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
  }
  std::deque<std::unique_ptr<Exchange>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(incoming_);
}

void HttpClient::get(std::string url, std::shared_ptr<BodyReceiver> receiver, HttpDone done) {
  auto x = std::make_unique<Exchange>();
  x->url = std::move(url);
  x->receiver = std::move(receiver);
  x->done = std::move(done);
  if (!set_up(*x)) return finish(*x, no_client());
  submit(std::move(x));
}

void HttpClient::post(std::string url, std::string_view content_type,
                      std::unique_ptr<BodySource> body, HttpDone done) {
  auto x = std::make_unique<Exchange>();
  x->url = std::move(url);
  x->source = std::move(body);
  x->done = std::move(done);
  if (!set_up(*x)) return finish(*x, no_client());
  auto size = static_cast<curl_off_t>(x->source->size());
  std::string type_header = "Content-Type: " + std::string(content_type);
  std::string length_header = "Content-Length: " + std::to_string(size);
  // Appending to a list returns its unchanged head, or null when out of
  // memory. An empty "Expect:" keeps the library from asking the server
  // whether to send a large body and waiting for its "100 Continue", which
  // a server need not send.
  x->headers.reset(curl_slist_append(nullptr, type_header.c_str()));
  if (!x->headers || !curl_slist_append(x->headers.get(), length_header.c_str()) ||
      !curl_slist_append(x->headers.get(), "Expect:"))
    return finish(*x, no_client());
  CURL* easy = x->easy.get();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x->headers.get());
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, x.get());
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  submit(std::move(x));
}

void HttpClient::submit(std::unique_ptr<Exchange> x) {
  if (!multi_) return finish(*x, no_client());
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped with `x`
    incoming_.push_back(std::move(x));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // The exchanges in flight, owned here; the library knows them by handle.
  std::vector<std::unique_ptr<Exchange>> running;
  for (;;) {
    std::deque<std::unique_ptr<Exchange>> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      fresh.swap(incoming_);
    }
    for (auto& x : fresh) {
      if (curl_multi_add_handle(multi, x->easy.get()) != CURLM_OK) {
        finish(*x, no_client());
        continue;
      }
      running.push_back(std::move(x));
    }

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      Exchange* x = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
      curl_multi_remove_handle(multi, easy);
      HttpAnswer answer = outcome(*x, code);
      for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->get() != x) continue;
        std::unique_ptr<Exchange> owned = std::move(*it);
        *it = std::move(running.back());
        running.pop_back();
        // The request's source (an open file) and the handle go before the
        // outcome is handed on, so that neither outlives the call's reply.
        HttpDone done = std::move(owned->done);
        owned.reset();
        try {
          done(std::move(answer));
        } catch (...) {
        }
        break;
      }
    }
    // Sleeps until a socket is ready, a new exchange is submitted or the
    // library's own timer is due.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& x : running) curl_multi_remove_handle(multi, x->easy.get());
}

}  // namespace twk
