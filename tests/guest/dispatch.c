/* Table dispatch in the shapes GCC gives it inside loops: a thread-entry style endless loop around a
 * dense if/else-if chain on a command loaded from memory and ended by a sentinel (with and without a
 * call each turn); a switch whose
 * bound is the loop's own condition (no compare of its own); a switch on a masked value that needs no
 * bound; one dispatch reached from two paths that bound the index differently; and a switch on a
 * signed value with a negative lowest case. The program is built at every optimisation level. */
#include "vx_sdk.h"

#define CMD_END 9

/* The mailbox the worker reads; volatile keeps every command a load from memory. */
static volatile uint32_t mailbox[64];

static void post(const uint32_t *cmds, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) mailbox[i] = cmds[i];
}

/* A thread entry: loops for ever, one command a turn, until the sentinel. */
static VX_NOINLINE uint64_t worker(uint64_t arg) {
    uint64_t acc = arg;
    uint32_t at = 0;
    for (;;) {
        uint32_t c = mailbox[at++ & 63];
        if (c == 0)
            acc += 3;
        else if (c == 1)
            acc ^= 0x55;
        else if (c == 2)
            acc *= 7;
        else if (c == 3)
            acc -= 11;
        else if (c == 4)
            acc <<= 1;
        else if (c == 5)
            acc >>= 2;
        else if (c == 6)
            acc |= 0x100;
        else if (c == 7)
            acc = ~acc;
        else if (c == 8)
            acc += at;
        else if (c == CMD_END)
            return acc;
        else
            acc += (uint64_t)c << 8;
    }
}

/* The same loop with a call each turn (a thread's wait for its next command): the table's address
 * is kept in a callee-saved register from before the loop. */
static volatile uint32_t turns;

static VX_NOINLINE void wait_turn(uint32_t at) {
    turns = turns + at;
}

static VX_NOINLINE uint64_t waiting_worker(uint64_t arg) {
    uint64_t acc = arg;
    uint32_t at = 0;
    for (;;) {
        wait_turn(at);
        uint32_t c = mailbox[at++ & 63];
        if (c == 0)
            acc += 5;
        else if (c == 1)
            acc ^= 0xAA;
        else if (c == 2)
            acc *= 9;
        else if (c == 3)
            acc -= 13;
        else if (c == 4)
            acc <<= 3;
        else if (c == 5)
            acc >>= 1;
        else if (c == 6)
            acc |= 0x1000;
        else if (c == 7)
            acc = ~acc;
        else if (c == CMD_END)
            return acc + turns;
    }
}

/* The loop condition bounds the value; GCC folds the switch's own bound check into it. */
static VX_NOINLINE int64_t folded(const uint8_t *ops, int64_t x) {
    uint32_t i = 0, op;
    while ((op = ops[i++]) < 6) {
        switch (op) {
            case 0: x += 5; break;
            case 1: x -= 9; break;
            case 2: x *= 3; break;
            case 3: x ^= 0x3C; break;
            case 4: x = -x; break;
            case 5: x = x / 2; break;
        }
    }
    return x * 100 + (int64_t)op;
}

/* Every value of the masked index has its case: no bound at all. */
static VX_NOINLINE uint32_t masked(uint32_t seed, uint32_t rounds) {
    uint32_t h = seed;
    for (uint32_t r = 0; r < rounds; ++r) {
        switch ((h >> 3) & 7) {
            case 0: h = h * 33 + 1; break;
            case 1: h ^= h << 7; break;
            case 2: h += 0x9E3779B9u; break;
            case 3: h = (h >> 5) | (h << 27); break;
            case 4: h -= r; break;
            case 5: h ^= 0xA5A5A5A5u; break;
            case 6: h = h * 5 + r; break;
            case 7: h = ~h + 3; break;
        }
    }
    return h;
}

/* Two ways into one dispatch: both bound the index, by different means. */
static VX_NOINLINE int32_t two_ways(uint32_t a, uint32_t b) {
    uint32_t k;
    if (a & 1)
        k = b & 3;
    else if (b < 4)
        k = b;
    else
        return -1;
    switch (k) {
        case 0: return (int32_t)(a + 100);
        case 1: return (int32_t)(a * 2);
        case 2: return (int32_t)(a - 50);
        case 3: return (int32_t)(a ^ 0xFF);
    }
    return -2;
}

/* A signed selector with negative cases. */
static VX_NOINLINE const char *sign_name(int32_t v) {
    switch (v) {
        case -3: return "minus three";
        case -2: return "minus two";
        case -1: return "minus one";
        case 0: return "zero";
        case 1: return "one";
        case 2: return "two";
        case 3: return "three";
        case 4: return "four";
        default: return "far";
    }
}

int main(void) {
    static const uint32_t run1[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 2, 2, 5, 8, CMD_END};
    post(run1, sizeof run1 / sizeof run1[0]);
    vx_printf("worker run1 = %016llx\n", (unsigned long long)worker(1000));
    static const uint32_t run2[] = {7, 7, 4, 4, 4, 200, 3, 8, 8, 8, 1, 0, CMD_END};
    post(run2, sizeof run2 / sizeof run2[0]);
    vx_printf("worker run2 = %016llx\n", (unsigned long long)worker(0x123456789ull));
    vx_printf("waiting worker run2 = %016llx\n", (unsigned long long)waiting_worker(77));
    post(run1, sizeof run1 / sizeof run1[0]);
    vx_printf("waiting worker run1 = %016llx\n", (unsigned long long)waiting_worker(5));

    static const uint8_t prog1[] = {0, 2, 2, 1, 3, 4, 5, 0, 2, 6};
    static const uint8_t prog2[] = {5, 5, 4, 3, 2, 1, 0, 200};
    vx_printf("folded = %lld %lld\n", (long long)folded(prog1, 7), (long long)folded(prog2, -1234));
    vx_printf("masked = %08x %08x\n", masked(1, 200), masked(0xDEADBEEFu, 1000));
    for (uint32_t a = 0; a < 3; ++a) {
        for (uint32_t b = 0; b < 6; ++b) vx_printf(" %d", two_ways(a, b));
        vx_printf("\n");
    }
    for (int32_t v = -5; v <= 6; ++v) vx_printf("sign_name(%d) = %s\n", v, sign_name(v));
    return 0;
}
