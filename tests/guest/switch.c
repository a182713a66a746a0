/* Switch statements: a dense switch of the kind GCC turns into a jump table (unless the build says
 * -fno-jump-tables), a small bytecode interpreter looping over one, a sparse switch, and Duff's
 * device (a switch into the middle of a loop). The program runs at every optimisation level. */
#include "vx_sdk.h"

/* The cases run from 0 to 15 without a gap, so any k above 15 takes the default and yields 424242,
   as main's k of 16 and 17 do. */
static VX_NOINLINE int32_t dense(uint32_t k, int32_t x) {
    switch (k) {
        case 0: return x + 1;
        case 1: return x - 7;
        case 2: return x * 3;
        case 3: return x ^ 0x55;
        case 4: return x << 2;
        case 5: return x >> 1;
        case 6: return -x;
        case 7: return x | 0x100;
        case 8: return x & 0xF0F;
        case 9: return x * x;
        case 10: return x + 1000;
        case 11: return x - 1000;
        case 12: return x / 3;
        case 13: return x % 7;
        case 14: return ~x;
        /* k is unsigned, so the sum is formed modulo 2^32 and converted back on return: x = -5
           with k = 15 still gives 10. */
        case 15: return x + k;
        default: return 424242;
    }
}

enum { OP_LOADI, OP_ADD, OP_SUB, OP_MUL, OP_XOR, OP_SHL, OP_JNZ, OP_DEC, OP_PRINT, OP_MOV, OP_HALT };

/* A register machine: each instruction is an opcode and three operands. */
static VX_NOINLINE int64_t interpret(const int32_t *code, uint32_t len) {
    /* The registers need all 64 bits: main's program halts with 7529168896 in r7, which does not
       fit in 32. */
    int64_t reg[8] = {0};
    uint32_t pc = 0;
    uint32_t steps = 0;
    /* Stops before an instruction that would reach past len, and after 99999 executed
       instructions, so a program that never halts still ends with -2. */
    while (pc + 4 <= len && ++steps < 100000) {
        const int32_t *in = &code[pc];
        /* The mask keeps each register number inside reg[8] whatever the operand holds. LOADI and
           JNZ read in[2] unmasked, as an immediate and as a jump target. */
        uint32_t a = (uint32_t)in[1] & 7, b = (uint32_t)in[2] & 7, c = (uint32_t)in[3] & 7;
        pc += 4;
        switch (in[0]) {
            case OP_LOADI: reg[a] = in[2]; break;
            case OP_ADD: reg[a] = reg[b] + reg[c]; break;
            case OP_SUB: reg[a] = reg[b] - reg[c]; break;
            /* The unsigned product wraps on overflow, where a signed one would be undefined; the
               shift below is done unsigned for the same reason, with its count cut to 0..63. */
            case OP_MUL: reg[a] = (int64_t)((uint64_t)reg[b] * (uint64_t)reg[c]); break;
            case OP_XOR: reg[a] = reg[b] ^ reg[c]; break;
            case OP_SHL: reg[a] = (int64_t)((uint64_t)reg[b] << (reg[c] & 63)); break;
            /* Targets count instructions rather than words: target 2 in main's program sets pc to
               8, the OP_MUL. When the register is zero, pc already points at the next instruction. */
            case OP_JNZ: if (reg[a] != 0) pc = (uint32_t)in[2] * 4; break;
            case OP_DEC: reg[a] -= 1; break;
            case OP_PRINT: vx_printf("  vm r%u = %lld\n", a, (long long)reg[a]); break;
            case OP_MOV: reg[a] = reg[b]; break;
            case OP_HALT: return reg[a];
            default: vx_printf("  vm: bad op %d at %u\n", in[0], pc - 4); return -1;
        }
    }
    return -2;
}

static VX_NOINLINE const char *sparse(int32_t v) {
    switch (v) {
        case -1000: return "minus thousand";
        case -1: return "minus one";
        case 0: return "zero";
        case 7: return "seven";
        case 100: return "hundred";
        case 4096: return "page";
        case 65535: return "max16";
        case 1000000: return "million";
        default: return "other";
    }
}

static VX_NOINLINE char classify(char c) {
    switch (c) {
        case 'a': case 'e': case 'i': case 'o': case 'u': return 'V';
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return 'D';
        case ' ': return '_';
        case '\xe9': return 'E'; /* a negative plain char on both sides */
        default: return c >= 'a' && c <= 'z' ? 'c' : '?';
    }
}

/* Duff's device: the switch enters the unrolled loop at the remainder. */
#define DUFF_STEP sum = sum * 31 + (*to++ = (uint8_t)(*from++ ^ 0x5A))
/* For count = 11, n is 2 and the switch enters at case 3: three steps finish the first pass, then
   one full pass of eight makes 11. The sum depends on byte order, so swapped bytes change it. */
static VX_NOINLINE uint32_t duff_copy(uint8_t *to, const uint8_t *from, uint32_t count) {
    uint32_t sum = 7;
    /* Zero must leave here: its remainder would enter at case 0 and copy eight bytes, and --n
       would wrap around from 0. */
    if (count == 0) return sum;
    uint32_t n = (count + 7) / 8;
    switch (count % 8) {
        case 0: do { DUFF_STEP; __attribute__((fallthrough));
        case 7: DUFF_STEP; __attribute__((fallthrough));
        case 6: DUFF_STEP; __attribute__((fallthrough));
        case 5: DUFF_STEP; __attribute__((fallthrough));
        case 4: DUFF_STEP; __attribute__((fallthrough));
        case 3: DUFF_STEP; __attribute__((fallthrough));
        case 2: DUFF_STEP; __attribute__((fallthrough));
        case 1: DUFF_STEP;
                } while (--n > 0);
    }
    return sum;
}

int main(void) {
    uint8_t src[40], dst[48];
    for (uint32_t i = 0; i < sizeof src; ++i) src[i] = (uint8_t)(i * 37 + 11);
    /* Steps of 3 from 0 to 39 meet all eight remainders modulo 8, so the switch is entered at
       every one of its labels. */
    for (uint32_t count = 0; count <= sizeof src; count += 3) {
        /* Bytes from count onwards must keep this marker; any that lost it are counted in tail. */
        for (uint32_t i = 0; i < sizeof dst; ++i) dst[i] = 0xEE;
        uint32_t sum = duff_copy(dst, src, count);
        uint32_t tail = 0;
        for (uint32_t i = count; i < sizeof dst; ++i) tail += dst[i] != 0xEE;
        vx_printf("duff(%u) = %08x, %02x..%02x, %u written past the end\n", count, sum, dst[0],
                  count ? dst[count - 1] : 0, tail);
    }

    /* Each result feeds the next input, so one wrong case alters the lines after it. The remainder
       keeps x between -979 and 1019, so x * x cannot overflow. */
    int32_t x = 17;
    for (uint32_t k = 0; k < 18; ++k) {
        int32_t r = dense(k, x);
        vx_printf("dense(%u, %d) = %d\n", k, x, r);
        x = r % 1000 + 20;
    }
    /* r0 = 12!, printing every partial product; then a shift-xor mix */
    static const int32_t program[] = {
        OP_LOADI, 0, 1, 0,  OP_LOADI, 1, 12, 0,
        /* 2: */ OP_MUL, 0, 0, 1,  OP_PRINT, 0, 0, 0,  OP_DEC, 1, 0, 0,  OP_JNZ, 1, 2, 0,
        OP_LOADI, 2, 3, 0,  OP_SHL, 3, 0, 2,  OP_XOR, 4, 3, 0,  OP_SUB, 5, 4, 0,
        OP_ADD, 6, 5, 3,  OP_MOV, 7, 6, 0,  OP_PRINT, 7, 0, 0,  OP_HALT, 7, 0, 0,
    };
    vx_printf("interpret = %lld\n", (long long)interpret(program, sizeof program / sizeof program[0]));
    /* The second instruction has opcode 42, so the interpreter reports it at word 4 and returns
       -1. */
    static const int32_t bad[] = {OP_LOADI, 3, 99, 0, 42, 0, 0, 0};
    vx_printf("interpret bad = %lld\n", (long long)interpret(bad, 8));
    static const int32_t probes[] = {-1000, -1, 0, 1, 7, 100, 101, 4096, 65535, 65536, 1000000};
    for (uint32_t i = 0; i < sizeof probes / sizeof probes[0]; ++i) {
        vx_printf("sparse(%d) = %s\n", probes[i], sparse(probes[i]));
    }
    const char text[] = "switch 2 caf\xe9 queue!";
    char out[sizeof text];
    for (uint32_t i = 0; i + 1 < sizeof text; ++i) out[i] = classify(text[i]);
    out[sizeof text - 1] = '\0';
    vx_printf("classify: %s (%d)\n", out, (int)text[sizeof text - 8]);
    return 0;
}
