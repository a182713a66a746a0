// ppu-lift: translates a big-endian ELFv1 64-bit PowerPC executable (our own C test programs, built
// with the guest SDK) into the lifted C++ the runner links: one func_%08X per guest function, import
// stubs that dispatch by NID, and the generated function table.
//
// The pieces, in the order the tool runs them:
//   image    (lift_elf.cpp)    the ELF's sections and functions: code starts from the .opd
//                              descriptors (plus called code without one: the linker's register
//                              save routines at -Os), extents up to the next code start or the
//                              section end, functions in .vx_import are firmware import stubs;
//   decoder  (lift_decode.cpp) one instruction word -> the ppu_op_<mnemonic> call with its fields in
//                              assembler order, plus what control flow needs to know and which
//                              guest registers it reads and writes;
//   planner  (lift_emit.cpp)   per function: the reachable instructions, branch labels, jump tables,
//                              the callee-saved registers it saves;
//   values   (lift_values.cpp) what each bctr can jump to, proven from the function's instructions;
//   emitter  (lift_emit.cpp)   the C++ text: guest registers in host locals, written back to the
//                              context where it must be current (calls, exits, traps).
//
// Jump tables: every bctr (a switch, or a dense if/else-if chain, GCC has made a table of) must have
// targets the value analysis proves: CTR holds one of a known set of addresses there, whatever form
// the table takes (in .rodata or inline after the bctr, relative or absolute entries, lwax, lwzx,
// lwz + extsw or ldx, the index kept in a register or in the stack frame, its bound checked just
// before the load or by the loop around it, or given by a mask). Targets inside the function become
// the cases of a host switch; another function's entry (a tail call through the table) reaches the
// default, a tail jump through ppu_indirect_call. A target that is no code, and a bctr whose targets
// cannot be proven, refuse the lift with the bctr's address: no code is ever skipped for want of a
// proof.
//
// Traps (tw, twi, td, tdi) test their condition through ppu_op_*_test; a taken trap stops the host
// process with __builtin_trap, as an unhandled trap ends the program on the console. A path that
// falls through onto a zero word (the traceback table after a call that does not return) stops the
// same way; a branch onto one is an error.
//
// Everything here runs single-threaded in the host tool (and in its tests).
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// ---- Image -----------------------------------------------------------------------------------------

constexpr uint64_t LIFT_SHF_WRITE = 0x1;
constexpr uint64_t LIFT_SHF_ALLOC = 0x2;
constexpr uint64_t LIFT_SHF_EXECINSTR = 0x4;
constexpr uint32_t LIFT_SHT_PROGBITS = 1;
constexpr uint32_t LIFT_SHT_NOBITS = 8;

struct LiftSection {
    std::string name;
    uint64_t addr;
    uint64_t size;
    uint64_t flags;              // SHF_* bits
    uint32_t type;               // SHT_*
    std::vector<uint8_t> bytes;  // the section's file contents (empty for NOBITS)
};

struct LiftFunction {
    uint32_t entry;    // guest code address (a multiple of 4)
    uint32_t end;      // extent: the next code start or the end of the entry's section
    uint64_t toc;      // the descriptor's TOC word (0 for functions without a descriptor)
    std::string name;  // first symbol naming it (may be empty)
    bool is_import;    // code lies in .vx_import: a firmware import stub
};

struct LiftSymbol {
    std::string name;
    uint64_t value;
    uint8_t type;  // STT_*
};

struct LiftImage {
    std::vector<LiftSection> sections;
    std::vector<LiftSymbol> symbols;      // STT_FUNC and STT_OBJECT symbols with their values
    std::vector<LiftFunction> functions;  // ascending by entry, no entry twice
    uint64_t toc;                         // the executable's one TOC value
};

// Reads the file and fills the image. False with a message in *err on anything unusable.
bool lift_image_load(const std::string &path, LiftImage *img, std::string *err);
bool lift_image_parse(const std::vector<uint8_t> &file, LiftImage *img, std::string *err);

// Sorts img->functions, drops duplicate entries and computes every extent (used after the parse and
// by tests that build an image by hand).
void lift_image_index(LiftImage *img);

// Big-endian reads of allocated section contents; false when [addr, addr + size) is not file data.
bool lift_image_read32(const LiftImage *img, uint64_t addr, uint32_t *out);
bool lift_image_read64(const LiftImage *img, uint64_t addr, uint64_t *out);
// The section holding addr, or null.
const LiftSection *lift_image_section_at(const LiftImage *img, uint64_t addr);
bool lift_image_is_code(const LiftImage *img, uint64_t addr);
// Index into img->functions of the function whose entry is addr, or -1.
int lift_image_function_at(const LiftImage *img, uint64_t addr);
// A symbol's value by name (first match), or false.
bool lift_image_symbol(const LiftImage *img, const char *name, uint64_t *value);

// ---- Decoder ---------------------------------------------------------------------------------------

enum LiftFlow : uint8_t {
    LIFT_FLOW_NONE,   // straight-line instruction
    LIFT_FLOW_B,      // b / ba / bl / bla (unconditional, target known)
    LIFT_FLOW_BC,     // bc family (target known)
    LIFT_FLOW_BCLR,   // bclr family
    LIFT_FLOW_BCCTR,  // bcctr family
    LIFT_FLOW_SC,     // sc
    LIFT_FLOW_TRAP,   // tw / twi / td / tdi: the op is the condition test
};

constexpr int LIFT_MAX_OPERANDS = 6;

// The guest registers a lifted function keeps in host locals, one slot each: r0..r31, f0..f31, the
// eight CR fields CR0..CR7, then XER, LR, CTR and FPSCR. Vector registers, VSCR, VRSAVE and the load
// reservation stay in the context.
constexpr int LIFT_SLOT_FPR = 32;
constexpr int LIFT_SLOT_CR = 64;  // CR0; field f is LIFT_SLOT_CR + f
constexpr int LIFT_SLOT_XER = 72;
constexpr int LIFT_SLOT_LR = 73;
constexpr int LIFT_SLOT_CTR = 74;
constexpr int LIFT_SLOT_FPSCR = 75;
constexpr int LIFT_SLOTS = 76;
using LiftSlots = std::bitset<LIFT_SLOTS>;

// Where an operation runs.
enum LiftAccess : uint8_t {
    LIFT_ACCESS_LOCAL,    // on the function's locals: it touches no register outside the slots
    LIFT_ACCESS_CONTEXT,  // on the context (vector registers, VSCR, VRSAVE, the load reservation): the
                          // slots it reads are written back first, the ones it writes reloaded after
    LIFT_ACCESS_WHOLE,    // on the context, over registers chosen at run time (load/store multiple,
                          // string forms): every slot is written back first and reloaded after
};

struct LiftInsn {
    uint32_t addr;
    uint32_t word;
    char name[24];  // the ppu_op_ suffix: base mnemonic, 'o' for OE = 1, "_rc" for Rc = 1
    int nops;
    int64_t ops[LIFT_MAX_OPERANDS];  // fields in assembler order, immediates sign-extended
    uint32_t gpr_writes;             // bit r: the instruction writes GPR r
    LiftSlots reads, writes;         // the slots it may read and may write (branches included)
    LiftAccess access;
    LiftFlow flow;
    uint32_t bo, bi;  // branch condition fields (BO 20 = always for b)
    uint32_t target;  // b/bc: the branch target
    bool lk;          // link bit
};

// Decodes one instruction word at addr. False with a reason in *why when the word is not an
// instruction the lifter can translate.
bool lift_decode(uint32_t word, uint32_t addr, LiftInsn *out, std::string *why);

// The emitted call of a straight-line (or trap-test) instruction without the trailing ';', e.g.
// "ppu_op_addi(ctx, 3, 1, -16)", on the register file named by regs.
std::string lift_op_call(const LiftInsn *insn, const char *regs = "ctx");

// The CR fields of a lifted function live in host locals of their own, crf[0..7], each holding its
// field's four bits (LT 8, GT 4, EQ 2, SO 1), so that a compare writes one local instead of merging
// into the whole word. The operations still work on `r.cr`: before one that reads or writes CR the
// word is composed from the fields it reads (lift_cr_compose), after it the fields it writes are
// taken back out. The context's word is composed where the context must be current.
// The expression of the CR word holding the given fields from the locals (other fields 0), e.g.
// "crf[0] << 28 | crf[7]".
std::string lift_cr_compose(const LiftSlots &fields);
// The statements that run a straight-line instruction on the locals (r and crf) as the emitter
// emits them, each line starting with indent; note ends the operation's own line.
std::string lift_local_statements(const LiftInsn *insn, const char *indent, const std::string &note = "");
// The statement that prepares r.cr for a branch test of the instruction (empty when the test reads
// no CR field).
std::string lift_branch_cr(const LiftInsn *insn, const char *indent);
// Floating-point arithmetic without Rc (add, subtract, multiply, divide, the fused forms; double and
// single): consecutive instructions of these forms, with no label between them, share one NaN test
// (ppu_ops_fp.h says why that is exact).
bool lift_fp_run_member(const LiftInsn *insn);
// The statements of such a run of n > 1 instructions on the locals, each line starting with indent:
// the host results, one test of the registers the run wrote, and on a NaN the values the run
// overwrote put back and the run again instruction by instruction.
std::string lift_fp_run_statements(const LiftInsn *insns, size_t n, const char *indent);

// Every mnemonic (ppu_op_ suffix) the decoder can produce, for coverage checks.
std::vector<std::string> lift_decoder_names();
// One encoding of each decoder table row with every operand field non-zero where the form allows,
// for building a translation unit that calls every op the decoder can emit.
std::vector<uint32_t> lift_decoder_samples();

// ---- Planner and emitter ---------------------------------------------------------------------------

struct LiftJumpTable {
    uint32_t bctr_addr;
    std::vector<uint32_t> targets;  // distinct case addresses inside the function, ascending
};

// ---- Value analysis --------------------------------------------------------------------------------

struct LiftBctrProof {
    uint32_t bctr_addr;
    bool proven;                    // CTR holds one of targets there (no targets: never reached)
    std::vector<uint32_t> targets;  // the low words CTR can hold, ascending
    std::string why;                // what stands in the way when not proven
};

// For every bcctr without link among the reached instructions, what CTR can hold there, from a walk
// of the function's flow graph: its branches, its fall-throughs and, for the bctrs in tables, the
// targets found so far. Sorted by address.
void lift_prove_bctr_targets(const LiftImage *img, const LiftFunction &fn,
                             const std::map<uint32_t, LiftInsn> &reached,
                             const std::vector<LiftJumpTable> &tables, std::vector<LiftBctrProof> *out);

struct LiftPlan {
    uint32_t entry;
    std::vector<LiftInsn> body;            // the reachable instructions, ascending by address
    std::vector<uint32_t> labels;          // branch targets inside the body, ascending
    std::vector<LiftJumpTable> tables;     // every bctr without link, its proven targets, by address
    std::vector<uint32_t> zero_stops;      // addresses of 0 words reached by falling through
    uint32_t saved_gprs;                   // bit r (14..31): saved by the function, rule-12 locals
    uint32_t skipped_words;                // non-zero words in the extent that are not reachable
};

// Walks one function (index into img->functions) from its entry. False with *err holding the full
// "ppu-lift: cannot lift ..." line when a reachable word cannot be translated.
bool lift_plan_function(const LiftImage *img, size_t index, LiftPlan *plan, std::string *err);

// Appends the function's definition to *out.
void lift_emit_function(const LiftImage *img, size_t index, const LiftPlan *plan, std::string *out);

struct LiftStats {
    uint32_t functions;
    uint32_t imports;
    uint32_t instructions;
    uint32_t skipped_words;
    uint32_t jump_tables;
};

// The whole output file. source_name only appears in the header comment.
bool lift_emit_program(const LiftImage *img, const std::string &source_name, std::string *out,
                       LiftStats *stats, std::string *err);
