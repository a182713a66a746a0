// The HLE tables and the dispatcher behind every import stub.
//
// Both tables are written only on the main thread during start-up and read without a lock by every
// guest thread afterwards. The dispatcher's message counters and statistics are shared by all guest
// threads; they are relaxed atomics (the call statistics of PS3_HLE_TOP sit behind a lock that is taken
// only while that switch is on), so a capped message may appear once more under contention but
// nothing tears.
#include "runtime/hle/hle.h"

#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr uint32_t NID_SYS_PRX_GET_MODULE_ID_BY_NAME = 0xE0998DBFu;
constexpr uint32_t NID_SYS_PROCESS_EXIT = 0xE6F2C1E7u;
constexpr uint32_t NID_CELL_GCM_SET_FLIP = 0xDC09357Eu;
constexpr uint32_t NID_CELL_GCM_SET_TILE = 0xD0B1D189u;
// The two network NIDs TQMX_NETOFFLINE answers with "not connected" instead of CELL_OK.
constexpr uint32_t NID_NETOFFLINE_A = 0x05893E7Cu;
constexpr uint32_t NID_NETOFFLINE_B = 0x9638F766u;

constexpr uint64_t CELL_PRX_MODULE_NOT_FOUND = 0xFFFFFFFF8001112Eull;  // sign-extended
constexpr uint64_t CELL_NET_OFFLINE = 0x80010002ull;                   // zero-extended
constexpr uint32_t UNRESOLVED_REPORT_CAP = 40;
constexpr uint32_t PTRLEAK_REPORT_CAP = 40;
constexpr uint32_t GCM_TRACE_CAP = 8;
constexpr uint32_t TUNERFIX_REPORT_CAP = 3;
constexpr uint32_t HLE_ARGS_CAP = 6;
// The caller's stack-frame slot (r1 + 40) where the PPU calling convention keeps the TOC.
constexpr uint64_t TOC_SAVE_OFFSET = 40;

// One index over both tables, from a NID to the row the dispatcher's search in registration order
// finds: the first override row with the NID, else the first main row with it. Both registrations
// keep it up to date (an override takes the slot of a main row; a later row of a kind already there
// changes nothing), so it is exact whatever the order of registrations and calls, and a dispatch
// probes one slot instead of searching both tables. The rows stay the tables' own; a slot holds the
// NID and which row. It has more than twice as many slots as both tables have rows, so it never
// fills and probe runs stay short. Written only by the registrations (main thread, start-up).
constexpr uint32_t HLE_INDEX_BITS = 14;
constexpr uint32_t HLE_INDEX_SLOTS = 1u << HLE_INDEX_BITS;
static_assert(HLE_INDEX_SLOTS >= 2 * (HLE_MAIN_CAPACITY + HLE_OVERRIDE_CAPACITY));
constexpr uint32_t HLE_REF_OVERRIDE = 0x80000000u;  // else a main row
constexpr uint32_t HLE_REF_ROW = 0x0000FFFFu;       // row number + 1; 0 is an empty slot

struct HleIndexSlot {
    uint32_t nid;
    uint32_t ref;
};

struct HleMainTable {
    HleMainEntry rows[HLE_MAIN_CAPACITY];
    uint32_t count;
    bool initialised;
};

struct HleOverrideTable {
    HleOverrideEntry rows[HLE_OVERRIDE_CAPACITY];
    uint32_t count;
};

HleMainTable g_hle_main;
HleOverrideTable g_hle_override;
HleIndexSlot g_hle_index[HLE_INDEX_SLOTS];

inline uint32_t hle_index_home(uint32_t nid) {
    // Real NIDs are hash bytes already; the multiply spreads hand-made sequential ones too.
    return (nid * 0x9E3779B1u) >> (32 - HLE_INDEX_BITS);
}

// The slot holding the NID, or the empty slot where it would go.
inline HleIndexSlot *hle_index_slot(uint32_t nid) {
    for (uint32_t s = hle_index_home(nid);; s = (s + 1) & (HLE_INDEX_SLOTS - 1)) {
        HleIndexSlot *slot = &g_hle_index[s];
        if (slot->ref == 0 || slot->nid == nid) return slot;
    }
}

// Records a newly registered row under its NID unless the slot already names the row that wins.
void hle_index_note(uint32_t nid, uint32_t ref) {
    HleIndexSlot *slot = hle_index_slot(nid);
    if (slot->ref != 0 && ((slot->ref & HLE_REF_OVERRIDE) != 0 || (ref & HLE_REF_OVERRIDE) == 0)) return;
    *slot = HleIndexSlot{nid, ref};
}

// Switches the dispatcher reads once, on its first call. TQMX_TUNERFIX and PS3_EXIT_CHAIN are not
// here: they are looked up on each call they concern.
struct HleSwitches {
    uint32_t bt_every;   // HLE_BT_EVERY: dump every n-th call per thread slot; 0 off
    long top_seconds;    // PS3_HLE_TOP: report interval; below 1 off
    bool args_on;        // PS3_HLE_ARGS set
    uint32_t args_nid;   // ... to this NID (hexadecimal)
    bool ptrcheck;       // PS3_HLE_PTRCHECK
    bool netoffline;     // TQMX_NETOFFLINE
    bool nospill;        // FLOW_NOSPILL
    bool milestones;     // the milestone log is open (it decides that once, too)
    int64_t trace;       // PS3_HLE_TRACE: how many calls get a trace line
    bool plain;          // none of bt_every, top_seconds, args, ptrcheck, milestones, trace is on
};

long env_decimal(const char *name) {
    const char *s = std::getenv(name);
    if (s == nullptr || *s == '\0') return 0;
    return std::strtol(s, nullptr, 10);
}

HleSwitches read_switches() {
    HleSwitches sw{};
    long bt = env_decimal("HLE_BT_EVERY");
    sw.bt_every = bt > 0 ? static_cast<uint32_t>(bt) : 0;
    sw.top_seconds = env_decimal("PS3_HLE_TOP");
    const char *args = std::getenv("PS3_HLE_ARGS");
    if (args != nullptr && *args != '\0') {
        sw.args_on = true;
        sw.args_nid = static_cast<uint32_t>(std::strtoul(args, nullptr, 16));
    }
    sw.ptrcheck = std::getenv("PS3_HLE_PTRCHECK") != nullptr;
    sw.netoffline = std::getenv("TQMX_NETOFFLINE") != nullptr;
    sw.nospill = std::getenv("FLOW_NOSPILL") != nullptr;
    sw.milestones = milestone_log_open();
    const char *trace = std::getenv("PS3_HLE_TRACE");
    if (trace != nullptr && *trace != '\0') {
        long long n = std::strtoll(trace, nullptr, 10);
        sw.trace = n > 0 ? static_cast<int64_t>(n) : 0;
    }
    return sw;
}

// Read on the first call and kept: the first dispatch publishes them (release), every later one
// checks one flag. `plain` says that no switch of the per-call diagnostics is on.
HleSwitches g_hle_switches;
std::atomic<int> g_hle_switches_ready{0};

[[gnu::cold, gnu::noinline]] void hle_switches_read() {
    static std::once_flag once;
    std::call_once(once, [] {
        HleSwitches sw = read_switches();
        sw.plain = sw.bt_every == 0 && sw.top_seconds < 1 && !sw.args_on && !sw.ptrcheck && !sw.milestones &&
                   sw.trace == 0;
        g_hle_switches = sw;
        g_hle_switches_ready.store(1, std::memory_order_release);
    });
}

inline const HleSwitches &hle_switches() {
    if (g_hle_switches_ready.load(std::memory_order_acquire) == 0) [[unlikely]]
        hle_switches_read();
    return g_hle_switches;
}

// PS3_HLE_TRACE: how many more calls get a trace line.
std::atomic<int64_t> &hle_trace_left() {
    static std::atomic<int64_t> left{hle_switches().trace};
    return left;
}

struct HleDispatchCounters {
    std::atomic<uint32_t> unresolved;
    std::atomic<uint32_t> ptrleak;
    std::atomic<uint32_t> gcm_trace;
    std::atomic<uint32_t> tunerfix;
    std::atomic<uint32_t> args;
    std::atomic<uint32_t> bt_every[8];  // by guest thread id & 7
};

HleDispatchCounters g_hle_counters;

struct HleTopEntry {
    uint32_t nid;
    const char *name;
    uint32_t count;
    uint32_t last_tid;
    uint32_t last_lr;
};

struct HleTopStats {
    std::mutex lock;
    HleTopEntry entries[256];
    uint32_t entry_count;
    bool have_time;
    uint64_t last_report_us;
};

HleTopStats g_hle_top;

void hle_top_note(const HleSwitches &sw, uint32_t nid, const char *name, const PpuContext *ctx) {
    std::lock_guard<std::mutex> hold(g_hle_top.lock);
    HleTopStats &t = g_hle_top;
    uint32_t k = t.entry_count;
    uint32_t i = 0;
    while (i < k && t.entries[i].nid != nid) i++;
    if (i == k && k < 256) {
        t.entries[k] = HleTopEntry{nid, name, 0, 0, 0};
        t.entry_count = k + 1;
    }
    if (i < t.entry_count) {
        t.entries[i].count += 1;
        t.entries[i].last_tid = static_cast<uint32_t>(ctx->tid);
        t.entries[i].last_lr = static_cast<uint32_t>(ctx->lr);
    }

    uint64_t now_us = platform_monotonic_ns() / 1000;
    if (!t.have_time) {
        t.have_time = true;
        t.last_report_us = now_us;
        return;
    }
    uint64_t interval_us = static_cast<uint64_t>(sw.top_seconds) * 1000000ull;
    if (now_us - t.last_report_us < interval_us) return;
    t.last_report_us = now_us;
    std::fprintf(stderr, "--- HLE calls (last %lds) ---\n", sw.top_seconds);
    for (int shown = 0; shown < 10; shown++) {
        uint32_t best = t.entry_count;
        for (uint32_t j = 0; j < t.entry_count; j++) {
            if (t.entries[j].count == 0) continue;
            if (best == t.entry_count || t.entries[j].count > t.entries[best].count) best = j;
        }
        if (best == t.entry_count) break;
        HleTopEntry &e = t.entries[best];
        std::fprintf(stderr, "  %8u  %-36s tid=%-3u lr=0x%08X\n", e.count, e.name ? e.name : "?",
                     e.last_tid, e.last_lr);
        e.count = 0;
    }
    for (uint32_t j = 0; j < t.entry_count; j++) t.entries[j].count = 0;
}

bool exit_chain_code_word(uint32_t w) {
    return (w >= 0x10000u && w < 0x900000u && w != 0x008969A8u) || (w >> 20) == 0x300u;
}

// What led to sys_process_exit: the code, the guest stack words that look like return addresses, and
// the host frames as offsets from the program's load address.
void hle_exit_chain_report(const PpuContext *ctx) {
    uint32_t code = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t lr = static_cast<uint32_t>(ctx->lr);
    uint32_t sp = static_cast<uint32_t>(ctx->gpr[1]);
    std::fprintf(stderr, "[exit-chain] code=0x%X lr=0x%08X sp=0x%08X\n", code, lr, sp);

    std::fprintf(stderr, "[exit-chain] codeptrs:");
    uint64_t end = static_cast<uint64_t>(sp) + 0x3000;
    if (end > 0x0FF00000u) end = 0x0FF00000u;
    int shown = 0;
    bool have_last = false;
    uint32_t last = 0;
    for (uint64_t a = sp; a < end && shown < 60; a += 4) {
        uint32_t w = vm_read32(a);
        if (!exit_chain_code_word(w)) continue;
        if (have_last && w == last) continue;
        std::fprintf(stderr, " %08X", w);
        last = w;
        have_last = true;
        shown++;
    }
    std::fprintf(stderr, "\n");

    uintptr_t frames[40];
    int n = platform_capture_stack(frames, 40);
    uintptr_t base = platform_module_base();
    std::fprintf(stderr, "[exit-chain] HOST-bt rva:");
    for (int i = 0; i < n; i++)
        std::fprintf(stderr, " %llX", static_cast<unsigned long long>(frames[i] - base));
    std::fprintf(stderr, "\n");
}

// Whatever way a firmware call ends (return, or an exception such as PpuThreadExit unwinding
// through here), the caller gets its r2 back and finds it in its frame's TOC slot.
// The slot's address is kept rather than r1 itself: copying r1 and r2 as they lie side by side in
// the context lets the compiler read both with one 16-byte load, which cannot be forwarded from the
// two 8-byte stores the caller has just made there and stalls every call.
struct HleTocRestore {
    PpuContext *ctx;
    uint64_t slot;
    uint64_t r2;
    explicit HleTocRestore(PpuContext *c) : ctx(c), slot(c->gpr[1] + TOC_SAVE_OFFSET), r2(c->gpr[2]) {}
    HleTocRestore(const HleTocRestore &) = delete;
    HleTocRestore &operator=(const HleTocRestore &) = delete;
    ~HleTocRestore() {
        ctx->gpr[2] = r2;
        vm_write64(slot, r2);
    }
};

[[gnu::cold, gnu::noinline]] void hle_unresolved(const HleSwitches &sw, uint32_t nid, PpuContext *ctx) {
    if (sw.milestones) milestone("hle:unresolved:0x%08X", nid);
    if (g_hle_counters.unresolved.fetch_add(1, std::memory_order_relaxed) < UNRESOLVED_REPORT_CAP)
        std::fprintf(stderr, "[hle] unresolved NID 0x%08X\n", nid);
    uint64_t r3 = 0;
    if (sw.netoffline && (nid == NID_NETOFFLINE_A || nid == NID_NETOFFLINE_B)) r3 = CELL_NET_OFFLINE;
    ctx->gpr[3] = r3;
}

// ---- The dispatcher's diagnostics, out of its way ----------------------------------------------

[[gnu::cold, gnu::noinline]] void hle_bt_every(const HleSwitches &sw, uint32_t nid, PpuContext *ctx) {
    uint32_t old = g_hle_counters.bt_every[ctx->tid & 7].fetch_add(1, std::memory_order_relaxed);
    if (old % sw.bt_every != 0) return;
    char tag[64];
    std::snprintf(tag, sizeof tag, "hle#%u tid=%llu nid=0x%08X", old, static_cast<unsigned long long>(ctx->tid),
                  nid);
    ppu_dump_guest_stack(ctx, tag);
    ppu_bctrl_ring_dump(ctx, tag);
}

// TQMX_TUNERFIX (looked up on each such call): the profiler module is reported as not loaded. True
// when the call was answered.
[[gnu::cold, gnu::noinline]] bool hle_tunerfix(PpuContext *ctx) {
    if (std::getenv("TQMX_TUNERFIX") == nullptr) return false;
    ctx->gpr[3] = CELL_PRX_MODULE_NOT_FOUND;
    if (g_hle_counters.tunerfix.fetch_add(1, std::memory_order_relaxed) < TUNERFIX_REPORT_CAP)
        std::fprintf(stderr, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n");
    return true;
}

[[gnu::cold, gnu::noinline]] void hle_trace_lines(const HleSwitches &sw, uint32_t nid, const PpuContext *ctx) {
    if (sw.trace > 0 && hle_trace_left().load(std::memory_order_relaxed) > 0) {
        hle_trace_left().fetch_sub(1, std::memory_order_relaxed);
        std::fprintf(stderr, "[HLETRACE] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X lr=0x%08X\n", nid,
                     static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[4]),
                     static_cast<uint32_t>(ctx->gpr[5]), static_cast<uint32_t>(ctx->lr));
    }
    if (sw.args_on && nid == sw.args_nid &&
        g_hle_counters.args.fetch_add(1, std::memory_order_relaxed) < HLE_ARGS_CAP) {
        const uint64_t *r = ctx->gpr;
        std::fprintf(stderr,
                     "[hle-args] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7=0x%08X "
                     "r8=0x%08X r9=0x%08X r10=0x%08X lr=0x%08X\n",
                     nid, static_cast<uint32_t>(r[3]), static_cast<uint32_t>(r[4]), static_cast<uint32_t>(r[5]),
                     static_cast<uint32_t>(r[6]), static_cast<uint32_t>(r[7]), static_cast<uint32_t>(r[8]),
                     static_cast<uint32_t>(r[9]), static_cast<uint32_t>(r[10]), static_cast<uint32_t>(ctx->lr));
    }
}

// sys_process_exit with a non-zero code, or with PS3_EXIT_CHAIN (looked up on each such call).
[[gnu::cold, gnu::noinline]] void hle_exit_chain_check(const PpuContext *ctx) {
    if (static_cast<uint32_t>(ctx->gpr[3]) != 0 || std::getenv("PS3_EXIT_CHAIN") != nullptr)
        hle_exit_chain_report(ctx);
}

[[gnu::cold, gnu::noinline]] void hle_main_notes(const HleSwitches &sw, uint32_t nid, const HleMainEntry &row,
                                                 const PpuContext *ctx) {
    if (sw.top_seconds >= 1) hle_top_note(sw, nid, row.name, ctx);
    if (sw.milestones) milestone("hle:%s", row.name);
}

// Printed without any switch, for the first calls of either NID together.
[[gnu::cold, gnu::noinline]] void hle_gcm_trace(const HleMainEntry &row, const PpuContext *ctx) {
    if (g_hle_counters.gcm_trace.fetch_add(1, std::memory_order_relaxed) >= GCM_TRACE_CAP) return;
    const uint64_t *r = ctx->gpr;
    std::fprintf(stderr, "[hle-trace] %s lr=0x%08X cia=0x%08X r3..r8=%08X %08X %08X %08X %08X %08X\n", row.name,
                 static_cast<uint32_t>(ctx->lr), static_cast<uint32_t>(ctx->cia), static_cast<uint32_t>(r[3]),
                 static_cast<uint32_t>(r[4]), static_cast<uint32_t>(r[5]), static_cast<uint32_t>(r[6]),
                 static_cast<uint32_t>(r[7]), static_cast<uint32_t>(r[8]));
}

[[gnu::cold, gnu::noinline]] void hle_ptrcheck(uint32_t nid, const HleMainEntry &row, uint64_t result) {
    uint32_t v = static_cast<uint32_t>(result);
    uint32_t hi = v >> 16;
    if (v >= 0x10000000u && hi != 0x8001u && hi != 0x8002u &&
        g_hle_counters.ptrleak.fetch_add(1, std::memory_order_relaxed) < PTRLEAK_REPORT_CAP) {
        std::fprintf(stderr, "[PTRLEAK] NID 0x%08X %s returned 0x%08X (out-of-guest-RAM host ptr?)\n", nid,
                     row.name != nullptr ? row.name : "?", v);
    }
}

}  // namespace

void ppu_hle_register(uint32_t nid, const char *name, HleMainHandler handler) {
    if (!g_hle_main.initialised) {
        g_hle_main.count = 0;
        g_hle_main.initialised = true;
    }
    if (g_hle_main.count >= HLE_MAIN_CAPACITY) return;
    g_hle_main.rows[g_hle_main.count] = HleMainEntry{nid, name, handler};
    g_hle_main.count++;
    hle_index_note(nid, g_hle_main.count);
}

void ppu_hle_override(uint32_t nid, const char *name, HleOverrideHandler handler) {
    if (g_hle_override.count >= HLE_OVERRIDE_CAPACITY) return;
    g_hle_override.rows[g_hle_override.count] =
        HleOverrideEntry{nid, handler, name != nullptr ? name : "?"};
    g_hle_override.count++;
    hle_index_note(nid, HLE_REF_OVERRIDE | g_hle_override.count);
}

uint32_t ppu_hle_main_count() {
    return g_hle_main.initialised ? g_hle_main.count : 0;
}

const HleMainEntry *ppu_hle_main_rows() {
    return g_hle_main.rows;
}

uint32_t ppu_hle_override_count() {
    return g_hle_override.count;
}

const HleOverrideEntry *ppu_hle_override_rows() {
    return g_hle_override.rows;
}

HleHooks hle_hooks;

void ppu_hle_warn_if_empty() {
    if (g_hle_main.initialised && g_hle_main.count > 0) return;
    std::fprintf(stderr,
                 "\n[ps3] WARNING: no HLE handlers are registered.\n"
                 "[ps3]   ppu_hle_register_all is the empty stub, so every firmware import will\n"
                 "[ps3]   return 0, and the first indirect call through an import lands on the\n"
                 "[ps3]   stub's instruction word (such as 0x39800000, li r12,0) instead of code.\n"
                 "[ps3]   Build the generated source src/gen/ppu_hle_nids into the runner.\n\n");
    std::fflush(stderr);
}

void ppu_hle_dispatch(uint32_t nid, PpuContext *ctx) {
    const HleSwitches &sw = hle_switches();
    if (sw.bt_every > 0) hle_bt_every(sw, nid, ctx);

    // From here on r2 and its TOC slot are put back however the call ends.
    HleTocRestore restore(ctx);

    hle_run_pending_handlers();

    if (nid == NID_SYS_PRX_GET_MODULE_ID_BY_NAME && hle_tunerfix(ctx)) return;

    // The import stub reached us by a tail jump, so our return address is in its caller.
    ppu_thread_note_caller(
        ctx, ppu_guest_func_of_host(reinterpret_cast<uintptr_t>(__builtin_return_address(0))));

    if (!sw.plain) hle_trace_lines(sw, nid, ctx);
    if (nid == NID_SYS_PROCESS_EXIT) hle_exit_chain_check(ctx);

    if (!sw.nospill) vm_write64(ctx->gpr[1] + TOC_SAVE_OFFSET, ctx->gpr[2]);

    const HleIndexSlot *slot = hle_index_slot(nid);
    if ((slot->ref & HLE_REF_OVERRIDE) != 0) {
        const HleOverrideEntry &row = g_hle_override.rows[(slot->ref & HLE_REF_ROW) - 1];
        if (sw.milestones) milestone("hle:%s", row.name);
        row.handler(ctx);
        return;
    }

    // The first main row with the NID decides: a null handler there is unresolved, even when a later
    // row carries the same NID.
    if (slot->ref != 0 && g_hle_main.rows[slot->ref - 1].handler != nullptr) {
        const HleMainEntry &row = g_hle_main.rows[slot->ref - 1];
        if (!sw.plain) hle_main_notes(sw, nid, row, ctx);
        if (nid == NID_CELL_GCM_SET_FLIP || nid == NID_CELL_GCM_SET_TILE) hle_gcm_trace(row, ctx);
        uint64_t *r = ctx->gpr;
        uint64_t result = row.handler(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
        r[3] = result;
        if (sw.ptrcheck) hle_ptrcheck(nid, row, result);
        return;
    }

    hle_unresolved(sw, nid, ctx);
}

void ppu_hle_nop(PpuContext *) {}

void ppu_hle_return_ok(PpuContext *ctx) {
    ctx->gpr[3] = 0;
}

uint64_t ppu_hle_main_return_zero(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    return 0;
}
