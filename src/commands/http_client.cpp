#include "src/commands/http_client.h"

#include <curl/curl.h>

#include "src/commands/large_pages.h"

#include <memory>
#include <new>
#include <stdexcept>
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

// Bigger reads than the library's default: a large body then arrives in
// fewer, longer steps.
constexpr long kReceiveBuffer = 512 * 1024;

}  // namespace

struct HttpClient::Exchange {
  std::string url;
  std::string request_body;  // POST only; the library sends it from here
  Slist headers;
  Easy easy;
  HttpDone done;
  std::string body;
  bool reserved = false;
  bool too_large = false;
};

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<HttpClient::Exchange*>(user);
  try {
    // The declared length is known once the body starts: the buffer is made
    // that size at once, so a large body is never copied to a bigger one on
    // the way (which would hold it one and a half times).
    if (!x->reserved) {
      x->reserved = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(x->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length > 0)
        reserve_large(x->body, static_cast<std::size_t>(length));
    }
    x->body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    x->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  } catch (const std::length_error&) {
    x->too_large = true;
    return 0;
  }
  return size * count;
}

// Sorts the outcome into the three kinds the commands tell apart: no answer,
// an answer whose body broke off, a whole answer.
HttpAnswer outcome(HttpClient::Exchange& x, CURLcode code) {
  HttpAnswer answer;
  long status = 0;
  curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    answer.status = status;
    answer.body = std::move(x.body);
    return answer;
  }
  // An interim 1xx answer is not the answer; only a final status line means
  // the server answered and what failed was its body.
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
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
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

void HttpClient::get(std::string url, HttpDone done) {
  auto x = std::make_unique<Exchange>();
  x->url = std::move(url);
  x->done = std::move(done);
  if (!set_up(*x)) return finish(*x, no_client());
  submit(std::move(x));
}

void HttpClient::post(std::string url, std::string_view content_type, std::string body,
                      HttpDone done) {
  auto x = std::make_unique<Exchange>();
  x->url = std::move(url);
  x->request_body = std::move(body);
  x->done = std::move(done);
  if (!set_up(*x)) return finish(*x, no_client());
  std::string type_header = "Content-Type: " + std::string(content_type);
  std::string length_header = "Content-Length: " + std::to_string(x->request_body.size());
  // Appending to a list returns its unchanged head, or null when out of memory.
  x->headers.reset(curl_slist_append(nullptr, type_header.c_str()));
  if (!x->headers || !curl_slist_append(x->headers.get(), length_header.c_str()))
    return finish(*x, no_client());
  CURL* easy = x->easy.get();
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, x->headers.get());
  // The size first: with it set, the data is taken as bytes, not as a
  // NUL-terminated text. An empty body still needs a valid pointer.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(x->request_body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, x->request_body.data());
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
        // The request body and the handle go before the receiver runs, so a
        // large upload's bytes are not held while the next step starts.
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
