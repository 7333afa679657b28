// GET requests driven on one thread of their own (libcurl's multi
// interface), so that a fetch waiting for a slow server holds no worker:
// any number may be pending at once, and a trickling server delays only its
// own. The body is handed on piece by piece as it arrives, never gathered
// here, and each fetch has a bound on its size and on its whole time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace desk {

struct FetchBounds {
  // A body that declares or brings more is cut off.
  std::uint64_t max_bytes = 0;
  // From the start of the fetch to the body's last byte, redirects included.
  std::chrono::milliseconds time_limit{0};
};

struct FetchOutcome {
  // The final answer's status; 0 when none came.
  long status = 0;
  bool too_large = false;        // the body passed `max_bytes`
  bool timed_out = false;        // `time_limit` passed
  bool stopped_by_sink = false;  // the receiver asked to stop
  // Why the fetch failed, in the client's words or "the server answered with
  // status N" for an answer outside 2xx; empty on success.
  std::string error;
};

class HttpFetch {
 public:
  // Takes the next piece of the body; false stops the fetch.
  using Sink = std::function<bool(std::string_view piece)>;
  using Done = std::function<void(FetchOutcome)>;

  HttpFetch();
  // Stops, as stop() does.
  ~HttpFetch();
  HttpFetch(const HttpFetch&) = delete;
  HttpFetch& operator=(const HttpFetch&) = delete;

  // GET `url` over http or https, following up to 10 redirects that stay on
  // those two. `sink` and then `done` (once) run on the fetch thread: they
  // must hand anything slow on, since every other fetch waits meanwhile.
  // Returns at once.
  void get(std::string url, FetchBounds bounds, Sink sink, Done done);

  // Ends the fetch thread. Fetches still pending are abandoned, and so is
  // any asked for later: their `sink` and `done` are destroyed uncalled.
  void stop();

  struct Fetch;

 private:
  void run();

  std::mutex mutex_;
  void* multi_ = nullptr;  // CURLM*, made with the thread
  std::deque<std::unique_ptr<Fetch>> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace desk
