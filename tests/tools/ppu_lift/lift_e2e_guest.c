/* The guest side of the lifter's end-to-end test: small functions the test calls one by one through
 * guest_call_ct after lifting this program. Each exercises one translation rule: recursion and
 * direct calls, a switch that GCC turns into a jump table, 64-bit multiplies, a counted loop (bdnz),
 * calls through function pointers (bctrl), tail calls, firmware imports, a system call, callee-saved
 * registers across calls, floating point and vectors. noinline/noipa keep GCC from folding the
 * pieces the test wants to see as separate guest functions. */
#include <altivec.h>

typedef unsigned long u64;
typedef long s64;
typedef unsigned int u32;

#define KEEP __attribute__((noinline, used))

/* Firmware imports: the lifter turns everything in .vx_import into a stub that dispatches the NID
 * of the function's name; the placeholder bodies never run. */
__attribute__((section(".vx_import"), noipa, used)) int vxLiftTestHandled(int x) { return x - x; }
__attribute__((section(".vx_import"), noipa, used)) int vxLiftTestUnhandled(int x) { return x - x; }

KEEP int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* Deep direct recursion: one guest frame and one host frame per level. */
KEEP u64 depth(u64 n) { return n == 0 ? 0 : 1 + depth(n - 1) * 1; }

KEEP int ext(int x);
KEEP int ext(int x) { return x * 5 + 1; }

/* Cases that call, compute and fall out: GCC emits a bounds check and a relative jump table. */
KEEP int sw(int x, int y) {
    switch (x) {
    case 0: return ext(y);
    case 1: return ext(y) + 3;
    case 2: y *= 7; break;
    case 3: return ext(y + 1) * 2;
    case 4: return y ^ 0x55;
    case 5: y -= 9; break;
    case 7: return 99;
    case 8: return ext(0) - 100;
    case 9: return y << 3;
    default: return -1;
    }
    return y + 1000;
}

KEEP u64 mul64(u64 a, u64 b) { return a * b; }
KEEP u64 mulhi64(u64 a, u64 b) { return (u64)(((unsigned __int128)a * b) >> 64); }
KEEP s64 div64(s64 a, s64 b) { return b == 0 ? 0 : a / b; }

u32 table[64];

/* A counted loop: GCC moves the count into CTR and closes the loop with bdnz. */
KEEP u32 loop_sum(u32 n) {
    for (u32 i = 0; i < 64; i++) table[i] = i * i + 1;
    u32 s = 0;
    for (u32 i = 0; i < n; i++) s += table[i & 63] * 3;
    return s;
}

typedef int (*int_fn)(int);
KEEP int twice(int x) { return 2 * x; }
KEEP int square(int x) { return x * x; }
int_fn fns[2] = {twice, square};

/* bctrl through an ELFv1 descriptor, then the TOC reload. */
KEEP int apply(int which, int x) { return fns[which & 1](x) + 1; }

/* Tail calls: each ends in a plain branch to the next function. */
KEEP int tail_c(int x) { return x * 3; }
KEEP int tail_b(int x) { return tail_c(x + 1); }
KEEP int tail_a(int x) { return tail_b(x + 2); }

KEEP int imports(int x) { return vxLiftTestHandled(x) * 100 + vxLiftTestUnhandled(x); }

/* sys_tty_write (403): r3 channel, r4 buffer, r5 length, r6 where the count goes. */
char message[] = "lifted hello\n";
u32 written;
KEEP long tty(void) {
    register u64 r11 __asm__("r11") = 403;
    register u64 r3 __asm__("r3") = 0;
    register u64 r4 __asm__("r4") = (u64)message;
    register u64 r5 __asm__("r5") = sizeof message - 1;
    register u64 r6 __asm__("r6") = (u64)&written;
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r11)
                     :
                     : "r0", "r7", "r8", "r9", "r10", "r12", "cr0", "ctr", "xer", "memory");
    return (long)r3 * 1000 + written;
}

/* Values live across calls in callee-saved registers. */
KEEP u64 keep_across(u64 a, u64 b, u64 c) {
    u64 x = a * 3, y = b * 5, z = c * 7;
    u64 f = (u64)fib((int)(a & 7));
    return x + y + z + f + (u64)fib((int)(b & 7)) * x;
}

/* At -Os GCC saves and restores callee-saved registers through the linker's _savegpr0_N and
 * _restgpr0_N routines: code without descriptors, reached by bl and by a tail branch. */
__attribute__((optimize("Os"))) KEEP u64 saved_out_of_line(u64 a, u64 b) {
    u64 x0 = a * 3, x1 = b * 5, x2 = a ^ b, x3 = a + 7, x4 = b - 9, x5 = a * b, x6 = a | 1;
    u64 f = (u64)fib((int)(a & 7));
    u64 g = (u64)fib((int)(b & 7));
    return x0 + x1 * f + x2 * g + x3 + x4 + x5 + x6 * (f + g);
}

KEEP double dot(const double *a, const double *b, int n) {
    double s = 0;
    for (int i = 0; i < n; i++) s += a[i] * b[i];
    return s;
}
double va[4] = {1.5, -2.0, 3.25, 4.0};
double vb[4] = {2.0, 0.5, -1.0, 8.0};
/* Returns the dot product scaled to an integer: r3 carries it back to the test. */
KEEP long dot_test(void) { return (long)(dot(va, vb, 4) * 100.0) + (long)__builtin_fma(va[0], vb[0], 0.25); }

KEEP int vec_test(void) {
    vector float a = {1.0f, 2.0f, 3.0f, 4.0f};
    vector float b = {0.5f, 0.5f, 2.0f, -1.0f};
    vector float c = vec_madd(a, b, a);
    vector signed int i = vec_cts(c, 0);
    vector signed int j = vec_add(i, vec_splat(i, 2));
    int out[4] __attribute__((aligned(16)));
    vec_st(j, 0, out);
    return out[0] * 1000 + out[1] * 100 + out[2] * 10 + out[3];
}

void _start(void) {}
