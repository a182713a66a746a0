/* A CPU-bound guest workload, run lifted under its runner and natively: a table-driven CRC-32 over
 * a pseudo-random buffer, a quicksort of 32-bit keys, a small double-precision matrix multiply, and
 * four threads that each fill and fold a buffer of their own (guest threads lifted, host threads
 * natively).
 *
 *   guest_bench [rounds [crc|sort|matmul|threads]]    (the runner takes its arguments from PS3_ARGV)
 *
 * Without a kernel name the first three run (the threads kernel only runs by name). With a kernel
 * name only that kernel runs; the others' lines then show their initial values. Prints one line per
 * kernel with a checksum, so both builds can be checked for the same work. */
#include "vx_sdk.h"

#if defined(VX_NATIVE)
#include <pthread.h>
#else
#include "vx_lv2.h"
/* The one firmware import the threads kernel needs (joining is a system call). */
VX_IMPORT(int32_t, sys_ppu_thread_create,
          (uint64_t *id, vx_addr entry, uint64_t arg, int32_t priority, uint64_t stack_size,
           uint64_t flags, const char *name))
#endif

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

/* ---- threads: store-heavy work on four buffers of their own ------------------------------------ */

#define THREADS 4
#define THREAD_WORDS 65536 /* 256 KiB each */

static uint32_t thread_buf[THREADS][THREAD_WORDS];
static uint32_t thread_sum[THREADS];
static int32_t thread_rounds;

static VX_NOINLINE uint64_t thread_work(uint64_t index) {
    uint32_t *b = thread_buf[index];
    uint32_t x = (uint32_t)index * 0x9E3779B9u + 1u, sum = 0;
    for (int32_t r = 0; r < thread_rounds; ++r) {
        for (uint32_t i = 0; i < THREAD_WORDS; ++i) {
            x = x * 1664525u + 1013904223u;
            b[i] = x;
        }
        for (uint32_t i = 0; i < THREAD_WORDS; i += 61) sum = ((sum << 1) | (sum >> 31)) ^ b[i];
    }
    thread_sum[index] = sum;
    return 0;
}

#if defined(VX_NATIVE)
static void *thread_entry(void *arg) {
    thread_work((uint64_t)(uintptr_t)arg);
    return NULL;
}

static void run_threads(void) {
    pthread_t t[THREADS];
    for (uint64_t i = 0; i < THREADS; ++i) pthread_create(&t[i], NULL, thread_entry, (void *)(uintptr_t)i);
    for (uint64_t i = 0; i < THREADS; ++i) pthread_join(t[i], NULL);
}
#else
static void run_threads(void) {
    uint64_t id[THREADS];
    for (uint64_t i = 0; i < THREADS; ++i)
        sys_ppu_thread_create(&id[i], VX_DESC(thread_work), i, 1000, 0x10000, VX_THREAD_JOINABLE, "bench");
    for (uint64_t i = 0; i < THREADS; ++i) {
        uint64_t status = 0;
        sys_ppu_thread_join(id[i], &status);
    }
}
#endif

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
    int do_threads = same(only, "threads");
    crc_init();
    for (uint32_t i = 0; i < BUF_BYTES; ++i) buffer[i] = (uint8_t)(next() >> 24);
    for (int i = 0; i < MAT_N; ++i) {
        for (int j = 0; j < MAT_N; ++j) {
            ma[i][j] = (double)((i * 7 + j * 3) % 17) / 8.0 - 1.0;
            mb[i][j] = (double)((i * 5 + j * 11) % 13) / 4.0 - 1.5;
        }
    }
    uint32_t threads_fold = 0;
    if (do_threads) {
        thread_rounds = rounds;
        run_threads();
        for (uint32_t i = 0; i < THREADS; ++i) threads_fold = threads_fold * 33u + thread_sum[i];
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
    vx_printf("threads %08x\n", threads_fold);
    return 0;
}
