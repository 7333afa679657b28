// HTTP exchanges with the local web server, driven on one thread of their
// own so that a call waiting for an answer holds no worker: any number of
// exchanges may be pending at once, and a silent server delays only its own.
// Each exchange gets a fresh connection. A request body is read from its
// source and a successful answer's body handed to its receiver piece by
// piece, as the connection carries them, so neither is ever held whole; only
// an error answer's body, a text, is kept for the caller.
#pragma once

#include <cstdint>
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
  // or `local_error` says why.
  long status = 0;
  // The body of an answer outside 2xx, whole; only meaningful when `error`
  // is empty. A 2xx body went to the receiver, or was not read at all.
  std::string body;
  // The client's one-line error text, "PHRASE for url (URL)": for an exchange
  // that failed before an answer (status 0) or for a body that could not be
  // read whole (status set). Empty on success.
  std::string error;
  // The text with which the request's source or the answer's receiver ended
  // the exchange; when set, it is the outcome, whatever else is set.
  std::string local_error;
};

// Called once with the outcome of an exchange, on the client's thread: it
// must hand anything slow (file work) on rather than do it there, since every
// other exchange waits meanwhile.
using HttpDone = std::function<void(HttpAnswer)>;

// A request body of a length known beforehand, read as it is sent. Its
// methods run on the client's thread, one piece at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The number of bytes the request declares and sends.
  virtual std::uint64_t size() const = 0;
  // Fills `into` with up to `room` of the next bytes and returns how many;
  // 0 only once `size()` bytes were given. False with `error` set ends the
  // exchange at once, before the body is whole.
  virtual bool read(char* into, std::size_t room, std::size_t& got, std::string& error) = 0;
};

// Takes a 2xx answer's body as it arrives, on the client's thread.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // The final answer is 2xx and its body, maybe empty, comes next.
  virtual bool begin(std::string& error) = 0;
  // The next piece of the body.
  virtual bool take(std::string_view data, std::string& error) = 0;
  // Both: false with `error` set ends the exchange at once.
};

class HttpClient {
 public:
  HttpClient();
  // Stops, as stop() does.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`, with no header or body of our own; a 2xx answer's body goes
  // to `receiver`. Returns at once.
  void get(std::string url, std::shared_ptr<BodyReceiver> receiver, HttpDone done);

  // POST the bytes of `body` to `url` with the headers Content-Type
  // `content_type` and Content-Length `body->size()`, in that order. The
  // exchange ends as soon as a 2xx status is in: the body of such an answer
  // is not read. Returns at once.
  void post(std::string url, std::string_view content_type, std::unique_ptr<BodySource> body,
            HttpDone done);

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
