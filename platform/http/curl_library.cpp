#include "platform/http/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/core.h>

#include <mutex>

namespace platform::http {

namespace {

// The soname of libcurl's ABI since 7.16, which these headers describe.
constexpr const char* kSoname = "libcurl.so.4";

CurlLibrary& library()
{
    static CurlLibrary functions;
    return functions;
}

std::expected<void, std::string> open_and_initialise()
{
    // Local: its symbols stay out of the global scope, which is the point of opening it here.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return std::unexpected(fmt::format("could not load libcurl: {}", dlerror()));
    CurlLibrary& functions = library();
#define LEDGERKIT_CURL_RESOLVE(name)                                                               \
    functions.name = reinterpret_cast<decltype(functions.name)>(dlsym(handle, "curl_" #name));     \
    if (!functions.name)                                                                           \
        return std::unexpected(fmt::format("libcurl ({}) lacks curl_" #name, kSoname));
    LEDGERKIT_CURL_FUNCTIONS(LEDGERKIT_CURL_RESOLVE)
#undef LEDGERKIT_CURL_RESOLVE
    if (CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return std::unexpected(
            fmt::format("could not initialise libcurl: {}", functions.easy_strerror(code)));
    return {};
}

} // namespace

std::expected<void, std::string> load_curl()
{
    static std::once_flag once;
    static std::expected<void, std::string> outcome;
    std::call_once(once, [] { outcome = open_and_initialise(); });
    return outcome;
}

const CurlLibrary& curl()
{
    return library();
}

} // namespace platform::http
