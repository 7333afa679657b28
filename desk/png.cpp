// Placeholder until the tray lands.
#include "desk/tray.h"

namespace desk {

bool decode_png(std::span<const unsigned char>, RgbaImage&, std::string& error) {
  error = "png decoding not available";
  return false;
}

}  // namespace desk
