// The instance's host threads: one kernel thread that chooses workloads for all SPUs of the
// instance, and one worker per SPU that runs the chosen lifted policy module on a context kept per
// (workload, SPU), so a module finds its local store as it left it. The kernel waits at most a
// millisecond per pass and is woken at once by every change of a workload.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "platform/platform_file.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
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
constexpr uint32_t PM_MAX_LENGTH = 0x40000 - PM_LS_BASE - 0x600;  // 0x3F600
constexpr uint32_t PM_EXIT = 0x9C0;
constexpr uint32_t PM_POLL = 0x9D0;

std::atomic<int> s_no_pm{-1};

// ---- Kept policy-module contexts ----

struct PolicyBlock;

struct PolicySlot {
    std::mutex lock;  // held for the whole of a run
    SpuContext *ctx;
    uint64_t data;
    uint32_t pm_source;
    uint32_t pm_length;
    SpuFn entry;
    int32_t image;
    PolicyBlock *block;
    uint32_t wid;
};

struct PolicyBlock {
    uint32_t used;
    uint32_t finalizing;
    uint32_t active_runs;
    uint32_t wid_runs[SPURS_MAX_WORKLOADS];
    uint32_t spurs;
    PolicySlot slots[SPURS_MAX_WORKLOADS][6];
};

struct PolicyCache {
    std::mutex lock;
    std::condition_variable changed;
    PolicyBlock blocks[SPURS_MAX_INSTANCES];
};
PolicyCache &s_cache = *new PolicyCache();  // never destroyed: workers may still run at exit

PolicyBlock *block_of(uint32_t spurs) {
    for (PolicyBlock &b : s_cache.blocks)
        if (b.used != 0 && b.spurs == spurs) return &b;
    return nullptr;
}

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
    if (c.state != 0) return c.state == 1;
    const SpursWorkloadRow &r = spurs_workloads[wid];
    uint64_t fp = 0;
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
    for (uint32_t attempt = 0; attempt < SPURS_MAX_WORKLOADS; ++attempt) {
        const uint32_t wid = in->cursor;
        in->cursor = (in->cursor + 1) % SPURS_MAX_WORKLOADS;
        if ((enabled & (0x80000000u >> wid)) == 0) continue;
        if (vm_peek8(ea + SPURS_OFF_STATE + wid) != SPURS_WL_RUNNABLE) continue;
        const SpursWorkloadRow &r = spurs_workloads[wid];
        if (r.used == 0 || r.owner != ea || r.taskset != 0) continue;
        if (vm_peek8(ea + SPURS_OFF_WL_INFO + 32 * wid + 24 + i) == 0) continue;
        const uint8_t max_c = vm_peek8(ea + SPURS_OFF_MAX_CONT + wid);
        if (max_c == 0 || in->running[wid] >= max_c) continue;
        if (!pm_resolve(wid)) continue;
        const bool work = vm_peek8(ea + SPURS_OFF_READY + wid) != 0 ||
                          (vm_peek16(ea + SPURS_OFF_SIGNAL) & (0x8000u >> wid)) != 0;
        if (work)
            in->backoff[wid] = 0;
        else if ((in->scans & ((1u << in->backoff[wid]) - 1)) != 0)
            continue;

        spurs_line_update(ea, [&] {
            const uint8_t ready = vm_peek8(ea + SPURS_OFF_READY + wid);
            if (ready != 0) vm_poke8(ea + SPURS_OFF_READY + wid, ready - 1);
            const uint16_t sig = vm_peek16(ea + SPURS_OFF_SIGNAL);
            if ((sig & (0x8000u >> wid)) != 0) vm_poke16(ea + SPURS_OFF_SIGNAL, sig & ~(0x8000u >> wid));
        });
        SpursWorker &w = in->workers[i];
        w.pm_entry = spurs_pm_cache[wid].entry;
        w.image = spurs_pm_cache[wid].image;
        w.pm_addr = static_cast<uint32_t>(r.pm);
        w.pm_size = r.pm_size;
        w.data = vm_peek64(ea + SPURS_OFF_WL_INFO + 32 * wid + 8);
        w.wid = wid;
        w.spurs = ea;
        in->running[wid] += 1;
        const uint8_t running = in->running[wid];
        spurs_line_update(ea, [&] { vm_poke8(ea + SPURS_OFF_CONTENTION + wid, running); });
        w.busy = 1;
        in->wake.notify_all();
        return true;
    }
    return false;
}

void kernel_thread(void *arg) {
    SpursInstance *in = static_cast<SpursInstance *>(arg);
    std::fprintf(stderr, "[PORTTID] spurs_kernel=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    const bool no_pm = env_switch_present(&s_no_pm, "PS3_NO_SPURS_PM");
    std::unique_lock<std::mutex> hold(in->lock);
    while (!in->stopping) {
        in->wake.wait_for(hold, std::chrono::milliseconds(1));
        if (in->stopping) break;
        if (no_pm) continue;
        const uint32_t ea = in->ea.load(std::memory_order_relaxed);
        std::unique_lock<std::shared_mutex> table(spurs_workload_lock);
        ++in->scans;
        const uint32_t enabled = vm_peek32(ea + SPURS_OFF_ENABLED);
        for (uint32_t i = 0; i < in->spu_count; ++i)
            if (in->workers[i].busy == 0) choose_for(in, ea, i, enabled);
    }
}

void pm_worker(void *arg) {
    SpursWorker *w = static_cast<SpursWorker *>(arg);
    SpursInstance *in = w->owner;
    SpuAltStack alt;
    std::fprintf(stderr, "[PORTTID] spurs_pm_worker=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    std::unique_lock<std::mutex> hold(in->lock);
    for (;;) {
        while (w->busy == 0) {
            if (in->stopping) return;
            in->wake.wait(hold);
        }
        const SpursWorker job = *w;
        hold.unlock();
        spurs_run_pm(job.pm_entry, job.image, job.pm_addr, job.pm_size, job.data, job.wid, job.spurs, w->spu);
        const uint32_t polls = g_spu_thread.pm_poll_count;
        hold.lock();
        const uint32_t wid = job.wid;
        if (in->running[wid] != 0) in->running[wid] -= 1;
        const uint8_t running = in->running[wid];
        spurs_line_update(job.spurs, [&] { vm_poke8(job.spurs + SPURS_OFF_CONTENTION + wid, running); });
        if (polls != 0)
            in->backoff[wid] = 0;
        else if (in->backoff[wid] < 4)
            in->backoff[wid] += 1;
        w->busy = 0;
        in->wake.notify_all();
    }
}

std::atomic<uint32_t> s_pm_end_reports{0};
thread_local int t_pm_fresh = -1;
thread_local int t_ctx_log = -1;
thread_local uint32_t t_changed_reports = 0;
thread_local unsigned long t_runs = 0;

// The hop addresses that led to a run's end away from the kernel's exit.
void print_recent_pcs() {
    uint32_t pcs[32];
    const uint32_t n = spu_recent_pcs(pcs, 32);
    for (uint32_t i = 0; i < n; ++i) std::fprintf(stderr, " %05X", pcs[i]);
    std::fprintf(stderr, "\n");
}

}  // namespace

int spurs_run_pm(SpuFn entry, int32_t image, uint32_t pm_addr, uint32_t length, uint64_t data, uint32_t wid,
                 uint32_t spurs, uint32_t spu) {
    if (entry == nullptr || length == 0 || length > PM_MAX_LENGTH || wid >= SPURS_MAX_WORKLOADS || spu > 5 ||
        !spurs_record_ok(pm_addr, length))
        return -1;
    PolicySlot *slot;
    {
        std::lock_guard<std::mutex> hold(s_cache.lock);
        PolicyBlock *b = block_of(spurs);
        if (b != nullptr && b->finalizing != 0) return -1;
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
        b->active_runs += 1;
        b->wid_runs[wid] += 1;
    }
    auto undo = [&] {
        std::lock_guard<std::mutex> hold(s_cache.lock);
        slot->block->active_runs -= 1;
        slot->block->wid_runs[wid] -= 1;
        s_cache.changed.notify_all();
    };

    std::unique_lock<std::mutex> run(slot->lock);
    if (t_pm_fresh < 0) t_pm_fresh = std::getenv("SPURS_PM_FRESH") != nullptr ? 1 : 0;
    const bool kept = slot->ctx != nullptr && t_pm_fresh == 0 && slot->data == data && slot->pm_source == pm_addr &&
                      slot->pm_length == length && slot->entry == entry && slot->image == image;
    if (!kept) {
        if (slot->ctx != nullptr) {
            spu_resv_release_holder(slot->ctx);
            spu_mfc_engine_release(slot->ctx);
            if (t_pm_fresh == 0 && t_changed_reports++ < 8)
                std::fprintf(stderr, "[spurs-pm] wid=%u spu=%u workload data changed 0x%llX -> 0x%llX: fresh PM context\n",
                             wid, spu, static_cast<unsigned long long>(slot->data), static_cast<unsigned long long>(data));
        } else {
            slot->ctx = spu_context_new();
            if (slot->ctx == nullptr) {
                run.unlock();
                undo();
                return -1;
            }
            if (t_ctx_log < 0) t_ctx_log = std::getenv("SPU_CTX_LOG") != nullptr ? 1 : 0;
            if (t_ctx_log != 0)
                std::fprintf(stderr, "[spu-ctx] new POLICY context %p wid=%u spu_num=%u\n",
                             static_cast<void *>(slot->ctx), wid, spu);
        }
        spu_context_zero(slot->ctx);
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
    if (!kept) std::memcpy(ctx->ls + PM_LS_BASE, vm_base + pm_addr, length);

    ls_put64(ctx, 0x1C0, spurs);
    spu_ls_set_word(ctx, 0x1C8, spu);
    spu_ls_set_word(ctx, 0x1CC, 8);
    ls_put64(ctx, 0x1D0, PM_LS_BASE);
    spu_ls_set_word(ctx, 0x1D8, wid);
    spu_ls_set_word(ctx, 0x1DC, wid);
    spu_ls_set_word(ctx, 0x1E0, PM_EXIT);
    spu_ls_set_word(ctx, 0x1E4, PM_POLL);
    ctx->regs[0]._u32[0] = PM_EXIT;
    ctx->regs[1]._u32[0] = 0x3FFB0;
    ctx->regs[3]._u32[0] = 0x100;
    ctx->regs[4]._u32[0] = static_cast<uint32_t>(data >> 32);
    ctx->regs[4]._u32[1] = static_cast<uint32_t>(data);
    ctx->regs[4]._u32[2] = 0;
    ctx->regs[4]._u32[3] = 0;
    ctx->regs[5]._u32[0] = 0;
    ctx->pc = PM_LS_BASE;
    g_spu_thread.pm_poll_count = 0;
    g_spu_thread.pm_exit_flag = 0;

    const unsigned long run_no = ++t_runs;
    const bool traced = spu_pm_trace_on() && (run_no <= 64 || run_no % 4096 == 0);
    if (traced)
        std::fprintf(stderr, "[spurs-pm] RUN#%lu wid=%u data=0x%llX spurs=0x%08X image=%d entry=0xA00 size=%u\n", run_no,
                     wid, static_cast<unsigned long long>(data), spurs, image, length);
    const uint32_t halted = spu_run_lifted(entry, ctx);
    if (traced)
        std::fprintf(stderr, "[spurs-pm] END wid=%u status=0x%X pc=0x%05X polls=%u exited=%u\n", wid, ctx->status,
                     ctx->pc & 0x3FFFF, g_spu_thread.pm_poll_count, g_spu_thread.pm_exit_flag);
    if ((ctx->pc & 0x3FFFF) != PM_EXIT && s_pm_end_reports.fetch_add(1, std::memory_order_relaxed) < 64) {
        std::fprintf(stderr, "[pm-end] lane %u ctx=%p halted=%d status=0x%X pc=0x%05X lr=0x%05X r3=0x%08X depth=%u recent:",
                     spu, static_cast<void *>(ctx), static_cast<int>(halted), ctx->status, ctx->pc & 0x3FFFF,
                     ctx->regs[0]._u32[0] & 0x3FFFF, ctx->regs[3]._u32[0], ctx->depth);
        print_recent_pcs();
    }
    run.unlock();
    undo();
    return g_spu_thread.pm_exit_flag != 0 ? 0 : -2;
}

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
        w = SpursWorker{};
        w.owner = in;
        w.spu = i;
        ok = platform_thread_start(&w.thread, "spurs_pm_worker", SPURS_THREAD_STACK, pm_worker, &w);
        if (ok) ++started;
    }
    if (ok) ok = platform_thread_start(&in->kernel_thread, "spurs_kernel", SPURS_THREAD_STACK, kernel_thread, in);
    if (ok) return 0;
    {
        std::lock_guard<std::mutex> hold(in->lock);
        in->stopping = 1;
        in->wake.notify_all();
    }
    for (uint32_t i = 0; i < started; ++i) platform_thread_join(&in->workers[i].thread);
    std::lock_guard<std::mutex> hold(in->lock);
    in->active = 0;
    in->stopping = 0;
    return SPURS_CORE_ERROR_AGAIN;
}

int spurs_pm_cache_release_workload(uint32_t spurs, uint32_t wid) {
    if (wid >= SPURS_MAX_WORKLOADS) return -1;
    std::lock_guard<std::mutex> hold(s_cache.lock);
    PolicyBlock *b = block_of(spurs);
    if (b == nullptr) return 0;
    if (b->finalizing != 0 || b->wid_runs[wid] != 0) return -1;
    for (PolicySlot &s : b->slots[wid]) slot_free_context(s);
    return 0;
}

void spurs_pm_cache_release_instance(uint32_t spurs) {
    std::unique_lock<std::mutex> hold(s_cache.lock);
    PolicyBlock *b = block_of(spurs);
    if (b == nullptr || b->finalizing != 0) return;
    b->finalizing = 1;
    s_cache.changed.wait(hold, [b] { return b->active_runs == 0; });
    for (auto &row : b->slots)
        for (PolicySlot &s : row) {
            std::lock_guard<std::mutex> slot(s.lock);
            slot_free_context(s);
        }
    b->used = 0;
    b->finalizing = 0;
    b->spurs = 0;
}
