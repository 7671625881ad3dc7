#include "platform/http/curl_library.hpp"

#include <dlfcn.h>
#include <fmt/core.h>

#include <mutex>

#include "platform/http/http.hpp"

namespace platform::http {

namespace {

// The soname of libcurl's ABI since 7.16, which these headers describe.
constexpr const char* kSoname = "libcurl.so.4";

// Written once, under init_process()'s once_flag, before anything can call through it.
CurlLibrary functions;

std::expected<void, std::string> open_and_initialise()
{
    // Local: its symbols stay out of the global scope, which is the point of opening it here.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return std::unexpected(fmt::format("could not load libcurl: {}", dlerror()));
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

std::expected<void, std::string> init_process()
{
    static std::once_flag once;
    static std::expected<void, std::string> outcome;
    std::call_once(once, [] { outcome = open_and_initialise(); });
    return outcome;
}

const CurlLibrary& curl()
{
    return functions;
}

} // namespace platform::http
