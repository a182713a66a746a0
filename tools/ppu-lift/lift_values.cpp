// Value analysis: the addresses a bctr can jump to, proven from the function's own instructions.
//
// A forward walk over the function's flow graph, repeated until nothing changes, computes what every
// GPR, CTR, the condition fields and the words the function keeps in its own stack frame can hold:
//   - a set of at most SET_MAX values: constants, entries read from read-only memory, an index
//     bounded by a compare; either whole 64-bit values or only their low words;
//   - a range of the low word, with what the upper word is (zero, the low word's sign, unknown);
//   - an address in the stack frame (the entry r1 plus an offset), so that -O0 code, which keeps the
//     index in its frame between the bound check and the table load, is followed through its stores
//     and reloads.
// Every value carries an identity. Copies (mr, extsw, clrldi, a store and reload of the same word)
// keep it, so a compare of one copy bounds every copy on each edge of the branch that tests it, and
// an impossible edge (the default of a switch whose index is already bounded) carries nothing. A
// bctr is proven when CTR holds a set there.
//
// The walk trusts the ABI as the compiled program does: a call (and a system call) keeps r1, r2 and
// r13..r31 and may change every other register, the condition register and any memory, the stack
// frame included. At entry r2 holds the TOC. Table contents are read from the image only where
// nothing writes at run time: read-only sections, the TOC and the function descriptors.
#include "tools/ppu-lift/ppu_lift.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace {

constexpr size_t SET_MAX = 4096;  // values a set holds before it becomes a range
constexpr int WIDEN_AFTER = 6;    // arrivals at a join before growing values become unbounded
constexpr uint32_t LOW_MAX = 0xFFFFFFFFu;

// ---- Abstract values -------------------------------------------------------------------------------

enum ValKind : uint8_t { VAL_RANGE, VAL_SET, VAL_STACK };
// What the upper word of a value is, given its low word.
enum Upper : uint8_t { UP_ANY, UP_ZERO, UP_SIGN, UP_EXACT };

struct Val {
    ValKind kind = VAL_RANGE;
    Upper up = UP_ANY;               // VAL_RANGE: ANY, ZERO or SIGN; VAL_SET: EXACT or ANY
    uint64_t id = 0;                 // values with the same non-zero id have the same low word
    uint32_t lo = 0, hi = LOW_MAX;   // VAL_RANGE: the low word lies in [lo, hi]
    int64_t off = 0;                 // VAL_STACK: the entry r1 + off
    std::vector<uint64_t> vals;      // VAL_SET, ascending: whole values (EXACT) or low words (ANY)
    uint64_t view = 0;               // non-zero: the low word is that value's low word & view_mask
    uint32_t view_mask = 0;
};

bool same_contents(const Val &a, const Val &b) {
    if (a.kind != b.kind || a.up != b.up) return false;
    switch (a.kind) {
    case VAL_RANGE: return a.lo == b.lo && a.hi == b.hi;
    case VAL_SET: return a.vals == b.vals;
    case VAL_STACK: return a.off == b.off;
    }
    return false;
}

bool same_val(const Val &a, const Val &b) {
    return a.id == b.id && a.view == b.view && a.view_mask == b.view_mask && same_contents(a, b);
}

uint64_t sext32(uint64_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v))));
}

Val top(Upper up = UP_ANY) {
    Val v;
    v.up = up;
    return v;
}

Val range(uint32_t lo, uint32_t hi, Upper up) {
    Val v;
    v.lo = lo;
    v.hi = hi;
    v.up = up;
    return v;
}

Val stack_at(int64_t off) {
    Val v;
    v.kind = VAL_STACK;
    v.off = off;
    return v;
}

// Whole values, or low words when !whole. Too many become the range around them.
Val set_of(std::vector<uint64_t> vals, bool whole) {
    if (!whole)
        for (uint64_t &x : vals) x &= LOW_MAX;
    std::sort(vals.begin(), vals.end());
    vals.erase(std::unique(vals.begin(), vals.end()), vals.end());
    if (vals.size() <= SET_MAX) {
        Val v;
        v.kind = VAL_SET;
        v.up = whole ? UP_EXACT : UP_ANY;
        v.vals = std::move(vals);
        return v;
    }
    uint32_t lo = LOW_MAX, hi = 0;
    bool zero = whole, sign = whole;
    for (uint64_t x : vals) {
        lo = std::min(lo, static_cast<uint32_t>(x));
        hi = std::max(hi, static_cast<uint32_t>(x));
        zero = zero && (x >> 32) == 0;
        sign = sign && x == sext32(x);
    }
    return range(lo, hi, zero ? UP_ZERO : sign ? UP_SIGN : UP_ANY);
}

Val constant(uint64_t c) {
    return set_of({c}, true);
}

// The values one by one: whole values when *whole, else low words. False when there are more than
// SET_MAX or the value is a stack address.
bool elements(const Val &v, std::vector<uint64_t> *out, bool *whole) {
    if (v.kind == VAL_STACK) return false;
    if (v.kind == VAL_SET) {
        *out = v.vals;
        *whole = v.up == UP_EXACT;
        return true;
    }
    if (static_cast<uint64_t>(v.hi) - v.lo + 1 > SET_MAX) return false;
    out->clear();
    for (uint64_t x = v.lo; x <= v.hi; x++) out->push_back(v.up == UP_SIGN ? sext32(x) : x);
    *whole = v.up != UP_ANY;
    return true;
}

// The low word's bounds and what the upper word is.
bool bounds(const Val &v, uint32_t *lo, uint32_t *hi, Upper *up) {
    if (v.kind == VAL_STACK) return false;
    if (v.kind == VAL_RANGE) {
        *lo = v.lo;
        *hi = v.hi;
        *up = v.up;
        return true;
    }
    if (v.vals.empty()) return false;
    *lo = LOW_MAX;
    *hi = 0;
    bool zero = v.up == UP_EXACT, sign = v.up == UP_EXACT;
    for (uint64_t x : v.vals) {
        *lo = std::min(*lo, static_cast<uint32_t>(x));
        *hi = std::max(*hi, static_cast<uint32_t>(x));
        zero = zero && (x >> 32) == 0;
        sign = sign && x == sext32(x);
    }
    *up = zero ? UP_ZERO : sign ? UP_SIGN : UP_ANY;
    return true;
}

bool single(const Val &v, bool need_whole, uint64_t *c) {
    if (v.kind == VAL_SET && v.vals.size() == 1 && (v.up == UP_EXACT || !need_whole)) {
        *c = v.vals[0];
        return true;
    }
    if (v.kind == VAL_RANGE && v.lo == v.hi && (v.up != UP_ANY || !need_whole)) {
        *c = v.up == UP_SIGN ? sext32(v.lo) : v.lo;
        return true;
    }
    return false;
}

// The same low word with a known upper word (zero- or sign-extended): what lwz/lwa, clrldi and extsw
// make of a value.
Val extend_low(const Val &v, bool sign) {
    Val r;
    if (v.kind == VAL_STACK) return top(sign ? UP_SIGN : UP_ZERO);
    if (v.kind == VAL_RANGE) {
        r = range(v.lo, v.hi, sign ? UP_SIGN : UP_ZERO);
    } else {
        std::vector<uint64_t> vals;
        for (uint64_t x : v.vals) vals.push_back(sign ? sext32(x) : (x & LOW_MAX));
        r = set_of(std::move(vals), true);
    }
    r.id = v.id;
    return r;
}

// A value that still grows at a join it has reached often: unbounded, keeping what its upper word is.
Val widened(const Val &v) {
    uint32_t lo, hi;
    Upper up = UP_ANY;
    bounds(v, &lo, &hi, &up);
    return top(up);
}

// Joins b into a (a is what the join held before). widen: a value that still grows becomes
// unbounded.
Val join_contents(const Val &a, const Val &b, bool widen) {
    if (a.kind == VAL_STACK || b.kind == VAL_STACK) {
        if (a.kind == VAL_STACK && b.kind == VAL_STACK && a.off == b.off) return a;
        return top();
    }
    if (a.kind == VAL_SET && b.kind == VAL_SET && a.up == b.up) {
        std::vector<uint64_t> u;
        std::set_union(a.vals.begin(), a.vals.end(), b.vals.begin(), b.vals.end(), std::back_inserter(u));
        Val r = set_of(std::move(u), a.up == UP_EXACT);
        if (widen && !same_contents(r, a)) return widened(r);
        return r;
    }
    if (a.kind == VAL_SET && b.kind == VAL_SET) {  // whole values with low words: low words
        std::vector<uint64_t> u = a.vals;
        u.insert(u.end(), b.vals.begin(), b.vals.end());
        Val r = set_of(std::move(u), false);
        if (widen && !same_contents(r, a)) return widened(r);
        return r;
    }
    uint32_t alo, ahi, blo, bhi;
    Upper aup, bup;
    if (!bounds(a, &alo, &ahi, &aup) || !bounds(b, &blo, &bhi, &bup)) return top();
    Upper up = aup == bup ? aup : UP_ANY;
    Val r = range(std::min(alo, blo), std::max(ahi, bhi), up);
    if (widen && !same_contents(r, a)) return top(up);
    return r;
}

// ---- Machine state ---------------------------------------------------------------------------------

// What a condition field holds: the compare of a value (by identity) with a constant.
struct CrInfo {
    bool valid = false;
    bool is_signed = false;
    bool wide = false;     // a 64-bit compare
    bool swapped = false;  // the constant is the first operand: LT and GT trade places
    Upper up = UP_ANY;     // the compared value's upper word
    uint64_t id = 0;
    uint64_t imm = 0;
    bool operator==(const CrInfo &o) const {
        return valid == o.valid && (!valid || (is_signed == o.is_signed && wide == o.wide &&
                                               swapped == o.swapped && up == o.up && id == o.id && imm == o.imm));
    }
};

struct Slot {
    uint8_t size;
    Val v;
};

struct State {
    bool live = false;
    Val gpr[32];
    Val ctr;
    CrInfo cr[8];
    std::map<int64_t, Slot> slots;  // the frame's words by offset from the entry r1, never overlapping
    // Masked copies (values with a view), kept after their registers move on: the bound of `x & 0xFF`
    // still speaks for x once the register that held the mask is reused.
    std::vector<Val> masked;
};

constexpr size_t MASKED_MAX = 8;

constexpr uint64_t TAG_ENTRY = 1ull << 62;  // a register's value at entry
constexpr uint64_t TAG_DEF = 2ull << 62;    // computed by an instruction
constexpr uint64_t TAG_PHI = 3ull << 62;    // merged at a join
constexpr uint64_t TAG_MASK = 3ull << 62;

constexpr uint32_t LOC_CTR = 32;
constexpr uint32_t LOC_LABEL = 33;  // a compare naming a value that had no identity
constexpr int64_t SLOT_LOC = 1ll << 40;  // join locations of frame words: SLOT_LOC + offset

uint64_t def_id(uint32_t addr, uint32_t loc) {
    return TAG_DEF | static_cast<uint64_t>(addr) << 8 | loc;
}

// Another instance of id begins: the old one's copies and compares no longer speak for it.
void forget_id(Val *v, uint64_t id) {
    if (v->id == id) v->id = 0;
    if (v->view == id) v->view = 0;
}

void purge(State *s, uint64_t id) {
    if (id == 0) return;
    for (Val &v : s->gpr) forget_id(&v, id);
    forget_id(&s->ctr, id);
    for (auto &kv : s->slots) forget_id(&kv.second.v, id);
    for (Val &v : s->masked) forget_id(&v, id);
    s->masked.erase(std::remove_if(s->masked.begin(), s->masked.end(), [](const Val &v) { return v.view == 0; }),
                    s->masked.end());
    for (CrInfo &c : s->cr)
        if (c.valid && c.id == id) c.valid = false;
}

void set_gpr(State *s, uint32_t r, Val v, uint64_t id) {
    purge(s, id);
    v.id = id;
    s->gpr[r] = std::move(v);
}

// ---- Instruction classes ---------------------------------------------------------------------------

enum Op : uint8_t {
    OP_OTHER,
    // integer operations evaluated on values
    OP_ADDI, OP_ADDIS, OP_ADDIC, OP_SUBFIC, OP_MULLI, OP_ADD, OP_SUBF, OP_NEG, OP_MULLW, OP_MULLD,
    OP_AND, OP_ANDC, OP_OR, OP_ORC, OP_XOR, OP_NOR, OP_NAND, OP_EQV, OP_ANDI, OP_ANDIS, OP_ORI,
    OP_ORIS, OP_XORI, OP_XORIS, OP_RLWINM, OP_RLWNM, OP_RLWIMI, OP_RLDICL, OP_RLDICR, OP_RLDIC,
    OP_SLW, OP_SRW, OP_SRAW, OP_SRAWI, OP_SLD, OP_SRD, OP_SRAD, OP_SRADI, OP_EXTSB, OP_EXTSH,
    OP_EXTSW, OP_CNTLZW,
    // compares and other condition-register writers
    OP_CMP, OP_CMPL, OP_CMPI, OP_CMPLI, OP_MCRF, OP_CR_FIELD, OP_CR_BIT, OP_CR_ALL,
    // special registers
    OP_MTSPR, OP_MFSPR,
    // memory
    OP_LOAD, OP_STORE, OP_STORE_BLOCK, OP_STORE_ANY,
};

struct OpName {
    const char *name;
    Op op;
};

const OpName OP_NAMES[] = {
    {"addi", OP_ADDI}, {"addis", OP_ADDIS}, {"addic", OP_ADDIC}, {"subfic", OP_SUBFIC},
    {"mulli", OP_MULLI}, {"add", OP_ADD}, {"subf", OP_SUBF}, {"neg", OP_NEG}, {"mullw", OP_MULLW},
    {"mulld", OP_MULLD}, {"and", OP_AND}, {"andc", OP_ANDC}, {"or", OP_OR}, {"orc", OP_ORC},
    {"xor", OP_XOR}, {"nor", OP_NOR}, {"nand", OP_NAND}, {"eqv", OP_EQV}, {"andi", OP_ANDI},
    {"andis", OP_ANDIS}, {"ori", OP_ORI}, {"oris", OP_ORIS}, {"xori", OP_XORI}, {"xoris", OP_XORIS},
    {"rlwinm", OP_RLWINM}, {"rlwnm", OP_RLWNM}, {"rlwimi", OP_RLWIMI}, {"rldicl", OP_RLDICL},
    {"rldicr", OP_RLDICR}, {"rldic", OP_RLDIC}, {"slw", OP_SLW}, {"srw", OP_SRW}, {"sraw", OP_SRAW},
    {"srawi", OP_SRAWI}, {"sld", OP_SLD}, {"srd", OP_SRD}, {"srad", OP_SRAD}, {"sradi", OP_SRADI},
    {"extsb", OP_EXTSB}, {"extsh", OP_EXTSH}, {"extsw", OP_EXTSW}, {"cntlzw", OP_CNTLZW},
    {"cmp", OP_CMP}, {"cmpl", OP_CMPL}, {"cmpi", OP_CMPI}, {"cmpli", OP_CMPLI}, {"mcrf", OP_MCRF},
    {"fcmpu", OP_CR_FIELD}, {"fcmpo", OP_CR_FIELD}, {"mcrfs", OP_CR_FIELD}, {"crand", OP_CR_BIT},
    {"cror", OP_CR_BIT}, {"crxor", OP_CR_BIT}, {"crnand", OP_CR_BIT}, {"crnor", OP_CR_BIT},
    {"creqv", OP_CR_BIT}, {"crandc", OP_CR_BIT}, {"crorc", OP_CR_BIT}, {"mtcrf", OP_CR_ALL},
    {"mtocrf", OP_CR_ALL}, {"mcrxr", OP_CR_ALL}, {"mtspr", OP_MTSPR}, {"mfspr", OP_MFSPR},
    {"stmw", OP_STORE_BLOCK}, {"stswi", OP_STORE_ANY}, {"stswx", OP_STORE_ANY}, {"dcbz", OP_STORE_ANY},
};

// Loads and stores: the access size, and for loads how the loaded value is extended.
struct MemName {
    const char *name;
    bool store;
    uint8_t size;
    bool sign;
    bool xform;   // (rA|0) + rB, else (rA|0) + d
    bool update;  // rA receives the address
    bool exact;   // a store whose stored word the analysis keeps (GPR stores)
};

const MemName MEM_NAMES[] = {
    {"lbz", false, 1, false, false, false, false}, {"lbzu", false, 1, false, false, true, false},
    {"lbzx", false, 1, false, true, false, false}, {"lbzux", false, 1, false, true, true, false},
    {"lhz", false, 2, false, false, false, false}, {"lhzu", false, 2, false, false, true, false},
    {"lhzx", false, 2, false, true, false, false}, {"lhzux", false, 2, false, true, true, false},
    {"lha", false, 2, true, false, false, false},  {"lhau", false, 2, true, false, true, false},
    {"lhax", false, 2, true, true, false, false},  {"lhaux", false, 2, true, true, true, false},
    {"lwz", false, 4, false, false, false, false}, {"lwzu", false, 4, false, false, true, false},
    {"lwzx", false, 4, false, true, false, false}, {"lwzux", false, 4, false, true, true, false},
    {"lwa", false, 4, true, false, false, false},  {"lwax", false, 4, true, true, false, false},
    {"lwaux", false, 4, true, true, true, false},  {"ld", false, 8, false, false, false, false},
    {"ldu", false, 8, false, false, true, false},  {"ldx", false, 8, false, true, false, false},
    {"ldux", false, 8, false, true, true, false},
    {"stb", true, 1, false, false, false, true},   {"stbu", true, 1, false, false, true, true},
    {"stbx", true, 1, false, true, false, true},   {"stbux", true, 1, false, true, true, true},
    {"sth", true, 2, false, false, false, true},   {"sthu", true, 2, false, false, true, true},
    {"sthx", true, 2, false, true, false, true},   {"sthux", true, 2, false, true, true, true},
    {"stw", true, 4, false, false, false, true},   {"stwu", true, 4, false, false, true, true},
    {"stwx", true, 4, false, true, false, true},   {"stwux", true, 4, false, true, true, true},
    {"std", true, 8, false, false, false, true},   {"stdu", true, 8, false, false, true, true},
    {"stdx", true, 8, false, true, false, true},   {"stdux", true, 8, false, true, true, true},
    {"sthbrx", true, 2, false, true, false, false}, {"stwbrx", true, 4, false, true, false, false},
    {"stwcx", true, 4, false, true, false, false},  {"stdcx", true, 8, false, true, false, false},
    {"stfs", true, 4, false, false, false, false},  {"stfsu", true, 4, false, false, true, false},
    {"stfsx", true, 4, false, true, false, false},  {"stfsux", true, 4, false, true, true, false},
    {"stfd", true, 8, false, false, false, false},  {"stfdu", true, 8, false, false, true, false},
    {"stfdx", true, 8, false, true, false, false},  {"stfdux", true, 8, false, true, true, false},
    {"stfiwx", true, 4, false, true, false, false},
    // vector stores write at most the aligned 16 bytes around the address
    {"stvebx", true, 16, false, true, false, false}, {"stvehx", true, 16, false, true, false, false},
    {"stvewx", true, 16, false, true, false, false}, {"stvx", true, 16, false, true, false, false},
    {"stvxl", true, 16, false, true, false, false},  {"stvlx", true, 16, false, true, false, false},
    {"stvrx", true, 16, false, true, false, false},  {"stvlxl", true, 16, false, true, false, false},
    {"stvrxl", true, 16, false, true, false, false},
};

struct Node {
    const LiftInsn *insn;
    Op op;
    bool rc;                // a record form: CR0 (or CR1, CR6) changes
    const MemName *mem;     // OP_LOAD / OP_STORE
};

Node classify(const LiftInsn *i) {
    Node n{i, OP_OTHER, false, nullptr};
    char base[24];
    std::snprintf(base, sizeof base, "%s", i->name);
    size_t len = std::strlen(base);
    if (len > 3 && std::strcmp(base + len - 3, "_rc") == 0) {
        n.rc = true;
        base[len - 3] = 0;
    }
    for (const OpName &o : OP_NAMES)
        if (std::strcmp(o.name, base) == 0) n.op = o.op;
    for (const MemName &m : MEM_NAMES) {
        if (std::strcmp(m.name, base) == 0) {
            n.op = m.store ? OP_STORE : OP_LOAD;
            n.mem = &m;
        }
    }
    return n;
}

// ---- Integer operations on concrete values ---------------------------------------------------------

uint64_t rotl64(uint64_t x, unsigned n) {
    n &= 63;
    return n ? (x << n) | (x >> (64 - n)) : x;
}

// Bits mb..me in the architecture's numbering (bit 0 is the most significant), wrapping when mb > me.
uint64_t mask64(unsigned mb, unsigned me) {
    uint64_t from = ~0ull >> mb, to = ~0ull << (63 - me);
    return mb <= me ? (from & to) : (from | to);
}

uint64_t rotl32_twice(uint64_t x, unsigned n) {
    uint32_t w = static_cast<uint32_t>(x);
    n &= 31;
    w = n ? (w << n) | (w >> (32 - n)) : w;
    return static_cast<uint64_t>(w) << 32 | w;
}

// How the result depends on the sources: only on their low words (the low word of the result, or
// all of it).
struct Dependence {
    bool low_closed;  // the result's low word depends only on the sources' low words
    bool from_low;    // the whole result does
};

// Rotate-and-mask by sh under mask m: which source bits reach the result.
Dependence rotate_dependence(unsigned sh, uint64_t m) {
    Dependence d{true, true};
    for (unsigned p = 0; p < 64; p++) {
        if (!((m >> p) & 1)) continue;
        bool from_low_word = ((p - sh) & 63) < 32;
        if (!from_low_word) {
            d.from_low = false;
            if (p < 32) d.low_closed = false;
        }
    }
    return d;
}

// The result of an evaluated operation on concrete source values a (rA or rS) and b (rB, or the old
// rA of rlwimi).
uint64_t alu(const Node &n, uint64_t a, uint64_t b) {
    const LiftInsn &i = *n.insn;
    uint64_t imm = static_cast<uint64_t>(i.ops[2]);
    switch (n.op) {
    case OP_ADDI: case OP_ADDIC: return a + imm;
    case OP_ADDIS: return a + (imm << 16);
    case OP_SUBFIC: return imm - a;
    case OP_MULLI: return a * imm;
    case OP_ADD: return a + b;
    case OP_SUBF: return b - a;
    case OP_NEG: return 0 - a;
    case OP_MULLW:
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a)) *
                                     static_cast<int64_t>(static_cast<int32_t>(b)));
    case OP_MULLD: return a * b;
    case OP_AND: return a & b;
    case OP_ANDC: return a & ~b;
    case OP_OR: return a | b;
    case OP_ORC: return a | ~b;
    case OP_XOR: return a ^ b;
    case OP_NOR: return ~(a | b);
    case OP_NAND: return ~(a & b);
    case OP_EQV: return ~(a ^ b);
    case OP_ANDI: return a & imm;
    case OP_ANDIS: return a & (imm << 16);
    case OP_ORI: return a | imm;
    case OP_ORIS: return a | (imm << 16);
    case OP_XORI: return a ^ imm;
    case OP_XORIS: return a ^ (imm << 16);
    case OP_RLWINM:
        return rotl32_twice(a, static_cast<unsigned>(i.ops[2])) &
               mask64(static_cast<unsigned>(i.ops[3]) + 32, static_cast<unsigned>(i.ops[4]) + 32);
    case OP_RLWNM:
        return rotl32_twice(a, static_cast<unsigned>(b & 31)) &
               mask64(static_cast<unsigned>(i.ops[3]) + 32, static_cast<unsigned>(i.ops[4]) + 32);
    case OP_RLWIMI: {
        uint64_t m = mask64(static_cast<unsigned>(i.ops[3]) + 32, static_cast<unsigned>(i.ops[4]) + 32);
        return (rotl32_twice(a, static_cast<unsigned>(i.ops[2])) & m) | (b & ~m);
    }
    case OP_RLDICL:
        return rotl64(a, static_cast<unsigned>(i.ops[2])) & mask64(static_cast<unsigned>(i.ops[3]), 63);
    case OP_RLDICR:
        return rotl64(a, static_cast<unsigned>(i.ops[2])) & mask64(0, static_cast<unsigned>(i.ops[3]));
    case OP_RLDIC:
        return rotl64(a, static_cast<unsigned>(i.ops[2])) &
               mask64(static_cast<unsigned>(i.ops[3]), 63 - static_cast<unsigned>(i.ops[2]));
    case OP_SLW: {
        unsigned s = static_cast<unsigned>(b & 63);
        return s < 32 ? static_cast<uint32_t>(static_cast<uint32_t>(a) << s) : 0;
    }
    case OP_SRW: {
        unsigned s = static_cast<unsigned>(b & 63);
        return s < 32 ? static_cast<uint32_t>(a) >> s : 0;
    }
    case OP_SRAW: {
        unsigned s = static_cast<unsigned>(b & 63);
        int32_t w = static_cast<int32_t>(a);
        return static_cast<uint64_t>(static_cast<int64_t>(s < 32 ? (w >> s) : (w < 0 ? -1 : 0)));
    }
    case OP_SRAWI:
        return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a) >> (i.ops[2] & 31)));
    case OP_SLD: {
        unsigned s = static_cast<unsigned>(b & 127);
        return s < 64 ? a << s : 0;
    }
    case OP_SRD: {
        unsigned s = static_cast<unsigned>(b & 127);
        return s < 64 ? a >> s : 0;
    }
    case OP_SRAD: {
        unsigned s = static_cast<unsigned>(b & 127);
        int64_t v = static_cast<int64_t>(a);
        return static_cast<uint64_t>(s < 64 ? (v >> s) : (v < 0 ? -1 : 0));
    }
    case OP_SRADI: return static_cast<uint64_t>(static_cast<int64_t>(a) >> (i.ops[2] & 63));
    case OP_EXTSB: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a)));
    case OP_EXTSH: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a)));
    case OP_EXTSW: return sext32(a);
    case OP_CNTLZW: {
        uint32_t w = static_cast<uint32_t>(a);
        return w ? static_cast<uint64_t>(__builtin_clz(w)) : 32;
    }
    default: return 0;
    }
}

Dependence dependence(const Node &n) {
    const LiftInsn &i = *n.insn;
    switch (n.op) {
    case OP_MULLW: case OP_ANDI: case OP_ANDIS: case OP_RLWINM: case OP_RLWNM: case OP_SLW:
    case OP_SRW: case OP_SRAW: case OP_SRAWI: case OP_EXTSB: case OP_EXTSH: case OP_EXTSW:
    case OP_CNTLZW:
        return {true, true};
    case OP_SRD: case OP_SRAD: case OP_SRADI:
        return {false, false};
    case OP_RLDICL:
        return rotate_dependence(static_cast<unsigned>(i.ops[2]), mask64(static_cast<unsigned>(i.ops[3]), 63));
    case OP_RLDICR:
        return rotate_dependence(static_cast<unsigned>(i.ops[2]), mask64(0, static_cast<unsigned>(i.ops[3])));
    case OP_RLDIC:
        return rotate_dependence(static_cast<unsigned>(i.ops[2]),
                                 mask64(static_cast<unsigned>(i.ops[3]), 63 - static_cast<unsigned>(i.ops[2])));
    default:
        return {true, false};
    }
}

// Which register operands an evaluated operation reads: ops[1] always (as (rA|0) for addi and
// addis), ops[2] for the register forms, the destination's old value for rlwimi.
bool reads_b(Op op) {
    switch (op) {
    case OP_ADD: case OP_SUBF: case OP_MULLW: case OP_MULLD: case OP_AND: case OP_ANDC: case OP_OR:
    case OP_ORC: case OP_XOR: case OP_NOR: case OP_NAND: case OP_EQV: case OP_RLWNM: case OP_SLW:
    case OP_SRW: case OP_SRAW: case OP_SLD: case OP_SRD: case OP_SRAD: case OP_RLWIMI:
        return true;
    default:
        return false;
    }
}

bool evaluated(Op op) {
    return op >= OP_ADDI && op <= OP_CNTLZW;
}

// ---- The analysis ----------------------------------------------------------------------------------

struct Analysis {
    const LiftImage *img;
    const LiftFunction *fn;
    std::vector<Node> nodes;                     // the reached instructions, ascending
    std::unordered_map<uint32_t, int> index;     // address -> node
    std::vector<std::vector<uint32_t>> table_targets;  // node -> the targets known for its bctr
    std::map<std::pair<uint32_t, int64_t>, uint64_t> phi_ids;

    int node_at(uint32_t addr) const {
        auto it = index.find(addr);
        return it == index.end() ? -1 : it->second;
    }

    // The next node when the instruction at n runs on: it must have been reached and belong to this
    // function's flow (the next entry is a tail call).
    int fall_next(int n) const {
        uint32_t next = nodes[n].insn->addr + 4;
        int k = node_at(next);
        if (k < 0) return -1;
        if (next != fn->entry && lift_image_function_at(img, next) >= 0) return -1;
        return k;
    }

    int branch_target(int n) const {
        const LiftInsn &i = *nodes[n].insn;
        int t = lift_image_function_at(img, i.target);
        if (t >= 0 && i.target != fn->entry) return -1;  // a tail call
        return node_at(i.target);
    }

    // The identity a location takes at a join where its inputs differ: one per join and location,
    // so that the join's own ids arriving again around a loop are told from the new ones.
    uint64_t phi_id(uint32_t leader, int64_t loc) {
        auto key = std::make_pair(leader, loc);
        auto it = phi_ids.find(key);
        if (it != phi_ids.end()) return it->second;
        uint64_t id = TAG_PHI | static_cast<uint64_t>(leader) << 24 | ((phi_ids.size() + 1) & 0xFFFFFFu);
        phi_ids[key] = id;
        return id;
    }

    static bool is_phi_of(uint64_t id, uint32_t leader) {
        return (id & TAG_MASK) == TAG_PHI && static_cast<uint32_t>(id >> 24) == leader;
    }

    // ---- memory

    bool const_memory(uint64_t addr, uint32_t size) const {
        const LiftSection *s = lift_image_section_at(img, addr);
        if (!s || s->type == LIFT_SHT_NOBITS || addr - s->addr + size > s->bytes.size()) return false;
        if (!(s->flags & LIFT_SHF_WRITE)) return true;
        return s->name == ".got" || s->name == ".toc" || s->name == ".opd" ||
               s->name.compare(0, 12, ".data.rel.ro") == 0;
    }

    uint64_t read_be(uint64_t addr, uint32_t size) const {
        const LiftSection *s = lift_image_section_at(img, addr);
        uint64_t v = 0;
        for (uint32_t k = 0; k < size; k++) v = v << 8 | s->bytes[addr - s->addr + k];
        return v;
    }

    static uint64_t extend(uint64_t v, uint32_t size, bool sign) {
        if (size == 8) return v;
        unsigned bits = size * 8;
        uint64_t m = (1ull << bits) - 1;
        v &= m;
        if (sign && ((v >> (bits - 1)) & 1)) v |= ~m;
        return v;
    }

    static Val loaded_top(uint32_t size, bool sign) {
        if (size == 8) return top();
        if (sign) return top(UP_SIGN);
        if (size == 4) return top(UP_ZERO);
        return range(0, size == 1 ? 0xFFu : 0xFFFFu, UP_ZERO);
    }

    // Stores at [off, off + size) of the frame end the words they overlap.
    static void forget_slots(State *s, int64_t off, int64_t size) {
        for (auto it = s->slots.begin(); it != s->slots.end();) {
            if (it->first < off + size && off < it->first + it->second.size)
                it = s->slots.erase(it);
            else
                ++it;
        }
    }

    // A load from the frame: the stored word when the analysis has it (a reload keeps the identity of
    // what was stored), else a new value that later reloads of the same word see too.
    Val load_slot(State *s, int64_t off, const MemName &m, uint64_t id) {
        auto exact = s->slots.find(off);
        if (exact != s->slots.end() && exact->second.size == m.size) {
            // A word reload names what was stored (a byte or halfword is only part of it).
            if (exact->second.v.id == 0 && m.size >= 4) exact->second.v.id = id;
            const Val &v = exact->second.v;
            if (m.size == 8) return v;
            if (m.size == 4) return extend_low(v, m.sign);
            std::vector<uint64_t> vals;
            bool whole;
            Val r = loaded_top(m.size, m.sign);
            if (elements(v, &vals, &whole)) {
                for (uint64_t &x : vals) x = extend(x, m.size, m.sign);
                r = set_of(std::move(vals), true);
            }
            r.id = id;
            return r;
        }
        // The low word of a doubleword (big-endian: at +4).
        auto dword = s->slots.find(off - 4);
        if (m.size == 4 && dword != s->slots.end() && dword->second.size == 8) {
            if (dword->second.v.id == 0) dword->second.v.id = id;
            return extend_low(dword->second.v, m.sign);
        }
        Val r = loaded_top(m.size, m.sign);
        r.id = id;
        bool overlaps = false;
        for (auto &kv : s->slots)
            if (kv.first < off + m.size && off < kv.first + kv.second.size) overlaps = true;
        if (!overlaps) s->slots[off] = Slot{m.size, r};
        return r;
    }

    // ---- value operations

    // a + b, where either may be a stack address.
    static Val add_vals(const Val &a, const Val &b) {
        uint64_t c;
        if (a.kind == VAL_STACK && single(b, true, &c)) return stack_at(a.off + static_cast<int64_t>(c));
        if (b.kind == VAL_STACK && single(a, true, &c)) return stack_at(b.off + static_cast<int64_t>(c));
        if (a.kind == VAL_STACK || b.kind == VAL_STACK) return top();
        std::vector<uint64_t> av, bv, out;
        bool aw, bw;
        bool a_enum = elements(a, &av, &aw), b_enum = elements(b, &bv, &bw);
        if (!a_enum && b_enum && bv.size() == 1) return shift_range(a, bv[0], bw);
        if (!b_enum && a_enum && av.size() == 1) return shift_range(b, av[0], aw);
        if (!a_enum || !b_enum || av.size() * bv.size() > 4 * SET_MAX) return top();
        for (uint64_t x : av)
            for (uint64_t y : bv) out.push_back(x + y);
        return set_of(std::move(out), aw && bw);
    }

    // A large range plus a constant: still one range when the low words do not wrap.
    static Val shift_range(const Val &a, uint64_t c, bool c_whole) {
        uint64_t lo = static_cast<uint64_t>(a.lo) + (c & LOW_MAX), hi = static_cast<uint64_t>(a.hi) + (c & LOW_MAX);
        if ((lo >> 32) != (hi >> 32)) return top();
        Upper up = UP_ANY;
        // Zero-extended plus a constant that neither carries into nor borrows from the upper word.
        int64_t sc = static_cast<int64_t>(c);
        if (a.up == UP_ZERO && c_whole && ((sc >= 0 && hi <= LOW_MAX) || (sc < 0 && a.lo + sc >= 0)))
            up = UP_ZERO;
        return range(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), up);
    }

    // An operation on a range too large to take value by value: a constant added still gives a
    // range.
    static Val eval_range(const Node &n, const Val &a) {
        const LiftInsn &i = *n.insn;
        uint64_t imm = static_cast<uint64_t>(i.ops[2]);
        if (a.kind != VAL_RANGE) return top();
        if (n.op == OP_ADDI || n.op == OP_ADDIC) return shift_range(a, imm, true);
        if (n.op == OP_ADDIS) return shift_range(a, imm << 16, true);
        return top();
    }

    // The operation as a rotate of ops[1] by sh (in the low word only when word) under the mask m:
    // and with a constant, andi., andis., rlwinm, rldicl, rldicr, rldic.
    static bool as_rotate_mask(const Node &n, const Val &b, unsigned *sh, uint64_t *m, bool *word) {
        const LiftInsn &i = *n.insn;
        uint64_t imm = static_cast<uint64_t>(i.ops[2]), c;
        unsigned s2 = static_cast<unsigned>(i.ops[2]);
        *sh = 0;
        *word = false;
        switch (n.op) {
        case OP_ANDI: *m = imm; return true;
        case OP_ANDIS: *m = imm << 16; return true;
        case OP_AND:
            if (!single(b, true, &c)) return false;
            *m = c;
            return true;
        case OP_RLWINM:
            *sh = s2;
            *word = true;
            *m = mask64(static_cast<unsigned>(i.ops[3]) + 32, static_cast<unsigned>(i.ops[4]) + 32);
            return true;
        case OP_RLDICL: *sh = s2; *m = mask64(static_cast<unsigned>(i.ops[3]), 63); return true;
        case OP_RLDICR: *sh = s2; *m = mask64(0, static_cast<unsigned>(i.ops[3])); return true;
        case OP_RLDIC: *sh = s2; *m = mask64(static_cast<unsigned>(i.ops[3]), 63 - s2); return true;
        default: return false;
        }
    }

    // The source bits a rotate under a mask reads.
    static uint64_t needed_bits(unsigned sh, uint64_t m, bool word) {
        uint64_t need = 0;
        for (unsigned p = 0; p < 64; p++)
            if ((m >> p) & 1) need |= 1ull << (word ? ((p - sh) & 31) : ((p - sh) & 63));
        return need;
    }

    // A rotate under a mask, from a masked copy of the same value that keeps every bit the
    // operation reads: GCC bounds `x & 0xFF` and then indexes with a shift of x that masks it again.
    static bool from_view(const Node &n, const Val &a, const Val &b, const State &s, unsigned sh, uint64_t m,
                          bool word, Val *out) {
        uint64_t need = needed_bits(sh, m, word), c = 0;
        if (a.id == 0 || need > LOW_MAX) return false;
        single(b, true, &c);
        auto try_view = [&](const Val &v) {
            if (v.view != a.id || (need & ~static_cast<uint64_t>(v.view_mask)) != 0) return false;
            std::vector<uint64_t> xs, res;
            bool whole;
            if (!elements(v, &xs, &whole)) return false;
            for (uint64_t x : xs) res.push_back(alu(n, x & v.view_mask, c));
            *out = set_of(std::move(res), true);
            return true;
        };
        for (const Val &v : s.masked)
            if (try_view(v)) return true;
        return false;
    }

    // A rotate under a mask of a value too large to take value by value: every value the mask
    // allows.
    static Val eval_masked(const Val &a, unsigned sh, uint64_t m) {
        if (__builtin_popcountll(m) <= 12) {
            std::vector<uint64_t> subs;
            for (uint64_t sub = m;; sub = (sub - 1) & m) {
                subs.push_back(sub);
                if (sub == 0) break;
            }
            return set_of(std::move(subs), true);
        }
        if (m <= LOW_MAX) {
            uint64_t hi = m;
            if (sh == 0 && a.kind == VAL_RANGE) hi = std::min<uint64_t>(hi, a.hi);
            return range(0, static_cast<uint32_t>(hi), UP_ZERO);
        }
        return top();
    }

    Val eval(const Node &n, const State &s) {
        const LiftInsn &i = *n.insn;
        uint32_t ra = static_cast<uint32_t>(i.ops[1]);
        bool ra_zero = (n.op == OP_ADDI || n.op == OP_ADDIS) && ra == 0;
        Val a = ra_zero ? constant(0) : s.gpr[ra];
        Val b;
        if (n.op == OP_RLWIMI) b = s.gpr[i.ops[0]];
        else if (reads_b(n.op)) b = s.gpr[i.ops[2]];
        uint64_t imm = static_cast<uint64_t>(i.ops[2]);
        // Frame addresses.
        if (n.op == OP_ADDI && a.kind == VAL_STACK) return stack_at(a.off + static_cast<int64_t>(imm));
        if (n.op == OP_ADDIS && a.kind == VAL_STACK) return stack_at(a.off + static_cast<int64_t>(imm << 16));
        if (n.op == OP_ADD) return add_vals(a, b);
        if (a.kind == VAL_STACK || b.kind == VAL_STACK) return top();

        std::vector<uint64_t> av, bv{0}, out;
        bool aw = true, bw = true;
        bool b_enum = !reads_b(n.op) || elements(b, &bv, &bw);
        unsigned sh;
        uint64_t m;
        bool word;
        bool masked = b_enum && as_rotate_mask(n, b, &sh, &m, &word);
        Val r;
        if (masked && from_view(n, a, b, s, sh, m, word, &r)) return r;
        if (!elements(a, &av, &aw) || !b_enum) {
            if (masked) return eval_masked(a, sh, m);
            return eval_range(n, a);
        }
        if (av.size() * bv.size() > 4 * SET_MAX) return top();
        Dependence d = dependence(n);
        bool whole_in = aw && bw;
        if (!whole_in && !d.low_closed) return top();
        for (uint64_t x : av)
            for (uint64_t y : bv) out.push_back(alu(n, x, y));
        return set_of(std::move(out), whole_in || d.from_low);
    }

    // The value an evaluated operation leaves: copies keep their source's identity.
    void step_alu(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        uint32_t rd = static_cast<uint32_t>(i.ops[0]);
        uint32_t rs = static_cast<uint32_t>(i.ops[1]);
        const Val &src = s->gpr[rs];
        bool copy = (n.op == OP_OR && i.ops[1] == i.ops[2]) ||
                    ((n.op == OP_ORI || n.op == OP_ORIS || n.op == OP_XORI || n.op == OP_XORIS) && i.ops[2] == 0) ||
                    (n.op == OP_ADDI && rs != 0 && i.ops[2] == 0) ||
                    (n.op == OP_RLDICL && i.ops[2] == 0 && i.ops[3] == 0);
        bool zext = (n.op == OP_RLDICL && i.ops[2] == 0 && i.ops[3] == 32) ||
                    (n.op == OP_RLWINM && i.ops[2] == 0 && i.ops[3] == 0 && i.ops[4] == 31);
        Val v;
        uint64_t id;
        if (copy || zext || n.op == OP_EXTSW) {
            if (src.id == 0) {
                // Name the source so the copy and its original stay one value.
                uint64_t label = def_id(i.addr, LOC_LABEL);
                purge(s, label);
                s->gpr[rs].id = label;
            }
            v = copy ? s->gpr[rs] : extend_low(s->gpr[rs], n.op == OP_EXTSW);
            id = s->gpr[rs].id;
            s->gpr[rd] = v;
            s->gpr[rd].id = id;
        } else {
            v = eval(n, *s);
            // A mask of the low word: remember whose bits it keeps.
            unsigned sh;
            uint64_t m;
            bool word;
            Val mask_reg = n.op == OP_AND ? s->gpr[i.ops[2]] : Val();
            if (as_rotate_mask(n, mask_reg, &sh, &m, &word) && sh == 0 && m <= LOW_MAX && src.kind != VAL_STACK) {
                if (src.id == 0) {
                    uint64_t label = def_id(i.addr, LOC_LABEL);
                    purge(s, label);
                    s->gpr[rs].id = label;
                }
                v.view = s->gpr[rs].id;
                v.view_mask = static_cast<uint32_t>(m);
            }
            set_gpr(s, rd, std::move(v), def_id(i.addr, rd));
            if (s->gpr[rd].view != 0) {
                const Val &mv = s->gpr[rd];
                auto &list = s->masked;
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [&](const Val &o) { return o.view == mv.view && o.view_mask == mv.view_mask; }),
                           list.end());
                list.push_back(mv);
                if (list.size() > MASKED_MAX) list.erase(list.begin());
            }
        }
        if (n.rc) {
            // CR0 compares the result with 0 (a signed 64-bit compare).
            CrInfo c;
            c.valid = true;
            c.is_signed = true;
            c.wide = true;
            c.id = s->gpr[rd].id;
            uint32_t lo, hi;
            Upper up = UP_ANY;
            bounds(s->gpr[rd], &lo, &hi, &up);
            c.up = up;
            c.imm = 0;
            s->cr[0] = c;
        }
    }

    // A compare of a register with a constant (an immediate, or a register holding one value).
    void step_compare(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        uint32_t f = static_cast<uint32_t>(i.ops[0]);
        CrInfo c;
        c.is_signed = n.op == OP_CMP || n.op == OP_CMPI;
        c.wide = i.ops[1] != 0;
        uint32_t reg = static_cast<uint32_t>(i.ops[2]);
        bool known = true;
        if (n.op == OP_CMPI || n.op == OP_CMPLI) {
            c.imm = static_cast<uint64_t>(i.ops[3]);
        } else if (single(s->gpr[i.ops[3]], c.wide, &c.imm)) {
        } else if (single(s->gpr[i.ops[2]], c.wide, &c.imm)) {
            reg = static_cast<uint32_t>(i.ops[3]);
            c.swapped = true;
        } else {
            known = false;
        }
        if (known && s->gpr[reg].kind != VAL_STACK) {
            if (s->gpr[reg].id == 0) {
                uint64_t label = def_id(i.addr, LOC_LABEL);
                purge(s, label);
                s->gpr[reg].id = label;
            }
            uint32_t lo, hi;
            Upper up = UP_ANY;
            bounds(s->gpr[reg], &lo, &hi, &up);
            c.up = up;
            c.id = s->gpr[reg].id;
            c.valid = true;
        }
        s->cr[f] = c;
    }

    void step_load(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        const MemName &m = *n.mem;
        uint32_t rd = static_cast<uint32_t>(i.ops[0]);
        uint32_t ra = static_cast<uint32_t>(i.ops[m.xform ? 1 : 2]);
        Val base = ra == 0 && !m.update ? constant(0) : s->gpr[ra];
        Val ea = add_vals(base, m.xform ? s->gpr[i.ops[2]] : constant(static_cast<uint64_t>(i.ops[1])));
        if (m.update) set_gpr(s, ra, ea, def_id(i.addr, ra));
        uint64_t id = def_id(i.addr, rd);
        if (i.word == 0xE8410028u) {
            // ld r2,40(r1): the TOC reload after a call, which the lifted code makes a reset to the TOC.
            Val toc = constant(img->toc);
            toc.id = TAG_ENTRY | 2;
            s->gpr[rd] = toc;
            return;
        }
        if (ea.kind == VAL_STACK) {
            purge(s, id);
            s->gpr[rd] = load_slot(s, ea.off, m, id);
            return;
        }
        Val v = loaded_top(m.size, m.sign);
        std::vector<uint64_t> addrs, vals;
        bool whole;
        if (elements(ea, &addrs, &whole)) {
            bool all = true;
            for (uint64_t at : addrs) {
                at &= LOW_MAX;
                if (!const_memory(at, m.size)) {
                    all = false;
                    break;
                }
                vals.push_back(extend(read_be(at, m.size), m.size, m.sign));
            }
            if (all) v = set_of(std::move(vals), true);
        }
        set_gpr(s, rd, std::move(v), id);
    }

    // Whether a store to these addresses may write the frame.
    bool may_hit_frame(const Val &ea) const {
        std::vector<uint64_t> addrs;
        bool whole;
        if (!elements(ea, &addrs, &whole)) return true;
        for (uint64_t a : addrs)
            if (!lift_image_section_at(img, a & LOW_MAX)) return true;
        return false;
    }

    void step_store(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        const MemName &m = *n.mem;
        uint32_t ra = static_cast<uint32_t>(i.ops[m.xform ? 1 : 2]);
        Val base = ra == 0 && !m.update ? constant(0) : s->gpr[ra];
        Val ea = add_vals(base, m.xform ? s->gpr[i.ops[2]] : constant(static_cast<uint64_t>(i.ops[1])));
        if (ea.kind == VAL_STACK) {
            if (m.size == 16) {
                forget_slots(s, ea.off - 16, 48);
            } else {
                forget_slots(s, ea.off, m.size);
                if (m.exact) s->slots[ea.off] = Slot{m.size, s->gpr[i.ops[0]]};
            }
        } else if (may_hit_frame(ea)) {
            s->slots.clear();
        }
        if (n.rc) s->cr[0].valid = false;  // stwcx., stdcx.
        if (m.update) set_gpr(s, ra, ea, def_id(i.addr, ra));
    }

    void step_store_block(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        uint32_t ra = static_cast<uint32_t>(i.ops[2]);
        Val base = ra == 0 ? constant(0) : s->gpr[ra];
        Val ea = add_vals(base, constant(static_cast<uint64_t>(i.ops[1])));
        if (ea.kind == VAL_STACK)
            forget_slots(s, ea.off, 4 * (32 - i.ops[0]));
        else if (may_hit_frame(ea))
            s->slots.clear();
    }

    void clobber_call(State *s, uint32_t addr) {
        for (uint32_t r = 0; r < 13; r++) {
            if (r == 1 || r == 2) continue;
            set_gpr(s, r, top(), def_id(addr, r));
        }
        Val toc = constant(img->toc);
        toc.id = TAG_ENTRY | 2;
        s->gpr[2] = toc;
        purge(s, def_id(addr, LOC_CTR));
        s->ctr = top();
        s->ctr.id = def_id(addr, LOC_CTR);
        for (CrInfo &c : s->cr) c.valid = false;
        s->slots.clear();
    }

    // Everything but the choice of the next instruction.
    void step(State *s, const Node &n) {
        const LiftInsn &i = *n.insn;
        if (n.rc) {
            s->cr[0].valid = false;
            s->cr[1].valid = false;
            s->cr[6].valid = false;
        }
        if (evaluated(n.op)) {
            step_alu(s, n);
            return;
        }
        switch (n.op) {
        case OP_CMP: case OP_CMPL: case OP_CMPI: case OP_CMPLI: step_compare(s, n); return;
        case OP_MCRF: s->cr[i.ops[0]] = s->cr[i.ops[1]]; return;
        case OP_CR_FIELD: s->cr[i.ops[0] & 7].valid = false; return;
        case OP_CR_BIT: s->cr[(i.ops[0] >> 2) & 7].valid = false; return;
        case OP_CR_ALL:
            for (CrInfo &c : s->cr) c.valid = false;
            break;
        case OP_MTSPR:
            if (i.ops[0] == 9) s->ctr = s->gpr[i.ops[1]];
            return;
        case OP_MFSPR:
            if (i.ops[1] == 9) {
                s->gpr[i.ops[0]] = s->ctr;
                return;
            }
            break;
        case OP_LOAD: step_load(s, n); return;
        case OP_STORE: step_store(s, n); return;
        case OP_STORE_BLOCK: step_store_block(s, n); return;
        case OP_STORE_ANY: s->slots.clear(); return;
        default: break;
        }
        bool call = ((i.flow == LIFT_FLOW_B || i.flow == LIFT_FLOW_BC) && i.lk &&
                     lift_image_function_at(img, i.target) >= 0) ||
                    (i.flow == LIFT_FLOW_BCCTR && i.lk) || i.flow == LIFT_FLOW_SC;
        if (call) {
            clobber_call(s, i.addr);
            return;
        }
        if ((i.flow == LIFT_FLOW_BC || i.flow == LIFT_FLOW_BCLR) && (i.bo & 4) == 0) {
            purge(s, def_id(i.addr, LOC_CTR));
            s->ctr = top();
            s->ctr.id = def_id(i.addr, LOC_CTR);
        }
        for (uint32_t r = 0; r < 32; r++)
            if (i.gpr_writes & (1u << r)) set_gpr(s, r, top(), def_id(i.addr, r));
    }

    // ---- branch conditions

    // The low words a 32-bit compare with imm allows where the tested bit is `truth`: at most four
    // intervals (a signed interval across zero is two of unsigned low words).
    static int allowed(bool is_signed, uint32_t imm, int bit, bool truth, uint32_t out[4][2]) {
        int64_t min = is_signed ? INT32_MIN : 0, max = is_signed ? INT32_MAX : LOW_MAX;
        int64_t k = is_signed ? static_cast<int64_t>(static_cast<int32_t>(imm)) : imm;
        int n = 0;
        auto add = [&](int64_t a, int64_t b) {
            if (a > b) return;
            if (a < 0 && b >= 0) {  // signed: the negative part lies above 0x7FFFFFFF
                out[n][0] = static_cast<uint32_t>(a);
                out[n][1] = LOW_MAX;
                n++;
                a = 0;
            }
            out[n][0] = static_cast<uint32_t>(a);
            out[n][1] = static_cast<uint32_t>(b);
            n++;
        };
        if (bit == 0) {  // LT
            if (truth) add(min, k - 1); else add(k, max);
        } else if (bit == 1) {  // GT
            if (truth) add(k + 1, max); else add(min, k);
        } else if (truth) {  // EQ
            add(k, k);
        } else {
            add(min, k - 1);
            add(k + 1, max);
        }
        return n;
    }

    // The compare as one on low words, when it is one: a 64-bit compare of a value whose upper word
    // is known from its low word, or a test that itself bounds the low word.
    static bool as_low_compare(const CrInfo &c, int bit, bool truth, bool *is_signed, uint32_t *imm) {
        if (!c.wide) {
            *is_signed = c.is_signed;
            *imm = static_cast<uint32_t>(c.imm);
            return true;
        }
        if (bit == 2 && truth) {  // equal in 64 bits: equal low words
            *is_signed = false;
            *imm = static_cast<uint32_t>(c.imm);
            return true;
        }
        int64_t simm = static_cast<int64_t>(c.imm);
        if (!c.is_signed) {
            bool below = (bit == 1 && !truth) || (bit == 0 && truth);  // x <= imm, x < imm
            if (c.imm <= LOW_MAX && (c.up == UP_ZERO || below)) {
                *is_signed = false;
                *imm = static_cast<uint32_t>(c.imm);
                return true;
            }
            if (c.up == UP_SIGN && c.imm <= 0x7FFFFFFFu) {
                *is_signed = false;
                *imm = static_cast<uint32_t>(c.imm);
                return true;
            }
            return false;
        }
        if (c.up == UP_SIGN && simm >= INT32_MIN && simm <= INT32_MAX) {
            *is_signed = true;
            *imm = static_cast<uint32_t>(c.imm);
            return true;
        }
        if (c.up == UP_ZERO && simm >= 0 && simm <= static_cast<int64_t>(LOW_MAX)) {
            *is_signed = false;
            *imm = static_cast<uint32_t>(c.imm);
            return true;
        }
        return false;
    }

    // Narrows v to the values whose low word under mask is allowed (a range only by its whole low
    // word); false when nothing is left.
    static bool narrow(Val *v, const uint32_t spans[4][2], int n, uint32_t mask) {
        if (v->kind == VAL_STACK) return true;
        if (mask != LOW_MAX && v->kind == VAL_RANGE) {
            std::vector<uint64_t> xs;
            bool whole;
            if (!elements(*v, &xs, &whole)) return true;
            uint64_t id = v->id, view = v->view;
            uint32_t view_mask = v->view_mask;
            *v = set_of(std::move(xs), whole);
            v->id = id;
            v->view = view;
            v->view_mask = view_mask;
        }
        auto inside = [&](uint32_t x) {
            x &= mask;
            for (int p = 0; p < n; p++)
                if (x >= spans[p][0] && x <= spans[p][1]) return true;
            return false;
        };
        if (v->kind == VAL_SET) {
            std::vector<uint64_t> kept;
            for (uint64_t x : v->vals)
                if (inside(static_cast<uint32_t>(x))) kept.push_back(x);
            v->vals.swap(kept);
            return !v->vals.empty();
        }
        bool any = false;
        uint32_t lo = LOW_MAX, hi = 0;
        for (int p = 0; p < n; p++) {
            uint32_t a = std::max(v->lo, spans[p][0]), b = std::min(v->hi, spans[p][1]);
            if (a > b) continue;
            any = true;
            lo = std::min(lo, a);
            hi = std::max(hi, b);
        }
        if (!any) return false;
        v->lo = lo;
        v->hi = hi;
        return true;
    }

    // The state on the edge where CR bit bi is `truth`; false when that edge cannot be taken.
    static bool refine(State *s, uint32_t bi, bool truth) {
        const CrInfo &c = s->cr[(bi >> 2) & 7];
        int bit = static_cast<int>(bi & 3);
        if (!c.valid || bit == 3) return true;
        if (c.swapped && bit < 2) bit ^= 1;
        bool is_signed;
        uint32_t imm;
        if (!as_low_compare(c, bit, truth, &is_signed, &imm)) return true;
        uint32_t spans[4][2];
        int n = allowed(is_signed, imm, bit, truth, spans);
        if (n == 0) return false;
        uint64_t id = c.id, source = 0;
        uint32_t source_mask = 0;
        auto narrow_all = [&](uint64_t which, uint32_t mask) {
            auto one = [&](Val *v) {
                if (v->id != which) return true;
                if (mask == LOW_MAX && v->view != 0) {
                    source = v->view;
                    source_mask = v->view_mask;
                }
                return narrow(v, spans, n, mask);
            };
            for (Val &v : s->gpr)
                if (!one(&v)) return false;
            if (!one(&s->ctr)) return false;
            for (auto &kv : s->slots)
                if (!one(&kv.second.v)) return false;
            for (Val &v : s->masked)
                if (!one(&v)) return false;
            return true;
        };
        if (!narrow_all(id, LOW_MAX)) return false;
        // The compared value is a masked copy: the values it was taken from narrow with it.
        if (source != 0 && source != id && !narrow_all(source, source_mask)) return false;
        return true;
    }

    // ---- joins

    Val join_val(const Val &a, const Val &b, uint32_t leader, int64_t loc, bool widen) {
        Val r = join_contents(a, b, widen);
        if (a.id != 0 && a.id == b.id && !is_phi_of(a.id, leader))
            r.id = a.id;
        else
            r.id = phi_id(leader, loc);
        return r;
    }

    // What ida (in a) and idb (in b) become at the join: the same id when it is no id of this join,
    // else the joined id of a location that holds ida in a and idb in b (0: none does).
    static uint64_t joined_id(const State &a, const State &b, const State &r, uint64_t ida, uint64_t idb,
                              uint32_t leader) {
        if (ida == 0 || idb == 0) return 0;
        if (ida == idb && !is_phi_of(ida, leader)) return ida;
        for (uint32_t k = 0; k < 32; k++)
            if (a.gpr[k].id == ida && b.gpr[k].id == idb) return r.gpr[k].id;
        if (a.ctr.id == ida && b.ctr.id == idb) return r.ctr.id;
        for (auto &kv : r.slots)
            if (a.slots.at(kv.first).v.id == ida && b.slots.at(kv.first).v.id == idb) return kv.second.v.id;
        return 0;
    }

    static void join_view(const State &a, const State &b, const State &r, const Val &va, const Val &vb, Val *out,
                          uint32_t leader) {
        if (va.view_mask != vb.view_mask) return;
        uint64_t v = joined_id(a, b, r, va.view, vb.view, leader);
        if (v == 0) return;
        out->view = v;
        out->view_mask = va.view_mask;
    }

    // Joins b into a at the leader; true when a changed.
    bool join(State *a, const State &b, uint32_t leader, bool widen) {
        State r;
        r.live = true;
        for (uint32_t k = 0; k < 32; k++) r.gpr[k] = join_val(a->gpr[k], b.gpr[k], leader, k, widen);
        r.ctr = join_val(a->ctr, b.ctr, leader, LOC_CTR, widen);
        for (auto &kv : a->slots) {
            auto it = b.slots.find(kv.first);
            if (it == b.slots.end() || it->second.size != kv.second.size) continue;
            r.slots[kv.first] = Slot{kv.second.size, join_val(kv.second.v, it->second.v, leader,
                                                              SLOT_LOC + kv.first, widen)};
        }
        // Masked copies and compares follow their values through the join, even where each path
        // computed its own (a loop whose entry and back edge both load and bound the index).
        for (uint32_t k = 0; k < 32; k++) join_view(*a, b, r, a->gpr[k], b.gpr[k], &r.gpr[k], leader);
        join_view(*a, b, r, a->ctr, b.ctr, &r.ctr, leader);
        for (auto &kv : r.slots)
            join_view(*a, b, r, a->slots.at(kv.first).v, b.slots.at(kv.first).v, &kv.second.v, leader);
        for (const Val &ma : a->masked) {
            for (const Val &mb : b.masked) {
                if (ma.view_mask != mb.view_mask) continue;
                uint64_t view = joined_id(*a, b, r, ma.view, mb.view, leader);
                if (view == 0) continue;
                Val j = join_contents(ma, mb, widen);
                j.id = joined_id(*a, b, r, ma.id, mb.id, leader);
                j.view = view;
                j.view_mask = ma.view_mask;
                r.masked.push_back(j);
                break;
            }
        }
        for (uint32_t f = 0; f < 8; f++) {
            CrInfo ca = a->cr[f], cb = b.cr[f];
            if (!ca.valid || !cb.valid) continue;
            uint64_t id = joined_id(*a, b, r, ca.id, cb.id, leader);
            ca.id = cb.id = id;
            if (id != 0 && ca == cb) r.cr[f] = ca;
        }
        bool changed = false;
        for (uint32_t k = 0; k < 32 && !changed; k++) changed = !same_val(r.gpr[k], a->gpr[k]);
        changed = changed || !same_val(r.ctr, a->ctr);
        for (uint32_t f = 0; f < 8 && !changed; f++) changed = !(r.cr[f] == a->cr[f]);
        if (!changed && r.masked.size() != a->masked.size()) changed = true;
        for (size_t k = 0; k < r.masked.size() && !changed; k++) changed = !same_val(r.masked[k], a->masked[k]);
        if (!changed) {
            if (r.slots.size() != a->slots.size()) {
                changed = true;
            } else {
                for (auto &kv : r.slots) {
                    auto it = a->slots.find(kv.first);
                    if (it == a->slots.end() || it->second.size != kv.second.size ||
                        !same_val(it->second.v, kv.second.v)) {
                        changed = true;
                        break;
                    }
                }
            }
        }
        if (changed) *a = std::move(r);
        return changed;
    }

    // ---- the walk

    struct Edge {
        int to;
        int cond;  // -1 none, else the CR bit tested
        bool truth;
    };

    std::vector<Edge> edges(int n) const {
        const LiftInsn &i = *nodes[n].insn;
        std::vector<Edge> out;
        bool tests_cr = (i.bo & 0x10) == 0 && (i.bo & 0x04) != 0;
        bool want = (i.bo & 0x08) != 0;
        int cond = tests_cr ? static_cast<int>(i.bi) : -1;
        auto fall = [&](int c, bool t) {
            int k = fall_next(n);
            if (k >= 0) out.push_back({k, c, t});
        };
        switch (i.flow) {
        case LIFT_FLOW_B:
        case LIFT_FLOW_BC:
            if (i.lk) {
                fall(-1, false);
            } else if (is_always_bo(i.bo)) {
                int t = branch_target(n);
                if (t >= 0) out.push_back({t, -1, false});
            } else {
                int t = branch_target(n);
                if (t >= 0) out.push_back({t, cond, want});
                fall(cond, !want);
            }
            break;
        case LIFT_FLOW_BCLR:
            if (!is_always_bo(i.bo)) fall(cond, !want);
            break;
        case LIFT_FLOW_BCCTR:
            if (i.lk) {
                fall(-1, false);
            } else {
                for (uint32_t t : table_targets[n]) {
                    int k = node_at(t);
                    if (k >= 0) out.push_back({k, -1, false});
                }
                if (!is_always_bo(i.bo)) fall(cond, !want);
            }
            break;
        default:
            fall(-1, false);
            break;
        }
        return out;
    }

    static bool is_always_bo(uint32_t bo) {
        return (bo & 0x14) == 0x14;
    }

    State entry_state() const {
        State s;
        s.live = true;
        for (uint32_t r = 0; r < 32; r++) {
            s.gpr[r] = top();
            s.gpr[r].id = TAG_ENTRY | r;
        }
        s.gpr[1] = stack_at(0);
        s.gpr[1].id = TAG_ENTRY | 1;
        if (img->toc != 0) {
            s.gpr[2] = constant(img->toc);
            s.gpr[2].id = TAG_ENTRY | 2;
        }
        s.ctr = top();
        s.ctr.id = TAG_ENTRY | LOC_CTR;
        return s;
    }

    void run(std::vector<LiftBctrProof> *out) {
        size_t count = nodes.size();
        // Blocks: a node starts one when it is the entry, a branch target, or not only reached by
        // running on from the node before it.
        std::vector<std::vector<Edge>> succ(count);
        std::vector<int> preds(count, 0);
        std::vector<bool> fall_only(count, true);
        for (size_t n = 0; n < count; n++) {
            succ[n] = edges(static_cast<int>(n));
            for (const Edge &e : succ[n]) {
                preds[e.to]++;
                bool plain_fall = e.to == static_cast<int>(n) + 1 && succ[n].size() == 1 && e.cond < 0 &&
                                  nodes[e.to].insn->addr == nodes[n].insn->addr + 4;
                if (!plain_fall) fall_only[e.to] = false;
            }
        }
        int entry = node_at(fn->entry);
        std::vector<bool> leader(count, false);
        for (size_t n = 0; n < count; n++)
            leader[n] = static_cast<int>(n) == entry || preds[n] != 1 || !fall_only[n];

        std::vector<State> in(count);
        std::vector<int> arrivals(count, 0);
        std::set<int> work;
        if (entry < 0) return;
        in[entry] = entry_state();
        work.insert(entry);
        // The fixpoint, then one more pass that reads CTR at every bctr. Widening bounds the walk; the
        // budget only guards against a fault of the analysis itself.
        size_t budget = 256 * count + 4096;
        for (int pass = 0; pass < 2; pass++) {
            std::vector<int> order;
            if (pass == 1)
                for (size_t n = 0; n < count; n++)
                    if (leader[n] && in[n].live) order.push_back(static_cast<int>(n));
            size_t next_in_order = 0;
            for (;;) {
                int b;
                if (pass == 0) {
                    if (work.empty()) break;
                    if (--budget == 0) {
                        for (size_t k = 0; k < count; k++) {
                            const LiftInsn &i = *nodes[k].insn;
                            if (i.flow == LIFT_FLOW_BCCTR && !i.lk)
                                out->push_back(LiftBctrProof{i.addr, false, {}, "the value analysis did not settle"});
                        }
                        return;
                    }
                    b = *work.begin();
                    work.erase(work.begin());
                } else {
                    if (next_in_order >= order.size()) break;
                    b = order[next_in_order++];
                }
                State s = in[b];
                int n = b;
                for (;;) {
                    const Node &node = nodes[n];
                    const LiftInsn &i = *node.insn;
                    if (pass == 1 && i.flow == LIFT_FLOW_BCCTR && !i.lk) out->push_back(proof_of(i.addr, s));
                    step(&s, node);
                    const std::vector<Edge> &es = succ[n];
                    if (es.size() == 1 && es[0].cond < 0 && !leader[es[0].to]) {
                        n = es[0].to;
                        continue;
                    }
                    if (pass == 0) {
                        for (const Edge &e : es) {
                            State t = s;
                            if (e.cond >= 0 && !refine(&t, static_cast<uint32_t>(e.cond), e.truth)) continue;
                            int to = e.to;
                            uint32_t at = nodes[to].insn->addr;
                            if (!in[to].live) {
                                in[to] = std::move(t);
                                work.insert(to);
                            } else if (join(&in[to], t, at, ++arrivals[to] > WIDEN_AFTER)) {
                                work.insert(to);
                            }
                        }
                    }
                    break;
                }
            }
        }
        // Branches the walk never reached with a live state jump nowhere.
        for (size_t n = 0; n < count; n++) {
            const LiftInsn &i = *nodes[n].insn;
            if (i.flow != LIFT_FLOW_BCCTR || i.lk) continue;
            bool seen = false;
            for (const LiftBctrProof &p : *out) seen = seen || p.bctr_addr == i.addr;
            if (!seen) out->push_back(LiftBctrProof{i.addr, true, {}, std::string()});
        }
        std::sort(out->begin(), out->end(),
                  [](const LiftBctrProof &x, const LiftBctrProof &y) { return x.bctr_addr < y.bctr_addr; });
    }

    static LiftBctrProof proof_of(uint32_t addr, const State &s) {
        LiftBctrProof p{addr, false, {}, std::string()};
        const Val &c = s.ctr;
        std::vector<uint64_t> vals;
        bool whole;
        if (c.kind == VAL_STACK) {
            p.why = "CTR holds an address in the stack frame";
        } else if (!elements(c, &vals, &whole)) {
            p.why = c.lo == 0 && c.hi == LOW_MAX ? "CTR can hold any value there"
                                                  : "CTR can hold more than 4096 values there";
        } else {
            p.proven = true;
            for (uint64_t v : vals) p.targets.push_back(static_cast<uint32_t>(v));
            std::sort(p.targets.begin(), p.targets.end());
            p.targets.erase(std::unique(p.targets.begin(), p.targets.end()), p.targets.end());
        }
        return p;
    }
};

}  // namespace

void lift_prove_bctr_targets(const LiftImage *img, const LiftFunction &fn,
                             const std::map<uint32_t, LiftInsn> &reached,
                             const std::vector<LiftJumpTable> &tables, std::vector<LiftBctrProof> *out) {
    out->clear();
    Analysis an;
    an.img = img;
    an.fn = &fn;
    for (const auto &kv : reached) {
        an.index[kv.first] = static_cast<int>(an.nodes.size());
        an.nodes.push_back(classify(&kv.second));
    }
    an.table_targets.resize(an.nodes.size());
    for (const LiftJumpTable &jt : tables) {
        int n = an.node_at(jt.bctr_addr);
        if (n >= 0) an.table_targets[n] = jt.targets;
    }
    an.run(out);
}
