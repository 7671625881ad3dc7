// Edge coverage for code compiled by g++ with -fsanitize-coverage=trace-pc, in the form
// libFuzzer reads: its "extra counters" section. Each basic block's address is hashed to a
// counter index; the counter of (previous block, this block) is bumped, so the fuzzer sees
// edges, not only blocks. Threads keep their own previous block.
#include <stdint.h>

#define COUNTERS (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used))
uint8_t ledgerkit_edge_counters[COUNTERS];

static __thread uint32_t previous __attribute__((tls_model("initial-exec")));

void __sanitizer_cov_trace_pc(void)
{
    uintptr_t pc = (uintptr_t)__builtin_return_address(0);
    uint32_t block = (uint32_t)((pc ^ (pc >> 17)) * 0x9E3779B1u) >> 16;
    ledgerkit_edge_counters[(block ^ previous) & (COUNTERS - 1)]++;
    previous = block >> 1;
}

// g++ also reports floating-point comparisons, which libFuzzer does not take.
void __sanitizer_cov_trace_cmpf(float a, float b)
{
    (void)a;
    (void)b;
}

void __sanitizer_cov_trace_cmpd(double a, double b)
{
    (void)a;
    (void)b;
}
