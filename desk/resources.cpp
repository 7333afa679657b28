/*
 * Takes the directory of the running executable, read from the /proc/self/exe link, and joins
 * relative resource paths onto it.
 */
#include "desk/resources.h"

#include <system_error>

namespace desk {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

Resources::Resources() : executable_(current_executable()) {
  if (executable_ && executable_->has_parent_path()) dir_ = executable_->parent_path();
}

Resources::Resources(std::filesystem::path dir, std::optional<std::filesystem::path> executable)
    : dir_(std::move(dir)), executable_(std::move(executable)) {}

std::optional<std::filesystem::path> Resources::resolve(std::string_view relative) const {
  if (!dir_) return std::nullopt;
  std::filesystem::path rel(relative);
  // Joining an absolute path would replace the directory, so it is refused, and an empty path is
  // refused too; with no known directory nothing resolves.
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  return *dir_ / rel;
}

}  // namespace desk
