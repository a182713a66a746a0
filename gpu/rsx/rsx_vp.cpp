/*
 * Turns guest vertex-program microcode, 16 bytes per instruction, into the text of an HLSL vertex
 * shader. The statements are built first in a per-thread buffer, because only that pass shows
 * whether the program branches and needs a program-counter loop around it. The declarations,
 * inputs, registers, body and output mapping are then joined in the caller's buffer. The compact
 * entry point first scans which vertex attributes the program reads, so that the input struct
 * declares just those. Text that does not fit marks its RsxText failed, and that is tested once at
 * the end of each stage.
 */
#include "gpu/rsx/rsx_vp.h"

#include <cstring>
#include <memory>

#include "gpu/rsx/rsx_text.h"

namespace {

// Limit for the statements alone; a longer body makes the translation fail, however large the
// caller's buffer is.
constexpr size_t kVpBodyBytes = 196608;
// Only the first 512 instructions can start a block or be a branch target.
constexpr int kVpMaxPositions = 512;

// marks[i] is true when instruction i starts a program-counter block. Nothing is cleared at
// allocation: each translation resets marks and starts body afresh.
struct VpStorage {
    char body[kVpBodyBytes];
    bool marks[kVpMaxPositions + 1];
};

// One per thread, made on the thread's first translation.
VpStorage *vp_storage() {
    // Every translation on a thread reuses this storage, so the body text is valid only until the
    // next one on the same thread.
    thread_local std::unique_ptr<VpStorage> storage;
    if (!storage) storage.reset(new VpStorage);
    return storage.get();
}

// The four words are used as they lie in memory: no byte swap is done, so the microcode must
// already be in host word order.
struct VpInsn {
    uint32_t d0, d1, d2, d3;
};

// The copy allows an unaligned pointer. index counts instructions, and the caller keeps it below
// length / 16.
VpInsn vp_read(const uint8_t *p, size_t index) {
    VpInsn in;
    std::memcpy(&in, p + index * 16, 16);
    return in;
}

bool vp_end(const VpInsn &in) { return (in.d3 & 1) != 0; }
uint32_t vp_vec_op(const VpInsn &in) { return (in.d1 >> 22) & 0x1F; }
uint32_t vp_sca_op(const VpInsn &in) { return (in.d1 >> 27) & 0x1F; }
uint32_t vp_vec_mask(const VpInsn &in) { return (in.d3 >> 13) & 0xF; }  // bit 3 x .. bit 0 w
uint32_t vp_sca_mask(const VpInsn &in) { return (in.d3 >> 17) & 0xF; }
// Each source is 17 bits, split across words for 0 and 2. Bits 0-1 are the type (2 input, 3
// constant, else register), 2-6 the register, 8-15 the swizzle and 16 the negation.
uint32_t vp_src0(const VpInsn &in) { return ((in.d1 & 0xFF) << 9) | (in.d2 >> 23); }
uint32_t vp_src1(const VpInsn &in) { return (in.d2 >> 6) & 0x1FFFF; }
uint32_t vp_src2(const VpInsn &in) { return ((in.d2 & 0x3F) << 11) | (in.d3 >> 21); }
// Shares its bits with source 2 and that source's abs flag. It is an absolute slot, to be passed
// through vp_rebase: low d2 bits 2 and top d3 bits 5 give 2 * 8 + 5 = 21.
uint32_t vp_target(const VpInsn &in) {
    return (((in.d0 >> 23) & 1) << 9) | ((in.d2 & 0x3F) << 3) | (in.d3 >> 29);
}
// Opcodes for which the body emits a _pc assignment; one of them anywhere in the program switches
// the whole body to program-counter blocks.
bool vp_is_flow(uint32_t sca_op) { return (sca_op >= 8 && sca_op <= 12) || sca_op == 17 || sca_op == 18; }

constexpr char kLetters[4] = {'x', 'y', 'z', 'w'};

// One entry per 5-bit opcode, so no index can run past the end. The names appear only in comments
// of the generated text.
const char *const kScaNames[32] = {"NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT",
                                   "BRA", "BRI", "CAL", "CLI", "RET", "LG2", "EX2", "SIN",
                                   "COS", "BRB", "CLB", "PSH", "POP", "?",   "?",   "?",
                                   "?",   "?",   "?",   "?",   "?",   "?",   "?",   "?"};
// Entries 0 (never) and 7 (always) are blank, as both users of the table deal with those
// conditions before looking up an operator.
const char *const kCompare[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};

// Which sources a vector opcode reads (bit k: source k), or -1 when unsupported.
int vp_vec_sources(uint32_t op) {
    // Must agree with the sources the switch in vp_translate_body prints, or the compact input
    // struct would lack an attribute. Opcode 3 gives 5 because it adds sources 0 and 2 and skips
    // 1.
    switch (op) {
    case 1: case 13: case 14: case 15: case 22: case 25: return 1;
    case 3: return 5;
    case 4: return 7;
    case 17: case 21: return 0;
    case 2: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12: case 16: case 18:
    case 19: case 20: return 3;
    default: return op == 0 ? 0 : -1;
    }
}

// An instruction has a single input index, shared by its sources; the source itself only tells
// whether it reads an input.
void vp_scan_source(uint32_t src, uint32_t input_index, uint32_t *mask) {
    if ((src & 3) == 2) *mask |= 1u << input_index;
}

// Mask letters in x, y, z, w order from a 4-bit mask whose bit 3 is x.
size_t vp_mask_letters(uint32_t mask, char *out) {
    // Mask 1010 gives "xz". out needs room for four letters and gets no terminator, so callers
    // pass the length on.
    size_t n = 0;
    for (int i = 0; i < 4; ++i)
        if (mask & (8u >> i)) out[n++] = kLetters[i];
    return n;
}

void vp_format_source(RsxText *t, const VpInsn &in, uint32_t src, bool abs_flag) {
    // The sign goes outside abs, so a source with both flags reads as the negated absolute value,
    // for example -abs(v[3]).xyzw.
    if (src & 0x10000) rsx_text_char(t, '-');
    rsx_text_append(t, abs_flag ? "abs(" : "(");
    const uint32_t type = src & 3;
    if (type == 3) {
        const uint32_t index = (in.d1 >> 12) & 0x3FF;
        // Relative addressing: the index is added at run time to a component of a0 or a1, and the
        // generated mask wraps the sum into the 512 constants. A fixed index is wrapped here
        // instead.
        if (in.d3 & 2) {
            rsx_text_append(t, "vp_c[(");
            rsx_text_u32(t, index);
            rsx_text_append(t, "u + a");
            rsx_text_u32(t, (in.d0 >> 24) & 1);
            rsx_text_char(t, '.');
            rsx_text_char(t, kLetters[in.d0 & 3]);
            rsx_text_append(t, ") & 511u]");
        } else {
            rsx_text_append(t, "vp_c[");
            rsx_text_u32(t, index & 511);
            rsx_text_char(t, ']');
        }
    } else if (type == 2) {
        rsx_text_append(t, "v[");
        rsx_text_u32(t, (in.d1 >> 8) & 0xF);
        rsx_text_char(t, ']');
    } else {
        // Types 0 and 1 both name a temporary register.
        rsx_text_append(t, "r[");
        rsx_text_u32(t, (src >> 2) & 0x1F);
        rsx_text_char(t, ']');
    }
    // The first character closes the parenthesis opened above. The x selector is in the highest
    // bits, so swizzle bits 00 01 10 11 give .xyzw.
    char swz[6] = {')', '.', kLetters[(src >> 14) & 3], kLetters[(src >> 12) & 3],
                   kLetters[(src >> 10) & 3], kLetters[(src >> 8) & 3]};
    rsx_text_append(t, swz, 6);
}

struct VpCond {
    bool conditional;  // execution condition applies (d0 bit 13 and a condition other than true)
    uint32_t cond;     // 0-7
    uint32_t reg;      // condition register tested
    char swz[4];
};

// Condition 7 always passes, so it counts as unconditional even with the test bit set. swz[i] is
// the condition component that guards destination component i.
VpCond vp_condition(const VpInsn &in) {
    VpCond c;
    c.cond = (in.d0 >> 10) & 7;
    c.conditional = ((in.d0 >> 13) & 1) != 0 && c.cond != 7;
    c.reg = (in.d0 >> 25) & 1;
    c.swz[0] = kLetters[(in.d0 >> 8) & 3];
    c.swz[1] = kLetters[(in.d0 >> 6) & 3];
    c.swz[2] = kLetters[(in.d0 >> 4) & 3];
    c.swz[3] = kLetters[(in.d0 >> 2) & 3];
    return c;
}

// Copies _v into one destination under the write mask. A conditional write becomes one if per
// component, because each tests its own condition component: cond 1 with swizzle xxxx on r[2]
// gives "if (cc[0].x < 0.0) r[2].x = _v.x;" and the same for y, z and w as masked.
void vp_emit_write(RsxText *t, const char *dest, size_t dest_len, uint32_t mask, const VpCond &c) {
    char letters[4];
    const size_t n = vp_mask_letters(mask, letters);
    // An empty mask would otherwise print a destination with no component letters, which is not
    // valid HLSL.
    if (n == 0) return;
    if (!c.conditional) {
        rsx_text_append(t, "        ");
        rsx_text_append(t, dest, dest_len);
        rsx_text_char(t, '.');
        rsx_text_append(t, letters, n);
        rsx_text_append(t, " = _v.");
        rsx_text_append(t, letters, n);
        rsx_text_append(t, ";\n");
        return;
    }
    // Condition 0 never passes, so the write is left out.
    if (c.cond == 0) return;
    for (size_t i = 0; i < n; ++i) {
        const int lane = letters[i] == 'x' ? 0 : letters[i] == 'y' ? 1 : letters[i] == 'z' ? 2 : 3;
        rsx_text_append(t, "        if (cc[");
        rsx_text_u32(t, c.reg);
        rsx_text_append(t, "].");
        rsx_text_char(t, c.swz[lane]);
        rsx_text_char(t, ' ');
        rsx_text_append(t, kCompare[c.cond]);
        rsx_text_append(t, " 0.0) ");
        rsx_text_append(t, dest, dest_len);
        rsx_text_char(t, '.');
        rsx_text_char(t, letters[i]);
        rsx_text_append(t, " = _v.");
        rsx_text_char(t, letters[i]);
        rsx_text_append(t, ";\n");
    }
}

// "o[N]", "r[N]" or "cc[N]" into buf.
size_t vp_dest_name(char *buf, const char *bank, uint32_t index) {
    RsxText t;
    // Every caller's buffer must hold 16 bytes; the longest name, such as "r[31]", takes 5 and the
    // terminator.
    rsx_text_init(&t, buf, 16);
    rsx_text_append(&t, bank);
    rsx_text_char(&t, '[');
    rsx_text_u32(&t, index);
    rsx_text_char(&t, ']');
    return t.len;
}

// Closes the "(float4)(" expression but leaves the brace of the block open: the caller adds its
// writes from _v and then the closing brace.
void vp_open_statement(RsxText *t, bool saturate) {
    rsx_text_append(t, ");");
    if (saturate) rsx_text_append(t, " _v = saturate(_v);");
    rsx_text_char(t, '\n');
}

// A position counted from the program's first instruction, or -1 when the slot lies outside it.
int vp_rebase(uint32_t slot, uint32_t start_slot, int positions) {
    // With start_slot 10 and 20 positions, slot 15 gives 5, while 9 and 30 give -1. As a _pc value
    // -1 ends the generated loop, so a jump out of the program stops it.
    if (slot < start_slot) return -1;
    const uint32_t pos = slot - start_slot;
    return pos < static_cast<uint32_t>(positions) ? static_cast<int>(pos) : -1;
}

void vp_condition_text(RsxText *t, const VpCond &c) {
    // A jump has a single outcome, so only the first swizzle component is tested. The condition
    // code is used directly, without looking at the conditional flag.
    if (c.cond == 0) {
        rsx_text_append(t, "false");
    } else if (c.cond == 7) {
        rsx_text_append(t, "true");
    } else {
        rsx_text_append(t, "(cc[");
        rsx_text_u32(t, c.reg);
        rsx_text_append(t, "].");
        rsx_text_char(t, c.swz[0]);
        rsx_text_char(t, ' ');
        rsx_text_append(t, kCompare[c.cond]);
        rsx_text_append(t, " 0.0)");
    }
}

// The body: statements of every instruction, in program-counter blocks when the program has flow
// control. Result: instructions translated, or -1 when the body does not fit.
int vp_translate_body(const uint8_t *p, size_t count_in_length, uint32_t start_slot, uint32_t vtex_mask,
                      VpStorage *st, RsxText *body, bool *pc_mode) {
    // The program: up to the end bit, within the length.
    size_t program = 0;
    // Counts the instruction carrying the end bit too. With no end bit the program is everything
    // the length covers.
    while (program < count_in_length) {
        const bool end = vp_end(vp_read(p, program));
        ++program;
        if (end) break;
    }
    const int positions = static_cast<int>(program < kVpMaxPositions ? program : kVpMaxPositions);

    std::memset(st->marks, 0, sizeof st->marks);
    *pc_mode = false;
    // First pass: finds where blocks must start, which is each jump target and each instruction
    // after a flow instruction. If instruction 1 of 4 branches to 3, blocks start at 0, 2 and 3.
    for (int i = 0; i < positions; ++i) {
        const VpInsn in = vp_read(p, static_cast<size_t>(i));
        if (!vp_is_flow(vp_sca_op(in))) continue;
        *pc_mode = true;
        const int target = vp_rebase(vp_target(in), start_slot, positions);
        if (target >= 0) st->marks[target] = true;
        if (i + 1 < positions) st->marks[i + 1] = true;
    }
    // The generated loop starts with _pc at 0, so there must be a block for it.
    st->marks[0] = true;

    bool block_open = false;
    for (size_t i = 0; i < program; ++i) {
        const int pc = static_cast<int>(i);
        const VpInsn in = vp_read(p, i);
        if (*pc_mode && pc < kVpMaxPositions && st->marks[pc]) {
            // The previous block ran into this one without a jump, so it sets _pc to this
            // position; the test printed next then succeeds in the same pass of the loop. Blocks
            // are printed in program order, so a forward jump also needs no new pass, while a
            // backward one waits for the next.
            if (block_open) {
                rsx_text_append(body, "        _pc = ");
                rsx_text_i32(body, pc);
                rsx_text_append(body, ";\n    }\n");
            }
            rsx_text_append(body, "    if (_pc == ");
            rsx_text_i32(body, pc);
            rsx_text_append(body, ") {\n");
            block_open = true;
        }

        char src[3][96];
        size_t src_len[3];
        const uint32_t srcs[3] = {vp_src0(in), vp_src1(in), vp_src2(in)};
        // All three sources are formatted, used or not. Their abs flags are d0 bits 21, 22 and 23.
        for (int k = 0; k < 3; ++k) {
            RsxText s;
            rsx_text_init(&s, src[k], sizeof src[k]);
            vp_format_source(&s, in, srcs[k], ((in.d0 >> (21 + k)) & 1) != 0);
            src_len[k] = s.len;
        }
        auto S = [&](int k) { return std::string_view(src[k], src_len[k]); };
        const VpCond cond = vp_condition(in);
        const bool saturate = ((in.d0 >> 26) & 1) != 0;
        const uint32_t out_index = (in.d3 >> 2) & 0x1F;
        // Both parts share one output index, and this bit gives the output to the vector part or,
        // when clear, to the scalar part. Index 31 means no output.
        const bool vec_writes_output = ((in.d0 >> 30) & 1) != 0;

        // Vector part.
        const uint32_t vop = vp_vec_op(in), vmask = vp_vec_mask(in);
        if (vmask != 0 && vop != 0) {
            bool have = true;
            // The whole result is held in _v before anything is written, so a destination may also
            // be a source, and the output, register and condition writes all get the same value.
            auto open = [&] { rsx_text_append(body, "    { float4 _v = (float4)("); };
            auto two = [&](const char *pre, int a, const char *mid, int b, const char *post) {
                open();
                rsx_text_append(body, pre);
                rsx_text_append(body, S(a));
                rsx_text_append(body, mid);
                rsx_text_append(body, S(b));
                rsx_text_append(body, post);
            };
            switch (vop) {
            case 1: open(); rsx_text_append(body, S(0)); break;
            case 2: two("vp_mul((", 0, "),(", 1, "))"); break;
            case 3: two("(", 0, ")+(", 2, ")"); break;
            case 4:
                two("vp_mul((", 0, "),(", 1, "))+(");
                rsx_text_append(body, S(2));
                rsx_text_char(body, ')');
                break;
            case 5: two("vp_dot3((", 0, "),(", 1, "))"); break;
            // Dot product of three components plus the w of source 1.
            case 6:
                two("(vp_dot3((", 0, "),(", 1, "))+(");
                rsx_text_append(body, S(1));
                rsx_text_append(body, ").w)");
                break;
            case 7: two("vp_dot4((", 0, "),(", 1, "))"); break;
            // Builds (1, a.y * b.y, a.z, b.w) from sources 0 and 1.
            case 8:
                two("float4(1,(", 0, ").y*(", 1, ").y,(");
                rsx_text_append(body, S(0));
                rsx_text_append(body, ").z,(");
                rsx_text_append(body, S(1));
                rsx_text_append(body, ").w)");
                break;
            case 9: two("min((", 0, "),(", 1, "))"); break;
            case 10: two("max((", 0, "),(", 1, "))"); break;
            // The cast turns each component's comparison into 1.0 or 0.0; the other comparison
            // opcodes do the same.
            case 11: two("(float4)((", 0, ")<(", 1, "))"); break;
            case 12: two("(float4)((", 0, ")>=(", 1, "))"); break;
            // Writes the integer address register directly, so it skips _v and the common writes
            // below.
            case 13: {
                char letters[4];
                const size_t n = vp_mask_letters(vmask, letters);
                rsx_text_append(body, "    { int4 _a = (int4)floor(");
                rsx_text_append(body, S(0));
                rsx_text_append(body, "); a");
                rsx_text_u32(body, (in.d0 >> 24) & 1);
                rsx_text_char(body, '.');
                rsx_text_append(body, letters, n);
                rsx_text_append(body, " = _a.");
                rsx_text_append(body, letters, n);
                rsx_text_append(body, "; }\n");
                have = false;
                break;
            }
            case 14: open(); rsx_text_append(body, "frac("); rsx_text_append(body, S(0)); rsx_text_char(body, ')'); break;
            case 15: open(); rsx_text_append(body, "floor("); rsx_text_append(body, S(0)); rsx_text_char(body, ')'); break;
            case 16: two("(float4)((", 0, ")==(", 1, "))"); break;
            case 17: open(); rsx_text_append(body, "(float4)0"); break;
            case 18: two("(float4)((", 0, ")>(", 1, "))"); break;
            case 19: two("(float4)((", 0, ")<=(", 1, "))"); break;
            case 20: two("(float4)((", 0, ")!=(", 1, "))"); break;
            case 21: open(); rsx_text_append(body, "float4(1,1,1,1)"); break;
            case 22: open(); rsx_text_append(body, "sign("); rsx_text_append(body, S(0)); rsx_text_char(body, ')'); break;
            case 25: {
                const uint32_t unit = (in.d2 >> 8) & 3;
                open();
                // rsx_vp_translate declares a texture and sampler only for units in vtex_mask. Any
                // other unit reads as zero, so the text never names something undeclared.
                if (vtex_mask & (1u << unit)) {
                    rsx_text_append(body, "rsx_vtex");
                    rsx_text_u32(body, unit);
                    rsx_text_append(body, ".SampleLevel(rsx_vsamp");
                    rsx_text_u32(body, unit);
                    rsx_text_append(body, ", (");
                    rsx_text_append(body, S(0));
                    rsx_text_append(body, ").xy, 0.0)");
                } else {
                    rsx_text_append(body, "float4(0,0,0,0)");
                }
                break;
            }
            default:
                rsx_text_append(body, "    /* TODO: unhandled VP vec op */\n");
                have = false;
                break;
            }
            if (have) {
                vp_open_statement(body, saturate);
                char dest[16];
                // The mask keeps the index inside the 16 declared outputs.
                if (vec_writes_output && out_index != 31)
                    vp_emit_write(body, dest, vp_dest_name(dest, "o", out_index & 15), vmask, cond);
                // The 6-bit value 0x3F means no register destination; otherwise the low five bits
                // select one of the 32 registers.
                if (((in.d0 >> 15) & 0x3F) != 0x3F)
                    vp_emit_write(body, dest, vp_dest_name(dest, "r", (in.d0 >> 15) & 0x1F), vmask, cond);
                // The condition register is updated only when both bits are set, and from the same
                // _v as the other destinations.
                if (((in.d0 >> 29) & 1) && ((in.d0 >> 14) & 1))
                    vp_emit_write(body, dest, vp_dest_name(dest, "cc", (in.d0 >> 25) & 1), vmask, cond);
                rsx_text_append(body, "    }\n");
            }
        }

        // Flow part: the statement ends the instruction's block, after the scalar part.
        const uint32_t sop = vp_sca_op(in);
        // Kept apart until the scalar part has been printed, since setting _pc has to be the last
        // statement of the block.
        char flow[192];
        RsxText f;
        rsx_text_init(&f, flow, sizeof flow);
        bool have_flow = false;
        if (vp_is_flow(sop)) {
            have_flow = true;
            const uint32_t target_slot = vp_target(in);
            rsx_text_append(body, "    /* FLOW ");
            rsx_text_append(body, kScaNames[sop]);
            rsx_text_append(body, " @");
            rsx_text_i32(body, pc);
            rsx_text_append(body, " -> ");
            rsx_text_u32(body, target_slot);
            rsx_text_append(body, " cond=");
            rsx_text_u32(body, cond.cond);
            rsx_text_append(body, " test=");
            rsx_text_i32(body, static_cast<int32_t>((in.d0 >> 13) & 1));
            rsx_text_append(body, " swz=");
            rsx_text_append(body, cond.swz, 4);
            rsx_text_append(body, " */\n");
            const int target = vp_rebase(target_slot, start_slot, positions);
            // -1 after the last position, so running past the end stops the loop.
            const int next = pc + 1 < positions ? pc + 1 : -1;
            switch (sop) {
            // Gives for example "_pc = (cc[0].x < 0.0) ? 3 : 2;", with positions counted from the
            // program's start.
            case 8: case 9:
                rsx_text_append(&f, "        _pc = ");
                vp_condition_text(&f, cond);
                rsx_text_append(&f, " ? ");
                rsx_text_i32(&f, target);
                rsx_text_append(&f, " : ");
                rsx_text_i32(&f, next);
                rsx_text_append(&f, ";\n");
                break;
            // A call saves the following position and jumps. The stack holds 8 entries; at full
            // depth the last entry is overwritten and _csp stays at 8, so the generated index
            // never leaves the array.
            case 10: case 11:
                rsx_text_append(&f, "        if (");
                vp_condition_text(&f, cond);
                rsx_text_append(&f, ") { _cs[min(_csp, 7)] = ");
                rsx_text_i32(&f, next);
                rsx_text_append(&f, "; _csp = min(_csp + 1, 8); _pc = ");
                rsx_text_i32(&f, target);
                rsx_text_append(&f, "; } else _pc = ");
                rsx_text_i32(&f, next);
                rsx_text_append(&f, ";\n");
                break;
            // A return with an empty stack ends the program.
            case 12:
                rsx_text_append(&f, "        if (");
                vp_condition_text(&f, cond);
                rsx_text_append(&f, ") { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = ");
                rsx_text_i32(&f, next);
                rsx_text_append(&f, ";\n");
                break;
            default:
                rsx_text_append(&f, "        _pc = ");
                rsx_text_i32(&f, next);
                rsx_text_append(&f, "; /* TODO: ");
                rsx_text_append(&f, kScaNames[sop]);
                rsx_text_append(&f, " not modelled */\n");
                break;
            }
        }

        // Scalar part.
        const uint32_t smask = vp_sca_mask(in);
        if (smask != 0 && sop != 0) {
            // Scalar opcodes read source 2 only. Most use its x, and the cast to float4 copies
            // that result to all four components.
            const std::string_view s2 = S(2);
            auto x = [&](const char *pre, const char *post) {
                rsx_text_append(body, "    { float4 _v = (float4)(");
                rsx_text_append(body, pre);
                rsx_text_append(body, s2);
                rsx_text_append(body, post);
            };
            bool have = true;
            switch (sop) {
            case 1: x("", ""); break;
            case 2: x("(1.0/(", ").x)"); break;
            case 3: x("clamp(1.0/(", ").x, 5.42101e-20, 1.884467e19)"); break;
            // The floor of 1e-10 keeps a zero operand from giving infinity; the logarithms below
            // use the same floor.
            case 4: x("rsqrt(max(abs((", ").x), 1e-10))"); break;
            case 5: case 14: x("exp2((", ").x)"); break;
            case 6: case 13: x("log2(max(abs((", ").x), 1e-10))"); break;
            // Gives (1, max(x, 0), y to the power w when x > 0 and otherwise 0, 1). For x 0.5, y
            // 0.5 and w 2 that is (1, 0.5, 0.25, 1).
            case 7:
                x("float4(1.0, max((", ").x, 0.0), ((");
                rsx_text_append(body, s2);
                rsx_text_append(body, ").x > 0.0) ? exp2(clamp((");
                rsx_text_append(body, s2);
                rsx_text_append(body, ").w, -127.996, 127.996) * log2(max((");
                rsx_text_append(body, s2);
                rsx_text_append(body, ").y, 1e-10))) : 0.0, 1.0)");
                break;
            case 15: x("sin((", ").x)"); break;
            case 16: x("cos((", ").x)"); break;
            default:
                rsx_text_append(body, "    /* TODO: VP flow-control op skipped */\n");
                have = false;
                break;
            }
            if (have) {
                vp_open_statement(body, saturate);
                char dest[16];
                // The complement of the vector part's test, so at most one part of an instruction
                // writes the output.
                if (!vec_writes_output && out_index != 31)
                    vp_emit_write(body, dest, vp_dest_name(dest, "o", out_index & 15), smask, cond);
                // The scalar part has its own register field in d3, with the same 0x3F for none.
                if (((in.d3 >> 7) & 0x3F) != 0x3F)
                    vp_emit_write(body, dest, vp_dest_name(dest, "r", (in.d3 >> 7) & 0x1F), smask, cond);
                rsx_text_append(body, "    }\n");
            }
        }

        // The flow text has already set _pc, so the block counts as closed and the next one adds
        // no fall-through assignment. The first pass marked the following instruction as a block
        // start.
        if (*pc_mode && have_flow) {
            rsx_text_append(body, flow, f.len);
            rsx_text_append(body, "    }\n");
            block_open = false;
        }
        if (vp_end(in)) break;
    }
    // The last block ended without a jump. Without this -1 the loop would run it again until its
    // iteration limit.
    if (*pc_mode && block_open) rsx_text_append(body, "        _pc = -1;\n    }\n");
    // A failed append drops all later ones and keeps the flag, so one test here covers the whole
    // body.
    return body->failed ? -1 : static_cast<int>(program);
}

// The field names a0 to a15 must match kVpInputsFull and the compact struct printed in
// rsx_vp_translate.
constexpr std::string_view kVpInputFull =
    "struct VSInput {\n"
    "    float4 a0:ATTR0;  float4 a1:ATTR1;  float4 a2:ATTR2;  float4 a3:ATTR3;\n"
    "    float4 a4:ATTR4;  float4 a5:ATTR5;  float4 a6:ATTR6;  float4 a7:ATTR7;\n"
    "    float4 a8:ATTR8;  float4 a9:ATTR9;  float4 a10:ATTR10; float4 a11:ATTR11;\n"
    "    float4 a12:ATTR12; float4 a13:ATTR13; float4 a14:ATTR14; float4 a15:ATTR15;\n"
    "};\n";

// The constant buffer order is a contract with the code that fills it: 512 vectors, then
// vp_posscale at byte 8192 and vp_posoffset at 8208. vp_mul1 returns 0 when either factor is 0,
// even if the other is infinite or NaN; the products and dot products in the body go through it.
constexpr std::string_view kVpCommon =
    "struct VSOutput {\n"
    "    float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1;\n"
    "    float4 fog:FOG;\n"
    "    float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
    "    float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7;\n"
    "    float4 t8:TEXCOORD8; float4 t9:TEXCOORD9;\n"
    "};\n"
    "cbuffer VPConst : register(b0) {\n"
    "    float4 vp_c[512];\n"
    "    float4 vp_posscale;\n"
    "    float4 vp_posoffset;\n"
    "};\n"
    "float vp_mul1(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n"
    "float4 vp_mul(float4 a, float4 b) { return float4(vp_mul1(a.x, b.x), vp_mul1(a.y, b.y), "
    "vp_mul1(a.z, b.z), vp_mul1(a.w, b.w)); }\n"
    "float vp_dot3(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z; }\n"
    "float vp_dot4(float4 a, float4 b) { float4 m = vp_mul(a, b); return m.x + m.y + m.z + m.w; }\n";

constexpr std::string_view kVpInputsFull =
    "    float4 v[16];\n"
    "    v[0]=input.a0;  v[1]=input.a1;  v[2]=input.a2;  v[3]=input.a3;\n"
    "    v[4]=input.a4;  v[5]=input.a5;  v[6]=input.a6;  v[7]=input.a7;\n"
    "    v[8]=input.a8;  v[9]=input.a9;  v[10]=input.a10; v[11]=input.a11;\n"
    "    v[12]=input.a12; v[13]=input.a13; v[14]=input.a14; v[15]=input.a15;\n";

// Every register has a value before the body runs: temporaries, address and condition registers 0,
// outputs (0, 0, 0, 1), so an output the program never writes still has a w of 1.
constexpr std::string_view kVpRegisters =
    "    float4 r[32]; float4 o[16];\n"
    "    [unroll] for (int _i=0;_i<32;_i++) r[_i]=(float4)0;\n"
    "    [unroll] for (int _j=0;_j<16;_j++) o[_j]=float4(0,0,0,1);\n"
    "    int4 a0 = (int4)0; int4 a1 = (int4)0;\n"
    "    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n";

// The offset is multiplied by w so that it survives the perspective divide: x 2, w 2, scale 1 and
// offset 0.5 give 3, which divides to 1.5. Of the outputs, 7 to 15 feed t0 to t8 and 6 feeds t9,
// while 3 and 4 are not passed on.
constexpr std::string_view kVpTail =
    "    VSOutput Out;\n"
    "    float4 _p = o[0];\n"
    "    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);\n"
    "    Out.col0 = o[1]; Out.col1 = o[2]; Out.fog = o[5].xxxx;\n"
    "    Out.t0=o[7];  Out.t1=o[8];  Out.t2=o[9];  Out.t3=o[10];\n"
    "    Out.t4=o[11]; Out.t5=o[12]; Out.t6=o[13]; Out.t7=o[14];\n"
    "    Out.t8=o[15]; Out.t9=o[6];\n"
    "    return Out;\n"
    "}\n";

}  // namespace

// Returns 0 when no whole instruction has the end bit; trailing bytes short of 16 are ignored. The
// translator does not insist on an end bit.
int rsx_vp_instruction_count(const void *ucode, size_t length) {
    if (ucode == nullptr) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(ucode);
    const size_t n = length / 16;
    for (size_t i = 0; i < n; ++i)
        if (vp_end(vp_read(p, i))) return static_cast<int>(i + 1);
    return 0;
}

// Collects the attributes read, as bit i for input i, and returns the instruction count. On a null
// pointer or a missing end bit it returns -1 with all 16 inputs set and supported cleared.
int rsx_vp_scan_inputs(const void *ucode, size_t length, RsxVpInputScan *scan) {
    if (scan == nullptr) return -1;
    scan->input_mask = 0;
    scan->supported = 1;
    if (ucode != nullptr) {
        const uint8_t *p = static_cast<const uint8_t *>(ucode);
        const size_t n = length / 16;
        for (size_t i = 0; i < n; ++i) {
            const VpInsn in = vp_read(p, i);
            const uint32_t input = (in.d1 >> 8) & 0xF;
            const uint32_t vop = vp_vec_op(in), sop = vp_sca_op(in);
            // The same tests as in the translator: a part with an empty mask or opcode 0 prints
            // nothing, so its sources must not count.
            if (vp_vec_mask(in) != 0 && vop != 0) {
                const int sources = vp_vec_sources(vop);
                if (sources < 0) {
                    scan->supported = 0;
                } else {
                    if (sources & 1) vp_scan_source(vp_src0(in), input, &scan->input_mask);
                    if (sources & 2) vp_scan_source(vp_src1(in), input, &scan->input_mask);
                    if (sources & 4) vp_scan_source(vp_src2(in), input, &scan->input_mask);
                }
            }
            if (vp_sca_mask(in) != 0 && sop != 0) {
                // These are the scalar opcodes the translator can print, and each reads source 2.
                // Any other makes the program unsupported.
                if ((sop >= 1 && sop <= 7) || (sop >= 13 && sop <= 16))
                    vp_scan_source(vp_src2(in), input, &scan->input_mask);
                else
                    scan->supported = 0;
            }
            if (vp_end(in)) {
                // With an unknown opcode the mask cannot be relied on, so every input is reported.
                if (!scan->supported) scan->input_mask = 0xFFFF;
                return static_cast<int>(i + 1);
            }
        }
    }
    scan->input_mask = 0xFFFF;
    scan->supported = 0;
    return -1;
}

// Returns the number of instructions translated, or -1. A null pointer or a buffer under 256 bytes
// is refused with out untouched; when the text does not fit, out is left as an empty string and
// never as a cut-off shader.
int rsx_vp_translate(const void *ucode, size_t length, uint32_t start_slot, uint32_t vtex_mask,
                     int compact, uint32_t input_mask, char *out, size_t out_size) {
    if (ucode == nullptr || out == nullptr || out_size < 256) return -1;
    VpStorage *st = vp_storage();
    RsxText body;
    rsx_text_init(&body, st->body, sizeof st->body);
    bool pc_mode = false;
    // Comes before any text goes to out, because pc_mode decides what surrounds the body.
    const int count = vp_translate_body(static_cast<const uint8_t *>(ucode), length / 16, start_slot,
                                        vtex_mask, st, &body, &pc_mode);
    if (count < 0) {
        out[0] = '\0';
        return -1;
    }

    RsxText t;
    rsx_text_init(&t, out, out_size);
    const uint32_t mask = input_mask & 0xFFFF;
    if (!compact) {
        rsx_text_append(&t, kVpInputFull);
    } else {
        rsx_text_append(&t, "struct VSInput {\n");
        // With no attribute to declare the struct would be empty; the vertex id gives it one
        // member.
        if (mask == 0) rsx_text_append(&t, "    uint vertex_id:SV_VertexID;\n");
        for (uint32_t i = 0; i < 16; ++i) {
            if (!(mask & (1u << i))) continue;
            rsx_text_append(&t, "    float4 a");
            rsx_text_u32(&t, i);
            rsx_text_append(&t, ":ATTR");
            rsx_text_u32(&t, i);
            rsx_text_append(&t, ";\n");
        }
        rsx_text_append(&t, "};\n");
    }
    rsx_text_append(&t, kVpCommon);
    // Textures take registers t16 to t19 and samplers s0 to s3, which the host must bind to match.
    for (uint32_t u = 0; u < 4; ++u) {
        if (!(vtex_mask & (1u << u))) continue;
        rsx_text_append(&t, "Texture2D rsx_vtex");
        rsx_text_u32(&t, u);
        rsx_text_append(&t, " : register(t");
        rsx_text_u32(&t, 16 + u);
        rsx_text_append(&t, ");\nSamplerState rsx_vsamp");
        rsx_text_u32(&t, u);
        rsx_text_append(&t, " : register(s");
        rsx_text_u32(&t, u);
        rsx_text_append(&t, ");\n");
    }
    rsx_text_append(&t, "VSOutput main(VSInput input) {\n");
    if (!compact) {
        rsx_text_append(&t, kVpInputsFull);
    } else {
        // Inputs left out of the struct read as (0, 0, 0, 1), so a body that names one still
        // compiles.
        rsx_text_append(&t, "    float4 v[16];\n    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n");
        for (uint32_t i = 0; i < 16; ++i) {
            if (!(mask & (1u << i))) continue;
            rsx_text_append(&t, "    v[");
            rsx_text_u32(&t, i);
            rsx_text_append(&t, "]=input.a");
            rsx_text_u32(&t, i);
            rsx_text_append(&t, ";\n");
        }
    }
    rsx_text_append(&t, kVpRegisters);
    // The generated loop runs until _pc is negative. The limit of 16384 passes ends it even if the
    // guest program would loop for ever.
    if (pc_mode)
        rsx_text_append(&t, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                            "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n");
    rsx_text_append(&t, body.buf, body.len);
    if (pc_mode) rsx_text_append(&t, "    }\n");
    rsx_text_append(&t, kVpTail);
    if (t.failed) {
        out[0] = '\0';
        return -1;
    }
    return count;
}

// Full input struct and no vertex textures: a texture fetch in the program is printed as zero.
int rsx_vp_to_hlsl(const void *ucode, size_t length, uint32_t start_slot, char *out, size_t out_size) {
    return rsx_vp_translate(ucode, length, start_slot, 0, 0, 0xFFFF, out, out_size);
}

int rsx_vp_to_hlsl_compact(const void *ucode, size_t length, uint32_t start_slot, uint32_t vtex_mask,
                           uint32_t allowed_mask, char *out, size_t out_size) {
    // Starts from all 16 inputs and narrows only when the scan succeeded and each attribute it
    // found is in allowed_mask. A scan of 0x0105 with 0x010F allowed gives 0x0105; with 0x0100
    // allowed it stays 0xFFFF. A failed scan does not stop the translation.
    RsxVpInputScan scan{0, 1};
    uint32_t mask = 0xFFFF;
    if (rsx_vp_scan_inputs(ucode, length, &scan) >= 0 && scan.supported &&
        (scan.input_mask & ~allowed_mask) == 0 && scan.input_mask <= 0xFFFF)
        mask = scan.input_mask;
    return rsx_vp_translate(ucode, length, start_slot, vtex_mask, 1, mask, out, out_size);
}
