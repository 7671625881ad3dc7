// Page downloads. WebKitGTK writes a download to "<destination>.wkdownload" (following a link
// planted there, and backing up and deleting what it finds) before moving it over the
// destination, and on a name collision it fails and deletes the user's file. So the engine
// only ever writes inside a private directory the shell has just made, and the shell moves
// the finished file into the download directory itself, never over anything:
//   download-started -> decide-destination (reserve the name, tell the window's handler,
//   point the engine into a fresh 0700 directory beside it) -> failed? -> finished (move the
//   file into the reserved name without replacing anything, tell the handler).
#include "platform/shell/downloads.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    if (name.size() > 255) {
        size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut; // keep UTF-8 sequences whole
        name.resize(cut);
    }
    // After the cut, which may end the name on a space.
    while (!name.empty() && (name.back() == ' '))
        name.pop_back();
    return name.empty() ? std::string("download") : name;
}

namespace {

// Drops the last character (all bytes of a UTF-8 sequence).
void drop_last_character(std::string_view& text)
{
    text.remove_suffix(1);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.remove_suffix(1);
    if (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0xC0)
        text.remove_suffix(1);
}

} // namespace

std::string numbered_file_name(std::string_view name, unsigned n)
{
    auto dot = name.find('.');
    std::string_view stem = name.substr(0, dot);
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string counter = fmt::format(" ({})", n);
    // Keep within a file name's 255 bytes by shortening the stem, whole characters at a time,
    // and for a name that is nearly all extension, the extension's end too.
    while (!stem.empty() && stem.size() + counter.size() + rest.size() > 255)
        drop_last_character(stem);
    while (!rest.empty() && counter.size() + rest.size() > 255)
        drop_last_character(rest);
    while (rest.ends_with(' '))
        rest.remove_suffix(1);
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
    return std::unexpected(fmt::format("no free name in {}", dir.string()));
}

std::filesystem::path download_directory()
{
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return dir;
    return g_get_home_dir();
}

std::expected<std::filesystem::path, std::string> move_into_place(
    const std::filesystem::path& file, const std::filesystem::path& dir, std::string_view name)
{
    for (unsigned n = 0; n < 10'000; ++n) {
        std::filesystem::path candidate
            = dir / (n == 0 ? std::string(name) : numbered_file_name(name, n));
        // Never replaces anything, and a link at the name is a taken name, not a way out.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST)
            return std::unexpected(fmt::format(
                "could not move the file to {}: {}", candidate.string(), std::strerror(errno)));
    }
    return std::unexpected(fmt::format("no free name in {}", dir.string()));
}

namespace detail {

namespace {

constexpr const char* kStateKey = "ledgerkit-download";
// Short and fixed, so the engine's ".wkdownload" working name always fits.
constexpr const char* kWorkingName = "download";

struct DownloadState {
    ApplicationImpl* app = nullptr;
    std::uint64_t window_id = 0;
    DownloadHandler handler;
    std::string url;
    std::string name; // the safe file name
    std::filesystem::path dir; // where the file goes
    std::optional<std::filesystem::path> reserved; // the placeholder we made
    std::optional<std::pair<dev_t, ino_t>> placeholder_id;
    std::optional<std::filesystem::path> target; // the name the handler agreed to
    std::optional<std::filesystem::path> work_dir; // private to the engine's writing
    bool failed = false;
    bool refused = false; // cancelled by the shell on purpose: nothing to report
    std::string error;

    ~DownloadState() { remove_work_dir(); }

    void remove_work_dir()
    {
        std::error_code ec;
        if (work_dir)
            std::filesystem::remove_all(*work_dir, ec);
        work_dir.reset();
    }

    // Removes the placeholder when it is still the empty file we made.
    void drop_placeholder()
    {
        struct stat st { };
        if (reserved && placeholder_id && ::lstat(reserved->c_str(), &st) == 0
            && S_ISREG(st.st_mode) && st.st_size == 0
            && std::pair(st.st_dev, st.st_ino) == *placeholder_id)
            ::unlink(reserved->c_str());
        reserved.reset();
    }
};

std::string download_url(WebKitDownload* download)
{
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// WebKitGTK reports a transfer that broke off after the headers as finished; fewer bytes
// than the response announced means it failed.
bool ended_short(WebKitDownload* download)
{
    WebKitURIResponse* response = webkit_download_get_response(download);
    guint64 announced = response ? webkit_uri_response_get_content_length(response) : 0;
    return announced > 0 && webkit_download_get_received_data_length(download) < announced;
}

void refuse(WebKitDownload* download, DownloadState& state)
{
    state.refused = true;
    state.drop_placeholder();
    webkit_download_cancel(download);
}

void decide_destination(WebKitDownload* download, const char* suggested, DownloadState& state)
{
    state.name = safe_file_name(suggested ? suggested : "");
    state.dir = download_directory();
    auto reserved = reserve_download_path(state.dir, state.name);
    if (!reserved) {
        state.error = reserved.error();
        webkit_download_cancel(download);
        return;
    }
    state.reserved = *reserved;
    if (struct stat st {}; ::lstat(reserved->c_str(), &st) == 0)
        state.placeholder_id = std::pair(st.st_dev, st.st_ino);

    DownloadEvent event { DownloadEvent::Kind::started, state.url, *reserved, false };
    bool allowed = true;
    if (state.handler)
        allowed = state.handler(*state.app, event, state.app->find_by_id(state.window_id));
    if (!allowed || !event.path)
        return refuse(download, state);
    state.target = *event.path;
    if (*state.target != *reserved)
        state.drop_placeholder();

    // Beside the destination, so the final move stays on one file system.
    std::string pattern = (state.target->parent_path() / ".download-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.error = fmt::format("could not create a working directory in {}: {}",
            state.target->parent_path().string(), std::strerror(errno));
        state.drop_placeholder();
        webkit_download_cancel(download);
        return;
    }
    state.work_dir = pattern;
    std::filesystem::path working = *state.work_dir / kWorkingName;
    webkit_download_set_destination(download, working.c_str());
}

void finish(WebKitDownload* download, DownloadState& state)
{
    if (!state.failed && ended_short(download)) {
        state.failed = true;
        state.error = "the connection closed before the whole file arrived";
    }
    std::optional<std::filesystem::path> saved;
    if (!state.failed && state.work_dir && state.target) {
        std::filesystem::path target = *state.target;
        bool into_reserved = state.reserved && target == *state.reserved;
        if (into_reserved)
            state.drop_placeholder();
        auto moved = move_into_place(
            *state.work_dir / kWorkingName, target.parent_path(), target.filename().string());
        if (moved) {
            saved = *moved;
            state.remove_work_dir();
        } else {
            // The file stays in the working directory rather than being lost.
            state.failed = true;
            state.error = moved.error();
            state.work_dir.reset();
        }
    }
    if (state.failed) {
        state.drop_placeholder();
        if (state.work_dir && !std::filesystem::exists(*state.work_dir / kWorkingName))
            state.remove_work_dir();
    }
    DownloadEvent event { DownloadEvent::Kind::finished, state.url, saved, !state.failed };
    if (state.failed && !state.refused) {
        event.file_name = state.name.empty() ? std::string("download") : state.name;
        event.error = state.error.empty() ? std::string("the download failed") : state.error;
    }
    if (state.handler)
        state.handler(*state.app, event, state.app->find_by_id(state.window_id));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept
{
    base::guarded("a download's destination",
        [&] { decide_destination(download, suggested, *static_cast<DownloadState*>(data)); });
    return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) noexcept
{
    base::guarded("a failed download", [&] {
        auto* state = static_cast<DownloadState*>(data);
        state->failed = true;
        if (state->error.empty() && error && error->message)
            state->error = error->message;
    });
}

void on_finished(WebKitDownload* download, gpointer data) noexcept
{
    base::guarded(
        "a finished download", [&] { finish(download, *static_cast<DownloadState*>(data)); });
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept
{
    base::guarded("a new download", [&] {
        auto* app = static_cast<ApplicationImpl*>(data);
        WindowImpl* window = WindowImpl::from_web_view(webkit_download_get_web_view(download));
        auto state = std::make_unique<DownloadState>();
        state->app = app;
        state->window_id = window ? window->id() : 0;
        state->handler = window ? window->description().on_download : DownloadHandler {};
        state->url = download_url(download);
        // The download owns its state; it is freed with the download.
        auto* raw = state.release();
        g_object_set_data_full(G_OBJECT(download), kStateKey, raw,
            [](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), raw);
        g_signal_connect(download, "failed", G_CALLBACK(on_failed), raw);
        g_signal_connect(download, "finished", G_CALLBACK(on_finished), raw);
    });
}

} // namespace

void connect_downloads(ApplicationImpl& app, WebKitWebContext* context)
{
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &app);
}

} // namespace detail
} // namespace platform::shell
