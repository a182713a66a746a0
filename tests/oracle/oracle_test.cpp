// Differential oracle: every inline operation of runtime/ppu/ppu_ops.h against the real PowerPC
// instruction, executed by qemu-ppc64 -cpu 970 on the same seeded inputs (oracle_cases.h).
//
// Per family, the reference program (tests/oracle/ppc) runs under qemu and writes one digest per
// instruction while this process computes the same digests with the ops; an instruction whose
// digest differs is re-run in raw mode and its first differing inputs are reported. The cases where
// the runtime deliberately differs from qemu are not compared; kExclusions lists them with reasons.
#include "runtime/ppu/ppu_ops.h"

#include "platform/platform_process.h"
#include "tests/oracle/oracle_cases.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The bit is one EX_ flag, the same flags an OracleOp carries in its excl mask.
// ExclusionsAreListedWithReasons ties the two together: each entry's bit must be new, and the
// reason must be longer than 20 characters.
struct OracleExclusion {
    uint32_t bit;
    const char *name;
    const char *reason;
};

// Every case not compared, and why. Nothing else is left out.
const OracleExclusion kExclusions[] = {
    {EX_DIV_UNDEFINED, "divide by zero and overflowing divides",
     "divw/divwu/divd/divdu (all forms) by 0 and INT_MIN / -1: the runtime gives 0 as the rules for "
     "generated code say; the architecture leaves rD undefined and qemu computes its own value"},
    {EX_FSQRT_NEGATIVE, "square root of a negative operand",
     "fsqrt/fsqrts of a negative non-zero value or -infinity: the runtime stores the host's "
     "invalid-operation NaN (0xfff8000000000000, sign set); qemu stores the PowerPC default NaN "
     "0x7ff8000000000000"},
    {EX_SINGLE_ROUNDING, "single-precision forms rounded twice",
     "fadds/fsubs/fmuls/fdivs/fsqrts and fmadds/fmsubs/fnmadds/fnmsubs whose double result lies "
     "exactly on a single-precision rounding midpoint: the runtime rounds to double and then to "
     "single, as the rules require; qemu rounds the exact result to single once. Only there can the "
     "two differ"},
    {EX_FCTIW_UPPER, "upper word of fctiw/fctiwz",
     "only the low word of frD is compared: the architecture leaves the upper word undefined; the "
     "runtime sign-extends every result, qemu leaves an upper word of 0 for a NaN operand"},
    {EX_FPSCR_AFTER, "FPSCR after arithmetic",
     "no floating-point arithmetic, rounding, conversion or compare maintains FPSCR in the runtime; "
     "qemu sets its exception, FR/FI, FPRF and FPCC bits. FPSCR is compared for the FPSCR access "
     "instructions and for fmr, fneg, fabs, fnabs and fsel, which leave it alone on both sides"},
    {EX_VFUSED_NAN, "NaN results of vmaddfp/vnmsubfp",
     "lanes whose fused result is a NaN (a NaN operand, 0 x infinity, infinities of opposite sign): "
     "the runtime gives the default NaN 0x7fc00000 in every such lane, qemu propagates the operand "
     "NaN; the other lanes of the same inputs are compared"},
    {EX_XER_RESERVED, "reserved XER bits after mtxer",
     "only SO, OV, CA and the byte count are compared: qemu keeps every bit mtxer writes, the "
     "runtime keeps only those it uses (the others are reserved)"},
    {EX_FRES_ZERO, "fres of a zero",
     "fres of +0 or -0: qemu returns +-0.5 (its own value for FPSCR[ZE] = 0); the architecture and the "
     "runtime give +-infinity, as 1 / +-0 does everywhere else"},
    {EX_FPSCR_RESERVED, "reserved FPSCR bit 20 (0x800)",
     "mtfsf/mtfsfi/mtfsb1 writing bit 20: the runtime keeps it (mtfsf stores v AND 0x9FFFFFFF by the "
     "rules for generated code), qemu drops writes to the reserved bit"},
    {EX_MTFSB1_QEMU, "mtfsb1 of an exception bit while FX is clear, and of NI",
     "mtfsb1 setting a clear OX/UX/ZX/XX/VXSNAN..VXCVI bit: the architecture sets FX for every "
     "exception bit that goes from 0 to 1 and the runtime does, qemu does not; mtfsb1 29 (NI): qemu "
     "ignores it (it implements IEEE mode only), the runtime sets the bit"},
    {EX_VSCR_RESERVED, "VSCR bits other than NJ and SAT after mtvscr",
     "qemu keeps every bit of vB's last word in VSCR, the runtime keeps only NJ and SAT, the two bits "
     "the architecture defines"},
    {EX_VEXPTE_SERIES, "vexptefp of finite non-zero values",
     "qemu evaluates 2^x with a truncated series that is accurate only near 0 (it gives -infinity for "
     "-2^31); the runtime rounds 2^x correctly, well inside the architecture's estimate bound. Lanes "
     "holding NaNs, infinities and zeros are compared"},
    {EX_VSCR_NJ, "VSCR[NJ] = 1",
     "the inputs never set NJ (the reference program clears the NJ that Linux starts processes "
     "with): qemu flushes only some denormal results; the flush is covered by the unit tests with "
     "the runtime's own tables"},
};

// Inputs per instruction: the family's count, or ORACLE_INPUTS for every family (read once).
uint32_t oracle_inputs(uint32_t fam) {
    // A zero means "not forced", so an unset variable, the text 0 and text that is no number all
    // fall back to the family's own count. Base 0 lets strtoul take hexadecimal as well, so 0x100
    // gives 256 inputs.
    static const uint32_t forced = [] {
        const char *e = std::getenv("ORACLE_INPUTS");
        return e ? static_cast<uint32_t>(std::strtoul(e, nullptr, 0)) : 0u;
    }();
    return forced ? forced : oracle_family_inputs(fam);
}

// ---- The ops, called with the fields in assembler order ---------------------------------------

// What the unused CTR holds (see state_to_context).
constexpr uint64_t kCtrPattern = 0x5A5A5A5A5A5A5A5Aull;

// The branch conditions run with CTR taken from r6 and stored back to it, and report the outcome in
// r3, as the reference program's branch routine does.
template <typename C>
C *oracle_branch_begin(C *c) {
    // This runs as an argument of the op call, so CTR is loaded before the op's body starts. The
    // pattern that state_to_context put there is overwritten and has to come back in
    // oracle_branch_end.
    c->ctr = c->gpr[6];
    return c;
}
// By the time this body runs the op has returned, because its result is an argument here. A
// decrementing branch that starts with r6 = 5 thus leaves r6 = 4. Putting the pattern back into
// CTR is what keeps stray_write from reporting the decrement as a write outside the compared
// registers.
template <typename C>
void oracle_branch_end(C *c, bool taken) {
    c->gpr[3] = taken ? 1 : 0;
    c->gpr[6] = c->ctr;
    c->ctr = kCtrPattern;
}

// Whether the last trap condition held; the reference program sees a SIGTRAP.
bool g_trapped;
// The flag is global because the op's result would otherwise be lost: the host functions return
// just whether the op exists. host_result clears it before each call, so an instruction that is
// not a trap leaves it false.
void oracle_trap_end(bool taken) { g_trapped = taken; }

// One macro for each operand format, chosen by pasting ORACLE_CALL_ onto the format name in the op
// table. They expand inside oracle_host_ functions and use that function's c and f. A new format
// needs a macro here and a case in disasm, with the operands in the same order in both.
#define ORACLE_CALL_OF_DAB(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_DA(op) ppu_op_##op(c, f->d, f->a)
#define ORACLE_CALL_OF_DSI(op) ppu_op_##op(c, f->d, f->a, f->simm)
#define ORACLE_CALL_OF_SUI(op) ppu_op_##op(c, f->d, f->a, f->uimm)
#define ORACLE_CALL_OF_SAB(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_SA(op) ppu_op_##op(c, f->d, f->a)
#define ORACLE_CALL_OF_SH5(op) ppu_op_##op(c, f->d, f->a, f->sh)
#define ORACLE_CALL_OF_SH6(op) ppu_op_##op(c, f->d, f->a, f->sh)
#define ORACLE_CALL_OF_RLW(op) ppu_op_##op(c, f->d, f->a, f->sh, f->mb, f->me)
#define ORACLE_CALL_OF_RLWN(op) ppu_op_##op(c, f->d, f->a, f->b, f->mb, f->me)
#define ORACLE_CALL_OF_RLD(op) ppu_op_##op(c, f->d, f->a, f->sh, f->mb)
#define ORACLE_CALL_OF_RLDC(op) ppu_op_##op(c, f->d, f->a, f->b, f->mb)
#define ORACLE_CALL_OF_CMP(op) ppu_op_##op(c, f->crf, f->l, f->a, f->b)
#define ORACLE_CALL_OF_CMPI(op) ppu_op_##op(c, f->crf, f->l, f->a, f->simm)
#define ORACLE_CALL_OF_CMPLI(op) ppu_op_##op(c, f->crf, f->l, f->a, f->uimm)
#define ORACLE_CALL_OF_CRB(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_MCRF(op) ppu_op_##op(c, f->crf, f->crfs)
#define ORACLE_CALL_OF_MFCR(op) ppu_op_##op(c, f->d)
#define ORACLE_CALL_OF_MTCRF(op) ppu_op_##op(c, f->uimm, f->a)
#define ORACLE_CALL_OF_MFOCRF(op) ppu_op_##op(c, f->d, f->uimm)
#define ORACLE_CALL_OF_MTOCRF(op) ppu_op_##op(c, f->uimm, f->a)
#define ORACLE_CALL_OF_MCRXR(op) ppu_op_##op(c, f->crf)
// The special-purpose register number is a constant here and in the next macro, since PowerPC
// numbers XER as 1. The generated fields therefore supply just the general register.
#define ORACLE_CALL_OF_MFXER(op) ppu_op_##op(c, f->d, 1u)
#define ORACLE_CALL_OF_MTXER(op) ppu_op_##op(c, 1u, f->a)
// The nesting fixes the order: load CTR from r6, evaluate the branch, then store the outcome in r3
// and the new CTR in r6. The result registers are thus ones the integer unit compares.
#define ORACLE_CALL_OF_BC(op) oracle_branch_end(c, ppu_op_##op(oracle_branch_begin(c), f->bo, f->bi))
#define ORACLE_CALL_OF_BCCTR(op) oracle_branch_end(c, ppu_op_##op(oracle_branch_begin(c), f->bo, f->bi))
#define ORACLE_CALL_OF_TW(op) oracle_trap_end(ppu_op_##op(c, f->to, f->a, f->b))
#define ORACLE_CALL_OF_TWI(op) oracle_trap_end(ppu_op_##op(c, f->to, f->a, f->simm))
#define ORACLE_CALL_OF_FDAB(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_FDAC(op) ppu_op_##op(c, f->d, f->a, f->c)
#define ORACLE_CALL_OF_FDB(op) ppu_op_##op(c, f->d, f->b)
// The assembler writes frC before frB: fmadd f1,f2,f3,f4 computes f2 * f3 + f4, so field c is 3
// and field b is 4. Swapping them would multiply by the addend. The vector format OF_VDACB follows
// the same order, while OF_VDABC does not.
#define ORACLE_CALL_OF_FDACB(op) ppu_op_##op(c, f->d, f->a, f->c, f->b)
#define ORACLE_CALL_OF_FCMP(op) ppu_op_##op(c, f->crf, f->a, f->b)
#define ORACLE_CALL_OF_MFFS(op) ppu_op_##op(c, f->d)
#define ORACLE_CALL_OF_MTFSF(op) ppu_op_##op(c, f->uimm, f->b)
#define ORACLE_CALL_OF_MTFSFI(op) ppu_op_##op(c, f->crf, f->uimm)
#define ORACLE_CALL_OF_MTFSB(op) ppu_op_##op(c, f->uimm)
#define ORACLE_CALL_OF_MCRFS(op) ppu_op_##op(c, f->crf, f->crfs)
#define ORACLE_CALL_OF_VDAB(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_VDB(op) ppu_op_##op(c, f->d, f->b)
#define ORACLE_CALL_OF_VDABC(op) ppu_op_##op(c, f->d, f->a, f->b, f->c)
#define ORACLE_CALL_OF_VDACB(op) ppu_op_##op(c, f->d, f->a, f->c, f->b)
#define ORACLE_CALL_OF_VSLDOI(op) ppu_op_##op(c, f->d, f->a, f->b, f->sh)
#define ORACLE_CALL_OF_VUB(op) ppu_op_##op(c, f->d, f->b, f->uimm)
#define ORACLE_CALL_OF_VUH(op) ppu_op_##op(c, f->d, f->b, f->uimm)
#define ORACLE_CALL_OF_VUW(op) ppu_op_##op(c, f->d, f->b, f->uimm)
#define ORACLE_CALL_OF_VU5(op) ppu_op_##op(c, f->d, f->b, f->uimm)
#define ORACLE_CALL_OF_VSIS(op) ppu_op_##op(c, f->d, f->simm)
// The target is a vector register but a and b number general registers. For that reason disasm
// prints them with gpr, and describe_inputs lists the general registers for the vector unit too.
#define ORACLE_CALL_OF_LVS(op) ppu_op_##op(c, f->d, f->a, f->b)
#define ORACLE_CALL_OF_MFVSCR(op) ppu_op_##op(c, f->d)
#define ORACLE_CALL_OF_MTVSCR(op) ppu_op_##op(c, f->b)

// A template, so that an op missing from the headers (or taking other operands) is reported as a
// failure of its family instead of breaking the build while the headers are in flux.
#define ORACLE_HOST_FN(name, mn, fam, fmt, word, kind, sem, excl)                   \
    template <typename C>                                                           \
    bool oracle_host_##name(C *c, const OracleFields *f) {                          \
        if constexpr (requires { ORACLE_CALL_##fmt(name); }) {                      \
            ORACLE_CALL_##fmt(name);                                                \
            return true;                                                            \
        } else {                                                                    \
            (void)c;                                                                \
            (void)f;                                                                \
            return false;                                                           \
        }                                                                           \
    }
// Expands to one function template for each row of the op table. The requires test depends on C,
// so a call that does not compile selects the branch returning false, and oracle_check_family
// turns that into a test failure naming the op.
ORACLE_OPS(ORACLE_HOST_FN)
#undef ORACLE_HOST_FN

using OracleHostFn = bool (*)(PpuContext *, const OracleFields *);
// Taking the address instantiates the template for PpuContext, which is the point where the
// requires test is decided for each op.
#define ORACLE_HOST_PTR(name, mn, fam, fmt, word, kind, sem, excl) &oracle_host_##name<PpuContext>,
// The entries come from the same ORACLE_OPS list as the names above, and an index into oracle_ops
// is used unchanged as an index here. Both tables must keep the same order, or an op would be
// checked against another instruction's reference results.
const OracleHostFn kHostOps[] = {ORACLE_OPS(ORACLE_HOST_PTR)};
#undef ORACLE_HOST_PTR
// Catches a difference in length between the two tables. It does not check their order.
static_assert(sizeof(kHostOps) / sizeof(kHostOps[0]) == sizeof(oracle_ops) / sizeof(oracle_ops[0]));

// ---- Host side of one input ---------------------------------------------------------------------

std::string disasm(const OracleOp *op, const OracleFields &f);

// The registers the oracle does not use hold a pattern, so a write to them shows (stray_write).
void state_to_context(const OracleState &s, PpuContext *c) {
    // Clears fields that get no value below, so that the context an op sees depends on the input
    // alone and two runs of one input give the same result.
    std::memset(c, 0, sizeof *c);
    for (uint32_t k = 0; k < 32; k++) {
        // The register number is part of the pattern, so a copy between two unused registers shows
        // as well as a write of a new value: r7 holds 0xA5A5A5A500000007 and each byte of v5 holds
        // 0x3C ^ 5 = 0x39.
        c->gpr[k] = 0xA5A5A5A500000000ull | k;
        c->fpr[k] = 0x5A5A5A5A00000000ull | k;
        std::memset(c->vr[k], static_cast<int>(0x3C ^ k), 16);
    }
    c->lr = 0xA5A5A5A5A5A5A5A5ull;
    c->ctr = kCtrPattern;
    // The inputs overwrite part of the pattern. oracle_gpr_regs maps the five general slots to
    // register numbers, while floating-point and vector slot k goes to register k + 1, so slot 0
    // is f1 or v1.
    for (int k = 0; k < 5; k++) c->gpr[oracle_gpr_regs[k]] = s.gpr[k];
    for (int k = 0; k < 4; k++) c->fpr[1 + k] = s.fpr[k];
    for (int k = 0; k < 4; k++) std::memcpy(c->vr[1 + k], s.vr[k], 16);
    c->cr = s.cr;
    c->xer = s.xer;
    c->fpscr = static_cast<uint32_t>(s.fpscr_img);
    // VSCR travels in the last word of a 16-byte vector image, the place where mtvscr and mfvscr
    // keep it in a vector register. context_to_state writes it back to the same word.
    c->vscr = s.vscr_img[3];
    c->reservation = PPU_NO_RESERVATION;
}

// Gathers the registers that can take part in the comparison, using the same slot mapping as
// state_to_context. Zeroing first gives a fixed value to what is not copied, such as the other
// three words of the VSCR image. LR, CTR and the reservation have no slot here and are left to
// stray_write.
void context_to_state(const PpuContext &c, OracleState *s) {
    oracle_state_zero(s);
    for (int k = 0; k < 5; k++) s->gpr[k] = c.gpr[oracle_gpr_regs[k]];
    for (int k = 0; k < 4; k++) s->fpr[k] = c.fpr[1 + k];
    for (int k = 0; k < 4; k++) std::memcpy(s->vr[k], c.vr[1 + k], 16);
    s->cr = c.cr;
    s->xer = c.xer;
    s->fpscr_img = c.fpscr;
    s->vscr_img[3] = c.vscr;
}

// A register outside the unit's compared words that the op changed, or empty. qemu cannot see those
// writes (the reference program compares only its fixed registers), so the host checks them itself.
std::string stray_write(const PpuContext &before, const PpuContext &after, int unit) {
    // The unit decides which registers the digest covers; the others must come out bit for bit as
    // they went in. CR is not checked here because word_name shows it among the compared words of
    // all three units, so an unwanted CR write makes the digests differ instead.
    bool int_unit = unit == ORACLE_UNIT_INT, fp_unit = unit == ORACLE_UNIT_FP;
    bool vec_unit = unit == ORACLE_UNIT_VEC;
    for (uint32_t k = 0; k < 32; k++) {
        // The general registers count as compared in the integer unit alone. In a floating-point
        // or vector op even r3 must stay unchanged, although the vector shift-control formats read
        // general registers.
        bool compared_gpr = int_unit && (k == 0 || (k >= 3 && k <= 6));
        if (!compared_gpr && before.gpr[k] != after.gpr[k]) return "r" + std::to_string(k);
        if (!(fp_unit && k >= 1 && k <= 4) && before.fpr[k] != after.fpr[k]) return "f" + std::to_string(k);
        if (!(vec_unit && k >= 1 && k <= 4) && std::memcmp(before.vr[k], after.vr[k], 16) != 0)
            return "v" + std::to_string(k);
    }
    if (before.lr != after.lr) return "lr";
    if (before.ctr != after.ctr) return "ctr";
    // XER is a compared word for integer ops, FPSCR for floating-point ops and VSCR for vector
    // ops. Each is therefore checked here just for the two units whose result words do not hold
    // it.
    if (!int_unit && before.xer != after.xer) return "xer";
    if (!fp_unit && before.fpscr != after.fpscr) return "fpscr";
    if (!vec_unit && before.vscr != after.vscr) return "vscr";
    if (before.reservation != after.reservation) return "reservation";
    return "";
}

// The host's totals for one instruction. While present stays true, compared plus excluded equals
// the number of inputs run. The counts are checked against the reference as well as the digest,
// because an excluded input adds nothing to the digest.
struct HostRun {
    bool present = true;
    uint32_t compared = 0;
    uint32_t excluded = 0;
    uint64_t digest = 0;
    std::string stray;  // the first write outside the compared registers, described
};

// The result words of input i, or false when the input is excluded. *stray receives the register
// the op wrote outside the compared ones, if any.
bool host_result(uint32_t index, uint64_t seed, const OracleFields &f, uint32_t i, OracleState *in,
                 uint64_t w[ORACLE_WORDS], bool *present, std::string *stray) {
    // The input is generated again from the seed and the index i, so host and reference need to
    // agree on those numbers and not exchange any data. This also lets report_mismatch rebuild one
    // input without having kept it from the first run.
    const OracleOp *op = &oracle_ops[index];
    int unit = oracle_family_unit(op->family);
    oracle_input(op, seed, &f, i, in);
    // The exclusion is decided from the inputs before the op runs. On this path w, *present and
    // *stray keep their old values, so a caller must look at the return value before using them.
    if (oracle_excluded(op, &f, in)) return false;
    PpuContext ctx, before;
    state_to_context(*in, &ctx);
    // The copy is taken after the inputs are loaded and before the op runs, so stray_write sees
    // the op's own changes and not those of the setup.
    before = ctx;
    g_trapped = false;
    *present = kHostOps[index](&ctx, &f);
    *stray = stray_write(before, ctx, unit);
    // A trapping instruction gives the reference program a signal instead of a normal result, so
    // fixed marker words replace the registers. An FPSCR access that leaves FEX set, the summary
    // of enabled exceptions, is treated in the same way. The stray-write check has already run by
    // then and covers this case too.
    if (g_trapped || (op->kind == K_FPSCR && (ctx.fpscr & ORACLE_FPSCR_FEX))) {
        oracle_trap_words(w);
        return true;
    }
    OracleState out;
    context_to_state(ctx, &out);
    // The mask has to be applied before the words are taken, so that the digest and the raw
    // comparison in report_mismatch see the same masked values.
    oracle_mask(op, &f, in, &out);
    oracle_words(unit, &out, w);
    return true;
}

std::vector<OracleFields> op_fields(const OracleOp *op) {
    // Builds the operand combinations for one instruction once, so they are not derived again for
    // each input. Callers select from them with i & (size - 1), which reaches each entry in turn
    // only if the pool size is a power of two. With 8 entries, input 10 uses entry 2.
    std::vector<OracleFields> fields(oracle_pool(op));
    for (uint32_t k = 0; k < fields.size(); k++) oracle_fields(op, k, &fields[k]);
    return fields;
}

HostRun host_run(uint32_t index, uint32_t inputs) {
    const OracleOp *op = &oracle_ops[index];
    HostRun run;
    uint64_t seed = oracle_op_seed(op);
    // The digest starts from the op's seed, so an instruction whose inputs are all excluded still
    // has a defined digest: the seed itself.
    run.digest = seed;
    std::vector<OracleFields> fields = op_fields(op);
    uint32_t mask = static_cast<uint32_t>(fields.size()) - 1;
    OracleState in;
    uint64_t w[ORACLE_WORDS];
    std::string stray;
    // An op that is missing is noticed at its first call and ends the loop, since further inputs
    // could add nothing. The partial digest and counts are then ignored by oracle_check_family.
    for (uint32_t i = 0; i < inputs && run.present; i++) {
        if (!host_result(index, seed, fields[i & mask], i, &in, w, &run.present, &stray)) {
            run.excluded++;
            continue;
        }
        // Keeps the first stray write and drops later ones, so the instruction text is built at
        // most once for each op however many inputs show the same fault.
        if (!stray.empty() && run.stray.empty())
            run.stray = stray + " at input #" + std::to_string(i) + ": " + disasm(op, fields[i & mask]);
        run.digest = oracle_digest_words(run.digest, w);
        run.compared++;
    }
    return run;
}

// ---- The reference program ------------------------------------------------------------------------

struct TempDir {
    // An empty path means that the directory could not be made; oracle_check_family tests for it,
    // and the destructor then has nothing to remove. An empty TMPDIR counts as unset. mkdtemp
    // replaces the XXXXXX in place, which is why it gets a writable, null-terminated copy of the
    // template.
    std::string path;
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vextor-oracle-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// One run of the reference program. Its output goes to files rather than pipes, so qemu cannot
// stall on a full pipe while the host side is still computing. Each successful reference_start
// needs a reference_finish, which waits for the process and closes it.
struct Reference {
    PlatformProcess proc;
    std::string out_path, err_path;
};

bool reference_start(Reference *ref, const TempDir &dir, const char *mode, const char *what,
                     uint32_t inputs, std::string *error) {
    // The names are fixed, so two runs in one directory share their files. A run must be finished
    // and its output read into memory before the next one starts there, as oracle_check_family
    // does before it calls report_mismatch.
    ref->out_path = dir.path + "/out.bin";
    ref->err_path = dir.path + "/err.txt";
    // The mode is digest with a family name or raw with an op name. The input count is passed on
    // the command line so that a value forced by ORACLE_INPUTS holds for both sides; with
    // different counts the digests could not match.
    std::vector<std::string> argv = {ORACLE_QEMU, "-cpu", "970", ORACLE_PPC_PROGRAM, mode, what,
                                     std::to_string(inputs)};
    PlatformSpawnOptions options;
    options.stdout_path = ref->out_path;
    options.stderr_path = ref->err_path;
    return platform_process_spawn(&ref->proc, argv, options, error);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Callers compare
// the size with the one they expect before they decode anything.
std::string read_file(const std::string &path) {
    std::string data;
    if (FILE *fp = std::fopen(path.c_str(), "rb")) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data.append(buf, n);
        std::fclose(fp);
    }
    return data;
}

// Waits for the program; its output, or false with the reason.
bool reference_finish(Reference *ref, std::string *out, std::string *error) {
    PlatformExitStatus status;
    // r keeps the result of this first wait. After a timeout the process is killed and waited for
    // again, but the message still says "timed out" because r is not overwritten.
    PlatformWaitResult r = platform_process_wait(&ref->proc, 280000, &status);
    if (r == PLATFORM_WAIT_TIMEOUT) {
        platform_process_kill(&ref->proc);
        platform_process_wait(&ref->proc, 0xFFFFFFFFu, &status);
    }
    // Runs on success, failure and timeout alike, before any return, so the process handle is
    // released on each path.
    platform_process_close(&ref->proc);
    if (r != PLATFORM_WAIT_EXITED || status.status != 0) {
        *error = "qemu-ppc64 " + std::string(r == PLATFORM_WAIT_TIMEOUT ? "timed out" : "failed") +
                 " (status " + std::to_string(status.status) + "): " + read_file(ref->err_path);
        return false;
    }
    *out = read_file(ref->out_path);
    return true;
}

// The reference program is big-endian, so its numbers are put together byte by byte whatever the
// host's order: the bytes 01 02 give 0x0102 = 258. The cast to uint8_t matters, since a negative
// char would sign-extend and set all the higher bits. Nothing checks the range here; callers
// verify the size of the output first.
uint64_t get_be(const std::string &d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int k = 0; k < bytes; k++) v = (v << 8) | static_cast<uint8_t>(d[at + k]);
    return v;
}

// ---- Reports ---------------------------------------------------------------------------------------

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016" PRIx64, v);
    return b;
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIx32, v);
    return b;
}

// The instruction as the assembler writes it.
std::string disasm(const OracleOp *op, const OracleFields &f) {
    // The unit picks the register prefix for most operands. Formats that mix register files call
    // gpr or crf instead, and condition-register bit operands are printed as plain numbers.
    int unit = oracle_family_unit(op->family);
    auto reg = [&](uint32_t n) {
        const char *p = unit == ORACLE_UNIT_INT ? "r" : unit == ORACLE_UNIT_FP ? "f" : "v";
        return std::string(p) + std::to_string(n);
    };
    auto gpr = [](uint32_t n) { return "r" + std::to_string(n); };
    auto num = [](int64_t v) { return std::to_string(v); };
    auto crf = [](uint32_t n) { return "cr" + std::to_string(n); };
    std::vector<std::string> o;
    switch (op->format) {
    case OF_DAB: case OF_SAB: case OF_FDAB: case OF_VDAB: o = {reg(f.d), reg(f.a), reg(f.b)}; break;
    case OF_DA: case OF_SA: o = {reg(f.d), reg(f.a)}; break;
    case OF_DSI: o = {reg(f.d), reg(f.a), num(f.simm)}; break;
    case OF_SUI: o = {reg(f.d), reg(f.a), num(f.uimm)}; break;
    case OF_SH5: case OF_SH6: o = {reg(f.d), reg(f.a), num(f.sh)}; break;
    case OF_RLW: o = {reg(f.d), reg(f.a), num(f.sh), num(f.mb), num(f.me)}; break;
    case OF_RLWN: o = {reg(f.d), reg(f.a), reg(f.b), num(f.mb), num(f.me)}; break;
    case OF_RLD: o = {reg(f.d), reg(f.a), num(f.sh), num(f.mb)}; break;
    case OF_RLDC: o = {reg(f.d), reg(f.a), reg(f.b), num(f.mb)}; break;
    case OF_CMP: o = {crf(f.crf), num(f.l), reg(f.a), reg(f.b)}; break;
    case OF_CMPI: o = {crf(f.crf), num(f.l), reg(f.a), num(f.simm)}; break;
    case OF_CMPLI: o = {crf(f.crf), num(f.l), reg(f.a), num(f.uimm)}; break;
    case OF_CRB: o = {num(f.d), num(f.a), num(f.b)}; break;
    case OF_MCRF: case OF_MCRFS: o = {crf(f.crf), crf(f.crfs)}; break;
    case OF_MFCR: case OF_MFXER: case OF_MFFS: case OF_MFVSCR: o = {reg(f.d)}; break;
    case OF_MTCRF: case OF_MTOCRF: o = {hex32(f.uimm), reg(f.a)}; break;
    case OF_MFOCRF: o = {reg(f.d), hex32(f.uimm)}; break;
    case OF_MCRXR: o = {crf(f.crf)}; break;
    case OF_MTXER: o = {reg(f.a)}; break;
    case OF_BC: case OF_BCCTR: o = {num(f.bo), num(f.bi)}; break;
    case OF_TW: o = {num(f.to), reg(f.a), reg(f.b)}; break;
    case OF_TWI: o = {num(f.to), reg(f.a), num(f.simm)}; break;
    case OF_FDAC: o = {reg(f.d), reg(f.a), reg(f.c)}; break;
    case OF_FDB: case OF_VDB: o = {reg(f.d), reg(f.b)}; break;
    case OF_FDACB: case OF_VDACB: o = {reg(f.d), reg(f.a), reg(f.c), reg(f.b)}; break;
    case OF_VDABC: o = {reg(f.d), reg(f.a), reg(f.b), reg(f.c)}; break;
    case OF_FCMP: o = {crf(f.crf), reg(f.a), reg(f.b)}; break;
    case OF_MTFSF: o = {hex32(f.uimm), reg(f.b)}; break;
    case OF_MTFSFI: o = {crf(f.crf), num(f.uimm)}; break;
    case OF_MTFSB: o = {num(f.uimm)}; break;
    case OF_VSLDOI: o = {reg(f.d), reg(f.a), reg(f.b), num(f.sh)}; break;
    case OF_VUB: case OF_VUH: case OF_VUW: case OF_VU5: o = {reg(f.d), reg(f.b), num(f.uimm)}; break;
    case OF_VSIS: o = {reg(f.d), num(f.simm)}; break;
    case OF_LVS: o = {reg(f.d), gpr(f.a), gpr(f.b)}; break;
    case OF_MTVSCR: o = {reg(f.b)}; break;
    // A format without a case prints just the mnemonic and the encoded word, which still
    // identifies the instruction.
    default: break;
    }
    std::string s = op->mnemonic;
    // The first operand follows a space and the others a comma, and the encoded word goes in
    // parentheses at the end: add with d = 3, a = 4, b = 5 becomes "add r3,r4,r5 (0x7c642a14)".
    for (size_t k = 0; k < o.size(); k++) s += (k ? "," : " ") + o[k];
    return s + " (" + hex32(oracle_encode(op, &f)) + ")";
}

// Names word k of a result for the report. The order has to match the one in which oracle_words
// fills w, or a difference would be shown under the wrong register. A dash marks a position that
// the unit does not use.
const char *word_name(int unit, int k) {
    static const char *const ints[ORACLE_WORDS] = {"r0", "r3", "r4", "r5", "r6", "xer", "cr", "-", "-", "-"};
    static const char *const fps[ORACLE_WORDS] = {"f1", "f2", "f3", "f4", "cr", "fpscr", "-", "-", "-", "-"};
    static const char *const vecs[ORACLE_WORDS] = {"v1 bytes 0-7", "v1 bytes 8-15", "v2 bytes 0-7",
                                                   "v2 bytes 8-15", "v3 bytes 0-7", "v3 bytes 8-15",
                                                   "v4 bytes 0-7", "v4 bytes 8-15", "cr", "vscr"};
    return unit == ORACLE_UNIT_INT ? ints[k] : unit == ORACLE_UNIT_FP ? fps[k] : vecs[k];
}

std::string describe_inputs(int unit, const OracleState &s) {
    std::string d;
    if (unit == ORACLE_UNIT_INT || unit == ORACLE_UNIT_VEC) {
        for (int k = 0; k < 5; k++) d += " r" + std::to_string(oracle_gpr_regs[k]) + "=" + hex(s.gpr[k]);
    }
    if (unit == ORACLE_UNIT_FP) {
        for (int k = 0; k < 4; k++) d += " f" + std::to_string(k + 1) + "=" + hex(s.fpr[k]);
        d += " fpscr=" + hex32(static_cast<uint32_t>(s.fpscr_img));
    }
    if (unit == ORACLE_UNIT_VEC) {
        for (int k = 0; k < 4; k++) {
            d += " v" + std::to_string(k + 1) + "=";
            // Each vector prints as four words joined by underscores. substr(2) drops the 0x that
            // hex32 puts in front, which gives text like 00000001_00000002_00000003_00000004.
            for (int l = 0; l < 4; l++) d += (l ? "_" : "") + hex32(oracle_lane_get(s.vr[k], 4, l)).substr(2);
        }
        d += " vscr=" + hex32(s.vscr_img[3]);
    }
    return d + " cr=" + hex32(s.cr) + " xer=" + hex32(s.xer);
}

// Re-runs one instruction in raw mode and reports its first differing inputs.
void report_mismatch(uint32_t index, uint32_t inputs, const TempDir &dir) {
    // Every path through this function adds at least one failure. It is called just for an
    // instruction whose digest or counts already differ, so the test must not pass even when the
    // raw run shows nothing.
    const OracleOp *op = &oracle_ops[index];
    int unit = oracle_family_unit(op->family);
    Reference ref;
    std::string error, out;
    if (!reference_start(&ref, dir, "raw", op->name, inputs, &error) ||
        !reference_finish(&ref, &out, &error)) {
        ADD_FAILURE() << op->mnemonic << ": raw re-run failed: " << error;
        return;
    }
    // A raw record is a row of big-endian 8-byte words: first a flag that is non-zero for an
    // excluded input, then the result words. Word k of input i therefore starts at i * rec + 8 + 8
    // * k, so k = 3 lies 32 bytes into the record.
    const size_t rec = ORACLE_RAW_WORDS * 8;
    // This exact size check is what keeps the get_be offsets below inside the output.
    if (out.size() != static_cast<size_t>(inputs) * rec) {
        ADD_FAILURE() << op->mnemonic << ": raw output has " << out.size() << " bytes";
        return;
    }
    uint64_t seed = oracle_op_seed(op);
    std::vector<OracleFields> fields = op_fields(op);
    uint32_t mask = static_cast<uint32_t>(fields.size()) - 1;
    uint32_t reported = 0;
    for (uint32_t i = 0; i < inputs; i++) {
        OracleState in;
        uint64_t w[ORACLE_WORDS];
        bool present = true;
        std::string stray;
        const OracleFields &f = fields[i & mask];
        bool compared = host_result(index, seed, f, i, &in, w, &present, &stray);
        bool ref_excluded = get_be(out, i * rec, 8) != 0;
        std::string diff;
        // Equal values mean disagreement, because one flag says compared and the other says
        // excluded. Both true: the reference alone excluded the input. Both false: the host alone
        // did. When both sides excluded it, neither branch is taken and diff stays empty.
        if (compared == ref_excluded) {
            diff = compared ? " excluded by the reference program only" : " excluded on the host only";
        } else if (compared) {
            // The marker in the first result word tells a trap from a normal result. If one side
            // alone trapped, comparing word by word would set markers against registers and list
            // meaningless differences, so a single line is reported. If both trapped, the words
            // are compared as usual.
            bool ref_trap = get_be(out, i * rec + 8, 8) == ORACLE_TRAP_WORD;
            bool ops_trap = w[0] == ORACLE_TRAP_WORD;
            if (ref_trap != ops_trap) {
                diff = ref_trap ? "\n    qemu trapped, the op did not"
                                : "\n    the op trapped (or set FEX), qemu did not";
            } else {
                for (int k = 0; k < ORACLE_WORDS; k++) {
                    uint64_t q = get_be(out, i * rec + 8 + 8 * k, 8);
                    if (q != w[k])
                        diff += std::string("\n    ") + word_name(unit, k) + ": qemu " + hex(q) +
                                ", ops " + hex(w[k]);
                }
            }
        }
        if (diff.empty()) continue;
        // The first three differing inputs are shown in full and the rest are just counted, which
        // keeps the log readable when an op is wrong for nearly every input.
        if (++reported <= 3)
            ADD_FAILURE() << "ppu_op_" << op->name << " differs from qemu at input #" << i << ": "
                          << disasm(op, f) << "\n  inputs:" << describe_inputs(unit, in) << diff;
    }
    if (reported == 0) ADD_FAILURE() << op->mnemonic << ": digests differ but no raw record does";
    else ADD_FAILURE() << "ppu_op_" << op->name << ": " << reported << " of " << inputs << " inputs differ";
}

void oracle_check_family(uint32_t fam) {
    // Read once and used for the reference run, the host run and any raw re-run, so that all three
    // cover the same inputs.
    uint32_t inputs = oracle_inputs(fam);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty()) << "mkdtemp failed";
    Reference ref;
    std::string error, out;
    ASSERT_TRUE(reference_start(&ref, dir, "digest", oracle_family_name(fam), inputs, &error)) << error;

    // The host side runs while qemu does.
    std::vector<uint32_t> indices;
    // runs[k] belongs to indices[k]. Both grow in op-table order, which is also the order in which
    // the reference program must write its records.
    std::vector<HostRun> runs;
    for (uint32_t i = 0; i < ORACLE_OP_COUNT; i++) {
        if (oracle_ops[i].family != fam) continue;
        indices.push_back(i);
        runs.push_back(host_run(i, inputs));
    }
    ASSERT_TRUE(reference_finish(&ref, &out, &error)) << error;
    ASSERT_EQ(out.size(), indices.size() * ORACLE_DIGEST_BYTES) << "digest output of the reference program";

    uint64_t compared = 0, excluded = 0;
    std::vector<uint32_t> differing;
    for (size_t k = 0; k < indices.size(); k++) {
        const OracleOp *op = &oracle_ops[indices[k]];
        const HostRun &h = runs[k];
        size_t at = k * ORACLE_DIGEST_BYTES;
        // A digest record holds the op index at byte 0, the compared count at 4, the excluded
        // count at 8 and the digest at 16; bytes 12 to 15 are not read. Checking the index first
        // stops the test before one op's digest is judged against another's.
        uint32_t ref_index = static_cast<uint32_t>(get_be(out, at, 4));
        uint32_t ref_compared = static_cast<uint32_t>(get_be(out, at + 4, 4));
        uint32_t ref_excluded = static_cast<uint32_t>(get_be(out, at + 8, 4));
        uint64_t ref_digest = get_be(out, at + 16, 8);
        ASSERT_EQ(ref_index, indices[k]) << "record order of the reference program";
        // A missing op gets its own failure and is left out of the totals and of the raw re-run,
        // where every input would otherwise be reported as different.
        if (!h.present) {
            ADD_FAILURE() << "ppu_op_" << op->name << " (" << op->mnemonic
                          << ") is missing or does not take the instruction's fields in assembler order";
            continue;
        }
        compared += h.compared;
        excluded += h.excluded;
        // Reported apart from the digest: an op can give the right results and still change a
        // register that the reference comparison does not cover.
        if (!h.stray.empty()) ADD_FAILURE() << "ppu_op_" << op->name << " writes " << h.stray;
        if (ref_compared != h.compared || ref_excluded != h.excluded || ref_digest != h.digest)
            differing.push_back(indices[k]);
    }
    std::printf("[oracle] %s: %zu instructions, %u inputs each, %" PRIu64 " compared, %" PRIu64
                " excluded\n",
                oracle_family_name(fam), indices.size(), inputs, compared, excluded);
    // The re-runs come last because they write to the same files as the digest run, whose output
    // is already in memory here.
    for (uint32_t index : differing) report_mismatch(index, inputs, dir);
}

}  // namespace

// Every exclusion in use has its reason here, and every listed exclusion is in use.
TEST(PpuOracle, ExclusionsAreListedWithReasons) {
    uint32_t listed = 0, used = 0;
    for (const OracleExclusion &e : kExclusions) {
        // A bit already in listed would mean two entries explain the same exclusion, which the
        // comparison of whole masks below could not reveal.
        EXPECT_EQ(listed & e.bit, 0u) << e.name;
        EXPECT_GT(std::strlen(e.reason), 20u) << e.name;
        listed |= e.bit;
    }
    for (const OracleOp &op : oracle_ops) used |= op.excl;
    // Equality checks both directions: an EX_ flag without an entry and an entry for an unknown
    // flag both fail. The next line does the same against the flags the op table really uses, so
    // an exclusion no instruction needs any more has to be removed from the list.
    EXPECT_EQ(listed, static_cast<uint32_t>(EX_ALL_BITS));
    EXPECT_EQ(used, listed);
    for (const OracleExclusion &e : kExclusions) {
        std::string ops;
        for (const OracleOp &op : oracle_ops)
            if (op.excl & e.bit) ops += std::string(ops.empty() ? "" : " ") + op.mnemonic;
        std::printf("[oracle] not compared: %s (%s)\n    instructions: %s\n", e.name, e.reason, ops.c_str());
    }
}

// The exclusion predicates themselves: they must skip exactly the inputs they name.
TEST(PpuOracle, SingleMidpointPredicateFindsExactlyTheTies) {
    // A double has 52 fraction bits and a single 23, so rounding drops the low 29. In the normal
    // range a tie has the highest of those, 0x10000000, set and the other 28 clear. One more unit
    // in the last place breaks the tie, and 0x20000000 is already the next single.
    EXPECT_TRUE(oracle_is_single_midpoint(oracle_f64_value(0x3FF0000010000000ull)));   // 1 + 2^-24
    EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(0x3FF0000010000001ull)));
    EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(0x3FF0000020000000ull)));  // a single
    // This lies halfway between FLT_MAX, 0x47EFFFFFE0000000 as a double, and 2^128, so rounding at
    // the overflow edge counts as a tie as well. The cases after it cover denormal singles, whose
    // spacing is a fixed 2^-149: 2^-150 is halfway between 0 and the smallest one.
    EXPECT_TRUE(oracle_is_single_midpoint(oracle_f64_value(0x47EFFFFFF0000000ull)));   // above FLT_MAX
    EXPECT_TRUE(oracle_is_single_midpoint(oracle_f64_value(0x3690000000000000ull)));   // 2^-150
    EXPECT_TRUE(oracle_is_single_midpoint(oracle_f64_value(0x36A8000000000000ull)));   // 1.5 * 2^-149
    EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(0x36A0000000000000ull)));  // 2^-149
    EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(0x3680000000000000ull)));  // 2^-151
    EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(0x7FF8000000000000ull)));
    // Exhaustively against the definition for doubles one double-ulp around each tie of a range.
    for (uint32_t s = 0x3F800000u; s < 0x3F800000u + 4096; s++) {
        // Consecutive bit patterns are neighbouring singles, and their midpoint is exact in
        // double. The first step gives 1 + 2^-24, the tie from the top of this test; mid + 1 and
        // mid - 1 are the closest doubles on each side and must not count.
        double lo = oracle_f32_value(s), hi = oracle_f32_value(s + 1);
        uint64_t mid = oracle_f64_bits(lo + (hi - lo) / 2);
        EXPECT_TRUE(oracle_is_single_midpoint(oracle_f64_value(mid)));
        EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(mid + 1)));
        EXPECT_FALSE(oracle_is_single_midpoint(oracle_f64_value(mid - 1)));
    }
}

// Makes one test for each family in ORACLE_FAMILIES, so a family can be run alone with a test
// filter and a new one is picked up from the list. The unit and input count arguments are not
// used, because oracle_check_family gets both from the family number.
#define ORACLE_FAMILY_TEST(name, unit, inputs) \
    TEST(PpuOracle, name) { oracle_check_family(ORACLE_FAM_##name); }
ORACLE_FAMILIES(ORACLE_FAMILY_TEST)
#undef ORACLE_FAMILY_TEST
