// The shell plug-in: `open` hands an address to the desktop's default
// handler when it matches the configured pattern; `execute`, `spawn`,
// `kill` and `stdin_write` run and drive only programs that a scope of the
// capability names (global scope "shell"), and only the processes this
// plug-in spawned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/access.h"
#include "desk/plugin.h"

namespace desk::plugins {

// The pattern that the setting `open: true` stands for: mail, telephone and
// web addresses.
inline constexpr std::string_view kDefaultOpenPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The pattern `open` checks addresses against, from the plug-in's settings:
// the built-in one for `open: true`, the text itself for a string; none
// when open is not enabled.
std::optional<std::string> open_pattern(const nlohmann::json* settings);

// True when `address` matches `pattern` (a Perl-style regular expression,
// searched for). False for a pattern that does not compile and for an
// address that is not UTF-8.
bool address_matches(std::string_view pattern, std::string_view address);

// One program a scope allows: the page names it by `name`; `cmd` is what
// runs. `args` true allows any arguments, false (or absent) none, a list
// exactly those.
struct ProgramScope {
  std::string name;
  std::string cmd;
  bool any_args = false;
  std::optional<std::vector<std::string>> fixed_args;
};

// The programs the capability's global scope "shell" allows; values that
// are not of the form above are skipped.
std::vector<ProgramScope> program_scopes(const ResolvedCapability& capability);

// The scope entry for `program` run with `args`, or none with `error` set to
// the text the call is refused with.
const ProgramScope* find_program(const std::vector<ProgramScope>& scopes,
                                 std::string_view program, const std::vector<std::string>& args,
                                 std::string& error);

// The desktop's default handler for addresses. `done` runs once on the main
// thread, with none on success or the cause of a failure.
class AddressOpener {
 public:
  virtual ~AddressOpener() = default;
  virtual void open(const std::string& address,
                    std::function<void(std::optional<std::string> error)> done) = 0;
};

Plugin shell_plugin(std::shared_ptr<AddressOpener> opener);

}  // namespace desk::plugins
