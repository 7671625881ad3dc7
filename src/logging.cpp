/*
 * Sends the log to standard output and to a size-limited file in the user's data directory. The
 * directory rule takes the environment's values as arguments; the installer reads them, opens the
 * file and only then installs the logger, so an earlier failure installs nothing.
 */
#include "src/logging.hpp"

#include <cstdlib>
#include <fmt/core.h>
#include <vector>

#include "src/config.hpp"

namespace ledgerkit {

std::expected<std::filesystem::path, std::string> log_directory(
    std::string_view identifier, const char* xdg_data_home, const char* home)
{
    std::filesystem::path base;
    // A relative or empty value is passed over in favour of `home`: with /home/u the result is
    // /home/u/.local/share, then the identifier and logs.
    if (xdg_data_home && xdg_data_home[0] == '/')
        base = xdg_data_home;
    else if (home && home[0])
        base = std::filesystem::path(home) / ".local" / "share";
    else
        return std::unexpected(std::string("could not find the user's data directory"));
    return base / identifier / "logs";
}

std::expected<void, std::string> install_logger(const Config& config)
{
    auto dir
        = log_directory(config.identifier(), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!dir)
        return std::unexpected(dir.error());
    auto file = platform::log::RotatingFile::open(
        *dir, fmt::format("{}.log", config.product_name()), kMaxLogFileBytes);
    if (!file)
        return std::unexpected(file.error());
    std::vector<std::unique_ptr<platform::log::Output>> outputs;
    outputs.push_back(std::make_unique<platform::log::StdoutOutput>());
    outputs.push_back(std::move(*file));
    return platform::log::install(
        std::make_unique<platform::log::Logger>(kLogLevel, std::move(outputs)));
}

} // namespace ledgerkit
