// What a shell window does when its page goes wrong: a page of the caller's own in place of
// a failed load (retried by itself, sooner when the network comes back), a reload after the
// content process dies and a page of the caller's when it dies again soon, a Wait / Reload
// bar over a page that stops responding, a loading state before the first page arrives, and
// no navigation to local files that the app did not make. The caller gives texts, pages and
// the retry schedule; the window does the rest on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/url/url.hpp"

namespace platform::shell {

enum class LoadFailure {
    offline, // the network monitor says there is no network
    unreachable, // no answer: a name that does not resolve, a refused connection, a timeout
    insecure, // the server's certificate is not trusted
    server_error, // a 5xx answer without a body (with one, the page stays and retries go on)
};

// Told once per episode, for the caller to log.
struct RecoveryEvent {
    enum class Kind {
        load_failed, // the first failure of an episode; later retries that fail are not told
        // A 5xx answer with a page of its own, kept in sight while the app is retried.
        server_error_page,
        // Every end the shell did not ask for, `reason` saying why: reloaded, or the
        // stopped page shown when it ended again soon after the last one.
        content_process_ended,
        stopped_page_shown,
        unresponsive, // the responsiveness notice appears
    };
    Kind kind;
    std::string url; // the page's top-level address
    std::optional<LoadFailure> failure;
    std::string reason;
};

struct RecoveryDescription {
    // Addresses whose failed top-level loads get `failure_page`; the engine's own handling
    // stays for the rest. Null: none.
    std::function<bool(const url::Url&)> covers;
    // Whole HTML documents, shown as the shell's own content (an opaque origin, so no command
    // of the page's origin works there); a failure page says when the next automatic try comes.
    std::function<std::string(LoadFailure, std::optional<std::chrono::milliseconds> next_try)>
        failure_page;
    std::string stopped_page;
    // A navigation to this address from either page retries the address that failed (or
    // reloads the one that stopped) instead of going anywhere.
    std::string retry_url;
    // How long to wait before automatic retry `attempt` (1, 2, ...).
    std::function<std::chrono::milliseconds(unsigned attempt)> retry_delay;
    // A second end of the content process within this time shows `stopped_page`.
    std::chrono::milliseconds crash_window { 60'000 };
    // How long a page stays unresponsive before the notice appears, and how long Wait keeps
    // it away.
    std::chrono::milliseconds unresponsive_grace { 2'000 };
    std::chrono::milliseconds wait_again { 10'000 };
    // Shown in a bar with a close button over the page reloaded after its content process
    // ended unasked; none when empty.
    std::string crash_reload_message;
    // The name of that bar's close button.
    std::string close_label;
    std::string unresponsive_message;
    std::string wait_label;
    std::string reload_label;
    // Shown on the window's background when the first page has not sent its first byte after
    // `loading_delay`.
    std::string loading_label;
    std::chrono::milliseconds loading_delay { 1'000 };
    // Refuse top-level navigations to file: addresses unless the page is a local file itself
    // (a file dropped where the page does not take it would otherwise replace the app).
    bool refuse_file_navigation = true;
    std::function<void(const RecoveryEvent&)> on_event;
};

} // namespace platform::shell
