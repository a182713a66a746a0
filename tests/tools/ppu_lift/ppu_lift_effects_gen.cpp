// Writes a translation unit with one row per operation the decoder can emit: what the decoder says
// it reads and writes (its slots and where it runs) and the operation itself, called as the emitter
// spells it. ppu_lift_effects_test runs each row and checks the claims against what the operation
// does. ppu_lift_effects_gen <out.cpp>
#include "tools/ppu-lift/ppu_lift.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string slots_text(const LiftSlots &s) {
    std::string t;
    for (size_t i = 0; i < LIFT_SLOTS; i++) t += s.test(i) ? '1' : '0';
    return t;
}

// An A-form floating-point instruction (opcode 59 single, 63 double).
uint32_t a_form(uint32_t opcd, uint32_t xo, uint32_t d, uint32_t a, uint32_t b, uint32_t c) {
    return opcd << 26 | d << 21 | a << 16 | b << 11 | c << 6 | xo << 1;
}

struct FpRun {
    const char *what;
    std::vector<uint32_t> words;
};

// The runs of arithmetic the emitter tests for NaNs once, as rows of ppu_lift_effects_test.
bool fp_run_rows(std::string *text) {
    const FpRun runs[] = {
        {"the accumulation of a dot product",  // fmul f11,f11,f9; fmul f12,f12,f10; fadd f0,f0,f11; fadd f0,f0,f12
         {0xFD6B0272u, 0xFD8C02B2u, 0xFC00582Au, 0xFC00602Au}},
        {"every form once, each reading what the one before wrote",
         {a_form(63, 21, 1, 2, 3, 0), a_form(63, 20, 4, 1, 5, 0), a_form(63, 25, 6, 4, 0, 1),
          a_form(63, 18, 7, 6, 2, 0), a_form(59, 21, 8, 7, 3, 0), a_form(59, 20, 9, 8, 1, 0),
          a_form(59, 25, 10, 9, 0, 4), a_form(59, 18, 11, 10, 5, 0), a_form(63, 29, 12, 11, 3, 2),
          a_form(63, 28, 13, 12, 4, 3), a_form(63, 31, 14, 13, 5, 4), a_form(63, 30, 15, 14, 6, 5),
          a_form(59, 29, 16, 15, 7, 6), a_form(59, 28, 17, 16, 8, 7), a_form(59, 31, 18, 17, 9, 8),
          a_form(59, 30, 19, 18, 10, 9)}},
        {"results overwritten inside the run",  // fmul f1,f2,f3; fadd f4,f1,f5; fsub f4,f6,f7; fdiv f1,f8,f9
         {a_form(63, 25, 1, 2, 0, 3), a_form(63, 21, 4, 1, 5, 0), a_form(63, 20, 4, 6, 7, 0),
          a_form(63, 18, 1, 8, 9, 0)}},
        {"registers that are operand and target at once",  // fadd f1,f1,f1; fmul f2,f1,f2; fmadds f1,f2,f1,f1
         {a_form(63, 21, 1, 1, 1, 0), a_form(63, 25, 2, 1, 0, 2), a_form(59, 29, 1, 2, 1, 1)}},
        // A compiler that packs two independent single results into one vector may drop their
        // rounding to single (GCC 12's straight-line vectoriser does): pairs side by side.
        {"independent single results side by side",  // fmuls f1,f2,f3; fmuls f4,f5,f6; fadds; fadds; fused pairs
         {a_form(59, 25, 1, 2, 0, 3), a_form(59, 25, 4, 5, 0, 6), a_form(59, 21, 7, 8, 9, 0),
          a_form(59, 21, 10, 11, 12, 0), a_form(59, 29, 13, 14, 15, 16), a_form(59, 29, 17, 18, 19, 20),
          a_form(59, 31, 21, 22, 23, 24), a_form(59, 31, 25, 26, 27, 28), a_form(59, 18, 29, 30, 31, 0),
          a_form(59, 18, 30, 31, 2, 0)}},
    };
    *text += "\nextern const LiftFpRunRow lift_fp_run_rows[] = {\n";
    for (const FpRun &run : runs) {
        std::vector<LiftInsn> insns(run.words.size());
        std::string one_by_one;
        for (size_t k = 0; k < run.words.size(); k++) {
            std::string why;
            if (!lift_decode(run.words[k], 0x10000 + 4 * static_cast<uint32_t>(k), &insns[k], &why) ||
                !lift_fp_run_member(&insns[k])) {
                std::fprintf(stderr, "ppu_lift_effects_gen: 0x%08X is no arithmetic of a run (%s)\n", run.words[k],
                             why.c_str());
                return false;
            }
            one_by_one += " " + lift_op_call(&insns[k]) + ";";
        }
        // The run keeps its lines: they end in comments.
        *text += std::string("    {\"") + run.what + "\",\n     [](PpuContext *ctx) {\n        PpuContext r = *ctx;\n" +
                 lift_fp_run_statements(insns.data(), insns.size(), "        ") +
                 "        *ctx = r;\n     },\n     [](PpuContext *ctx) {" + one_by_one + " }},\n";
    }
    *text += "};\nextern const size_t lift_fp_run_row_count = " + std::to_string(std::size(runs)) + ";\n";
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ppu_lift_effects_gen <out.cpp>\n");
        return 2;
    }
    std::vector<uint32_t> words = lift_decoder_samples();
    // The special registers one by one (the samples name LR only), and the branch conditions that
    // decrement CTR, test it, or ignore the CR bit.
    const uint32_t more[] = {
        0x7C6102A6u, 0x7C6902A6u, 0x7C6042A6u, 0x7C6C42A6u, 0x7C6D42A6u,  // mfxer mfctr mfvrsave, TB
        0x7C6103A6u, 0x7C6903A6u, 0x7C6043A6u,                            // mtxer mtctr mtvrsave
        0x7C6D42E6u,                                                      // mftbu
        0x42000008u, 0x42400008u, 0x41000008u, 0x40420008u, 0x40820008u, 0x42800008u,  // bc
        0x4E000020u, 0x4D820020u, 0x4E800020u,                            // bdnzlr beqlr blr
        0x4C820420u, 0x4E800420u,                                         // bnectr bctr
    };
    words.insert(words.end(), std::begin(more), std::end(more));

    std::string text =
        "// Generated by ppu_lift_effects_gen: every operation the lifter can emit, with the registers\n"
        "// the decoder says it reads and writes.\n"
        "#include \"runtime/ppu/ppu_ops.h\"\n"
        "#include \"tests/tools/ppu_lift/ppu_lift_effects.h\"\n\n"
        "extern const LiftEffectsRow lift_effects_rows[] = {\n";
    size_t count = 0;
    for (uint32_t word : words) {
        LiftInsn insn;
        std::string why;
        if (!lift_decode(word, 0x10000, &insn, &why)) {
            std::fprintf(stderr, "ppu_lift_effects_gen: 0x%08X does not decode (%s)\n", word, why.c_str());
            return 1;
        }
        std::string body;
        switch (insn.flow) {
        case LIFT_FLOW_NONE: body = lift_op_call(&insn) + "; return false;"; break;
        case LIFT_FLOW_TRAP: body = "return " + lift_op_call(&insn) + ";"; break;
        case LIFT_FLOW_BC:
        case LIFT_FLOW_BCLR:
            body = "return ppu_op_bc_test(ctx, " + std::to_string(insn.bo) + ", " + std::to_string(insn.bi) + ");";
            break;
        case LIFT_FLOW_BCCTR:
            body = "return ppu_op_bcctr_test(ctx, " + std::to_string(insn.bo) + ", " + std::to_string(insn.bi) + ");";
            break;
        default: continue;  // b and sc have no operation of their own
        }
        const char *n = insn.name;
        // A conditional store runs with the reservation of a load-reserve of the same address, so
        // that it stores.
        if (std::strncmp(n, "stwcx", 5) == 0 || std::strncmp(n, "stdcx", 5) == 0)
            body = std::string("PpuContext t = *ctx; ppu_op_") + (n[2] == 'w' ? "lwarx" : "ldarx") + "(&t, 0, " +
                   std::to_string(insn.ops[1]) + ", " + std::to_string(insn.ops[2]) +
                   "); ctx->larx_addr = t.larx_addr; ctx->larx_size = t.larx_size; ctx->larx_value = "
                   "t.larx_value; " + body;
        bool memory = n[0] == 'l' || std::strncmp(n, "st", 2) == 0 || std::strcmp(n, "dcbz") == 0;
        bool timed = std::strcmp(n, "mftb") == 0 ||
                     (std::strcmp(n, "mfspr") == 0 && (insn.ops[1] == 268 || insn.ops[1] == 269));
        // The same on the locals, as lifted code runs it.
        std::string emitted = "nullptr";
        if (insn.access == LIFT_ACCESS_LOCAL && insn.flow != LIFT_FLOW_TRAP) {
            LiftSlots all;
            for (size_t f = 0; f < 8; f++) all.set(LIFT_SLOT_CR + f);
            std::string take, op;
            for (size_t f = 0; f < 8; f++)
                take += "crf[" + std::to_string(f) + "] = r.cr >> " + std::to_string(28 - 4 * f) + " & 0xFu; ";
            if (insn.flow == LIFT_FLOW_NONE) {
                op = lift_local_statements(&insn, " ") + " bool t = false;";
            } else {
                const char *test = insn.flow == LIFT_FLOW_BCCTR ? "ppu_op_bcctr_test" : "ppu_op_bc_test";
                op = lift_branch_cr(&insn, " ") + " bool t = " + test + "(&r, " + std::to_string(insn.bo) + ", " +
                     std::to_string(insn.bi) + ");";
            }
            for (char &c : op)
                if (c == '\n') c = ' ';
            emitted = "[](PpuContext *ctx) -> bool { PpuContext r = *ctx; uint32_t crf[8]; " + take + op +
                      " r.cr = " + lift_cr_compose(all) + "; *ctx = r; return t; }";
        }
        char head[160];
        std::snprintf(head, sizeof head, "    {\"%s\", 0x%08Xu, %d, \"", n, word, static_cast<int>(insn.access));
        text += head + slots_text(insn.reads) + "\", \"" + slots_text(insn.writes) + "\", " +
                (memory ? "true" : "false") + ", " + (timed ? "true" : "false") +
                ", [](PpuContext *ctx) -> bool { " + body + " }, " + emitted + "},\n";
        count++;
    }
    text += "};\nextern const size_t lift_effects_row_count = " + std::to_string(count) + ";\n";
    if (!fp_run_rows(&text)) return 1;
    std::FILE *fp = std::fopen(argv[1], "wb");
    if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size() || std::fclose(fp) != 0) {
        std::fprintf(stderr, "ppu_lift_effects_gen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
