/* The oracle's reference side: a big-endian PPC64 Linux program, run under qemu-ppc64 -cpu 970, that
 * executes the real instructions of oracle_cases.h on their seeded inputs.
 *
 *   oracle_ppc digest <family> <inputs>   per-op digests of the family's results, to stdout
 *   oracle_ppc raw <op name> <inputs>     every result record of one op, to stdout
 *
 * Each field combination of an op gets a two-instruction stub, "<instruction>; blr", written into
 * an executable buffer before any of them runs (so qemu translates each stub once, and every value
 * of SH, MB, ME, CRM, SIMM... can be tested without an asm statement per value). One of three
 * inline-assembly shapes loads the input state into the fixed registers, calls the stub and stores
 * the state back. Exit status 0 on success, 2 for a bad command line, 3 when out of memory or
 * unable to write. */
#include "../oracle_cases.h"

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* "ORACLE_OFF_<field>" as an assembler operand. */
#define O_(x) #x
#define O_STR(x) O_(x)
#define O(field) O_STR(ORACLE_OFF_##field)

/* r0, r3..r6, XER, CR */
static void exec_int(const uint32_t *stub, OracleState *s) {
    __asm__ volatile(
        "ld 0," O(GPR) "(%0)\n\t"
        "ld 3," O(GPR) "+8(%0)\n\t"
        "ld 4," O(GPR) "+16(%0)\n\t"
        "ld 5," O(GPR) "+24(%0)\n\t"
        "ld 6," O(GPR) "+32(%0)\n\t"
        "lwz 7," O(CR) "(%0)\n\t"
        "mtcrf 255,7\n\t"
        "lwz 7," O(XER) "(%0)\n\t"
        "mtxer 7\n\t"
        "mtctr %1\n\t"
        "bctrl\n\t"
        "std 0," O(GPR) "(%0)\n\t"
        "std 3," O(GPR) "+8(%0)\n\t"
        "std 4," O(GPR) "+16(%0)\n\t"
        "std 5," O(GPR) "+24(%0)\n\t"
        "std 6," O(GPR) "+32(%0)\n\t"
        "mfcr 7\n\t"
        "stw 7," O(CR) "(%0)\n\t"
        "mfxer 7\n\t"
        "stw 7," O(XER) "(%0)\n\t"
        :
        : "b"(s), "r"(stub)
        : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "ctr", "lr", "xer", "cr0", "cr1", "cr2", "cr3",
          "cr4", "cr5", "cr6", "cr7", "memory");
}

/* f1..f4, FPSCR, XER (for SO), CR; FPSCR is reset to 0 afterwards so the C code around keeps
 * round-to-nearest. */
static void exec_fp(const uint32_t *stub, OracleState *s) {
    __asm__ volatile(
        "lfd 1," O(FPR) "(%0)\n\t"
        "lfd 2," O(FPR) "+8(%0)\n\t"
        "lfd 3," O(FPR) "+16(%0)\n\t"
        "lfd 4," O(FPR) "+24(%0)\n\t"
        "lwz 7," O(CR) "(%0)\n\t"
        "mtcrf 255,7\n\t"
        "lwz 7," O(XER) "(%0)\n\t"
        "mtxer 7\n\t"
        "lfd 5," O(FPSCR) "(%0)\n\t"
        "mtfsf 255,5\n\t"
        "mtctr %1\n\t"
        "bctrl\n\t"
        "mffs 5\n\t"
        "stfd 5," O(FPSCR) "(%0)\n\t"
        "stfd 1," O(FPR) "(%0)\n\t"
        "stfd 2," O(FPR) "+8(%0)\n\t"
        "stfd 3," O(FPR) "+16(%0)\n\t"
        "stfd 4," O(FPR) "+24(%0)\n\t"
        "mfcr 7\n\t"
        "stw 7," O(CR) "(%0)\n\t"
        "li 7,0\n\t"
        "std 7," O(SCRATCH) "(%0)\n\t"
        "lfd 5," O(SCRATCH) "(%0)\n\t"
        "mtfsf 255,5\n\t"
        :
        : "b"(s), "r"(stub)
        : "r7", "fr1", "fr2", "fr3", "fr4", "fr5", "ctr", "lr", "xer", "cr0", "cr1", "cr2", "cr3",
          "cr4", "cr5", "cr6", "cr7", "memory");
}

/* v1..v4, VSCR, CR, and r0, r3..r6 for lvsl/lvsr; VSCR is reset to 0 (NJ clear) afterwards. */
static void exec_vec(const uint32_t *stub, OracleState *s) {
    __asm__ volatile(
        "li 7," O(VR) "\n\t"
        "lvx 1,%0,7\n\t"
        "li 7," O(VR) "+16\n\t"
        "lvx 2,%0,7\n\t"
        "li 7," O(VR) "+32\n\t"
        "lvx 3,%0,7\n\t"
        "li 7," O(VR) "+48\n\t"
        "lvx 4,%0,7\n\t"
        "li 7," O(VSCR) "\n\t"
        "lvx 5,%0,7\n\t"
        "mtvscr 5\n\t"
        "ld 0," O(GPR) "(%0)\n\t"
        "ld 3," O(GPR) "+8(%0)\n\t"
        "ld 4," O(GPR) "+16(%0)\n\t"
        "ld 5," O(GPR) "+24(%0)\n\t"
        "ld 6," O(GPR) "+32(%0)\n\t"
        "lwz 7," O(CR) "(%0)\n\t"
        "mtcrf 255,7\n\t"
        "mtctr %1\n\t"
        "bctrl\n\t"
        "li 7," O(VR) "\n\t"
        "stvx 1,%0,7\n\t"
        "li 7," O(VR) "+16\n\t"
        "stvx 2,%0,7\n\t"
        "li 7," O(VR) "+32\n\t"
        "stvx 3,%0,7\n\t"
        "li 7," O(VR) "+48\n\t"
        "stvx 4,%0,7\n\t"
        "mfvscr 5\n\t"
        "li 7," O(VSCR) "\n\t"
        "stvx 5,%0,7\n\t"
        "mfcr 7\n\t"
        "stw 7," O(CR) "(%0)\n\t"
        "vxor 5,5,5\n\t"
        "mtvscr 5\n\t"
        :
        : "b"(s), "r"(stub)
        : "r0", "r3", "r4", "r5", "r6", "r7", "v1", "v2", "v3", "v4", "v5", "vscr", "ctr", "lr",
          "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "memory");
}

static sigjmp_buf trap_jump;

static void on_trap_signal(int sig) {
    (void)sig;
    siglongjmp(trap_jump, 1);
}

/* For the instructions that may trap: the trap conditions (SIGTRAP) and the FPSCR accesses that set
 * FEX (SIGFPE, see oracle_trap_words). 1 when the instruction trapped; FPSCR is then reset to 0. */
static int exec_trapping(int unit, const uint32_t *stub, OracleState *s) {
    if (sigsetjmp(trap_jump, 1)) {
        __asm__ volatile("li 7,0\n\tstd 7," O(SCRATCH) "(%0)\n\tlfd 5," O(SCRATCH) "(%0)\n\tmtfsf 255,5"
                         :
                         : "b"(s)
                         : "r7", "fr5", "memory");
        return 1;
    }
    if (unit == ORACLE_UNIT_FP) exec_fp(stub, s);
    else exec_int(stub, s);
    return 0;
}

/* Instruction words the stubs are made of. */
#define W_BLR 0x4E800020u
#define W_LI(rd, v) ((14u << 26) | ((uint32_t)(rd) << 21) | ((uint32_t)(v) & 0xFFFF))
#define W_ADDI(rd, ra, v) \
    ((14u << 26) | ((uint32_t)(rd) << 21) | ((uint32_t)(ra) << 16) | ((uint32_t)(v) & 0xFFFF))
#define W_B(off) ((18u << 26) | ((uint32_t)(off) & 0x03FFFFFCu))
#define W_BL(off) (W_B(off) | 1u)
#define W_SPR(xo, r, spr) \
    ((31u << 26) | ((uint32_t)(r) << 21) | ((uint32_t)(spr) << 16) | ((uint32_t)(xo) << 1))
#define W_MTCTR(r) W_SPR(467, r, 9)
#define W_MFCTR(r) W_SPR(339, r, 9)
#define W_MTLR(r) W_SPR(467, r, 8)
#define W_MFLR(r) W_SPR(339, r, 8)
#define STUB_WORDS 16

/* The stub of one field combination: the instruction and a return, or for the branches a small
 * routine that leaves r3 = 1 when the branch is taken, 0 otherwise. */
static void build_stub(const OracleOp *op, const OracleFields *f, uint32_t *w) {
    uint32_t insn = oracle_encode(op, f);
    uint32_t n = 0;
    if (op->format == OF_BC) {
        /* CTR := r6; bc to "li r3,1"; afterwards r6 := CTR */
        w[n++] = W_MTCTR(6);
        w[n++] = insn | 12u;
        w[n++] = W_LI(3, 0);
        w[n++] = W_B(8);
        w[n++] = W_LI(3, 1);
        w[n++] = W_MFCTR(6);
        w[n++] = W_BLR;
    } else if (op->format == OF_BCCTR) {
        /* CTR := the address of "li r3,1" (found with a bl), keeping the return address in LR */
        w[n++] = W_MFLR(7);
        w[n++] = W_BL(4);
        w[n++] = W_MFLR(8);
        w[n++] = W_ADDI(8, 8, 28);
        w[n++] = W_MTCTR(8);
        w[n++] = W_MTLR(7);
        w[n++] = insn;
        w[n++] = W_LI(3, 0);
        w[n++] = W_BLR;
        w[n++] = W_LI(3, 1);
        w[n++] = W_BLR;
    } else {
        w[n++] = insn;
        w[n++] = W_BLR;
    }
    while (n < STUB_WORDS) w[n++] = 0;
}

static void put_be(FILE *out, uint64_t v, int bytes) {
    unsigned char b[8];
    for (int k = 0; k < bytes; k++) b[k] = (unsigned char)(v >> (8 * (bytes - 1 - k)));
    if (fwrite(b, 1, (size_t)bytes, out) != (size_t)bytes) {
        fprintf(stderr, "oracle_ppc: write failed\n");
        exit(3);
    }
}

/* Runs one op over its inputs; writes its digest record, or (raw) every result record. */
static void run_op(uint32_t index, uint32_t inputs, int raw, FILE *out) {
    const OracleOp *op = &oracle_ops[index];
    int unit = oracle_family_unit(op->family);
    uint32_t pool = oracle_pool(op);
    OracleFields *fields = (OracleFields *)malloc(sizeof(OracleFields) * pool);
    size_t code_bytes = (size_t)pool * STUB_WORDS * 4;
    uint32_t *code = (uint32_t *)mmap(0, code_bytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!fields || code == MAP_FAILED) {
        fprintf(stderr, "oracle_ppc: out of memory\n");
        exit(3);
    }
    for (uint32_t k = 0; k < pool; k++) {
        oracle_fields(op, k, &fields[k]);
        build_stub(op, &fields[k], &code[STUB_WORDS * k]);
    }
    __builtin___clear_cache((char *)code, (char *)code + code_bytes);

    uint64_t seed = oracle_op_seed(op);
    uint64_t digest = seed;
    uint32_t compared = 0, excluded = 0;
    OracleState in, st;
    uint64_t w[ORACLE_WORDS];
    for (uint32_t i = 0; i < inputs; i++) {
        uint32_t k = i & (pool - 1);
        oracle_input(op, seed, &fields[k], i, &in);
        if (oracle_excluded(op, &fields[k], &in)) {
            excluded++;
            if (raw)
                for (int j = 0; j < ORACLE_RAW_WORDS; j++) put_be(out, j == 0 ? 1 : 0, 8);
            continue;
        }
        st = in;
        int trapped = 0;
        const uint32_t *stub = &code[STUB_WORDS * k];
        if (op->kind == K_FPSCR || op->format == OF_TW || op->format == OF_TWI)
            trapped = exec_trapping(unit, stub, &st);
        else if (unit == ORACLE_UNIT_INT) exec_int(stub, &st);
        else if (unit == ORACLE_UNIT_FP) exec_fp(stub, &st);
        else exec_vec(stub, &st);
        if (trapped) {
            oracle_trap_words(w);
        } else {
            oracle_mask(op, &fields[k], &in, &st);
            oracle_words(unit, &st, w);
        }
        digest = oracle_digest_words(digest, w);
        compared++;
        if (raw) {
            put_be(out, 0, 8);
            for (int j = 0; j < ORACLE_WORDS; j++) put_be(out, w[j], 8);
        }
    }
    if (!raw) {
        put_be(out, index, 4);
        put_be(out, compared, 4);
        put_be(out, excluded, 4);
        put_be(out, inputs, 4);
        put_be(out, digest, 8);
    }
    munmap(code, code_bytes);
    free(fields);
}

int main(int argc, char **argv) {
    /* Linux starts processes with VSCR[NJ] set; every test runs with it clear (each vector test sets
     * its own VSCR, this covers everything else). */
    __asm__ volatile("vxor 0,0,0\n\tmtvscr 0" : : : "v0", "vscr");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_trap_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, 0);
    sigaction(SIGTRAP, &sa, 0);
    if (argc != 4) {
        fprintf(stderr, "usage: oracle_ppc digest <family> <inputs> | raw <op> <inputs>\n");
        return 2;
    }
    uint32_t inputs = (uint32_t)strtoul(argv[3], 0, 10);
    int raw = strcmp(argv[1], "raw") == 0;
    if (!raw && strcmp(argv[1], "digest") != 0) {
        fprintf(stderr, "oracle_ppc: unknown mode %s\n", argv[1]);
        return 2;
    }
    int found = 0;
    for (uint32_t i = 0; i < ORACLE_OP_COUNT; i++) {
        const OracleOp *op = &oracle_ops[i];
        const char *name = raw ? op->name : oracle_family_name(op->family);
        if (strcmp(name, argv[2]) != 0) continue;
        found = 1;
        run_op(i, inputs, raw, stdout);
    }
    if (!found) {
        fprintf(stderr, "oracle_ppc: nothing named %s\n", argv[2]);
        return 2;
    }
    if (fflush(stdout) != 0) return 3;
    return 0;
}
