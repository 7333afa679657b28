// The page listeners a core module keeps: each is a page callback for one
// named event, with an id the page removes it by, and at most
// kMaxListenersPerWebview of them for one web view. `Extra` is what a module
// keeps besides (the event module: which events it takes). Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desk/call.h"

namespace desk::plugins {

// The most listeners one web view may have; a page that registers more
// than any reasonable page would is refused.
inline constexpr std::size_t kMaxListenersPerWebview = 10'000;

template <class Extra = std::monostate>
class ListenerList {
 public:
  struct Listener {
    std::uint64_t id;
    std::string event;
    PageCallback handler;
    Extra extra;
  };

  // Returns the listener's id, or none when the handler's web view already
  // has kMaxListenersPerWebview.
  std::optional<std::uint64_t> add(std::string event, PageCallback handler, Extra extra = {}) {
    std::lock_guard lock(mutex_);
    auto own = std::count_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
      return l.handler.webview == handler.webview;
    });
    if (static_cast<std::size_t>(own) >= kMaxListenersPerWebview) return std::nullopt;
    std::uint64_t id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(handler), std::move(extra)});
    return id;
  }

  // Drops the listener `id` of `event` that web view `webview` registered;
  // nothing happens for any other id.
  void remove(std::string_view event, std::uint64_t id, std::string_view webview) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
      return l.id == id && l.event == event && l.handler.webview == webview;
    });
  }

  // Drops every listener of `webview` (its page has gone).
  void forget_webview(std::string_view webview) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.handler.webview == webview; });
  }

  // Calls `visit` with each listener in the order they were registered,
  // under the list's lock: `visit` must not call back into the list.
  template <class Visit>
  void each(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const Listener& l : listeners_) visit(l);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace desk::plugins
