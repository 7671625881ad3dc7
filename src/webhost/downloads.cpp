// Page downloads: remember where each running download goes, and show the finished file
// in the file manager. Events arrive on the GUI thread; the reveal waits on D-Bus, so it
// runs on the blocking pool.
#include <fmt/core.h>

#include "platform/async/async.hpp"
#include "platform/shell/desktop.hpp"
#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

// Each address holds one destination: a later start replaces the earlier entry.
void PendingDownloads::insert(const std::string& url, const std::filesystem::path& destination)
{
    std::lock_guard lock(m_mutex);
    m_destinations.insert_or_assign(url, destination);
}

std::optional<std::filesystem::path> PendingDownloads::remove(const std::string& url)
{
    std::lock_guard lock(m_mutex);
    // Taking the node out of the map lets the path be moved instead of copied; an unknown address
    // gives an empty node.
    auto node = m_destinations.extract(url);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

std::size_t PendingDownloads::size() const
{
    std::lock_guard lock(m_mutex);
    return m_destinations.size();
}

std::optional<std::filesystem::path> track_download(
    PendingDownloads& pending, const platform::shell::DownloadEvent& event)
{
    if (event.kind == platform::shell::DownloadEvent::Kind::started) {
        if (event.path)
            pending.insert(event.url, *event.path);
        return std::nullopt;
    }
    // Removed before the outcome is looked at, so a failed download leaves no entry behind.
    std::optional<std::filesystem::path> recorded = pending.remove(event.url);
    if (!event.success)
        return std::nullopt;
    // The event's own path wins and the recorded one fills in for it. With neither, the result is
    // empty and nothing is revealed.
    return event.path ? event.path : recorded;
}

bool on_page_download(platform::shell::Application& app, platform::shell::DownloadEvent& event,
    platform::shell::Window*)
{
    if (!event.error.empty())
        LK_WARN(kLogTarget, "could not download {}: {}",
            platform::log::private_path(event.file_name), event.error);
    // Without the shared state there is nothing to track, yet the result is still true, as on
    // every other route.
    auto pending = app.state<PendingDownloads>();
    if (!pending)
        return true;
    if (auto saved = track_download(*pending, event))
        platform::async::blocking().post(
            [path = std::move(*saved)] { reveal_downloaded_file(path); });
    return true;
}

void reveal_downloaded_file(const std::filesystem::path& path)
{
    std::error_code ec;
    // canonical fails for a path that does not exist, so a file moved or deleted in the meantime
    // ends in the warning below. The error_code overload reports that without throwing.
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        LK_WARN(kLogTarget, "could not reveal {}: {}", platform::log::private_path(path.string()),
            ec.message());
        return;
    }
    if (auto shown = platform::shell::show_in_file_manager(resolved); !shown)
        LK_WARN(kLogTarget, "could not reveal {}: {}", platform::log::private_path(path.string()),
            shown.error());
}

} // namespace ledgerkit
