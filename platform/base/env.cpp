/*
 * Copies the value out of getenv's storage, keeping unset distinct from set but empty.
 */
#include "platform/base/env.hpp"

#include <cstdlib>

namespace platform::base {

std::optional<std::string> process_env(const char* name)
{
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

} // namespace platform::base
