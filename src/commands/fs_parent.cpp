#include <string>

#include "src/commands/commands.h"
#include "src/commands/path_rules.h"

namespace twk {

void fs_parent(desk::Call& call) {
  std::string path, error;
  if (!call.decode("path", path, error)) {
    call.reject(error);
    return;
  }
  // A path with no parent (empty, or only a root or prefix) answers "/".
  std::optional<std::string_view> parent = parent_path(path, kNativePathRules);
  call.resolve(nlohmann::json(std::string(parent.value_or("/"))));
}

}  // namespace twk
