// The package download: the whole body in memory, piece by piece.
#include <fmt/core.h>

#include <sys/mman.h>

#include <charconv>
#include <cstdint>

#include "platform/http/http.hpp"
#include "platform/url/url.hpp"
#include "src/updater/updater.hpp"

namespace ledgerkit::updater {

namespace {
// Fresh memory for a package of many MiB costs a page fault per 4 KiB; 2 MiB pages save most of
// them (measured by bench/update). A hint only: nothing changes when the kernel says no.
void prefer_huge_pages(std::string& buffer)
{
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    auto end = begin + buffer.capacity();
    auto first = (begin + kHuge - 1) & ~(kHuge - 1);
    if (first + kHuge <= end)
        madvise(reinterpret_cast<void*>(first), (end - first) & ~(kHuge - 1), MADV_HUGEPAGE);
}
} // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value)
{
    for (unsigned char c : value) {
        if ((c < 32 || c > 126) && c != '\t')
            return std::nullopt; // not visible ASCII
    }
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t total = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), total);
    if (error != std::errc() || end != value.data() + value.size())
        return std::nullopt;
    return total;
}

std::expected<std::string, std::string> download_update(
    const UpdateOffer& offer, const OnChunk& on_chunk)
{
    auto url = platform::url::parse(offer.download_url);
    if (!url || url->scheme != "https")
        return std::unexpected(
            std::string("The update package address must use a secure protocol like `https`."));
    auto current = platform::semver::parse(offer.current_version);
    auto client = platform::http::Client::make({
        .user_agent = current ? user_agent(*current)
                              : fmt::format("Ledgerkit-Desktop-Updater/{}", offer.current_version),
        .time_limit = platform::http::kNoTimeLimit,
    });
    if (!client)
        return std::unexpected(client.error().description);

    std::string package;
    std::optional<std::uint64_t> total;
    bool started = false;
    bool too_large = false;
    platform::http::Request request {
        .url = offer.download_url,
        .headers = { { "Accept", "application/octet-stream" } },
        .low_speed = platform::http::LowSpeed {},
        .read_body = platform::http::ReadBody::if_success,
        .max_redirects = kMaxRedirects,
        .on_body =
            [&](const platform::http::Response& head, std::string_view piece) {
                if (!started) {
                    started = true;
                    if (auto length = head.header("Content-Length"))
                        total = parse_content_length(*length);
                    if (total && *total > kMaxPackageBytes) {
                        too_large = true;
                        return false;
                    }
                    // The one reservation, never past the cap: growing by doubling would
                    // pass it (to 1 GiB) and copy. Without a length the cap's address space is
                    // reserved, which costs memory only as it is written.
                    package.reserve(total ? *total : kMaxPackageBytes);
                    prefer_huge_pages(package);
                }
                if (package.size() + piece.size() > kMaxPackageBytes) {
                    too_large = true;
                    return false;
                }
                package.append(piece);
                if (on_chunk)
                    on_chunk(piece.size(), total);
                return true;
            },
    };
    auto response = client->send(request);
    if (too_large)
        return std::unexpected(fmt::format(
            "the update package is larger than the limit of {} MiB", kMaxPackageBytes >> 20));
    if (!response)
        return std::unexpected(response.error().description);
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}",
            platform::http::describe_status(response->status)));
    return package;
}

} // namespace ledgerkit::updater
