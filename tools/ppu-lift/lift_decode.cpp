// Instruction decoder: one table row per base instruction, naming the ppu_op_ it becomes and its
// operand fields in assembler order. Record ('.') and overflow-enable forms are suffixes of the row,
// not rows of their own.
#include "tools/ppu-lift/ppu_lift.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Decodes a 32-bit PowerPC instruction word into a LiftInsn: operation name, operand values, slots
// read and written, and branch details. lift_decode finds the row through find_pattern, which
// compares the fixed bits that pattern_mask derives from the row's form. It then walks the operand
// tokens: field_value extracts a number and operand_effects records the slots it touches.
// implicit_effects comes after that, because it reads the operands and corrects some slots.
// lift_op_call turns the result into call text. lift_decoder_samples uses the table in reverse to
// build words from rows, and lift_decoder_names decodes those words again.
enum Form : uint8_t {
    FORM_D,    // primary opcode only
    FORM_DS,   // + bits 30-31
    FORM_X,    // + bits 21-30, Rc in bit 31
    // One extension bit fewer than FORM_X, since bit 21 is OE here. A row whose oe is set leaves
    // that bit open, so add and addo come from the same row.
    FORM_XO,   // + bits 22-30, OE in bit 21, Rc in bit 31
    // Bit 30 stays out of the fixed bits because it holds the top bit of the shift count: sradi by
    // 3 and sradi by 35 differ in it and must still match one row.
    FORM_XS,   // + bits 21-29 (sradi: bit 30 is sh5), Rc
    FORM_MD,   // + bits 27-29, Rc
    FORM_MDS,  // + bits 27-30, Rc
    FORM_A,    // + bits 26-30, Rc
    FORM_M,    // primary, Rc
    FORM_VA,   // + bits 26-31
    FORM_VX,   // + bits 21-31
    FORM_VC,   // + bits 22-31, Rc in bit 21
    FORM_XL,   // + bits 21-30, LK in bit 31
    FORM_I,    // b
    FORM_B,    // bc
    FORM_SC,   // sc: bit 30 set
};

// How a row treats its record bit. pattern_mask fixes the bit to 0 for RC_NONE, so a word with it
// set does not match that row, and rc_bit reports it for RC_OPT alone.
enum RcMode : uint8_t {
    RC_NONE,   // the Rc position must be 0
    RC_OPT,    // Rc = 1 selects the record form (_rc)
    RC_FIELD,  // the bit is an operand (or not an Rc bit at all)
};

// One row of the table: the bits that identify an instruction, and how to name and take apart a
// word that matches. The fields are filled by position, so a new field in the middle shifts the
// initialisers of the rows and of the VX macros.
struct Pattern {
    // Also the key by which implicit_effects and lift_decode find their special cases with strcmp.
    // A row named in those lists loses its extra handling if it is renamed here alone.
    const char *name;
    uint8_t primary;
    uint16_t xo;
    Form form;
    RcMode rc;
    bool oe;          // XO form with an OE = 1 variant ('o')
    uint32_t fmask;   // extra fixed bits (host bit order)
    // Must have no bit outside fmask and the form's own mask, since find_pattern compares the
    // masked word with it and a stray bit would keep the row from ever matching.
    uint32_t fmatch;
    // The order here becomes the order of out->ops and so of the arguments that lift_op_call
    // prints. A token ending in ? is dropped when its value is 0. implicit_effects reads some
    // operands by index, so reordering a row such as mfspr or rlwimi affects it.
    const char *operands;  // comma-separated field tokens, see field_value
    LiftFlow flow;
};

// Architecture bit n is 1u << (31 - n) in the host word, because the architecture counts from the
// top: bit 11 gives the shift 20 and bit 6 gives 25.
constexpr uint32_t BIT11 = 1u << 20;  // mfocrf/mtocrf select bit
constexpr uint32_t BIT6 = 1u << 25;   // T of dst/dstst, A of dss

// clang-format off
const Pattern PATTERNS[] = {
    // ---- Branches and system call
    {"b", 18, 0, FORM_I, RC_FIELD, false, 0, 0, "", LIFT_FLOW_B},
    {"bc", 16, 0, FORM_B, RC_FIELD, false, 0, 0, "", LIFT_FLOW_BC},
    {"bclr", 19, 16, FORM_XL, RC_FIELD, false, 0, 0, "", LIFT_FLOW_BCLR},
    {"bcctr", 19, 528, FORM_XL, RC_FIELD, false, 0, 0, "", LIFT_FLOW_BCCTR},
    {"sc", 17, 0, FORM_SC, RC_FIELD, false, 0, 0, "", LIFT_FLOW_SC},

    // ---- Traps (the op is the condition; the lifter emits the trap)
    {"tdi", 2, 0, FORM_D, RC_FIELD, false, 0, 0, "TO,rA,SIMM", LIFT_FLOW_TRAP},
    {"twi", 3, 0, FORM_D, RC_FIELD, false, 0, 0, "TO,rA,SIMM", LIFT_FLOW_TRAP},
    {"tw", 31, 4, FORM_X, RC_NONE, false, 0, 0, "TO,rA,rB", LIFT_FLOW_TRAP},
    {"td", 31, 68, FORM_X, RC_NONE, false, 0, 0, "TO,rA,rB", LIFT_FLOW_TRAP},

    // ---- Integer immediate forms
    {"mulli", 7, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"subfic", 8, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"cmpli", 10, 0, FORM_D, RC_FIELD, false, 0, 0, "crfD,L,rA,UIMM", LIFT_FLOW_NONE},
    {"cmpi", 11, 0, FORM_D, RC_FIELD, false, 0, 0, "crfD,L,rA,SIMM", LIFT_FLOW_NONE},
    {"addic", 12, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"addic_rc", 13, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"addi", 14, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"addis", 15, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,rA,SIMM", LIFT_FLOW_NONE},
    {"ori", 24, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},
    {"oris", 25, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},
    {"xori", 26, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},
    {"xoris", 27, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},
    {"andi_rc", 28, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},
    {"andis_rc", 29, 0, FORM_D, RC_FIELD, false, 0, 0, "rAw,rS,UIMM", LIFT_FLOW_NONE},

    // ---- Rotates
    {"rlwimi", 20, 0, FORM_M, RC_OPT, false, 0, 0, "rAw,rS,SH,MB,ME", LIFT_FLOW_NONE},
    {"rlwinm", 21, 0, FORM_M, RC_OPT, false, 0, 0, "rAw,rS,SH,MB,ME", LIFT_FLOW_NONE},
    {"rlwnm", 23, 0, FORM_M, RC_OPT, false, 0, 0, "rAw,rS,rB,MB,ME", LIFT_FLOW_NONE},
    {"rldicl", 30, 0, FORM_MD, RC_OPT, false, 0, 0, "rAw,rS,SH6,MB6", LIFT_FLOW_NONE},
    {"rldicr", 30, 1, FORM_MD, RC_OPT, false, 0, 0, "rAw,rS,SH6,MB6", LIFT_FLOW_NONE},
    {"rldic", 30, 2, FORM_MD, RC_OPT, false, 0, 0, "rAw,rS,SH6,MB6", LIFT_FLOW_NONE},
    {"rldimi", 30, 3, FORM_MD, RC_OPT, false, 0, 0, "rAw,rS,SH6,MB6", LIFT_FLOW_NONE},
    {"rldcl", 30, 8, FORM_MDS, RC_OPT, false, 0, 0, "rAw,rS,rB,MB6", LIFT_FLOW_NONE},
    {"rldcr", 30, 9, FORM_MDS, RC_OPT, false, 0, 0, "rAw,rS,rB,MB6", LIFT_FLOW_NONE},

    // ---- Scalar loads and stores, D and DS forms
    {"lwz", 32, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rA", LIFT_FLOW_NONE},
    {"lwzu", 33, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rAu", LIFT_FLOW_NONE},
    {"lbz", 34, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rA", LIFT_FLOW_NONE},
    {"lbzu", 35, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rAu", LIFT_FLOW_NONE},
    {"stw", 36, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rA", LIFT_FLOW_NONE},
    {"stwu", 37, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rAu", LIFT_FLOW_NONE},
    {"stb", 38, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rA", LIFT_FLOW_NONE},
    {"stbu", 39, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rAu", LIFT_FLOW_NONE},
    {"lhz", 40, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rA", LIFT_FLOW_NONE},
    {"lhzu", 41, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rAu", LIFT_FLOW_NONE},
    {"lha", 42, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rA", LIFT_FLOW_NONE},
    {"lhau", 43, 0, FORM_D, RC_FIELD, false, 0, 0, "rD,d,rAu", LIFT_FLOW_NONE},
    {"sth", 44, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rA", LIFT_FLOW_NONE},
    {"sthu", 45, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rAu", LIFT_FLOW_NONE},
    {"lmw", 46, 0, FORM_D, RC_FIELD, false, 0, 0, "rDm,d,rA", LIFT_FLOW_NONE},
    {"stmw", 47, 0, FORM_D, RC_FIELD, false, 0, 0, "rS,d,rA", LIFT_FLOW_NONE},
    {"lfs", 48, 0, FORM_D, RC_FIELD, false, 0, 0, "frD,d,rA", LIFT_FLOW_NONE},
    {"lfsu", 49, 0, FORM_D, RC_FIELD, false, 0, 0, "frD,d,rAu", LIFT_FLOW_NONE},
    {"lfd", 50, 0, FORM_D, RC_FIELD, false, 0, 0, "frD,d,rA", LIFT_FLOW_NONE},
    {"lfdu", 51, 0, FORM_D, RC_FIELD, false, 0, 0, "frD,d,rAu", LIFT_FLOW_NONE},
    {"stfs", 52, 0, FORM_D, RC_FIELD, false, 0, 0, "frS,d,rA", LIFT_FLOW_NONE},
    {"stfsu", 53, 0, FORM_D, RC_FIELD, false, 0, 0, "frS,d,rAu", LIFT_FLOW_NONE},
    {"stfd", 54, 0, FORM_D, RC_FIELD, false, 0, 0, "frS,d,rA", LIFT_FLOW_NONE},
    {"stfdu", 55, 0, FORM_D, RC_FIELD, false, 0, 0, "frS,d,rAu", LIFT_FLOW_NONE},
    {"ld", 58, 0, FORM_DS, RC_FIELD, false, 0, 0, "rD,ds,rA", LIFT_FLOW_NONE},
    {"ldu", 58, 1, FORM_DS, RC_FIELD, false, 0, 0, "rD,ds,rAu", LIFT_FLOW_NONE},
    {"lwa", 58, 2, FORM_DS, RC_FIELD, false, 0, 0, "rD,ds,rA", LIFT_FLOW_NONE},
    {"std", 62, 0, FORM_DS, RC_FIELD, false, 0, 0, "rS,ds,rA", LIFT_FLOW_NONE},
    {"stdu", 62, 1, FORM_DS, RC_FIELD, false, 0, 0, "rS,ds,rAu", LIFT_FLOW_NONE},

    // ---- Opcode 31: arithmetic (XO form)
    {"subfc", 31, 8, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"mulhdu", 31, 9, FORM_XO, RC_OPT, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"addc", 31, 10, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"mulhwu", 31, 11, FORM_XO, RC_OPT, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"subf", 31, 40, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"mulhd", 31, 73, FORM_XO, RC_OPT, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"mulhw", 31, 75, FORM_XO, RC_OPT, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"neg", 31, 104, FORM_XO, RC_OPT, true, 0, 0, "rD,rA", LIFT_FLOW_NONE},
    {"subfe", 31, 136, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"adde", 31, 138, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"subfze", 31, 200, FORM_XO, RC_OPT, true, 0, 0, "rD,rA", LIFT_FLOW_NONE},
    {"addze", 31, 202, FORM_XO, RC_OPT, true, 0, 0, "rD,rA", LIFT_FLOW_NONE},
    {"subfme", 31, 232, FORM_XO, RC_OPT, true, 0, 0, "rD,rA", LIFT_FLOW_NONE},
    {"mulld", 31, 233, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"addme", 31, 234, FORM_XO, RC_OPT, true, 0, 0, "rD,rA", LIFT_FLOW_NONE},
    {"mullw", 31, 235, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"add", 31, 266, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"divdu", 31, 457, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"divwu", 31, 459, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"divd", 31, 489, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"divw", 31, 491, FORM_XO, RC_OPT, true, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},

    // ---- Opcode 31: compares, logic, shifts, extends
    {"cmp", 31, 0, FORM_X, RC_NONE, false, 0, 0, "crfD,L,rA,rB", LIFT_FLOW_NONE},
    {"cmpl", 31, 32, FORM_X, RC_NONE, false, 0, 0, "crfD,L,rA,rB", LIFT_FLOW_NONE},
    {"slw", 31, 24, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"cntlzw", 31, 26, FORM_X, RC_OPT, false, 0, 0, "rAw,rS", LIFT_FLOW_NONE},
    {"sld", 31, 27, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"and", 31, 28, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"cntlzd", 31, 58, FORM_X, RC_OPT, false, 0, 0, "rAw,rS", LIFT_FLOW_NONE},
    {"andc", 31, 60, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"nor", 31, 124, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"eqv", 31, 284, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"xor", 31, 316, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"orc", 31, 412, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"or", 31, 444, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"nand", 31, 476, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"srw", 31, 536, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"srd", 31, 539, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"sraw", 31, 792, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"srad", 31, 794, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,rB", LIFT_FLOW_NONE},
    {"srawi", 31, 824, FORM_X, RC_OPT, false, 0, 0, "rAw,rS,SH", LIFT_FLOW_NONE},
    {"sradi", 31, 413, FORM_XS, RC_OPT, false, 0, 0, "rAw,rS,SH6", LIFT_FLOW_NONE},
    {"extsh", 31, 922, FORM_X, RC_OPT, false, 0, 0, "rAw,rS", LIFT_FLOW_NONE},
    {"extsb", 31, 954, FORM_X, RC_OPT, false, 0, 0, "rAw,rS", LIFT_FLOW_NONE},
    {"extsw", 31, 986, FORM_X, RC_OPT, false, 0, 0, "rAw,rS", LIFT_FLOW_NONE},

    // ---- Opcode 31: special registers, condition register, barriers, cache
    {"mfcr", 31, 19, FORM_X, RC_NONE, false, BIT11, 0, "rD", LIFT_FLOW_NONE},
    {"mfocrf", 31, 19, FORM_X, RC_NONE, false, BIT11, BIT11, "rD,FXM", LIFT_FLOW_NONE},
    {"mtcrf", 31, 144, FORM_X, RC_NONE, false, BIT11, 0, "FXM,rS", LIFT_FLOW_NONE},
    {"mtocrf", 31, 144, FORM_X, RC_NONE, false, BIT11, BIT11, "FXM,rS", LIFT_FLOW_NONE},
    {"mfspr", 31, 339, FORM_X, RC_NONE, false, 0, 0, "rD,SPR", LIFT_FLOW_NONE},
    {"mtspr", 31, 467, FORM_X, RC_NONE, false, 0, 0, "SPR,rS", LIFT_FLOW_NONE},
    {"mftb", 31, 371, FORM_X, RC_NONE, false, 0, 0, "rD,SPR", LIFT_FLOW_NONE},
    {"mcrxr", 31, 512, FORM_X, RC_NONE, false, 0, 0, "crfD", LIFT_FLOW_NONE},
    {"sync", 31, 598, FORM_X, RC_NONE, false, 0, 0, "Ls?", LIFT_FLOW_NONE},
    {"eieio", 31, 854, FORM_X, RC_NONE, false, 0, 0, "", LIFT_FLOW_NONE},
    {"dcbst", 31, 54, FORM_X, RC_NONE, false, 0, 0, "rA,rB", LIFT_FLOW_NONE},
    {"dcbf", 31, 86, FORM_X, RC_NONE, false, 0, 0, "rA,rB,Ls?", LIFT_FLOW_NONE},
    {"dcbtst", 31, 246, FORM_X, RC_NONE, false, 0, 0, "rA,rB,TH?", LIFT_FLOW_NONE},
    {"dcbt", 31, 278, FORM_X, RC_NONE, false, 0, 0, "rA,rB,TH?", LIFT_FLOW_NONE},
    {"icbi", 31, 982, FORM_X, RC_NONE, false, 0, 0, "rA,rB", LIFT_FLOW_NONE},
    {"dcbz", 31, 1014, FORM_X, RC_NONE, false, 0, 0, "rA,rB", LIFT_FLOW_NONE},
    {"dst", 31, 342, FORM_X, RC_NONE, false, BIT6, 0, "rA,rB,STRM", LIFT_FLOW_NONE},
    {"dstt", 31, 342, FORM_X, RC_NONE, false, BIT6, BIT6, "rA,rB,STRM", LIFT_FLOW_NONE},
    {"dstst", 31, 374, FORM_X, RC_NONE, false, BIT6, 0, "rA,rB,STRM", LIFT_FLOW_NONE},
    {"dststt", 31, 374, FORM_X, RC_NONE, false, BIT6, BIT6, "rA,rB,STRM", LIFT_FLOW_NONE},
    {"dss", 31, 822, FORM_X, RC_NONE, false, BIT6, 0, "STRM", LIFT_FLOW_NONE},
    {"dssall", 31, 822, FORM_X, RC_NONE, false, BIT6, BIT6, "", LIFT_FLOW_NONE},

    // ---- Opcode 31: indexed loads and stores, reservations, byte-reversed, string
    {"lwarx", 31, 20, FORM_X, RC_FIELD, false, 0, 0, "rD,rA,rB,EH?", LIFT_FLOW_NONE},
    {"ldarx", 31, 84, FORM_X, RC_FIELD, false, 0, 0, "rD,rA,rB,EH?", LIFT_FLOW_NONE},
    {"stwcx_rc", 31, 150, FORM_X, RC_FIELD, false, 1, 1, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stdcx_rc", 31, 214, FORM_X, RC_FIELD, false, 1, 1, "rS,rA,rB", LIFT_FLOW_NONE},
    {"ldx", 31, 21, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lwzx", 31, 23, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"ldux", 31, 53, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"lwzux", 31, 55, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"lbzx", 31, 87, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lbzux", 31, 119, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"stdx", 31, 149, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stwx", 31, 151, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stdux", 31, 181, FORM_X, RC_NONE, false, 0, 0, "rS,rAu,rB", LIFT_FLOW_NONE},
    {"stwux", 31, 183, FORM_X, RC_NONE, false, 0, 0, "rS,rAu,rB", LIFT_FLOW_NONE},
    {"stbx", 31, 215, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stbux", 31, 247, FORM_X, RC_NONE, false, 0, 0, "rS,rAu,rB", LIFT_FLOW_NONE},
    {"lhzx", 31, 279, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lhzux", 31, 311, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"lwax", 31, 341, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lhax", 31, 343, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lwaux", 31, 373, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"lhaux", 31, 375, FORM_X, RC_NONE, false, 0, 0, "rD,rAu,rB", LIFT_FLOW_NONE},
    {"sthx", 31, 407, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"sthux", 31, 439, FORM_X, RC_NONE, false, 0, 0, "rS,rAu,rB", LIFT_FLOW_NONE},
    {"lswx", 31, 533, FORM_X, RC_NONE, false, 0, 0, "rDm,rA,rB", LIFT_FLOW_NONE},
    {"lwbrx", 31, 534, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"lswi", 31, 597, FORM_X, RC_NONE, false, 0, 0, "rDm,rA,NB", LIFT_FLOW_NONE},
    {"stswx", 31, 661, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stwbrx", 31, 662, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"stswi", 31, 725, FORM_X, RC_NONE, false, 0, 0, "rS,rA,NB", LIFT_FLOW_NONE},
    {"lhbrx", 31, 790, FORM_X, RC_NONE, false, 0, 0, "rD,rA,rB", LIFT_FLOW_NONE},
    {"sthbrx", 31, 918, FORM_X, RC_NONE, false, 0, 0, "rS,rA,rB", LIFT_FLOW_NONE},
    {"lfsx", 31, 535, FORM_X, RC_NONE, false, 0, 0, "frD,rA,rB", LIFT_FLOW_NONE},
    {"lfsux", 31, 567, FORM_X, RC_NONE, false, 0, 0, "frD,rAu,rB", LIFT_FLOW_NONE},
    {"lfdx", 31, 599, FORM_X, RC_NONE, false, 0, 0, "frD,rA,rB", LIFT_FLOW_NONE},
    {"lfdux", 31, 631, FORM_X, RC_NONE, false, 0, 0, "frD,rAu,rB", LIFT_FLOW_NONE},
    {"stfsx", 31, 663, FORM_X, RC_NONE, false, 0, 0, "frS,rA,rB", LIFT_FLOW_NONE},
    {"stfsux", 31, 695, FORM_X, RC_NONE, false, 0, 0, "frS,rAu,rB", LIFT_FLOW_NONE},
    {"stfdx", 31, 727, FORM_X, RC_NONE, false, 0, 0, "frS,rA,rB", LIFT_FLOW_NONE},
    {"stfdux", 31, 759, FORM_X, RC_NONE, false, 0, 0, "frS,rAu,rB", LIFT_FLOW_NONE},
    {"stfiwx", 31, 983, FORM_X, RC_NONE, false, 0, 0, "frS,rA,rB", LIFT_FLOW_NONE},

    // ---- Opcode 31: vector loads and stores
    {"lvsl", 31, 6, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvebx", 31, 7, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvsr", 31, 38, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvehx", 31, 39, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvewx", 31, 71, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvx", 31, 103, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvxl", 31, 359, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvlx", 31, 519, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvrx", 31, 551, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvlxl", 31, 775, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"lvrxl", 31, 807, FORM_X, RC_NONE, false, 0, 0, "vD,rA,rB", LIFT_FLOW_NONE},
    {"stvebx", 31, 135, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvehx", 31, 167, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvewx", 31, 199, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvx", 31, 231, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvxl", 31, 487, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvlx", 31, 647, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvrx", 31, 679, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvlxl", 31, 903, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},
    {"stvrxl", 31, 935, FORM_X, RC_NONE, false, 0, 0, "vS,rA,rB", LIFT_FLOW_NONE},

    // ---- Opcode 19: condition-register logic and isync
    {"mcrf", 19, 0, FORM_XL, RC_NONE, false, 0, 0, "crfD,crfS", LIFT_FLOW_NONE},
    {"crnor", 19, 33, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"crandc", 19, 129, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"isync", 19, 150, FORM_XL, RC_NONE, false, 0, 0, "", LIFT_FLOW_NONE},
    {"crxor", 19, 193, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"crnand", 19, 225, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"crand", 19, 257, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"creqv", 19, 289, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"crorc", 19, 417, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},
    {"cror", 19, 449, FORM_XL, RC_NONE, false, 0, 0, "crbD,crbA,crbB", LIFT_FLOW_NONE},

    // ---- Floating point, single (59) and double (63)
    {"fdivs", 59, 18, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fsubs", 59, 20, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fadds", 59, 21, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fsqrts", 59, 22, FORM_A, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fres", 59, 24, FORM_A, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fmuls", 59, 25, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC", LIFT_FLOW_NONE},
    {"fmsubs", 59, 28, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fmadds", 59, 29, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fnmsubs", 59, 30, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fnmadds", 59, 31, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fdiv", 63, 18, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fsub", 63, 20, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fadd", 63, 21, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frB", LIFT_FLOW_NONE},
    {"fsqrt", 63, 22, FORM_A, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fsel", 63, 23, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fmul", 63, 25, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC", LIFT_FLOW_NONE},
    {"frsqrte", 63, 26, FORM_A, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fmsub", 63, 28, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fmadd", 63, 29, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fnmsub", 63, 30, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fnmadd", 63, 31, FORM_A, RC_OPT, false, 0, 0, "frD,frA,frC,frB", LIFT_FLOW_NONE},
    {"fcmpu", 63, 0, FORM_X, RC_NONE, false, 0, 0, "crfD,frA,frB", LIFT_FLOW_NONE},
    {"frsp", 63, 12, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fctiw", 63, 14, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fctiwz", 63, 15, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fcmpo", 63, 32, FORM_X, RC_NONE, false, 0, 0, "crfD,frA,frB", LIFT_FLOW_NONE},
    {"mtfsb1", 63, 38, FORM_X, RC_OPT, false, 0, 0, "crbD", LIFT_FLOW_NONE},
    {"fneg", 63, 40, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"mcrfs", 63, 64, FORM_X, RC_NONE, false, 0, 0, "crfD,crfS", LIFT_FLOW_NONE},
    {"mtfsb0", 63, 70, FORM_X, RC_OPT, false, 0, 0, "crbD", LIFT_FLOW_NONE},
    {"fmr", 63, 72, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"mtfsfi", 63, 134, FORM_X, RC_OPT, false, 0, 0, "crfD,IMM", LIFT_FLOW_NONE},
    {"fnabs", 63, 136, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fabs", 63, 264, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"mffs", 63, 583, FORM_X, RC_OPT, false, 0, 0, "frD", LIFT_FLOW_NONE},
    {"mtfsf", 63, 711, FORM_X, RC_OPT, false, 0, 0, "FLM,frB", LIFT_FLOW_NONE},
    {"fctid", 63, 814, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fctidz", 63, 815, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},
    {"fcfid", 63, 846, FORM_X, RC_OPT, false, 0, 0, "frD,frB", LIFT_FLOW_NONE},

    // ---- Vector: VA form
    {"vmhaddshs", 4, 32, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmhraddshs", 4, 33, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmladduhm", 4, 34, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsumubm", 4, 36, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsummbm", 4, 37, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsumuhm", 4, 38, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsumuhs", 4, 39, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsumshm", 4, 40, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vmsumshs", 4, 41, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vsel", 4, 42, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vperm", 4, 43, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,vC", LIFT_FLOW_NONE},
    {"vsldoi", 4, 44, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vB,VSH", LIFT_FLOW_NONE},
    {"vmaddfp", 4, 46, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vC,vB", LIFT_FLOW_NONE},
    {"vnmsubfp", 4, 47, FORM_VA, RC_FIELD, false, 0, 0, "vD,vA,vC,vB", LIFT_FLOW_NONE},

    // ---- Vector: compares (VC form, record bit 21)
    {"vcmpequb", 4, 6, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpequh", 4, 70, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpequw", 4, 134, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpeqfp", 4, 198, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgefp", 4, 454, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtub", 4, 518, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtuh", 4, 582, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtuw", 4, 646, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtfp", 4, 710, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtsb", 4, 774, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtsh", 4, 838, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpgtsw", 4, 902, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},
    {"vcmpbfp", 4, 966, FORM_VC, RC_OPT, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE},

    // ---- Vector: VX form
#define VX3(n, xo) {n, 4, xo, FORM_VX, RC_FIELD, false, 0, 0, "vD,vA,vB", LIFT_FLOW_NONE}
#define VX2(n, xo) {n, 4, xo, FORM_VX, RC_FIELD, false, 0, 0, "vD,vB", LIFT_FLOW_NONE}
#define VXU(n, xo) {n, 4, xo, FORM_VX, RC_FIELD, false, 0, 0, "vD,vB,UIMM5", LIFT_FLOW_NONE}
#define VXS(n, xo) {n, 4, xo, FORM_VX, RC_FIELD, false, 0, 0, "vD,SIMM5", LIFT_FLOW_NONE}
    VX3("vaddubm", 0), VX3("vmaxub", 2), VX3("vrlb", 4), VX3("vmuloub", 8), VX3("vaddfp", 10),
    VX3("vmrghb", 12), VX3("vpkuhum", 14), VX3("vadduhm", 64), VX3("vmaxuh", 66), VX3("vrlh", 68),
    VX3("vmulouh", 72), VX3("vsubfp", 74), VX3("vmrghh", 76), VX3("vpkuwum", 78),
    VX3("vadduwm", 128), VX3("vmaxuw", 130), VX3("vrlw", 132), VX3("vmrghw", 140),
    VX3("vpkuhus", 142), VX3("vpkuwus", 206), VX3("vmaxsb", 258), VX3("vslb", 260),
    VX3("vmulosb", 264), VX3("vmrglb", 268), VX3("vpkshus", 270), VX3("vmaxsh", 322),
    VX3("vslh", 324), VX3("vmulosh", 328), VX3("vmrglh", 332), VX3("vpkswus", 334),
    VX3("vaddcuw", 384), VX3("vmaxsw", 386), VX3("vslw", 388), VX3("vmrglw", 396),
    VX3("vpkshss", 398), VX3("vsl", 452), VX3("vpkswss", 462), VX3("vaddubs", 512),
    VX3("vminub", 514), VX3("vsrb", 516), VX3("vmuleub", 520), VX3("vadduhs", 576),
    VX3("vminuh", 578), VX3("vsrh", 580), VX3("vmuleuh", 584), VX3("vadduws", 640),
    VX3("vminuw", 642), VX3("vsrw", 644), VX3("vsr", 708), VX3("vaddsbs", 768),
    VX3("vminsb", 770), VX3("vsrab", 772), VX3("vmulesb", 776), VX3("vpkpx", 782),
    VX3("vaddshs", 832), VX3("vminsh", 834), VX3("vsrah", 836), VX3("vmulesh", 840),
    VX3("vaddsws", 896), VX3("vminsw", 898), VX3("vsraw", 900), VX3("vsububm", 1024),
    VX3("vavgub", 1026), VX3("vand", 1028), VX3("vmaxfp", 1034), VX3("vslo", 1036),
    VX3("vsubuhm", 1088), VX3("vavguh", 1090), VX3("vandc", 1092), VX3("vminfp", 1098),
    VX3("vsro", 1100), VX3("vsubuwm", 1152), VX3("vavguw", 1154), VX3("vor", 1156),
    VX3("vxor", 1220), VX3("vavgsb", 1282), VX3("vnor", 1284), VX3("vavgsh", 1346),
    VX3("vsubcuw", 1408), VX3("vavgsw", 1410), VX3("vsububs", 1536), VX3("vsum4ubs", 1544),
    VX3("vsubuhs", 1600), VX3("vsum4shs", 1608), VX3("vsubuws", 1664), VX3("vsum2sws", 1672),
    VX3("vsubsbs", 1792), VX3("vsum4sbs", 1800), VX3("vsubshs", 1856), VX3("vsubsws", 1920),
    VX3("vsumsws", 1928),
    VX2("vrefp", 266), VX2("vrsqrtefp", 330), VX2("vexptefp", 394), VX2("vlogefp", 458),
    VX2("vrfin", 522), VX2("vupkhsb", 526), VX2("vrfiz", 586), VX2("vupkhsh", 590),
    VX2("vrfip", 650), VX2("vupklsb", 654), VX2("vrfim", 714), VX2("vupklsh", 718),
    VX2("vupkhpx", 846), VX2("vupklpx", 974),
    VXU("vspltb", 524), VXU("vsplth", 588), VXU("vspltw", 652), VXU("vcfux", 778),
    VXU("vcfsx", 842), VXU("vctuxs", 906), VXU("vctsxs", 970),
    VXS("vspltisb", 780), VXS("vspltish", 844), VXS("vspltisw", 908),
#undef VX3
#undef VX2
#undef VXU
#undef VXS
    {"mfvscr", 4, 1540, FORM_VX, RC_FIELD, false, 0, 0, "vD", LIFT_FLOW_NONE},
    {"mtvscr", 4, 1604, FORM_VX, RC_FIELD, false, 0, 0, "vB", LIFT_FLOW_NONE},
};
// clang-format on

constexpr size_t PATTERN_COUNT = sizeof PATTERNS / sizeof PATTERNS[0];

// The bits a pattern fixes, and their values, in host bit order (bit 0 of the architecture is
// 0x80000000). The Rc bit is included for RC_NONE rows (it must be 0); RC_OPT rows leave it free.
void pattern_mask(const Pattern &p, uint32_t *mask, uint32_t *match) {
    // The primary opcode is the top six bits of the word. For add, 31 gives 0x7C000000, the XO
    // case adds 0x3FE to the mask and 266 << 1 to the value, and the result is mask 0xFC0003FE
    // with match 0x7C000214.
    uint32_t m = 0xFC000000u, v = static_cast<uint32_t>(p.primary) << 26;
    switch (p.form) {
    case FORM_D: case FORM_I: case FORM_B: case FORM_M: break;
    case FORM_DS: m |= 0x3; v |= p.xo; break;
    case FORM_X: case FORM_XL: m |= 0x7FE; v |= static_cast<uint32_t>(p.xo) << 1; break;
    case FORM_XO: m |= 0x3FE; v |= static_cast<uint32_t>(p.xo) << 1; break;
    case FORM_XS: m |= 0x7FC; v |= static_cast<uint32_t>(p.xo) << 2; break;
    case FORM_MD: m |= 0x1C; v |= static_cast<uint32_t>(p.xo) << 2; break;
    case FORM_MDS: m |= 0x1E; v |= static_cast<uint32_t>(p.xo) << 1; break;
    case FORM_A: m |= 0x3E; v |= static_cast<uint32_t>(p.xo) << 1; break;
    case FORM_VA: m |= 0x3F; v |= p.xo; break;
    case FORM_VX: m |= 0x7FF; v |= p.xo; break;
    case FORM_VC: m |= 0x3FF; v |= p.xo; break;
    case FORM_SC: m |= 0x2; v |= 0x2; break;
    }
    // RC_OPT rows skip this, so one row matches both the plain and the record word. RC_FIELD rows
    // skip it too, since there the bit may be part of a displacement or an opcode.
    if (p.rc == RC_NONE) m |= p.form == FORM_VC ? 0x400u : 0x1u;
    if (p.form == FORM_XO && !p.oe) m |= 0x400;  // no 'o' variant: OE must be 0
    m |= p.fmask;
    v |= p.fmatch;
    *mask = m;
    *match = v;
}

// Widens a signed field of the given width by flipping its sign bit and subtracting it again. With
// 16 bits, 0xFFFC becomes 0x7FFC and then -4, while 4 becomes 0x8004 and then 4. v must have no
// bits above the field, and bits must be from 1 to 32, or the shift is undefined.
int32_t sext(uint32_t v, int bits) {
    uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((v ^ sign) - sign);
}

// Takes architecture bits first to last, both included, and right-aligns them: field(w, 6, 10)
// shifts by 21 and masks with 0x1F. The span must stay below 32 bits, because 1u << 32 is
// undefined.
uint32_t field(uint32_t w, int first, int last) {
    return (w >> (31 - last)) & ((1u << (last - first + 1)) - 1);
}

// Token -> value, plus the GPRs it writes (reads need no tracking). False for an unknown token.
bool field_value(const char *tok, uint32_t w, int64_t *value, uint32_t *writes) {
    // The whole token has to match, so rA, rAw and rAu stay distinct although they name the same
    // five bits; the difference lies in what they write.
    auto is = [tok](const char *s) { return std::strcmp(tok, s) == 0; };
    // Bits are added to *writes, not assigned, so the caller must clear it before the first token;
    // lift_decode does so by resetting *out.
    if (is("rD")) {
        *value = field(w, 6, 10);
        *writes |= 1u << *value;
    } else if (is("rDm")) {
        *value = field(w, 6, 10);
        *writes |= 0xFFFFFFFFu;  // load multiple / string: several registers
    } else if (is("rS") || is("frD") || is("frS") || is("vD") || is("vS") || is("TO") ||
               is("crbD") || is("TH")) {
        *value = field(w, 6, 10);
    } else if (is("rA") || is("frA") || is("vA") || is("crbA") || is("UIMM5")) {
        *value = field(w, 11, 15);
    } else if (is("rAw") || is("rAu")) {
        *value = field(w, 11, 15);
        *writes |= 1u << *value;
    } else if (is("rB") || is("frB") || is("vB") || is("crbB") || is("SH") || is("NB")) {
        *value = field(w, 16, 20);
    } else if (is("frC") || is("vC") || is("MB")) {
        *value = field(w, 21, 25);
    } else if (is("ME")) {
        *value = field(w, 26, 30);
    } else if (is("crfD")) {
        *value = field(w, 6, 8);
    } else if (is("crfS")) {
        *value = field(w, 11, 13);
    } else if (is("L")) {
        *value = field(w, 10, 10);
    } else if (is("Ls") || is("STRM")) {
        *value = field(w, 9, 10);
    } else if (is("SIMM") || is("d")) {
        *value = sext(w & 0xFFFFu, 16);
    } else if (is("UIMM")) {
        *value = w & 0xFFFFu;
    } else if (is("ds")) {
        *value = sext(w & 0xFFFCu, 16);
    } else if (is("SIMM5")) {
        *value = sext(field(w, 11, 15), 5);
    } else if (is("SH6")) {
        *value = field(w, 16, 20) | field(w, 30, 30) << 5;
    } else if (is("MB6")) {
        // The instruction stores the low five bits first and the top bit last. A mask bound of 33
        // is 100001 in binary and is stored as 000011, so raw is 3: 3 >> 1 gives 1, the last bit
        // gives 32, and together they make 33.
        uint32_t raw = field(w, 21, 26);
        *value = (raw >> 1) | (raw & 1) << 5;
    } else if (is("SPR")) {
        // The two five-bit halves of the number are swapped in the word. LR, number 8, arrives as
        // raw 256, and 256 >> 5 gives 8. Number 268 arrives as 392, which splits into 12 and 8 and
        // yields 12 + 256.
        uint32_t raw = field(w, 11, 20);
        *value = (raw >> 5) | (raw & 0x1F) << 5;
    } else if (is("FXM")) {
        *value = field(w, 12, 19);
    } else if (is("FLM")) {
        *value = field(w, 7, 14);
    } else if (is("IMM")) {
        *value = field(w, 16, 19);
    } else if (is("VSH")) {
        *value = field(w, 22, 25);
    } else if (is("EH")) {
        *value = w & 1;
    } else {
        return false;
    }
    return true;
}

// The slots an operand field names: register fields read or write their register, CR field and bit
// operands their CR field, FPSCR field operands the FPSCR slot. A partial write of a slot (one bit
// of a CR field, CA in XER) is a read of it too.
void operand_effects(const char *tok, int64_t v, LiftInsn *out) {
    // Tokens that no branch names, such as SIMM, UIMM, SH, MB or TO, have no slots and fall
    // through without effect. The token arrives here with its ? already removed.
    auto is = [tok](const char *s) { return std::strcmp(tok, s) == 0; };
    size_t r = static_cast<size_t>(v & 31);
    if (is("rD")) {
        out->writes.set(r);
    } else if (is("rAw")) {
        out->writes.set(r);
    } else if (is("rAu")) {
        // The update forms use rA in the address and then store the new address back, so the old
        // value is needed as well.
        out->reads.set(r);
        out->writes.set(r);
    } else if (is("rS") || is("rA") || is("rB")) {
        out->reads.set(r);
    } else if (is("frD")) {
        out->writes.set(LIFT_SLOT_FPR + r);
    } else if (is("frS") || is("frA") || is("frB") || is("frC")) {
        out->reads.set(LIFT_SLOT_FPR + r);
    } else if (is("crfD")) {
        // The instructions with a real CR field here replace all four of its bits, so unlike crbD
        // this is a write without a read.
        out->writes.set(LIFT_SLOT_CR + (v & 7));
    } else if (is("crbD")) {
        // A CR bit number runs from 0 to 31 with four bits to a field, so bit 6 lies in field 6 >>
        // 2 = 1. The other three bits of that field survive, which makes the old field an input.
        out->reads.set(LIFT_SLOT_CR + (r >> 2));
        out->writes.set(LIFT_SLOT_CR + (r >> 2));
    } else if (is("FXM")) {
        // mtcrf/mtocrf write the fields the mask selects whole; mfocrf reads them (see implicit_effects).
        for (int f = 0; f < 8; f++)
            if (v & (0x80 >> f)) out->writes.set(LIFT_SLOT_CR + f);
    } else if (is("crfS")) {
        out->reads.set(LIFT_SLOT_CR + (v & 7));
    } else if (is("crbA") || is("crbB")) {
        out->reads.set(LIFT_SLOT_CR + (r >> 2));
    } else if (is("FLM")) {
        out->reads.set(LIFT_SLOT_FPSCR);
        out->writes.set(LIFT_SLOT_FPSCR);
    } else if (is("rDm") || is("vD") || is("vS") || is("vA") || is("vB") || is("vC")) {
        // Raises the level from LOCAL alone, so a vector operand cannot lower a WHOLE set before
        // it. Vector registers get no slot here; the access level is how their use is reported.
        if (out->access == LIFT_ACCESS_LOCAL) out->access = LIFT_ACCESS_CONTEXT;
        if (is("rDm")) out->access = LIFT_ACCESS_WHOLE;
    }
}

// Compares whole names, one strcmp after another, so a base name such as addic does not also catch
// addic_rc; both have to be listed where both are meant.
bool name_in(const char *name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// What the operation touches besides its operand fields: CR0 or CR1 of record forms, XER (CA, OV,
// SO), FPSCR, the special registers, and whether it needs the context itself. base is the row's
// name (record and overflow suffixes are given apart).
void implicit_effects(const Pattern &p, bool rc, bool oe, LiftInsn *out) {
    // Relies on the operand tokens having been processed, because several steps below read
    // out->ops or take back slots that operand_effects has set.
    const char *base = p.name;
    LiftSlots &rd = out->reads, &wr = out->writes;
    const size_t CR = LIFT_SLOT_CR, XER = LIFT_SLOT_XER, LR = LIFT_SLOT_LR, CTR = LIFT_SLOT_CTR,
                 FPSCR = LIFT_SLOT_FPSCR;
    auto clear_cr = [](LiftSlots &s) {
        for (size_t f = 0; f < 8; f++) s.reset(LIFT_SLOT_CR + f);
    };
    bool fp = p.primary == 59 || p.primary == 63;
    // Field and bit operands that name FPSCR, not CR.
    if (name_in(base, {"mtfsfi", "mtfsb0", "mtfsb1", "mcrfs"})) {
        // mcrfs is the exception: its crfD is a real CR field that gets written, while its crfS
        // names an FPSCR field. For mtfsb1 with crbD = 6, operand_effects has claimed CR1 as read
        // and written, and both claims are dropped.
        if (std::strcmp(base, "mcrfs") != 0) clear_cr(wr);
        // Both clears have to come before the record step below, which adds CR1 as a true write
        // for forms such as mtfsb1 with Rc set.
        clear_cr(rd);
    }
    // The listed rows set CR0 in every encoding and have no Rc choice, so rc is false for them and
    // the name has to tell.
    bool record = rc || name_in(base, {"addic_rc", "andi_rc", "andis_rc", "stwcx_rc", "stdcx_rc"});
    if (record) {
        // The whole of CR0 from the result and XER[SO]; CR1 from FPSCR; CR6 of the vector compares.
        wr.set(fp ? CR + 1 : p.primary == 4 ? CR + 6 : CR);
        // CR0 takes its fourth bit from XER[SO], and CR1 is a copy of FPSCR bits. CR6 comes from
        // the compare result alone, so it has no such input.
        if (p.primary != 4) rd.set(fp ? FPSCR : XER);
    }
    // OV is replaced, SO is sticky, and CA stays as it was in the forms that do not touch it, so
    // the old XER is needed too.
    if (oe) {
        rd.set(XER);
        wr.set(XER);
    }
    // These use or set the carry CA, which is one bit of the XER slot, so they count as a read and
    // a write even where, as in addc, the old carry is not an input. mcrxr is here because it
    // moves the top XER bits to a CR field and clears them.
    if (name_in(base, {"addc", "adde", "subfc", "subfe", "addze", "addme", "subfze", "subfme", "addic",
                       "addic_rc", "subfic", "sraw", "srawi", "srad", "sradi", "mcrxr"})) {
        rd.set(XER);
        wr.set(XER);
    }
    // A compare copies SO into the fourth bit of its CR field, so it depends on XER although no
    // operand says so.
    if (name_in(base, {"cmp", "cmpi", "cmpl", "cmpli"})) rd.set(XER);
    if (std::strcmp(base, "mfcr") == 0)
        for (size_t f = 0; f < 8; f++) rd.set(CR + f);
    // mfocrf reads the fields its mask selects (the operand claimed them as written).
    if (std::strcmp(base, "mfocrf") == 0)
        for (size_t f = 0; f < 8; f++)
            if (wr.test(CR + f)) {
                // Moves the slot from written to read. mfocrf with FXM = 0x40 had CR1 marked as
                // written by operand_effects, and ends with CR1 as an input and rD as its output.
                wr.reset(CR + f);
                rd.set(CR + f);
            }
    if (name_in(base, {"mffs", "mtfsf", "mtfsfi", "mtfsb0", "mtfsb1", "mcrfs"})) {
        rd.set(FPSCR);
        // mffs just copies the register out. The others change part of it or, for mcrfs, clear
        // exception bits after copying them, so they keep the read and add a write.
        if (std::strcmp(base, "mffs") != 0) wr.set(FPSCR);
    }
    // The inserting rotates keep the bits of rA outside the mask.
    if (name_in(base, {"rlwimi", "rldimi"})) rd.set(static_cast<size_t>(out->ops[0]));
    // The nop forms (ori rX,rX,0 and mr rX,rX) leave their register as it is.
    bool same = out->nops >= 2 && out->ops[0] == out->ops[1];
    // For ori the third operand is the immediate and must be 0; for or it is rB and must be the
    // same register again. ori r0,r0,0 (0x60000000) therefore ends with r0 read but not written.
    // The record form of or still sets CR0, so it does not count as a nop.
    if (same && !rc && ((std::strcmp(base, "ori") == 0 && out->ops[2] == 0) ||
                        (std::strcmp(base, "or") == 0 && out->ops[2] == out->ops[0])))
        wr.reset(static_cast<size_t>(out->ops[0]));
    if (name_in(base, {"mfspr", "mtspr"})) {
        bool from = base[1] == 'f';
        int64_t spr = from ? out->ops[1] : out->ops[0];
        // 0 serves as none, which works because slot 0 belongs to GPR 0 and to no special
        // register. Numbers without a slot, such as 256 or the time base, leave the slots
        // unchanged.
        size_t slot = spr == 1 ? XER : spr == 8 ? LR : spr == 9 ? CTR : 0;
        if (slot != 0) (from ? rd : wr).set(slot);
        if (spr == 256) out->access = LIFT_ACCESS_CONTEXT;  // VRSAVE lives in the context
    }
    // The load reservation is context state; the multiple and string forms pick their registers at
    // run time (and the string forms take their count from XER).
    if (name_in(base, {"lwarx", "ldarx", "stwcx_rc", "stdcx_rc"})) out->access = LIFT_ACCESS_CONTEXT;
    if (name_in(base, {"lmw", "stmw", "lswi", "lswx", "stswi", "stswx"})) {
        out->access = LIFT_ACCESS_WHOLE;
        // All 32 registers count as read for loads too. lmw with rD = 29 fills just r29 to r31, so
        // the other slots listed as written hold on to their old values, which makes those values
        // inputs.
        for (size_t r = 0; r < 32; r++) {
            rd.set(r);
            if (base[0] == 'l') wr.set(r);
        }
        // lswi and stswi take their byte count from the NB field, so XER is no input for them.
        if (name_in(base, {"lswx", "stswx"})) rd.set(XER);
    }
    // The vector rows without a vector register operand (stream hints, mfvscr and mtvscr have one).
    if (p.primary == 4 || name_in(base, {"dst", "dstt", "dstst", "dststt", "dss", "dssall"}))
        if (out->access == LIFT_ACCESS_LOCAL) out->access = LIFT_ACCESS_CONTEXT;
}

// Scans the table from the top and returns the first row whose fixed bits agree, or null if none
// does. A new row that overlaps an earlier one is not reached for the words they share. For
// 0x7C642A14, the add row's mask 0xFC0003FE leaves 0x7C000214, which equals its match value. The
// masks are worked out afresh on each call.
const Pattern *find_pattern(uint32_t word) {
    for (const Pattern &p : PATTERNS) {
        uint32_t mask, match;
        pattern_mask(p, &mask, &match);
        if ((word & mask) == match) return &p;
    }
    return nullptr;
}

// Reports a set record bit for RC_OPT rows alone. Without the first test, the EH bit of lwarx or
// the low opcode bit of vmhraddshs would be taken for Rc.
bool rc_bit(const Pattern &p, uint32_t word) {
    if (p.rc != RC_OPT) return false;
    return p.form == FORM_VC ? (word >> 10) & 1 : word & 1;
}

}  // namespace

// Returns false with a reason in *why for a word without a row, an SPR it does not know or an
// invalid bcctr; on success *why is left as it was. *out is reset at the start and filled step by
// step, so after a failure it may hold part of a result. addr is the instruction's own address and
// serves to work out relative branch targets.
bool lift_decode(uint32_t word, uint32_t addr, LiftInsn *out, std::string *why) {
    *out = LiftInsn{};
    out->addr = addr;
    out->word = word;
    const Pattern *p = find_pattern(word);
    if (!p) {
        *why = word == 0 ? "zero word" : "unknown instruction";
        return false;
    }
    // The suffixes are joined in the order base, o, _rc: 0x7C642E15 is add with OE and Rc set and
    // becomes addo_rc. OE counts where the row allows it, since in other forms bit 21 belongs to
    // something else. snprintf cuts the name to the size of the array.
    std::snprintf(out->name, sizeof out->name, "%s%s%s", p->name,
                  p->form == FORM_XO && p->oe && ((word >> 10) & 1) ? "o" : "",
                  rc_bit(*p, word) ? "_rc" : "");
    out->flow = p->flow;

    // Operand fields.
    for (const char *s = p->operands; *s;) {
        char t[16];
        size_t n = 0;
        while (*s && *s != ',' && n + 1 < sizeof t) t[n++] = *s++;
        t[n] = 0;
        if (*s == ',') s++;
        bool optional = n > 0 && t[n - 1] == '?';
        if (optional) t[n - 1] = 0;
        int64_t v = 0;
        // gpr_writes collects the written GPRs as a 32-bit mask beside the slot sets. A failure
        // here points to a mistake in the table, not in the word.
        if (!field_value(t, word, &v, &out->gpr_writes)) {
            *why = std::string("decoder table names an unknown field ") + t;
            return false;
        }
        // An optional field of 0 leaves no operand: dcbt with TH = 0 gets two operands, with TH =
        // 16 three. lift_op_call prints the operands that are there, so the ppu_op_ call has a
        // varying number of arguments.
        if (optional && v == 0) continue;
        operand_effects(t, v, out);
        out->ops[out->nops++] = v;
    }
    implicit_effects(*p, rc_bit(*p, word), p->form == FORM_XO && p->oe && ((word >> 10) & 1), out);

    // Rows whose encodings the semantics do not give a meaning to.
    if (std::strcmp(p->name, "mfspr") == 0 || std::strcmp(p->name, "mtspr") == 0) {
        int64_t spr = std::strcmp(p->name, "mfspr") == 0 ? out->ops[1] : out->ops[0];
        // XER, LR, CTR and VRSAVE may be moved both ways, but the time base, 268 and 269, can only
        // be read here, so an mtspr to it is refused.
        bool known = spr == 1 || spr == 8 || spr == 9 || spr == 256 ||
                     (std::strcmp(p->name, "mfspr") == 0 && (spr == 268 || spr == 269));
        if (!known) {
            char text[48];
            std::snprintf(text, sizeof text, "%s of SPR %d", p->name, static_cast<int>(spr));
            *why = text;
            return false;
        }
    }
    if (std::strcmp(p->name, "mftb") == 0 && out->ops[1] != 268 && out->ops[1] != 269) {
        *why = "mftb of an unknown time-base register";
        return false;
    }

    switch (p->flow) {
    case LIFT_FLOW_B: {
        // The low two bits are AA and LK, not part of the distance, so they are masked off and the
        // field counts as 26 bits wide. 0x4BFFFFFC has 0x03FFFFFC here, which sext turns into -4,
        // one instruction back.
        int32_t li = sext(word & 0x03FFFFFCu, 26);
        bool aa = (word >> 1) & 1;
        // 20 is the branch-always code. With 0x10 and 0x04 both set, the block after the switch
        // records no CR or CTR use for it.
        out->bo = 20;
        out->bi = 0;
        // The sum is unsigned, so a backward distance wraps round to the right address modulo
        // 2^32. An absolute target ignores addr.
        out->target = aa ? static_cast<uint32_t>(li) : addr + static_cast<uint32_t>(li);
        out->lk = word & 1;
        break;
    }
    case LIFT_FLOW_BC: {
        // The same layout with a 16-bit field, which reaches from -32768 to 32764 bytes.
        int32_t bd = sext(word & 0xFFFCu, 16);
        bool aa = (word >> 1) & 1;
        out->bo = field(word, 6, 10);
        out->bi = field(word, 11, 15);
        out->target = aa ? static_cast<uint32_t>(bd) : addr + static_cast<uint32_t>(bd);
        out->lk = word & 1;
        break;
    }
    // The destination is known at run time alone, so target keeps its reset value and says nothing
    // for these two flows.
    case LIFT_FLOW_BCLR:
    case LIFT_FLOW_BCCTR:
        out->bo = field(word, 6, 10);
        out->bi = field(word, 11, 15);
        out->lk = word & 1;
        // A clear 0x04 bit in BO means that CTR is decremented, and this instruction takes its
        // destination from CTR, so the architecture does not allow the pair. bclr has no such
        // limit.
        if (p->flow == LIFT_FLOW_BCCTR && (out->bo & 4) == 0) {
            *why = "bcctr that decrements CTR (invalid form)";
            return false;
        }
        break;
    case LIFT_FLOW_TRAP:
        // Overwrites the name built above: tw becomes tw_test. No trap row has a record or
        // overflow form, so no suffix is lost.
        std::snprintf(out->name, sizeof out->name, "%s_test", p->name);
        break;
    case LIFT_FLOW_SC:
        // r11 in, r3 out, and whatever the system call does to the rest.
        out->access = LIFT_ACCESS_WHOLE;
        break;
    default:
        break;
    }
    // Three cases show the tests. BO = 12 with BI = 30 reads CR field 30 >> 2 = 7 and leaves CTR
    // alone; BO = 16 ignores CR and counts CTR down; BO = 20 does neither.
    if (p->flow == LIFT_FLOW_B || p->flow == LIFT_FLOW_BC || p->flow == LIFT_FLOW_BCLR ||
        p->flow == LIFT_FLOW_BCCTR) {
        // BO: 0x10 set ignores the CR bit, 0x04 set leaves CTR alone.
        if ((out->bo & 0x10) == 0) out->reads.set(LIFT_SLOT_CR + (out->bi >> 2));
        if ((out->bo & 0x04) == 0) {
            out->reads.set(LIFT_SLOT_CTR);
            out->writes.set(LIFT_SLOT_CTR);
        }
        // BO has 0x04 set by now, as other values were refused above, so the step before has not
        // listed CTR, yet the branch takes its destination from it.
        if (p->flow == LIFT_FLOW_BCCTR) out->reads.set(LIFT_SLOT_CTR);
        // LR is written even if the branch is not taken, so this does not depend on BO.
        if (out->lk) out->writes.set(LIFT_SLOT_LR);
    }
    return true;
}

// Builds the text of one call from a decoded instruction. regs is pasted in as the first argument,
// so it must not be empty when operands follow, or the list would start with a comma. The operands
// go out in decimal with their sign: addi r3,r4,-8 with regs ctx gives ppu_op_addi(ctx, 3, 4, -8).
std::string lift_op_call(const LiftInsn *insn, const char *regs) {
    std::string s = "ppu_op_";
    s += insn->name;
    s += "(";
    s += regs;
    for (int i = 0; i < insn->nops; i++) {
        s += ", ";
        s += std::to_string(insn->ops[i]);
    }
    s += ")";
    return s;
}

// Lists operation names by decoding the sample words, so the list follows the table without a
// second copy. Branches and sc are left out; traps stay and appear with their _test names. A
// sample that fails to decode is skipped without a message.
std::vector<std::string> lift_decoder_names() {
    std::vector<std::string> names;
    for (uint32_t w : lift_decoder_samples()) {
        LiftInsn insn;
        std::string why;
        if (lift_decode(w, 0x10000, &insn, &why) && insn.flow != LIFT_FLOW_B &&
            insn.flow != LIFT_FLOW_BC && insn.flow != LIFT_FLOW_BCLR && insn.flow != LIFT_FLOW_BCCTR &&
            insn.flow != LIFT_FLOW_SC)
            names.push_back(insn.name);
    }
    return names;
}

// For each row, builds a word that has the row's fixed bits and plausible operands, then adds the
// record and overflow variants. A row gives one, two or four words: add gives add, add_rc, addo
// and addo_rc, in that order. A new row needs no change here unless, like mfspr, it accepts just
// certain field values.
std::vector<uint32_t> lift_decoder_samples() {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < PATTERN_COUNT; i++) {
        const Pattern &p = PATTERNS[i];
        uint32_t mask, match;
        pattern_mask(p, &mask, &match);
        // Registers 3, 4, 5 in the first three register fields, 6 and 7 after them: distinct, and
        // rA non-zero so update forms are valid.
        uint32_t fill = 3u << 21 | 4u << 16 | 5u << 11 | 6u << 6 | 7u << 1;
        // Bits under the mask come from match and the free ones from fill, so the operands cannot
        // disturb the opcode.
        uint32_t w = match | (fill & ~mask);
        // The fill gives SPR 4 + (5 << 5) = 164, which lift_decode refuses, so LR is put in. Its
        // number 8 fits the low half, which sits in the upper of the two positions.
        if (std::strcmp(p.name, "mfspr") == 0 || std::strcmp(p.name, "mtspr") == 0)
            w = (w & ~0x001FF800u) | 8u << 16;  // LR
        if (std::strcmp(p.name, "mftb") == 0) w = (w & ~0x001FF800u) | (268u & 0x1F) << 16 | (268u >> 5) << 11;
        // The fill leaves 3 in the BO field, whose 0x04 bit is clear, and lift_decode refuses such
        // a bcctr; 12 has that bit set.
        if (p.flow == LIFT_FLOW_BCCTR || p.flow == LIFT_FLOW_BCLR || p.flow == LIFT_FLOW_BC)
            w = (w & ~0x03E00000u) | 12u << 21;  // BO: branch if true
        // The fill sets bit 1, which is AA in these two forms. Clearing it with LK makes the
        // samples relative branches that do not link.
        if (p.flow == LIFT_FLOW_B || p.flow == LIFT_FLOW_BC) w &= ~3u;
        if (p.flow == LIFT_FLOW_BCLR || p.flow == LIFT_FLOW_BCCTR) w &= ~1u;
        out.push_back(w);
        bool rc_free = p.rc == RC_OPT;
        uint32_t rc = p.form == FORM_VC ? 0x400u : 0x1u;
        if (rc_free) {
            // The word pushed above is replaced by one with Rc clear, so the plain form comes
            // first and the record form after it, whatever fill holds at that bit.
            w &= ~rc;
            out.back() = w;
            out.push_back(w | rc);
        }
        if (p.form == FORM_XO && p.oe) {
            // w has Rc clear at this point, and OE too, because fill leaves 0x400 clear. So this
            // is the plain overflow form, and the next push is the one with both bits.
            out.push_back(w | 0x400);
            if (rc_free) out.push_back(w | 0x400 | rc);
        }
    }
    return out;
}
