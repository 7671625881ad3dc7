// bench/update's measured side: download_update + verify_package of one package, as the update
// cycle runs them. Prints one JSON line: bytes, download and verify seconds, pieces, peak RSS.
//
//   ledgerkit-bench-update URL PUBKEY_BASE64 SIGNATURE_BASE64 VERSION
#include <sys/resource.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdio>

#include "src/updater/updater.hpp"

int main(int argc, char** argv)
{
    using namespace ledgerkit::updater;
    using Clock = std::chrono::steady_clock;
    // Four arguments plus the program name make 5. A wrong count exits with 2, a failed download
    // or verification with 1.
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s URL PUBKEY_BASE64 SIGNATURE_BASE64 VERSION\n", argv[0]);
        return 2;
    }
    UpdateOffer offer { .current_version = "0.2.6",
        .version = argv[4],
        .download_url = argv[1],
        .signature = argv[3] };
    Settings settings { .pubkey = argv[2] };

    // Counts calls of the progress callback; its two arguments are not needed here.
    std::size_t pieces = 0;
    auto start = Clock::now();
    auto package
        = download_update(offer, [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; });
    auto downloaded = Clock::now();
    if (!package) {
        std::fprintf(stderr, "download failed: %s\n", package.error().c_str());
        return 1;
    }
    // Reached only after the error check above, which *package depends on.
    auto verified = verify_package(offer, *package, settings);
    auto done = Clock::now();
    if (!verified) {
        std::fprintf(stderr, "verification failed: %s\n", verified.error().c_str());
        return 1;
    }
    // Read after verification, so the peak covers both steps; Linux reports ru_maxrss in KiB,
    // hence the key maxrss_kib.
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    // Doubled braces in the format string come out as single ones, the JSON object's own.
    std::printf("%s\n",
        fmt::format(
            R"({{"bytes": {}, "download_s": {:.4f}, "verify_s": {:.4f}, "pieces": {}, "maxrss_kib": {}}})",
            package->size(), seconds(downloaded - start), seconds(done - downloaded), pieces,
            usage.ru_maxrss)
            .c_str());
    return 0;
}
