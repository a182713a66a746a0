/* The differential oracle's shared half: the instruction table, the seeded inputs, the exclusion
 * predicates and the result digest. The PowerPC reference program (cross-compiled C, run under
 * qemu-ppc64 -cpu 970) and the host test (C++) both compile this same code, so both sides derive
 * identical instruction fields and register inputs from (instruction name, input index), and only
 * results cross between them.
 *
 * Everything here is integer arithmetic except a few integer-to-float conversions in the value
 * generators and the double operations of the exclusion predicates, all correctly rounded IEEE
 * operations that give the same bits on both sides (round to nearest, no contraction: both builds
 * use -ffp-contract=off). */
#ifndef ORACLE_CASES_H
#define ORACLE_CASES_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* ---- Machine state ------------------------------------------------------------------------------
 * The registers one test instruction may read or write. The reference program loads them into fixed
 * registers (r0, r3..r6; f1..f4; v1..v4), runs the instruction and stores them back; the host test
 * copies them into the same registers of a PpuContext. Offsets are used by the reference program's
 * assembly. */
typedef struct OracleState {
    uint8_t vr[4][16];     /* v1..v4, guest byte order */
    uint32_t vscr_img[4];  /* VSCR in word 3, as mtvscr/mfvscr see it */
    uint64_t gpr[5];       /* r0, r3, r4, r5, r6 */
    uint64_t fpr[4];       /* f1..f4, register images */
    uint64_t fpscr_img;    /* FPSCR in the low word, as mtfsf/mffs see it */
    uint32_t cr;
    uint32_t xer;
    uint64_t scratch;      /* the reference program's zero for resetting FPSCR */
} __attribute__((aligned(16))) OracleState;

/* The reference program runs under an emulator, where every call return costs an indirect-branch
 * lookup: the per-input helpers are forced inline. */
#define ORACLE_HOT static inline __attribute__((always_inline))

/* The offsets are plain literals because assembly cannot evaluate offsetof. Each follows from the
   sizes before it: 4 vectors of 16 bytes put VSCR at 64, its 16 bytes put the GPRs at 80, 5 GPRs
   of 8 bytes put the FPRs at 120, and 4 FPRs put FPSCR at 152. Changing a field means changing the
   numbers after it too. */
#define ORACLE_OFF_VR 0
#define ORACLE_OFF_VSCR 64
#define ORACLE_OFF_GPR 80
#define ORACLE_OFF_FPR 120
#define ORACLE_OFF_FPSCR 152
#define ORACLE_OFF_CR 160
#define ORACLE_OFF_XER 164
#define ORACLE_OFF_SCRATCH 168

#ifdef __cplusplus
/* A layout that drifts from the literal offsets stops the build here, instead of letting the
   assembly load and store the wrong registers. The same eight checks appear twice because C++ and
   C spell the assertion differently, so a new field needs a line in both branches. */
static_assert(offsetof(OracleState, vr) == ORACLE_OFF_VR, "layout");
static_assert(offsetof(OracleState, vscr_img) == ORACLE_OFF_VSCR, "layout");
static_assert(offsetof(OracleState, gpr) == ORACLE_OFF_GPR, "layout");
static_assert(offsetof(OracleState, fpr) == ORACLE_OFF_FPR, "layout");
static_assert(offsetof(OracleState, fpscr_img) == ORACLE_OFF_FPSCR, "layout");
static_assert(offsetof(OracleState, cr) == ORACLE_OFF_CR, "layout");
static_assert(offsetof(OracleState, xer) == ORACLE_OFF_XER, "layout");
static_assert(offsetof(OracleState, scratch) == ORACLE_OFF_SCRATCH, "layout");
#else
_Static_assert(__builtin_offsetof(OracleState, vr) == ORACLE_OFF_VR, "layout");
_Static_assert(__builtin_offsetof(OracleState, vscr_img) == ORACLE_OFF_VSCR, "layout");
_Static_assert(__builtin_offsetof(OracleState, gpr) == ORACLE_OFF_GPR, "layout");
_Static_assert(__builtin_offsetof(OracleState, fpr) == ORACLE_OFF_FPR, "layout");
_Static_assert(__builtin_offsetof(OracleState, fpscr_img) == ORACLE_OFF_FPSCR, "layout");
_Static_assert(__builtin_offsetof(OracleState, cr) == ORACLE_OFF_CR, "layout");
_Static_assert(__builtin_offsetof(OracleState, xer) == ORACLE_OFF_XER, "layout");
_Static_assert(__builtin_offsetof(OracleState, scratch) == ORACLE_OFF_SCRATCH, "layout");
#endif

/* GPR numbers the tests use and their slot in OracleState::gpr. */
static const uint32_t oracle_gpr_regs[5] = {0, 3, 4, 5, 6};
/* Maps r0 to slot 0 and r3..r6 to slots 1..4, so r5 gives slot 3. Only the five numbers in
   oracle_gpr_regs are valid: r1 would wrap to a huge index and r2 would share the slot of r0. */
ORACLE_HOT uint32_t oracle_gpr_slot(uint32_t reg) { return reg == 0 ? 0u : reg - 2u; }
/* FPR and VR numbers 1..4 map to slots 0..3. */

ORACLE_HOT void oracle_state_zero(OracleState *s) {
    /* oracle_input fills in only what the op's unit needs after this clear, so the zeros written
       here are the defined value of everything else. Without them a stale field from the previous
       input could reach one side and not the other. */
    for (int k = 0; k < 4; k++)
        for (int b = 0; b < 16; b++) s->vr[k][b] = 0;
    for (int k = 0; k < 4; k++) s->vscr_img[k] = 0;
    for (int k = 0; k < 5; k++) s->gpr[k] = 0;
    for (int k = 0; k < 4; k++) s->fpr[k] = 0;
    s->fpscr_img = 0;
    s->cr = 0;
    s->xer = 0;
    s->scratch = 0;
}

/* ---- Instruction fields -------------------------------------------------------------------------
 * d is the destination (register, CR field or CR bit), a, b, c the sources in the order of the
 * operation's name: for rA,rS forms a is rS; for fmadd-like forms c is frC. */
typedef struct OracleFields {
    /* Register numbers, not slots: GPRs go through oracle_gpr_slot, FPRs and VRs subtract 1. For
       the CR logic shape the same three fields hold CR bit numbers 0..31 instead. */
    uint32_t d, a, b, c;
    /* Held sign-extended, as the operation uses it; oracle_encode cuts it back to the 16-bit or
       5-bit field. */
    int32_t simm;
    uint32_t uimm;  /* UIMM, CRM/FXM, FM of mtfsf, IMM of mtfsfi, the FPSCR bit of mtfsb0/1 */
    uint32_t sh, mb, me;  /* mb also carries the ME of rldicr/rldcr */
    /* crf is the destination CR field (or the FPSCR field of mtfsfi), crfs the source field of a
       field move, and l the operand-size bit of the integer compares. */
    uint32_t crf, crfs, l;
    uint32_t bo, bi, to;  /* branch and trap conditions */
} OracleFields;

/* ---- Table ----------------------------------------------------------------------------------- */

enum { ORACLE_UNIT_INT = 0, ORACLE_UNIT_FP = 1, ORACLE_UNIT_VEC = 2 };

/* One TEST per family: (name, unit, inputs per instruction). The floating-point families get more
 * inputs: their edge cases are sparser. */
#define ORACLE_FAMILIES(X)                        \
    X(IntArith, ORACLE_UNIT_INT, 100000)          \
    X(IntDivide, ORACLE_UNIT_INT, 100000)         \
    X(IntLogical, ORACLE_UNIT_INT, 100000)        \
    X(IntCountAndExtend, ORACLE_UNIT_INT, 100000) \
    X(IntShift, ORACLE_UNIT_INT, 100000)          \
    X(IntRotate, ORACLE_UNIT_INT, 100000)         \
    X(IntCompare, ORACLE_UNIT_INT, 100000)        \
    X(CrLogicAndMoves, ORACLE_UNIT_INT, 100000)   \
    X(BranchAndTrap, ORACLE_UNIT_INT, 100000)     \
    X(FpArith, ORACLE_UNIT_FP, 300000)            \
    X(FpFused, ORACLE_UNIT_FP, 300000)            \
    X(FpMoveAndSelect, ORACLE_UNIT_FP, 200000)    \
    X(FpConvert, ORACLE_UNIT_FP, 300000)          \
    X(FpCompare, ORACLE_UNIT_FP, 300000)          \
    X(FpEstimate, ORACLE_UNIT_FP, 300000)         \
    X(FpscrAccess, ORACLE_UNIT_FP, 200000)        \
    X(VmxIntModulo, ORACLE_UNIT_VEC, 100000)      \
    X(VmxIntSaturate, ORACLE_UNIT_VEC, 100000)    \
    X(VmxPack, ORACLE_UNIT_VEC, 100000)           \
    X(VmxMergeSplat, ORACLE_UNIT_VEC, 100000)     \
    X(VmxPermute, ORACLE_UNIT_VEC, 100000)        \
    X(VmxShift, ORACLE_UNIT_VEC, 100000)          \
    X(VmxLogical, ORACLE_UNIT_VEC, 100000)        \
    X(VmxFloat, ORACLE_UNIT_VEC, 200000)          \
    X(VmxConvert, ORACLE_UNIT_VEC, 200000)        \
    X(VmxCompare, ORACLE_UNIT_VEC, 100000)        \
    X(VmxVscr, ORACLE_UNIT_VEC, 100000)

/* Turns each family row into one enumerator, so the family numbers are the row positions, starting
   at 0 for IntArith. */
#define ORACLE_FAM_ENUM(name, unit, inputs) ORACLE_FAM_##name,
/* The comma at the end of each generated enumerator is what lets ORACLE_FAM_COUNT follow directly;
   it comes out as 27 for the 27 rows above. Inserting a family in the middle renumbers the ones
   after it. */
enum { ORACLE_FAMILIES(ORACLE_FAM_ENUM) ORACLE_FAM_COUNT };
#undef ORACLE_FAM_ENUM

/* Operand shapes: where the fields sit in the instruction word, how the host op is called, which
 * registers are sources. */
enum {
    /* A shape ties together four switches that must agree: oracle_pool, oracle_fields,
       oracle_encode and oracle_sources. A shape left out of them falls to their defaults, which
       give 32 combinations, no extra fields, a bare instruction word and no sources, so nothing
       fails to compile when one is forgotten. */
    OF_DAB, OF_DA, OF_DSI, OF_SUI, OF_SAB, OF_SA, OF_SH5, OF_SH6, OF_RLW, OF_RLWN, OF_RLD, OF_RLDC,
    OF_CMP, OF_CMPI, OF_CMPLI, OF_CRB, OF_MCRF, OF_MFCR, OF_MTCRF, OF_MFOCRF, OF_MTOCRF, OF_MCRXR,
    OF_MFXER, OF_MTXER, OF_BC, OF_BCCTR, OF_TW, OF_TWI,
    OF_FDAB, OF_FDAC, OF_FDB, OF_FDACB, OF_FCMP, OF_MFFS, OF_MTFSF, OF_MTFSFI, OF_MTFSB, OF_MCRFS,
    OF_VDAB, OF_VDB, OF_VDABC, OF_VDACB, OF_VSLDOI, OF_VUB, OF_VUH, OF_VUW, OF_VU5, OF_VSIS, OF_LVS,
    OF_MFVSCR, OF_MTVSCR
};

/* Input distributions. */
enum {
    K_GPR,      /* general 64-bit values */
    K_SHIFT,    /* rB is a shift count */
    K_DIV,      /* rB is a divisor */
    K_F64,      /* general doubles */
    K_FCVT,     /* doubles around the integer conversion boundaries */
    K_FINT,     /* integer images (fcfid) */
    K_FPSCR,    /* random FPSCR and FPR images */
    K_V8, K_V16, K_V32,           /* integer lanes of that width */
    K_VF,                         /* float lanes */
    K_VSH8, K_VSH16, K_VSH32,     /* vB holds per-lane shift counts */
    K_VSHQ,                       /* vsl/vsr: one shift count splatted over vB */
    K_VPERM,                      /* vC is a permute control */
    K_VPX,                        /* pixels */
    K_VSCR,                       /* VSCR moves: NJ and SAT random */
    K_LVS,                        /* lvsl/lvsr addresses */
    K_CTR                         /* r6 is the CTR of a bc, often near 0 */
};

/* What the exclusion predicates compute. */
enum {
    /* The negated scalar forms share a value with the plain ones, for example fnmadd uses S_MADD,
       because the predicates look at the magnitude of the result and negating it afterwards
       changes nothing there. Most rows use S_NONE, since only a few exclusions need to know the
       operation. */
    S_NONE, S_DIVW, S_DIVWU, S_DIVD, S_DIVDU, S_ADD, S_SUB, S_MUL, S_DIV, S_SQRT, S_MADD, S_MSUB,
    S_VMADD, S_VNMSUB, S_MTFSB1
};

/* Exclusions (reasons in the host test's table). */
#define EX_DIV_UNDEFINED 0x01u   /* skip divides by zero and the overflowing divide */
/* The flags work at two different moments. Some make oracle_excluded drop the whole input before
   it runs, such as this one, and others make oracle_mask blank part of the result after it has
   run, such as EX_FPSCR_AFTER. A row can carry both kinds. */
#define EX_FSQRT_NEGATIVE 0x02u  /* skip square roots of negative non-zero operands */
#define EX_SINGLE_ROUNDING 0x04u /* skip single forms whose double result is a single midpoint */
#define EX_FCTIW_UPPER 0x08u     /* compare only the low word of frD */
#define EX_FPSCR_AFTER 0x10u     /* do not compare FPSCR */
#define EX_VFUSED_NAN 0x20u      /* do not compare lanes whose fused result is a NaN */
#define EX_VSCR_NJ 0x40u         /* inputs never set VSCR[NJ] (documentation bit; no predicate) */
#define EX_XER_RESERVED 0x80u    /* compare only the architected XER bits after mtxer */
#define EX_FRES_ZERO 0x100u      /* skip fres of a zero */
#define EX_FPSCR_RESERVED 0x200u /* do not compare the reserved FPSCR bit 20 */
#define EX_MTFSB1_QEMU 0x400u    /* skip mtfsb1 that sets FX implicitly, and mtfsb1 of NI */
#define EX_VSCR_RESERVED 0x800u  /* compare only NJ and SAT after mtvscr */
#define EX_VEXPTE_SERIES 0x1000u /* compare vexptefp only on NaN, infinite and zero lanes */
/* The union of the thirteen flags from 0x0001 to 0x1000. A new flag must take the next bit,
   0x2000, and widen this mask to 0x3FFF. */
#define EX_ALL_BITS 0x1FFFu

/* Instruction-word builders. */
#define OW_XO(xo, oe, rc) ((31u << 26) | ((uint32_t)(oe) << 10) | ((uint32_t)(xo) << 1) | (uint32_t)(rc))
/* Like OW_XO without the overflow bit: the extended opcode starts one bit above the record bit.
   The operand fields stay zero in all of these words, because oracle_encode only ORs fields in and
   could not clear a bit already set. */
#define OW_X(xo, rc) ((31u << 26) | ((uint32_t)(xo) << 1) | (uint32_t)(rc))
/* The extended opcode starts at bit 2 rather than bit 1, which leaves bit 1 free for the sixth bit
   of the shift count that oracle_encode adds for OF_SH6. */
#define OW_XS(xo, rc) ((31u << 26) | ((uint32_t)(xo) << 2) | (uint32_t)(rc))
#define OW_D(op) ((uint32_t)(op) << 26)
/* No extended opcode at all: shift, mask begin and mask end of the word rotates fill the space
   down to the record bit. */
#define OW_M(op, rc) (((uint32_t)(op) << 26) | (uint32_t)(rc))
/* The extended opcode sits above bit 1, which holds the top bit of a six-bit shift count, and
   below bit 5, which holds the top bit of the six-bit mask field. */
#define OW_MD(xo, rc) ((30u << 26) | ((uint32_t)(xo) << 2) | (uint32_t)(rc))
/* With the rotate count in a register there is no split count to make room for, so the extended
   opcode starts at bit 1 here, one lower than in OW_MD. */
#define OW_MDS(xo, rc) ((30u << 26) | ((uint32_t)(xo) << 1) | (uint32_t)(rc))
#define OW_XL(xo) ((19u << 26) | ((uint32_t)(xo) << 1))
/* Serves both the short extended opcodes of the arithmetic forms and the long ones such as 814 for
   fctid. The long ones reach into the bits where the c operand goes, so they must be paired only
   with shapes that do not encode c. */
#define OW_A63(xo) ((63u << 26) | ((uint32_t)(xo) << 1))
#define OW_A59(xo) ((59u << 26) | ((uint32_t)(xo) << 1))
#define OW_V(xo) ((4u << 26) | (uint32_t)(xo))
/* The record bit of the vector compares is at bit 10, not bit 0, because the extended opcode
   occupies the low bits. For example vcmpequb. becomes 0x10000406, against 0x10000006 without the
   record bit. */
#define OW_VC(xo, rc) ((4u << 26) | ((uint32_t)(rc) << 10) | (uint32_t)(xo))

/* Common exclusion sets for the floating-point rows. Double-precision rows leave FPSCR out of the
   comparison; the single-precision arithmetic rows also drop inputs on which rounding twice could
   differ from rounding once. Rows that merely move or select register images use 0, so they also
   show that FPSCR is left untouched. */
#define FPX (EX_FPSCR_AFTER)
#define FPS (EX_FPSCR_AFTER | EX_SINGLE_ROUNDING)

/* X(op name after ppu_op_, assembler mnemonic, family, shape, instruction word, inputs, predicate,
 * exclusions). Record and overflow forms are rows of their own. */
#define ORACLE_OPS_INT_ARITH(X)                                                              \
    X(add, "add", IntArith, OF_DAB, OW_XO(266, 0, 0), K_GPR, S_NONE, 0)                      \
    X(add_rc, "add.", IntArith, OF_DAB, OW_XO(266, 0, 1), K_GPR, S_NONE, 0)                  \
    X(addo, "addo", IntArith, OF_DAB, OW_XO(266, 1, 0), K_GPR, S_NONE, 0)                    \
    X(addo_rc, "addo.", IntArith, OF_DAB, OW_XO(266, 1, 1), K_GPR, S_NONE, 0)                \
    X(addc, "addc", IntArith, OF_DAB, OW_XO(10, 0, 0), K_GPR, S_NONE, 0)                     \
    X(addc_rc, "addc.", IntArith, OF_DAB, OW_XO(10, 0, 1), K_GPR, S_NONE, 0)                 \
    X(addco, "addco", IntArith, OF_DAB, OW_XO(10, 1, 0), K_GPR, S_NONE, 0)                   \
    X(addco_rc, "addco.", IntArith, OF_DAB, OW_XO(10, 1, 1), K_GPR, S_NONE, 0)               \
    X(adde, "adde", IntArith, OF_DAB, OW_XO(138, 0, 0), K_GPR, S_NONE, 0)                    \
    X(adde_rc, "adde.", IntArith, OF_DAB, OW_XO(138, 0, 1), K_GPR, S_NONE, 0)                \
    X(addeo, "addeo", IntArith, OF_DAB, OW_XO(138, 1, 0), K_GPR, S_NONE, 0)                  \
    X(addeo_rc, "addeo.", IntArith, OF_DAB, OW_XO(138, 1, 1), K_GPR, S_NONE, 0)              \
    X(subf, "subf", IntArith, OF_DAB, OW_XO(40, 0, 0), K_GPR, S_NONE, 0)                     \
    X(subf_rc, "subf.", IntArith, OF_DAB, OW_XO(40, 0, 1), K_GPR, S_NONE, 0)                 \
    X(subfo, "subfo", IntArith, OF_DAB, OW_XO(40, 1, 0), K_GPR, S_NONE, 0)                   \
    X(subfo_rc, "subfo.", IntArith, OF_DAB, OW_XO(40, 1, 1), K_GPR, S_NONE, 0)               \
    X(subfc, "subfc", IntArith, OF_DAB, OW_XO(8, 0, 0), K_GPR, S_NONE, 0)                    \
    X(subfc_rc, "subfc.", IntArith, OF_DAB, OW_XO(8, 0, 1), K_GPR, S_NONE, 0)                \
    X(subfco, "subfco", IntArith, OF_DAB, OW_XO(8, 1, 0), K_GPR, S_NONE, 0)                  \
    X(subfco_rc, "subfco.", IntArith, OF_DAB, OW_XO(8, 1, 1), K_GPR, S_NONE, 0)              \
    X(subfe, "subfe", IntArith, OF_DAB, OW_XO(136, 0, 0), K_GPR, S_NONE, 0)                  \
    X(subfe_rc, "subfe.", IntArith, OF_DAB, OW_XO(136, 0, 1), K_GPR, S_NONE, 0)              \
    X(subfeo, "subfeo", IntArith, OF_DAB, OW_XO(136, 1, 0), K_GPR, S_NONE, 0)                \
    X(subfeo_rc, "subfeo.", IntArith, OF_DAB, OW_XO(136, 1, 1), K_GPR, S_NONE, 0)            \
    X(addze, "addze", IntArith, OF_DA, OW_XO(202, 0, 0), K_GPR, S_NONE, 0)                   \
    X(addze_rc, "addze.", IntArith, OF_DA, OW_XO(202, 0, 1), K_GPR, S_NONE, 0)               \
    X(addzeo, "addzeo", IntArith, OF_DA, OW_XO(202, 1, 0), K_GPR, S_NONE, 0)                 \
    X(addzeo_rc, "addzeo.", IntArith, OF_DA, OW_XO(202, 1, 1), K_GPR, S_NONE, 0)             \
    X(addme, "addme", IntArith, OF_DA, OW_XO(234, 0, 0), K_GPR, S_NONE, 0)                   \
    X(addme_rc, "addme.", IntArith, OF_DA, OW_XO(234, 0, 1), K_GPR, S_NONE, 0)               \
    X(addmeo, "addmeo", IntArith, OF_DA, OW_XO(234, 1, 0), K_GPR, S_NONE, 0)                 \
    X(addmeo_rc, "addmeo.", IntArith, OF_DA, OW_XO(234, 1, 1), K_GPR, S_NONE, 0)             \
    X(subfze, "subfze", IntArith, OF_DA, OW_XO(200, 0, 0), K_GPR, S_NONE, 0)                 \
    X(subfze_rc, "subfze.", IntArith, OF_DA, OW_XO(200, 0, 1), K_GPR, S_NONE, 0)             \
    X(subfzeo, "subfzeo", IntArith, OF_DA, OW_XO(200, 1, 0), K_GPR, S_NONE, 0)               \
    X(subfzeo_rc, "subfzeo.", IntArith, OF_DA, OW_XO(200, 1, 1), K_GPR, S_NONE, 0)           \
    X(subfme, "subfme", IntArith, OF_DA, OW_XO(232, 0, 0), K_GPR, S_NONE, 0)                 \
    X(subfme_rc, "subfme.", IntArith, OF_DA, OW_XO(232, 0, 1), K_GPR, S_NONE, 0)             \
    X(subfmeo, "subfmeo", IntArith, OF_DA, OW_XO(232, 1, 0), K_GPR, S_NONE, 0)               \
    X(subfmeo_rc, "subfmeo.", IntArith, OF_DA, OW_XO(232, 1, 1), K_GPR, S_NONE, 0)           \
    X(neg, "neg", IntArith, OF_DA, OW_XO(104, 0, 0), K_GPR, S_NONE, 0)                       \
    X(neg_rc, "neg.", IntArith, OF_DA, OW_XO(104, 0, 1), K_GPR, S_NONE, 0)                   \
    X(nego, "nego", IntArith, OF_DA, OW_XO(104, 1, 0), K_GPR, S_NONE, 0)                     \
    X(nego_rc, "nego.", IntArith, OF_DA, OW_XO(104, 1, 1), K_GPR, S_NONE, 0)                 \
    X(addi, "addi", IntArith, OF_DSI, OW_D(14), K_GPR, S_NONE, 0)                            \
    X(addis, "addis", IntArith, OF_DSI, OW_D(15), K_GPR, S_NONE, 0)                          \
    X(addic, "addic", IntArith, OF_DSI, OW_D(12), K_GPR, S_NONE, 0)                          \
    X(addic_rc, "addic.", IntArith, OF_DSI, OW_D(13), K_GPR, S_NONE, 0)                      \
    X(subfic, "subfic", IntArith, OF_DSI, OW_D(8), K_GPR, S_NONE, 0)                         \
    X(mulli, "mulli", IntArith, OF_DSI, OW_D(7), K_GPR, S_NONE, 0)                           \
    X(mullw, "mullw", IntArith, OF_DAB, OW_XO(235, 0, 0), K_GPR, S_NONE, 0)                  \
    X(mullw_rc, "mullw.", IntArith, OF_DAB, OW_XO(235, 0, 1), K_GPR, S_NONE, 0)              \
    X(mullwo, "mullwo", IntArith, OF_DAB, OW_XO(235, 1, 0), K_GPR, S_NONE, 0)                \
    X(mullwo_rc, "mullwo.", IntArith, OF_DAB, OW_XO(235, 1, 1), K_GPR, S_NONE, 0)            \
    X(mulhw, "mulhw", IntArith, OF_DAB, OW_XO(75, 0, 0), K_GPR, S_NONE, 0)                   \
    X(mulhw_rc, "mulhw.", IntArith, OF_DAB, OW_XO(75, 0, 1), K_GPR, S_NONE, 0)               \
    X(mulhwu, "mulhwu", IntArith, OF_DAB, OW_XO(11, 0, 0), K_GPR, S_NONE, 0)                 \
    X(mulhwu_rc, "mulhwu.", IntArith, OF_DAB, OW_XO(11, 0, 1), K_GPR, S_NONE, 0)             \
    X(mulld, "mulld", IntArith, OF_DAB, OW_XO(233, 0, 0), K_GPR, S_NONE, 0)                  \
    X(mulld_rc, "mulld.", IntArith, OF_DAB, OW_XO(233, 0, 1), K_GPR, S_NONE, 0)              \
    X(mulldo, "mulldo", IntArith, OF_DAB, OW_XO(233, 1, 0), K_GPR, S_NONE, 0)                \
    X(mulldo_rc, "mulldo.", IntArith, OF_DAB, OW_XO(233, 1, 1), K_GPR, S_NONE, 0)            \
    X(mulhd, "mulhd", IntArith, OF_DAB, OW_XO(73, 0, 0), K_GPR, S_NONE, 0)                   \
    X(mulhd_rc, "mulhd.", IntArith, OF_DAB, OW_XO(73, 0, 1), K_GPR, S_NONE, 0)               \
    X(mulhdu, "mulhdu", IntArith, OF_DAB, OW_XO(9, 0, 0), K_GPR, S_NONE, 0)                  \
    X(mulhdu_rc, "mulhdu.", IntArith, OF_DAB, OW_XO(9, 0, 1), K_GPR, S_NONE, 0)

/* Rows whose second operand is a count or divisor use K_SHIFT or K_DIV, so that rB gets its own
   edge table. Bit 20 in the words of mfocrf and mtocrf is what separates them from mfcr and mtcrf.
   The mfspr and mtspr rows fix the special register in the word through bit 16, so these rows
   exercise XER alone. */
#define ORACLE_OPS_INT_OTHER(X)                                                                   \
    X(divw, "divw", IntDivide, OF_DAB, OW_XO(491, 0, 0), K_DIV, S_DIVW, EX_DIV_UNDEFINED)         \
    X(divw_rc, "divw.", IntDivide, OF_DAB, OW_XO(491, 0, 1), K_DIV, S_DIVW, EX_DIV_UNDEFINED)     \
    X(divwo, "divwo", IntDivide, OF_DAB, OW_XO(491, 1, 0), K_DIV, S_DIVW, EX_DIV_UNDEFINED)       \
    X(divwo_rc, "divwo.", IntDivide, OF_DAB, OW_XO(491, 1, 1), K_DIV, S_DIVW, EX_DIV_UNDEFINED)   \
    X(divwu, "divwu", IntDivide, OF_DAB, OW_XO(459, 0, 0), K_DIV, S_DIVWU, EX_DIV_UNDEFINED)      \
    X(divwu_rc, "divwu.", IntDivide, OF_DAB, OW_XO(459, 0, 1), K_DIV, S_DIVWU, EX_DIV_UNDEFINED)  \
    X(divwuo, "divwuo", IntDivide, OF_DAB, OW_XO(459, 1, 0), K_DIV, S_DIVWU, EX_DIV_UNDEFINED)    \
    X(divwuo_rc, "divwuo.", IntDivide, OF_DAB, OW_XO(459, 1, 1), K_DIV, S_DIVWU, EX_DIV_UNDEFINED) \
    X(divd, "divd", IntDivide, OF_DAB, OW_XO(489, 0, 0), K_DIV, S_DIVD, EX_DIV_UNDEFINED)         \
    X(divd_rc, "divd.", IntDivide, OF_DAB, OW_XO(489, 0, 1), K_DIV, S_DIVD, EX_DIV_UNDEFINED)     \
    X(divdo, "divdo", IntDivide, OF_DAB, OW_XO(489, 1, 0), K_DIV, S_DIVD, EX_DIV_UNDEFINED)       \
    X(divdo_rc, "divdo.", IntDivide, OF_DAB, OW_XO(489, 1, 1), K_DIV, S_DIVD, EX_DIV_UNDEFINED)   \
    X(divdu, "divdu", IntDivide, OF_DAB, OW_XO(457, 0, 0), K_DIV, S_DIVDU, EX_DIV_UNDEFINED)      \
    X(divdu_rc, "divdu.", IntDivide, OF_DAB, OW_XO(457, 0, 1), K_DIV, S_DIVDU, EX_DIV_UNDEFINED)  \
    X(divduo, "divduo", IntDivide, OF_DAB, OW_XO(457, 1, 0), K_DIV, S_DIVDU, EX_DIV_UNDEFINED)    \
    X(divduo_rc, "divduo.", IntDivide, OF_DAB, OW_XO(457, 1, 1), K_DIV, S_DIVDU, EX_DIV_UNDEFINED) \
    X(and, "and", IntLogical, OF_SAB, OW_X(28, 0), K_GPR, S_NONE, 0)                              \
    X(and_rc, "and.", IntLogical, OF_SAB, OW_X(28, 1), K_GPR, S_NONE, 0)                          \
    X(andc, "andc", IntLogical, OF_SAB, OW_X(60, 0), K_GPR, S_NONE, 0)                            \
    X(andc_rc, "andc.", IntLogical, OF_SAB, OW_X(60, 1), K_GPR, S_NONE, 0)                        \
    X(or, "or", IntLogical, OF_SAB, OW_X(444, 0), K_GPR, S_NONE, 0)                               \
    X(or_rc, "or.", IntLogical, OF_SAB, OW_X(444, 1), K_GPR, S_NONE, 0)                           \
    X(orc, "orc", IntLogical, OF_SAB, OW_X(412, 0), K_GPR, S_NONE, 0)                             \
    X(orc_rc, "orc.", IntLogical, OF_SAB, OW_X(412, 1), K_GPR, S_NONE, 0)                         \
    X(xor, "xor", IntLogical, OF_SAB, OW_X(316, 0), K_GPR, S_NONE, 0)                             \
    X(xor_rc, "xor.", IntLogical, OF_SAB, OW_X(316, 1), K_GPR, S_NONE, 0)                         \
    X(nand, "nand", IntLogical, OF_SAB, OW_X(476, 0), K_GPR, S_NONE, 0)                           \
    X(nand_rc, "nand.", IntLogical, OF_SAB, OW_X(476, 1), K_GPR, S_NONE, 0)                       \
    X(nor, "nor", IntLogical, OF_SAB, OW_X(124, 0), K_GPR, S_NONE, 0)                             \
    X(nor_rc, "nor.", IntLogical, OF_SAB, OW_X(124, 1), K_GPR, S_NONE, 0)                         \
    X(eqv, "eqv", IntLogical, OF_SAB, OW_X(284, 0), K_GPR, S_NONE, 0)                             \
    X(eqv_rc, "eqv.", IntLogical, OF_SAB, OW_X(284, 1), K_GPR, S_NONE, 0)                         \
    X(ori, "ori", IntLogical, OF_SUI, OW_D(24), K_GPR, S_NONE, 0)                                 \
    X(oris, "oris", IntLogical, OF_SUI, OW_D(25), K_GPR, S_NONE, 0)                               \
    X(xori, "xori", IntLogical, OF_SUI, OW_D(26), K_GPR, S_NONE, 0)                               \
    X(xoris, "xoris", IntLogical, OF_SUI, OW_D(27), K_GPR, S_NONE, 0)                             \
    X(andi_rc, "andi.", IntLogical, OF_SUI, OW_D(28), K_GPR, S_NONE, 0)                           \
    X(andis_rc, "andis.", IntLogical, OF_SUI, OW_D(29), K_GPR, S_NONE, 0)                         \
    X(cntlzw, "cntlzw", IntCountAndExtend, OF_SA, OW_X(26, 0), K_GPR, S_NONE, 0)                  \
    X(cntlzw_rc, "cntlzw.", IntCountAndExtend, OF_SA, OW_X(26, 1), K_GPR, S_NONE, 0)              \
    X(cntlzd, "cntlzd", IntCountAndExtend, OF_SA, OW_X(58, 0), K_GPR, S_NONE, 0)                  \
    X(cntlzd_rc, "cntlzd.", IntCountAndExtend, OF_SA, OW_X(58, 1), K_GPR, S_NONE, 0)              \
    X(extsb, "extsb", IntCountAndExtend, OF_SA, OW_X(954, 0), K_GPR, S_NONE, 0)                   \
    X(extsb_rc, "extsb.", IntCountAndExtend, OF_SA, OW_X(954, 1), K_GPR, S_NONE, 0)               \
    X(extsh, "extsh", IntCountAndExtend, OF_SA, OW_X(922, 0), K_GPR, S_NONE, 0)                   \
    X(extsh_rc, "extsh.", IntCountAndExtend, OF_SA, OW_X(922, 1), K_GPR, S_NONE, 0)               \
    X(extsw, "extsw", IntCountAndExtend, OF_SA, OW_X(986, 0), K_GPR, S_NONE, 0)                   \
    X(extsw_rc, "extsw.", IntCountAndExtend, OF_SA, OW_X(986, 1), K_GPR, S_NONE, 0)               \
    X(slw, "slw", IntShift, OF_SAB, OW_X(24, 0), K_SHIFT, S_NONE, 0)                              \
    X(slw_rc, "slw.", IntShift, OF_SAB, OW_X(24, 1), K_SHIFT, S_NONE, 0)                          \
    X(srw, "srw", IntShift, OF_SAB, OW_X(536, 0), K_SHIFT, S_NONE, 0)                             \
    X(srw_rc, "srw.", IntShift, OF_SAB, OW_X(536, 1), K_SHIFT, S_NONE, 0)                         \
    X(sraw, "sraw", IntShift, OF_SAB, OW_X(792, 0), K_SHIFT, S_NONE, 0)                           \
    X(sraw_rc, "sraw.", IntShift, OF_SAB, OW_X(792, 1), K_SHIFT, S_NONE, 0)                       \
    X(srawi, "srawi", IntShift, OF_SH5, OW_X(824, 0), K_GPR, S_NONE, 0)                           \
    X(srawi_rc, "srawi.", IntShift, OF_SH5, OW_X(824, 1), K_GPR, S_NONE, 0)                       \
    X(sld, "sld", IntShift, OF_SAB, OW_X(27, 0), K_SHIFT, S_NONE, 0)                              \
    X(sld_rc, "sld.", IntShift, OF_SAB, OW_X(27, 1), K_SHIFT, S_NONE, 0)                          \
    X(srd, "srd", IntShift, OF_SAB, OW_X(539, 0), K_SHIFT, S_NONE, 0)                             \
    X(srd_rc, "srd.", IntShift, OF_SAB, OW_X(539, 1), K_SHIFT, S_NONE, 0)                         \
    X(srad, "srad", IntShift, OF_SAB, OW_X(794, 0), K_SHIFT, S_NONE, 0)                           \
    X(srad_rc, "srad.", IntShift, OF_SAB, OW_X(794, 1), K_SHIFT, S_NONE, 0)                       \
    X(sradi, "sradi", IntShift, OF_SH6, OW_XS(413, 0), K_GPR, S_NONE, 0)                          \
    X(sradi_rc, "sradi.", IntShift, OF_SH6, OW_XS(413, 1), K_GPR, S_NONE, 0)                      \
    X(rlwinm, "rlwinm", IntRotate, OF_RLW, OW_M(21, 0), K_GPR, S_NONE, 0)                         \
    X(rlwinm_rc, "rlwinm.", IntRotate, OF_RLW, OW_M(21, 1), K_GPR, S_NONE, 0)                     \
    X(rlwnm, "rlwnm", IntRotate, OF_RLWN, OW_M(23, 0), K_SHIFT, S_NONE, 0)                        \
    X(rlwnm_rc, "rlwnm.", IntRotate, OF_RLWN, OW_M(23, 1), K_SHIFT, S_NONE, 0)                    \
    X(rlwimi, "rlwimi", IntRotate, OF_RLW, OW_M(20, 0), K_GPR, S_NONE, 0)                         \
    X(rlwimi_rc, "rlwimi.", IntRotate, OF_RLW, OW_M(20, 1), K_GPR, S_NONE, 0)                     \
    X(rldicl, "rldicl", IntRotate, OF_RLD, OW_MD(0, 0), K_GPR, S_NONE, 0)                         \
    X(rldicl_rc, "rldicl.", IntRotate, OF_RLD, OW_MD(0, 1), K_GPR, S_NONE, 0)                     \
    X(rldicr, "rldicr", IntRotate, OF_RLD, OW_MD(1, 0), K_GPR, S_NONE, 0)                         \
    X(rldicr_rc, "rldicr.", IntRotate, OF_RLD, OW_MD(1, 1), K_GPR, S_NONE, 0)                     \
    X(rldic, "rldic", IntRotate, OF_RLD, OW_MD(2, 0), K_GPR, S_NONE, 0)                           \
    X(rldic_rc, "rldic.", IntRotate, OF_RLD, OW_MD(2, 1), K_GPR, S_NONE, 0)                       \
    X(rldimi, "rldimi", IntRotate, OF_RLD, OW_MD(3, 0), K_GPR, S_NONE, 0)                         \
    X(rldimi_rc, "rldimi.", IntRotate, OF_RLD, OW_MD(3, 1), K_GPR, S_NONE, 0)                     \
    X(rldcl, "rldcl", IntRotate, OF_RLDC, OW_MDS(8, 0), K_SHIFT, S_NONE, 0)                       \
    X(rldcl_rc, "rldcl.", IntRotate, OF_RLDC, OW_MDS(8, 1), K_SHIFT, S_NONE, 0)                   \
    X(rldcr, "rldcr", IntRotate, OF_RLDC, OW_MDS(9, 0), K_SHIFT, S_NONE, 0)                       \
    X(rldcr_rc, "rldcr.", IntRotate, OF_RLDC, OW_MDS(9, 1), K_SHIFT, S_NONE, 0)                   \
    X(cmp, "cmp", IntCompare, OF_CMP, OW_X(0, 0), K_GPR, S_NONE, 0)                               \
    X(cmpl, "cmpl", IntCompare, OF_CMP, OW_X(32, 0), K_GPR, S_NONE, 0)                            \
    X(cmpi, "cmpi", IntCompare, OF_CMPI, OW_D(11), K_GPR, S_NONE, 0)                              \
    X(cmpli, "cmpli", IntCompare, OF_CMPLI, OW_D(10), K_GPR, S_NONE, 0)                           \
    X(crand, "crand", CrLogicAndMoves, OF_CRB, OW_XL(257), K_GPR, S_NONE, 0)                      \
    X(crandc, "crandc", CrLogicAndMoves, OF_CRB, OW_XL(129), K_GPR, S_NONE, 0)                    \
    X(creqv, "creqv", CrLogicAndMoves, OF_CRB, OW_XL(289), K_GPR, S_NONE, 0)                      \
    X(crnand, "crnand", CrLogicAndMoves, OF_CRB, OW_XL(225), K_GPR, S_NONE, 0)                    \
    X(crnor, "crnor", CrLogicAndMoves, OF_CRB, OW_XL(33), K_GPR, S_NONE, 0)                       \
    X(cror, "cror", CrLogicAndMoves, OF_CRB, OW_XL(449), K_GPR, S_NONE, 0)                        \
    X(crorc, "crorc", CrLogicAndMoves, OF_CRB, OW_XL(417), K_GPR, S_NONE, 0)                      \
    X(crxor, "crxor", CrLogicAndMoves, OF_CRB, OW_XL(193), K_GPR, S_NONE, 0)                      \
    X(mcrf, "mcrf", CrLogicAndMoves, OF_MCRF, OW_XL(0), K_GPR, S_NONE, 0)                         \
    X(mfcr, "mfcr", CrLogicAndMoves, OF_MFCR, OW_X(19, 0), K_GPR, S_NONE, 0)                      \
    X(mtcrf, "mtcrf", CrLogicAndMoves, OF_MTCRF, OW_X(144, 0), K_GPR, S_NONE, 0)                  \
    X(mfocrf, "mfocrf", CrLogicAndMoves, OF_MFOCRF, OW_X(19, 0) | (1u << 20), K_GPR, S_NONE, 0)   \
    X(mtocrf, "mtocrf", CrLogicAndMoves, OF_MTOCRF, OW_X(144, 0) | (1u << 20), K_GPR, S_NONE, 0)  \
    X(mcrxr, "mcrxr", CrLogicAndMoves, OF_MCRXR, OW_X(512, 0), K_GPR, S_NONE, 0)                  \
    X(mfspr, "mfxer", CrLogicAndMoves, OF_MFXER, OW_X(339, 0) | (1u << 16), K_GPR, S_NONE, 0)     \
    X(mtspr, "mtxer", CrLogicAndMoves, OF_MTXER, OW_X(467, 0) | (1u << 16), K_GPR, S_NONE, EX_XER_RESERVED)

/* fmul and fmuls use the shape with a and c because the multiplier sits in the c field, not in b.
   In the fused rows the operand order is a, c, b, meaning a times c plus or minus b. Rows of kind
   K_FPSCR are the ones that start from a non-zero FPSCR; the arithmetic rows run from a cleared
   one. */
#define ORACLE_OPS_FP(X)                                                                      \
    X(fadd, "fadd", FpArith, OF_FDAB, OW_A63(21), K_F64, S_ADD, FPX)                          \
    X(fsub, "fsub", FpArith, OF_FDAB, OW_A63(20), K_F64, S_SUB, FPX)                          \
    X(fmul, "fmul", FpArith, OF_FDAC, OW_A63(25), K_F64, S_MUL, FPX)                          \
    X(fdiv, "fdiv", FpArith, OF_FDAB, OW_A63(18), K_F64, S_DIV, FPX)                          \
    X(fsqrt, "fsqrt", FpArith, OF_FDB, OW_A63(22), K_F64, S_SQRT, FPX | EX_FSQRT_NEGATIVE)    \
    X(fadds, "fadds", FpArith, OF_FDAB, OW_A59(21), K_F64, S_ADD, FPS)                        \
    X(fsubs, "fsubs", FpArith, OF_FDAB, OW_A59(20), K_F64, S_SUB, FPS)                        \
    X(fmuls, "fmuls", FpArith, OF_FDAC, OW_A59(25), K_F64, S_MUL, FPS)                        \
    X(fdivs, "fdivs", FpArith, OF_FDAB, OW_A59(18), K_F64, S_DIV, FPS)                        \
    X(fsqrts, "fsqrts", FpArith, OF_FDB, OW_A59(22), K_F64, S_SQRT, FPS | EX_FSQRT_NEGATIVE)  \
    X(fmadd, "fmadd", FpFused, OF_FDACB, OW_A63(29), K_F64, S_MADD, FPX)                      \
    X(fmsub, "fmsub", FpFused, OF_FDACB, OW_A63(28), K_F64, S_MSUB, FPX)                      \
    X(fnmadd, "fnmadd", FpFused, OF_FDACB, OW_A63(31), K_F64, S_MADD, FPX)                    \
    X(fnmsub, "fnmsub", FpFused, OF_FDACB, OW_A63(30), K_F64, S_MSUB, FPX)                    \
    X(fmadds, "fmadds", FpFused, OF_FDACB, OW_A59(29), K_F64, S_MADD, FPS)                    \
    X(fmsubs, "fmsubs", FpFused, OF_FDACB, OW_A59(28), K_F64, S_MSUB, FPS)                    \
    X(fnmadds, "fnmadds", FpFused, OF_FDACB, OW_A59(31), K_F64, S_MADD, FPS)                  \
    X(fnmsubs, "fnmsubs", FpFused, OF_FDACB, OW_A59(30), K_F64, S_MSUB, FPS)                  \
    X(frsp, "frsp", FpMoveAndSelect, OF_FDB, OW_A63(12), K_F64, S_NONE, FPX)                  \
    X(fmr, "fmr", FpMoveAndSelect, OF_FDB, OW_A63(72), K_F64, S_NONE, 0)                    \
    X(fneg, "fneg", FpMoveAndSelect, OF_FDB, OW_A63(40), K_F64, S_NONE, 0)                  \
    X(fabs, "fabs", FpMoveAndSelect, OF_FDB, OW_A63(264), K_F64, S_NONE, 0)                 \
    X(fnabs, "fnabs", FpMoveAndSelect, OF_FDB, OW_A63(136), K_F64, S_NONE, 0)               \
    X(fsel, "fsel", FpMoveAndSelect, OF_FDACB, OW_A63(23), K_F64, S_NONE, 0)                \
    X(fctiw, "fctiw", FpConvert, OF_FDB, OW_A63(14), K_FCVT, S_NONE, FPX | EX_FCTIW_UPPER)    \
    X(fctiwz, "fctiwz", FpConvert, OF_FDB, OW_A63(15), K_FCVT, S_NONE, FPX | EX_FCTIW_UPPER)  \
    X(fctid, "fctid", FpConvert, OF_FDB, OW_A63(814), K_FCVT, S_NONE, FPX)                    \
    X(fctidz, "fctidz", FpConvert, OF_FDB, OW_A63(815), K_FCVT, S_NONE, FPX)                  \
    X(fcfid, "fcfid", FpConvert, OF_FDB, OW_A63(846), K_FINT, S_NONE, FPX)                    \
    X(fcmpu, "fcmpu", FpCompare, OF_FCMP, OW_A63(0), K_F64, S_NONE, FPX)                      \
    X(fcmpo, "fcmpo", FpCompare, OF_FCMP, OW_A63(32), K_F64, S_NONE, FPX)                     \
    X(fres, "fres", FpEstimate, OF_FDB, OW_A59(24), K_F64, S_NONE, FPX | EX_FRES_ZERO)                       \
    X(frsqrte, "frsqrte", FpEstimate, OF_FDB, OW_A63(26), K_F64, S_NONE, FPX)                 \
    X(mffs, "mffs", FpscrAccess, OF_MFFS, OW_A63(583), K_FPSCR, S_NONE, 0)                    \
    X(mtfsf, "mtfsf", FpscrAccess, OF_MTFSF, OW_A63(711), K_FPSCR, S_NONE, EX_FPSCR_RESERVED)                 \
    X(mtfsfi, "mtfsfi", FpscrAccess, OF_MTFSFI, OW_A63(134), K_FPSCR, S_NONE, EX_FPSCR_RESERVED)              \
    X(mtfsb0, "mtfsb0", FpscrAccess, OF_MTFSB, OW_A63(70), K_FPSCR, S_NONE, 0)                \
    X(mtfsb1, "mtfsb1", FpscrAccess, OF_MTFSB, OW_A63(38), K_FPSCR, S_MTFSB1, EX_FPSCR_RESERVED | EX_MTFSB1_QEMU)                \
    X(mcrfs, "mcrfs", FpscrAccess, OF_MCRFS, OW_A63(64), K_FPSCR, S_NONE, 0)

/* The kind gives the lane width of the sources, not of the result: vmuloub has byte inputs and
   halfword products, yet uses K_V8. The saturating rows compare VSCR as well, since oracle_words
   includes its last word, so a wrong SAT bit shows even when the lanes agree. */
#define ORACLE_OPS_VMX_INT(X)                                                            \
    X(vaddubm, "vaddubm", VmxIntModulo, OF_VDAB, OW_V(0), K_V8, S_NONE, 0)               \
    X(vadduhm, "vadduhm", VmxIntModulo, OF_VDAB, OW_V(64), K_V16, S_NONE, 0)             \
    X(vadduwm, "vadduwm", VmxIntModulo, OF_VDAB, OW_V(128), K_V32, S_NONE, 0)            \
    X(vaddcuw, "vaddcuw", VmxIntModulo, OF_VDAB, OW_V(384), K_V32, S_NONE, 0)            \
    X(vsububm, "vsububm", VmxIntModulo, OF_VDAB, OW_V(1024), K_V8, S_NONE, 0)            \
    X(vsubuhm, "vsubuhm", VmxIntModulo, OF_VDAB, OW_V(1088), K_V16, S_NONE, 0)           \
    X(vsubuwm, "vsubuwm", VmxIntModulo, OF_VDAB, OW_V(1152), K_V32, S_NONE, 0)           \
    X(vsubcuw, "vsubcuw", VmxIntModulo, OF_VDAB, OW_V(1408), K_V32, S_NONE, 0)           \
    X(vavgub, "vavgub", VmxIntModulo, OF_VDAB, OW_V(1026), K_V8, S_NONE, 0)              \
    X(vavguh, "vavguh", VmxIntModulo, OF_VDAB, OW_V(1090), K_V16, S_NONE, 0)             \
    X(vavguw, "vavguw", VmxIntModulo, OF_VDAB, OW_V(1154), K_V32, S_NONE, 0)             \
    X(vavgsb, "vavgsb", VmxIntModulo, OF_VDAB, OW_V(1282), K_V8, S_NONE, 0)              \
    X(vavgsh, "vavgsh", VmxIntModulo, OF_VDAB, OW_V(1346), K_V16, S_NONE, 0)             \
    X(vavgsw, "vavgsw", VmxIntModulo, OF_VDAB, OW_V(1410), K_V32, S_NONE, 0)             \
    X(vmaxub, "vmaxub", VmxIntModulo, OF_VDAB, OW_V(2), K_V8, S_NONE, 0)                 \
    X(vmaxuh, "vmaxuh", VmxIntModulo, OF_VDAB, OW_V(66), K_V16, S_NONE, 0)               \
    X(vmaxuw, "vmaxuw", VmxIntModulo, OF_VDAB, OW_V(130), K_V32, S_NONE, 0)              \
    X(vmaxsb, "vmaxsb", VmxIntModulo, OF_VDAB, OW_V(258), K_V8, S_NONE, 0)               \
    X(vmaxsh, "vmaxsh", VmxIntModulo, OF_VDAB, OW_V(322), K_V16, S_NONE, 0)              \
    X(vmaxsw, "vmaxsw", VmxIntModulo, OF_VDAB, OW_V(386), K_V32, S_NONE, 0)              \
    X(vminub, "vminub", VmxIntModulo, OF_VDAB, OW_V(514), K_V8, S_NONE, 0)               \
    X(vminuh, "vminuh", VmxIntModulo, OF_VDAB, OW_V(578), K_V16, S_NONE, 0)              \
    X(vminuw, "vminuw", VmxIntModulo, OF_VDAB, OW_V(642), K_V32, S_NONE, 0)              \
    X(vminsb, "vminsb", VmxIntModulo, OF_VDAB, OW_V(770), K_V8, S_NONE, 0)               \
    X(vminsh, "vminsh", VmxIntModulo, OF_VDAB, OW_V(834), K_V16, S_NONE, 0)              \
    X(vminsw, "vminsw", VmxIntModulo, OF_VDAB, OW_V(898), K_V32, S_NONE, 0)              \
    X(vmuloub, "vmuloub", VmxIntModulo, OF_VDAB, OW_V(8), K_V8, S_NONE, 0)               \
    X(vmulouh, "vmulouh", VmxIntModulo, OF_VDAB, OW_V(72), K_V16, S_NONE, 0)             \
    X(vmulosb, "vmulosb", VmxIntModulo, OF_VDAB, OW_V(264), K_V8, S_NONE, 0)             \
    X(vmulosh, "vmulosh", VmxIntModulo, OF_VDAB, OW_V(328), K_V16, S_NONE, 0)            \
    X(vmuleub, "vmuleub", VmxIntModulo, OF_VDAB, OW_V(520), K_V8, S_NONE, 0)             \
    X(vmuleuh, "vmuleuh", VmxIntModulo, OF_VDAB, OW_V(584), K_V16, S_NONE, 0)            \
    X(vmulesb, "vmulesb", VmxIntModulo, OF_VDAB, OW_V(776), K_V8, S_NONE, 0)             \
    X(vmulesh, "vmulesh", VmxIntModulo, OF_VDAB, OW_V(840), K_V16, S_NONE, 0)            \
    X(vmladduhm, "vmladduhm", VmxIntModulo, OF_VDABC, OW_V(34), K_V16, S_NONE, 0)        \
    X(vmsumubm, "vmsumubm", VmxIntModulo, OF_VDABC, OW_V(36), K_V8, S_NONE, 0)           \
    X(vmsummbm, "vmsummbm", VmxIntModulo, OF_VDABC, OW_V(37), K_V8, S_NONE, 0)           \
    X(vmsumuhm, "vmsumuhm", VmxIntModulo, OF_VDABC, OW_V(38), K_V16, S_NONE, 0)          \
    X(vmsumshm, "vmsumshm", VmxIntModulo, OF_VDABC, OW_V(40), K_V16, S_NONE, 0)          \
    X(vaddubs, "vaddubs", VmxIntSaturate, OF_VDAB, OW_V(512), K_V8, S_NONE, 0)           \
    X(vadduhs, "vadduhs", VmxIntSaturate, OF_VDAB, OW_V(576), K_V16, S_NONE, 0)          \
    X(vadduws, "vadduws", VmxIntSaturate, OF_VDAB, OW_V(640), K_V32, S_NONE, 0)          \
    X(vaddsbs, "vaddsbs", VmxIntSaturate, OF_VDAB, OW_V(768), K_V8, S_NONE, 0)           \
    X(vaddshs, "vaddshs", VmxIntSaturate, OF_VDAB, OW_V(832), K_V16, S_NONE, 0)          \
    X(vaddsws, "vaddsws", VmxIntSaturate, OF_VDAB, OW_V(896), K_V32, S_NONE, 0)          \
    X(vsububs, "vsububs", VmxIntSaturate, OF_VDAB, OW_V(1536), K_V8, S_NONE, 0)          \
    X(vsubuhs, "vsubuhs", VmxIntSaturate, OF_VDAB, OW_V(1600), K_V16, S_NONE, 0)         \
    X(vsubuws, "vsubuws", VmxIntSaturate, OF_VDAB, OW_V(1664), K_V32, S_NONE, 0)         \
    X(vsubsbs, "vsubsbs", VmxIntSaturate, OF_VDAB, OW_V(1792), K_V8, S_NONE, 0)          \
    X(vsubshs, "vsubshs", VmxIntSaturate, OF_VDAB, OW_V(1856), K_V16, S_NONE, 0)         \
    X(vsubsws, "vsubsws", VmxIntSaturate, OF_VDAB, OW_V(1920), K_V32, S_NONE, 0)         \
    X(vsum4ubs, "vsum4ubs", VmxIntSaturate, OF_VDAB, OW_V(1544), K_V8, S_NONE, 0)        \
    X(vsum4sbs, "vsum4sbs", VmxIntSaturate, OF_VDAB, OW_V(1800), K_V8, S_NONE, 0)        \
    X(vsum4shs, "vsum4shs", VmxIntSaturate, OF_VDAB, OW_V(1608), K_V16, S_NONE, 0)       \
    X(vsum2sws, "vsum2sws", VmxIntSaturate, OF_VDAB, OW_V(1672), K_V32, S_NONE, 0)       \
    X(vsumsws, "vsumsws", VmxIntSaturate, OF_VDAB, OW_V(1928), K_V32, S_NONE, 0)         \
    X(vmsumuhs, "vmsumuhs", VmxIntSaturate, OF_VDABC, OW_V(39), K_V16, S_NONE, 0)        \
    X(vmsumshs, "vmsumshs", VmxIntSaturate, OF_VDABC, OW_V(41), K_V16, S_NONE, 0)        \
    X(vmhaddshs, "vmhaddshs", VmxIntSaturate, OF_VDABC, OW_V(32), K_V16, S_NONE, 0)      \
    X(vmhraddshs, "vmhraddshs", VmxIntSaturate, OF_VDABC, OW_V(33), K_V16, S_NONE, 0)

/* lvsl and lvsr belong to the vector unit by family, but read two GPRs and are encoded under
   opcode 31, so several helpers test for OF_LVS explicitly. vslo and vsro use plain byte lanes,
   while vsl and vsr need K_VSHQ to get one count repeated in every byte. */
#define ORACLE_OPS_VMX_OTHER(X)                                                          \
    X(vpkuhum, "vpkuhum", VmxPack, OF_VDAB, OW_V(14), K_V16, S_NONE, 0)                  \
    X(vpkuwum, "vpkuwum", VmxPack, OF_VDAB, OW_V(78), K_V32, S_NONE, 0)                  \
    X(vpkuhus, "vpkuhus", VmxPack, OF_VDAB, OW_V(142), K_V16, S_NONE, 0)                 \
    X(vpkuwus, "vpkuwus", VmxPack, OF_VDAB, OW_V(206), K_V32, S_NONE, 0)                 \
    X(vpkshus, "vpkshus", VmxPack, OF_VDAB, OW_V(270), K_V16, S_NONE, 0)                 \
    X(vpkswus, "vpkswus", VmxPack, OF_VDAB, OW_V(334), K_V32, S_NONE, 0)                 \
    X(vpkshss, "vpkshss", VmxPack, OF_VDAB, OW_V(398), K_V16, S_NONE, 0)                 \
    X(vpkswss, "vpkswss", VmxPack, OF_VDAB, OW_V(462), K_V32, S_NONE, 0)                 \
    X(vpkpx, "vpkpx", VmxPack, OF_VDAB, OW_V(782), K_VPX, S_NONE, 0)                     \
    X(vupkhsb, "vupkhsb", VmxPack, OF_VDB, OW_V(526), K_V8, S_NONE, 0)                   \
    X(vupkhsh, "vupkhsh", VmxPack, OF_VDB, OW_V(590), K_V16, S_NONE, 0)                  \
    X(vupklsb, "vupklsb", VmxPack, OF_VDB, OW_V(654), K_V8, S_NONE, 0)                   \
    X(vupklsh, "vupklsh", VmxPack, OF_VDB, OW_V(718), K_V16, S_NONE, 0)                  \
    X(vupkhpx, "vupkhpx", VmxPack, OF_VDB, OW_V(846), K_VPX, S_NONE, 0)                  \
    X(vupklpx, "vupklpx", VmxPack, OF_VDB, OW_V(974), K_VPX, S_NONE, 0)                  \
    X(vmrghb, "vmrghb", VmxMergeSplat, OF_VDAB, OW_V(12), K_V8, S_NONE, 0)               \
    X(vmrghh, "vmrghh", VmxMergeSplat, OF_VDAB, OW_V(76), K_V16, S_NONE, 0)              \
    X(vmrghw, "vmrghw", VmxMergeSplat, OF_VDAB, OW_V(140), K_V32, S_NONE, 0)             \
    X(vmrglb, "vmrglb", VmxMergeSplat, OF_VDAB, OW_V(268), K_V8, S_NONE, 0)              \
    X(vmrglh, "vmrglh", VmxMergeSplat, OF_VDAB, OW_V(332), K_V16, S_NONE, 0)             \
    X(vmrglw, "vmrglw", VmxMergeSplat, OF_VDAB, OW_V(396), K_V32, S_NONE, 0)             \
    X(vspltb, "vspltb", VmxMergeSplat, OF_VUB, OW_V(524), K_V8, S_NONE, 0)               \
    X(vsplth, "vsplth", VmxMergeSplat, OF_VUH, OW_V(588), K_V16, S_NONE, 0)              \
    X(vspltw, "vspltw", VmxMergeSplat, OF_VUW, OW_V(652), K_V32, S_NONE, 0)              \
    X(vspltisb, "vspltisb", VmxMergeSplat, OF_VSIS, OW_V(780), K_V8, S_NONE, 0)          \
    X(vspltish, "vspltish", VmxMergeSplat, OF_VSIS, OW_V(844), K_V16, S_NONE, 0)         \
    X(vspltisw, "vspltisw", VmxMergeSplat, OF_VSIS, OW_V(908), K_V32, S_NONE, 0)         \
    X(vperm, "vperm", VmxPermute, OF_VDABC, OW_V(43), K_VPERM, S_NONE, 0)                \
    X(vsel, "vsel", VmxPermute, OF_VDABC, OW_V(42), K_V8, S_NONE, 0)                     \
    X(vsldoi, "vsldoi", VmxPermute, OF_VSLDOI, OW_V(44), K_V8, S_NONE, 0)                \
    X(lvsl, "lvsl", VmxPermute, OF_LVS, OW_X(6, 0), K_LVS, S_NONE, 0)                    \
    X(lvsr, "lvsr", VmxPermute, OF_LVS, OW_X(38, 0), K_LVS, S_NONE, 0)                   \
    X(vsl, "vsl", VmxPermute, OF_VDAB, OW_V(452), K_VSHQ, S_NONE, 0)                     \
    X(vsr, "vsr", VmxPermute, OF_VDAB, OW_V(708), K_VSHQ, S_NONE, 0)                     \
    X(vslo, "vslo", VmxPermute, OF_VDAB, OW_V(1036), K_V8, S_NONE, 0)                    \
    X(vsro, "vsro", VmxPermute, OF_VDAB, OW_V(1100), K_V8, S_NONE, 0)                    \
    X(vslb, "vslb", VmxShift, OF_VDAB, OW_V(260), K_VSH8, S_NONE, 0)                     \
    X(vslh, "vslh", VmxShift, OF_VDAB, OW_V(324), K_VSH16, S_NONE, 0)                    \
    X(vslw, "vslw", VmxShift, OF_VDAB, OW_V(388), K_VSH32, S_NONE, 0)                    \
    X(vsrb, "vsrb", VmxShift, OF_VDAB, OW_V(516), K_VSH8, S_NONE, 0)                     \
    X(vsrh, "vsrh", VmxShift, OF_VDAB, OW_V(580), K_VSH16, S_NONE, 0)                    \
    X(vsrw, "vsrw", VmxShift, OF_VDAB, OW_V(644), K_VSH32, S_NONE, 0)                    \
    X(vsrab, "vsrab", VmxShift, OF_VDAB, OW_V(772), K_VSH8, S_NONE, 0)                   \
    X(vsrah, "vsrah", VmxShift, OF_VDAB, OW_V(836), K_VSH16, S_NONE, 0)                  \
    X(vsraw, "vsraw", VmxShift, OF_VDAB, OW_V(900), K_VSH32, S_NONE, 0)                  \
    X(vrlb, "vrlb", VmxShift, OF_VDAB, OW_V(4), K_VSH8, S_NONE, 0)                       \
    X(vrlh, "vrlh", VmxShift, OF_VDAB, OW_V(68), K_VSH16, S_NONE, 0)                     \
    X(vrlw, "vrlw", VmxShift, OF_VDAB, OW_V(132), K_VSH32, S_NONE, 0)                    \
    X(vand, "vand", VmxLogical, OF_VDAB, OW_V(1028), K_V8, S_NONE, 0)                    \
    X(vandc, "vandc", VmxLogical, OF_VDAB, OW_V(1092), K_V8, S_NONE, 0)                  \
    X(vor, "vor", VmxLogical, OF_VDAB, OW_V(1156), K_V8, S_NONE, 0)                      \
    X(vnor, "vnor", VmxLogical, OF_VDAB, OW_V(1284), K_V8, S_NONE, 0)                    \
    X(vxor, "vxor", VmxLogical, OF_VDAB, OW_V(1220), K_V8, S_NONE, 0)                    \
    X(vaddfp, "vaddfp", VmxFloat, OF_VDAB, OW_V(10), K_VF, S_NONE, EX_VSCR_NJ)           \
    X(vsubfp, "vsubfp", VmxFloat, OF_VDAB, OW_V(74), K_VF, S_NONE, EX_VSCR_NJ)           \
    X(vmaddfp, "vmaddfp", VmxFloat, OF_VDACB, OW_V(46), K_VF, S_VMADD, EX_VSCR_NJ | EX_VFUSED_NAN) \
    X(vnmsubfp, "vnmsubfp", VmxFloat, OF_VDACB, OW_V(47), K_VF, S_VNMSUB, EX_VSCR_NJ | EX_VFUSED_NAN) \
    X(vmaxfp, "vmaxfp", VmxFloat, OF_VDAB, OW_V(1034), K_VF, S_NONE, EX_VSCR_NJ)         \
    X(vminfp, "vminfp", VmxFloat, OF_VDAB, OW_V(1098), K_VF, S_NONE, EX_VSCR_NJ)         \
    X(vrefp, "vrefp", VmxFloat, OF_VDB, OW_V(266), K_VF, S_NONE, EX_VSCR_NJ)             \
    X(vrsqrtefp, "vrsqrtefp", VmxFloat, OF_VDB, OW_V(330), K_VF, S_NONE, EX_VSCR_NJ)     \
    X(vexptefp, "vexptefp", VmxFloat, OF_VDB, OW_V(394), K_VF, S_NONE, EX_VSCR_NJ | EX_VEXPTE_SERIES)       \
    X(vlogefp, "vlogefp", VmxFloat, OF_VDB, OW_V(458), K_VF, S_NONE, EX_VSCR_NJ)         \
    X(vrfin, "vrfin", VmxFloat, OF_VDB, OW_V(522), K_VF, S_NONE, EX_VSCR_NJ)             \
    X(vrfiz, "vrfiz", VmxFloat, OF_VDB, OW_V(586), K_VF, S_NONE, EX_VSCR_NJ)             \
    X(vrfip, "vrfip", VmxFloat, OF_VDB, OW_V(650), K_VF, S_NONE, EX_VSCR_NJ)             \
    X(vrfim, "vrfim", VmxFloat, OF_VDB, OW_V(714), K_VF, S_NONE, EX_VSCR_NJ)             \
    X(vctsxs, "vctsxs", VmxConvert, OF_VU5, OW_V(970), K_VF, S_NONE, 0)                  \
    X(vctuxs, "vctuxs", VmxConvert, OF_VU5, OW_V(906), K_VF, S_NONE, 0)                  \
    X(vcfsx, "vcfsx", VmxConvert, OF_VU5, OW_V(842), K_V32, S_NONE, 0)                   \
    X(vcfux, "vcfux", VmxConvert, OF_VU5, OW_V(778), K_V32, S_NONE, 0)                   \
    X(vcmpequb, "vcmpequb", VmxCompare, OF_VDAB, OW_VC(6, 0), K_V8, S_NONE, 0)           \
    X(vcmpequb_rc, "vcmpequb.", VmxCompare, OF_VDAB, OW_VC(6, 1), K_V8, S_NONE, 0)       \
    X(vcmpequh, "vcmpequh", VmxCompare, OF_VDAB, OW_VC(70, 0), K_V16, S_NONE, 0)         \
    X(vcmpequh_rc, "vcmpequh.", VmxCompare, OF_VDAB, OW_VC(70, 1), K_V16, S_NONE, 0)     \
    X(vcmpequw, "vcmpequw", VmxCompare, OF_VDAB, OW_VC(134, 0), K_V32, S_NONE, 0)        \
    X(vcmpequw_rc, "vcmpequw.", VmxCompare, OF_VDAB, OW_VC(134, 1), K_V32, S_NONE, 0)    \
    X(vcmpgtub, "vcmpgtub", VmxCompare, OF_VDAB, OW_VC(518, 0), K_V8, S_NONE, 0)         \
    X(vcmpgtub_rc, "vcmpgtub.", VmxCompare, OF_VDAB, OW_VC(518, 1), K_V8, S_NONE, 0)     \
    X(vcmpgtuh, "vcmpgtuh", VmxCompare, OF_VDAB, OW_VC(582, 0), K_V16, S_NONE, 0)        \
    X(vcmpgtuh_rc, "vcmpgtuh.", VmxCompare, OF_VDAB, OW_VC(582, 1), K_V16, S_NONE, 0)    \
    X(vcmpgtuw, "vcmpgtuw", VmxCompare, OF_VDAB, OW_VC(646, 0), K_V32, S_NONE, 0)        \
    X(vcmpgtuw_rc, "vcmpgtuw.", VmxCompare, OF_VDAB, OW_VC(646, 1), K_V32, S_NONE, 0)    \
    X(vcmpgtsb, "vcmpgtsb", VmxCompare, OF_VDAB, OW_VC(774, 0), K_V8, S_NONE, 0)         \
    X(vcmpgtsb_rc, "vcmpgtsb.", VmxCompare, OF_VDAB, OW_VC(774, 1), K_V8, S_NONE, 0)     \
    X(vcmpgtsh, "vcmpgtsh", VmxCompare, OF_VDAB, OW_VC(838, 0), K_V16, S_NONE, 0)        \
    X(vcmpgtsh_rc, "vcmpgtsh.", VmxCompare, OF_VDAB, OW_VC(838, 1), K_V16, S_NONE, 0)    \
    X(vcmpgtsw, "vcmpgtsw", VmxCompare, OF_VDAB, OW_VC(902, 0), K_V32, S_NONE, 0)        \
    X(vcmpgtsw_rc, "vcmpgtsw.", VmxCompare, OF_VDAB, OW_VC(902, 1), K_V32, S_NONE, 0)    \
    X(vcmpeqfp, "vcmpeqfp", VmxCompare, OF_VDAB, OW_VC(198, 0), K_VF, S_NONE, 0)         \
    X(vcmpeqfp_rc, "vcmpeqfp.", VmxCompare, OF_VDAB, OW_VC(198, 1), K_VF, S_NONE, 0)     \
    X(vcmpgefp, "vcmpgefp", VmxCompare, OF_VDAB, OW_VC(454, 0), K_VF, S_NONE, 0)         \
    X(vcmpgefp_rc, "vcmpgefp.", VmxCompare, OF_VDAB, OW_VC(454, 1), K_VF, S_NONE, 0)     \
    X(vcmpgtfp, "vcmpgtfp", VmxCompare, OF_VDAB, OW_VC(710, 0), K_VF, S_NONE, 0)         \
    X(vcmpgtfp_rc, "vcmpgtfp.", VmxCompare, OF_VDAB, OW_VC(710, 1), K_VF, S_NONE, 0)     \
    X(vcmpbfp, "vcmpbfp", VmxCompare, OF_VDAB, OW_VC(966, 0), K_VF, S_NONE, 0)           \
    X(vcmpbfp_rc, "vcmpbfp.", VmxCompare, OF_VDAB, OW_VC(966, 1), K_VF, S_NONE, 0)       \
    X(mfvscr, "mfvscr", VmxVscr, OF_MFVSCR, OW_V(1540), K_VSCR, S_NONE, 0)               \
    X(mtvscr, "mtvscr", VmxVscr, OF_MTVSCR, OW_V(1604), K_VSCR, S_NONE, EX_VSCR_RESERVED)

/* The branch and trap conditions: the reference program runs the real branch (with CTR loaded
 * from r6 and stored back to it, r3 := taken) or trap (SIGTRAP: a trap marker record, see
 * oracle_trap_words); the host side calls the test op the lifter emits and does the same. */
#define ORACLE_OPS_BRANCH(X)                                                                  \
    X(bc_test, "bc", BranchAndTrap, OF_BC, OW_D(16), K_CTR, S_NONE, 0)                        \
    X(bcctr_test, "bcctr", BranchAndTrap, OF_BCCTR, OW_XL(528), K_CTR, S_NONE, 0)              \
    X(tw_test, "tw", BranchAndTrap, OF_TW, OW_X(4, 0), K_GPR, S_NONE, 0)                       \
    X(twi_test, "twi", BranchAndTrap, OF_TWI, OW_D(3), K_GPR, S_NONE, 0)                       \
    X(td_test, "td", BranchAndTrap, OF_TW, OW_X(68, 0), K_GPR, S_NONE, 0)                      \
    X(tdi_test, "tdi", BranchAndTrap, OF_TWI, OW_D(2), K_GPR, S_NONE, 0)

/* The order here fixes each op's index in oracle_ops, and that index is written into the digest
   records. Both programs must therefore be built from the same table; after reordering rows,
   results from an earlier build no longer match by index, although the inputs of each op stay the
   same. */
#define ORACLE_OPS(X)        \
    ORACLE_OPS_BRANCH(X)     \
    ORACLE_OPS_INT_ARITH(X)  \
    ORACLE_OPS_INT_OTHER(X)  \
    ORACLE_OPS_FP(X)         \
    ORACLE_OPS_VMX_INT(X)    \
    ORACLE_OPS_VMX_OTHER(X)

/* One row of the table as data. The format, kind, sem and family enumerators are stored in single
   bytes, which holds as long as each enumeration stays below 256 values. */
typedef struct OracleOp {
    const char *name;      /* ppu_op_ suffix */
    const char *mnemonic;
    uint8_t family;
    uint8_t format;
    uint8_t kind;
    uint8_t sem;
    uint32_t word;         /* the instruction word with every operand field 0 */
    uint32_t excl;
} OracleOp;

/* The parameter order follows the rows, with the word before kind and sem, while the initializer
   follows the struct, with the word after them. Swapping either one alone would still compile in C
   and scramble the fields. */
#define ORACLE_OP_ROW(name, mn, fam, fmt, word, kind, sem, excl) \
    {#name, mn, ORACLE_FAM_##fam, fmt, kind, sem, word, excl},
static const OracleOp oracle_ops[] = {ORACLE_OPS(ORACLE_OP_ROW)};
#undef ORACLE_OP_ROW
/* Taken from the array itself, so adding a row needs no second edit. */
#define ORACLE_OP_COUNT ((uint32_t)(sizeof(oracle_ops) / sizeof(oracle_ops[0])))

/* The macro expands to one comparison per family, each returning the unit from the same row, so
   the lookup cannot fall out of step with the enumeration. An unknown number gives -1, which
   equals none of the units. */
static inline int oracle_family_unit(uint32_t fam) {
#define ORACLE_FAM_UNIT(name, unit, inputs) if (fam == ORACLE_FAM_##name) return unit;
    ORACLE_FAMILIES(ORACLE_FAM_UNIT)
#undef ORACLE_FAM_UNIT
    return -1;
}

/* Gives how many inputs each op of the family is run on, not a total for the family. An unknown
   family gives 0, so a loop over its inputs does nothing. */
static inline uint32_t oracle_family_inputs(uint32_t fam) {
#define ORACLE_FAM_INPUTS(name, unit, inputs) if (fam == ORACLE_FAM_##name) return inputs;
    ORACLE_FAMILIES(ORACLE_FAM_INPUTS)
#undef ORACLE_FAM_INPUTS
    return 0;
}

static inline const char *oracle_family_name(uint32_t fam) {
#define ORACLE_FAM_NAME(name, unit, inputs) if (fam == ORACLE_FAM_##name) return #name;
    ORACLE_FAMILIES(ORACLE_FAM_NAME)
#undef ORACLE_FAM_NAME
    return "?";
}

/* ---- Random numbers -------------------------------------------------------------------------- */

ORACLE_HOT uint64_t oracle_mix64(uint64_t z) {
    /* One step of the same mixing function as oracle_next, but on a value instead of a running
       state. It spreads small or similar numbers, such as consecutive input indices, over all 64
       bits so that neighbouring indices start unrelated streams. */
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* splitmix64 */
typedef struct OracleRng {
    uint64_t s;
} OracleRng;

/* Each call moves the state on by a fixed constant, so a value depends on how many draws came
   before it. Both sides stay in step only while they make the same draws in the same order;
   adding, removing or moving a single draw changes the values after it in that stream. */
ORACLE_HOT uint64_t oracle_next(OracleRng *r) {
    r->s += 0x9E3779B97F4A7C15ull;
    uint64_t z = r->s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Uniform in [0, n) by multiply and shift (no division: the reference program runs emulated). */
ORACLE_HOT uint32_t oracle_range(uint32_t x, uint32_t n) {
    /* Scales x from the full 32-bit range down to n values. For example x = 0x80000000 with n = 5
       gives 2, and x = 0xFFFFFFFF gives 4. With n = 0 the result is 0, which is not a valid index
       into anything. */
    return (uint32_t)(((uint64_t)x * n) >> 32);
}

/* Uses the upper half of the draw, because oracle_range lets the high bits of its argument decide
   the result. */
ORACLE_HOT uint32_t oracle_below(OracleRng *r, uint32_t n) {
    return oracle_range((uint32_t)(oracle_next(r) >> 32), n);
}

/* FNV-1a of the op name: adding or reordering table rows leaves every other op's inputs alone. */
static inline uint64_t oracle_op_seed(const OracleOp *op) {
    /* Only the name enters the hash, not the word, shape or kind. Renaming a row therefore gives
       it new inputs, while correcting its instruction word keeps them. The cast to uint8_t keeps
       the result independent of whether char is signed, which differs between platforms. */
    uint64_t h = 0xCBF29CE484222325ull;
    for (const char *p = op->name; *p; p++) h = (h ^ (uint8_t)*p) * 0x100000001B3ull;
    return h;
}

/* ---- Edge values ----------------------------------------------------------------------------- */

static const uint64_t oracle_gpr_edges[] = {
    0, 1, 2, 3, 7, 0x1F, 0x20, 0x21, 0x3F, 0x40, 0x41, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF,
    0x10000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x100000000ull,
    0x100000001ull, 0x17FFFFFFFull, 0x180000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
    0x8000000000000001ull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF80000000ull,
    0xFFFFFFFF7FFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFF8000ull, 0xFFFFFFFFFFFFFF80ull,
    0xFFFFFFFFFFFFFFC0ull, 0xFFFFFFFFFFFFFFE0ull, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull,
    0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x00000000DEADBEEFull, 0xDEADBEEF00000000ull,
    0x8000000080000000ull, 0x7FFFFFFF7FFFFFFFull, 0x4000000000000000ull, 0xC000000000000000ull,
    0x00000000FFFF0000ull};
/* 50 entries. A two-source op is given every pair of edges first, so this count is squared there:
   50 times 50 is 2500 inputs before the purely generated ones start. Keep that product well below
   the inputs per op when adding values. */
#define ORACLE_GPR_EDGES ((uint32_t)(sizeof(oracle_gpr_edges) / sizeof(oracle_gpr_edges[0])))

static const uint64_t oracle_shift_edges[] = {
    0, 1, 2, 7, 8, 15, 16, 31, 32, 33, 48, 63, 64, 65, 95, 96, 127, 128, 0xFF, 0x5F, 0xFFFFFFFF,
    0xFFFFFFC0, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000020ull};
/* 24 entries, which with the 50 general edges gives 1200 enumerated pairs. Counts above 63 and
   values with only high bits set check how much of rB the instruction looks at. */
#define ORACLE_SHIFT_EDGES ((uint32_t)(sizeof(oracle_shift_edges) / sizeof(oracle_shift_edges[0])))

static const uint64_t oracle_div_edges[] = {
    0, 1, 0xFFFFFFFFFFFFFFFFull, 2, 0xFFFFFFFFFFFFFFFEull, 3, 0xFFFFFFFFFFFFFFFDull, 7, 10,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x100000000ull, 0x1FFFFFFFFull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFF80000000ull, 0x00000001FFFFFFFFull,
    0x0000000100000001ull};
/* 20 entries, giving 1000 pairs with the general edges. Zero and all ones are included although
   some of the pairs they form are dropped by oracle_excluded. */
#define ORACLE_DIV_EDGES ((uint32_t)(sizeof(oracle_div_edges) / sizeof(oracle_div_edges[0])))

/* Doubles: zeros, denormals, extremes, infinities, NaNs of both kinds with payloads, the integer
 * conversion boundaries, single-precision boundaries (largest single, its overflow midpoint,
 * smallest single denormal and the tie below it, a single rounding midpoint). The first 18 are the
 * set enumerated in triples for the three-operand forms. */
static const uint64_t oracle_f64_edges[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
    0x3FF8000000000000ull, 0x0000000000000001ull, 0x800FFFFFFFFFFFFFull, 0x0010000000000000ull,
    0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
    0x7FF8000000000000ull, 0xFFF8000000000001ull, 0x7FF0000000000001ull, 0xFFF4000000000000ull,
    0x47EFFFFFF0000000ull, 0x3FF0000010000000ull,
    /* the rest */
    0xBFF8000000000000ull, 0x3FE0000000000000ull, 0xBFE0000000000000ull, 0x4000000000000000ull,
    0x4008000000000000ull, 0x8000000000000001ull, 0x000FFFFFFFFFFFFFull, 0x8010000000000000ull,
    0x7FF8000000000001ull, 0x7FFC0000DEADBEEFull, 0xFFF8000000000000ull, 0x7FF00000A0000001ull,
    0xFFF7FFFFFFFFFFFFull, 0x7FF7FFFFFFFFFFFFull,
    0x41E0000000000000ull, 0x41DFFFFFFFC00000ull, 0x41DFFFFFFFF9999Aull, 0x41DFFFFFFFE00000ull,
    0xC1E0000000000000ull, 0xC1E0000000200000ull, 0xC1E00000001CCCCDull, 0x41F0000000000000ull,
    0x4330000000000000ull, 0x4340000000000000ull, 0x4340000000000001ull, 0x43E0000000000000ull,
    0xC3E0000000000000ull, 0x43DFFFFFFFFFFFFFull, 0xC3E0000000000001ull, 0x43F0000000000000ull,
    0x47EFFFFFE0000000ull, 0x47EFFFFFEFFFFFFFull, 0xC7EFFFFFF0000000ull, 0x3810000000000000ull,
    0x36A0000000000000ull, 0x3690000000000000ull, 0x3690000000000001ull, 0x3FF0000010000001ull,
    0x3FF0000020000000ull, 0x7E37E43C8800759Cull, 0x01A56E1FC2F8F359ull, 0x400921FB54442D18ull,
    0x3FD5555555555555ull, 0xC01D000000000000ull, 0xBFFE666666666666ull, 0x3FEFFFFFFFFFFFFFull};
/* 64 entries, so a two-operand op enumerates 4096 pairs. */
#define ORACLE_F64_EDGES ((uint32_t)(sizeof(oracle_f64_edges) / sizeof(oracle_f64_edges[0])))
/* The number of leading entries used for triples, 18 cubed being 5832 inputs; all 64 would need
   262144. Since only the position counts, a value inserted among the first 18 pushes another out
   of the triples. */
#define ORACLE_F64_EDGES3 18u

static const uint32_t oracle_f32_edges[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F000000, 0x3FC00000, 0xBFF33333, 0x40000000,
    0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00800000, 0x80800000, 0x7F7FFFFF, 0xFF7FFFFF,
    0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7FC00001, 0xFFC00001, 0x7F800001, 0xFF800001,
    0x7FBFFFFF, 0x4F000000, 0xCF000000, 0x4EFFFFFF, 0xCF000001, 0x4F800000, 0x4F7FFFFF, 0x4F32D05E,
    0x7E800000, 0x7F000000, 0x4B800001, 0x4B7FFFFF, 0x3F7FFFFF, 0x3F800001, 0x00400000, 0x3E800000,
    0xC0490FDB, 0x3F000001, 0xBF400000, 0x4B000000, 0xCB000001};
#define ORACLE_F32_EDGES ((uint32_t)(sizeof(oracle_f32_edges) / sizeof(oracle_f32_edges[0])))
/* The first 16 singles contain zeros, ordinary values, denormals and the extremes, but no infinity
   or NaN, which start at entry 16. Three-operand vector ops thus meet infinities and NaNs only
   through the generated lanes. 16 cubed is 4096 triples, four to an input. */
#define ORACLE_F32_EDGES3 16u

static const uint32_t oracle_lane8_edges[] = {0, 1, 2, 0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF, 0x55, 0xAA, 0x0F,
                                              0xF0, 0x40};
static const uint32_t oracle_lane16_edges[] = {0, 1, 2, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF,
                                               0x00FF, 0x0100, 0x5555, 0xAAAA, 0x007F, 0x0080, 0xFF80,
                                               0x4000, 0xC000};
static const uint32_t oracle_lane32_edges[] = {0, 1, 2, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                               0xFFFFFFFE, 0xFFFFFFFF, 0xFFFF, 0x10000, 0x7FFF, 0x8000,
                                               0xFFFF8000, 0x55555555, 0xAAAAAAAA, 0x7FFF7FFF,
                                               0x80008000, 0x01000001};
static const int32_t oracle_simm_edges[] = {0, 1, -1, 2, -2, 0x7FFF, -0x8000, 0x7FFE, -0x7FFF, 0x10, 0x40,
                                            -0x40, 0x100, 0x1000, 0x4000, -0x4000, 31, 32, 63, 64, 16,
                                            17, -32, 0x7F};
static const uint32_t oracle_uimm_edges[] = {0, 1, 0xFFFF, 0x8000, 0x7FFF, 0xFF00, 0x00FF, 0x8001, 0xFFFE,
                                             0x0F0F, 0xF0F0, 0x5555, 0xAAAA, 2, 0x80, 0x7F};

/* ---- Value generators ------------------------------------------------------------------------ */

ORACLE_HOT uint64_t oracle_gen_gpr(OracleRng *r, uint64_t prev) {
    /* The low four bits of x choose a class, higher bits of x give its small parameters and y
       gives the value. Both are drawn before the switch, so the classes differ only in the extra
       draws of cases 12 and 13. */
    uint64_t x = oracle_next(r), y = oracle_next(r);
    switch (x & 15) {
    case 0: case 1: case 2: return oracle_gpr_edges[y % ORACLE_GPR_EDGES];
    case 3: case 4: case 5: return y;
    /* A small signed number from -64 to 64: y % 129 gives 0..128 before 64 is taken off. */
    case 6: return (uint64_t)((int64_t)(y % 129) - 64);
    /* A 32-bit value sign-extended to 64 bits, as word operations leave it. The next case has the
       upper half zero and case 11 has it all ones whatever the sign, so an op that mistakes upper
       bits for lower ones is seen. */
    case 7: return (uint64_t)(int64_t)(int32_t)(uint32_t)y;
    case 8: return (uint32_t)y;
    /* An edge moved by -4 to 4, with wraparound, which reaches the neighbours the table does not
       list. */
    case 9: return oracle_gpr_edges[y % ORACLE_GPR_EDGES] + (uint64_t)((int64_t)((x >> 8) % 9) - 4);
    /* A single set bit at a random position, or its complement with a single clear bit; good
       probes for counting, carry and mask operations. */
    case 10: return ((x >> 8) & 1) ? ~(1ull << (y & 63)) : (1ull << (y & 63));
    case 11: return y | 0xFFFFFFFF00000000ull;
    /* ANDing three draws leaves each bit set with a chance of one in eight; the OR in the next
       case sets it with seven in eight. Both operators commute, so the order in which the compiler
       evaluates the two calls does not affect the result. */
    case 12: return y & oracle_next(r) & oracle_next(r);
    case 13: return y | oracle_next(r) | oracle_next(r);
    /* Within 2 of the previously generated register, zero distance included. Two independent
       64-bit values would practically never be equal, so the equal result of a compare depends on
       cases like this. */
    case 14: return prev + (uint64_t)((int64_t)(y % 5) - 2);
    /* Shifting by 0..63 gives values of every bit length, instead of the mostly huge numbers that
       uniform bits produce. */
    default: return y >> (x >> 58);
    }
}

/* Half the counts are plain 0..63. Cases 4 and 5 give 0..127, which includes counts that shift
   everything out, and half the time add random bits from bit 8 upward, so an op that fails to
   ignore the upper bits of rB gives a different answer. */
ORACLE_HOT uint64_t oracle_gen_shift(OracleRng *r) {
    uint64_t x = oracle_next(r), y = oracle_next(r);
    switch (x & 7) {
    case 0: case 1: case 2: case 3: return y % 64;
    case 4: case 5: return (y % 128) | (((x >> 8) & 1) ? (y & ~0xFFull) : 0);
    case 6: return oracle_shift_edges[y % ORACLE_SHIFT_EDGES];
    default: return y;
    }
}

/* Small divisors from -8 to 8 and the edge table make up half the draws, because a uniformly
   random divisor would almost always give a quotient close to zero. Zero can come out;
   oracle_excluded removes it afterwards for the widths where it matters. */
ORACLE_HOT uint64_t oracle_gen_div(OracleRng *r) {
    uint64_t x = oracle_next(r), y = oracle_next(r);
    switch (x & 7) {
    case 0: case 1: return (uint64_t)((int64_t)(y % 17) - 8);
    case 2: case 3: return oracle_div_edges[y % ORACLE_DIV_EDGES];
    case 4: case 5: return y >> (x >> 58);
    case 6: return (uint64_t)(int64_t)(int32_t)(uint32_t)(y >> ((x >> 59) & 31));
    default: return y;
    }
}

/* The 52 fraction bits of a double. Sign and the 11 exponent bits lie above it. */
#define ORACLE_F64_FRAC 0x000FFFFFFFFFFFFFull

/* This and the next three helpers reinterpret bits through memcpy, which is defined behaviour
   where a pointer cast would break the aliasing rules. No arithmetic takes place, so NaN payloads
   are not deliberately altered here. */
ORACLE_HOT uint64_t oracle_f64_bits(double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    return u;
}
ORACLE_HOT double oracle_f64_value(uint64_t u) {
    double d;
    memcpy(&d, &u, 8);
    return d;
}
ORACLE_HOT float oracle_f32_value(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}
ORACLE_HOT uint32_t oracle_f32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

/* A normal single's exact double image. */
ORACLE_HOT uint64_t oracle_widen_normal_f32(uint32_t s) {
    /* Rebiases the exponent from 127 to 1023 and moves the 23 fraction bits up by 29, so
       0x3F800000 becomes 0x3FF0000000000000. This holds only for exponents 1..254: a zero,
       denormal, infinity or NaN would come out as some unrelated number. The callers use exponents
       97..157. Doing it with integers keeps the floating-point unit out of it. */
    uint64_t sign = (uint64_t)(s >> 31) << 63;
    uint64_t e = (s >> 23) & 0xFF;
    return sign | ((e - 127 + 1023) << 52) | ((uint64_t)(s & 0x7FFFFF) << 29);
}

/* The low five bits of x choose among classes that each aim at one behaviour, and prev is the
   image last placed in a lower-numbered register. Results are bit images, so steps of one or two
   units are made by integer addition, which may run across zero or into the NaN range; every
   64-bit pattern is a legal input. */
ORACLE_HOT uint64_t oracle_gen_f64(OracleRng *r, uint64_t prev) {
    uint64_t x = oracle_next(r), y = oracle_next(r);
    uint64_t sign = (x >> 63) << 63;
    switch (x & 31) {
    case 0: case 1: case 2: case 3: case 4: return oracle_f64_edges[y % ORACLE_F64_EDGES];
    case 5: case 6: case 7: return y;
    /* The exponent covers 2^-40 to 2^40. Two such numbers overlap within 53 bits often enough for
       additions to round and cancel, which two uniformly random images almost never do. */
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 30: case 31:
        /* moderate magnitudes, so sums and products interact */
        return sign | ((uint64_t)(1023 - 40 + (x >> 8) % 81) << 52) | (y & ORACLE_F64_FRAC);
    case 15: case 16: case 17: {
        /* A double that is exactly a single, with an exponent from 2^-30 to 2^30. Single-precision
           ops get operands of this kind in normal use, and products of two of them fit a double
           exactly. */
        uint32_t s = (uint32_t)(sign >> 32) | ((uint32_t)(127 - 30 + (x >> 8) % 61) << 23) |
                     ((uint32_t)y & 0x7FFFFF);
        return oracle_widen_normal_f32(s);
    }
    case 18: case 19: {
        /* An integer value of random length; above 53 bits the conversion to double rounds. */
        int64_t n = (int64_t)(y >> ((x >> 8) % 64));
        if ((x >> 20) & 1) n = -n;
        return oracle_f64_bits((double)n);
    }
    case 20: case 21: {
        /* near an integer or a half */
        double n = (double)(int64_t)((int64_t)(y >> ((x >> 8) % 40 + 24)) - (int64_t)(y >> 63));
        /* The shift of 24 to 63 keeps n to 40 bits, so adding a half is exact. The result then
           moves by up to two units in the last place, which puts it just below, on or just above a
           point where rounding to an integer changes. */
        double h = ((x >> 20) & 1) ? 0.5 : 0.0;
        uint64_t b = oracle_f64_bits(n + h);
        return b + (uint64_t)((int64_t)((x >> 24) % 5) - 2);
    }
    case 22: case 23: case 24:
        /* near the other operand, or its negation: cancellation, equality, signed zeros */
        if ((x >> 8) & 1) prev ^= 0x8000000000000000ull;
        /* The step of -2 to 2 is applied to the image, not the value. After the optional sign flip
           it yields equal operands, exact negatives and near misses, so subtraction leaves zero or
           only a few low bits. */
        return prev + (uint64_t)((int64_t)((x >> 9) % 5) - 2);
    /* Exponent zero: denormals of both signs, and signed zeros when the fraction happens to be
       zero. */
    case 25: return sign | (y & ORACLE_F64_FRAC);
    case 26:
        /* Exponent field 2039..2046 or 1..8, that is within a factor of 256 of overflow or of the
           denormal range, so products and quotients often cross the limit. */
        return sign | ((uint64_t)(((x >> 8) & 1) ? 2046 - (x >> 9) % 8 : 1 + (x >> 9) % 8) << 52) |
               (y & ORACLE_F64_FRAC);
    case 27: case 28: {
        /* a single-precision rounding midpoint, or a hair off it */
        uint32_t s = (uint32_t)(sign >> 32) | ((uint32_t)(127 - 30 + (x >> 8) % 61) << 23) |
                     ((uint32_t)y & 0x7FFFFF);
        /* A single's last fraction bit is bit 29 of the double, so adding bit 28 lands exactly
           halfway to the next single. The final -1, 0 or 1 gives a value just under, on and just
           over the tie: for 1.0 the tie is 0x3FF0000010000000. */
        return oracle_widen_normal_f32(s) + (1ull << 28) + (uint64_t)((int64_t)((x >> 24) % 3) - 1);
    }
    default: /* 29: NaN or infinity with a random payload */
        /* When bit 8 of x is set the whole payload is masked away and an infinity remains.
           Otherwise the random fraction gives a NaN, quiet or signalling according to its top bit. */
        return sign | 0x7FF0000000000000ull | (y & ORACLE_F64_FRAC & ~(((x >> 8) & 1) ? ORACLE_F64_FRAC : 0));
    }
}

/* Doubles for the conversions: mostly near the integer and range boundaries. */
ORACLE_HOT uint64_t oracle_gen_fcvt(OracleRng *r, uint64_t prev) {
    uint64_t x = oracle_next(r), y = oracle_next(r);
    switch (x & 7) {
    /* The fraction lies within 64 units of either end, so the value is just above a power of two
       or just below the next. With exponent 1023 + 30 and a full fraction this is slightly less
       than 2^31, where a signed word conversion is about to saturate. */
    case 0: case 1: {
        /* magnitudes around 2^31, 2^32, 2^52, 2^63, 2^64 */
        static const uint32_t exps[] = {1023 + 30, 1023 + 31, 1023 + 32, 1023 + 51, 1023 + 52,
                                        1023 + 62, 1023 + 63, 1023 + 64};
        uint64_t e = exps[(x >> 8) % 8];
        uint64_t frac = ((x >> 12) & 1) ? (ORACLE_F64_FRAC - (y % 64)) : (y % 64);
        return ((x >> 63) << 63) | (e << 52) | frac;
    }
    case 2: case 3: {
        double n = (double)(int64_t)((int64_t)(y >> ((x >> 8) % 64)));
        /* A half is added in one of four cases and a quarter in another. The image then moves by
           at most one unit, so that ties and their nearest neighbours test each rounding mode
           apart from truncation. */
        double h = ((x >> 20) & 3) == 0 ? 0.5 : ((x >> 20) & 3) == 1 ? 0.25 : 0.0;
        uint64_t b = oracle_f64_bits(n + h);
        return (b + (uint64_t)((int64_t)((x >> 24) % 3) - 1)) ^ ((x >> 63) << 63);
    }
    /* Half of the draws go to the general generator, which makes two further draws of its own;
       this also brings in the NaNs, infinities and zeros. */
    default: return oracle_gen_f64(r, prev);
    }
}

/* The single-precision counterpart of oracle_gen_f64, called once per lane. Edges get six of the
   32 selector values, and prev is the same lane of the source before it. */
ORACLE_HOT uint32_t oracle_gen_f32(OracleRng *r, uint32_t prev) {
    uint64_t x = oracle_next(r), y = oracle_next(r);
    uint32_t sign = (uint32_t)(x >> 63) << 31;
    switch (x & 31) {
    case 0: case 1: case 2: case 3: case 4: case 5: return oracle_f32_edges[y % ORACLE_F32_EDGES];
    case 6: case 7: case 8: return (uint32_t)y;
    case 9: case 10: case 11: case 12: case 13: case 14: case 15: case 16:
        /* Exponents from 2^-20 to 2^20, close enough together for sums to use bits of both
           operands in a 24-bit significand. */
        return sign | ((uint32_t)(127 - 20 + (x >> 8) % 41) << 23) | ((uint32_t)y & 0x7FFFFF);
    case 17: case 18: {
        /* integer conversion boundaries: 2^28 .. 2^33 */
        uint32_t e = 127 + 28 + (uint32_t)((x >> 8) % 6);
        /* Within 16 units of the bottom or the top of the binade, hence right beside a power of
           two, where the saturating conversions change their result. */
        uint32_t frac = ((x >> 12) & 1) ? (0x7FFFFF - (uint32_t)(y % 16)) : (uint32_t)(y % 16);
        return sign | (e << 23) | frac;
    }
    case 19: case 20: {
        int32_t n = (int32_t)((uint32_t)y >> ((x >> 8) % 32));
        if ((x >> 20) & 1) n = -n;
        float f = (float)n + (((x >> 21) & 1) ? 0.5f : 0.0f);
        return oracle_f32_bits(f);
    }
    case 21: case 22: case 23:
        if ((x >> 8) & 1) prev ^= 0x80000000u;
        /* Same idea as in the double generator: equal, negated or up to two units away from the
           previous operand's lane. */
        return prev + (uint32_t)((int32_t)((x >> 9) % 5) - 2);
    case 24: case 25: return sign | ((uint32_t)y & 0x7FFFFF);
    case 26:
        /* Exponent field 251..254 or 1..4, next to overflow and next to the denormals. */
        return sign | ((uint32_t)(((x >> 8) & 1) ? 254 - (x >> 9) % 4 : 1 + (x >> 9) % 4) << 23) |
               ((uint32_t)y & 0x7FFFFF);
    /* An all-ones exponent with random fraction bits, which is a NaN except in the rare case of a
       zero fraction; infinities come mainly from the edge table. */
    case 27: case 28: return sign | 0x7F800000u | ((uint32_t)y & 0x7FFFFF);
    /* Exponent fields 1..253, so magnitudes spread evenly over nearly the whole normal range. */
    default: return sign | ((uint32_t)(127 - 126 + (x >> 8) % 253) << 23) | ((uint32_t)y & 0x7FFFFF);
    }
}

/* ---- Vector images --------------------------------------------------------------------------- */

ORACLE_HOT uint32_t oracle_lane_get(const uint8_t *v, uint32_t bytes, uint32_t i) {
    /* Builds the lane from its bytes with the first byte as the most significant, so bytes 12 34
       read as 0x1234 on either side, whatever the byte order of the machine. Lane 0 is at the
       lowest address. bytes is 1, 2 or 4 and i must stay below 16 / bytes. */
    uint32_t x = 0;
    for (uint32_t k = 0; k < bytes; k++) x = (x << 8) | v[i * bytes + k];
    return x;
}
/* The inverse of oracle_lane_get: fills the lane from its last byte backwards, taking the low byte
   of x each time. Bits of x above the lane width are dropped. The loop tests k before decrementing
   it, which is what makes it end at 0 with an unsigned counter. */
ORACLE_HOT void oracle_lane_set(uint8_t *v, uint32_t bytes, uint32_t i, uint32_t x) {
    for (uint32_t k = bytes; k-- > 0;) {
        v[i * bytes + k] = (uint8_t)x;
        x >>= 8;
    }
}

/* Returns the table and its length together, since the three tables have 14, 18 and 19 entries.
   Any width other than 1 or 2 is treated as 4. */
ORACLE_HOT void oracle_lane_edges(uint32_t bytes, const uint32_t **tab, uint32_t *n) {
    if (bytes == 1) {
        *tab = oracle_lane8_edges;
        *n = (uint32_t)(sizeof(oracle_lane8_edges) / sizeof(oracle_lane8_edges[0]));
    } else if (bytes == 2) {
        *tab = oracle_lane16_edges;
        *n = (uint32_t)(sizeof(oracle_lane16_edges) / sizeof(oracle_lane16_edges[0]));
    } else {
        *tab = oracle_lane32_edges;
        *n = (uint32_t)(sizeof(oracle_lane32_edges) / sizeof(oracle_lane32_edges[0]));
    }
}

ORACLE_HOT void oracle_gen_vbytes(OracleRng *r, uint8_t *v) {
    /* Takes the bytes out by shifting rather than copying the two words, so the register image is
       the same on big-endian and little-endian machines. */
    uint64_t a = oracle_next(r), b = oracle_next(r);
    for (int i = 0; i < 8; i++) {
        v[i] = (uint8_t)(a >> (8 * i));
        v[8 + i] = (uint8_t)(b >> (8 * i));
    }
}

/* Integer lanes of the given width; prev (may be null) is another source, for equal lanes. Random
 * bytes first, then each lane may be replaced as its class says (one selector byte per lane). */
ORACLE_HOT void oracle_gen_vint(OracleRng *r, uint32_t bytes, const uint8_t *prev, uint8_t *v) {
    /* Classes 0 and 1 reuse the previous source, classes 2..9 rewrite lanes over random bytes and
       10..15 keep the random bytes. With no previous source, classes 0 and 1 fall through to the
       edge branch with 2..5. */
    uint64_t x = oracle_next(r);
    uint32_t cls = (uint32_t)(x & 15);
    if (prev && cls <= 1) {
        memcpy(v, prev, 16);
        /* Flips one bit of one byte, so all lanes but one are equal to the other operand. A
           record-form compare must then report neither all true nor all false for equality when
           there is more than one lane. */
        if (cls == 1) v[(x >> 8) & 15] ^= (uint8_t)(1u << ((x >> 12) & 7));
        return;
    }
    oracle_gen_vbytes(r, v);
    if (cls >= 10) return;
    uint32_t lanes = 16 / bytes;
    const uint32_t *tab;
    uint32_t n;
    oracle_lane_edges(bytes, &tab, &n);
    /* The four-byte case is separate because shifting a 32-bit one by 32 is undefined. */
    uint32_t mask = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
    uint64_t sel[2] = {oracle_next(r), oracle_next(r)};
    uint32_t splat = tab[oracle_range((uint32_t)(x >> 32), n)];
    for (uint32_t i = 0; i < lanes; i++) {
        /* One selector byte per lane: byte lanes 8..15 take theirs from the second word. For the
           wider lanes the first word is enough. */
        uint32_t y = (uint32_t)(sel[i >> 3] >> (8 * (i & 7))) & 0xFF;
        uint32_t lane;
        if (cls <= 5) {
            /* One lane in four keeps its random bytes, so edge lanes stand beside ordinary ones in
               the same register. */
            if ((y & 3) == 0) continue;
            /* The upper six bits of the selector, 0..63, are scaled to the table length. With 14
               entries, 63 gives 882 >> 6 = 13, the last one, so the index stays in range. */
            lane = tab[((y >> 2) * n) >> 6];
        } else if (cls == 6) {
            /* Gives -8..8. The subtraction wraps in unsigned arithmetic and the mask reduces it to
               the lane, so -1 is 0xFF in a byte lane. */
            lane = (y % 17 - 8) & mask;
        } else if (cls == 7) {
            /* The same edge in every lane, which pushes the operations that add across lanes
               towards their limits. */
            lane = splat;
        } else if (cls == 8) {
            if (!prev) continue;
            lane = (oracle_lane_get(prev, bytes, i) + y % 5 - 2) & mask;
        } else {
            /* Bit patterns of singles used as integers, cut to their low bits for the narrower
               lanes. */
            lane = oracle_f32_edges[y % ORACLE_F32_EDGES] & mask;
        }
        oracle_lane_set(v, bytes, i, lane);
    }
}

/* One time in sixteen the previous source is copied whole, which makes all four lanes equal at
   once; independent lanes would rarely do that. Otherwise each lane is generated by itself, with
   the previous source's lane as its neighbour. */
ORACLE_HOT void oracle_gen_vf(OracleRng *r, const uint8_t *prev, uint8_t *v) {
    uint64_t x = oracle_next(r);
    if (prev && (x & 15) == 0) {
        memcpy(v, prev, 16);
        return;
    }
    for (uint32_t i = 0; i < 4; i++)
        oracle_lane_set(v, 4, i, oracle_gen_f32(r, prev ? oracle_lane_get(prev, 4, i) : 0));
}

ORACLE_HOT void oracle_gen_vshift(OracleRng *r, uint32_t bytes, uint8_t *v) {
    /* One bit of x decides for the whole register. Either every count is below twice the lane
       width, for example 0..15 for byte lanes, or the lanes are raw random bits. Both forms
       include counts with bits above the ones a lane shift uses. */
    uint32_t lanes = 16 / bytes;
    uint64_t x = oracle_next(r);
    for (uint32_t i = 0; i < lanes; i++) {
        uint64_t y = oracle_next(r);
        uint32_t lane = (x & 1) ? (uint32_t)(y % (16 * bytes)) : (uint32_t)y;
        /* Skipped for four-byte lanes, where the shift by 32 would be undefined and no bits need
           removing. */
        if (bytes < 4) lane &= (1u << (8 * bytes)) - 1;
        oracle_lane_set(v, bytes, i, lane);
    }
}

/* ---- Fields ---------------------------------------------------------------------------------- */

/* Distinct field combinations per op (a power of two): the reference program builds one code stub
 * per combination before it runs any, and input i uses combination i % pool. */
static inline uint32_t oracle_pool(const OracleOp *op) {
    /* The sizes follow the fields taken from k. OF_RLD needs 64 shifts times 64 mask values,
       exactly 4096; OF_BC needs 32 times 32, or 1024. Where the size exceeds the product, the
       extra rounds repeat the fields with other registers. Enlarging a field in oracle_fields
       without enlarging its pool leaves the upper values untested. */
    switch (op->format) {
    case OF_DSI: case OF_SUI: case OF_RLW: case OF_RLD: case OF_CMPI: case OF_CMPLI: case OF_CRB:
        return 4096;
    case OF_RLWN: return 2048;
    case OF_BC: case OF_BCCTR: case OF_TWI: return 1024;
    case OF_MTCRF: case OF_MTFSF: case OF_RLDC: case OF_SH6: case OF_MTFSFI: return 512;
    case OF_SH5: case OF_MCRFS: case OF_VSLDOI: case OF_VU5: case OF_VSIS: case OF_TW: return 256;
    case OF_CMP: case OF_MCRF: case OF_MFOCRF: case OF_MTOCRF: case OF_FCMP: case OF_MTFSB:
    case OF_VUB: case OF_VUH: case OF_VUW: return 128;
    default: return 32;
    }
}

static inline void oracle_fields(const OracleOp *op, uint32_t k, OracleFields *f) {
    OracleRng rng;
    /* The stream depends on the op name and k only, so both programs rebuild the same combination
       without passing it along. The constant separates it from the stream oracle_input derives
       from the same name. */
    rng.s = oracle_mix64(oracle_op_seed(op) ^ 0xF1E1D5ull) ^ oracle_mix64(k);
    OracleRng *r = &rng;
    memset(f, 0, sizeof *f);
    int unit = oracle_family_unit(op->family);
    /* registers: mostly the distinct canonical set, a quarter of the combinations alias */
    int alias = k >= 4 && (oracle_next(r) & 3) == 0;
    /* Combinations 0 to 3 never alias, so each op is also seen with distinct registers. lvsl and
       lvsr take this branch despite their vector family because their sources are GPRs. c stays at
       r6 even when the others alias. */
    if (unit == ORACLE_UNIT_INT || op->format == OF_LVS) {
        f->d = 3; f->a = 4; f->b = 5; f->c = 6;
        if (alias) {
            f->d = oracle_gpr_regs[oracle_below(r, 5)];
            f->a = oracle_gpr_regs[oracle_below(r, 5)];
            f->b = oracle_gpr_regs[oracle_below(r, 5)];
        }
        /* Replaces the GPR number in d by a vector register, since the destination of these two is
           a VR. In aliased combinations v1..v4 are all possible. */
        if (op->format == OF_LVS) f->d = 1 + (alias ? oracle_below(r, 4) : 0);
    } else {
        f->d = 1; f->a = 2; f->b = 3; f->c = 4;
        if (alias) {
            f->d = 1 + oracle_below(r, 4);
            f->a = 1 + oracle_below(r, 4);
            f->b = 1 + oracle_below(r, 4);
            f->c = 1 + oracle_below(r, 4);
        }
    }
    const uint32_t n_simm = (uint32_t)(sizeof(oracle_simm_edges) / sizeof(oracle_simm_edges[0]));
    const uint32_t n_uimm = (uint32_t)(sizeof(oracle_uimm_edges) / sizeof(oracle_uimm_edges[0]));
    /* Drawn for every shape, also for those that do not use it. */
    uint64_t y = oracle_next(r);
    /* The first 24 combinations walk through the signed edge list and later ones take 16 random
       bits, sign-extended through int16_t. */
    int32_t simm = k < n_simm ? oracle_simm_edges[k] : (int32_t)(int16_t)(uint16_t)y;
    uint32_t uimm = k < n_uimm ? oracle_uimm_edges[k] : (uint32_t)(y & 0xFFFF);
    switch (op->format) {
    case OF_DSI: f->simm = simm; break;
    case OF_SUI: f->uimm = uimm; break;
    case OF_SH5: f->sh = k & 31; break;
    case OF_SH6: f->sh = k & 63; break;
    /* The two mask ends come from k, so all 1024 pairs appear four times, each time with another
       random shift. k = 71 gives mb = 7 and me = 2, a mask that wraps around the word. */
    case OF_RLW: f->mb = k & 31; f->me = (k >> 5) & 31; f->sh = (uint32_t)(y >> 20) & 31; break;
    case OF_RLWN: f->mb = k & 31; f->me = (k >> 5) & 31; break;
    /* All 4096 pairs of shift and mask bound occur exactly once. For rldicr the second value is
       the mask end instead of its beginning. */
    case OF_RLD: f->sh = k & 63; f->mb = (k >> 6) & 63; break;
    case OF_RLDC: f->mb = k & 63; break;
    case OF_CMP: f->crf = k & 7; f->l = (k >> 3) & 1; break;
    case OF_CMPI:
        f->crf = k & 7; f->l = (k >> 3) & 1;
        /* The low four bits of k are used up by the CR field and the size bit, so each immediate
           edge is combined with all 16 of those settings; the 24 edges take the first 384
           combinations. */
        f->simm = (k >> 4) < n_simm ? oracle_simm_edges[k >> 4] : (int32_t)(int16_t)(uint16_t)y;
        break;
    case OF_CMPLI:
        f->crf = k & 7; f->l = (k >> 3) & 1;
        f->uimm = (k >> 4) < n_uimm ? oracle_uimm_edges[k >> 4] : (uint32_t)(y & 0xFFFF);
        break;
    case OF_CRB:
        f->d = (uint32_t)y & 31; f->a = (uint32_t)(y >> 5) & 31; f->b = (uint32_t)(y >> 10) & 31;
        /* One time in eight both source bits are the same, which makes crxor clear and creqv set
           the target whatever the bit holds. The next line, also one in eight, lets the target
           overwrite its first source. */
        if ((y >> 16) % 8 == 0) f->b = f->a;
        if ((y >> 19) % 8 == 0) f->d = f->a;
        break;
    case OF_MCRF: case OF_MCRFS: f->crf = k & 7; f->crfs = (k >> 3) & 7; break;
    case OF_MTCRF: f->uimm = k & 255; break;
    /* A one-hot field mask: these two forms name a single CR field, unlike mtcrf, which takes any
       of the 256 masks. */
    case OF_MFOCRF: case OF_MTOCRF: f->uimm = 1u << (k & 7); break;
    case OF_MCRXR: f->crf = k & 7; break;
    case OF_BC: f->bo = k & 31; f->bi = (k >> 5) & 31; break;
    case OF_BCCTR: /* a CTR-decrementing bcctr is an invalid form */
        f->bo = (k & 31) | 0x04u; f->bi = (k >> 5) & 31; break;
    case OF_TW: f->to = k & 31; break;
    case OF_TWI:
        f->to = k & 31;
        /* The five low bits of k are the trap condition, so each of the 24 immediate edges meets
           all 32 conditions within the first 768 of the 1024 combinations. */
        f->simm = (k >> 5) < n_simm ? oracle_simm_edges[k >> 5] : (int32_t)(int16_t)(uint16_t)y;
        break;
    case OF_FCMP: f->crf = k & 7; break;
    case OF_MTFSF: f->uimm = k & 255; break;
    case OF_MTFSFI: f->crf = k & 7; f->uimm = (k >> 3) & 15; break;
    case OF_MTFSB: f->uimm = k & 31; break;
    case OF_VSLDOI: f->sh = k & 15; break;
    case OF_VUB: f->uimm = k & 15; break;
    case OF_VUH: f->uimm = k & 7; break;
    case OF_VUW: f->uimm = k & 3; break;
    case OF_VU5: f->uimm = k & 31; break;
    /* Sign-extends a five-bit number without a branch: 15 becomes 31 - 16 = 15, 16 becomes 0 - 16
       = -16, and 31 becomes 15 - 16 = -1. */
    case OF_VSIS: f->simm = (int32_t)((k & 31) ^ 16) - 16; break;
    default: break;
    }
}

/* ORs the fields into the zeroed slots of the base word. Apart from the signed immediates the
   values are not cut to size, so they must already be in the range oracle_fields gives them; a
   larger one would spill into the neighbouring field. */
static inline uint32_t oracle_encode(const OracleOp *op, const OracleFields *f) {
    uint32_t w = op->word;
    switch (op->format) {
    /* For add with d = 3, a = 4, b = 5 the word 0x7C000214 becomes 0x7C642A14. */
    case OF_DAB: case OF_FDAB: case OF_VDAB: case OF_LVS: return w | f->d << 21 | f->a << 16 | f->b << 11;
    case OF_DA: return w | f->d << 21 | f->a << 16;
    case OF_DSI: return w | f->d << 21 | f->a << 16 | ((uint32_t)f->simm & 0xFFFF);
    /* In this and the following logical, shift and rotate shapes a and d change places: the source
       rS takes the upper register slot and the destination rA the one below it. */
    case OF_SUI: return w | f->a << 21 | f->d << 16 | f->uimm;
    case OF_SAB: return w | f->a << 21 | f->d << 16 | f->b << 11;
    case OF_SA: return w | f->a << 21 | f->d << 16;
    case OF_SH5: return w | f->a << 21 | f->d << 16 | f->sh << 11;
    /* The six-bit count is split: its low five bits go to bit 11 and its top bit to bit 1. A shift
       of 33 thus sets bit 11 and bit 1. */
    case OF_SH6: return w | f->a << 21 | f->d << 16 | (f->sh & 31) << 11 | (f->sh >> 5) << 1;
    case OF_RLW: return w | f->a << 21 | f->d << 16 | f->sh << 11 | f->mb << 6 | f->me << 1;
    case OF_RLWN: return w | f->a << 21 | f->d << 16 | f->b << 11 | f->mb << 6 | f->me << 1;
    case OF_RLD:
        /* Both six-bit numbers are split. The top bit of the mask field goes to bit 5, directly
           below its other five bits, and the top bit of the shift goes to bit 1. */
        return w | f->a << 21 | f->d << 16 | (f->sh & 31) << 11 | (f->mb & 31) << 6 | (f->mb >> 5) << 5 |
               (f->sh >> 5) << 1;
    case OF_RLDC: return w | f->a << 21 | f->d << 16 | f->b << 11 | (f->mb & 31) << 6 | (f->mb >> 5) << 5;
    case OF_CMP: return w | f->crf << 23 | f->l << 21 | f->a << 16 | f->b << 11;
    case OF_CMPI: return w | f->crf << 23 | f->l << 21 | f->a << 16 | ((uint32_t)f->simm & 0xFFFF);
    case OF_CMPLI: return w | f->crf << 23 | f->l << 21 | f->a << 16 | f->uimm;
    case OF_CRB: return w | f->d << 21 | f->a << 16 | f->b << 11;
    case OF_MCRF: case OF_MCRFS: return w | f->crf << 23 | f->crfs << 18;
    case OF_MFCR: case OF_MFXER: case OF_MFFS: case OF_MFVSCR: return w | f->d << 21;
    case OF_MTXER: return w | f->a << 21;
    case OF_MTCRF: case OF_MTOCRF: return w | f->a << 21 | f->uimm << 12;
    case OF_MFOCRF: return w | f->d << 21 | f->uimm << 12;
    case OF_MCRXR: return w | f->crf << 23;
    case OF_BC: case OF_BCCTR: return w | f->bo << 21 | f->bi << 16;
    case OF_TW: return w | f->to << 21 | f->a << 16 | f->b << 11;
    case OF_TWI: return w | f->to << 21 | f->a << 16 | ((uint32_t)f->simm & 0xFFFF);
    case OF_FDAC: return w | f->d << 21 | f->a << 16 | f->c << 6;
    case OF_FDB: case OF_VDB: return w | f->d << 21 | f->b << 11;
    /* The three shapes are encoded alike, with b above c; they differ in the order in which the
       operation takes its operands, which oracle_sources reflects. */
    case OF_FDACB: case OF_VDABC: case OF_VDACB: return w | f->d << 21 | f->a << 16 | f->b << 11 | f->c << 6;
    case OF_FCMP: return w | f->crf << 23 | f->a << 16 | f->b << 11;
    /* The mask of FPSCR fields to write is eight bits wide and starts at bit 17; the source
       register goes in the b slot. */
    case OF_MTFSF: return w | f->uimm << 17 | f->b << 11;
    case OF_MTFSFI: return w | f->crf << 23 | f->uimm << 12;
    case OF_MTFSB: return w | f->uimm << 21;
    case OF_VSLDOI: return w | f->d << 21 | f->a << 16 | f->b << 11 | f->sh << 6;
    case OF_VUB: case OF_VUH: case OF_VUW: case OF_VU5: return w | f->d << 21 | f->uimm << 16 | f->b << 11;
    /* Only the low five bits of the signed value go in the a slot, so -1 is encoded as 31. */
    case OF_VSIS: return w | f->d << 21 | ((uint32_t)f->simm & 31) << 16;
    case OF_MTVSCR: return w | f->b << 11;
    default: return w;
    }
}

/* ---- Inputs ---------------------------------------------------------------------------------- */

/* Input FPSCR values as mtfsf leaves them (the reserved bit clear, VX derived), without an enabled
 * exception: qemu-user runs with MSR[FE0,FE1] set, so an FEX of 1 traps (see oracle_trap_words). */
ORACLE_HOT uint32_t oracle_fpscr_normal(uint32_t x) {
    /* Clears FEX, VX and the reserved bit, the ones that must not come from random data. */
    x &= ~0x60000800u;
    /* VX is the summary of the individual invalid-operation bits, which are the ones in this mask.
       It has to be set before the next step, which reads it. */
    if (x & 0x01F80700u) x |= 0x20000000u;
    /* Shifting by 22 lines up VX, OX, UX, ZX and XX with their enable bits VE, OE, UE, ZE and XE.
       Any enable whose exception is already set is cleared: ZX with ZE, 0x04000010, becomes
       0x04000000. Enables without a pending exception survive, so an op that raises one later
       still produces FEX. */
    x &= ~((x >> 22) & 0xF8u);
    return x;
}

/* The register sources of a shape, in operand order (GPR numbers for the integer unit, 1..4 for
 * FPRs and VRs). */
ORACLE_HOT uint32_t oracle_sources(const OracleOp *op, const OracleFields *f, uint32_t src[3]) {
    /* Fills the first entries of src and returns how many are valid; the rest are left as the
       caller set them. The order is that of the enumeration in oracle_input, where the last source
       changes fastest. Shapes that read only CR, XER, FPSCR or VSCR return 0. */
    switch (op->format) {
    case OF_DAB: case OF_SAB: case OF_RLWN: case OF_RLDC: case OF_CMP: case OF_FDAB: case OF_FCMP:
    case OF_VDAB: case OF_VSLDOI: case OF_LVS: case OF_TW:
        src[0] = f->a; src[1] = f->b; return 2;
    case OF_DA: case OF_DSI: case OF_SUI: case OF_SA: case OF_SH5: case OF_SH6: case OF_CMPI:
    case OF_CMPLI: case OF_MTCRF: case OF_MTOCRF: case OF_MTXER: case OF_TWI:
        src[0] = f->a; return 1;
    /* The destination counts as a source because the insert forms rlwimi and rldimi keep the bits
       of it outside the mask. The plain rotates share the shape and simply get a generated value
       there too. */
    case OF_RLW: case OF_RLD: src[0] = f->a; src[1] = f->d; return 2;
    case OF_FDAC: src[0] = f->a; src[1] = f->c; return 2;
    case OF_FDB: case OF_VDB: case OF_VUB: case OF_VUH: case OF_VUW: case OF_VU5: case OF_MTFSF:
    case OF_MTVSCR:
        src[0] = f->b; return 1;
    case OF_FDACB: case OF_VDACB: src[0] = f->a; src[1] = f->c; src[2] = f->b; return 3;
    case OF_VDABC: src[0] = f->a; src[1] = f->b; src[2] = f->c; return 3;
    default: return 0;
    }
}

static inline int oracle_is_source(const uint32_t *src, uint32_t n, uint32_t reg) {
    for (uint32_t k = 0; k < n; k++)
        if (src[k] == reg) return 1;
    return 0;
}

/* The whole input state of input i. Source registers get the distribution of the op's kind; the
 * others get one raw random value each (they are compared afterwards, so clobbering shows). Edge
 * values are enumerated first (all pairs of the sources, or all triples of a reduced set), then
 * seeded random values follow. seed is oracle_op_seed(op). */
static inline void oracle_input(const OracleOp *op, uint64_t seed, const OracleFields *f, uint32_t i,
                                OracleState *s) {
    OracleRng rng;
    /* Each input has its own stream, so any one can be rebuilt without running those before it.
       The 2^32 offset keeps input indices apart from the combination numbers k, which
       oracle_fields mixes without an offset. */
    rng.s = oracle_mix64(seed) ^ oracle_mix64(0x100000000ull + i);
    OracleRng *r = &rng;
    oracle_state_zero(s);
    int unit = oracle_family_unit(op->family);
    /* Preset to a valid register number, so that entries oracle_sources leaves alone are never
       uninitialised. */
    uint32_t src[3] = {1, 1, 1};
    uint32_t n = oracle_sources(op, f, src);
    uint64_t z = oracle_next(r);
    s->cr = (uint32_t)z;
    /* Three random bits placed in the top of XER as SO, OV and CA. The carry is needed by the
       extended adds and subtracts, and SO is copied into CR0 by the record forms. */
    s->xer = ((uint32_t)(z >> 32) & 7u) << 29;

    if (unit == ORACLE_UNIT_INT || op->format == OF_LVS) {
        uint64_t prev = 0;
        for (uint32_t k = 0; k < 5; k++) {
            /* Chooses the distribution per register, so a register used as a source and a
               destination counts as a source. prev is taken from the register just before, whether
               or not that one is a source. */
            int is_src = op->format == OF_LVS ? (k == oracle_gpr_slot(f->a) || k == oracle_gpr_slot(f->b))
                                              : oracle_is_source(src, n, oracle_gpr_regs[k]);
            prev = s->gpr[k] = is_src ? oracle_gen_gpr(r, prev) : oracle_next(r);
        }
        const uint64_t *tb = oracle_gpr_edges;
        uint32_t nb = ORACLE_GPR_EDGES;
        /* Only the second source changes table; the first always uses the general edges. */
        if (op->kind == K_SHIFT) { tb = oracle_shift_edges; nb = ORACLE_SHIFT_EDGES; }
        if (op->kind == K_DIV) { tb = oracle_div_edges; nb = ORACLE_DIV_EDGES; }
        /* Two-source ops get every pair of edges first. The word and doubleword immediate rotates
           also report two sources, but their second is the destination, so they are treated as
           one-source ops below. */
        if (n >= 2 && op->format != OF_RLW && op->format != OF_RLD) {
            if (i < ORACLE_GPR_EDGES * nb) {
                /* The second source runs fastest. With 24 shift edges, input 25 takes entry 1 of
                   both tables. If both sources are the same register, the second write wins and
                   the op sees only that edge. */
                s->gpr[oracle_gpr_slot(src[0])] = oracle_gpr_edges[i / nb];
                s->gpr[oracle_gpr_slot(src[1])] = tb[i % nb];
            } else if (op->kind == K_SHIFT) {
                s->gpr[oracle_gpr_slot(src[1])] = oracle_gen_shift(r);
            } else if (op->kind == K_DIV) {
                s->gpr[oracle_gpr_slot(src[1])] = oracle_gen_div(r);
                if ((oracle_next(r) & 7) == 0) { /* exact quotients */
                    /* A divisor times 0..999, so the division often leaves no remainder, which
                       random operands hardly ever give. The product wraps modulo 2^64, so it is
                       not exact for large divisors. */
                    uint64_t q = oracle_next(r) % 1000;
                    s->gpr[oracle_gpr_slot(src[0])] = s->gpr[oracle_gpr_slot(src[1])] * q;
                }
            }
        } else if (n >= 1 && i < 4 * ORACLE_GPR_EDGES) {
            /* Runs through the 50 edges four times, 200 inputs in all, with different fields and
               other registers on each pass. */
            s->gpr[oracle_gpr_slot(src[0])] = oracle_gpr_edges[i % ORACLE_GPR_EDGES];
        }
        if (op->kind == K_CTR) {
            uint64_t y = oracle_next(r);
            /* Slot 4 is r6. Three inputs in four get a count of 0..3, so decrementing it often
               reaches zero or wraps, which decides the branch; a random 64-bit count would
               practically never do so. */
            s->gpr[4] = (y & 3) ? (y >> 8) % 4 : oracle_gen_gpr(r, 0);
        }
        if (op->format == OF_LVS) {
            /* every low nibble of the address sum */
            s->gpr[oracle_gpr_slot(f->b)] = (s->gpr[oracle_gpr_slot(f->b)] & ~15ull) | (i & 15);
        }
    }

    if (unit == ORACLE_UNIT_FP) {
        uint64_t prev = 0;
        for (uint32_t k = 0; k < 4; k++) {
            uint64_t v;
            if (!oracle_is_source(src, n, k + 1)) v = oracle_next(r);
            else if (op->kind == K_FPSCR) {
                /* half without enable bits, so fewer mtfsf results trap */
                v = oracle_next(r);
                /* Clears the five exception enable bits in the images with an odd low word, hence
                   in half of them. The remaining half can still switch exceptions on through
                   mtfsf. */
                if (v & 1) v &= ~0xF8ull;
            }
            else if (op->kind == K_FINT) v = oracle_gen_gpr(r, prev);
            else if (op->kind == K_FCVT) v = oracle_gen_fcvt(r, prev);
            else v = oracle_gen_f64(r, prev);
            prev = s->fpr[k] = v;
        }
        if (op->kind == K_F64 || op->kind == K_FCVT) {
            /* With one source the first 64 inputs are the edges; with two, 4096 inputs cover the
               pairs. If registers alias, the later write decides, as for the GPRs. Generated
               values fill the registers beforehand, so the draws are the same whether or not an
               edge replaces them. */
            if (n == 1 && i < ORACLE_F64_EDGES) {
                s->fpr[src[0] - 1] = oracle_f64_edges[i];
            } else if (n == 2 && i < ORACLE_F64_EDGES * ORACLE_F64_EDGES) {
                s->fpr[src[0] - 1] = oracle_f64_edges[i / ORACLE_F64_EDGES];
                s->fpr[src[1] - 1] = oracle_f64_edges[i % ORACLE_F64_EDGES];
            } else if (n == 3 && i < ORACLE_F64_EDGES3 * ORACLE_F64_EDGES3 * ORACLE_F64_EDGES3) {
                /* i is read as a three-digit number in base 18. For i = 325 the digits are 1, 0,
                   1, so the operands are entries 1, 0 and 1 of the table. */
                s->fpr[src[0] - 1] = oracle_f64_edges[i / (ORACLE_F64_EDGES3 * ORACLE_F64_EDGES3)];
                s->fpr[src[1] - 1] = oracle_f64_edges[(i / ORACLE_F64_EDGES3) % ORACLE_F64_EDGES3];
                s->fpr[src[2] - 1] = oracle_f64_edges[i % ORACLE_F64_EDGES3];
            }
        }
        if (op->kind == K_FINT && n == 1 && i < ORACLE_GPR_EDGES) s->fpr[src[0] - 1] = oracle_gpr_edges[i];
        /* Replaces the three XER bits set above by SO alone, with OV and CA zero. */
        s->xer = ((uint32_t)oracle_next(r) & 1u) << 31;
        /* Other floating-point ops keep the zero from oracle_state_zero, which means rounding to
           nearest with no exception enabled. Only the FPSCR group starts from other modes and
           sticky bits. */
        if (op->kind == K_FPSCR) s->fpscr_img = oracle_fpscr_normal((uint32_t)oracle_next(r));
    }

    if (unit == ORACLE_UNIT_VEC) {
        const uint8_t *prev = 0;
        for (uint32_t k = 0; k < 4; k++) {
            /* For lvsl and lvsr, src holds GPR numbers, so a match with a vector number here
               merely selects another way of filling that register with random bytes. */
            if (!oracle_is_source(src, n, k + 1)) {
                uint64_t y = oracle_next(r);
                for (int b = 0; b < 8; b++) {
                    s->vr[k][b] = (uint8_t)(y >> (8 * b));
                    /* The second half is the complement of the first, so a single draw fills 16
                       bytes and the two halves can never be equal. */
                    s->vr[k][8 + b] = (uint8_t)~(y >> (8 * b));
                }
                continue;
            }
            /* Kinds without lanes of their own, such as permute controls and the VSCR moves, start
               from plain random bytes. The shift kinds also pass through here and are overwritten
               further down. */
            switch (op->kind) {
            case K_V8: oracle_gen_vint(r, 1, prev, s->vr[k]); break;
            case K_V16: oracle_gen_vint(r, 2, prev, s->vr[k]); break;
            case K_V32: oracle_gen_vint(r, 4, prev, s->vr[k]); break;
            case K_VF: oracle_gen_vf(r, prev, s->vr[k]); break;
            default: oracle_gen_vbytes(r, s->vr[k]); break;
            }
            /* Set only for sources, as other registers skip it through the continue. The next
               source can then copy or come close to a real operand, not an unused register. */
            prev = s->vr[k];
        }
        uint32_t bytes = op->kind == K_V8 ? 1 : op->kind == K_V16 ? 2 : 4;
        if (op->kind == K_V8 || op->kind == K_V16 || op->kind == K_V32 || op->kind == K_VF) {
            uint32_t lanes = 16 / bytes;
            const uint32_t *tab;
            uint32_t ne;
            oracle_lane_edges(bytes, &tab, &ne);
            if (op->kind == K_VF) {
                tab = oracle_f32_edges;
                /* Three sources use the short table so that the triples stay few: 16 cubed is
                   4096, where 45 cubed would be 91125. */
                ne = n == 3 ? ORACLE_F32_EDGES3 : ORACLE_F32_EDGES;
            }
            uint32_t total = n == 1 ? ne : n == 2 ? ne * ne : ne * ne * ne;
            for (uint32_t l = 0; l < lanes && n > 0; l++) {
                /* Numbers the lanes of all inputs in one sequence, so each lane takes the next
                   combination. Byte pairs need 14 times 14, or 196, combinations: inputs 0..11
                   take 16 each and input 12 takes the last four. Its other lanes keep their
                   generated values. */
                uint32_t p = i * lanes + l;
                if (p >= total) break;
                if (n == 1) {
                    oracle_lane_set(s->vr[src[0] - 1], bytes, l, tab[p]);
                } else if (n == 2) {
                    oracle_lane_set(s->vr[src[0] - 1], bytes, l, tab[p / ne]);
                    oracle_lane_set(s->vr[src[1] - 1], bytes, l, tab[p % ne]);
                } else {
                    /* The same digit scheme as for the doubles, in base ne, with the last source
                       changing fastest. */
                    oracle_lane_set(s->vr[src[0] - 1], bytes, l, tab[p / (ne * ne)]);
                    oracle_lane_set(s->vr[src[1] - 1], bytes, l, tab[(p / ne) % ne]);
                    oracle_lane_set(s->vr[src[2] - 1], bytes, l, tab[p % ne]);
                }
            }
        }
        if (op->kind == K_VSH8 || op->kind == K_VSH16 || op->kind == K_VSH32) {
            uint32_t b = op->kind == K_VSH8 ? 1 : op->kind == K_VSH16 ? 2 : 4;
            /* The value register gets integer lanes with no previous source, then the count
               register its counts. Keeping this order means that when a and b are the same
               register it ends up holding counts. */
            oracle_gen_vint(r, b, 0, s->vr[f->a - 1]);
            oracle_gen_vshift(r, b, s->vr[f->b - 1]);
        }
        /* vsl and vsr expect the same three-bit count in every byte, so one random byte is
           repeated over the register. This must follow the random fill above, which it replaces. */
        if (op->kind == K_VSHQ) memset(s->vr[f->b - 1], (int)(oracle_next(r) & 0xFF), 16);
        if (op->kind == K_VPX && (oracle_next(r) & 1)) {
            /* pixel lanes with each channel at an edge */
            uint64_t y = oracle_next(r);
            /* Half of the pixel inputs. Bytes at even positions become 0x7F or 0x80 and those at
               odd positions 0x00 or 0xFF, each chosen by one bit of y; the 64 bits cover four
               registers of 16 bytes exactly. */
            for (int k = 0; k < 4; k++)
                for (int l = 0; l < 16; l++)
                    s->vr[k][l] = (uint8_t)((((y >> (k * 16 + l)) & 1) ? 0xFF : 0x00) ^
                                            (l & 1 ? 0x00 : 0x80));
        }
        if (op->format != OF_LVS)  /* not read by vector instructions; only their survival is seen */
            for (int k = 0; k < 5; k++) s->gpr[k] = z * (uint64_t)(2 * k + 1);
        /* NJ stays clear (see EX_VSCR_NJ); SAT is random so its stickiness is seen */
        s->vscr_img[3] = (uint32_t)(z >> 40) & 1u;
        if (op->kind == K_VSCR) {
            /* Keeps bits 16 and 0, which are NJ and SAT. This overrides the line above, so the
               VSCR moves are the ones that start with NJ possibly set. */
            s->vscr_img[3] = (uint32_t)oracle_next(r) & 0x00010001u;
            /* One time in four the b register is all zero, so mtvscr also clears NJ and SAT rather
               than loading random bits. */
            if ((oracle_next(r) & 3) == 0) memset(s->vr[f->b - 1], 0, 16);
        }
    }
}

/* ---- Exclusions ------------------------------------------------------------------------------ */

ORACLE_HOT int oracle_is_nan64(uint64_t u) { return (u & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
/* Works on the magnitude bits: anything above the image of infinity has a full exponent and a
   non-zero fraction. Testing images instead of floats keeps the result free of compiler and
   rounding settings. */
ORACLE_HOT int oracle_is_nan32(uint32_t u) { return (u & 0x7FFFFFFFu) > 0x7F800000u; }
ORACLE_HOT int oracle_is_inf32(uint32_t u) { return (u & 0x7FFFFFFFu) == 0x7F800000u; }
ORACLE_HOT int oracle_is_zero32(uint32_t u) { return (u & 0x7FFFFFFFu) == 0; }

/* Whether d lies exactly halfway between two adjacent singles (the gap above the largest single
 * counted, rounding to infinity). Rounding the exact result to double and then to single differs
 * from rounding it once only when the double lands on such a midpoint: single midpoints are
 * doubles, so no midpoint can lie strictly between the exact value and its nearest double. */
static inline int oracle_is_single_midpoint(double d) {
    /* Drops the sign, since midpoints lie symmetrically about zero. The negated fused forms can
       therefore use the value before negation. */
    uint64_t u = oracle_f64_bits(d) & 0x7FFFFFFFFFFFFFFFull;
    /* Infinities and NaNs have no midpoint; zeros and double denormals are far below the smallest
       single. */
    if (u >= 0x7FF0000000000000ull || u < 0x0010000000000000ull) return 0;
    int e = (int)(u >> 52) - 1023;
    /* Above 2^128 nothing rounds to a finite single, and the lowest midpoint is 2^-150, half the
       smallest single denormal. The bound of -151 is one looser than needed; the range check on s
       rejects that exponent. */
    if (e > 127 || e < -151) return 0;
    uint64_t m = (u & ORACLE_F64_FRAC) | (1ull << 52);
    /* The spacing of singles at this magnitude as a power of two. Below 2^-126 singles are
       denormal and the spacing stays at 2^-149. */
    int ulp = e < -126 ? -149 : e - 23;
    /* For normal singles this is 28 at every exponent. In the denormal range it grows by one per
       exponent step, from 29 at e = -127 to 52 at e = -150, where the leading bit itself is the
       half. */
    int s = (ulp - 1) - (e - 52); /* bits of m below the half-ulp position */
    if (s < 0 || s > 52) return 0;
    /* A midpoint has the half-ulp bit set and every bit below it clear. For 0x3FF0000010000000, s
       is 28 and the low 29 bits are exactly 1 << 28, so the answer is yes; with one more unit,
       0x3FF0000010000001, it is no. */
    return (m & ((2ull << s) - 1)) == (1ull << s);
}

/* Must be given the state before the instruction runs, as the destination may overwrite a source.
   It returns 1 when the input is to be skipped, and since it depends only on shared data both
   sides skip the same ones. The tests are independent, as a row may carry several flags. */
static inline int oracle_excluded(const OracleOp *op, const OracleFields *f, const OracleState *s) {
    if (op->excl & EX_DIV_UNDEFINED) {
        uint64_t n = s->gpr[oracle_gpr_slot(f->a)], dv = s->gpr[oracle_gpr_slot(f->b)];
        switch (op->sem) {
        case S_DIVW:
            /* Word divides look at the low halves only, so a divisor of 0x100000000 counts as zero
               here but is fine for the doubleword forms. */
            if ((uint32_t)dv == 0 || ((uint32_t)n == 0x80000000u && (uint32_t)dv == 0xFFFFFFFFu)) return 1;
            break;
        case S_DIVWU: if ((uint32_t)dv == 0) return 1; break;
        case S_DIVD:
            if (dv == 0 || (n == 0x8000000000000000ull && dv == 0xFFFFFFFFFFFFFFFFull)) return 1;
            break;
        case S_DIVDU: if (dv == 0) return 1; break;
        default: break;
        }
    }
    if (op->excl & EX_FSQRT_NEGATIVE) {
        uint64_t b = s->fpr[f->b - 1];
        /* Minus zero stays in, since shifting out the sign leaves nothing, and so does a NaN with
           its sign set. Minus infinity is skipped with the other negative numbers. */
        if ((b >> 63) && !oracle_is_nan64(b) && (b << 1) != 0) return 1;
    }
    if (op->excl & EX_FRES_ZERO) {
        /* Shifting out the sign makes both zeros match. */
        if ((s->fpr[f->b - 1] << 1) == 0) return 1;
    }
    if (op->excl & EX_MTFSB1_QEMU) {
        /* FPSCR bits are numbered from the most significant one, so field value 0 is 0x80000000
           and 5 is 0x04000000. */
        uint32_t bit = 0x80000000u >> (f->uimm & 31), x = (uint32_t)s->fpscr_img;
        /* a clear exception bit (OX, UX, ZX, XX, VXSNAN..VXCVI) set while FX is clear; NI */
        if ((bit & 0x1FF80700u) && !(x & bit) && !(x & 0x80000000u)) return 1;
        if (bit == 0x00000004u) return 1;
    }
    if (op->excl & EX_SINGLE_ROUNDING) {
        /* Loads all three operands even for ops that use fewer. That is harmless because
           oracle_fields gives every floating-point op numbers from 1 to 4 in a, b and c. */
        double a = oracle_f64_value(s->fpr[f->a - 1]), b = oracle_f64_value(s->fpr[f->b - 1]);
        double c = oracle_f64_value(s->fpr[f->c - 1]);
        double d = 0;
        switch (op->sem) {
        case S_ADD: d = a + b; break;
        case S_SUB: d = a - b; break;
        case S_MUL: d = a * c; break;
        case S_DIV: d = a / b; break;
        case S_SQRT: d = sqrt(b); break;
        /* fma rounds once, as the instruction does in double precision. A separate multiply and
           add would round twice and could miss the midpoint or find a false one. */
        case S_MADD: d = fma(a, c, b); break;
        case S_MSUB: d = fma(a, c, -b); break;
        default: break;
        }
        /* This also drops inputs whose exact result is itself a midpoint, since d alone cannot
           tell the two cases apart. */
        if (oracle_is_single_midpoint(d)) return 1;
    }
    return 0;
}

/* Whether vA x vC + vB (or - vB) is a NaN: a NaN operand, 0 x infinity, or an infinite product
 * meeting the opposite infinity (the fused product is exact, so finite factors never overflow). */
static inline int oracle_fused_nan32(uint32_t a, uint32_t c, uint32_t b, int negate_b) {
    /* The arguments are in the order a, c, b, to match the product a times c. Later tests may
       assume that no operand is a NaN. */
    if (oracle_is_nan32(a) || oracle_is_nan32(b) || oracle_is_nan32(c)) return 1;
    if ((oracle_is_inf32(a) && oracle_is_zero32(c)) || (oracle_is_zero32(a) && oracle_is_inf32(c))) return 1;
    if ((oracle_is_inf32(a) || oracle_is_inf32(c)) && oracle_is_inf32(b)) {
        /* The product's sign is the exclusive or of the factors' signs, and negate_b, which must
           be 0 or 1, flips the sign of the addend. With a = +infinity, c = 1 and b = +infinity the
           sum is infinite, but with negate_b = 1 the signs differ and the result is a NaN. */
        uint32_t psign = (a ^ c) >> 31, bsign = (b >> 31) ^ (uint32_t)negate_b;
        return psign != bsign;
    }
    return 0;
}

/* Blanks what is not compared, identically on both sides, in the state after the instruction. */
static inline void oracle_mask(const OracleOp *op, const OracleFields *f, const OracleState *in,
                               OracleState *out) {
    /* in is the state before the instruction and out the one after. The operand tests below must
       read in, because a destination that is also a source no longer holds its operand in out. */
    if (op->excl & EX_FPSCR_AFTER) out->fpscr_img = 0;
    if (op->excl & EX_FCTIW_UPPER) out->fpr[f->d - 1] &= 0xFFFFFFFFull;
    /* Keeps SO, OV and CA in the top three bits and the seven-bit byte count at the bottom. */
    if (op->excl & EX_XER_RESERVED) out->xer &= 0xE000007Fu;
    if (op->excl & EX_FPSCR_RESERVED) out->fpscr_img &= ~0x800ull;
    if (op->excl & EX_VSCR_RESERVED) out->vscr_img[3] &= 0x00010001u;
    if (op->excl & EX_VEXPTE_SERIES) {
        for (uint32_t l = 0; l < 4; l++) {
            uint32_t b = oracle_lane_get(in->vr[f->b - 1], 4, l);
            /* Matches finite non-zero inputs by their exponent field and clears their result
               lanes. Lanes whose input is a NaN, an infinity or a zero stay as computed and are
               compared. */
            if ((b & 0x7F800000u) != 0x7F800000u && !oracle_is_zero32(b))
                oracle_lane_set(out->vr[f->d - 1], 4, l, 0);
        }
    }
    if (op->excl & EX_VFUSED_NAN) {
        for (uint32_t l = 0; l < 4; l++) {
            uint32_t a = oracle_lane_get(in->vr[f->a - 1], 4, l);
            uint32_t b = oracle_lane_get(in->vr[f->b - 1], 4, l);
            uint32_t c = oracle_lane_get(in->vr[f->c - 1], 4, l);
            /* Replaces the lane by zero on both sides and leaves the other three in the
               comparison, so one NaN lane does not cost the whole input. */
            if (oracle_fused_nan32(a, c, b, op->sem == S_VNMSUB)) oracle_lane_set(out->vr[f->d - 1], 4, l, 0);
        }
    }
}

/* ---- Results --------------------------------------------------------------------------------- */

#define ORACLE_WORDS 10

/* The compared words of a state after the instruction. */
static inline void oracle_words(int unit, const OracleState *s, uint64_t w[ORACLE_WORDS]) {
    /* Unused words must be zero because the digest runs over all ten: the integer unit fills
       seven, the floating-point unit six and the vector unit all ten. Call oracle_mask first,
       since nothing is masked for reserved bits here. */
    memset(w, 0, sizeof(uint64_t) * ORACLE_WORDS);
    if (unit == ORACLE_UNIT_INT) {
        for (int k = 0; k < 5; k++) w[k] = s->gpr[k];
        w[5] = s->xer;
        w[6] = s->cr;
    } else if (unit == ORACLE_UNIT_FP) {
        /* The floating-point record has no room given to XER or the GPRs, so changes to those are
           not seen for this unit. Only the low 32 bits of the FPSCR image are taken. */
        for (int k = 0; k < 4; k++) w[k] = s->fpr[k];
        w[4] = s->cr;
        w[5] = s->fpscr_img & 0xFFFFFFFFull;
    } else {
        for (int k = 0; k < 8; k++) {
            uint64_t x = 0;
            /* Joins eight bytes with the first as the most significant, giving the same number on
               machines of either byte order; k / 2 picks the register and k % 2 its half. */
            for (int b = 0; b < 8; b++) x = (x << 8) | s->vr[k / 2][(k % 2) * 8 + b];
            w[k] = x;
        }
        w[8] = s->cr;
        w[9] = s->vscr_img[3];
    }
}

/* An FPSCR access that sets FEX (an enabled exception) raises SIGFPE under qemu-user, whose MSR has
 * FE0/FE1 set; the reference program records such an input as this marker, and the host side does
 * the same when the op's FPSCR has FEX, so the FEX derivation itself is compared. */
#define ORACLE_TRAP_WORD 0x5452415054524150ull
#define ORACLE_FPSCR_FEX 0x40000000u
/* Fills the whole record instead of one word, so a trapped input has the usual length and passes
   through the digest or raw output like any other. Register contents after the trap are thereby
   left out of the comparison. */
static inline void oracle_trap_words(uint64_t w[ORACLE_WORDS]) {
    for (int k = 0; k < ORACLE_WORDS; k++) w[k] = ORACLE_TRAP_WORD;
}

/* Folds one record into the running digest, with h carried over from the previous input, so order
   matters. Each step can be undone for a given word: the multiplier is odd and the shifted
   exclusive or is reversible. One differing word in a whole run therefore always changes the final
   digest; several differences could cancel, though this is very unlikely. */
ORACLE_HOT uint64_t oracle_digest_words(uint64_t h, const uint64_t w[ORACLE_WORDS]) {
    for (int k = 0; k < ORACLE_WORDS; k++) {
        h = (h ^ w[k]) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h;
}

/* Output of the reference program, all big-endian.
 *   digest mode: per op of the family, 24 bytes {u32 op index, u32 compared, u32 excluded,
 *                u32 inputs, u64 digest};
 *   raw mode:    per input, 11 u64 {1 when excluded else 0, the ORACLE_WORDS words}. */
#define ORACLE_DIGEST_BYTES 24
/* The leading word is the excluded flag, so a raw record takes 11 words, or 88 bytes. Readers must
   step by this count, which follows ORACLE_WORDS if a word is added. */
#define ORACLE_RAW_WORDS (1 + ORACLE_WORDS)

#endif
