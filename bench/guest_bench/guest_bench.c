/* A CPU-bound guest workload, run lifted under its runner and natively: a table-driven CRC-32 over
 * a pseudo-random buffer, a quicksort of 32-bit keys, and a small double-precision matrix multiply.
 *
 *   guest_bench [rounds [crc|sort|matmul]]    (the runner takes its arguments from PS3_ARGV)
 *
 * With a kernel name only that kernel runs; the others' lines then show their initial values.
 * Prints one line per kernel with a checksum, so both builds can be checked for the same work. */
#include "vx_sdk.h"

#define BUF_BYTES (256 * 1024)
#define SORT_KEYS 40000
#define MAT_N 96

static uint8_t buffer[BUF_BYTES];
static uint32_t keys[SORT_KEYS];
static double ma[MAT_N][MAT_N], mb[MAT_N][MAT_N], mc[MAT_N][MAT_N];
static uint32_t crc_table[256];

static uint64_t rng = 0x9E3779B97F4A7C15ull;

static uint64_t next(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
}

static void crc_init(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

static VX_NOINLINE uint32_t crc32(const uint8_t *p, uint32_t n, uint32_t crc) {
    crc = ~crc;
    for (uint32_t i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

static VX_NOINLINE void quicksort(uint32_t *v, int32_t lo, int32_t hi) {
    while (lo < hi) {
        uint32_t pivot = v[lo + (hi - lo) / 2];
        int32_t i = lo, j = hi;
        while (i <= j) {
            while (v[i] < pivot) ++i;
            while (v[j] > pivot) --j;
            if (i <= j) {
                uint32_t t = v[i];
                v[i] = v[j];
                v[j] = t;
                ++i;
                --j;
            }
        }
        /* recurse into the smaller part, loop on the larger */
        if (j - lo < hi - i) {
            quicksort(v, lo, j);
            lo = i;
        } else {
            quicksort(v, i, hi);
            hi = j;
        }
    }
}

static VX_NOINLINE void matmul(void) {
    for (int i = 0; i < MAT_N; ++i) {
        for (int j = 0; j < MAT_N; ++j) {
            double s = 0;
            for (int k = 0; k < MAT_N; ++k) s += ma[i][k] * mb[k][j];
            mc[i][j] = s;
        }
    }
}

static int32_t parse_rounds(int argc, char **argv) {
    if (argc < 2) return 10;
    int32_t n = 0;
    for (const char *p = argv[1]; *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
    return n;
}

static int same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

int main(int argc, char **argv) {
    int32_t rounds = parse_rounds(argc, argv);
    const char *only = argc >= 3 ? argv[2] : "";
    int do_crc = only[0] == '\0' || same(only, "crc");
    int do_sort = only[0] == '\0' || same(only, "sort");
    int do_mat = only[0] == '\0' || same(only, "matmul");
    crc_init();
    for (uint32_t i = 0; i < BUF_BYTES; ++i) buffer[i] = (uint8_t)(next() >> 24);
    for (int i = 0; i < MAT_N; ++i) {
        for (int j = 0; j < MAT_N; ++j) {
            ma[i][j] = (double)((i * 7 + j * 3) % 17) / 8.0 - 1.0;
            mb[i][j] = (double)((i * 5 + j * 11) % 13) / 4.0 - 1.5;
        }
    }
    uint32_t crc = 0;
    uint64_t sorted_sum = 0;
    uint64_t mat_bits = 0;
    for (int32_t r = 0; r < rounds; ++r) {
        if (do_crc) crc = crc32(buffer, BUF_BYTES, crc);
        if (do_sort) {
            for (uint32_t i = 0; i < SORT_KEYS; ++i) keys[i] = (uint32_t)next();
            quicksort(keys, 0, SORT_KEYS - 1);
            for (uint32_t i = 0; i < SORT_KEYS; i += 997) sorted_sum = sorted_sum * 31 + keys[i];
        }
        if (!do_mat) continue;
        matmul();
        for (int i = 0; i < MAT_N; ++i) {
            for (int j = 0; j < MAT_N; ++j) mb[i][j] = mc[i][j] / 64.0;
        }
        uint64_t b;
        memcpy(&b, &mc[r % MAT_N][(r * 3) % MAT_N], 8);
        mat_bits = mat_bits * 131 + b;
    }
    vx_printf("rounds %d\n", rounds);
    vx_printf("crc32  %08x\n", crc);
    vx_printf("sort   %016llx\n", (unsigned long long)sorted_sum);
    vx_printf("matmul %016llx\n", (unsigned long long)mat_bits);
    return 0;
}
