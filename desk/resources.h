// The application's resource directory: the directory of the running
// executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace desk {

class Resources {
 public:
  // The running executable's directory.
  Resources();
  // A given directory and executable path (tests).
  Resources(std::filesystem::path dir, std::optional<std::filesystem::path> executable);

  // `relative` joined to the resource directory; none when the path would
  // leave it (absolute, or with a ".." component) or the directory is unknown.
  std::optional<std::filesystem::path> resolve(std::string_view relative) const;
  // The path of the running executable, when known.
  const std::optional<std::filesystem::path>& executable() const { return executable_; }

 private:
  std::optional<std::filesystem::path> dir_;
  std::optional<std::filesystem::path> executable_;
};

// The path of the running executable (/proc/self/exe), when it can be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace desk
