/* Function pointers and indirect calls: tables of operations, callbacks, pointers returned from
 * functions and stored in structures, and a hand-written sort that calls its comparison through a
 * pointer. */
#include "vx_sdk.h"

/* Each test reaches its functions through a pointer and prints a result that depends on the right
   target being called. main hands the two-operand functions in ops to fold or draws them through
   pick, while shapes carry their own area function and insertion_sort takes its order as an
   argument. The step functions find each other through step_table, which main must fill before the
   first step runs. */
typedef int64_t (*binop)(int64_t, int64_t);

static VX_NOINLINE int64_t op_add(int64_t a, int64_t b) { return a + b; }
static VX_NOINLINE int64_t op_sub(int64_t a, int64_t b) { return a - b; }
/* Multiplies as unsigned so that a product past 64 bits wraps; signed overflow is undefined in C. */
static VX_NOINLINE int64_t op_mul(int64_t a, int64_t b) { return (int64_t)((uint64_t)a * (uint64_t)b); }
static VX_NOINLINE int64_t op_xor(int64_t a, int64_t b) { return a ^ b; }
static VX_NOINLINE int64_t op_max(int64_t a, int64_t b) { return a > b ? a : b; }

/* volatile: the calls must stay indirect, GCC may not resolve them at compile time. */
static binop volatile ops[] = {op_add, op_sub, op_mul, op_xor, op_max};
static const char *const op_names[] = {"add", "sub", "mul", "xor", "max"};

struct shape {
    const char *name;
    int64_t (*area)(const struct shape *);
    int64_t w, h;
};

static VX_NOINLINE int64_t rect_area(const struct shape *s) { return s->w * s->h; }
static VX_NOINLINE int64_t tri_area(const struct shape *s) { return s->w * s->h / 2; }

/* The 5 must match the number of entries in ops. main passes 3, 10, 17, 24, 31 and so on, which
   selects xor, add, mul, max, sub and then repeats. */
static VX_NOINLINE binop pick(uint32_t i) {
    return ops[i % 5];
}

/* Needs n of at least 1, because v[0] is read as the starting value. op_sub over 7, -3, 12 goes 7,
   10, -2. */
static VX_NOINLINE int64_t fold(binop f, const int64_t *v, uint32_t n) {
    int64_t acc = v[0];
    for (uint32_t i = 1; i < n; ++i) acc = f(acc, v[i]);
    return acc;
}

typedef int (*cmp_fn)(const void *, const void *);

static VX_NOINLINE int cmp_up(const void *a, const void *b) {
    int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
    /* Gives 1, 0 or -1 without a subtraction of x and y, which could overflow. */
    return (x > y) - (x < y);
}

static VX_NOINLINE int cmp_down(const void *a, const void *b) {
    return cmp_up(b, a);
}

static VX_NOINLINE void insertion_sort(int32_t *v, uint32_t n, cmp_fn cmp) {
    for (uint32_t i = 1; i < n; ++i) {
        int32_t key = v[i];
        uint32_t j = i;
        /* Testing j first keeps v[-1] from being read, and the strict > 0 leaves equal elements in
           their order. */
        while (j > 0 && cmp(&v[j - 1], &key) > 0) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = key;
    }
}

/* A callback chain: each step calls the next through a pointer it is given. */
typedef uint32_t (*step_fn)(uint32_t x, uint32_t depth);
static step_fn volatile step_table[3];

/* d counts the calls still to make, and the function that gets 0 returns x unchanged. The + 1 of
   step_b and the * 2 of step_c are applied on the way back. */
static VX_NOINLINE uint32_t step_a(uint32_t x, uint32_t d) { return d == 0 ? x : step_table[1](x * 3 + 1, d - 1); }
static VX_NOINLINE uint32_t step_b(uint32_t x, uint32_t d) { return d == 0 ? x : step_table[2](x ^ 0x5a5a, d - 1) + 1; }
static VX_NOINLINE uint32_t step_c(uint32_t x, uint32_t d) { return d == 0 ? x : step_table[0](x >> 1 | x << 31, d - 1) * 2; }

int main(void) {
    const int64_t values[] = {7, -3, 12, 5, -8, 100, 2};
    for (uint32_t i = 0; i < 5; ++i) {
        vx_printf("%s: %lld\n", op_names[i], (long long)fold(ops[i], values, 7));
    }
    int64_t acc = 1;
    for (uint32_t i = 0; i < 40; ++i) acc = pick(i * 7 + 3)(acc, (int64_t)i - 11);
    vx_printf("picked chain: %lld\n", (long long)acc);

    struct shape shapes[] = {{"rect", rect_area, 6, 7}, {"tri", tri_area, 9, 5}, {"rect", rect_area, 11, 13}};
    for (uint32_t i = 0; i < 3; ++i) {
        vx_printf("%s %lldx%lld area %lld\n", shapes[i].name, (long long)shapes[i].w,
                  (long long)shapes[i].h, (long long)shapes[i].area(&shapes[i]));
    }

    int32_t v[24];
    uint32_t x = 12345;
    for (uint32_t i = 0; i < 24; ++i) {
        x = x * 1103515245u + 12345u;
        /* The shift leaves 24 bits, so the cast stays non-negative and values lie in -500 to 499.
           First round: x is 3554416254, shifted 13884438, remainder 438, value -62. */
        v[i] = (int32_t)(x >> 8) % 1000 - 500;
    }
    cmp_fn volatile order = cmp_up;
    insertion_sort(v, 24, order);
    for (uint32_t i = 0; i < 24; ++i) vx_printf("%d%c", v[i], i == 23 ? '\n' : ' ');
    order = cmp_down;
    insertion_sort(v, 24, order);
    for (uint32_t i = 0; i < 24; ++i) vx_printf("%d%c", v[i], i == 23 ? '\n' : ' ');

    step_table[0] = step_a;
    step_table[1] = step_b;
    step_table[2] = step_c;
    vx_printf("steps: %u %u\n", step_table[0](1, 30), step_table[2](77, 301));

    size_t (*volatile len)(const char *) = vx_strlen;
    vx_printf("strlen through a pointer: %u\n", (unsigned)len("function pointers"));
    return 0;
}
