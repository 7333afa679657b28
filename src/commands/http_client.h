// One HTTP exchange with the local web server: a fresh client for each
// exchange, the whole answer body held in memory.
#pragma once

#include <string>
#include <string_view>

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

// GET `url`, with no header or body of our own.
HttpAnswer http_get(const std::string& url);

// POST `body` to `url` with the headers Content-Type `content_type` and
// Content-Length the size of `body`, in that order.
HttpAnswer http_post(const std::string& url, std::string_view content_type,
                     std::string_view body);

}  // namespace twk
