// The dispatcher: resolves `pc` to the lifted piece the context should run there (overlays and code
// streamed into the local store included), emulates the SPURS kernel entries policy modules call,
// ends jobs that return to their job manager, synthesises stops, and runs short unlifted stretches in
// its microstep executor or hands them to the interpreter. Also the overlay bookkeeping of DMA into
// the local store and the bridge to the interpreter.
//
// spu_dispatch has the shape of a lifted piece: generated code stores it in the pending slot or calls
// it. It touches only its context and its thread's state.

#include "runtime/spu/spu_runtime.h"

#include "platform/platform_file.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_interp.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Finds host code for a branch target and, when there is none, works down a fixed ladder: a stop
// word, runtime-loaded code, job modules, a return to address 0, then microstep(), whose failure
// halts the SPU. Control passes on through pc and the pending-call slot, or by calling the piece
// found directly. spu_overlay_stream() feeds this from the DMA side by setting the code spans and
// overlay image that are consulted before the base image. The static record here is shared between
// host threads and holds cached switches and diagnostics; its counters cap the reports, and
// s_report_lock guards the two address lists.
struct DispatchState {
    std::atomic<int> interp_unlifted{-1};
    std::atomic<int> cri_chain{-1};
    std::atomic<int> ibcov{-1};
    std::atomic<int> polltrace{-1};
    std::atomic<int> poltrace{-1};
    std::atomic<int> dump_ovl{-1};
    std::atomic<int> irqtrace{-1};
    std::atomic<uint32_t> unlifted_reported_count{0};
    uint32_t unlifted_reported[16];
    std::atomic<uint32_t> unresolved_reports[64];
    std::atomic<uint32_t> dspdesc_done{0};
    std::atomic<uint32_t> miss_dumps{0};
    std::atomic<uint32_t> stop_reports{0};
    std::atomic<uint32_t> interp_reports{0};
    std::atomic<uint32_t> runaway_reports{0};
    std::atomic<uint32_t> handoff_reports{0};
    std::atomic<uint32_t> job_return_reports{0};
    std::atomic<uint32_t> job_ls0_reports{0};
    std::atomic<uint32_t> wws_ret_reports{0};
    std::atomic<uint32_t> wws_res_reports{0};
    std::atomic<uint32_t> jobres_reports{0};
    std::atomic<uint32_t> jobentry_reports{0};
    std::atomic<uint32_t> ovl_reports{0};
    std::atomic<uint32_t> cri_reports{0};
    std::atomic<uint32_t> poltrace_reports{0};
    std::atomic<uint64_t> ibcov_hits{0};
    std::atomic<uint64_t> ibcov_pages{0};
    std::atomic<uint64_t> poll_count{0};
    std::atomic<uint64_t> poll_run{0};
    std::atomic<uint32_t> poll_target{0};
    uint32_t dumped_sources[256];
    std::atomic<uint32_t> dumped_count{0};
};

DispatchState s_dsp;
std::mutex s_report_lock;  // the lists of reported addresses and dumped overlays

uint32_t lsw(const SpuContext *ctx, uint32_t a) {
    return spu_ls_word(ctx, a);
}

// A word at a byte address that need not be aligned (pc <= 0x3FFFC).
uint32_t ls_word_at(const SpuContext *ctx, uint32_t a) {
    // Assembled byte by byte because pc is masked with SPU_LS_MASK, which keeps the low two bits,
    // while spu_ls_word() would round the address down. At the highest allowed address, 0x3FFFC,
    // the last byte read is 0x3FFFF, the end of the store.
    const uint8_t *p = ctx->ls + a;
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

inline uint32_t r0w(const SpuContext *ctx) {
    return ctx->regs[0]._u32[0];
}

// The environment is read once and the answer cached; -1 stands for unread. Unset or "0" means
// off, and other values mean on. Threads that race here compute the same answer, so relaxed order
// is enough.
bool interp_unlifted_on() {
    int v = s_dsp.interp_unlifted.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("SPU_INTERP_UNLIFTED");
        v = (s != nullptr && std::strcmp(s, "0") != 0) ? 1 : 0;
        s_dsp.interp_unlifted.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// Up to 8 words of the local store from a masked address, never past its end.
void print_ls_words(const SpuContext *ctx, uint32_t a) {
    a &= SPU_LS_INSN_MASK;
    std::fprintf(stderr, "      LS[0x%05X]:", a);
    // The bound cuts the row short near the end of the store: from 0x3FFF8 it prints two words,
    // 0x3FFF8 and 0x3FFFC.
    for (uint32_t i = 0; i < 8 && a + 4 * i <= SPU_LS_INSN_MASK; ++i) std::fprintf(stderr, " %08X", lsw(ctx, a + 4 * i));
    std::fprintf(stderr, "\n");
}

// Reports an address once per process and stops after 16 different ones. The lock covers the
// search and the append together, so two threads cannot both add the same pc; printing happens
// after it is released.
void report_unlifted(SpuContext *ctx, uint32_t pc) {
    {
        std::lock_guard<std::mutex> hold(s_report_lock);
        const uint32_t n = s_dsp.unlifted_reported_count.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; ++i)
            if (s_dsp.unlifted_reported[i] == pc) return;
        if (n >= 16) return;
        s_dsp.unlifted_reported[n] = pc;
        s_dsp.unlifted_reported_count.store(n + 1, std::memory_order_relaxed);
    }
    const uint32_t lr = r0w(ctx) & SPU_LS_MASK;
    std::fprintf(stderr, "[spu] img=%d branched into unlifted LS 0x%05X (lr=0x%05X)\n", ctx->image, pc, lr);
    std::fprintf(stderr, "      last dispatched PCs (oldest first):");
    const SpuThreadState &t = g_spu_thread;
    const uint32_t n = t.dispatch_count < 8 ? t.dispatch_count : 8;
    // dispatch_count runs on while the ring holds 8 entries, hence the mask. With a count of 10, n
    // is 8 and the indices run 2 to 7, then 0 and 1, which is oldest first.
    for (uint32_t i = 0; i < n; ++i) std::fprintf(stderr, " %05X", t.dispatch_ring[(t.dispatch_count - n + i) & 7]);
    std::fprintf(stderr, "\n");
    print_ls_words(ctx, pc);
    print_ls_words(ctx, lr);
}

// The local store goes to a temporary file first and is renamed into place when complete.
void dump_ls_file(const SpuContext *ctx) {
    const char *path = std::getenv("TQMX_SPU_LSDUMP");
    if (path == nullptr || *path == '\0') path = "vextor_spu_ls.bin";
    if (!platform_file_replace_atomic(path, ctx->ls, SPU_LS_SIZE)) return;
    std::fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
}

void miss_dump(SpuContext *ctx, uint32_t pc) {
    // The all-ones default turns into -1 as a signed value and means any image.
    const int64_t img_filter = static_cast<int64_t>(env_number("SPU_MISS_DUMP_IMG", ~0ull));
    const uint32_t pc_min = static_cast<uint32_t>(env_number("SPU_MISS_DUMP_PCMIN", 0));
    if (img_filter != -1 && img_filter != ctx->image) return;
    if (pc < pc_min) return;
    // Counted after the filters, so misses they reject do not use up the two dumps allowed per
    // process.
    if (s_dsp.miss_dumps.fetch_add(1, std::memory_order_relaxed) >= 2) return;
    std::fprintf(stderr, "[SPU] branch-to-0 lr=0x%05X r1=0x%05X\n", r0w(ctx) & SPU_LS_MASK,
                 ctx->regs[1]._u32[0] & SPU_LS_MASK);
    void *frames[24];
    const int nframes = backtrace(frames, 24);
    Dl_info self{};
    // Subtracting the module's load base makes the frame addresses comparable between runs. If
    // dladdr fails the base is 0 and absolute addresses are printed.
    const uintptr_t base =
        dladdr(reinterpret_cast<void *>(&spu_dispatch), &self) != 0 ? reinterpret_cast<uintptr_t>(self.dli_fbase) : 0;
    std::fprintf(stderr, "[SPU] host bt RVAs:");
    for (int i = 0; i < nframes; ++i)
        std::fprintf(stderr, " 0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) - base));
    std::fprintf(stderr, "\n");
    dump_ls_file(ctx);
    std::fprintf(stderr,
                 "[SPU] image_id=%d  GPR dump (r0..r127, hi64:lo64 of each quadword, preferred slot = _u32[0]):\n",
                 ctx->image);
    for (int r = 0; r < 128; r += 2) {
        const SpuReg &x = ctx->regs[r], &y = ctx->regs[r + 1];
        std::fprintf(stderr, "  r%-3d %08X%08X:%08X%08X  r%-3d %08X%08X:%08X%08X\n", r, x._u32[0], x._u32[1],
                     x._u32[2], x._u32[3], r + 1, y._u32[0], y._u32[1], y._u32[2], y._u32[3]);
    }
    std::fprintf(stderr, "[SPU] LS[0xBEC0]=%08X LS[0x2D4E0]=%08X %08X %08X %08X\n", lsw(ctx, 0xBEC0),
                 lsw(ctx, 0x2D4E0), lsw(ctx, 0x2D4E4), lsw(ctx, 0x2D4E8), lsw(ctx, 0x2D4EC));
}

void dspdesc(void) {
    const char *s = std::getenv("SPU_DSPDESC");
    // The exchange comes last in the test, so an unset or empty variable leaves the one-shot flag
    // alone; once a value is present, a single caller gets past.
    if (s == nullptr || *s == '\0' || s_dsp.dspdesc_done.exchange(1) != 0) return;
    // The variable is taken as hexadecimal, with or without 0x, and rounded down to a word
    // boundary.
    const uint32_t a = static_cast<uint32_t>(std::strtoul(s, nullptr, 16)) & ~3u;
    if (!vm_range_ok(a, 23 * 4)) return;
    std::fprintf(stderr, "[dspdesc] RAM[0x%08X]:", a);
    for (uint32_t i = 0; i < 23; ++i) std::fprintf(stderr, " %08X", vm_peek32(a + 4 * i));
    std::fprintf(stderr, "\n");
}

// Nothing resolves the target: the SPU halts with status 4 and nothing pending.
void unresolved(SpuContext *ctx, uint32_t pc) {
    // One report budget of 12 per image number; numbers outside 0 to 63 share slot 0, which keeps
    // the index inside the array.
    const uint32_t k = ctx->image >= 0 && ctx->image < 64 ? static_cast<uint32_t>(ctx->image) : 0;
    if (s_dsp.unresolved_reports[k].fetch_add(1, std::memory_order_relaxed) < 12)
        std::fprintf(stderr, "[SPU] BRANCH-TO-0 unresolved pc=0x%05X image=%d lr=0x%05X\n", pc, ctx->image,
                     r0w(ctx) & SPU_LS_MASK);
    dspdesc();
    miss_dump(ctx, pc);
    spu_store_status(ctx, SPU_STATUS_HALTED);
    // An earlier take() or lifted piece may have left a call in the slot; clearing it ensures that
    // nothing runs on after the halt.
    g_host_thread.spu_pending_call = nullptr;
}

// The return address goes in the preferred slot, word 0, and the other three words are zeroed, so
// the whole register is replaced.
inline void set_link(SpuReg &r, uint32_t next) {
    r._u32[0] = next;
    r._u32[1] = r._u32[2] = r._u32[3] = 0;
}

// Applies the interrupt enable and disable bits of an indirect branch. Enable is tested first and
// wins if both are set; with neither set, int_enabled keeps its value.
inline void branch_bits(SpuContext *ctx, uint32_t w) {
    if ((w & 0x40000) != 0)
        ctx->int_enabled = 1;
    else if ((w & 0x80000) != 0)
        ctx->int_enabled = 0;
}

// Leaves the branch for whoever drains the pending slot instead of calling spu_dispatch() here, so
// a chain of branches does not deepen the host stack. The mask drops the low two bits and wraps
// the target into the local store.
inline void take(SpuContext *ctx, uint32_t target) {
    ctx->pc = target & SPU_LS_INSN_MASK;
    g_host_thread.spu_pending_call = spu_dispatch;
}

// Runs the short stretches of unlifted code between branches: at most 4096 instructions of a small
// set, without writing `pc` until it stops, wrapping at the end of the local store. True when it
// handed control on (a branch, or the interpreter); false for an unresolved target.
bool microstep(SpuContext *ctx, uint32_t start) {
    SpuReg *r = ctx->regs;
    // The address lives in a local while stepping; ctx->pc is written only by take() or at the
    // handoff to the interpreter.
    uint32_t a = start & SPU_LS_INSN_MASK;
    for (int steps = 0; steps < 4096; ++steps, a = (a + 4) & SPU_LS_INSN_MASK) {
        const uint32_t w = lsw(ctx, a);
        const uint32_t rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
        // Sign-extends the 10-bit immediate: the left shift puts its top bit in bit 31 and the
        // arithmetic right shift brings it down. A field of 0x3FF becomes 0xFFFFFFFF, that is -1.
        const uint32_t i10 = static_cast<uint32_t>(static_cast<int32_t>(w << 8) >> 22);
        const uint32_t i16 = (w >> 7) & 0xFFFF;
        const uint32_t i18 = (w >> 7) & 0x3FFFF;
        const uint32_t next = (a + 4) & SPU_LS_INSN_MASK;
        // SPU opcodes are prefixes of different lengths, so the same word is tried as an 11, 9, 8
        // and 7 bit opcode in turn. In the switches below, continue moves to the next instruction
        // and break falls through to the next shorter length.
        const uint32_t op11 = w >> 21, op9 = w >> 23, op8 = w >> 24, op7 = w >> 25;
        switch (op11) {
        case 0x1A8:  // bi
        case 0x1A9:  // bisl
        case 0x1AA:  // iret
        case 0x1AB: {  // bisled
            // Read before any link is written: with rt equal to ra, the branch must still go to
            // the register's old value.
            const uint32_t target = op11 == 0x1AA ? ctx->srr0 : r[ra]._u32[0];
            const bool link = op11 == 0x1A9 || op11 == 0x1AB;
            // bisled branches only if an event is both pending and enabled in event_mask.
            // Otherwise it falls through to the next instruction without touching the interrupt
            // enable.
            if (op11 == 0x1AB && (spu_event_status_load(ctx) & ctx->event_mask) == 0) {
                set_link(r[rt], next);  // the link is written whether or not it branches
                continue;
            }
            branch_bits(ctx, w);
            if (link) set_link(r[rt], next);
            take(ctx, target);
            return true;
        }
        case 0x128:  // biz
        case 0x129:  // binz
        case 0x12A:  // bihz
        case 0x12B: {  // bihnz
            // Bit 1 of the opcode selects the halfword forms, which test the low half of word 0,
            // and bit 0 selects the non-zero test. So 0x12A is halfword and zero, 0x129 word and
            // non-zero.
            const uint32_t v = (op11 & 2) != 0 ? (r[rt]._u32[0] & 0xFFFF) : r[rt]._u32[0];
            const bool taken = (op11 & 1) != 0 ? v != 0 : v == 0;
            if (!taken) continue;
            // Reached only by a taken branch; an untaken one must leave the interrupt enable as it
            // was.
            branch_bits(ctx, w);
            take(ctx, r[ra]._u32[0]);
            return true;
        }
        case 0x0C0:  // a
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = r[ra]._u32[i] + r[rb]._u32[i];
            continue;
        case 0x040:  // sf
            // Subtract-from: ra is taken away from rb, not the other way round. Each word is read
            // before the same word is written, so rt may name either source.
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = r[rb]._u32[i] - r[ra]._u32[i];
            continue;
        case 0x001:  // lnop
        case 0x201:  // nop
        case 0x002:  // sync
        case 0x003:  // dsync
        case 0x1AC:  // hbr
            continue;
        default:
            break;
        }
        switch (op9) {
        case 0x060:  // bra
        case 0x062:  // brasl
        case 0x064:  // br
        case 0x066: {  // brsl
            // Opcodes 0x060 and 0x062 are absolute, the other two relative to this instruction.
            // The offset is not sign-extended because the mask in take() wraps it: from 0x100, i16
            // of 0xFFFF gives 0x100 + 0x3FFFC = 0x400FC, masked to 0xFC, one instruction back.
            const uint32_t target = op9 <= 0x062 ? (i16 << 2) : a + (i16 << 2);
            if (op9 == 0x062 || op9 == 0x066) set_link(r[rt], next);
            take(ctx, target);
            return true;
        }
        case 0x040:  // brz
        case 0x042:  // brnz
        case 0x044:  // brhz
        case 0x046: {  // brhnz
            // The flag bits sit one place higher than in the indirect forms: bit 2 selects the
            // halfword test and bit 1 the non-zero one. These branches carry no interrupt bits, so
            // branch_bits() is not called.
            const uint32_t v = (op9 & 4) != 0 ? (r[rt]._u32[0] & 0xFFFF) : r[rt]._u32[0];
            const bool taken = (op9 & 2) != 0 ? v != 0 : v == 0;
            if (!taken) continue;
            take(ctx, a + (i16 << 2));
            return true;
        }
        case 0x061:  // lqa
            spu_ls_load_quad(&r[rt], ctx, i16 << 2);
            continue;
        case 0x067:  // lqr
            spu_ls_load_quad(&r[rt], ctx, a + (i16 << 2));
            continue;
        case 0x041: {  // stqa
            const SpuReg v = r[rt];
            spu_ls_store_quad(ctx, i16 << 2, &v);
            continue;
        }
        case 0x047: {  // stqr
            const SpuReg v = r[rt];
            spu_ls_store_quad(ctx, a + (i16 << 2), &v);
            continue;
        }
        case 0x081:  // il
            // The immediate is sign-extended into each word: 0xFFFF loads 0xFFFFFFFF.
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = static_cast<uint32_t>(static_cast<int16_t>(i16));
            continue;
        case 0x082:  // ilhu
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = i16 << 16;
            continue;
        case 0x0C1:  // iohl
            // ORs into what is already there, usually after ilhu: 0x1234 loaded high and then
            // 0x5678 here make 0x12345678. Clearing the register first would lose the upper half.
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] |= i16;
            continue;
        default:
            break;
        }
        switch (op8) {
        case 0x34:  // lqd
            // The displacement counts quadwords, so it is scaled by 16: an immediate of -1
            // addresses 16 bytes below ra.
            spu_ls_load_quad(&r[rt], ctx, r[ra]._u32[0] + (i10 << 4));
            continue;
        case 0x24: {  // stqd
            const SpuReg v = r[rt];
            spu_ls_store_quad(ctx, r[ra]._u32[0] + (i10 << 4), &v);
            continue;
        }
        case 0x1C:  // ai
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = r[ra]._u32[i] + i10;
            continue;
        case 0x44:  // xori
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = r[ra]._u32[i] ^ i10;
            continue;
        default:
            break;
        }
        switch (op7) {
        case 0x21:  // ila
            // The 18-bit immediate is unsigned and can hold any local-store address up to 0x3FFFF.
            for (int i = 0; i < 4; ++i) r[rt]._u32[i] = i18;
            continue;
        case 0x08:  // hbra
        case 0x09:  // hbrr
            continue;
        default:
            break;
        }
        if (s_dsp.handoff_reports.fetch_add(1, std::memory_order_relaxed) < 8)
            std::fprintf(stderr,
                         "[spu-smc] microstep img=%d pc=0x%05X word 0x%08X not in the microstep set -- handing to the "
                         "interpreter (steps=%d)\n",
                         ctx->image, a, w, steps);
        // The interpreter resumes at the instruction that was not recognised. The registers and
        // memory already hold the effects of the steps before it, so restarting from the first
        // address would run those twice.
        ctx->pc = a;
        return spu_interp_unlifted(ctx, a);
    }
    if (s_dsp.runaway_reports.fetch_add(1, std::memory_order_relaxed) < 4)
        std::fprintf(stderr, "[spu-smc] microstep img=%d runaway (4096 steps from 0x%05X)\n", ctx->image,
                     start & SPU_LS_INSN_MASK);
    // Nothing was handed on, and pc still holds the value from entry; spu_dispatch() answers false
    // by halting through unresolved().
    return false;
}

// Traces only: it reads the context and never changes it, so it can run on each dispatch that gets
// this far.
void dispatch_diagnostics(SpuContext *ctx, uint32_t pc) {
    if (ctx->image == 3 && env_switch_present(&s_dsp.ibcov, "SPU_IBCOV")) {
        const uint64_t hits = s_dsp.ibcov_hits.fetch_add(1, std::memory_order_relaxed) + 1;
        // One bit per 4 KiB page; the 256 KiB store has exactly 64 of them. A target of 0x2D4E0
        // sets bit 0x2D.
        const uint64_t bit = 1ull << ((pc >> 12) & 63);
        const uint64_t before = s_dsp.ibcov_pages.fetch_or(bit, std::memory_order_relaxed);
        // Prints when a page is hit for the first time, and otherwise once every 200000 hits.
        if ((before & bit) == 0 || hits % 200000 == 0) {
            std::fprintf(stderr, "[ibcov3] hits=%llu tgt=0x%05X pages:", static_cast<unsigned long long>(hits), pc);
            const uint64_t pages = before | bit;
            for (uint32_t p = 0; p < 64; ++p)
                if ((pages >> p) & 1) std::fprintf(stderr, " 0x%X", p << 12);
            std::fprintf(stderr, "\n");
        }
    }
    if (env_switch_present(&s_dsp.polltrace, "SPU_POLLTRACE")) {
        // run counts how often the same target repeats in a row: three dispatches to one address
        // give 0, 1, 2. The counters are shared, so branches from other threads break a run.
        const uint32_t prev = s_dsp.poll_target.exchange(pc, std::memory_order_relaxed);
        const uint64_t run = prev == pc ? s_dsp.poll_run.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
        if (prev != pc) s_dsp.poll_run.store(0, std::memory_order_relaxed);
        const uint64_t n = s_dsp.poll_count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 2000000 == 0)
            std::fprintf(stderr, "[ibranch] %llu indirect branches; current target=0x%05X run=%llu\n",
                         static_cast<unsigned long long>(n), pc, static_cast<unsigned long long>(run));
    }
    // The address is compared first and the counter raised last, so other dispatches pay for one
    // comparison and the budget of 8 is spent only while the trace is on.
    if (pc == 0xA00 && env_switch_present(&s_dsp.poltrace, "TQMX_POLTRACE") &&
        s_dsp.poltrace_reports.fetch_add(1, std::memory_order_relaxed) < 8) {
        const uint32_t r80 = ctx->regs[80]._u32[0];
        std::fprintf(stderr, "[POLTRACE] pc=0xA00 r3=0x%08X r4=0x%08X r80=0x%08X LS[r80+0xC0]=0x%08X\n",
                     ctx->regs[3]._u32[0], ctx->regs[4]._u32[0], r80, lsw(ctx, r80 + 0xC0));
    }
}

void print_bytes16(const SpuContext *ctx, uint32_t a) {
    // Bytes print in local-store order, not host word order, and the address wraps at the end of
    // the store.
    for (uint32_t i = 0; i < 16; ++i) std::fprintf(stderr, "%02X", ctx->ls[(a + i) & SPU_LS_MASK]);
}

}  // namespace

bool spu_pm_trace_on() {
    SpuThreadState &t = g_spu_thread;
    // Cached per thread: 0 is unread, 1 off, 2 on. The variable's presence is what counts, so
    // setting it to "0" also turns the trace on.
    if (t.pm_trace == 0) t.pm_trace = std::getenv("SPURS_PM_TRACE") != nullptr ? 2 : 1;
    return t.pm_trace == 2;
}

// The order of the tests is part of the behaviour. Kernel entries and the task system call come
// before the lookup, so a lifted piece at the same address does not shadow them where their
// conditions hold; the guesses about unlifted code come after it, so they never override a piece
// that was found.
void spu_dispatch(SpuContext *ctx) {
    ctx->pc &= SPU_LS_MASK;
    if (spu_iret_check(ctx) && env_switch_present(&s_dsp.irqtrace, "SPU_IRQTRACE")) {
        static std::atomic<uint32_t> reports{0};
        if (reports.fetch_add(1, std::memory_order_relaxed) < 200)
            std::fprintf(stderr, "[irq] IRET restore at srr0=0x%05X\n", ctx->srr0 & SPU_LS_MASK);
    }
    // Read after the interrupt-return check, so a pc changed there is the one that gets resolved.
    const uint32_t pc = ctx->pc & SPU_LS_MASK;
    SpuThreadState &t = g_spu_thread;

    // The SPURS kernel entries of a policy module: the poll call answers 0, the exit ends the run.
    if (ctx->pm_mode != 0) {
        if (pc == 0x9C0) {
            // The flag and count are per-thread records of the exit. The stopped status is stored
            // before spu_halt() ends the run.
            t.pm_exit_flag = 1;
            const uint64_t n = ++t.pm_exit_count;
            if (spu_pm_trace_on() && (n <= 64 || n % 4096 == 0))
                std::fprintf(stderr, "[spurs-pm] exit-to-kernel#%lu (r3=0x%08X polls=%u)\n",
                             static_cast<unsigned long>(n), ctx->regs[3]._u32[0], t.pm_poll_count);
            spu_store_status(ctx, SPU_STATUS_STOPPED);
            spu_halt(ctx);
            return;
        }
        if (pc == 0x9D0) {
            const uint32_t n = ++t.pm_poll_count;
            if (n <= 4 || n % 4096 == 0)
                std::fprintf(stderr, "[spurs-pm] poll #%u (r3=0x%08X) -> continue\n", n, ctx->regs[3]._u32[0]);
            // r3 carries the answer, so zeroing it makes the poll return 0. Setting pc to the link
            // in r0 then acts as the callee's return, and the run continues in the policy module.
            ctx->regs[3] = SpuReg{};
            ctx->pc = r0w(ctx) & SPU_LS_MASK;
            return;
        }
    }
    // The SPU-side system call of a task.
    if (pc == 0xA70) {
        const uint32_t w = lsw(ctx, 0x27C4);
        const bool lifted = spu_fn_lookup(0xA70, ctx->image) != nullptr ||
                            (ctx->overlay_image != 0 && spu_fn_lookup(0xA70, ctx->overlay_image) != nullptr);
        // Image 22 takes the emulated call unconditionally. Elsewhere the local store must name
        // 0xA70 as the entry, and outside policy-module mode neither the image nor its overlay may
        // have a lifted piece there, since that piece would be the program's own code.
        if (ctx->image == 22 || (w == 0xA70 && (ctx->pm_mode != 0 || !lifted))) {
            spu_syscall(ctx);
            ctx->pc = r0w(ctx) & SPU_LS_MASK;
            return;
        }
    }
    // The CRI taskset chain: the policy module reads its taskset address from its context.
    if (ctx->image == 23 && std::getenv("TQMX_NO_CRI_R4") == nullptr &&
        env_switch_present(&s_dsp.cri_chain, "TQMX_CRI_CHAIN")) {
        uint32_t ts = spu_current_taskset_address();
        if (ts == 0) ts = 0x0F000000;
        // The two words form one 64-bit big-endian address, upper half zero. They are written
        // again on each dispatch of this image while the switch is on, so a value the SPU code
        // stored in between does not last.
        spu_ls_set_word(ctx, 0x27B8, 0);
        spu_ls_set_word(ctx, 0x27BC, ts);
        if (pc == 0xA00 && s_dsp.cri_reports.fetch_add(1, std::memory_order_relaxed) < 4)
            std::fprintf(stderr, "[cri-r4] policy entry pc=0xA00: forced ctxt->taskset LS[0x27B8]=0x0F000000\n");
    }
    dispatch_diagnostics(ctx, pc);

    // Resolve: a resident code span answers for its range alone; then the overlay, then the image.
    SpuFn piece = nullptr;
    // Set even when the span's image has no piece at pc. The overlay and base image are then not
    // asked, because their code for that address is not what the span holds.
    bool in_span = false;
    for (const SpuCodeSpan &span : ctx->code_spans) {
        if (span.image != 0 && span.ls_start <= pc && pc < static_cast<uint64_t>(span.ls_start) + span.size) {
            piece = spu_fn_lookup(pc, span.image);
            in_span = true;
            break;
        }
    }
    if (!in_span) {
        // The overlay goes first: its bytes replaced part of the base image, which may have its
        // own piece at the same address. The base image still answers for addresses the overlay
        // does not cover.
        if (ctx->overlay_image != 0) piece = spu_fn_lookup(pc, ctx->overlay_image);
        if (piece == nullptr) piece = spu_fn_lookup(pc, ctx->image);
    }
    // Tested before the piece is called, so reaching this address ends the job even if the lookup
    // found code there.
    if (ctx->pm_mode == 0 && pc == 0x3FF00) {
        if (s_dsp.job_return_reports.fetch_add(1, std::memory_order_relaxed) < 4)
            std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager \n", ctx->image);
        spu_halt(ctx);
        return;
    }
    if (piece != nullptr) {
        piece(ctx);
        return;
    }
    // The last three byte addresses cannot hold a whole word; all ones stands in for them and
    // cannot pass for a stop.
    const uint32_t word = pc <= SPU_LS_INSN_MASK ? ls_word_at(ctx, pc) : 0xFFFFFFFFu;
    if (pc <= SPU_LS_INSN_MASK && word < 0x00200000) {
        // A stop instruction nobody lifted.
        ctx->stop_code = word & 0x3FFF;
        if (s_dsp.stop_reports.fetch_add(1, std::memory_order_relaxed) < 8)
            std::fprintf(stderr, "[spu] img=%d exit: synthesised stop 0x%04X at LS 0x%05X\n", ctx->image,
                         ctx->stop_code, pc);
        spu_halt(ctx);
        return;
    }
    if (ctx->pm_mode == 0 && pc >= 0x15000) {
        report_unlifted(ctx, pc);
        if (interp_unlifted_on() && word != 0) {
            if (s_dsp.interp_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr, "[spu] img=%d interpreting unlifted LS 0x%05X (runtime-loaded code)\n",
                             ctx->image, pc);
            // The result is dropped: whichever way the interpreter ends, this dispatch does not go
            // on to microstep() or unresolved().
            spu_interp_unlifted(ctx, pc);
            return;
        }
        spu_halt(ctx);
        return;
    }
    // Job modules of the image-2 policy module, recognised by the code the job manager points at.
    if (ctx->image == 2 && pc - 0x4000 < 0x3A000) {
        // The unsigned subtraction in the test above checks both ends at once: 0x4000 to 0x3DFFF
        // pass, and a lower pc wraps to a huge value and fails.
        const uint32_t b = lsw(ctx, 0x1320);
        int32_t k = 0;
        // The base comes from SPU memory and can be any value, so the 16 key bytes must fit in the
        // store. The sum is 64-bit because 0xFFFFFFF8 + 16 would wrap to 8 and pass.
        if (static_cast<uint64_t>(b) + 16 <= SPU_LS_SIZE) k = spu_image_key_find(ctx->ls + b);
        SpuFn job = nullptr;
        if (k != 0) {
            if (ctx->overlay_image != k) {
                // The module stays recorded as the overlay, so later dispatches into it resolve in
                // the ordinary lookup without searching for the key again.
                ctx->overlay_image = k;
                if (s_dsp.wws_res_reports.fetch_add(1, std::memory_order_relaxed) < 32)
                    std::fprintf(stderr, "[spu-ovl] WWS job module resident: codeBase=0x%05X pc=0x%05X -> overlay image %d\n",
                                 b, pc, k);
            }
            job = spu_fn_lookup(pc, k);
        }
        // Image 1 is a second choice, tried in policy-module mode when no key matched or the
        // matched image has no piece at pc.
        if (job == nullptr && ctx->pm_mode != 0 && word != 0) job = spu_fn_lookup(pc, 1);
        if (job != nullptr) {
            job(ctx);
            return;
        }
        if (ctx->pm_mode != 0 && word == 0) {
            if (s_dsp.jobres_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr,
                             "[pm-jobres] pc=0x%05X LS[0x1330]=%08X LS[0x12E0]=%08X LS[0x14400]=%08X LS[0xDF0]=%08X "
                             "%08X %08X %08X\n",
                             pc, lsw(ctx, 0x1330), lsw(ctx, 0x12E0), lsw(ctx, 0x14400), lsw(ctx, 0xDF0),
                             lsw(ctx, 0xDF4), lsw(ctx, 0xDF8), lsw(ctx, 0xDFC));
            return;
        }
    }
    if (pc == 0) {
        if (ctx->image == 2 && ctx->pm_mode != 0) {
            const uint32_t link = r0w(ctx) & SPU_LS_MASK;
            // Only a link from 0xA00 to 0x36FF is accepted as a place to resume; with another
            // value the dispatch goes on to the steps below.
            if (link >= 0xA00 && link <= 0x36FF) {
                if (s_dsp.wws_ret_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                    std::fprintf(stderr, "[wws-jobret] staged job returned to kernel (LS 0); resuming PM at link 0x%05X\n",
                                 link);
                ctx->pc = link;
                // The nested dispatch starts from a link of at least 0xA00, so it does not begin
                // at address 0 again.
                spu_dispatch(ctx);
                return;
            }
        } else if (ctx->pm_mode == 0 && ctx->image > 0) {
            if (s_dsp.job_ls0_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr, "[spurs-job] img=%d returned to the job manager (branch to LS 0) -- job complete\n",
                             ctx->image);
            // Outside policy-module mode, a positive image that branches to 0 has finished its
            // job, so the run ends here instead of reaching unresolved() and its halted status.
            spu_halt(ctx);
            return;
        }
    }
    // Report only, and the flow continues below. The first range covers 0x3700 to 0x3FE7F by
    // unsigned wrap; the second covers addresses under 0xA00 apart from the two kernel entries.
    if (ctx->image == 2 && (pc - 0x3700 < 0x3C780 || (pc < 0xA00 && pc != 0x9C0 && pc != 0x9D0)) &&
        s_dsp.jobentry_reports.fetch_add(1, std::memory_order_relaxed) < 12) {
        std::fprintf(stderr, "[wws-jobentry] unlifted entry LS 0x%05X lr=0x%05X code=", pc, r0w(ctx) & SPU_LS_MASK);
        print_bytes16(ctx, pc);
        std::fprintf(stderr, "\n[wws-jobentry]   LS[0x14400]=%08X LS[0x1320]=", lsw(ctx, 0x14400));
        print_bytes16(ctx, 0x1320);
        std::fprintf(stderr, " LS[0x1440]=%08X %08X\n", lsw(ctx, 0x1440), lsw(ctx, 0x1444));
    }
    if (!microstep(ctx, pc)) unresolved(ctx, pc);
}

// Stopping at the drain-resume's return address leaves the slot empty with `pc` there, which is what
// spu_drain_resume waits for.
bool spu_interp_unlifted(SpuContext *ctx, uint32_t start_pc) {
    // 0 means no drain-resume is waiting, which is why the comparison below also requires a
    // non-zero stop.
    const uint32_t stop = ctx->drain_return_pc;
    const uint32_t r = spu_interp_run(ctx, start_pc, stop);
    // Three cases keep the interpreter's own answer and queue nothing: no valid image, a running
    // bit that is clear, and arrival at the drain address. Queuing a dispatch in the last case
    // would run past the point the drain waits for.
    if (ctx->image < 0 || (ctx->status & 1) == 0 || (stop != 0 && (ctx->pc & SPU_LS_MASK) == stop)) return r != 0;
    if (spu_fn_lookup(ctx->pc & SPU_LS_MASK, ctx->image) != nullptr) {
        // The interpreter stopped at an address the base image has lifted, so the next hop returns
        // to lifted code through the dispatcher.
        g_host_thread.spu_pending_call = spu_dispatch;
        return true;
    }
    return r != 0;
}

// ---- overlays -------------------------------------------------------------------------------------

namespace {

void overlay_dump(SpuContext *ctx, uint32_t ea, const uint8_t *dst, uint32_t d, uint32_t size) {
    if (!env_switch_present(&s_dsp.dump_ovl, "SPU_DUMP_OVL")) return;
    SpuThreadState &t = g_spu_thread;
    const char *spec = std::getenv("SPU_DUMP_OVL");
    if (spec == nullptr) return;
    std::string dir = spec;
    uint32_t at = 0x5000;
    // The setting is a directory with an optional local-store address after a comma: "out,0x6000"
    // dumps to out the bodies that arrive at 0x6000. Without a comma the address is 0x5000.
    if (const size_t comma = dir.find(','); comma != std::string::npos) {
        at = static_cast<uint32_t>(std::strtoul(dir.c_str() + comma + 1, nullptr, 0));
        dir.resize(comma);
    }
    char path[512];
    // A large overlay arrives as several transfers. One that continues the last in both main
    // memory and local store is appended to the same file, named after the first source address.
    // This test precedes the size and address filters, which a later part would fail.
    if (t.ovl_dump_active != 0 && ea == t.ovl_dump_next_ea && d == t.ovl_dump_next_ls) {
        std::snprintf(path, sizeof path, "%s/ovl_%08X.bin", dir.c_str(), t.ovl_dump_src);
        if (FILE *f = std::fopen(path, "ab")) {
            std::fwrite(dst, 1, size, f);
            std::fclose(f);
        }
        // The expected position advances even if the file could not be opened, so the parts that
        // follow still count as continuations.
        t.ovl_dump_next_ea = ea + size;
        t.ovl_dump_next_ls = d + size;
        return;
    }
    if (size < 256 || d != at) return;
    {
        std::lock_guard<std::mutex> hold(s_report_lock);
        const uint32_t n = s_dsp.dumped_count.load(std::memory_order_relaxed);
        for (uint32_t i = 0; i < n; ++i)
            if (s_dsp.dumped_sources[i] == ea) return;
        if (n >= 256) return;
        // The source is recorded before the file is opened, so each is tried once even if the open
        // fails. The list stops at 256 sources.
        s_dsp.dumped_sources[n] = ea;
        s_dsp.dumped_count.store(n + 1, std::memory_order_relaxed);
    }
    std::snprintf(path, sizeof path, "%s/ovl_%08X.bin", dir.c_str(), ea);
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return;
    std::fwrite(dst, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spu-ovl-dump] img=%d body ea=0x%08X size=%u -> %s\n", ctx->image, ea, size, path);
    // Starts the chain for this thread: the next transfer is a continuation only if it begins
    // exactly where this one ended on both sides.
    t.ovl_dump_active = 1;
    t.ovl_dump_src = ea;
    t.ovl_dump_next_ea = ea + size;
    t.ovl_dump_next_ls = d + size;
}

}  // namespace

// Called with the transferred bytes already at dst, since the key comparison reads them there; dst
// must point into this context's local store. Old spans are dropped before the match, so the slots
// they free can be reused by the new code.
void spu_overlay_stream(SpuContext *ctx, uint32_t ea, const uint8_t *dst, uint32_t size) {
    const uint32_t d = static_cast<uint32_t>(dst - ctx->ls);
    // 64-bit ends keep the overlap tests from wrapping.
    const uint64_t e = static_cast<uint64_t>(d) + size;
    overlay_dump(ctx, ea, dst, d, size);
    // A span overwritten by other bytes is no longer that code; the same code brought back at the
    // same offset keeps it.
    for (SpuCodeSpan &span : ctx->code_spans) {
        if (span.image == 0) continue;
        const uint64_t end = static_cast<uint64_t>(span.ls_start) + span.size;
        if (!(span.ls_start < e && d < end)) continue;
        // Same code means the same distance from both starts. For a span at 0x8000 from 0x100000,
        // a transfer of 0x100400 to 0x8400 keeps it, while 0x100000 to 0x8400 frees it. This lets
        // the later parts of a split transfer arrive without dropping the span that the first part
        // registered.
        const bool same = d >= span.ls_start && ea == span.source_ea + (d - span.ls_start);
        if (!same) span.image = 0;
    }
    const uint32_t rows = spu_image_range_count();
    const SpuImageRangeRow *row = spu_image_range_rows();
    const SpuImageRangeRow *match = nullptr;
    for (uint32_t i = 0; i < rows && match == nullptr; ++i) {
        const SpuImageRangeRow &r = row[i];
        // The first row that fits wins. A range row matches by source address whatever the size; a
        // key row compares the first 16 bytes and needs a transfer of at least 512.
        if (r.kind == SPU_RANGE_ROW && r.guest_addr == ea) match = &r;
        if (size > 511 && r.kind == SPU_KEY_ROW && std::memcmp(r.key, dst, 16) == 0) match = &r;
    }
    if (match == nullptr) return;
    spu_fp_set_flush();
    if (match->kind == SPU_RANGE_ROW) {
        // The span takes the row's full size, not the transfer's, because the rest may come in
        // later transfers. A body that would run past the end of the store is not registered.
        if (static_cast<uint64_t>(d) + match->size > SPU_LS_SIZE) return;
        for (SpuCodeSpan &span : ctx->code_spans) {
            // Takes the first slot that is free or already starts at this address.
            if (span.image == 0 || span.ls_start == d) {
                span = {d, match->size, ea, match->image};
                return;
            }
        }
        std::fprintf(stderr, "[spu-ovl] no free resident code span for image %d\n", match->image);
        return;
    }
    if (ctx->overlay_image == match->image) return;
    // A key match replaces the one overlay image, whereas range rows can keep up to four spans
    // resident side by side. The spans still take precedence when an address is resolved.
    ctx->overlay_image = match->image;
    if (s_dsp.ovl_reports.fetch_add(1, std::memory_order_relaxed) < 32)
        std::fprintf(stderr, "[spu-ovl] img=%d streamed overlay src=0x%08X -> LS 0x%05X size=%u -> resident ovl image %d%s\n",
                     ctx->image, ea, d, size, match->image, " (sig match)");
}
