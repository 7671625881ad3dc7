// Internal to platform/http: libcurl, opened by init_process() rather than linked. Linked, it
// and the 27 libraries under it would sit in the process's global symbol scope, which every
// library loaded later searches first for each of its symbols: the GUI module's libraries make
// some hundred thousand such look-ups, 5 ms more in its dlopen alone.
#pragma once

#include <curl/curl.h>

namespace platform::http {

// The functions platform/http calls, by their libcurl names without the "curl_" prefix.
#define LEDGERKIT_CURL_FUNCTIONS(X)                                                                \
    X(global_init)                                                                                 \
    X(easy_init)                                                                                   \
    X(easy_cleanup)                                                                                \
    X(easy_reset)                                                                                  \
    X(easy_setopt)                                                                                 \
    X(easy_getinfo)                                                                                \
    X(easy_perform)                                                                                \
    X(easy_strerror)                                                                               \
    X(slist_append)                                                                                \
    X(slist_free_all)                                                                              \
    X(multi_init)                                                                                  \
    X(multi_cleanup)                                                                               \
    X(multi_add_handle)                                                                            \
    X(multi_remove_handle)                                                                         \
    X(multi_perform)                                                                               \
    X(multi_info_read)                                                                             \
    X(multi_poll)                                                                                  \
    X(multi_wakeup)

struct CurlLibrary {
#define LEDGERKIT_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
    LEDGERKIT_CURL_FUNCTIONS(LEDGERKIT_CURL_SLOT)
#undef LEDGERKIT_CURL_SLOT
};

// The library init_process() opened: only after it succeeded. It stays loaded until the
// process ends, as libcurl requires.
const CurlLibrary& curl();

} // namespace platform::http
