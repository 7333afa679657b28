// The `window` core module: what a page may ask about its windows, their
// monitors and the pointer, and the maximise toggle of a drag region. The
// module decodes and answers; a toolkit part implements Windows. Sizes and
// positions are physical pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/plugin.h"

namespace desk::plugins {

struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalSize work_size;
  PhysicalPosition work_position;
  double scale_factor = 1;
};

enum class WindowFlag {
  Fullscreen,
  Minimized,
  Maximized,
  Focused,
  Decorated,
  Resizable,
  Maximizable,
  Minimizable,
  Closable,
  Visible,
  Enabled,
  AlwaysOnTop,
};

// The windows as the toolkit sees them. Main thread. Every query that
// takes a label is asked only for a label that has() knows.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool has(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;
  virtual double scale_factor(std::string_view label) = 0;
  virtual PhysicalPosition inner_position(std::string_view label) = 0;
  virtual PhysicalPosition outer_position(std::string_view label) = 0;
  virtual PhysicalSize inner_size(std::string_view label) = 0;
  virtual PhysicalSize outer_size(std::string_view label) = 0;
  virtual bool flag(std::string_view label, WindowFlag flag) = 0;
  virtual std::string title(std::string_view label) = 0;
  // "light" or "dark".
  virtual std::string theme(std::string_view label) = 0;
  virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::optional<Monitor> monitor_at(double x, double y) = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual PhysicalPosition cursor_position() = 0;
  // Maximises or restores the window, where it may be maximised.
  virtual void toggle_maximize(std::string_view label) = 0;
};

nlohmann::json to_json(const PhysicalSize& size);
nlohmann::json to_json(const PhysicalPosition& position);
nlohmann::json to_json(const Monitor& monitor);

// "no window labelled `LABEL`".
std::string unknown_window_text(std::string_view label);

// The module's 26 commands over `windows`. A call's optional `label` names
// the window; without it, the caller's own.
Plugin window_module(std::shared_ptr<Windows> windows);

}  // namespace desk::plugins
