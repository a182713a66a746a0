/* Floating point in double and float: sums, products, expressions that look fusable (they must not
 * be fused: both builds use -ffp-contract=off), explicit fused multiply-adds, conversions, special
 * values and rounding. Results are printed in fixed point and as raw bit images. */
#include "vx_sdk.h"

/* memcpy reads the bytes without the aliasing trouble of a pointer cast. The image shows what
   decimal text may not: -0.0 gives 8000000000000000, 0.0 gives all zeros. */
static uint64_t dbits(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

static uint32_t fbits(float f) {
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

static double from_bits(uint64_t b) {
    double d;
    memcpy(&d, &b, sizeof d);
    return d;
}

/* Six decimals hide small results: 1e-310 rounds to 0.000000, so only the bit image separates a
   denormal from zero. */
static void show(const char *what, double d) {
    vx_printf("%-14s %.6f  %016llx\n", what, d, (unsigned long long)dbits(d));
}

static void showf(const char *what, float f) {
    vx_printf("%-14s %.6f  %08x\n", what, (double)f, fbits(f));
}

/* volatile inputs: the compiler may not fold the arithmetic at build time. */
static volatile double vd[] = {1.0, 3.0, 0.1, 1e-300, 1e300, -2.5, 123456.789, 0.7};
static volatile float vf[] = {1.0f, 3.0f, 0.1f, 1e-30f, 1e30f, -2.5f, 1234.5678f, 0.7f};

static VX_NOINLINE double muladd(double a, double b, double c) { return a * b + c; }
static VX_NOINLINE double mulsub(double a, double b, double c) { return a * b - c; }
/* The sign flips after the sum, so an exact zero sum comes out as -0.0; rewritten as -(a*b) - c,
   the inputs 1, 1, -1 would give +0.0. */
static VX_NOINLINE double nmuladd(double a, double b, double c) { return -(a * b + c); }
static VX_NOINLINE float muladdf(float a, float b, float c) { return a * b + c; }
static VX_NOINLINE double fused(double a, double b, double c) { return __builtin_fma(a, b, c); }
static VX_NOINLINE float fusedf(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

/* Averages r with x / r for a fixed 60 turns, with no convergence test. For 1e10 it starts at 5e9
   and about halves for some 16 turns until it nears 1e5, then converges quickly. Zero and negative
   input give 0; a NaN fails both comparisons and comes out as NaN. */
static VX_NOINLINE double newton_sqrt(double x) {
    if (x <= 0) return 0;
    double r = x > 1 ? x / 2 : 1;
    for (int i = 0; i < 60; ++i) r = 0.5 * (r + x / r);
    return r;
}

/* Coefficients are stored lowest power first, so the walk starts at c[n - 1] and n must be at
   least 1. For {1, 2, 3} and x = 2 it goes 3, 8, 17. */
static VX_NOINLINE double horner(const double *c, int n, double x) {
    double r = c[n - 1];
    for (int i = n - 2; i >= 0; --i) r = r * x + c[i];
    return r;
}

int main(void) {
    double h = 0;
    float hf = 0;
    for (int i = 1; i <= 2000; ++i) {
        h += 1.0 / i;
        hf += 1.0f / (float)i;
    }
    show("harmonic", h);
    showf("harmonic f", hf);

    double a = vd[2], b = vd[7], c = vd[6];
    show("a*b+c", muladd(a, b, c));
    show("fma(a,b,c)", fused(a, b, c));
    show("a*b-c", mulsub(a, b, c));
    show("-(a*b+c)", nmuladd(a, b, c));
    /* 0.1*10 - 1 is exactly 0 unfused and 2^-54-ish fused */
    show("0.1*10-1", muladd(vd[2], 10.0, -1.0));
    show("fma 0.1*10-1", fused(vd[2], 10.0, -1.0));
    showf("a*b+c f", muladdf(vf[2], vf[7], vf[6]));
    /* 0.1f * 10 is exactly 1 + 2^-26. Fused, the 2^-26 survives (32800000); in the next row the
       product first rounds to 1.0f, which leaves 0. */
    showf("fmaf 0.1*10-1", fusedf(vf[2], 10.0f, -1.0f));
    showf("0.1f*10-1", muladdf(vf[2], 10.0f, -1.0f));

    show("1/3", vd[0] / vd[1]);
    showf("1/3 f", vf[0] / vf[1]);
    show("tiny*tiny", vd[3] * vd[3]);       /* underflows to 0 */
    show("tiny/1e10", vd[3] / 1e10);        /* a denormal */
    show("huge*huge", vd[4] * vd[4]);       /* +inf */
    show("-huge*huge", -vd[4] * vd[4]);     /* -inf */
    showf("tiny f*f", vf[3] * vf[3]);
    showf("huge f*f", vf[4] * vf[4]);
    show("-0.0", -0.0 * vd[0]);
    /* With rounding to nearest, -0 + +0 is +0, so the sign bit seen in the row before is gone
       here. */
    show("-0+0", (-0.0 * vd[0]) + 0.0);
    double inf = vd[4] * vd[4];
    double nan = inf - inf;
    vx_printf("nan: self-equal %d, less %d, greater %d, unordered %d\n", nan == nan, nan < 1.0,
              nan > 1.0, __builtin_isunordered(nan, 1.0));
    vx_printf("inf > huge %d, -inf < -huge %d\n", inf > vd[4], -inf < -vd[4]);

    show("sqrt 2", newton_sqrt(2.0));
    show("sqrt 1e10", newton_sqrt(1e10));
    static const double poly[] = {1.0, -0.5, 0.041666666666666664, -0.001388888888888889,
                                  2.48015873015873e-05};
    /* The coefficients belong to powers of x squared, so cos(0.5) takes 0.25 as its argument. */
    show("cos~(0.5)", horner(poly, 5, 0.25));

    /* conversions */
    static volatile double conv[] = {3.7, -3.7, 0.5, -0.5, 2147483647.9, -2147483648.5, 1e15 + 0.5,
                                     9.2e18, 4503599627370497.0};
    for (uint32_t i = 0; i < sizeof conv / sizeof conv[0]; ++i) {
        double d = conv[i];
        int64_t l = (int64_t)d;
        /* A cast whose truncated value does not fit is undefined. Truncation goes toward zero, so
           2147483647.9 and -2147483648.5 still fit; 1e15 + 0.5 fails the test and prints 0. */
        int32_t w = (d > -2147483649.0 && d < 2147483648.0) ? (int32_t)d : 0;
        uint64_t u = d >= 0 ? (uint64_t)d : 0;
        float f = (float)d;
        vx_printf("conv %.3f -> i32 %d i64 %lld u64 %llu f %08x\n", d, w, (long long)l,
                  (unsigned long long)u, fbits(f));
    }
    static volatile uint64_t big[] = {0, 1, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                      0xFFFFFFFFFFFFFFFFull, 0x20000000000001ull, 12345678901234567ull};
    for (uint32_t i = 0; i < sizeof big / sizeof big[0]; ++i) {
        uint64_t v = big[i];
        double d = (double)v;
        /* The same bits read as signed: all ones gives -1.0 here but 2^64 in d. */
        double s = (double)(int64_t)v;
        float f = (float)v;
        vx_printf("from %016llx: u->d %016llx s->d %016llx u->f %08x\n", (unsigned long long)v,
                  (unsigned long long)dbits(d), (unsigned long long)dbits(s), fbits(f));
    }
    static volatile int32_t ints[] = {0, 1, -1, 16777217, -16777217, 2147483647, -2147483647 - 1};
    for (uint32_t i = 0; i < sizeof ints / sizeof ints[0]; ++i) {
        int32_t v = ints[i];
        /* 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216; the double is
           exact. The uf column reads the bits as unsigned: -1 becomes 2^32, 4f800000. */
        vx_printf("int %d -> f %08x d %016llx uf %08x\n", v, fbits((float)v),
                  (unsigned long long)dbits((double)v), fbits((float)(uint32_t)v));
    }
    double nar = from_bits(0x3FF0000010000000ull); /* exactly halfway between two floats: to even */
    showf("narrow tie", (float)nar);
    showf("narrow tie+", (float)from_bits(0x3FF0000010000001ull));
    show("widen 0.1f", (double)vf[2]);
    show("fabs", __builtin_fabs(vd[5]));
    show("copysign", __builtin_copysign(vd[6], vd[5]));

    /* a small dot product and matrix chain */
    double m[3][3] = {{1, 2, 3}, {0.5, -1, 4}, {7, 0.25, -2}};
    double v[3] = {vd[2], vd[5], vd[7]};
    /* Power iteration: each turn multiplies by m and scales back to unit length, so the values
       stay bounded while rounding differences carry into the next turn. */
    for (int it = 0; it < 20; ++it) {
        double r[3];
        /* Each row needs the old v, so the products go to r first and v is written only
           afterwards. */
        for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
        double norm = newton_sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        for (int i = 0; i < 3; ++i) v[i] = r[i] / norm;
    }
    show("eig x", v[0]);
    show("eig y", v[1]);
    show("eig z", v[2]);
    vx_printf("%f %f %.0f %.3f %.9f %f %f\n", 0.0, -1.5, 2.5, 1e17, 1.0 / 7.0, 123456789012.25, 3e20);
    return 0;
}
