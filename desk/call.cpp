// Placeholder until the bridge lands.
#include "desk/call.h"

namespace desk {

Call::Call(std::string command, nlohmann::json args, CallSource source,
           std::shared_ptr<ReplySink> sink)
    : command_(std::move(command)), args_(std::move(args)), source_(std::move(source)),
      sink_(std::move(sink)) {}
Call::Call(Call&&) noexcept = default;
Call& Call::operator=(Call&&) noexcept = default;
Call::~Call() = default;
bool Call::decode(std::string_view, std::string&, std::string&) const { return false; }
bool Call::decode(std::string_view, std::uint16_t&, std::string&) const { return false; }
bool Call::decode(std::string_view, std::int64_t&, std::string&) const { return false; }
bool Call::decode(std::string_view, bool&, std::string&) const { return false; }
void Call::resolve(std::string json_text) {
  if (auto sink = std::move(sink_)) sink->send(true, std::move(json_text));
}
void Call::reject(const nlohmann::json& value) {
  if (auto sink = std::move(sink_)) sink->send(false, value.dump());
}

}  // namespace desk
