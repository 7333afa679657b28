// Placeholder until the GTK backend lands.
#include "desk/app.h"

namespace desk {

std::unique_ptr<App> Builder::build(EmbeddedContext, std::string& error) {
  error = "no backend";
  return nullptr;
}

}  // namespace desk
