// HTTP exchanges with the local web server, driven on one thread of their
// own so that a call waiting for an answer holds no worker: any number of
// exchanges may be pending at once, and a silent server delays only its own.
// Each exchange gets a fresh connection and the whole answer body is held in
// memory.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace twk {

struct HttpAnswer {
  // The final answer's status code; 0 when no answer came, and then `error`
  // says why.
  long status = 0;
  // The whole answer body; only meaningful when `error` is empty.
  std::string body;
  // The client's one-line error text, "PHRASE for url (URL)": for an exchange
  // that failed before an answer (status 0) or for a body that could not be
  // read whole (status set). Empty on success.
  std::string error;
};

// Called once with the outcome of an exchange, on the client's thread: it
// must hand anything slow (file work) on rather than do it there, since every
// other exchange waits meanwhile.
using HttpDone = std::function<void(HttpAnswer)>;

class HttpClient {
 public:
  HttpClient();
  // Stops, as stop() does.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, with no header or body of our own. Returns at once.
  void get(std::string url, HttpDone done);

  // POST `body` to `url` with the headers Content-Type `content_type` and
  // Content-Length the size of `body`, in that order. The body is sent from
  // where it lies and freed when the exchange ends. Returns at once.
  void post(std::string url, std::string_view content_type, std::string body, HttpDone done);

  // Ends the client's thread. The exchanges still pending are abandoned, and
  // so is any submitted later: their `done` is destroyed without being
  // called, and nothing runs on the client's thread any more.
  void stop();

  struct Exchange;

 private:
  void submit(std::unique_ptr<Exchange> exchange);
  void run();

  void* multi_ = nullptr;  // CURLM*, used only by the client's thread after start
  std::mutex mutex_;
  std::deque<std::unique_ptr<Exchange>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace twk
