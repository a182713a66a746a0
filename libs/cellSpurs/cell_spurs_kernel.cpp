// The instance's host threads: one kernel thread that chooses workloads for all SPUs of the
// instance, and one worker per SPU that runs the chosen lifted policy module on a context kept per
// (workload, SPU), so a module finds its local store as it left it. The kernel waits at most a
// millisecond per pass and is woken at once by every change of a workload.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "platform/platform_file.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lifted policy modules nest deeply on the host stack: the threads get room for that.
constexpr size_t SPURS_THREAD_STACK = 16u << 20;
constexpr uint32_t PM_LS_BASE = 0xA00;
// The module is copied to 0xA00 and up, so one of this length ends at 0x3FA00. The 0x600 bytes
// above stay free for the stack, whose pointer starts at 0x3FFB0.
constexpr uint32_t PM_MAX_LENGTH = 0x40000 - PM_LS_BASE - 0x600;  // 0x3F600
// This address lies just below the module. It is both the return address a run starts with and the
// pc at which spurs_run_pm takes a run as ended normally.
constexpr uint32_t PM_EXIT = 0x9C0;
constexpr uint32_t PM_POLL = 0x9D0;

std::atomic<int> s_no_pm{-1};

// ---- Kept policy-module contexts ----

struct PolicyBlock;

// The context one SPU keeps for one workload. The fields from data to image are its key:
// spurs_run_pm goes on with the context when all five match the new run, and wipes it otherwise.
struct PolicySlot {
    std::mutex lock;  // held for the whole of a run
    SpuContext *ctx;
    uint64_t data;
    uint32_t pm_source;
    uint32_t pm_length;
    SpuFn entry;
    int32_t image;
    // Set when a run registers, so that the run can find the counters it has to lower when it
    // ends.
    PolicyBlock *block;
    uint32_t wid;
};

// The kept contexts of one instance, found by its address in spurs. Everything here but the
// contents of the slots is guarded by the cache lock.
struct PolicyBlock {
    uint32_t used;
    // Set while the instance is being released. New runs are refused from then on, so active_runs
    // can only fall.
    uint32_t finalizing;
    // Raised before a run takes its slot lock and lowered after it has let it go, so zero means
    // that no slot of the block is in use.
    uint32_t active_runs;
    uint32_t wid_runs[SPURS_MAX_WORKLOADS];
    uint32_t spurs;
    PolicySlot slots[SPURS_MAX_WORKLOADS][6];
};

// Lock order is cache lock first, then a slot's lock, as spurs_pm_cache_release_instance takes
// them. A run must therefore drop its slot lock before it takes the cache lock again, or the two
// could deadlock.
struct PolicyCache {
    std::mutex lock;
    std::condition_variable changed;
    PolicyBlock blocks[SPURS_MAX_INSTANCES];
};
PolicyCache &s_cache = *new PolicyCache();  // never destroyed: workers may still run at exit

// Caller holds the cache lock. A block that is being finalized is still found, so callers check
// that flag themselves.
PolicyBlock *block_of(uint32_t spurs) {
    for (PolicyBlock &b : s_cache.blocks)
        if (b.used != 0 && b.spurs == spurs) return &b;
    return nullptr;
}

// Caller makes sure that no run uses the slot. Reservations and transfer engine are released while
// the context still exists, since both calls take its pointer. A slot without a context just has
// its key cleared.
void slot_free_context(PolicySlot &s) {
    if (s.ctx != nullptr) {
        spu_resv_release_holder(s.ctx);
        spu_mfc_engine_release(s.ctx);
        spu_context_delete(s.ctx);
    }
    s.ctx = nullptr;
    s.data = 0;
    s.pm_source = 0;
    s.pm_length = 0;
    s.entry = nullptr;
    s.image = 0;
}

// Stores big-endian, high word first: 0x0000000112345678 puts 0x00000001 at ls and 0x12345678 at
// ls + 4.
void ls_put64(SpuContext *ctx, uint32_t ls, uint64_t v) {
    spu_ls_set_word(ctx, ls, static_cast<uint32_t>(v >> 32));
    spu_ls_set_word(ctx, ls + 4, static_cast<uint32_t>(v));
}

// ---- The kernel ----

// SPU_DUMP_MISS, read at each miss: the module's bytes go to that folder for lifting.
void pm_dump_miss(uint32_t wid, uint64_t fp, const uint8_t *bytes, uint32_t size) {
    const char *dir = std::getenv("SPU_DUMP_MISS");
    if (dir == nullptr || *dir == '\0' || bytes == nullptr) return;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", dir, static_cast<unsigned long long>(fp), size);
    if (!platform_create_directories(dir) || !platform_file_replace_atomic(path, bytes, size)) {
        std::printf("[cellSpurs] wid=%u PM dump to %s failed\n", wid, path);
        return;
    }
    std::printf("[cellSpurs] wid=%u PM dumped to %s\n", wid, path);
}

// Resolution of the workload's policy module, once per added workload; caller holds the table lock.
bool pm_resolve(uint32_t wid) {
    SpursPmCacheRow &c = spurs_pm_cache[wid];
    // State 0 means not tried yet, 1 resolved and -1 failed. Both results stick, so a module that
    // is not lifted is fingerprinted, reported and dumped once, not on each scan.
    if (c.state != 0) return c.state == 1;
    const SpursWorkloadRow &r = spurs_workloads[wid];
    uint64_t fp = 0;
    // The 64-bit address must fit in 32 bits before the cast, or a truncated one could pass the
    // range check. An address outside guest memory is never read and counts as not lifted, with
    // fingerprint 0.
    bool inside = r.pm <= 0xFFFFFFFFull && spurs_record_ok(static_cast<uint32_t>(r.pm), r.pm_size);
    if (inside) fp = spu_image_fingerprint(vm_base + r.pm, r.pm_size);
    int32_t image = 0;
    SpuFn entry = inside ? spu_image_lookup(fp, &image) : nullptr;
    if (entry != nullptr) {
        c.entry = entry;
        c.image = image;
        c.state = 1;
        std::printf("[cellSpurs] wid=%u PM resolved (fp=0x%016llX image=%d)\n", wid,
                    static_cast<unsigned long long>(fp), image);
        return true;
    }
    c.state = -1;
    std::printf("[cellSpurs] wid=%u PM NOT LIFTED (fp=0x%016llX size=%u) -- workload will not run\n", wid,
                static_cast<unsigned long long>(fp), r.pm_size);
    if (inside) pm_dump_miss(wid, fp, vm_base + r.pm, r.pm_size);
    return false;
}

// One choice for worker i; caller holds the instance and the table lock.
bool choose_for(SpursInstance *in, uint32_t ea, uint32_t i, uint32_t enabled) {
    // One full round over the workloads at most. The cursor lives in the instance and moves on
    // before the tests, so the next choice starts behind this workload and they take turns.
    for (uint32_t attempt = 0; attempt < SPURS_MAX_WORKLOADS; ++attempt) {
        const uint32_t wid = in->cursor;
        in->cursor = (in->cursor + 1) % SPURS_MAX_WORKLOADS;
        // Workload 0 is the top bit: for wid 3 the mask is 0x10000000.
        if ((enabled & (0x80000000u >> wid)) == 0) continue;
        if (vm_peek8(ea + SPURS_OFF_STATE + wid) != SPURS_WL_RUNNABLE) continue;
        const SpursWorkloadRow &r = spurs_workloads[wid];
        // The workload table is shared between instances, so the row must belong to this one. Rows
        // with a taskset are not run from here.
        if (r.used == 0 || r.owner != ea || r.taskset != 0) continue;
        // The workload's 32-byte record has one byte per SPU from offset 24. Zero bars the
        // workload from worker i.
        if (vm_peek8(ea + SPURS_OFF_WL_INFO + 32 * wid + 24 + i) == 0) continue;
        const uint8_t max_c = vm_peek8(ea + SPURS_OFF_MAX_CONT + wid);
        if (max_c == 0 || in->running[wid] >= max_c) continue;
        // Tested after the cheap conditions, so a module is looked up only once its workload could
        // really run.
        if (!pm_resolve(wid)) continue;
        const bool work = vm_peek8(ea + SPURS_OFF_READY + wid) != 0 ||
                          (vm_peek16(ea + SPURS_OFF_SIGNAL) & (0x8000u >> wid)) != 0;
        // A workload with neither ready count nor signal is still tried, but just on scans
        // divisible by 2^backoff: with backoff 3 that is one scan in eight. Real work resets the
        // backoff at once.
        if (work)
            in->backoff[wid] = 0;
        else if ((in->scans & ((1u << in->backoff[wid]) - 1)) != 0)
            continue;

        // The choice uses up one ready count and the workload's signal bit. Both are read again
        // inside the update, so it works on their present values and a count of zero is not
        // decremented.
        spurs_line_update(ea, [&] {
            const uint8_t ready = vm_peek8(ea + SPURS_OFF_READY + wid);
            if (ready != 0) vm_poke8(ea + SPURS_OFF_READY + wid, ready - 1);
            const uint16_t sig = vm_peek16(ea + SPURS_OFF_SIGNAL);
            if ((sig & (0x8000u >> wid)) != 0) vm_poke16(ea + SPURS_OFF_SIGNAL, sig & ~(0x8000u >> wid));
        });
        // The worker gets its own copy of what it needs, so it can run without holding the table
        // lock.
        SpursWorker &w = in->workers[i];
        w.pm_entry = spurs_pm_cache[wid].entry;
        w.image = spurs_pm_cache[wid].image;
        w.pm_addr = static_cast<uint32_t>(r.pm);
        w.pm_size = r.pm_size;
        w.data = vm_peek64(ea + SPURS_OFF_WL_INFO + 32 * wid + 8);
        w.wid = wid;
        w.spurs = ea;
        // The count in the instance decides about contention. The byte in guest memory is a copy
        // of it, written here and again when the run ends.
        in->running[wid] += 1;
        const uint8_t running = in->running[wid];
        spurs_line_update(ea, [&] { vm_poke8(ea + SPURS_OFF_CONTENTION + wid, running); });
        // The worker looks at busy under in->lock, which the kernel still holds, so it finds the
        // job complete.
        w.busy = 1;
        // Kernel and workers wait on the same condition variable, so waking just one thread could
        // wake the wrong one.
        in->wake.notify_all();
        return true;
    }
    return false;
}

// Holds in->lock except while it waits. Each pass gives every idle worker at most one workload;
// the workers clear busy and wake it when they are done.
void kernel_thread(void *arg) {
    SpursInstance *in = static_cast<SpursInstance *>(arg);
    std::fprintf(stderr, "[PORTTID] spurs_kernel=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    const bool no_pm = env_switch_present(&s_no_pm, "PS3_NO_SPURS_PM");
    std::unique_lock<std::mutex> hold(in->lock);
    while (!in->stopping) {
        // There is no predicate: a needless wake costs one extra pass, and stopping is tested
        // right after it.
        in->wake.wait_for(hold, std::chrono::milliseconds(1));
        if (in->stopping) break;
        // With the switch set the thread chooses nothing but keeps looping, so it still ends when
        // asked to stop.
        if (no_pm) continue;
        const uint32_t ea = in->ea.load(std::memory_order_relaxed);
        // Taken after the instance lock and dropped at the end of the pass, before the next wait.
        // It is exclusive because pm_resolve writes the module cache.
        std::unique_lock<std::shared_mutex> table(spurs_workload_lock);
        ++in->scans;
        const uint32_t enabled = vm_peek32(ea + SPURS_OFF_ENABLED);
        for (uint32_t i = 0; i < in->spu_count; ++i)
            if (in->workers[i].busy == 0) choose_for(in, ea, i, enabled);
    }
}

// Waits for busy, runs the job without the lock, then books the result under it. The SpursWorker
// belongs to the instance, which must outlive the thread.
void pm_worker(void *arg) {
    SpursWorker *w = static_cast<SpursWorker *>(arg);
    SpursInstance *in = w->owner;
    SpuAltStack alt;
    std::fprintf(stderr, "[PORTTID] spurs_pm_worker=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    std::unique_lock<std::mutex> hold(in->lock);
    for (;;) {
        // Stopping is looked at only while there is no job, so a job already handed over is still
        // run.
        while (w->busy == 0) {
            if (in->stopping) return;
            in->wake.wait(hold);
        }
        // busy stays 1 during the run, which keeps the kernel from giving this worker another job.
        // The lock is dropped because the kernel and the other workers need it meanwhile.
        const SpursWorker job = *w;
        hold.unlock();
        spurs_run_pm(job.pm_entry, job.image, job.pm_addr, job.pm_size, job.data, job.wid, job.spurs, w->spu);
        // Taken from the thread's own state, which spurs_run_pm leaves standing after the run.
        const uint32_t polls = g_spu_thread.pm_poll_count;
        hold.lock();
        const uint32_t wid = job.wid;
        if (in->running[wid] != 0) in->running[wid] -= 1;
        const uint8_t running = in->running[wid];
        spurs_line_update(job.spurs, [&] { vm_poke8(job.spurs + SPURS_OFF_CONTENTION + wid, running); });
        // A run that polled clears the backoff, and one that did not raises it, up to 4. After
        // four such runs in a row an idle workload is tried on one scan in sixteen.
        if (polls != 0)
            in->backoff[wid] = 0;
        else if (in->backoff[wid] < 4)
            in->backoff[wid] += 1;
        w->busy = 0;
        in->wake.notify_all();
    }
}

std::atomic<uint32_t> s_pm_end_reports{0};
thread_local std::atomic<int> t_pm_fresh{-1}, t_ctx_log{-1};
// Counts per thread, so the run numbers in the trace are those of one worker.
thread_local unsigned long t_runs = 0;

// The hop addresses that led to a run's end away from the kernel's exit.
void print_recent_pcs() {
    uint32_t pcs[32];
    const uint32_t n = spu_recent_pcs(pcs, 32);
    for (uint32_t i = 0; i < n; ++i) std::fprintf(stderr, " %05X", pcs[i]);
    std::fprintf(stderr, "\n");
}

// ---- Diagnostics of a run, each under its own switch ----

// Named local-store regions the flow reports show: the kernel block, the job pipeline the module
// fetches its command lists into and its record ring, and the module's own head and stack. The
// "dump#" report shows the first seven.
struct LsRegion {
    const char *name;
    uint32_t ls, size;
};
// The order matters because flow_disarm prints the first seven by index. The stack region ends at
// 0x3FFB0, where a run's stack pointer starts.
constexpr LsRegion FLOW_REGIONS[9] = {
    {"kernel", 0x1C0, 0x28},  {"joblist", 0xC00, 0x60}, {"jobring", 0xDF0, 0x20},
    {"jobrec", 0xE10, 0x20},  {"pm_args", 0x100, 0x20}, {"codeload", 0x1320, 0x20},
    {"stack", 0x3FF80, 0x30}, {"pm_head", 0xA00, 0x20}, {"ls_low", 0x000, 0x20},
};

// The local store may be written by the run while the watchdog reads it: byte by byte, relaxed.
uint32_t ls_word_racy(const SpuContext *ctx, uint32_t a) {
    uint32_t v = 0;
    // Builds the word big-endian and wraps at the end of local store. Bytes 12 34 56 78 give
    // 0x12345678; during a run the word may mix old and new bytes.
    for (uint32_t i = 0; i < 4; ++i) v = v << 8 | __atomic_load_n(&ctx->ls[(a + i) & 0x3FFFF], __ATOMIC_RELAXED);
    return v;
}

void print_region(const SpuContext *ctx, const LsRegion &r) {
    std::fprintf(stderr, "[pm-flow]   %-8s LS[0x%05X]:", r.name, r.ls);
    for (uint32_t o = 0; o < r.size; o += 4) std::fprintf(stderr, " %08X", ls_word_racy(ctx, r.ls + o));
    std::fprintf(stderr, "\n");
}

void print_flow_pcs() {
    // The acquire load comes first, and just that many entries are read, since the run may still
    // be adding more.
    const uint32_t n = spu_flow_count.load(std::memory_order_acquire);
    std::fprintf(stderr, "[pm-flow]   recorded %u piece addresses:", n);
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(stderr, "%s%05X", i % 16 == 0 ? "\n[pm-flow]    " : " ",
                     spu_flow_pcs[i].load(std::memory_order_relaxed));
    std::fprintf(stderr, "\n");
}

// SPURS_PM_FLOW: one armed run at a time. The run disarms under the lock, so the watchdog, which
// reports under it, never reads a context whose run has ended.
struct FlowState {
    std::mutex lock;
    // Null when no run is armed. Guarded by the lock, like the fields up to watch_serial.
    SpuContext *ctx;
    uint32_t wid, spu;
    uint64_t serial;        // armings so far; the watchdog judges the run it was started for
    uint64_t watch_serial;
    std::atomic<bool> watchdog_started;
};
FlowState &s_flow = *new FlowState();
// Switches read once per thread.
thread_local std::atomic<int> t_flow{-1}, t_flow_all{-1}, t_pipe{-1}, t_claimlog{-1};
thread_local std::atomic<uint32_t> t_arm_reports{0}, t_flow_dumps{0}, t_claim_reports{0}, t_changed_reports{0};
thread_local uint32_t t_pipe_runs[SPURS_MAX_WORKLOADS];

// The watchdog reads it once as it starts, so a test must set it before the first run is armed.
std::atomic<uint32_t> s_flow_watch_ms{5000};
std::atomic<bool> s_flow_watch_reported{false};

// Sleeps once, then checks whether the run it was started for is still armed. It holds the lock
// while it prints, so flow_disarm waits and the context stays in place.
void flow_watchdog(void *) {
    platform_sleep_ms(s_flow_watch_ms.load(std::memory_order_relaxed));
    std::lock_guard<std::mutex> hold(s_flow.lock);
    // Sets the flag on both ways out, after the output and before the lock is released.
    struct Reported {
        ~Reported() { s_flow_watch_reported.store(true, std::memory_order_release); }
    } reported;
    const SpuContext *ctx = s_flow.ctx;
    // A context alone is not enough: the first run may have ended and a later one been armed,
    // which the serial shows.
    if (ctx == nullptr || s_flow.serial != s_flow.watch_serial) {
        std::fprintf(stderr, "[pm-flow] watchdog: run returned (no hang)\n");
        return;
    }
    // The running thread keeps moving it; the recorded hops stop at 8192.
    const uint32_t pc = __atomic_load_n(&ctx->pc, __ATOMIC_RELAXED) & SPU_LS_MASK;
    std::fprintf(stderr, "[pm-flow] HUNG-RUN PARTIAL wid=%u spu=%u live pc=0x%05X after 5s\n", s_flow.wid, s_flow.spu,
                 pc);
    std::fprintf(stderr, "[pm-flow]   LS[pc]:");
    for (uint32_t o = 0; o < 32; ++o)
        std::fprintf(stderr, " %02X", __atomic_load_n(&ctx->ls[(pc + o) & 0x3FFFF], __ATOMIC_RELAXED));
    std::fprintf(stderr, "\n");
    for (const LsRegion &r : FLOW_REGIONS) print_region(ctx, r);
    print_flow_pcs();
    std::fflush(stderr);
}

// Arms the run for recording when it qualifies: true when armed.
bool flow_arm(SpuContext *ctx, uint64_t data, uint32_t wid, uint32_t spu) {
    if (spu != 0 || !env_switch_present(&t_flow, "SPURS_PM_FLOW")) return false;
    const uint32_t watch = spu_sync_object_line();
    const bool all = env_switch_present(&t_flow_all, "SPURS_PM_FLOW_ALL");
    // Without SPURS_PM_FLOW_ALL the low word of the workload's data must equal the watched
    // address. With no address watched, nothing is armed.
    if (!all && (watch == 0 || spurs_lo32(data) != watch)) return false;
    {
        std::lock_guard<std::mutex> hold(s_flow.lock);
        if (s_flow.ctx != nullptr) return false;
        s_flow.ctx = ctx;
        s_flow.wid = wid;
        s_flow.spu = spu;
        if (++s_flow.serial == 1) s_flow.watch_serial = 1;
        // The count is cleared before the context is published with release order, so recording
        // for this run starts at an empty list.
        spu_flow_count.store(0, std::memory_order_relaxed);
        spu_flow_ctx.store(ctx, std::memory_order_release);
    }
    if (spurs_log_cap(&t_arm_reports, 8))
        std::fprintf(stderr, "[pm-flow] ARM wid=%u spu=%u (watch=0x%08X)\n", wid, spu, watch);
    // The exchange lets one caller through, so the process starts a single watchdog, for the first
    // armed run.
    if (!s_flow.watchdog_started.exchange(true)) {
        PlatformThread t{};
        if (platform_thread_start(&t, "pm_flow_watch", 256u << 10, flow_watchdog, nullptr))
            platform_thread_join_timed(&t, 0);  // let go: it ends by itself
    }
    return true;
}

// Plain reads are enough here because flow_disarm calls it after the run has ended.
bool ls_any_set(const SpuContext *ctx, uint32_t a, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        if (ctx->ls[a + i] != 0) return true;
    return false;
}

void flow_disarm(SpuContext *ctx, uint32_t wid, uint32_t spu) {
    {
        std::lock_guard<std::mutex> hold(s_flow.lock);
        // Recording stops before the context is given up. The address list stays as it is until
        // the next arming, so it can still be printed below.
        spu_flow_ctx.store(nullptr, std::memory_order_release);
        s_flow.ctx = nullptr;
    }
    if (!ls_any_set(ctx, 0xC00, 0x60) && !ls_any_set(ctx, 0xDF0, 0x20)) return;
    uint32_t n = 0;
    if (!spurs_log_cap(&t_flow_dumps, 6, &n)) return;
    std::fprintf(stderr, "[pm-flow] dump#%u wid=%u spu=%u: the module left job data in its local store\n", n + 1, wid,
                 spu);
    for (uint32_t i = 0; i < 7; ++i) print_region(ctx, FLOW_REGIONS[i]);
    print_flow_pcs();
}

// SPURS_PM_PIPE: the module's job pipeline after the run (the command list it fetched to LS 0xC00
// and its record ring at 0xDF0) and the job list at the workload data's low word in guest memory.
void pipe_report(const SpuContext *ctx, uint64_t data, uint32_t wid, uint32_t spu) {
    // Reports SPU 0 alone, and up to 299 runs per workload on each thread.
    if (spu != 0 || !env_switch_present(&t_pipe, "SPURS_PM_PIPE") || t_pipe_runs[wid] >= 299) return;
    const uint32_t run = ++t_pipe_runs[wid];
    char line[512];
    int n = std::snprintf(line, sizeof line, "[pm-pipe] wid=%u run=%u", wid, run);
    // Appends a label and eight words at offsets 0 to 0x1C. A group takes 72 characters plus its
    // label, so the three groups and the header fit in the 512-byte line.
    auto words = [&](const char *label, auto word) {
        n += std::snprintf(line + n, sizeof line - n, "%s", label);
        for (uint32_t o = 0; o < 0x20; o += 4) n += std::snprintf(line + n, sizeof line - n, " %08X", word(o));
    };
    words(" cmd:", [&](uint32_t o) { return spu_ls_word(ctx, 0xC00 + o); });
    words(" ring:", [&](uint32_t o) { return spu_ls_word(ctx, 0xDF0 + o); });
    const uint32_t list = spurs_lo32(data);
    n += std::snprintf(line + n, sizeof line - n, " list@0x%08X:", list);
    // The low word may not be an address at all, so it is checked before the 32 bytes are read. A
    // dash stands for a list that cannot be read.
    if (spurs_record_ok(list, 0x20))
        words("", [&](uint32_t o) { return vm_peek32(list + o); });
    else
        n += std::snprintf(line + n, sizeof line - n, " -");
    std::fprintf(stderr, "%s\n", line);
}

// SPURS_PM_DUMP: the first job-manager-sized module is kept, and watched until its code is complete
// (two of its words change once the game has assembled it in guest memory).
constexpr uint32_t PM_WATCH_A = 0xAF4, PM_WATCH_B = 0x7E4;
struct PmWatch {
    uint32_t pm, size;
    uint32_t first_a, first_b;  // as the runtime dump has them
    PlatformThread thread;
};
std::atomic<bool> s_pm_dumped{false};
// Static because the detached watch thread goes on using it. It is filled once, before that thread
// starts.
PmWatch s_pm_watch;

bool pm_dump_write(const char *name, uint32_t pm, uint32_t size) {
    return spurs_record_ok(pm, size) && platform_create_directories("zep_spu") &&
           platform_file_replace_atomic(std::string("zep_spu/") + name, vm_base + pm, size);
}

void pm_write_watch(void *arg) {
    const PmWatch *w = static_cast<const PmWatch *>(arg);
    std::fprintf(stderr, "[PORTTID] pm_write_watch=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    const uint32_t a = w->first_a, b = w->first_b;
    // Looks every 10 ms for a minute, 6000 times in all.
    for (int ms = 10; ms <= 60000; ms += 10) {
        platform_sleep_ms(10);
        // The game may unmap or protect the module's pages during the minute.
        if (!spurs_record_ok(w->pm, w->size)) continue;
        // A change in either word is enough to take the module as assembled.
        if (vm_peek32(w->pm + PM_WATCH_A) == a && vm_peek32(w->pm + PM_WATCH_B) == b) continue;
        // The line comes before the file, so whoever sees the file has the line too.
        std::fprintf(stderr, "[pm-watch] PM ASSEMBLED at ~%dms\n", ms);
        if (!pm_dump_write("pm_wwsjob_complete.bin", w->pm, w->size))
            std::fprintf(stderr, "[pm-watch] writing zep_spu/pm_wwsjob_complete.bin failed\n");
        return;
    }
    std::fprintf(stderr, "[pm-watch] PM NEVER assembled in 60s\n");
}

}  // namespace

void spurs_flow_watchdog_delay_set_for_tests(uint32_t ms) {
    s_flow_watch_ms.store(ms, std::memory_order_relaxed);
}

bool spurs_flow_watchdog_reported_for_tests() {
    return s_flow_watch_reported.load(std::memory_order_acquire);
}

void spurs_pm_dump_check(uint32_t pm, uint32_t size) {
    // Sizes from 0x2200 to 0x4000 pass. The lower bound also puts both watched words inside the
    // module.
    if (std::getenv("SPURS_PM_DUMP") == nullptr || size < 0x2200 || size > 0x4000 || !spurs_record_ok(pm, size)) return;
    uint32_t zeros = 0;
    for (uint32_t o = 0; o + 4 <= size; o += 4) zeros += vm_peek32(pm + o) == 0 ? 1 : 0;
    std::fprintf(stderr, "[pm-dump] pm=0x%08X size=%u zero words=%u\n", pm, size, zeros);
    // The zero-word count above is printed for each matching module, but the dump and the watch
    // are for the first one only.
    if (s_pm_dumped.exchange(true)) return;
    if (!pm_dump_write("pm_wwsjob_runtime.bin", pm, size))
        std::fprintf(stderr, "[pm-dump] writing zep_spu/pm_wwsjob_runtime.bin failed\n");
    s_pm_watch.pm = pm;
    s_pm_watch.size = size;
    s_pm_watch.first_a = vm_peek32(pm + PM_WATCH_A);
    s_pm_watch.first_b = vm_peek32(pm + PM_WATCH_B);
    if (platform_thread_start(&s_pm_watch.thread, "pm_write_watch", 256u << 10, pm_write_watch, &s_pm_watch))
        platform_thread_join_timed(&s_pm_watch.thread, 0);  // let go: it ends by itself
}

int spurs_run_real_policy(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t, uint8_t *, uint32_t) {
    // No taskset policy module is built into the runner: nothing runs and the buffer is untouched.
    return -1;
}

// Runs a module once on the context kept for (wid, spu). Returns -1 when the run is refused or no
// context can be made, 0 when the exit flag was set during the run, and -2 when it ended without
// it.
int spurs_run_pm(SpuFn entry, int32_t image, uint32_t pm_addr, uint32_t length, uint64_t data, uint32_t wid,
                 uint32_t spurs, uint32_t spu) {
    // wid and spu index the slot array below, and length bounds the copy into local store, so all
    // are checked first.
    if (entry == nullptr || length == 0 || length > PM_MAX_LENGTH || wid >= SPURS_MAX_WORKLOADS || spu > 5 ||
        !spurs_record_ok(pm_addr, length))
        return -1;
    PolicySlot *slot;
    {
        std::lock_guard<std::mutex> hold(s_cache.lock);
        PolicyBlock *b = block_of(spurs);
        if (b != nullptr && b->finalizing != 0) return -1;
        // The instance's first run claims a free block. When none is free, the run is refused.
        if (b == nullptr)
            for (PolicyBlock &f : s_cache.blocks)
                if (f.used == 0) {
                    b = &f;
                    b->used = 1;
                    b->spurs = spurs;
                    break;
                }
        if (b == nullptr) return -1;
        slot = &b->slots[wid][spu];
        slot->block = b;
        slot->wid = wid;
        // Counted before the cache lock is dropped: from here on a release of the workload is
        // refused and a release of the instance waits, so the slot stays valid.
        b->active_runs += 1;
        b->wid_runs[wid] += 1;
    }
    auto undo = [&] {
        std::lock_guard<std::mutex> hold(s_cache.lock);
        slot->block->active_runs -= 1;
        slot->block->wid_runs[wid] -= 1;
        s_cache.changed.notify_all();
    };

    // Two runs of the same slot go one after the other, since they share one context.
    std::unique_lock<std::mutex> run(slot->lock);
    const bool fresh = env_switch_present(&t_pm_fresh, "SPURS_PM_FRESH");
    // One difference is enough to start anew: the same module with other data must not find the
    // local store of the earlier workload.
    const bool kept = slot->ctx != nullptr && !fresh && slot->data == data && slot->pm_source == pm_addr &&
                      slot->pm_length == length && slot->entry == entry && slot->image == image;
    if (!kept) {
        // The context's memory is used again, but its reservations and transfers must be gone
        // before it is zeroed.
        if (slot->ctx != nullptr) {
            spu_resv_release_holder(slot->ctx);
            spu_mfc_engine_release(slot->ctx);
            if (!fresh && spurs_log_cap(&t_changed_reports, 8))
                std::fprintf(stderr, "[spurs-pm] wid=%u spu=%u workload data changed 0x%llX -> 0x%llX: fresh PM context\n",
                             wid, spu, static_cast<unsigned long long>(slot->data), static_cast<unsigned long long>(data));
        } else {
            slot->ctx = spu_context_new();
            if (slot->ctx == nullptr) {
                // The slot lock goes first, because undo takes the cache lock.
                run.unlock();
                undo();
                return -1;
            }
            if (env_switch_present(&t_ctx_log, "SPU_CTX_LOG"))
                std::fprintf(stderr, "[spu-ctx] new POLICY context %p wid=%u spu_num=%u\n",
                             static_cast<void *>(slot->ctx), wid, spu);
        }
        spu_context_zero(slot->ctx);
        // Set again after the zeroing, since the copy and the stores below go through ls.
        slot->ctx->ls = slot->ctx->ls_mem;
    }
    SpuContext *ctx = slot->ctx;
    slot->data = data;
    slot->pm_source = pm_addr;
    slot->pm_length = length;
    slot->entry = entry;
    slot->image = image;
    ctx->image = image;
    ctx->pm_mode = 1;
    // A kept context is not loaded again: that would overwrite what the module changed in its own
    // code and data.
    if (!kept) std::memcpy(ctx->ls + PM_LS_BASE, vm_base + pm_addr, length);

    // The kernel block at 0x1C0 to 0x1E7 is written for kept contexts too, as the module may have
    // changed it during its last run.
    ls_put64(ctx, 0x1C0, spurs);
    spu_ls_set_word(ctx, 0x1C8, spu);
    spu_ls_set_word(ctx, 0x1CC, 8);
    ls_put64(ctx, 0x1D0, PM_LS_BASE);
    spu_ls_set_word(ctx, 0x1D8, wid);
    spu_ls_set_word(ctx, 0x1DC, wid);
    spu_ls_set_word(ctx, 0x1E0, PM_EXIT);
    spu_ls_set_word(ctx, 0x1E4, PM_POLL);
    // Register 0 is the link register and register 1 the stack pointer. A plain return from the
    // module's entry therefore lands on PM_EXIT.
    ctx->regs[0]._u32[0] = PM_EXIT;
    ctx->regs[1]._u32[0] = 0x3FFB0;
    ctx->regs[3]._u32[0] = 0x100;
    // The data fills the first two words of register 4, high word first: 0x0000000112345678 gives
    // 1, 0x12345678, 0, 0.
    ctx->regs[4]._u32[0] = static_cast<uint32_t>(data >> 32);
    ctx->regs[4]._u32[1] = static_cast<uint32_t>(data);
    ctx->regs[4]._u32[2] = 0;
    ctx->regs[4]._u32[3] = 0;
    ctx->regs[5]._u32[0] = 0;
    ctx->pc = PM_LS_BASE;
    // Cleared per run, because the result below and the worker's backoff are taken from them.
    g_spu_thread.pm_poll_count = 0;
    g_spu_thread.pm_exit_flag = 0;

    const unsigned long run_no = ++t_runs;
    // Traces the thread's first 64 runs, then one in 4096.
    const bool traced = spu_pm_trace_on() && (run_no <= 64 || run_no % 4096 == 0);
    if (traced)
        std::fprintf(stderr, "[spurs-pm] RUN#%lu wid=%u data=0x%llX spurs=0x%08X image=%d entry=0xA00 size=%u\n", run_no,
                     wid, static_cast<unsigned long long>(data), spurs, image, length);
    const bool armed = flow_arm(ctx, data, wid, spu);
    const bool claims = env_switch_present(&t_claimlog, "SPURS_PM_CLAIMLOG");
    const uint64_t sync_before = claims ? spu_putllc_sync_count.load(std::memory_order_relaxed) : 0;
    const uint64_t fetch_before = claims ? spu_mfc_fetch_count() : 0;
    const uint32_t halted = spu_run_lifted(entry, ctx);
    // Must come before the slot lock is dropped, while the context still belongs to this run.
    if (armed) flow_disarm(ctx, wid, spu);
    pipe_report(ctx, data, wid, spu);
    if (claims) {
        const uint64_t sync = spu_putllc_sync_count.load(std::memory_order_relaxed) - sync_before,
                       fetch = spu_mfc_fetch_count() - fetch_before;
        if ((sync != 0 || fetch != 0) && spurs_log_cap(&t_claim_reports, 64))
            std::fprintf(stderr, "[pm-claim] wid=%u spu=%u run#%lu sync PUTLLCs +%llu command-list fetches +%llu\n",
                         wid, spu, run_no, static_cast<unsigned long long>(sync),
                         static_cast<unsigned long long>(fetch));
    }
    if (traced)
        std::fprintf(stderr, "[spurs-pm] END wid=%u status=0x%X pc=0x%05X polls=%u exited=%u\n", wid, ctx->status,
                     ctx->pc & 0x3FFFF, g_spu_thread.pm_poll_count, g_spu_thread.pm_exit_flag);
    // A pc other than PM_EXIT means that the run ended elsewhere. The first 64 such ends in the
    // process are reported.
    if ((ctx->pc & 0x3FFFF) != PM_EXIT && s_pm_end_reports.fetch_add(1, std::memory_order_relaxed) < 64) {
        std::fprintf(stderr, "[pm-end] lane %u ctx=%p halted=%d status=0x%X pc=0x%05X lr=0x%05X r3=0x%08X depth=%u recent:",
                     spu, static_cast<void *>(ctx), static_cast<int>(halted), ctx->status, ctx->pc & 0x3FFFF,
                     ctx->regs[0]._u32[0] & 0x3FFFF, ctx->regs[3]._u32[0], ctx->depth);
        print_recent_pcs();
    }
    // Nothing may touch ctx after this: once undo has lowered the counts, a release may delete it.
    // The result comes from the thread's own state.
    run.unlock();
    undo();
    return g_spu_thread.pm_exit_flag != 0 ? 0 : -2;
}

// Starts the workers, then the kernel. When a start fails, the threads already running are stopped
// and joined, the instance is marked inactive and an error is returned.
uint32_t spurs_start_threads(SpursInstance *in) {
    {
        std::lock_guard<std::mutex> hold(in->lock);
        in->stopping = 0;
        std::memset(in->running, 0, sizeof in->running);
        std::memset(in->backoff, 0, sizeof in->backoff);
        in->cursor = 0;
        in->scans = 0;
    }
    uint32_t started = 0;
    bool ok = true;
    for (uint32_t i = 0; i < in->spu_count && ok; ++i) {
        SpursWorker &w = in->workers[i];
        // Owner, number and a cleared busy must be in place before the thread starts, as pm_worker
        // reads them straight away.
        w = SpursWorker{};
        w.owner = in;
        w.spu = i;
        ok = platform_thread_start(&w.thread, "spurs_pm_worker", SPURS_THREAD_STACK, pm_worker, &w);
        if (ok) ++started;
    }
    if (ok) ok = platform_thread_start(&in->kernel_thread, "spurs_kernel", SPURS_THREAD_STACK, kernel_thread, in);
    if (ok) return 0;
    {
        // Set under the lock, so that a worker between its test of stopping and its wait cannot
        // miss the wake.
        std::lock_guard<std::mutex> hold(in->lock);
        in->stopping = 1;
        in->wake.notify_all();
    }
    // Joins just those that started: if the third start fails, workers 0 and 1. The lock is free
    // here because they need it to leave.
    for (uint32_t i = 0; i < started; ++i) platform_thread_join(&in->workers[i].thread);
    std::lock_guard<std::mutex> hold(in->lock);
    in->active = 0;
    in->stopping = 0;
    return SPURS_CORE_ERROR_AGAIN;
}

// Returns 0 when the contexts are freed or the instance has no block, and -1 when wid is out of
// range, a run is going on or the instance is being released.
int spurs_pm_cache_release_workload(uint32_t spurs, uint32_t wid) {
    if (wid >= SPURS_MAX_WORKLOADS) return -1;
    std::lock_guard<std::mutex> hold(s_cache.lock);
    PolicyBlock *b = block_of(spurs);
    if (b == nullptr) return 0;
    if (b->finalizing != 0 || b->wid_runs[wid] != 0) return -1;
    // No slot lock is needed: wid_runs is zero, and a new run cannot register while the cache lock
    // is held.
    for (PolicySlot &s : b->slots[wid]) slot_free_context(s);
    return 0;
}

void spurs_pm_cache_release_instance(uint32_t spurs) {
    std::unique_lock<std::mutex> hold(s_cache.lock);
    PolicyBlock *b = block_of(spurs);
    if (b == nullptr || b->finalizing != 0) return;
    // Set before the wait, which drops the cache lock. Without it new runs could keep registering
    // and the count might never reach zero.
    b->finalizing = 1;
    s_cache.changed.wait(hold, [b] { return b->active_runs == 0; });
    for (auto &row : b->slots)
        for (PolicySlot &s : row) {
            std::lock_guard<std::mutex> slot(s.lock);
            slot_free_context(s);
        }
    // The block is given back last, once its slots are empty, so the next instance to claim it
    // starts without contexts.
    b->used = 0;
    b->finalizing = 0;
    b->spurs = 0;
}
