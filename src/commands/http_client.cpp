#include "src/commands/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <stdexcept>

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

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  try {
    sink->body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  } catch (const std::length_error&) {
    sink->too_large = true;
    return 0;
  }
  return size * count;
}

std::string for_url(const char* phrase, const std::string& url) {
  return std::string(phrase) + " for url (" + url + ")";
}

// The handle as every exchange uses it: the library's defaults (no redirect
// is followed, no time limit, its own default headers), except two.
Easy new_easy(const std::string& url, Sink& sink) {
  init_curl_once();
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // The server is always our own on 127.0.0.1: a proxy from the environment
  // (http_proxy and the like) must not carry these calls, and their files,
  // to another machine. An empty proxy turns every proxy off.
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  // Many exchanges run at once on worker threads; the library must not use
  // signals for its own timing there.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  return easy;
}

// Runs the exchange and sorts its outcome into the three kinds the commands
// tell apart: no answer, an answer whose body broke off, a whole answer.
HttpAnswer perform(CURL* easy, const std::string& url, Sink& sink) {
  HttpAnswer answer;
  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    answer.status = status;
    answer.body = std::move(sink.body);
    return answer;
  }
  // An interim 1xx answer is not the answer; only a final status line means
  // the server answered and what failed was its body.
  if (status >= 200) {
    answer.status = status;
    if (sink.too_large)
      answer.error = "response body too large to hold in memory";
    else if (code == CURLE_BAD_CONTENT_ENCODING)
      answer.error = for_url("error decoding response body", url);
    else  // cut short, a broken chunk, a reset connection, a failed read
      answer.error = for_url("request or response body error", url);
    return answer;
  }
  // Refused, reset, closed before an answer, an answer that is no HTTP
  // (the library reports that one as an unsupported protocol): all of them
  // failed before there was an answer. Only an address the library cannot
  // parse is a request that was never built.
  answer.error = for_url(code == CURLE_URL_MALFORMAT ? "builder error" : "error sending request", url);
  return answer;
}

// The library can fail to make a handle only when memory runs out.
HttpAnswer no_client() {
  HttpAnswer answer;
  answer.error = "builder error";
  return answer;
}

}  // namespace

HttpAnswer http_get(const std::string& url) {
  Sink sink;
  Easy easy = new_easy(url, sink);
  if (!easy) return no_client();
  return perform(easy.get(), url, sink);
}

HttpAnswer http_post(const std::string& url, std::string_view content_type,
                     std::string_view body) {
  Sink sink;
  Easy easy = new_easy(url, sink);
  if (!easy) return no_client();
  std::string type_header = "Content-Type: " + std::string(content_type);
  std::string length_header = "Content-Length: " + std::to_string(body.size());
  // Appending to a list returns its unchanged head, or null when out of memory.
  Slist headers(curl_slist_append(nullptr, type_header.c_str()));
  if (!headers || !curl_slist_append(headers.get(), length_header.c_str())) return no_client();
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  // The size first: with it set, the data is taken as bytes, not as a
  // NUL-terminated text. An empty body still needs a valid pointer.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  return perform(easy.get(), url, sink);
}

}  // namespace twk
