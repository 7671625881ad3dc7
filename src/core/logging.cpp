/*
 * Puts the process-wide logger together from standard output and a size-limited file, then hands
 * it to platform/log.
 */
#include "src/core/logging.hpp"

#include <fmt/core.h>
#include <vector>

#include "src/core/config.hpp"

namespace ledgerkit {

std::expected<void, std::string> install_logger(
    const Config& config, const std::filesystem::path& dir)
{
    auto file = platform::log::RotatingFile::open(
        dir, fmt::format("{}.log", config.product_name()), kMaxLogFileBytes);
    // The file is opened before anything is installed, so a failure here leaves the current logger
    // setup as it was.
    if (!file)
        return std::unexpected(file.error());
    std::vector<std::unique_ptr<platform::log::Output>> outputs;
    outputs.push_back(std::make_unique<platform::log::StdoutOutput>());
    outputs.push_back(std::move(*file));
    return platform::log::install(
        std::make_unique<platform::log::Logger>(kLogLevel, std::move(outputs)));
}

} // namespace ledgerkit
