/* AltiVec on the guest, checked against a scalar model of the same operations natively: integer
 * lane arithmetic (modular and saturating), shifts and rotates, compares and selects, permutes,
 * merges, splats, float add/multiply-add/negative multiply-subtract, min/max, conversions and the
 * all/any predicates. Every result vector is printed as its lanes. */
#include "vx_sdk.h"

#if defined(__ALTIVEC__)
#include <altivec.h>
/* Selects which of the two run() bodies is built. Both print the same labels in the same order, so
   their outputs can be compared line by line. */
#define GUEST_VMX 1
#else
#define GUEST_VMX 0
float fmaf(float, float, float);
#endif

/* One 16-byte image seen as bytes, words or floats. The alignment matters because vec_ld and
   vec_st ignore the low four address bits and would otherwise touch the wrong 16 bytes. The byte
   order inside w depends on the machine, so data filled as words is printed as words and data
   filled as bytes is printed from b. */
typedef union {
    uint8_t b[16];
    uint32_t w[4];
    int32_t sw[4];
    float f[4];
} __attribute__((aligned(16))) lanes;

static void print_w(const char *what, const lanes *v) {
    vx_printf("%-10s %08x %08x %08x %08x\n", what, v->w[0], v->w[1], v->w[2], v->w[3]);
}

static void print_b(const char *what, const lanes *v) {
    vx_printf("%-10s", what);
    for (int i = 0; i < 16; ++i) vx_printf(" %02x", v->b[i]);
    vx_printf("\n");
}

static void print_h(const char *what, const lanes *v) {
    vx_printf("%-10s", what);
    /* halfword lane i is the big-endian pair of image bytes 2i and 2i+1 */
    for (int i = 0; i < 8; ++i) vx_printf(" %04x", (unsigned)v->b[2 * i] << 8 | v->b[2 * i + 1]);
    vx_printf("\n");
}

/* Copies the bit pattern without breaking the aliasing rules. Printing it beside the rounded
   decimal exposes a difference in the last bit or in the sign of zero that %.4f would hide. */
static uint32_t f2u(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

static void print_f(const char *what, const lanes *v) {
    vx_printf("%-10s", what);
    for (int i = 0; i < 4; ++i) vx_printf(" %.4f(%08x)", (double)v->f[i], f2u(v->f[i]));
    vx_printf("\n");
}

/* Inputs shared by both versions of run(). They are zero until init() fills them, and run() only
   reads them. */
static lanes A, B, C, F1, F2, F3, BYTES1, BYTES2, PERM;
static uint8_t unaligned_src[48] __attribute__((aligned(16)));

static void init(void) {
    /* Lane values sit on the edges of the integer range: adding wa and wb gives 0, 80000000, 0 and
       F0E21567, so wrapping and the change of sign both show. Lane 2 is equal in both, which gives
       the equality tests one match. */
    static const uint32_t wa[4] = {0x00000001u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu};
    static const uint32_t wb[4] = {0xFFFFFFFFu, 0x00000001u, 0x80000000u, 0x12345678u};
    /* Serves as a bit mask for and, or, andc and sel, and as rotate counts, where only the low
       five bits matter: 31, 0, 15 and 0. */
    static const uint32_t wc[4] = {0x0000FFFFu, 0xFFFF0000u, 0x0F0F0F0Fu, 0x00000000u};
    static const float fa[4] = {1.5f, -2.25f, 1000.0f, 0.1f};
    static const float fb[4] = {0.5f, 4.0f, -0.001f, 3.0f};
    static const float fc[4] = {-1.0f, 0.75f, 12.5f, 7.0f};
    for (int i = 0; i < 4; ++i) {
        A.w[i] = wa[i];
        B.w[i] = wb[i];
        C.w[i] = wc[i];
        F1.f[i] = fa[i];
        F2.f[i] = fb[i];
        F3.f[i] = fc[i];
    }
    for (int i = 0; i < 16; ++i) {
        /* Wraps once, at i = 15, where 258 becomes 2. Paired with BYTES2, which falls from 250 to
           115, it makes the saturating operations meet both clamped and plain lanes. */
        BYTES1.b[i] = (uint8_t)(i * 17 + 3);
        BYTES2.b[i] = (uint8_t)(250 - i * 9);
        /* The factor 7 is odd, so the sixteen selectors differ. They start 5, 12, 19: the first
           two pick from the first operand, and 19 picks byte 3 of the second. */
        PERM.b[i] = (uint8_t)((i * 7 + 5) & 0x1F);
    }
    for (int i = 0; i < 48; ++i) unaligned_src[i] = (uint8_t)(i * 5 + 1);
}

#if GUEST_VMX

/* The address must be 16-byte aligned, since vec_ld rounds it down. The cast only relabels the
   loaded bits and converts no values. */
#define LOAD(T, x) ((T)vec_ld(0, (const unsigned char *)&(x)))
#define STORE(v, x) vec_st((vector unsigned char)(v), 0, (unsigned char *)&(x))

static VX_NOINLINE void run(void) {
    lanes r;
    vector unsigned int a = LOAD(vector unsigned int, A), b = LOAD(vector unsigned int, B);
    vector unsigned int c = LOAD(vector unsigned int, C);
    vector signed int sa = (vector signed int)a, sb = (vector signed int)b;
    vector float f1 = LOAD(vector float, F1), f2 = LOAD(vector float, F2), f3 = LOAD(vector float, F3);
    vector unsigned char b1 = LOAD(vector unsigned char, BYTES1), b2 = LOAD(vector unsigned char, BYTES2);
    vector unsigned char pm = LOAD(vector unsigned char, PERM);

    STORE(vec_add(a, b), r); print_w("add", &r);
    STORE(vec_sub(a, b), r); print_w("sub", &r);
    STORE(vec_and(a, c), r); print_w("and", &r);
    STORE(vec_or(a, c), r); print_w("or", &r);
    STORE(vec_xor(a, b), r); print_w("xor", &r);
    STORE(vec_andc(a, c), r); print_w("andc", &r);
    /* A set bit in c takes the bit from b, a clear one takes it from a. */
    STORE(vec_sel(a, b, c), r); print_w("sel", &r);
    STORE(vec_sl(a, b), r); print_w("sl", &r);
    STORE(vec_sr(a, b), r); print_w("sr", &r);
    /* sa makes this shift copy the sign bit, while vec_sr above fills with zeros; both use only
       the low five bits of each lane of b as the count. */
    STORE(vec_sra(sa, b), r); print_w("sra", &r);
    STORE(vec_rl(a, c), r); print_w("rl", &r);
    STORE(vec_cmpgt(sa, sb), r); print_w("cmpgt s", &r);
    STORE(vec_cmpgt(a, b), r); print_w("cmpgt u", &r);
    STORE(vec_cmpeq(a, b), r); print_w("cmpeq", &r);
    STORE(vec_max(sa, sb), r); print_w("max s", &r);
    STORE(vec_min(a, b), r); print_w("min u", &r);
    STORE(vec_splat(a, 3), r); print_w("splat 3", &r);
    STORE(vec_splat_s32(-7), r); print_w("splat -7", &r);
    STORE(vec_mergeh(a, b), r); print_w("mergeh", &r);
    STORE(vec_mergel(a, b), r); print_w("mergel", &r);
    STORE(vec_perm(b1, b2, pm), r); print_b("perm", &r);
    STORE(vec_sld(b1, b2, 5), r); print_b("sld 5", &r);
    STORE(vec_adds(b1, b2), r); print_b("adds u8", &r);
    STORE(vec_subs(b1, b2), r); print_b("subs u8", &r);
    STORE(vec_add(b1, b2), r); print_b("add u8", &r);
    STORE(vec_avg(b1, b2), r); print_b("avg u8", &r);
    STORE(vec_add((vector unsigned short)b1, (vector unsigned short)b2), r); print_h("add u16", &r);
    STORE(vec_mergeh(b1, b2), r); print_b("mergeh b", &r);
    /* Reads 16 bytes from offset 19 by joining two aligned loads, bytes 16..31 and 32..47.
       vec_lvsl(3, ...) yields the selectors 3 to 18, so the permute picks bytes 19..34, with
       values 96 to 171. The second load ends exactly at the end of the array. */
    vector unsigned char lo = vec_ld(0, unaligned_src + 16), hi = vec_ld(16, unaligned_src + 16);
    STORE(vec_perm(lo, hi, vec_lvsl(3, unaligned_src + 16)), r); print_b("misalign", &r);

    STORE(vec_add(f1, f2), r); print_f("addf", &r);
    STORE(vec_sub(f1, f2), r); print_f("subf", &r);
    STORE(vec_madd(f1, f2, f3), r); print_f("madd", &r);
    STORE(vec_nmsub(f1, f2, f3), r); print_f("nmsub", &r);
    STORE(vec_max(f1, f2), r); print_f("maxf", &r);
    STORE(vec_min(f1, f2), r); print_f("minf", &r);
    STORE(vec_cmpgt(f1, f2), r); print_w("cmpgtf", &r);
    STORE(vec_ctf(sa, 0), r); print_f("ctf", &r);
    STORE(vec_cts(vec_madd(f1, f3, f2), 0), r); print_w("cts", &r);
    /* The factor 3e9 drives lanes 0 and 2 above the signed range and lane 1 below it, so they
       clamp to 7FFFFFFF and 80000000; lane 3, near 3e8, still converts normally. */
    STORE(vec_cts(vec_madd(f1, (vector float){3e9f, 3e9f, 3e9f, 3e9f}, f2), 0), r); print_w("cts sat", &r);
    vx_printf("all_gt %d any_gt %d all_eq %d any_eq %d\n", vec_all_gt(f1, f2), vec_any_gt(f1, f2),
              vec_all_eq(a, a), vec_any_eq(a, b));
    vx_printf("all_gt self+1 %d\n", vec_all_gt(vec_add(f3, (vector float){100, 100, 100, 100}), f3));
}

#else

typedef uint32_t (*wop)(uint32_t, uint32_t);

static void map_w(lanes *r, const lanes *x, const lanes *y, wop op) {
    for (int i = 0; i < 4; ++i) r->w[i] = op(x->w[i], y->w[i]);
}

static uint32_t w_add(uint32_t x, uint32_t y) { return x + y; }
static uint32_t w_sub(uint32_t x, uint32_t y) { return x - y; }
static uint32_t w_and(uint32_t x, uint32_t y) { return x & y; }
static uint32_t w_or(uint32_t x, uint32_t y) { return x | y; }
static uint32_t w_xor(uint32_t x, uint32_t y) { return x ^ y; }
static uint32_t w_andc(uint32_t x, uint32_t y) { return x & ~y; }
static uint32_t w_sl(uint32_t x, uint32_t y) { return x << (y & 31); }
static uint32_t w_sr(uint32_t x, uint32_t y) { return x >> (y & 31); }
/* Builds the sign fill by hand instead of right-shifting a negative int. For DEADBEEF and count
   24, x >> s is DE and the fill is FFFFFF00, giving FFFFFFDE. */
static uint32_t w_sra(uint32_t x, uint32_t y) {
    uint32_t s = y & 31;
    return (x >> s) | ((x & 0x80000000u) && s ? ~(0xFFFFFFFFu >> s) : 0);
}
static uint32_t w_rl(uint32_t x, uint32_t y) {
    uint32_t s = y & 31;
    /* A count of zero has to be split off because x >> 32 is undefined. With count 31, the value 1
       becomes 80000000. */
    return s ? (x << s) | (x >> (32 - s)) : x;
}
static uint32_t w_gts(uint32_t x, uint32_t y) { return (int32_t)x > (int32_t)y ? 0xFFFFFFFFu : 0; }
static uint32_t w_gtu(uint32_t x, uint32_t y) { return x > y ? 0xFFFFFFFFu : 0; }
static uint32_t w_eq(uint32_t x, uint32_t y) { return x == y ? 0xFFFFFFFFu : 0; }
static uint32_t w_maxs(uint32_t x, uint32_t y) { return (int32_t)x > (int32_t)y ? x : y; }
static uint32_t w_minu(uint32_t x, uint32_t y) { return x < y ? x : y; }

/* Selectors 0..15 take a byte from x and 16..31 from y. The result is built in t, so r may be the
   same object as any input. */
static void bytes_perm(lanes *r, const lanes *x, const lanes *y, const lanes *ctl) {
    lanes t;
    for (int i = 0; i < 16; ++i) {
        uint32_t k = ctl->b[i] & 0x1F;
        t.b[i] = k < 16 ? x->b[k] : y->b[k - 16];
    }
    *r = t;
}

/* Models the vector conversion: NaN becomes 0 and out-of-range values clamp, where a plain C cast
   would be undefined. The upper test uses >= because 2^31 is exact as a float while 2^31 - 1 is
   not. Values in range are truncated toward zero, so 2.3125 gives 2. */
static uint32_t cts(float v) {
    if (v != v) return 0;
    if (v < -2147483648.0f) return 0x80000000u;
    if (v >= 2147483648.0f) return 0x7FFFFFFFu;
    return (uint32_t)(int32_t)v;
}

static VX_NOINLINE void run(void) {
    lanes r;
    map_w(&r, &A, &B, w_add); print_w("add", &r);
    map_w(&r, &A, &B, w_sub); print_w("sub", &r);
    map_w(&r, &A, &C, w_and); print_w("and", &r);
    map_w(&r, &A, &C, w_or); print_w("or", &r);
    map_w(&r, &A, &B, w_xor); print_w("xor", &r);
    map_w(&r, &A, &C, w_andc); print_w("andc", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = (A.w[i] & ~C.w[i]) | (B.w[i] & C.w[i]);
    print_w("sel", &r);
    map_w(&r, &A, &B, w_sl); print_w("sl", &r);
    map_w(&r, &A, &B, w_sr); print_w("sr", &r);
    map_w(&r, &A, &B, w_sra); print_w("sra", &r);
    map_w(&r, &A, &C, w_rl); print_w("rl", &r);
    map_w(&r, &A, &B, w_gts); print_w("cmpgt s", &r);
    map_w(&r, &A, &B, w_gtu); print_w("cmpgt u", &r);
    map_w(&r, &A, &B, w_eq); print_w("cmpeq", &r);
    map_w(&r, &A, &B, w_maxs); print_w("max s", &r);
    map_w(&r, &A, &B, w_minu); print_w("min u", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = A.w[3];
    print_w("splat 3", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = (uint32_t)-7;
    print_w("splat -7", &r);
    {
        lanes t = {{0}};
        t.w[0] = A.w[0]; t.w[1] = B.w[0]; t.w[2] = A.w[1]; t.w[3] = B.w[1];
        print_w("mergeh", &t);
        t.w[0] = A.w[2]; t.w[1] = B.w[2]; t.w[2] = A.w[3]; t.w[3] = B.w[3];
        print_w("mergel", &t);
    }
    bytes_perm(&r, &BYTES1, &BYTES2, &PERM); print_b("perm", &r);
    for (int i = 0; i < 16; ++i) r.b[i] = i + 5 < 16 ? BYTES1.b[i + 5] : BYTES2.b[i + 5 - 16];
    print_b("sld 5", &r);
    for (int i = 0; i < 16; ++i) {
        /* The sum is widened before clamping: 20 + 241 = 261 is stored as 255, while the plain add
           further down keeps only 5. */
        uint32_t s = (uint32_t)BYTES1.b[i] + BYTES2.b[i];
        r.b[i] = (uint8_t)(s > 255 ? 255 : s);
    }
    print_b("adds u8", &r);
    for (int i = 0; i < 16; ++i) r.b[i] = BYTES1.b[i] > BYTES2.b[i] ? (uint8_t)(BYTES1.b[i] - BYTES2.b[i]) : 0;
    print_b("subs u8", &r);
    for (int i = 0; i < 16; ++i) r.b[i] = (uint8_t)(BYTES1.b[i] + BYTES2.b[i]);
    print_b("add u8", &r);
    /* The added 1 rounds halves up: 3 and 250 average to 127, not 126. The 32-bit sum keeps the
       ninth bit until the shift. */
    for (int i = 0; i < 16; ++i) r.b[i] = (uint8_t)(((uint32_t)BYTES1.b[i] + BYTES2.b[i] + 1) >> 1);
    print_b("avg u8", &r);
    /* halfword lanes of the big-endian images: byte 2i is the high byte */
    for (int i = 0; i < 8; ++i) {
        /* Lanes are put together from bytes so the result does not depend on the host's byte
           order. Carries cross from low to high byte: 0314 + FAF1 = FE05, where a bytewise add
           would give FD05. */
        uint32_t x = (uint32_t)BYTES1.b[2 * i] << 8 | BYTES1.b[2 * i + 1];
        uint32_t y = (uint32_t)BYTES2.b[2 * i] << 8 | BYTES2.b[2 * i + 1];
        uint32_t s = (x + y) & 0xFFFF;
        r.b[2 * i] = (uint8_t)(s >> 8);
        r.b[2 * i + 1] = (uint8_t)s;
    }
    print_h("add u16", &r);
    for (int i = 0; i < 8; ++i) {
        r.b[2 * i] = BYTES1.b[i];
        r.b[2 * i + 1] = BYTES2.b[i];
    }
    print_b("mergeh b", &r);
    for (int i = 0; i < 16; ++i) r.b[i] = unaligned_src[16 + 3 + i];
    print_b("misalign", &r);

    for (int i = 0; i < 4; ++i) r.f[i] = F1.f[i] + F2.f[i];
    print_f("addf", &r);
    for (int i = 0; i < 4; ++i) r.f[i] = F1.f[i] - F2.f[i];
    print_f("subf", &r);
    /* fmaf rounds once, as the vector multiply-add does; a separate multiply and add would round
       twice and could differ in the last bit. */
    for (int i = 0; i < 4; ++i) r.f[i] = fmaf(F1.f[i], F2.f[i], F3.f[i]);
    print_f("madd", &r);
    /* Equals -(F1 * F2 - F3) with a single rounding: lane 0 is -(0.75 + 1) = -1.75. */
    for (int i = 0; i < 4; ++i) r.f[i] = -fmaf(F1.f[i], F2.f[i], -F3.f[i]);
    print_f("nmsub", &r);
    for (int i = 0; i < 4; ++i) r.f[i] = F1.f[i] > F2.f[i] ? F1.f[i] : F2.f[i];
    print_f("maxf", &r);
    for (int i = 0; i < 4; ++i) r.f[i] = F1.f[i] < F2.f[i] ? F1.f[i] : F2.f[i];
    print_f("minf", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = F1.f[i] > F2.f[i] ? 0xFFFFFFFFu : 0;
    print_w("cmpgtf", &r);
    for (int i = 0; i < 4; ++i) r.f[i] = (float)A.sw[i];
    print_f("ctf", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = cts(fmaf(F1.f[i], F3.f[i], F2.f[i]));
    print_w("cts", &r);
    for (int i = 0; i < 4; ++i) r.w[i] = cts(fmaf(F1.f[i], 3e9f, F2.f[i]));
    print_w("cts sat", &r);
    int all_gt = 1, any_gt = 0, any_eq = 0;
    /* Lanes 0 and 2 of F1 are greater and lanes 1 and 3 are not, so all_gt ends at 0 and any_gt at
       1. Only lane 2 makes any_eq true. The literal 1 printed below stands for comparing A with
       itself. */
    for (int i = 0; i < 4; ++i) {
        all_gt &= F1.f[i] > F2.f[i];
        any_gt |= F1.f[i] > F2.f[i];
        any_eq |= A.w[i] == B.w[i];
    }
    vx_printf("all_gt %d any_gt %d all_eq %d any_eq %d\n", all_gt, any_gt, 1, any_eq);
    int all_gt2 = 1;
    for (int i = 0; i < 4; ++i) all_gt2 &= F3.f[i] + 100.0f > F3.f[i];
    vx_printf("all_gt self+1 %d\n", all_gt2);
}

#endif

int main(void) {
    /* Must come before run(), which would otherwise work on all-zero inputs. */
    init();
    run();
    return 0;
}
