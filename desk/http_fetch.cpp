#include "desk/http_fetch.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

namespace desk {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// libcurl's global set-up must not race with the first handles of other
// threads, so it runs once, before any handle of ours.
void init_curl_once() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

bool success(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status) {
  return "the server answered with status " + std::to_string(status);
}

}  // namespace

struct HttpFetch::Fetch {
  std::string url;
  FetchBounds bounds;
  Sink sink;
  Done done;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char message[CURL_ERROR_SIZE] = "";
  std::chrono::steady_clock::time_point started;
  std::uint64_t received = 0;
  bool status_checked = false;
  bool bad_status = false;
  bool too_large = false;
  bool stopped_by_sink = false;
};

namespace {

using Fetch = HttpFetch::Fetch;
using Done = HttpFetch::Done;

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* f = static_cast<Fetch*>(user);
  const size_t n = size * count;
  // Only a 2xx answer's body is the resource; the body of a redirect that is
  // followed never comes here.
  if (!f->status_checked) {
    f->status_checked = true;
    long status = 0;
    curl_easy_getinfo(f->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) {
      f->bad_status = true;
      return 0;  // ends the fetch with CURLE_WRITE_ERROR
    }
  }
  if (n > f->bounds.max_bytes - f->received) {
    f->too_large = true;
    return 0;
  }
  f->received += n;
  bool taken = false;
  try {
    taken = f->sink(std::string_view(data, n));
  } catch (...) {
  }
  if (!taken) {
    f->stopped_by_sink = true;
    return 0;
  }
  return n;
}

FetchOutcome outcome(Fetch& f, CURLcode code) {
  FetchOutcome out;
  curl_easy_getinfo(f.easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (code == CURLE_OK) {
    if (!success(out.status)) out.error = status_text(out.status);
    return out;
  }
  if (f.bad_status) {
    out.error = status_text(out.status);
  } else if (f.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    // The library refuses a declared length over the bound before the body.
    out.too_large = true;
    out.error = "the body is larger than " + std::to_string(f.bounds.max_bytes) + " bytes";
  } else if (f.stopped_by_sink) {
    out.stopped_by_sink = true;
    out.error = "the body could not be taken";
  } else {
    // A timeout is the whole fetch's only when its time is up (give or take
    // the library's timer): the connection's own limit and the low-speed
    // limit can come sooner.
    out.timed_out = code == CURLE_OPERATION_TIMEDOUT &&
                    std::chrono::steady_clock::now() - f.started + std::chrono::milliseconds(250) >=
                        f.bounds.time_limit;
    out.error = *f.message ? f.message : curl_easy_strerror(code);
  }
  return out;
}

void finish(Done& done, FetchOutcome out) {
  Done held = std::move(done);
  // Whatever the receiver does, it must not end the fetch thread.
  try {
    held(std::move(out));
  } catch (...) {
  }
}

// The library can fail to make a handle only when memory runs out.
FetchOutcome no_client() {
  FetchOutcome out;
  out.error = "the HTTP client could not start";
  return out;
}

bool set_up(Fetch& f) {
  f.easy.reset(curl_easy_init());
  CURL* easy = f.easy.get();
  if (!easy) return false;
  curl_easy_setopt(easy, CURLOPT_URL, f.url.c_str());
  // Only the web's own protocols, on the first address and on every
  // redirect: no file://, ftp or anything else a feed might point at.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled fetch ends within a minute; a moving one only at its bound.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(f.bounds.time_limit.count()));
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(f.bounds.max_bytes));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "desk-updater");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, f.message);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &f);
  return true;
}

}  // namespace

HttpFetch::HttpFetch() = default;

HttpFetch::~HttpFetch() {
  stop();
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpFetch::stop() {
  std::deque<std::unique_ptr<Fetch>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  dropped.swap(incoming_);
}

void HttpFetch::get(std::string url, FetchBounds bounds, Sink sink, Done done) {
  auto f = std::make_unique<Fetch>();
  f->url = std::move(url);
  f->bounds = bounds;
  f->sink = std::move(sink);
  f->done = std::move(done);
  init_curl_once();
  if (!set_up(*f)) return finish(f->done, no_client());
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped with `f`, outside the lock
    // The thread starts with the first fetch: a program that never checks
    // for updates has none.
    if (!multi_) {
      multi_ = curl_multi_init();
      if (multi_) thread_ = std::thread([this] { run(); });
    }
    if (multi_) {
      incoming_.push_back(std::move(f));
      curl_multi_wakeup(static_cast<CURLM*>(multi_));
      return;
    }
  }
  finish(f->done, no_client());
}

void HttpFetch::run() {
  auto* multi = static_cast<CURLM*>(multi_);
  // The fetches in flight, owned here; the library knows them by handle.
  std::vector<std::unique_ptr<Fetch>> running;
  for (;;) {
    std::deque<std::unique_ptr<Fetch>> fresh;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      fresh.swap(incoming_);
    }
    for (auto& f : fresh) {
      f->started = std::chrono::steady_clock::now();
      if (curl_multi_add_handle(multi, f->easy.get()) != CURLM_OK) {
        finish(f->done, no_client());
        continue;
      }
      try {
        running.push_back(std::move(f));
      } catch (...) {  // out of memory: the fetch is dropped with `fresh`
        curl_multi_remove_handle(multi, f->easy.get());
      }
    }

    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, easy);
      for (auto it = running.begin(); it != running.end(); ++it) {
        if ((*it)->easy.get() != easy) continue;
        std::unique_ptr<Fetch> owned = std::move(*it);
        *it = std::move(running.back());
        running.pop_back();
        // Nothing may end this thread: an outcome that cannot be told (out
        // of memory) drops the fetch, whose receiver then never runs.
        try {
          FetchOutcome out = outcome(*owned, code);
          // The handle and the sink (which may hold a file) go before the
          // receiver runs.
          Done done = std::move(owned->done);
          owned.reset();
          finish(done, std::move(out));
        } catch (...) {
        }
        break;
      }
    }
    // Sleeps until a socket is ready, a fetch is asked for or the library's
    // own timer is due.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& f : running) curl_multi_remove_handle(multi, f->easy.get());
}

}  // namespace desk
