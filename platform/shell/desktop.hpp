// The desktop around the shell: its default-application launcher (the `opener` plugin)
// and its file manager. Both block on a child process or D-Bus: call them from the
// blocking pool, never from the GUI thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// Hands `uri` to xdg-open (started with an argument vector, never through a shell), and
// when that fails to GIO's default-application launch. The error names what went wrong.
std::expected<void, std::string> open_with_default_application(std::string_view uri);

// Asks the desktop's file manager to show `path` (org.freedesktop.FileManager1.ShowItems),
// falling back to the desktop portal's OpenURI.OpenDirectory.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& path);

Plugin opener_plugin();

} // namespace platform::shell
