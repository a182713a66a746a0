/* Recursion and deep call chains: every level is a real guest call with its own stack frame (each
 * passes a local's address down, so GCC can neither loop nor sibling-call it). */
#include "vx_sdk.h"

static VX_NOINLINE uint64_t fib(uint32_t n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static VX_NOINLINE uint64_t ackermann(uint64_t m, uint64_t n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

/* 10,000 nested frames. */
static VX_NOINLINE uint64_t chain(int32_t n, const uint64_t *parent) {
    uint64_t local[4];
    local[0] = (uint64_t)n;
    local[1] = parent[0] * 3 + 1;
    local[2] = parent[1] ^ (uint64_t)n;
    local[3] = 0;
    if (n == 0) return local[1] + local[2];
    uint64_t below = chain(n - 1, local);
    /* Work after the call keeps the frame live: the result depends on this level's locals. */
    return below * 31 + local[(uint32_t)n & 3] - parent[0];
}

static int32_t depth_seen;

static VX_NOINLINE uint32_t mutual_b(uint32_t n, uint32_t *acc);

static VX_NOINLINE uint32_t mutual_a(uint32_t n, uint32_t *acc) {
    uint32_t mine = *acc * 2654435761u + n;
    if (n == 0) return mine;
    uint32_t r = mutual_b(n - 1, &mine);
    return r ^ (mine >> 3);
}

static VX_NOINLINE uint32_t mutual_b(uint32_t n, uint32_t *acc) {
    uint32_t mine = *acc + 0x9E3779B9u * n;
    if ((int32_t)n > depth_seen) depth_seen = (int32_t)n;
    if (n == 0) return mine;
    uint32_t r = mutual_a(n - 1, &mine);
    return r + (mine << 1);
}

/* Many small frames saving callee-saved registers across calls. */
static VX_NOINLINE uint64_t spill(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint32_t n) {
    if (n == 0) return a ^ b ^ c ^ d;
    uint64_t x = spill(b + 1, c * 3, d ^ a, a + b, n - 1);
    uint64_t y = spill(a * 5, b, c + 7, d - 1, n / 2);
    return x + y * 7 + a - d;
}

int main(int argc, char **argv) {
    (void)argv;
    vx_printf("argc %d\n", argc);
    for (uint32_t i = 0; i <= 27; i += 3) vx_printf("fib(%u) = %llu\n", i, (unsigned long long)fib(i));
    for (uint64_t m = 0; m <= 3; ++m) {
        for (uint64_t n = 0; n <= 5; ++n) {
            vx_printf("ack(%llu,%llu) = %llu\n", (unsigned long long)m, (unsigned long long)n,
                      (unsigned long long)ackermann(m, n));
        }
    }
    uint64_t seed[2] = {5, 9};
    vx_printf("chain(10000) = %016llx\n", (unsigned long long)chain(10000, seed));
    vx_printf("chain(777) = %016llx\n", (unsigned long long)chain(777, seed));
    uint32_t acc = 1;
    uint32_t mutual = mutual_a(8001, &acc);
    vx_printf("mutual(8001) = %08x depth %d\n", mutual, depth_seen);
    vx_printf("spill = %016llx\n", (unsigned long long)spill(1, 2, 3, 4, 12));
    return 0;
}
