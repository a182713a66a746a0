/* 64-bit integer arithmetic: multiplication (low and high halves), signed and unsigned division and
 * remainder, shifts by variable amounts, rotates, carries, leading zeros, population counts, byte
 * swaps and the conversions between widths. */
#include "vx_sdk.h"

/* The fixed nonzero seed makes the "bits" line repeat from run to run. It must not be zero,
   because the shifts and XORs in next() would then return zero for good. */
static uint64_t rng_state = 0x243F6A8885A308D3ull;

/* Xorshift generator: each of the three steps can be undone, so a nonzero state never turns into
   zero. The new state is also the returned value. */
static VX_NOINLINE uint64_t next(void) {
    uint64_t x = rng_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rng_state = x;
    return x;
}

static VX_NOINLINE uint64_t rotl64(uint64_t x, uint32_t r) {
    r &= 63;
    /* The zero case is split off because x >> 64 is undefined in C. A count of 64 is masked to 0
       and gives back x unchanged. */
    return r == 0 ? x : (x << r) | (x >> (64 - r));
}

static VX_NOINLINE uint32_t rotl32(uint32_t x, uint32_t r) {
    r &= 31;
    return r == 0 ? x : (x << r) | (x >> (32 - r));
}

static VX_NOINLINE uint64_t mulhu(uint64_t a, uint64_t b) {
    /* One operand is widened before the multiplication, otherwise the product would be cut to 64
       bits and the high half lost. */
    return (uint64_t)(((unsigned __int128)a * b) >> 64);
}

static VX_NOINLINE int64_t mulhs(int64_t a, int64_t b) {
    /* The sign matters only in the high half: for -1 times 1 this gives -1, while mulhu on the
       same bit patterns gives 0. */
    return (int64_t)(((__int128)a * b) >> 64);
}

/* C leaves both a zero divisor and INT64_MIN / -1 undefined, so these two cases answer a fixed 0.
   Other quotients truncate toward zero. */
static VX_NOINLINE int64_t sdiv(int64_t a, int64_t b) { return b == 0 || (a == INT64_MIN && b == -1) ? 0 : a / b; }
/* The remainder takes the sign of the dividend, so -7 % 2 is -1. INT64_MIN % -1 needs the guard
   too, since its quotient overflows. */
static VX_NOINLINE int64_t smod(int64_t a, int64_t b) { return b == 0 || (a == INT64_MIN && b == -1) ? 0 : a % b; }
static VX_NOINLINE uint64_t udiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b; }
static VX_NOINLINE uint64_t umod(uint64_t a, uint64_t b) { return b == 0 ? 0 : a % b; }
static VX_NOINLINE int32_t sdiv32(int32_t a, int32_t b) { return b == 0 || (a == INT32_MIN && b == -1) ? 0 : a / b; }
static VX_NOINLINE uint32_t udiv32(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }

/* Counts of 64 and more are undefined for the C operator, so they are answered here as all bits
   shifted out. */
static VX_NOINLINE uint64_t shl(uint64_t x, uint32_t s) { return s >= 64 ? 0 : x << s; }
static VX_NOINLINE uint64_t shr(uint64_t x, uint32_t s) { return s >= 64 ? 0 : x >> s; }
/* Large counts are clamped to 63, which leaves only copies of the sign bit: sar(-8, 70) is -1. */
static VX_NOINLINE int64_t sar(int64_t x, uint32_t s) { return x >> (s >= 64 ? 63 : s); }
/* Unlike sar, this one masks the count, so a shift by 32 returns x itself and not the sign fill. */
static VX_NOINLINE int32_t sar32(int32_t x, uint32_t s) { return x >> (s & 31); }

/* 128-bit add and subtract through carries. */
static VX_NOINLINE void add128(uint64_t *hi, uint64_t *lo, uint64_t bhi, uint64_t blo) {
    unsigned __int128 a = ((unsigned __int128)*hi << 64) | *lo;
    a += ((unsigned __int128)bhi << 64) | blo;
    *hi = (uint64_t)(a >> 64);
    *lo = (uint64_t)a;
}

/* The builtin is undefined for 0, so the zero case supplies the full width. ctz64 does the same. */
static VX_NOINLINE int clz64(uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }
static VX_NOINLINE int ctz64(uint64_t x) { return x == 0 ? 64 : __builtin_ctzll(x); }
static VX_NOINLINE int pop64(uint64_t x) { return __builtin_popcountll(x); }
static VX_NOINLINE uint64_t bswap64(uint64_t x) { return __builtin_bswap64(x); }
static VX_NOINLINE uint32_t bswap32(uint32_t x) { return __builtin_bswap32(x); }

/* Each narrow argument is extended by its own signedness. With -5, 0xFFFFFFFF, -300, 255, -128 the
   sum is -15 + 4294967295 - 1500 + 255 - 128 = 4294965907, which fails if b is sign-extended. */
static VX_NOINLINE int64_t widen(int32_t a, uint32_t b, int16_t c, uint8_t d, int8_t e) {
    return (int64_t)a * 3 + (int64_t)b + c * 5 + d + e;
}

int main(void) {
    static const int64_t specials[] = {0, 1, -1, 2, -2, 7, -7, 1000003, -999983,
                                       INT64_MAX, INT64_MIN, 0x100000000ll, -0x100000000ll,
                                       0x7FFFFFFFll, -0x80000000ll};
    const uint32_t ns = sizeof specials / sizeof specials[0];
    uint64_t mix = 0;
    for (uint32_t i = 0; i < ns; ++i) {
        for (uint32_t j = 0; j < ns; ++j) {
            int64_t a = specials[i], b = specials[j];
            uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
            /* The product is taken unsigned so that overflow wraps. Each later step rotates before
               its XOR, so equal results of two operations do not cancel out. */
            uint64_t line = ua * ub;
            line = rotl64(line, 5) ^ mulhu(ua, ub);
            line = rotl64(line, 7) ^ (uint64_t)mulhs(a, b);
            line = rotl64(line, 11) ^ (uint64_t)sdiv(a, b);
            line = rotl64(line, 13) ^ (uint64_t)smod(a, b);
            line = rotl64(line, 17) ^ udiv(ua, ub);
            line = rotl64(line, 19) ^ umod(ua, ub);
            /* Operands are cut to their low halves, so 0x100000000 becomes a zero divisor here.
               The cast to uint32_t keeps a negative quotient from filling the upper half of line. */
            line = rotl64(line, 23) ^ (uint64_t)(uint32_t)sdiv32((int32_t)a, (int32_t)b);
            line = rotl64(line, 29) ^ udiv32((uint32_t)ua, (uint32_t)ub);
            /* mix is never reset between rows, so the first row that differs points at the
               dividend whose results changed. */
            mix = rotl64(mix, 1) + line;
        }
        vx_printf("row %2u %20lld %016llx\n", i, (long long)specials[i], (unsigned long long)mix);
    }
    /* Covers both signs around zero: -9 gives quotient -2 and remainder -1 for 4, and quotient 2
       with remainder -1 for -4. */
    for (int64_t a = -9; a <= 9; a += 3) {
        vx_printf("%lld/%d=%lld %lld%%%d=%lld  %lld/-4=%lld %lld%%-4=%lld\n", (long long)a, 4,
                  (long long)sdiv(a, 4), (long long)a, 4, (long long)smod(a, 4), (long long)a,
                  (long long)sdiv(a, -4), (long long)a, (long long)smod(a, -4));
    }
    uint64_t shifts = 0;
    /* Running to 70 crosses both 32 and 64, where the masked helpers start over, shl and shr drop
       to 0, and sar stays at the sign fill. */
    for (uint32_t s = 0; s <= 70; ++s) {
        uint64_t x = 0xF0E1D2C3B4A59687ull;
        shifts = shifts * 31 + shl(x, s) + shr(x, s) * 3 + (uint64_t)sar((int64_t)x, s) * 5 +
                 rotl64(x, s) * 7 + rotl32((uint32_t)x, s) + (uint64_t)(int64_t)sar32((int32_t)x, s);
    }
    vx_printf("shifts %016llx\n", (unsigned long long)shifts);

    uint64_t hi = 0xFFFFFFFFFFFFFFFFull, lo = 0xFFFFFFFFFFFFFFF0ull;
    /* The low half becomes 0x10 with a carry, which wraps the all-ones high half to 0. */
    add128(&hi, &lo, 0, 0x20);
    vx_printf("add128 %016llx:%016llx\n", (unsigned long long)hi, (unsigned long long)lo);

    uint64_t bits = 0;
    for (uint32_t i = 0; i < 200; ++i) {
        /* The growing shift produces values with many leading zeros, down to a single remaining
           bit at i % 64 = 63. */
        uint64_t r = next() >> (i % 64);
        /* The decimal weights keep the three counts in separate digit groups, as none exceeds 64. */
        bits = bits * 131 + (uint64_t)clz64(r) * 1000000 + (uint64_t)ctz64(r) * 1000 + (uint64_t)pop64(r);
        bits ^= bswap64(r) + bswap32((uint32_t)r);
    }
    vx_printf("bits %016llx\n", (unsigned long long)bits);
    /* Edge values: the expected answers are 64, 63, 0, 40 and 64. */
    vx_printf("clz %d %d %d ctz %d pop %d\n", clz64(0), clz64(1), clz64(1ull << 63), ctz64(1ull << 40), pop64(~0ull));
    vx_printf("widen %lld %lld\n", (long long)widen(-5, 0xFFFFFFFFu, -300, 255, -128),
              (long long)widen(INT32_MIN, 0, INT16_MIN, 0, INT8_MIN));

    uint64_t acc = 1;
    for (uint32_t i = 1; i <= 25; ++i) acc *= i; /* wraps modulo 2^64 */
    vx_printf("25! mod 2^64 = %llu\n", (unsigned long long)acc);
    int32_t w = INT32_MAX;
    /* Both sums are done unsigned, where wrapping is defined: the results are -2147483648 and
       2147483645. */
    vx_printf("wrap32 %d %u\n", (int32_t)((uint32_t)w + 1u), (uint32_t)w * 3u);
    vx_printf("signed compare %d unsigned compare %d\n", (int64_t)-1 < (int64_t)1, (uint64_t)-1 < (uint64_t)1);
    return 0;
}
