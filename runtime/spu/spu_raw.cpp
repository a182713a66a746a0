// Raw SPUs: six SPUs driven through 1 MiB problem-state windows of guest memory from 0xE0000000 (the
// local store at +0, the registers from +0x40000), their proxy DMA, their lifted program found by
// fingerprint at import or from the proxy-loaded local store, the "raw_spu" host thread of each run,
// and the interrupt tags whose handler threads poll the raw SPUs' interrupt status.
//
// The windows of raw SPUs that were never created are plain memory. Stores and loads reach the
// register handlers only through the guest 32-bit store and slow load paths. Proxy copies check the
// guest range like DMA, give written pages new generations and break reservations on the lines they
// write. Interrupt status bits change atomically; destroy asks a running SPU to stop.
#include "runtime/spu/spu_threads.h"

#include "platform/platform_file.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Register offsets count from the start of a raw SPU's window, the same form record_of returns, so
// the access switches compare against them directly. Address 0xE0144014, for example, is raw SPU
// 1, offset 0x44014.
constexpr uint32_t REG_MFC_LSA = 0x43004;
constexpr uint32_t REG_MFC_EAL = 0x4300C;
constexpr uint32_t REG_MFC_SIZE_TAG = 0x43010;
constexpr uint32_t REG_MFC_CMD = 0x43014;
constexpr uint32_t REG_MFC_QSTATUS = 0x43104;
constexpr uint32_t REG_PRXY_QUERY_MASK = 0x4321C;
constexpr uint32_t REG_PRXY_TAG_STATUS = 0x4322C;
constexpr uint32_t REG_OUT_MBOX = 0x44004;
constexpr uint32_t REG_IN_MBOX = 0x4400C;
constexpr uint32_t REG_MBOX_STAT = 0x44014;
constexpr uint32_t REG_RUN_CNTL = 0x4401C;
constexpr uint32_t REG_STATUS = 0x44024;
constexpr uint32_t REG_NPC = 0x44034;
constexpr uint32_t REG_SIG1 = 0x5400C;
constexpr uint32_t REG_SIG2 = 0x5C00C;
constexpr uint32_t INTR_SLOTS = 8;
constexpr size_t RAW_STACK = 0x1000000;

// One record per window; its position in g_raw is the raw SPU's number. in_use follows create and
// destroy, while running follows the host thread, so a destroyed SPU can still be running. The
// context and the thread handle outlive destroy and are taken up again by the next start.
struct RawSpuRecord {
    std::atomic<uint32_t> in_use;
    uint32_t base;
    SpuContext *ctx;  // allocated at the first start, reused
    std::atomic<SpuFn> entry;
    std::atomic<uint32_t> intr_tag;
    std::atomic<uint32_t> intr_mask;
    // Bit 0x1 is set for an interrupt mailbox write, 0x10 for an ordinary outbound mailbox write
    // and 0x2 when the run ends. Bits stay set until sys_raw_spu_set_int_stat clears them or a new
    // create resets the word.
    std::atomic<uint32_t> intr_status;
    // Goes from 0 to 1 by compare-exchange in raw_start and back to 0 once the thread has finished
    // with the context, or when the start fails.
    std::atomic<uint32_t> running;
    // Half-open local store ranges filled by proxy copies since the last start, kept so that
    // raw_start can fingerprint the program in them.
    uint32_t range_start[8];
    uint32_t range_end[8];
    uint32_t range_count;
    PlatformThread thread;
    // Nonzero while the thread handle still has to be joined, which the next start does before it
    // overwrites the handle.
    uint32_t thread_started;
    std::atomic<uint64_t> stat_polls;
    // The window's register words are stored by the raw SPU's thread and by every PPU thread that
    // reaches its registers: held from reading the state they mirror to storing it, so that a mirror
    // of older state never lands after a newer one.
    std::mutex mirror_lock;
};

// One slot shared by all raw SPUs, holding the program the next start will run. Writers store
// entry last with release order, so a reader that acquires a non-null entry also sees the image
// index that belongs to it.
struct RawPendingImage {
    std::atomic<SpuFn> entry;
    std::atomic<int32_t> image;
    std::atomic<uint32_t> entry_addr;
};

struct InterruptThreadSlot {
    uint32_t tag;
    uint64_t thread;
    uint32_t in_use;
};

RawSpuRecord g_raw[SPU_RAW_COUNT];
RawPendingImage g_pending{};
std::mutex g_raw_lock;  // create, destroy, start
std::mutex g_intr_lock;
InterruptThreadSlot g_intr[INTR_SLOTS];  // under g_intr_lock
// The mailbox hook that was in place before the first create; spu_raw_mbox_notify passes on to it
// the events that do not belong to a live raw SPU.
std::atomic<SpuMboxNotifyHook> g_replaced_notify{nullptr};
std::atomic<uint32_t> g_notify_installed{0};
std::atomic<uint32_t> g_deliver_reports{0};
std::atomic<uint32_t> g_skip_reports{0};

struct RawSwitches {
    bool dbg;
    int64_t mbox_chain;
    int64_t sigstat;
    bool dbg_mbox;
};
// The environment is read once, at first use, so changing a variable later in the process has no
// effect.
const RawSwitches &sw() {
    static const RawSwitches s = [] {
        RawSwitches c{};
        c.dbg = std::getenv("SPU_RAW_DBG") != nullptr;
        c.mbox_chain = std::getenv("SPU_MBOX_CHAIN") != nullptr ? std::strtol(std::getenv("SPU_MBOX_CHAIN"), nullptr, 0) : 0;
        if (const char *v = std::getenv("SPU_SIGSTAT")) {
            const long n = std::strtol(v, nullptr, 0);
            // SPU_SIGSTAT set to 0, a negative number or text without a number gives an interval
            // of 256; leaving it unset keeps 0, which turns the counting off.
            c.sigstat = n < 1 ? 256 : n;
        }
        c.dbg_mbox = std::getenv("SPU_DBG_MBOX") != nullptr;
        return c;
    }();
    return s;
}
std::atomic<uint64_t> g_sig_counts[SPU_RAW_COUNT][2];
std::atomic<uint32_t> g_sig_last[SPU_RAW_COUNT][2];
std::atomic<uint64_t> g_sig_total{0};
std::atomic<int64_t> g_mbox_chain_done[SPU_RAW_COUNT];

// Going through an unsigned 32-bit value makes the later widening to the 64-bit result fill the
// upper half with zeros, even for a code with bit 31 set.
uint32_t zx(uint32_t code) {
    return code;
}

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

uint32_t caller_lr() {
    PpuContext *c = g_host_thread.current_context;
    return c != nullptr ? lo32(c->lr) : 0;
}

uint32_t reg(const RawSpuRecord &r, uint32_t off) {
    return vm_peek32(r.base + off);
}

// Caller holds r.mirror_lock.
void set_reg(const RawSpuRecord &r, uint32_t off, uint32_t v) {
    vm_poke32(r.base + off, v);
}

// Packs the outbound count into bits 0 to 7, the free inbound slots into bits 8 to 15 and the
// interrupt mailbox count into bits 16 to 23. With one inbound and one outbound entry this gives
// (4 - 1) << 8 | 1 = 0x301. An inbound count of 4 or more reports no free slot instead of
// wrapping.
uint32_t mbox_stat(SpuContext *ctx) {
    const uint32_t in = spu_mbox_count(&ctx->in_mbox);
    const uint32_t out = spu_mbox_count(&ctx->out_mbox);
    const uint32_t intr = spu_mbox_count(&ctx->out_intr_mbox);
    return (in < 4 ? 4 - in : 0) << 8 | (out & 0xFF) | (intr & 0xFF) << 16;
}

// Caller holds r.mirror_lock.
void mirror_locked(RawSpuRecord &r) {
    SpuContext *ctx = r.ctx;
    if (ctx == nullptr) return;
    set_reg(r, REG_STATUS, std::atomic_ref<uint32_t>(ctx->status).load(std::memory_order_acquire));
    set_reg(r, REG_MBOX_STAT, mbox_stat(ctx));
    // Count and front are read under one hold of the mailbox lock, so the front value really
    // belongs to the count that is tested below.
    spu_mbox_lock(&ctx->out_mbox);
    const uint32_t n = ctx->out_mbox.count, front = ctx->out_mbox.front;
    spu_mbox_unlock(&ctx->out_mbox);
    // An empty mailbox leaves the register word as it was, so the last value stays readable in
    // memory.
    if (n != 0) set_reg(r, REG_OUT_MBOX, front);
}

// For callers that do not hold mirror_lock yet. The mutex is not recursive, so code already inside
// it has to call mirror_locked.
void mirror(RawSpuRecord &r) {
    std::lock_guard<std::mutex> hold(r.mirror_lock);
    mirror_locked(r);
}

// The record of a created raw SPU whose window holds a, else null.
RawSpuRecord *record_of(uint32_t a, uint32_t *offset) {
    if (a < SPU_RAW_BASE || a >= SPU_RAW_END) return nullptr;
    // Windows are 1 MiB apart, so the distance shifted right by 20 is the number: 0xE0344024 gives
    // record 3 and offset 0x44024.
    RawSpuRecord &r = g_raw[(a - SPU_RAW_BASE) >> 20];
    // The acquire pairs with the release store in sys_raw_spu_create, so whoever sees the record
    // in use also sees its base and cleared state.
    if (r.in_use.load(std::memory_order_acquire) == 0) return nullptr;
    *offset = a & 0xFFFFF;
    return &r;
}

// Valid only for an element of g_raw, since the number is the distance from the array's start.
uint32_t raw_number(const RawSpuRecord &r) {
    return static_cast<uint32_t>(&r - g_raw);
}

// Runs the whole copy on the thread that stored the command. The operands come from the register
// words, so the guest must have stored address, size and local store offset beforehand. Bit 0x40
// copies guest memory into the local store; otherwise bit 0x20 copies the other way.
void proxy_command(RawSpuRecord &r, uint32_t value) {
    const uint32_t lsa = reg(r, REG_MFC_LSA) & SPU_LS_MASK;
    // The size is the upper half of the word: 0x40000010 means 0x4000 bytes. The lower half plays
    // no part in the copy.
    uint32_t size = reg(r, REG_MFC_SIZE_TAG) >> 16;
    // A copy is cut at the end of the local store so that it cannot run into the register area:
    // offset 0x3FF00 with size 0x4000 copies 0x100 bytes.
    if (size > SPU_LS_SIZE - lsa) size = SPU_LS_SIZE - lsa;
    const uint32_t ea = reg(r, REG_MFC_EAL);
    const uint32_t n = raw_number(r);
    if (sw().dbg)
        std::fprintf(stderr, "[spu-raw] spu%u proxy cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n", n, value, lsa, ea, size);
    uint8_t *ls = vm_base + r.base + lsa;
    const bool ok = size != 0 && vm_range_accessible(ea, size);
    if ((value & 0x40) != 0) {
        if (ok) {
            // The guest address may lie in this same window, so the two areas can overlap and
            // memcpy would not do.
            std::memmove(ls, vm_base + ea, size);
            vm_note_host_write(r.base + lsa, size);
            bool merged = false;
            // A program usually arrives in several chunks, but its fingerprint needs one
            // continuous range. A chunk that begins where a range ends extends it: 0x4000 bytes at
            // 0 and then 0x4000 at 0x4000 become 0..0x8000. Once eight ranges exist, a chunk that
            // extends none of them is still copied but not recorded.
            for (uint32_t i = 0; i < r.range_count && !merged; ++i)
                if (r.range_end[i] == lsa) {
                    r.range_end[i] += size;
                    merged = true;
                }
            if (!merged && r.range_count < 8) {
                r.range_start[r.range_count] = lsa;
                r.range_end[r.range_count] = lsa + size;
                ++r.range_count;
            }
        }
    } else if ((value & 0x20) != 0) {
        // Copies to addresses below 0x10000 are dropped without a report, because the message
        // further down covers only ranges that fail the access check.
        if (ok && ea >= 0x10000) {
            // The copy is widened to the 128-byte lines it touches. For ea 0x20010070 and size
            // 0x20, first is 0x20010000 and last is 0x20010080, so two lines are checked. The sum
            // is done in 64 bits so that it cannot wrap near the top of memory.
            const uint32_t first = ea & ~127u;
            const uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(ea) + size - 1) & ~127ull);
            // The lock covers both the copy and the breaking of reservations, so code that takes
            // it never finds the new bytes with an old reservation still standing on their line.
            spu_resv_lock();
            std::memmove(vm_base + ea, ls, size);
            // The counter is 64 bits wide because last can be 0xFFFFFF80; a 32-bit counter would
            // wrap to 0 after that line and the loop would not end.
            for (uint64_t line = first; line <= last; line += 128)
                if (spu_resv_is_reserved(static_cast<uint32_t>(line))) spu_resv_break(static_cast<uint32_t>(line));
            spu_resv_unlock();
            vm_note_host_write(first, last - first + 128);
        }
    }
    if (!ok && size != 0 && (value & 0x60) != 0 && spu_report_once(&g_skip_reports, 16))
        std::fprintf(stderr, "[spu-raw] spu%u proxy cmd=0x%02X ea=0x%08X size=0x%X leaves guest memory -- skipped\n", n,
                     value, ea, size);
    // The command word goes back to 0 in every case, including skipped copies and unknown
    // commands, once the work is over.
    std::lock_guard<std::mutex> hold(r.mirror_lock);
    set_reg(r, REG_MFC_CMD, 0);
}

// The signal stack of a raw_spu thread.
void raw_thread_main(void *arg) {
    RawSpuRecord &r = *static_cast<RawSpuRecord *>(arg);
    // Has to live as long as this function, since the lifted code runs on this thread.
    SpuAltStack alt;
    SpuContext *ctx = r.ctx;
    std::fprintf(stderr, "[PORTTID] raw_spu=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    spu_store_status(ctx, SPU_STATUS_RUNNING);
    mirror(r);
    SpuFn entry = r.entry.load(std::memory_order_acquire);
    // A null entry runs nothing and is reported as halted; the stop sequence below is the same
    // either way.
    const uint32_t halted = entry != nullptr ? spu_run_lifted(entry, ctx) : 1;
    const uint32_t code = ctx->stop_code;
    // The stop code sits in the upper half of the status: code 0x101 gives 0x01010000 plus the
    // stopped flag.
    spu_store_status(ctx, code << 16 | SPU_STATUS_STOPPED);
    // Raised only after the final status is stored, so an interrupt handler released by this bit
    // finds the SPU already stopped.
    r.intr_status.fetch_or(0x2, std::memory_order_acq_rel);
    // The reservation and the MFC engine are tied to this context, so they are given up before
    // running drops to 0 and a new start may reuse it.
    spu_resv_release_holder(ctx);
    spu_mfc_engine_release(ctx);
    mirror(r);
    spu_mbox_lock(&ctx->out_mbox);
    const uint32_t on = ctx->out_mbox.count, ov = ctx->out_mbox.front;
    spu_mbox_unlock(&ctx->out_mbox);
    spu_mbox_lock(&ctx->out_intr_mbox);
    const uint32_t in_ = ctx->out_intr_mbox.count, iv = ctx->out_intr_mbox.front;
    spu_mbox_unlock(&ctx->out_intr_mbox);
    const uint32_t pc = ctx->pc & SPU_LS_MASK, lr = ctx->regs[0]._u32[0] & SPU_LS_MASK, inn = spu_mbox_count(&ctx->in_mbox);
    const unsigned long long steps = ctx->hops;
    const uint32_t n = raw_number(r);
    // Everything the report needs is read: a restart may rebuild the context from here on.
    r.running.exchange(0, std::memory_order_acq_rel);
    std::fprintf(stderr,
                 "[spu-raw] spu%u stopped: halted=%d pc=0x%05X lr=0x%05X steps=%llu stop_code=0x%X outmbox(n=%u "
                 "v=0x%08X) outintr(n=%u v=0x%08X) inmbox(n=%u)\n",
                 n, static_cast<int>(halted), pc, lr, steps, code, on, ov, in_, iv, inn);
}

// Called with g_raw_lock held. Chooses the program, claims the record through running, rebuilds
// the context and starts the host thread, which takes its entry from the record.
void raw_start(RawSpuRecord &r) {
    const uint32_t n = raw_number(r);
    // Ranges are fingerprinted only when nothing is pending, so an imported image takes precedence
    // over what the proxy copies brought in.
    if (r.running.load(std::memory_order_acquire) == 0 && g_pending.entry.load(std::memory_order_acquire) == nullptr) {
        for (uint32_t i = 0; i < r.range_count; ++i) {
            const uint32_t start = r.range_start[i], end = r.range_end[i];
            const uint64_t fp = spu_image_fingerprint(vm_base + r.base + start, end - start);
            int32_t index = 0;
            SpuFn fn = spu_image_lookup(fp, &index);
            std::fprintf(stderr, "[spu-raw] spu%u proxy-loaded LS 0x%05X..0x%05X fp=0x%016llX -> %s\n", n, start, end,
                         static_cast<unsigned long long>(fp), fn != nullptr ? "lifted entry registered" : "no match");
            // The first matching range wins; the loop still goes on, so that the fingerprints of
            // the remaining ranges are logged too.
            if (fn != nullptr && g_pending.entry.load(std::memory_order_acquire) == nullptr) {
                g_pending.image.store(index, std::memory_order_relaxed);
                g_pending.entry.store(fn, std::memory_order_release);
            }
        }
        if (g_pending.entry.load(std::memory_order_acquire) == nullptr) {
            // Forget the ranges, so that a program loaded after this failure is recorded from
            // scratch.
            r.range_count = 0;
            std::fprintf(stderr,
                         "[spu-raw] spu%u run requested but no lifted image is registered -- the SPU cannot run. Lift "
                         "the image and register it (see src/spu_images).\n",
                         n);
            return;
        }
    }
    r.range_count = 0;
    uint32_t idle = 0;
    // A run request for an SPU that is already running ends here and leaves the current run alone.
    if (!r.running.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;
    // With running at 0 the earlier thread has at most its closing report left, so this join is
    // short.
    if (r.thread_started != 0) {
        platform_thread_join(&r.thread);
        r.thread_started = 0;
    }
    if (r.ctx == nullptr) r.ctx = spu_context_new();
    if (r.ctx == nullptr) {
        // Give the claim back, or no later start could get past the compare-exchange.
        r.running.store(0, std::memory_order_release);
        return;
    }
    SpuContext *ctx = r.ctx;
    // The context is reused from run to run, so it is cleared first; the identity, stack pointer
    // and program counter must be set after this call.
    spu_context_zero(ctx);
    ctx->thread_id = n;
    // The local store is the window itself, so proxy copies and PPU stores into it need no
    // transfer before the SPU sees them.
    ctx->ls = vm_base + r.base;
    ctx->image = g_pending.image.load(std::memory_order_relaxed);
    r.entry.store(g_pending.entry.load(std::memory_order_acquire), std::memory_order_release);
    // Register 1 is the stack pointer by the SPU calling convention; 0x3FFF0 is the last 16-byte
    // slot of the 256 KiB local store.
    ctx->regs[1]._u32[0] = 0x3FFF0;
    // The low two bits are dropped because instructions are four bytes long: 0x401 starts at
    // 0x400. A zero NPC falls back to the entry address given at import.
    const uint32_t npc = reg(r, REG_NPC) & ~3u;
    ctx->pc = npc != 0 ? npc : g_pending.entry_addr.load(std::memory_order_relaxed);
    spu_blocking_waits.store(1, std::memory_order_release);
    const uint8_t *ls = ctx->ls;
    uint32_t nonzero = 0;
    // Samples the first byte of each 64-byte block, 4096 blocks for the whole local store. The
    // count only hints at whether something was loaded: a block that begins with a zero byte is
    // not counted.
    for (uint32_t line = 0; line < 4096; ++line) nonzero += ls[line * 64] != 0;
    const uint32_t pc = ctx->pc & SPU_LS_MASK;
    std::fprintf(stderr,
                 "[spu-raw] spu%u START pc=0x%05X ls=guest:0x%08X image=%d  LS[0..7]=%02X%02X%02X%02X%02X%02X%02X%02X  "
                 "entry=%02X%02X%02X%02X  nonzero lines=%u/4096\n",
                 n, pc, r.base, ctx->image, ls[0], ls[1], ls[2], ls[3], ls[4], ls[5], ls[6], ls[7], ls[pc],
                 ls[(pc + 1) & SPU_LS_MASK], ls[(pc + 2) & SPU_LS_MASK], ls[(pc + 3) & SPU_LS_MASK], nonzero);
    // The thread may use the record at once, so everything it reads is set before this call. On
    // failure thread_started stays 0, so the next start has nothing to join.
    if (platform_thread_start(&r.thread, "raw_spu", RAW_STACK, raw_thread_main, &r))
        r.thread_started = 1;
    else
        r.running.store(0, std::memory_order_release);
}

void mbox_chain_report(RawSpuRecord &r, uint32_t value) {
    const int64_t cap = sw().mbox_chain;
    const uint32_t n = raw_number(r);
    // The limit applies to each raw SPU on its own: SPU_MBOX_CHAIN=3 prints the first three
    // inbound mailbox writes of each.
    if (cap <= 0 || g_mbox_chain_done[n].fetch_add(1, std::memory_order_relaxed) >= cap) return;
    PpuContext *c = g_host_thread.current_context;
    if (c == nullptr) return;
    const uint32_t sp = lo32(c->gpr[1]);
    std::fprintf(stderr, "[mbox-chain] spu%u #%d val=0x%08X lr=0x%08X sp=0x%08X:", n,
                 static_cast<int>(g_mbox_chain_done[n].load()), value, lo32(c->lr), sp);
    // The bound on sp keeps the 0x2000-byte scan from passing the 4 GiB end of the address space.
    if (sp < 0xFFFFE000u && vm_range_accessible(sp, 0x2000)) {
        uint32_t seen[32];
        uint32_t k = 0;
        for (uint32_t off = 0; off < 0x2000 && k < 32; off += 4) {
            const uint32_t w = vm_peek32(sp + off);
            // Lists stack words from 0x10000 to 0x8FFFFF, each value once and at most 32 of them.
            // They are possible return addresses, not an unwound call chain.
            if (w < 0x10000 || w > 0x8FFFFF) continue;
            bool dup = false;
            for (uint32_t j = 0; j < k && !dup; ++j) dup = seen[j] == w;
            if (dup) continue;
            seen[k++] = w;
            std::fprintf(stderr, " %08X", w);
        }
    }
    std::fprintf(stderr, "\n");
}

// Counts writes per SPU and signal register, but the interval runs over the total: with
// SPU_SIGSTAT=100, writes 100, 200 and so on each print all nonzero counters.
void sigstat(uint32_t n, int which, uint32_t value) {
    if (sw().sigstat <= 0) return;
    g_sig_counts[n][which].fetch_add(1, std::memory_order_relaxed);
    g_sig_last[n][which].store(value, std::memory_order_relaxed);
    const uint64_t total = g_sig_total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total % static_cast<uint64_t>(sw().sigstat) != 0) return;
    std::fprintf(stderr, "[sigstat] %llu writes;", static_cast<unsigned long long>(total));
    for (uint32_t s = 0; s < SPU_RAW_COUNT; ++s)
        for (int k = 0; k < 2; ++k) {
            const uint64_t c = g_sig_counts[s][k].load(std::memory_order_relaxed);
            if (c != 0)
                std::fprintf(stderr, " spu%u.sig%d=%llu(last=0x%08X)", s, k + 1, static_cast<unsigned long long>(c),
                             g_sig_last[s][k].load(std::memory_order_relaxed));
        }
    std::fprintf(stderr, "\n");
}

// ---- system calls (32-bit codes, zero-extended) -------------------------------------------------------

bool out_ok(uint32_t a, uint32_t size) {
    return a == 0 || vm_range_ok(a, size);
}

uint64_t sys_raw_spu_create(PpuContext *ctx) {
    const uint32_t out = lo32(ctx->gpr[3]);
    // Checked before a slot is taken, so a bad pointer does not use up a raw SPU.
    if (!out_ok(out, 4)) return zx(CELL_EFAULT);
    uint32_t n = SPU_RAW_COUNT;
    {
        std::lock_guard<std::mutex> hold(g_raw_lock);
        // Takes the lowest free record. A destroyed SPU whose thread has not finished still has
        // running set and is passed over, because its context and window are in use.
        for (uint32_t i = 0; i < SPU_RAW_COUNT && n == SPU_RAW_COUNT; ++i)
            if (g_raw[i].in_use.load() == 0 && g_raw[i].running.load() == 0) n = i;
        if (n == SPU_RAW_COUNT) return zx(CELL_ENOMEM);
        RawSpuRecord &r = g_raw[n];
        r.base = SPU_RAW_BASE | n << 20;
        r.range_count = 0;
        r.intr_mask.store(0);
        r.intr_status.store(0);
        if (vm_base != nullptr) {
            std::lock_guard<std::mutex> mirrored(r.mirror_lock);
            // Clears from the registers to the end of the window (0x40000 + 0xC0000 = 1 MiB); the
            // local store keeps its contents.
            std::memset(vm_base + r.base + 0x40000, 0, 0xC0000);
            vm_note_host_write(r.base + 0x40000, 0xC0000);
            // In the layout of mbox_stat this reads as one free inbound slot. It stands until the
            // first run mirrors real counts.
            set_reg(r, REG_MBOX_STAT, 0x00000100);
        }
        // Published last: from here on register accesses and mailbox events find the record.
        r.in_use.store(1, std::memory_order_release);
    }
    // Only the first create swaps the hook. A second swap would save spu_raw_mbox_notify as its
    // own predecessor, and it would then call itself without end.
    if (g_notify_installed.exchange(1) == 0)
        g_replaced_notify.store(spu_event_hooks.mbox_notify.exchange(spu_raw_mbox_notify), std::memory_order_release);
    if (out != 0) guest_store32(out, n);
    std::fprintf(stderr, "[spu-raw] create -> raw spu %u, window 0x%08X\n", n, SPU_RAW_BASE | n << 20);
    return CELL_OK;
}

// Does not wait for the thread. The record leaves use at once, while the stopping thread keeps the
// context until it clears running. An id out of range is accepted and does nothing.
uint64_t sys_raw_spu_destroy(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    if (id < SPU_RAW_COUNT) {
        std::lock_guard<std::mutex> hold(g_raw_lock);
        RawSpuRecord &r = g_raw[id];
        r.in_use.store(0, std::memory_order_release);
        if (r.ctx != nullptr && r.running.load() != 0) {
            // The stop request comes before the wake, so that a waiting SPU finds it when it
            // resumes.
            spu_request_stop(r.ctx, 1);
            spu_store_status(r.ctx, 0);
            spu_wake(r.ctx);
        }
    }
    return CELL_OK;
}

uint64_t sys_raw_spu_create_interrupt_tag(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t out = lo32(ctx->gpr[6]);
    if (id >= SPU_RAW_COUNT) return zx(CELL_EINVAL);
    if (!out_ok(out, 4)) return zx(CELL_EFAULT);
    // The raw SPU number goes into bits 8 to 15, where intr_wait_tag reads it back: id 2 with r4 =
    // 1 gives 0x52000201. This holds as long as r4 is below 256.
    const uint32_t tag = 0x52000000u + static_cast<uint32_t>(id) * 256u + lo32(ctx->gpr[4]);
    g_raw[id].intr_tag.store(tag);
    if (out != 0) guest_store32(out, tag);
    return CELL_OK;
}

uint64_t sys_raw_spu_set_int_mask(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    // There is one mask per raw SPU; the class in r4 is only logged, so a call for another class
    // replaces the same mask.
    if (id < SPU_RAW_COUNT) g_raw[id].intr_mask.store(lo32(ctx->gpr[5]));
    if (sw().dbg_mbox)
        std::fprintf(stderr, "[spu-mask] spu%u class=%llu mask=0x%llX\n", lo32(id),
                     static_cast<unsigned long long>(ctx->gpr[4]), static_cast<unsigned long long>(ctx->gpr[5]));
    return CELL_OK;
}

// The return value serves directly as the system call's result; a null address succeeds without a
// store.
uint64_t write_u64(uint32_t a, uint64_t v) {
    if (!out_ok(a, 8)) return zx(CELL_EFAULT);
    if (a != 0) guest_store64(a, v);
    return CELL_OK;
}

uint64_t sys_raw_spu_get_int_mask(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    return write_u64(lo32(ctx->gpr[5]), id < SPU_RAW_COUNT ? g_raw[id].intr_mask.load() : 0);
}

uint64_t sys_raw_spu_set_int_stat(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    // Ones in r5 clear bits: status 0x3 with value 0x1 leaves 0x2. The atomic update keeps a bit
    // that the SPU raises at the same moment.
    if (id < SPU_RAW_COUNT) g_raw[id].intr_status.fetch_and(~lo32(ctx->gpr[5]), std::memory_order_acq_rel);
    return CELL_OK;
}

uint64_t sys_raw_spu_get_int_stat(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    // Reports only unmasked bits, the same test that releases a handler in intr_wait_tag: status
    // 0x3 under mask 0x1 reads as 0x1.
    const uint32_t v = id < SPU_RAW_COUNT ? g_raw[id].intr_mask.load() & g_raw[id].intr_status.load() : 0;
    return write_u64(lo32(ctx->gpr[5]), v);
}

uint64_t sys_raw_spu_read_puint_mb(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t out = lo32(ctx->gpr[4]);
    // The context appears at the first start, so reading the mailbox before that is an invalid
    // argument.
    if (id >= SPU_RAW_COUNT || g_raw[id].ctx == nullptr) return zx(CELL_EINVAL);
    // Must precede the pop, which takes the value out of the mailbox; a later failure would lose
    // it.
    if (!out_ok(out, 4)) return zx(CELL_EFAULT);
    RawSpuRecord &r = g_raw[id];
    const uint32_t v = spu_mbox_pop(&r.ctx->out_intr_mbox);
    if (out != 0) guest_store32(out, v);
    if (sw().dbg) std::fprintf(stderr, "[spu-raw] read_puint_mb spu%u -> 0x%08X\n", lo32(id), v);
    // Once destroyed, the window no longer belongs to a raw SPU, so its registers are left
    // untouched.
    if (r.in_use.load() != 0) mirror(r);
    return CELL_OK;
}

uint64_t lv2_interrupt_thread_establish(PpuContext *ctx) {
    const uint32_t out = lo32(ctx->gpr[3]);
    const uint32_t tag = lo32(ctx->gpr[4]);
    const uint64_t thread = ctx->gpr[5];
    if (!out_ok(out, 8)) return zx(CELL_EFAULT);
    {
        std::lock_guard<std::mutex> hold(g_intr_lock);
        InterruptThreadSlot *slot = nullptr;
        // A tag has at most one slot. Establishing it again replaces the thread in that slot
        // instead of using up another.
        for (InterruptThreadSlot &s : g_intr)
            if (s.in_use != 0 && s.tag == tag) slot = &s;
        if (slot != nullptr) {
            slot->thread = thread;
        } else {
            for (InterruptThreadSlot &s : g_intr)
                if (s.in_use == 0) {
                    slot = &s;
                    break;
                }
            if (slot == nullptr) return zx(CELL_EAGAIN);
            *slot = InterruptThreadSlot{tag, thread, 1};
            std::fprintf(stderr, "[intr] tag 0x%08X -> ppu thread %llu\n", tag, static_cast<unsigned long long>(thread));
        }
    }
    // The tag itself is handed out as the handle, which is why disestablish can search by tag.
    if (out != 0) guest_store64(out, tag);
    return CELL_OK;
}

uint64_t lv2_interrupt_thread_disestablish(PpuContext *ctx) {
    const uint32_t tag = lo32(ctx->gpr[3]);
    const uint32_t out = lo32(ctx->gpr[4]);
    if (!out_ok(out, 8)) return zx(CELL_EFAULT);
    {
        std::lock_guard<std::mutex> hold(g_intr_lock);
        for (InterruptThreadSlot &s : g_intr)
            if (s.in_use != 0 && s.tag == tag) {
                // Clearing the slot is also how the handler thread ends: its next round in
                // intr_wait_tag finds no binding. An unknown tag still returns success.
                s = InterruptThreadSlot{};
                break;
            }
    }
    if (out != 0) guest_store64(out, 0);
    return CELL_OK;
}

// sys_raw_spu_image_load (firmware function): an image record's segments into the window.
void sys_raw_spu_image_load(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t img = lo32(ctx->gpr[4]);
    if (id >= SPU_RAW_COUNT || img == 0 || vm_base == nullptr || !vm_range_accessible(img, 16)) {
        ctx->gpr[3] = zx(CELL_EINVAL);
        return;
    }
    const uint32_t window = SPU_RAW_BASE | static_cast<uint32_t>(id) << 20;
    // The record holds the entry address at +4, the segment table's address at +8 and the segment
    // count at +12.
    const uint32_t table = vm_peek32(img + 8);
    uint32_t count = vm_peek32(img + 12);
    // Bounds the loop when the record holds a senseless count.
    if (count > 32) count = 32;
    uint32_t segs = 0, bytes = 0;
    for (uint32_t i = 0; table != 0 && i < count; ++i) {
        SpuSegmentRow r;
        if (!spu_segment_row(table, i, &r)) break;
        const uint32_t type = r.type, at = r.at, len = r.len, src = r.src;
        ++segs;
        // Type 1 copies bytes from guest memory and type 2 fills with zeros; other types are
        // counted in the log but load nothing. A source that cannot be read skips its segment, and
        // the call still reports success.
        if (type == 1 && src != 0) {
            if (!spu_guest_read(vm_base + window + at, src, len)) {
                if (spu_report_once(&g_skip_reports, 16))
                    std::fprintf(stderr,
                                 "[spu-raw] image_load spu%u: segment %u source 0x%08X+0x%X leaves guest memory -- "
                                 "skipped\n",
                                 lo32(id), i, src, len);
                continue;
            }
            bytes += len;
        } else if (type == 2) {
            std::memset(vm_base + window + at, 0, len);
        }
    }
    vm_note_host_write(window, SPU_LS_SIZE);
    const uint32_t entry = vm_peek32(img + 4);
    // raw_start takes its program counter from this word. No proxy range is recorded here, so the
    // start depends on an entry that is already pending.
    vm_poke32(window + REG_NPC, entry);
    std::fprintf(stderr, "[spu-raw] image_load spu%u: %u segments, %u bytes into LS, NPC=0x%05X\n", lo32(id), segs, bytes,
                 entry);
    ctx->gpr[3] = CELL_OK;
}

uint64_t return_zero(PpuContext *) {
    return CELL_OK;
}

}  // namespace

// ---- window accesses ----------------------------------------------------------------------------------

void spu_raw_mmio_write(uint32_t a, uint32_t value, uint32_t width) {
    // Registers take whole words only; narrower or wider accesses and addresses outside the
    // register area do nothing here.
    if (width != 4 || !spu_raw_register_area(a)) return;
    uint32_t off = 0;
    RawSpuRecord *r = record_of(a, &off);
    if (r == nullptr) return;
    const uint32_t n = raw_number(*r);
    if (sw().dbg)
        std::fprintf(stderr, "[spu-raw] W spu%u +0x%05X = 0x%08X (w%d) from lr=0x%08X\n", n, off, value,
                     static_cast<int>(width), caller_lr());
    SpuContext *ctx = r->ctx;
    switch (off) {
    // Needs no context, so a program can be copied in before the first start.
    case REG_MFC_CMD: proxy_command(*r, value); break;
    case REG_IN_MBOX:
        // Without a context there is no mailbox yet, so values written before the first start are
        // dropped.
        if (ctx == nullptr) break;
        mbox_chain_report(*r, value);
        // Push, then wake, so that an SPU waiting on the mailbox finds the value; the mirror
        // afterwards publishes the new count of free slots.
        spu_mbox_push(&ctx->in_mbox, value);
        spu_wake(ctx);
        mirror(*r);
        break;
    case REG_RUN_CNTL:
        if (value == 1) {
            // raw_start requires this lock; it keeps create, destroy and a second start away from
            // the record meanwhile.
            std::lock_guard<std::mutex> hold(g_raw_lock);
            raw_start(*r);
        } else if (ctx != nullptr) {
            spu_store_status(ctx, 0);
        }
        break;
    case REG_SIG1:
    case REG_SIG2:
        if (ctx == nullptr) break;
        sigstat(n, off == REG_SIG1 ? 0 : 1, value);
        // No mirror follows, because the signal registers are not among the mirrored words.
        spu_mbox_push(off == REG_SIG1 ? &ctx->signal1 : &ctx->signal2, value);
        spu_wake(ctx);
        break;
    default: break;
    }
}

int spu_raw_mmio_read(uint32_t a, uint32_t *value) {
    // A return of 1 means that the value was supplied here; 0 leaves *value untouched and the read
    // to the caller.
    if (!spu_raw_register_area(a)) return 0;
    uint32_t off = 0;
    RawSpuRecord *r = record_of(a, &off);
    if (r == nullptr) return 0;
    SpuContext *ctx = r->ctx;
    switch (off) {
    // Proxy commands finish inside the store that issues them, so the queue state can be a
    // constant.
    case REG_MFC_QSTATUS: *value = 0x80000010u; return 1;
    // For the same reason every tag group asked about is complete, and the answer is the query
    // mask itself.
    case REG_PRXY_TAG_STATUS: *value = reg(*r, REG_PRXY_QUERY_MASK); return 1;
    case REG_OUT_MBOX: {
        if (ctx == nullptr) return 0;
        // Reading has a side effect: each read takes one value out. The mirror then shows the new
        // count and, if there is one, the next value.
        const uint32_t v = spu_mbox_pop(&ctx->out_mbox);
        mirror(*r);
        if (sw().dbg) std::fprintf(stderr, "[spu-raw] R spu%u OUT_MBOX -> 0x%08X\n", raw_number(*r), v);
        *value = v;
        return 1;
    }
    case REG_STATUS:
        if (ctx == nullptr) return 0;
        *value = std::atomic_ref<uint32_t>(ctx->status).load(std::memory_order_acquire);
        return 1;
    case REG_MBOX_STAT: {
        if (ctx == nullptr) return 0;
        *value = mbox_stat(ctx);
        // Counts polls so that a PPU stuck in a wait loop shows up in the log, once per 20,000,000
        // reads.
        const uint64_t polls = r->stat_polls.fetch_add(1, std::memory_order_relaxed) + 1;
        if (polls % 20000000 == 0)
            std::fprintf(stderr,
                         "[spu-raw] PPU spinning on spu%u Mbox_Stat: spu pc=0x%05X status=0x%X steps=%llu out=%u in=%u "
                         "lr=0x%08X\n",
                         raw_number(*r), ctx->pc & SPU_LS_MASK,
                         std::atomic_ref<uint32_t>(ctx->status).load(std::memory_order_acquire),
                         static_cast<unsigned long long>(ctx->hops),
                         spu_mbox_count(&ctx->out_mbox), spu_mbox_count(&ctx->in_mbox), caller_lr());
        return 1;
    }
    default: return 0;
    }
}

void spu_raw_image_import(uint32_t elf, uint32_t entry) {
    // 52 bytes is the size of a 32-bit ELF header, whose fields are read next.
    if (vm_base == nullptr || !vm_range_accessible(elf, 52)) return;
    // The image length is taken as the end of the section header table: its file offset plus entry
    // size times entry count. An offset of 0x5000 with ten entries of 40 bytes gives 0x5190.
    const uint64_t size = static_cast<uint64_t>(vm_peek32(elf + 32)) +
                          static_cast<uint64_t>(vm_peek16(elf + 46)) * vm_peek16(elf + 48);
    if (size == 0 || size > 0x100000) return;
    // Bytes past the top of guest memory (or on a page the host may not touch) are no image.
    if (!vm_range_accessible(elf, size)) {
        if (spu_report_once(&g_skip_reports, 16))
            std::fprintf(stderr, "[spu-raw] image_import src=0x%08X len=%u leaves guest memory -- ignored\n", elf,
                         static_cast<uint32_t>(size));
        return;
    }
    const uint64_t fp = spu_image_fingerprint(vm_base + elf, size);
    int32_t index = 0;
    SpuFn fn = spu_image_lookup(fp, &index);
    // The entry goes last, with release order, after the fields that describe it. Without a match
    // a null entry is stored, which replaces an earlier image and lets raw_start try the
    // proxy-loaded ranges instead.
    g_pending.image.store(index, std::memory_order_relaxed);
    g_pending.entry_addr.store(entry, std::memory_order_relaxed);
    g_pending.entry.store(fn, std::memory_order_release);
    // The dump does not depend on a match, so an image that has no lifted code can be saved as
    // well.
    if (const char *path = std::getenv("SPU_RAW_DUMP"); path != nullptr && *path != '\0') {
        if (platform_file_replace_atomic(path, vm_base + elf, size))
            std::fprintf(stderr, "[spu-raw] dumped %u bytes to %s%c", static_cast<uint32_t>(size), path, '\n');
    }
    std::fprintf(stderr, "[spu-raw] image_import src=0x%08X len=%u entry=0x%05X fp=0x%016llX -> %s\n", elf,
                 static_cast<uint32_t>(size), entry, static_cast<unsigned long long>(fp),
                 fn != nullptr ? "lifted entry registered" : "NO LIFTED IMAGE (SPU will not run)");
}

void spu_raw_mbox_notify(uint32_t gid, uint32_t spu, uint32_t interrupt, uint32_t value) {
    if (spu < SPU_RAW_COUNT) {
        RawSpuRecord &r = g_raw[spu];
        // The decision rests on the spu number alone; gid is only passed along to the replaced
        // hook.
        if (r.in_use.load(std::memory_order_acquire) != 0 && r.ctx != nullptr) {
            // Held over the value, the interrupt bit and the mirror, hence mirror_locked below
            // rather than mirror, which would lock the same mutex again.
            std::lock_guard<std::mutex> hold(r.mirror_lock);
            set_reg(r, REG_OUT_MBOX, value);
            r.intr_status.fetch_or(interrupt != 0 ? 0x1 : 0x10, std::memory_order_acq_rel);
            if (sw().dbg)
                std::fprintf(stderr, "[spu-raw] spu%u out%s mbox = 0x%08X\n", spu, interrupt != 0 ? "-intr" : "", value);
            mirror_locked(r);
            return;
        }
    }
    if (SpuMboxNotifyHook next = g_replaced_notify.load(std::memory_order_acquire)) next(gid, spu, interrupt, value);
}

// ---- interrupt threads --------------------------------------------------------------------------------

int intr_thread_is_bound(uint64_t tid) {
    std::lock_guard<std::mutex> hold(g_intr_lock);
    for (const InterruptThreadSlot &s : g_intr)
        if (s.in_use != 0 && s.thread == tid) return 1;
    return 0;
}

// Blocks a handler thread until its tag has an unmasked interrupt (returns 1) or its binding is
// gone (returns 0). Status bits are not cleared here; until the guest clears them the next call
// returns at once.
int intr_wait_tag(uint64_t tid) {
    uint32_t tag = 0;
    for (;;) {
        bool bound = false;
        {
            // Held only for the lookup, so tags can be bound and released while handlers wait. The
            // slot is read again each round, which picks up such changes.
            std::lock_guard<std::mutex> hold(g_intr_lock);
            for (const InterruptThreadSlot &s : g_intr)
                if (s.in_use != 0 && s.thread == tid) {
                    bound = true;
                    tag = s.tag;
                    break;
                }
        }
        // A released slot ends the handler thread.
        if (!bound) return 0;
        // Takes the raw SPU number back out of the tag: 0x52000201 gives 2.
        const uint32_t n = (tag >> 8) & 0xFF;
        if (n < SPU_RAW_COUNT && g_raw[n].in_use.load(std::memory_order_acquire) != 0 &&
            (g_raw[n].intr_mask.load(std::memory_order_acquire) & g_raw[n].intr_status.load(std::memory_order_acquire)) != 0)
            break;
        platform_sleep_ms(1);
    }
    if (spu_report_once(&g_deliver_reports, 8))
        std::fprintf(stderr, "[intr] deliver tag 0x%08X -> thread %llu\n", tag, static_cast<unsigned long long>(tid));
    return 1;
}

// Each index is a system call number, so the table needs at least 164 entries. The rows are
// written on every call, the function overrides only on the first.
void sys_raw_spu_install(Lv2SyscallHandler *table) {
    table[84] = lv2_interrupt_thread_establish;
    table[88] = return_zero;
    table[89] = lv2_interrupt_thread_disestablish;
    table[150] = sys_raw_spu_create_interrupt_tag;
    table[151] = sys_raw_spu_set_int_mask;
    table[152] = sys_raw_spu_get_int_mask;
    table[153] = sys_raw_spu_set_int_stat;
    table[154] = sys_raw_spu_get_int_stat;
    table[160] = sys_raw_spu_create;
    table[161] = sys_raw_spu_destroy;
    table[163] = sys_raw_spu_read_puint_mb;
    // The override rows once: tests build the table more than once.
    static std::atomic<uint32_t> rows_added{0};
    if (rows_added.exchange(1) != 0) return;
    ppu_hle_override(nid_from_name("sys_raw_spu_image_load"), "sys_raw_spu_image_load", sys_raw_spu_image_load);
    ppu_hle_override(nid_from_name("sys_spu_image_close"), "sys_spu_image_close", ppu_hle_return_ok);
}
