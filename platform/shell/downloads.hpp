// How the shell proposes where a page download goes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::shell {

// A file name from a server made safe to use inside one directory: its last path segment,
// no leading dots, no control characters, at most 255 bytes; "download" when nothing
// usable is left.
std::string safe_file_name(std::string_view suggested);

// "name.ext" -> "name (n).ext": the counter goes before the first "." (or at the end).
std::string numbered_file_name(std::string_view name, unsigned n);

// Creates an empty file for `name` in `dir` that nobody else has: `name`, then
// "name (1)...", "name (2)..." while the name is taken, so that the name is the download's
// while it runs.
std::expected<std::filesystem::path, std::string> reserve_download_path(
    const std::filesystem::path& dir, std::string_view name);

// Moves `file` to `name` in `dir`, or to "name (1)...", "name (2)..." while the name is
// taken: never over an existing file or link. The path it landed at.
std::expected<std::filesystem::path, std::string> move_into_place(
    const std::filesystem::path& file, const std::filesystem::path& dir, std::string_view name);

// The user's download directory, else the home directory.
std::filesystem::path download_directory();

} // namespace platform::shell
