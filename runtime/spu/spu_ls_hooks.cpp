// The local-store debug hooks. They only print; they never change the context, the local store or
// control flow. Two print without any switch for contexts that run image 2 as a SPURS policy module:
// the buffer-set reads and the job code-load dump of its job manager.

#include "runtime/spu/spu_ls_hooks.h"

#include "runtime/spu/spu_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

// Implements the quadword load and store of the runtime and the debug reports attached to them.
// Each access tests a process-wide switch first; a hook then settles that switch from the
// environment, consults the settings and limits of its own copy, and prints to stderr. The runtime
// and the interpreter share the code of the hooks but each pass their own copy record, while the
// limits on buffer-set lines and code dumps are shared by all callers. The key lists and the first
// read of a copy's settings are guarded by s_hooks_lock.
std::atomic<int> spu_ls_lowread_switch{-1};
std::atomic<int> spu_ls_watch_count{-1};
std::atomic<int> spu_ls_smc_switch{-1};

namespace {

std::atomic<uint32_t> s_bufferset_lines{0};
std::atomic<uint32_t> s_code_dumps{0};
// The key lists of the copies: appended rarely, under one lock.
std::mutex s_hooks_lock;

SpuLowReadCopy s_lowread_rt = SPU_LOWREAD_COPY_INIT;
SpuLowReadCopy s_lowread_interp = SPU_LOWREAD_COPY_INIT;
SpuSmcCopy s_smc_rt = SPU_SMC_COPY_INIT;
SpuSmcCopy s_smc_interp = SPU_SMC_COPY_INIT;

// Only the presence of the variable counts, so setting it to 0 still turns the switch on. Two
// threads that get here together both read the environment and store the same answer.
int read_present(std::atomic<int> *cell, const char *name) {
    int v = cell->load(std::memory_order_relaxed);
    if (v < 0) {
        v = std::getenv(name) != nullptr ? 1 : 0;
        cell->store(v, std::memory_order_relaxed);
    }
    return v;
}

uint32_t ls_be32(const SpuContext *ctx, uint32_t a) {
    const uint8_t *p = ctx->ls + (a & SPU_LS_MASK);
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void print_groups(const SpuContext *ctx, uint32_t from, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
        // The mask is applied to each word's address, so a dump that reaches the end of local
        // store goes on at address 0.
        const uint8_t *p = ctx->ls + ((from + 4 * i) & SPU_LS_MASK);
        std::fprintf(stderr, " %02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
    }
}

void code_dump(SpuContext *ctx, uint32_t value) {
    if (ctx->image != 2 || ctx->pm_mode == 0) return;
    // Tested after the image and mode, so that other contexts do not use up the six dumps.
    if (s_code_dumps.fetch_add(1, std::memory_order_relaxed) >= 6) return;
    const uint32_t load_job = ls_be32(ctx, 0x12D0);
    std::fprintf(stderr, "[wws-code] codeLS=0x%05X (page 0x%X) loadJobNum=0x%X nextLoad=0x%X runJobNum=0x%X\n",
                 value & SPU_LS_MASK, (value >> 10) & 0xFF, load_job, ls_be32(ctx, 0x12C0), ls_be32(ctx, 0x12E0));
    // One row of 64 bytes per job: job 2 gives 0xDF0 + 128 = 0xE70. A job number of 4 or more
    // falls back to the first row.
    const uint32_t base = load_job < 4 ? 0xDF0 + 64 * load_job : 0xDF0;
    std::fprintf(stderr, "  bufferSetArray[job=0x%X @0x%X]:", load_job, base);
    print_groups(ctx, base, 8);
    std::fprintf(stderr, "\n  loadCommands[0xC00]:");
    print_groups(ctx, 0xC00, 32);
    std::fprintf(stderr, "\n");
}

}  // namespace

void spu_lowread_hook_copy(SpuLowReadCopy *copy, SpuContext *ctx, uint32_t a) {
    // The result is dropped on purpose: the call replaces -1 in the process-wide switch, and once
    // that is 0 the callers stop coming here for this report.
    read_present(&spu_ls_lowread_switch, "SPU_LS_LOWREAD");
    const int enabled = read_present(&copy->enabled, "SPU_LS_LOWREAD");
    if (a < 0x200 && enabled == 1 && ctx->image > 0 && ctx->pm_mode == 0) {
        // One key per image and 16-byte slot: image 3 reading 0x128 gives 0x03000120, so a later
        // read at 0x12C by the same image is not reported again.
        const uint32_t key = (a & 0x1F0) | static_cast<uint32_t>(ctx->image) << 24;
        bool report = false;
        {
            // Search and append form one step under the lock, otherwise two threads could both add
            // the same key. Printing waits until the lock is released. After 24 keys nothing new
            // is reported.
            std::lock_guard<std::mutex> hold(s_hooks_lock);
            const uint32_t n = copy->key_count.load(std::memory_order_relaxed);
            bool known = false;
            for (uint32_t i = 0; i < n && !known; ++i) known = copy->keys[i] == key;
            if (!known && n < 24) {
                copy->keys[n] = key;
                copy->key_count.store(n + 1, std::memory_order_relaxed);
                report = true;
            }
        }
        if (report) {
            std::fprintf(stderr,
                         "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X "
                         "r4=0x%08X\n",
                         ctx->image, a, ctx->pc & SPU_LS_MASK, static_cast<void *>(ctx), ctx->regs[1]._u32[0],
                         ctx->regs[2]._u32[0], ctx->regs[3]._u32[0], ctx->regs[4]._u32[0]);
            std::fflush(stderr);
        }
    }
    if (ctx->image == 2 && ctx->pm_mode != 0) {
        // Unsigned subtraction makes one comparison test both ends: an address below 0xDF0 wraps
        // to a huge offset. Offset 0x48 prints job 1 and set 2.
        const uint32_t o = a - 0xDF0;
        if (o <= 0xBF && s_bufferset_lines.fetch_add(1, std::memory_order_relaxed) < 48)
            std::fprintf(stderr, "[wws-res] bufferSetArray read jobNum=%u logBufSet=%u off=0x%X\n", o >> 6,
                         (o >> 2) & 0xF, o);
    }
}

void spu_smc_hook_copy(SpuSmcCopy *copy, SpuContext *ctx, uint32_t a, const uint8_t *p) {
    read_present(&spu_ls_smc_switch, "SPU_SMC_WATCH");
    // Tested again under the lock, so one thread fills the record. The release store comes last,
    // so a thread that sees 1 here also sees image, lo and hi.
    if (copy->configured.load(std::memory_order_acquire) < 0) {
        std::lock_guard<std::mutex> hold(s_hooks_lock);
        if (copy->configured.load(std::memory_order_relaxed) < 0) {
            const char *watch = std::getenv("SPU_SMC_WATCH");
            // Text that is not a number gives 0 and therefore watches image 0; a negative number
            // turns this copy off.
            copy->image = watch != nullptr ? static_cast<int32_t>(std::atoi(watch)) : -1;
            const char *lo = std::getenv("SPU_SMC_LO");
            const char *hi = std::getenv("SPU_SMC_HI");
            copy->lo = lo != nullptr ? static_cast<uint32_t>(std::strtoul(lo, nullptr, 0)) : 0xA00;
            copy->hi = hi != nullptr ? static_cast<uint32_t>(std::strtoul(hi, nullptr, 0)) : 0x3700;
            copy->configured.store(1, std::memory_order_release);
        }
    }
    // The range is half open: with the defaults a store at 0xA00 is reported and one at 0x3700 is
    // not.
    if (copy->image < 0 || ctx->image != copy->image || a < copy->lo || a >= copy->hi) return;
    if (copy->printed.fetch_add(1, std::memory_order_relaxed) >= 48) return;
    std::fprintf(stderr, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x%05X) = %02X%02X%02X%02X\n", ctx->image, a,
                 ctx->pc & SPU_LS_MASK, p[0], p[1], p[2], p[3]);
}

void spu_lowread_hook_rt(SpuContext *ctx, uint32_t addr) {
    spu_lowread_hook_copy(&s_lowread_rt, ctx, addr);
}
void spu_smc_hook_rt(SpuContext *ctx, uint32_t addr, const uint8_t *stored) {
    spu_smc_hook_copy(&s_smc_rt, ctx, addr, stored);
}
void spu_lowread_hook_interp(SpuContext *ctx, uint32_t addr) {
    spu_lowread_hook_copy(&s_lowread_interp, ctx, addr);
}
void spu_smc_hook_interp(SpuContext *ctx, uint32_t addr, const uint8_t *stored) {
    spu_smc_hook_copy(&s_smc_interp, ctx, addr, stored);
}

void spu_wws_code_dump(SpuContext *ctx, uint32_t value) {
    code_dump(ctx, value);
}
void spu_wws_code_dump_rt(SpuContext *ctx, uint32_t value) {
    code_dump(ctx, value);
}

// ---- the runtime's own local-store access ---------------------------------------------------------

void spu_ls_load_quad(SpuReg *out, SpuContext *ctx, uint32_t ls) {
    // A context of image 2 in policy-module mode calls the hook whatever the switch says, because
    // the buffer-set report needs no switch. The hook gets the address before it is rounded down
    // to its quadword.
    if (spu_ls_lowread_switch.load(std::memory_order_relaxed) != 0 || (ctx->image == 2 && ctx->pm_mode != 0))
        spu_lowread_hook_rt(ctx, ls);
    const uint32_t e = ls & SPU_LS_QUAD_MASK;
    const uint8_t *p = ctx->ls + e;
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 0, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    // Local store is big-endian and registers hold host words: bytes 12 34 56 78 become
    // 0x12345678.
    for (int i = 0; i < 4; ++i)
        out->_u32[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
                       static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
}

void spu_ls_store_quad(SpuContext *ctx, uint32_t ls, const SpuReg *value) {
    const uint32_t e = ls & SPU_LS_QUAD_MASK;
    // Runs before the bytes are written, so the dump shows local store as it was before this
    // store; the new code address comes from the first word of the value.
    if (e == 0x1320 && ctx->image == 2 && ctx->pm_mode != 0) spu_wws_code_dump_rt(ctx, value->_u32[0]);
    uint8_t *p = ctx->ls + e;
    for (int i = 0; i < 4; ++i) {
        const uint32_t w = value->_u32[i];
        p[4 * i] = static_cast<uint8_t>(w >> 24);
        p[4 * i + 1] = static_cast<uint8_t>(w >> 16);
        p[4 * i + 2] = static_cast<uint8_t>(w >> 8);
        p[4 * i + 3] = static_cast<uint8_t>(w);
    }
    // Both hooks run after the copy, because they print the stored bytes through p.
    if (spu_ls_watch_count.load(std::memory_order_relaxed) != 0)
        spu_ls_watch(e, 1, p, ctx->pc & SPU_LS_MASK, ctx->regs[0]._u32[0] & SPU_LS_MASK);
    if (spu_ls_smc_switch.load(std::memory_order_relaxed) != 0) spu_smc_hook_rt(ctx, e, p);
}

void spu_ls_hooks_reset() {
    spu_ls_lowread_switch.store(-1);
    spu_ls_watch_count.store(-1);
    spu_ls_smc_switch.store(-1);
    s_bufferset_lines.store(0);
    s_code_dumps.store(0);
    // Clearing the count is enough to forget the keys, as only the first key_count entries are
    // ever read. The settings of the code-write copies are replaced when their next hook call
    // finds -1.
    for (SpuLowReadCopy *c : {&s_lowread_rt, &s_lowread_interp}) {
        c->enabled.store(-1);
        c->key_count.store(0);
    }
    for (SpuSmcCopy *c : {&s_smc_rt, &s_smc_interp}) {
        c->configured.store(-1);
        c->printed.store(0);
    }
}
