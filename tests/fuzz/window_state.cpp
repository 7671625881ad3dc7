// The window-state file: whatever the bytes, parsing gives a table or a reason; a table
// keeps every size within kMaxWindowDimension and survives writing and reading back whole.
// The bytes go through fuzz::expand_nesting, so they can nest far deeper than the input is long.
#include "src/desktop/window_state.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto table = ledgerkit::parse_window_state(fuzz::expand_nesting(fuzz::text(data, size)));
    if (!table) {
        fuzz::require(!table.error().empty(), "a refusal says why");
        return 0;
    }
    for (const auto& [label, record] : *table)
        fuzz::require(record.width <= ledgerkit::kMaxWindowDimension
                && record.height <= ledgerkit::kMaxWindowDimension,
            "sizes stay within the largest window");
    auto again = ledgerkit::parse_window_state(ledgerkit::serialize_window_state(*table));
    fuzz::require(again && *again == *table, "a table is written and read back whole");
    return 0;
}
