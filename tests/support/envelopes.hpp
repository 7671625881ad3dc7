// The envelopes the sandbox's ingest server received, read back with the service's own
// JavaScript envelope parser (envelope_reader/, installed by tools/install-deps).
#pragma once

#include <glib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sandbox_support.hpp"

namespace test_support {

inline constexpr const char* kErrorsHost = "errors.ledgerkit.example";

inline std::string request_body(const nlohmann::json& request)
{
    std::string body = request.at("body");
    if (!request.value("body_base64", false))
        return body;
    gsize size = 0;
    guchar* data = g_base64_decode(body.c_str(), &size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    g_free(data);
    return bytes;
}

// {"header": ..., "items": [{"header": ..., "json" | "base64": ...}]}
inline nlohmann::json read_envelope(const std::string& bytes)
{
    TempDir dir;
    auto path = dir.path() / "envelope.bin";
    std::ofstream(path, std::ios::binary) << bytes;
    auto ran = run({ "node", ENVELOPE_READER, path.string() });
    auto parsed = nlohmann::json::parse(ran.out, nullptr, false);
    if (ran.status != 0 || parsed.is_discarded()) {
        ADD_FAILURE() << "the envelope reader failed (" << ran.status << "): " << ran.err;
        return nlohmann::json::object();
    }
    return parsed;
}

// Every envelope posted to the ingest host, oldest first, with the request that carried it.
struct Received {
    nlohmann::json request;
    nlohmann::json envelope;
    const nlohmann::json& event() const { return envelope.at("items").at(0).at("json"); }
};
inline std::vector<Received> received_envelopes()
{
    std::vector<Received> found;
    for (auto& request : requests(kErrorsHost))
        found.push_back({ request, read_envelope(request_body(request)) });
    return found;
}

} // namespace test_support
