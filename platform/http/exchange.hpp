// Internal to platform/http: one request set up on a libcurl handle, shared by the blocking
// client and the network thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/curl_library.hpp"
#include "platform/http/http.hpp"

namespace platform::http {

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl().easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What one send() needs inside libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const Request* request = nullptr;
    const Trace* trace = nullptr;
    std::vector<std::string> secrets;
    std::vector<std::string> sensitive_names;
    Response head; // status and headers of the block being read; the body goes beside it
    std::string body;
    long status = 0;
    bool headers_done = false;
    bool skipped_body = false;
    bool body_too_large = false;
};

// One request on its way: everything libcurl's callbacks point into, so it stays put (heap)
// from set-up until the outcome has been read.
struct Exchange {
    Request request;
    ClientOptions options;
    CURL* handle = nullptr;
    HeaderList headers;
    Transfer transfer;
    std::string where;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Maps libcurl's result to a Response or an Error.
    std::expected<Response, Error> outcome(CURLcode code);
};

// Whether choosing the request's proxy means asking the desktop (which may wait on the network).
bool asks_desktop(const Request& request);

// Validates the request, chooses its proxy (see Request::proxy: this may wait for the desktop's
// answer) and sets every option on `handle` (reset first).
std::expected<std::unique_ptr<Exchange>, Error> prepare(
    CURL* handle, const ClientOptions& options, Request request);

} // namespace platform::http
