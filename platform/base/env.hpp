// The one way code reads the process environment, so tests can hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::base {

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

} // namespace platform::base
