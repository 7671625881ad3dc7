// Page downloads. WebKitGTK saves a download where it is told, but on a name collision it
// fails the download and deletes the file that was there, so the shell picks and reserves
// the destination itself: download-started -> decide-destination (reserve, tell the
// window's handler, set the destination) -> failed? -> finished (tell the handler).
#include "platform/shell/downloads.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/shell/internal.hpp"

namespace platform::shell {

std::string safe_file_name(std::string_view suggested)
{
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    std::string name;
    for (unsigned char c : suggested) {
        if (c >= 0x20 && c != 0x7f)
            name += static_cast<char>(c);
    }
    // A leading dot would hide the file (and "." or ".." would not be a file at all).
    name.erase(0, name.find_first_not_of(". "));
    while (!name.empty() && (name.back() == ' '))
        name.pop_back();
    if (name.size() > 255) {
        size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut; // keep UTF-8 sequences whole
        name.resize(cut);
    }
    return name.empty() ? std::string("download") : name;
}

std::string numbered_file_name(std::string_view name, unsigned n)
{
    auto dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string counter = fmt::format(" ({})", n);
    // Keep within a file name's 255 bytes by shortening the stem, whole characters at a time.
    while (!stem.empty() && stem.size() + counter.size() + rest.size() > 255) {
        stem.remove_suffix(1);
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
            stem.remove_suffix(1);
        if (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0xC0)
            stem.remove_suffix(1);
    }
    return fmt::format("{}{}{}", stem, counter, rest);
}

std::expected<std::filesystem::path, std::string> reserve_download_path(
    const std::filesystem::path& dir, std::string_view name)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (unsigned n = 0; n < 10'000; ++n) {
        std::filesystem::path candidate
            = dir / (n == 0 ? std::string(name) : numbered_file_name(name, n));
        int fd
            = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // A name that is taken, by a file or by a link, moves on to the next number.
        if (errno != EEXIST && errno != ELOOP)
            return std::unexpected(
                fmt::format("could not create {}: {}", candidate.string(), std::strerror(errno)));
    }
    return std::unexpected(fmt::format("no free name for {} in {}", name, dir.string()));
}

std::filesystem::path download_directory()
{
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return dir;
    return g_get_home_dir();
}

namespace detail {

namespace {

constexpr const char* kStateKey = "ledgerkit-download";

struct DownloadState {
    ApplicationImpl* app = nullptr;
    std::uint64_t window_id = 0;
    DownloadHandler handler;
    std::string url;
    std::optional<std::filesystem::path> reserved;
    bool failed = false;
};

std::string download_url(WebKitDownload* download)
{
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

std::optional<std::filesystem::path> destination_path(WebKitDownload* download)
{
    const char* destination = webkit_download_get_destination(download);
    if (!destination || !destination[0])
        return std::nullopt;
    if (g_str_has_prefix(destination, "file://")) {
        glib::GCharPtr path(g_filename_from_uri(destination, nullptr, nullptr));
        if (!path)
            return std::nullopt;
        return std::filesystem::path(path.get());
    }
    return std::filesystem::path(destination);
}

void remove_if_empty_placeholder(const std::optional<std::filesystem::path>& path)
{
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)
        && std::filesystem::file_size(*path, ec) == 0)
        std::filesystem::remove(*path, ec);
}

// WebKitGTK reports a transfer that broke off after the headers as finished; fewer bytes
// than the response announced means it failed.
bool ended_short(WebKitDownload* download)
{
    WebKitURIResponse* response = webkit_download_get_response(download);
    guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
    return announced > 0 && webkit_download_get_received_data_length(download) < announced;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept
{
    auto* state = static_cast<DownloadState*>(data);
    auto reserved
        = reserve_download_path(download_directory(), safe_file_name(suggested ? suggested : ""));
    if (!reserved) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->reserved = *reserved;
    DownloadEvent event { DownloadEvent::Kind::started, state->url, *reserved, false };
    bool allowed = true;
    if (state->handler)
        allowed = state->handler(*state->app, event, state->app->find_by_id(state->window_id));
    if (!allowed || !event.path) {
        remove_if_empty_placeholder(state->reserved);
        webkit_download_cancel(download);
        return TRUE;
    }
    if (*event.path != *reserved)
        remove_if_empty_placeholder(state->reserved);
    // Overwriting is safe: the destination is the placeholder reserved above (or one the
    // handler chose deliberately).
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, event.path->c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) noexcept
{
    static_cast<DownloadState*>(data)->failed = true;
}

void on_finished(WebKitDownload* download, gpointer data) noexcept
{
    auto* state = static_cast<DownloadState*>(data);
    if (!state->failed && ended_short(download)) {
        state->failed = true;
        // The reserved file was ours; what it holds now is a broken piece.
        std::error_code ec;
        if (state->reserved && destination_path(download) == state->reserved)
            std::filesystem::remove(*state->reserved, ec);
    }
    if (state->failed)
        remove_if_empty_placeholder(state->reserved);
    DownloadEvent event { DownloadEvent::Kind::finished, state->url,
        state->failed ? std::nullopt : destination_path(download), !state->failed };
    if (state->handler)
        state->handler(*state->app, event, state->app->find_by_id(state->window_id));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept
{
    auto* app = static_cast<ApplicationImpl*>(data);
    WindowImpl* window = WindowImpl::from_web_view(webkit_download_get_web_view(download));
    auto* state = new DownloadState { app, window ? window->id() : 0,
        window ? window->description().on_download : DownloadHandler {}, download_url(download) };
    // The download owns its state; it is freed with the download.
    g_object_set_data_full(G_OBJECT(download), kStateKey, state,
        [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), state);
}

} // namespace

void connect_downloads(ApplicationImpl& app, WebKitWebContext* context)
{
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

} // namespace detail
} // namespace platform::shell
