// Ending the program on a failure it cannot continue from.
#pragma once

#include <functional>
#include <string_view>

namespace ledgerkit {

// Prints `message` on standard error and exits with a failure status. A reporter set with
// set_stop_reporter() sees the message first (error tracking reports it as fatal).
[[noreturn]] void stop(std::string_view message);

void set_stop_reporter(std::function<void(std::string_view)> reporter);

} // namespace ledgerkit
