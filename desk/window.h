// A top-level window holding one web view with the same label.
#pragma once

#include <string>
#include <string_view>

namespace desk {

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Resized, Moved, Destroyed };
  Kind kind;
  // For CloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Each returns false when the toolkit refused the request.
  virtual bool navigate(std::string_view url) = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool focus() = 0;
  // Minimises the window to the desktop's task list; false when the toolkit
  // or the window cannot.
  virtual bool minimize() { return false; }
  virtual bool is_visible() const = 0;
  // The web view's current address.
  virtual std::string url() const = 0;
};

}  // namespace desk
