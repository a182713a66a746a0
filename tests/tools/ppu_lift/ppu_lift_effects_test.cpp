// The decoder's claims about what each operation reads and writes, checked against the operations:
// lifted code keeps the registers in host locals and writes back only what an instruction may have
// changed, so a write the decoder does not name would be lost at the next call, and a read it does
// not name would see a stale register in an operation that runs on the context.
//
// Each row runs on random register files, twice: once as drawn, once with every register the row is
// not said to read drawn anew. It may change only the registers it is said to write, and those (and
// guest memory, and a test's outcome) must come out the same both times. Operations said to run on
// the locals must also leave the rest of the context (vector registers, VSCR, the reservation)
// alone and must not depend on it.
#include "tests/tools/ppu_lift/ppu_lift_effects.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_ops.h"
#include "tools/ppu-lift/ppu_lift.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

bool is_cr_field(size_t s) {
    return s >= LIFT_SLOT_CR && s < LIFT_SLOT_CR + 8;
}

unsigned cr_shift(size_t s) {
    return static_cast<unsigned>(28 - 4 * (s - LIFT_SLOT_CR));
}

uint64_t slot_get(const PpuContext &c, size_t s) {
    if (s < 32) return c.gpr[s];
    if (s < 64) return c.fpr[s - 32];
    if (is_cr_field(s)) return (c.cr >> cr_shift(s)) & 0xFu;
    switch (s) {
    case LIFT_SLOT_XER: return c.xer;
    case LIFT_SLOT_LR: return c.lr;
    case LIFT_SLOT_CTR: return c.ctr;
    default: return c.fpscr;
    }
}

void slot_put(PpuContext *c, size_t s, uint64_t v) {
    if (s < 32) {
        c->gpr[s] = v;
    } else if (s < 64) {
        c->fpr[s - 32] = v;
    } else if (is_cr_field(s)) {
        c->cr = (c->cr & ~(0xFu << cr_shift(s))) | (static_cast<uint32_t>(v) & 0xFu) << cr_shift(s);
    } else {
        switch (s) {
        case LIFT_SLOT_XER: c->xer = static_cast<uint32_t>(v); break;
        case LIFT_SLOT_LR: c->lr = v; break;
        case LIFT_SLOT_CTR: c->ctr = v; break;
        default: c->fpscr = static_cast<uint32_t>(v); break;
        }
    }
}

std::string slot_name(size_t s) {
    if (s < 32) return "r" + std::to_string(s);
    if (s < 64) return "f" + std::to_string(s - 32);
    if (is_cr_field(s)) return "cr" + std::to_string(s - LIFT_SLOT_CR);
    const char *names[] = {"xer", "lr", "ctr", "fpscr"};
    return names[s - LIFT_SLOT_XER];
}

// Register values that reach the interesting cases: carries, signed overflow, zero and all ones,
// NaNs, infinities and denormals, CTR about to reach zero. Operands of loads and stores are
// addresses inside the scratch windows below.
uint64_t draw(std::mt19937_64 &g, size_t s, bool memory) {
    uint64_t x = g();
    if (s < 32) {
        if (memory) return 0x100000u + (x & 0x7F0u);
        switch (x % 7) {
        case 0: return g();
        case 1: return g() & 0xFF;
        case 2: return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(g())));
        case 3: return 0x8000000000000000ull >> (g() % 2 ? 0 : 32);
        case 4: return 0;
        case 5: return ~0ull - (g() & 3);
        default: return 0x7FFFFFFFFFFFFFFFull >> (g() % 2 ? 0 : 32);
        }
    }
    if (s < 64) {
        double d;
        switch (x % 8) {
        case 0: return g();
        case 1: return 0x7FF0000000000001ull | (g() & 0x800FFFFFFFFFFFFFull);  // NaN (often signalling)
        case 2: return (g() & 0x8000000000000000ull) | 0x7FF0000000000000ull;  // infinity
        case 3: return g() & 0x800FFFFFFFFFFFFFull;                            // denormal or zero
        case 4: d = static_cast<double>(static_cast<int32_t>(g())); break;
        case 5: d = static_cast<double>(static_cast<float>(static_cast<int64_t>(g()) * 0x1p-40)); break;
        default: d = static_cast<double>(static_cast<int64_t>(g())) * 0x1p-50; break;
        }
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    }
    switch (s) {
    case LIFT_SLOT_XER: return x & (PPU_XER_SO | PPU_XER_OV | PPU_XER_CA | 0x7Fu);
    case LIFT_SLOT_CTR: return x % 3 == 0 ? g() % 3 : g();
    case LIFT_SLOT_LR: return memory ? 0x100000u + (x & 0x7F0u) : g();
    default: return static_cast<uint32_t>(g());
    }
}

// The context outside the slots: what operations on the locals must neither touch nor read.
void draw_rest(std::mt19937_64 &g, PpuContext *c) {
    for (auto &v : c->vr)
        for (auto &b : v) b = static_cast<uint8_t>(g());
    c->vscr = static_cast<uint32_t>(g()) & (PPU_VSCR_NJ | PPU_VSCR_SAT);
    c->vrsave = static_cast<uint32_t>(g());
    c->tid = g();
    c->cia = g();
}

bool same_rest(const PpuContext &a, const PpuContext &b) {
    return std::memcmp(a.vr, b.vr, sizeof a.vr) == 0 && a.vscr == b.vscr && a.vrsave == b.vrsave &&
           a.tid == b.tid && a.cia == b.cia && a.reservation == b.reservation && a.larx_addr == b.larx_addr &&
           a.larx_size == b.larx_size && a.larx_value == b.larx_value;
}

// A register file drawn at random, with no load reservation.
PpuContext draw_context(std::mt19937_64 &g, bool memory) {
    PpuContext a{};
    a.reservation = PPU_NO_RESERVATION;
    draw_rest(g, &a);
    for (size_t s = 0; s < LIFT_SLOTS; s++) slot_put(&a, s, draw(g, s, memory));
    return a;
}

// Guest memory the memory rows may touch, reset to the same pattern before every run.
struct Window {
    uint32_t base, size;
};
constexpr Window WINDOWS[] = {{0xF0000u, 0x20000u}, {0x1F8000u, 0x10000u}};

void reset_memory() {
    for (const Window &w : WINDOWS)
        for (uint32_t a = w.base; a < w.base + w.size; a++)
            vm_base[a] = static_cast<uint8_t>((a * 0x9E3779B1u) >> 24);
}

std::vector<uint8_t> memory_image() {
    std::vector<uint8_t> m;
    for (const Window &w : WINDOWS) m.insert(m.end(), vm_base + w.base, vm_base + w.base + w.size);
    return m;
}

struct Outcome {
    PpuContext after;
    bool outcome;
    std::vector<uint8_t> memory;
};

Outcome run_row(const LiftEffectsRow &row, const PpuContext &before) {
    Outcome r;
    if (row.memory) reset_memory();
    r.after = before;
    r.outcome = row.run(&r.after);
    if (row.memory) r.memory = memory_image();
    return r;
}

TEST(PpuLiftEffects, EveryOperationTouchesWhatTheDecoderSays) {
    ASSERT_TRUE(vm_reserve());
    ASSERT_GT(lift_effects_row_count, 0u);
    std::mt19937_64 g(20240611);
    for (size_t k = 0; k < lift_effects_row_count; k++) {
        const LiftEffectsRow &row = lift_effects_rows[k];
        LiftSlots reads, writes;
        for (size_t s = 0; s < LIFT_SLOTS; s++) {
            reads[s] = row.reads[s] == '1';
            writes[s] = row.writes[s] == '1';
        }
        bool local = row.access == LIFT_ACCESS_LOCAL;
        char what[64];
        std::snprintf(what, sizeof what, "%s (0x%08X)", row.name, row.word);
        for (int trial = 0; trial < 12; trial++) {
            PpuContext a = draw_context(g, row.memory);
            Outcome ra = run_row(row, a);
            for (size_t s = 0; s < LIFT_SLOTS; s++) {
                if (!writes[s]) {
                    EXPECT_EQ(slot_get(ra.after, s), slot_get(a, s)) << what << " writes " << slot_name(s);
                }
            }
            if (local) {
                EXPECT_TRUE(same_rest(ra.after, a)) << what << " changes the context outside the slots";
            }

            PpuContext b = a;
            for (size_t s = 0; s < LIFT_SLOTS; s++)
                if (!reads[s]) slot_put(&b, s, draw(g, s, row.memory));
            if (local) draw_rest(g, &b);
            Outcome rb = run_row(row, b);
            EXPECT_EQ(ra.outcome, rb.outcome) << what << " depends on a register it is not said to read";
            EXPECT_TRUE(ra.memory == rb.memory) << what << " stores what depends on a register it is not said to read";
            if (row.timed) continue;
            for (size_t s = 0; s < LIFT_SLOTS; s++) {
                if (writes[s]) {
                    EXPECT_EQ(slot_get(ra.after, s), slot_get(rb.after, s))
                        << what << ": " << slot_name(s) << " depends on a register it is not said to read"
                        << " (or is written only in part without being read)";
                }
            }
            if (::testing::Test::HasFailure()) return;  // one row's report is enough
        }
    }
}

// Lifted code keeps the CR fields in locals of their own and composes the word around each operation
// that reads or writes it: on the locals every operation must do exactly what it does on the
// context, registers, outcome and memory alike.
TEST(PpuLiftEffects, EveryOperationOnTheLocalsDoesWhatItDoesOnTheContext) {
    ASSERT_TRUE(vm_reserve());
    std::mt19937_64 g(20251219);
    size_t checked = 0;
    for (size_t k = 0; k < lift_effects_row_count; k++) {
        const LiftEffectsRow &row = lift_effects_rows[k];
        if (row.run_emitted == nullptr || row.timed) continue;
        checked++;
        char what[64];
        std::snprintf(what, sizeof what, "%s (0x%08X)", row.name, row.word);
        for (int trial = 0; trial < 12; trial++) {
            PpuContext a = draw_context(g, row.memory);
            Outcome on_context = run_row(row, a);
            if (row.memory) reset_memory();
            PpuContext b = a;
            bool outcome = row.run_emitted(&b);
            EXPECT_EQ(outcome, on_context.outcome) << what;
            if (row.memory) {
                EXPECT_TRUE(memory_image() == on_context.memory) << what << " stores something else on the locals";
            }
            for (size_t s = 0; s < LIFT_SLOTS; s++) {
                EXPECT_EQ(slot_get(b, s), slot_get(on_context.after, s)) << what << ": " << slot_name(s);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
    EXPECT_GT(checked, 0u);
}

// A run of arithmetic computes the host's results and tests the registers it wrote for a NaN once:
// whatever the operands (NaNs quiet and signalling, infinities that make invalid operations,
// denormals, results that overflow), the registers must come out as the instructions one by one
// make them. Both ways through the run must be taken: runs that end with no NaN, and runs that
// meet one and start again.
TEST(PpuLiftEffects, ArithmeticRunsTestedOnceDoWhatTheirInstructionsDo) {
    ASSERT_GT(lift_fp_run_row_count, 0u);
    std::mt19937_64 g(20261220);
    for (size_t k = 0; k < lift_fp_run_row_count; k++) {
        const LiftFpRunRow &row = lift_fp_run_rows[k];
        int clean = 0, met_nan = 0;
        for (int trial = 0; trial < 4000; trial++) {
            PpuContext a = draw_context(g, false);
            // Every fourth run on finite operands only, so that most of those end with no NaN; every
            // fourth on the operands of invalid operations (0 * inf, 0 / 0, inf - inf) and NaNs.
            static const uint64_t SPECIAL[] = {0, PPU_FP_SIGN, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                               0x3FF0000000000000ull, 0x7FF8000000000123ull, 0xFFF4000000000001ull,
                                               0x0000000000000001ull, 0x7FEFFFFFFFFFFFFFull};
            if (trial % 4 == 0)
                for (uint64_t &f : a.fpr) {
                    double d = static_cast<double>(static_cast<int32_t>(g())) * 0x1p-16;
                    std::memcpy(&f, &d, 8);
                }
            if (trial % 4 == 1)
                for (uint64_t &f : a.fpr) f = SPECIAL[g() % std::size(SPECIAL)];
            PpuContext exact = a, emitted = a;
            row.one_by_one(&exact);
            row.emitted(&emitted);
            // A register the run changed holds a NaN: the run had to start again.
            bool nan = false;
            for (size_t s = 0; s < LIFT_SLOTS; s++) {
                EXPECT_EQ(slot_get(emitted, s), slot_get(exact, s)) << row.what << ": " << slot_name(s);
                if (s >= 32 && s < 64 && slot_get(exact, s) != slot_get(a, s)) nan = nan || ppu_fp_is_nan(slot_get(exact, s));
            }
            EXPECT_TRUE(same_rest(emitted, exact)) << row.what;
            if (::testing::Test::HasFailure()) return;
            (nan ? met_nan : clean)++;
        }
        EXPECT_GT(clean, 0) << row.what;
        EXPECT_GT(met_nan, 0) << row.what;
    }
}

}  // namespace
