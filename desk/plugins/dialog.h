// The dialog plug-in: `message` (kinds info, warning, error; the usual
// button sets or labels of the page's own) and `open` / `save` (files or
// directories, filters, multiple selection, a default path, a title).
// The logic reads the page's arguments and shapes the answers; a toolkit
// backend shows the dialogs, transient for the calling window and without
// holding the loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/plugin.h"

namespace desk::plugins {

struct MessageRequest {
  enum class Kind { Info, Warning, Error };
  std::string message;
  std::string title;
  Kind kind = Kind::Info;
  // The buttons' labels, in order, and the one a dialog closed without a
  // choice stands for.
  std::vector<std::string> buttons;
  std::size_t dismissed = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // Shows a message dialog over the window `window_label`; `done` runs once
  // on the main thread with the index of the chosen button.
  virtual void message(App& app, const std::string& window_label, MessageRequest request,
                       std::function<void(std::size_t chosen)> done) = 0;
  // Shows a file dialog; `done` runs once with the chosen paths, or none
  // when it was cancelled.
  virtual void pick(App& app, const std::string& window_label, FileRequest request,
                    std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

// What one dialog may carry: each text (message, title, label, path, filter
// name, extension) at most kMaxDialogText bytes, at most kMaxDialogFilters
// filters. A window shows one dialog at a time.
inline constexpr std::size_t kMaxDialogText = 64 * 1024;
inline constexpr std::size_t kMaxDialogFilters = 100;

// Reads `message`'s arguments; false with `error` set when they are not
// of the documented form.
bool read_message_request(const Call& call, MessageRequest& out, std::string& error);
bool read_file_request(const Call& call, bool save, FileRequest& out, std::string& error);

Plugin dialog_plugin(std::shared_ptr<DialogBackend> backend);

}  // namespace desk::plugins
