// Tasks on host threads. No taskset policy module runs here: every task whose image has a lifted
// counterpart runs to its end on an "spu_async" thread of its own, started when the task is created
// and, when another task of its taskset retires, for every enabled and ready task not yet started.
// Before the image runs, the local store gets the context block the policy module would have left
// (taskset header copy, task info, kernel entry words), so the task's system calls find what they
// expect.
//
// A launch carries its own (taskset, task) from its caller; the process-wide pair is kept only for
// the hook through which other parts of the runner start an image.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "libs/cellSpurs/cell_spurs_diag.h"

#include "platform/platform_file.h"
#include "platform/platform_vm.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/host_stacks.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr uint32_t DISPATCH_ROWS = 8;
constexpr uint64_t ELF_LIMIT = 0x200000;
constexpr int32_t CRI_IMAGE = 22;
constexpr int32_t CRI_POLICY_IMAGE = 23;
constexpr uint32_t CRI_POLICY_EA = 0x30023680u;
constexpr uint32_t CRI_POLICY_BYTES = 0x2200;
constexpr uint32_t CRI_RESUME_ATTEMPTS = 400;
constexpr int32_t BINK_IMAGE = 3;
constexpr uint32_t POLICY_CTX = 0x2700;
constexpr uint32_t POLICY_CTX_BYTES = 384;
constexpr uint32_t PERSIST_ROWS = 24;

// The threads of launches, each on a self-mapped host stack (room for a task's lifted nesting and
// the host frames of its run, with a signal stack for overflow reports). A thread whose task ended
// waits a while for the next launch (games start tasks every frame, and a thread start costs more
// than a short task); one that waited in vain leaves its stack to a later take, which joins it.
// Never destroyed: idle threads still wait on it when the process ends.
constexpr uint32_t ASYNC_SLOTS = 256;
std::atomic<uint32_t> g_async_idle_ms{5000};  // how long a finished task's thread waits for the next
struct SpuAsyncLaunch;
struct AsyncThreads {
    std::mutex lock;
    uint32_t running[ASYNC_SLOTS];  // a thread serves the slot
    std::condition_variable wake[ASYNC_SLOTS];
    SpuAsyncLaunch *work[ASYNC_SLOTS];  // the next launch of an idle thread
    uint32_t idle[ASYNC_SLOTS];
    uint64_t finished;  // launches run to their end, for tests
};
AsyncThreads &g_async = *new AsyncThreads();

struct SpuAsyncLaunch {
    const uint8_t *image;
    uint32_t size;
    uint32_t context_ea;
    SpuFn entry;
    int32_t index;
    uint32_t args[4];
    uint32_t has_args;
    uint32_t taskset;
    uint32_t task;
};

struct DispatchRow {
    uint32_t taskset;
    uint8_t bits[16];
};

// The start lock orders retire steps and the marks of new threads; never destroyed.
struct StartState {
    std::mutex lock;
    DispatchRow rows[DISPATCH_ROWS];
};
StartState &g_start = *new StartState();
thread_local uint32_t t_start_guard = 0;
thread_local uint32_t t_taskset = 0, t_task = 0;

std::atomic<uint32_t> g_current_taskset{0}, g_current_task{0};

std::atomic<int> s_ctx_log{-1}, s_persist{-1};
std::atomic<uint32_t> g_probe_done{0}, g_run_reports{0}, g_launch_reports{0}, g_persist_reports{0};

// SPU_DUMP_MISS: the task images already written (a list apart from the jobs').
SpursMissDumps &g_task_dumps = *new SpursMissDumps();

// ZEP_PERSIST_LS: one local store per (taskset, task), kept across the task's launches so that a
// relaunched task finds what its last run left and skips its ELF load. Rows and their local stores
// live for the process; never destroyed.
struct PersistentLsRow {
    uint32_t taskset, task;  // taskset 0: free
    uint8_t *ls;             // 256 KiB, zero at its first use
    uint32_t loaded;
    uint32_t pc;             // the entry the first load gave
    std::mutex lock;         // held for a whole run of the task
};
struct PersistentLs {
    std::mutex lock;
    PersistentLsRow rows[PERSIST_ROWS];
};
PersistentLs &g_persist = *new PersistentLs();

// The task's row, claimed at its first launch; null when every row belongs to another task.
PersistentLsRow *persist_row(uint32_t taskset, uint32_t task) {
    std::lock_guard<std::mutex> hold(g_persist.lock);
    PersistentLsRow *free_row = nullptr;
    for (PersistentLsRow &r : g_persist.rows) {
        if (r.taskset == taskset && r.task == task) return &r;
        if (r.taskset == 0 && free_row == nullptr) free_row = &r;
    }
    if (free_row != nullptr) {
        free_row->taskset = taskset;
        free_row->task = task;
    }
    return free_row;
}

// Caller holds the start lock.
DispatchRow *row_of(uint32_t taskset, bool claim) {
    for (DispatchRow &r : g_start.rows)
        if (r.taskset == taskset) return &r;
    if (!claim) return nullptr;
    for (DispatchRow &r : g_start.rows)
        if (r.taskset == 0) {
            r.taskset = taskset;
            std::memset(r.bits, 0, sizeof r.bits);
            return &r;
        }
    return nullptr;
}

bool bit(const uint8_t *bits, uint32_t i) { return (bits[i >> 3] & (0x80u >> (i & 7))) != 0; }
bool guest_bit(uint32_t field, uint32_t i) { return (vm_peek8(field + (i >> 3)) & (0x80u >> (i & 7))) != 0; }

// The context block of a task in its local store; the task's ELF address (0 when the record cannot
// be read).
uint64_t context_build(uint8_t *ls, uint32_t taskset, uint32_t task) {
    const uint32_t info = taskset + 0x80 + 48 * (task & 127);
    if (!spurs_record_ok(taskset, 0x80) || !spurs_record_ok(info, 48)) return 0;
    std::memcpy(ls + 0x2700, vm_base + taskset, 128);
    spurs_ls_put32(ls, 0x1C0, 0);
    spurs_ls_put32(ls, 0x1C4, vm_peek32(taskset + 0x64));
    spurs_ls_put32(ls, 0x1C8, 0);
    spurs_ls_put32(ls, 0x1CC, 0);
    std::memcpy(ls + 0x1E4, "TKTK", 4);
    std::memcpy(ls + 0x1E8, "TK", 2);
    std::memcpy(ls + 0x2780, vm_base + info, 0x1C);
    spurs_ls_put32(ls, 0x279C, vm_peek32(info + 0x1C));
    std::memset(ls + 0x27A0, 0xFF, 16);
    spurs_ls_put64(ls, 0x27B8, taskset);
    spurs_ls_put32(ls, 0x27C0, 0x100);
    spurs_ls_put32(ls, 0x27C4, 0xA70);
    spurs_ls_put32(ls, 0x27CC, 0);
    spurs_ls_put32(ls, 0x27D0, 0);
    spurs_ls_put32(ls, 0x27D4, task);
    spurs_ls_put32(ls, 0x2FB8, 0x2700);
    spurs_ls_put32(ls, 0x2FBC, 0);
    spurs_ls_put64(ls, 0x2FC0, 0);
    return vm_peek64(info + 0x10);
}

// The CRI movie task's context words without a taskset (or with TQMX_MINIMAL_CTX).
void cri_minimal_words(uint8_t *ls) {
    spurs_ls_put32(ls, 0x27C0, 0x100);
    spurs_ls_put32(ls, 0x27C4, 0xA70);
    spurs_ls_put32(ls, 0x2FB0, 0xFFFFFFFFu);
    spurs_ls_put32(ls, 0x2FB4, 0x400);
    spurs_ls_put32(ls, 0x2FB8, 0x2700);
    spurs_ls_put32(ls, 0x2FBC, 0x3000);
}

void cri_context(uint8_t *ls, uint32_t taskset, uint32_t task, uint32_t context_ea) {
    if (std::getenv("TQMX_NO_CRI_CTX") != nullptr) return;
    if (taskset == 0 || std::getenv("TQMX_MINIMAL_CTX") != nullptr) {
        cri_minimal_words(ls);
    } else {
        context_build(ls, taskset, task);
        std::memcpy(ls + 0x2840, "SPURSTASK MODULE", 16);
        std::memset(ls + 0x27A0, 0xFF, 16);
        spurs_ls_put32(ls, 0x27D0, 31);
        spurs_ls_put32(ls, 0x2FB0, 0xFFFFFFFFu);
        spurs_ls_put32(ls, 0x2FB4, 0x400);
        spurs_ls_put32(ls, 0x2FB8, 0x2700);
        spurs_ls_put32(ls, 0x2FBC, 0x3000);
        if (std::getenv("TQMX_G1_LSPAT") != nullptr) {
            const uint32_t v = static_cast<uint32_t>(env_number("TQMX_G1_LSPAT", 0));
            for (uint32_t o = 0x27A0; o < 0x27B0; o += 4) spurs_ls_put32(ls, o, v);
        }
        if (std::getenv("TQMX_G1_CTX") != nullptr) {
            const uint32_t v = static_cast<uint32_t>(env_number("TQMX_G1_CTX", 0));
            spurs_ls_put32(ls, 0x2798, v);
            spurs_ls_put32(ls, 0x279C, v);
        }
    }
    const uint32_t probe = context_ea & 0x0FFFFFFFu;
    if (context_ea != 0 && spurs_record_ok(probe, 64)) {
        char line[256];
        const int len = std::snprintf(line, sizeof line, "[cri] ctx 0x%08X:", probe);
        spurs_words_append(line, sizeof line, len, probe, 16);
        std::fprintf(stderr, "%s\n", line);
    }
}

// The policy module of tasksets is not part of this build: its entry only says so.
void policy_stub(SpuContext *) {
    std::fprintf(stderr, "[spu] tsp_spu_func_00000A00 stub called -- no lifted taskset policy module in this build\n");
}

// Runs a lifted entry on a context whose local store already holds the task: the entry registers as
// the task's kernel would have set them, then the run to its stop, halt or final return.
uint32_t run_task_context(SpuFn entry, uint32_t pc, SpuContext *ctx, uint32_t context_ea, int32_t image,
                          const uint32_t *args) {
    if (entry == nullptr) return 0xFFFFFFFFu;
    if (env_switch_present(&s_ctx_log, "SPU_CTX_LOG"))
        std::fprintf(stderr, "[spu-ctx] new TASK context %p image=%d ctx=0x%08X\n", static_cast<void *>(ctx), image,
                     context_ea);
    ctx->image = image;
    ctx->regs[1]._u32[0] = 0x3FFF0;
    const bool taskset_ctx = spurs_ls_get32(ctx->ls, 0x27C4) == 0xA70;
    SpuReg &r3 = ctx->regs[3];
    bool with_r4 = true;
    r3._u32[0] = context_ea;
    if (args != nullptr) {
        for (uint32_t k = 0; k < 4; ++k) r3._u32[k] = args[k];
        if (args[1] == 0) r3._u32[1] = context_ea;
        with_r4 = image == CRI_IMAGE || taskset_ctx;
    } else if (image == CRI_IMAGE) {
        r3._u32[0] = 0x400000;
        r3._u32[1] = context_ea;
    } else if (!taskset_ctx) {
        r3._u32[0] = 0x400000;
        r3._u32[1] = context_ea;
        with_r4 = false;
    } else {
        for (uint32_t k = 0; k < 4; ++k) r3._u32[k] = spurs_ls_get32(ctx->ls, 0x2780 + 4 * k);
    }
    if (with_r4 && spurs_ls_get32(ctx->ls, 0x2764) != 0) {
        SpuReg &r4 = ctx->regs[4];
        r4._u32[0] = spurs_ls_get32(ctx->ls, 0x2768);
        r4._u32[1] = spurs_ls_get32(ctx->ls, 0x276C);
        r4._u32[2] = spurs_ls_get32(ctx->ls, 0x2760);
        r4._u32[3] = spurs_ls_get32(ctx->ls, 0x2764);
    }
    if (taskset_ctx && std::getenv("SPURS_TASKSET_TRACE") != nullptr) {
        const SpuReg *r = ctx->regs;
        std::fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image,
                     r[3]._u32[0], r[3]._u32[1], r[3]._u32[2], r[3]._u32[3], r[4]._u32[0], r[4]._u32[1], r[4]._u32[2],
                     r[4]._u32[3]);
    }
    ctx->pc = pc & SPU_LS_MASK;
    spu_run_lifted(entry, ctx);
    spu_mfc_engine_release(ctx);
    spu_resv_release_holder(ctx);
    spu_mfc_engine_release(ctx);
    return 0;
}

// The Bink decoder's work descriptor at the context address, and what its address-like words point
// at.
void bink_desc_print(uint32_t desc) {
    if (!spurs_record_ok(desc, 256)) return;
    char line[256];
    for (uint32_t o = 0; o < 256; o += 32) {
        const int len = std::snprintf(line, sizeof line, "[bink-desc] desc 0x%08X +0x%02X:", desc, o);
        spurs_words_append(line, sizeof line, len, desc + o, 8);
        std::fprintf(stderr, "%s\n", line);
    }
    for (uint32_t o = 0; o < 256; o += 4) {
        const uint32_t v = vm_peek32(desc + o);
        if ((v < 0x10000 || v >= 0x50000000u) && v < 0xC0000000u) continue;
        if (!spurs_record_ok(v, 0x58)) continue;
        std::fprintf(stderr, "[bink-desc]   +0x%02X -> 0x%08X: +0x00=%08X +0x40=%08X +0x50=%08X +0x54=%08X\n", o, v,
                     vm_peek32(v), vm_peek32(v + 0x40), vm_peek32(v + 0x50), vm_peek32(v + 0x54));
    }
}

// The launch diagnostics of image 3 (SPU_BINK_DESC, ZEP_REAL_POLICY and its ZEP_POLICY_CTX), after
// the context block was built.
void bink_diagnostics(uint8_t *ls, const SpuAsyncLaunch *l) {
    const bool real = std::getenv("ZEP_REAL_POLICY") != nullptr;
    if ((real || std::getenv("SPU_BINK_DESC") != nullptr) && l->context_ea > 0xFFFF) bink_desc_print(l->context_ea);
    if (!real || l->taskset == 0 || !spurs_record_ok(l->taskset, 0x80)) return;
    const uint32_t ts = l->taskset;
    std::fprintf(stderr,
                 "[taskset-bits] taskset 0x%08X task %u: running=%016llX ready=%016llX enabled=%016llX signalled=%016llX "
                 "waiting=%016llX\n",
                 ts, l->task, static_cast<unsigned long long>(vm_peek64(ts)),
                 static_cast<unsigned long long>(vm_peek64(ts + 0x10)),
                 static_cast<unsigned long long>(vm_peek64(ts + 0x30)),
                 static_cast<unsigned long long>(vm_peek64(ts + 0x40)),
                 static_cast<unsigned long long>(vm_peek64(ts + 0x50)));
    uint8_t policy[POLICY_CTX_BYTES] = {};
    const int rc = spurs_run_real_policy(ts, l->task, vm_peek32(ts + 0x64), ts, BINK_IMAGE, policy, POLICY_CTX_BYTES);
    std::fprintf(stderr, "[real-pm] policy run for task %u: status %d\n", l->task, rc);
    for (uint32_t o = 0; o < POLICY_CTX_BYTES; o += 4) {
        const uint32_t ours = spurs_ls_get32(ls, POLICY_CTX + o), theirs = spurs_ls_get32(policy, o);
        if (ours != theirs)
            std::fprintf(stderr, "[real-pm]   LS 0x%04X: built %08X policy %08X\n", POLICY_CTX + o, ours, theirs);
    }
    if (std::getenv("ZEP_POLICY_CTX") == nullptr) return;
    // A failed policy run filled nothing: the built context stays rather than a zeroed one.
    if (rc == 0) {
        std::memcpy(ls + POLICY_CTX, policy, POLICY_CTX_BYTES);
        std::fprintf(stderr, "[real-pm] ZEP_POLICY_CTX: the policy's context copied over LS 0x2700..0x287F\n");
    } else {
        std::fprintf(stderr, "[real-pm] ZEP_POLICY_CTX: the policy run failed, the built context stays\n");
    }
}

// After a run of the movie task. TQMX_CRI_RESUME: while the task has not fetched its first large
// block (the decode marker), it is loaded afresh and run again, 3 ms apart. TQMX_CRI_WAKE: every
// LV2 event-flag waiter is woken with the cancelled result.
void cri_after_run(const SpuAsyncLaunch *l, SpuContext *&ctx) {
    if (std::getenv("TQMX_CRI_RESUME") != nullptr && spu_cri_decode_marker.load(std::memory_order_acquire) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        uint32_t attempt = 0;
        bool seen = false;
        for (; attempt < CRI_RESUME_ATTEMPTS; ++attempt) {
            SpuContext *fresh = spu_context_new();
            uint32_t pc = 0;
            if (fresh == nullptr || !spu_elf_load_ls(l->image, l->size, fresh->ls, &pc)) {
                spu_context_delete(fresh);
                break;
            }
            spu_context_delete(ctx);
            ctx = fresh;
            run_task_context(l->entry, pc, ctx, l->context_ea, l->index, l->has_args ? l->args : nullptr);
            if (spu_cri_decode_marker.load(std::memory_order_acquire) != 0) {
                seen = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        if (seen)
            std::fprintf(stderr, "[cri] TQMX_CRI_RESUME: decode marker set after attempt %u\n", attempt);
        else
            std::fprintf(stderr, "[cri] TQMX_CRI_RESUME: %u attempt(s) ended without the decode marker\n", attempt);
    }
    if (std::getenv("TQMX_CRI_WAKE") != nullptr) {
        evt_flag_cancel_all();
        std::fprintf(stderr, "[cri] TQMX_CRI_WAKE: every LV2 event-flag waiter cancelled\n");
    }
}

// One launch on the calling "spu_async" thread, to the task's retire step; frees the record.
void run_launch(SpuAsyncLaunch *l) {
    t_taskset = l->taskset;
    t_task = l->task;
    spurs_task_mark_dispatched(l->taskset, l->task);

    bool retire = l->taskset != 0;
    SpuContext *ctx = spu_context_new();
    uint32_t pc = 0;
    // ZEP_PERSIST_LS: the task's kept local store, locked for the whole run; a task whose row or
    // local store cannot be had runs on a fresh one.
    PersistentLsRow *row = nullptr;
    std::unique_lock<std::mutex> row_hold;
    bool loaded = false;
    if (ctx != nullptr && l->taskset != 0 && l->index != CRI_IMAGE &&
        env_switch_present(&s_persist, "ZEP_PERSIST_LS") && (row = persist_row(l->taskset, l->task)) != nullptr) {
        row_hold = std::unique_lock<std::mutex>(row->lock);
        if (row->ls == nullptr) row->ls = platform_vm_reserve(SPU_LS_SIZE);
        if (row->ls == nullptr) {
            row_hold.unlock();
            row = nullptr;
        } else {
            ctx->ls = row->ls;
            loaded = row->loaded != 0;
            pc = row->pc;
            if (spurs_log_cap(&g_persist_reports, 24))
                std::fprintf(stderr, "[persist-ls] task %u of 0x%08X: %s\n", l->task, l->taskset,
                             loaded ? "reusing the local store its last run left" : "first load into its kept local store");
        }
    }
    bool ready = ctx != nullptr;
    if (!ready) {
        std::fprintf(stderr, "[spu_workload] async launch FAILED (no memory for the context of image %d)\n", l->index);
    } else if (!loaded) {
        ready = spu_elf_load_ls(l->image, l->size, ctx->ls, &pc);
        if (!ready) {
            std::fprintf(stderr, "[spu_workload] async image=%d ELF LOAD FAILED\n", l->index);
        } else if (row != nullptr) {
            row->loaded = 1;
            row->pc = pc;
        }
    }
    if (ready && l->index == CRI_IMAGE && std::getenv("TQMX_CRI_TASKSET") != nullptr) {
        // The game's taskset policy module in place of the movie task; nothing retires or follows.
        if (spurs_record_ok(CRI_POLICY_EA, CRI_POLICY_BYTES))
            std::memcpy(ctx->ls + 0xA00, vm_base + CRI_POLICY_EA, CRI_POLICY_BYTES);
        const uint32_t ts = g_current_taskset.load(std::memory_order_relaxed);
        if (ts != 0) context_build(ctx->ls, ts, g_current_task.load(std::memory_order_relaxed));
        const uint32_t spurs = spurs_last_taskset_spurs();
        spurs_ls_put32(ctx->ls, 0x1C0, 0);
        spurs_ls_put32(ctx->ls, 0x1C4, spurs != 0 ? spurs : 0x40009D00u);
        std::fprintf(stderr, "[cri] TQMX_CRI_TASKSET: running the taskset policy at 0xA00\n");
        const uint32_t rc =
            run_task_context(policy_stub, 0xA00, ctx, l->context_ea, CRI_POLICY_IMAGE, l->has_args ? l->args : nullptr);
        std::fprintf(stderr, "[cri] TQMX_CRI_TASKSET: policy run ended rc=0x%X\n", rc);
        retire = false;
    } else if (ready) {
        if (l->index == CRI_IMAGE) {
            cri_context(ctx->ls, g_current_taskset.load(std::memory_order_relaxed),
                        g_current_task.load(std::memory_order_relaxed), l->context_ea);
        } else {
            if (const char *d = std::getenv("ZEP_TASK_DELAY"); d != nullptr && *d != '\0')
                std::this_thread::sleep_for(std::chrono::seconds(std::strtoul(d, nullptr, 10)));
            if (std::getenv("ZEP_NO_TASKSET") == nullptr && l->taskset != 0) {
                context_build(ctx->ls, l->taskset, l->task);
                std::fprintf(stderr, "[taskset] context for task %u of 0x%08X built\n", l->task, l->taskset);
            }
            if (l->index == BINK_IMAGE) bink_diagnostics(ctx->ls, l);
        }
        spurs_task_serial_enter();
        const uint32_t rc = run_task_context(l->entry, pc, ctx, l->context_ea, l->index, l->has_args ? l->args : nullptr);
        if (l->index == CRI_IMAGE) cri_after_run(l, ctx);
        spurs_task_serial_leave();
        if (const char *dump = std::getenv("SPU_LS_DUMP"); dump != nullptr && *dump != '\0') {
            char path[512];
            std::snprintf(path, sizeof path, "%s_img%d.bin", dump, l->index);
            (void)platform_file_replace_atomic(path, ctx->ls, SPU_LS_SIZE);
        }
        uint32_t n;
        if (spurs_log_cap(&g_run_reports, 64, &n))
            std::fprintf(stderr, "[spu_workload] async image=%d task=%u done rc=0x%X status=0x%X\n", l->index, l->task,
                         rc, ctx->status);
        spurs_ef_set_ppu_side(1);
    }
    if (retire) spurs_taskset_start_ready(l->taskset, l->task);
    if (ctx != nullptr) ctx->ls = ctx->ls_mem;  // a kept local store stays with its row
    spu_context_delete(ctx);
    if (row_hold.owns_lock()) row_hold.unlock();
    t_taskset = 0;
    t_task = 0;
    delete l;
}

// The host stack the calling thread runs on (-1 for none).
int own_host_stack() {
    return host_stack_slot_of(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// A thread's last steps: reservation holders and MFC engines of contexts that lived on its stack
// go, then the stack is handed on. Nothing of ours runs on the thread afterwards.
void async_thread_leave(int host) {
    uintptr_t low = 0, high = 0;
    host_stack_bounds(host, &low, &high);
    if (high != 0) {
        spu_resv_drop_range(low, high);
        spu_mfc_engine_release_range(low, high);
    }
    host_stack_finish(host);
}

// A thread of the table: its launch, then the next ones handed to it while it waits idle.
void pool_thread(void *arg) {
    const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    const int host = own_host_stack();
    std::fprintf(stderr, "[PORTTID] spu_async=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    {
        HostStackAltScope alt(host);
        std::unique_lock<std::mutex> hold(g_async.lock);
        for (;;) {
            if (SpuAsyncLaunch *l = g_async.work[slot]) {
                g_async.work[slot] = nullptr;
                hold.unlock();
                run_launch(l);
                hold.lock();
                g_async.idle[slot] = 1;
                g_async.finished += 1;
                continue;
            }
            if (!g_async.wake[slot].wait_for(hold, std::chrono::milliseconds(g_async_idle_ms.load(std::memory_order_relaxed)), [slot] { return g_async.work[slot] != nullptr; })) {
                g_async.idle[slot] = 0;
                g_async.running[slot] = 0;
                break;
            }
        }
    }
    async_thread_leave(host);
}

// A thread outside the table (every slot busy): one launch.
void spare_thread(void *arg) {
    const int host = own_host_stack();
    std::fprintf(stderr, "[PORTTID] spu_async=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    {
        HostStackAltScope alt(host);
        run_launch(static_cast<SpuAsyncLaunch *>(arg));
    }
    async_thread_leave(host);
}

// Caller holds the table lock. Hands the launch to an idle thread; else false, with the first free
// slot (ASYNC_SLOTS for none) in *free_slot.
bool hand_to_idle(SpuAsyncLaunch *l, uint32_t *free_slot) {
    *free_slot = ASYNC_SLOTS;
    for (uint32_t i = 0; i < ASYNC_SLOTS; ++i) {
        if (g_async.running[i] != 0 && g_async.idle[i] != 0) {
            g_async.idle[i] = 0;
            g_async.work[i] = l;
            g_async.wake[i].notify_one();
            return true;
        }
        if (*free_slot == ASYNC_SLOTS && g_async.running[i] == 0) *free_slot = i;
    }
    return false;
}

// Hands the launch to an idle thread, or starts a thread on a host stack: in a free slot or, with
// every slot busy, for this launch alone. The stack is taken outside the table lock, since taking
// it may join a finished thread. False when no thread can be made.
bool async_start(SpuAsyncLaunch *l) {
    uint32_t pick = ASYNC_SLOTS;
    {
        std::lock_guard<std::mutex> hold(g_async.lock);
        if (hand_to_idle(l, &pick)) return true;
    }
    const int host = host_stack_take();
    if (host < 0) return false;
    std::unique_lock<std::mutex> hold(g_async.lock);
    bool started = false;
    if (hand_to_idle(l, &pick)) {
        hold.unlock();
        host_stack_give_back(host);
        return true;
    }
    if (pick == ASYNC_SLOTS) {
        hold.unlock();
        started = host_stack_start(host, "spu_async", spare_thread, l);
    } else {
        g_async.running[pick] = 1;
        g_async.idle[pick] = 0;
        g_async.work[pick] = l;
        started = host_stack_start(host, "spu_async", pool_thread, reinterpret_cast<void *>(static_cast<uintptr_t>(pick)));
        if (!started) {
            g_async.work[pick] = nullptr;
            g_async.running[pick] = 0;
        }
        hold.unlock();
    }
    if (!started) host_stack_give_back(host);
    return started;
}

}  // namespace

void spurs_current_dispatch_set(uint32_t taskset, uint32_t task) {
    g_current_taskset.store(taskset, std::memory_order_relaxed);
    g_current_task.store(task, std::memory_order_relaxed);
}

void spurs_current_task_host(uint32_t *taskset, uint32_t *task) {
    if (t_taskset == 0) return;
    *taskset = t_taskset;
    *task = t_task;
}

uint32_t spurs_current_taskset_address_host() { return t_taskset; }

void spurs_task_mark_dispatched(uint32_t taskset, uint32_t task) {
    if (taskset == 0 || task > 127 || t_start_guard != 0) return;
    std::lock_guard<std::mutex> hold(g_start.lock);
    if (DispatchRow *r = row_of(taskset, true)) r->bits[task >> 3] |= static_cast<uint8_t>(0x80u >> (task & 7));
}

int spurs_task_launch(const uint8_t *image, uint64_t size, uint32_t context_ea, uint32_t taskset, uint32_t task) {
    if (image == nullptr || size == 0 || size > 0xFFFFFFFFu) return 0;
    const uint64_t fp = spu_image_fingerprint(image, size);
    int32_t index = 0;
    const SpuFn entry = spu_image_lookup(fp, &index);
    if (entry == nullptr) {
        char path[1024];
        if (spurs_miss_dump(&g_task_dumps, fp, image, static_cast<uint32_t>(size), path, sizeof path))
            std::fprintf(stderr, "[spu_workload] wrote %s\n", path);
        std::fprintf(stderr, "[spu_workload] async dispatch MISS fp=0x%016llX size=%u\n",
                     static_cast<unsigned long long>(fp), static_cast<uint32_t>(size));
        return 0;
    }
    SpuAsyncLaunch *l = new (std::nothrow) SpuAsyncLaunch{image, static_cast<uint32_t>(size), context_ea, entry, index,
                                                          {0, 0, 0, 0}, 0, taskset, task};
    spurs_task_mark_dispatched(taskset, task);
    if (l == nullptr) {
        std::fprintf(stderr, "[spu_workload] async launch FAILED (no memory, image %d)\n", index);
        return taskset != 0 ? -1 : 0;
    }
    if (context_ea != 0 && spurs_record_ok(context_ea + 16, 16)) {
        for (uint32_t k = 0; k < 4; ++k) l->args[k] = vm_peek32(context_ea + 16 + 4 * k);
        l->has_args = vm_peek16(context_ea + 16) == 0x0040 ? 1 : 0;
    }
    uint32_t n;
    if (spurs_log_cap(&g_launch_reports, 256, &n) || n % 4096 == 0)
        std::fprintf(stderr, "[spu_workload] async dispatch HIT fp=0x%016llX ctx=0x%08X image=%d\n",
                     static_cast<unsigned long long>(fp), context_ea, index);
    if (context_ea != 0 && g_probe_done.exchange(1) == 0) {
        for (const uint32_t off : {20u, 28u, 152u, 184u, 364u}) {
            if (!spurs_record_ok(context_ea + off, 4)) continue;
            const uint32_t v = vm_peek32(context_ea + off);
            if (v == 0 || v > 0x0FFFFFFFu || !spurs_record_ok(v + 0xCC0, 32)) continue;
            char line[256];
            int len = std::snprintf(line, sizeof line, "[spu_workload] probe ctx+%u=0x%08X:", off, v);
            for (uint32_t w = 0; w < 8 && len > 0 && len < static_cast<int>(sizeof line); ++w) {
                const uint32_t x = vm_peek32(v + 0xCC0 + 4 * w);
                len += std::snprintf(line + len, sizeof line - len, x != 0 && x < 0x40000 ? " ls:%05X" : " %08X", x);
            }
            std::fprintf(stderr, "%s\n", line);
        }
    }
    if (taskset != 0) spurs_host_task_running(taskset, task, true);
    spurs_hooks.current_task.store(spurs_current_task_host, std::memory_order_release);
    if (!async_start(l)) {
        std::fprintf(stderr, "[spu_workload] async launch FAILED (no thread, image %d)\n", index);
        delete l;
        return taskset != 0 ? -1 : 0;
    }
    return 1;
}

int spurs_workload_dispatch_async(const uint8_t *image, uint64_t size, uint32_t context_ea) {
    const uint32_t taskset = g_current_taskset.load(std::memory_order_relaxed);
    const uint32_t task = g_current_task.load(std::memory_order_relaxed);
    const int rc = spurs_task_launch(image, size, context_ea, taskset, task);
    if (rc < 0) spurs_taskset_start_ready(taskset, task);
    return rc > 0 ? 1 : 0;
}

void spurs_taskset_start_ready(uint32_t taskset, uint32_t exited) {
    struct Noted {
        uint32_t task, elf, context;
        uint64_t extent;
    };
    Noted noted[128];
    uint32_t count = 0, failed[128], failed_count = 0;
    {
        std::lock_guard<std::mutex> hold(g_start.lock);
        t_start_guard = 1;
        DispatchRow *row = row_of(taskset, true);
        const bool shut = spurs_taskset_is_shutdown_host(taskset) != 0;
        const bool record = spurs_record_ok(taskset, 0x80 + 48 * 128);
        spu_resv_lock();
        if (record && exited <= 127) spurs_task_bits_clear(taskset, exited);
        if (row != nullptr && exited <= 127) row->bits[exited >> 3] &= static_cast<uint8_t>(~(0x80u >> (exited & 7)));
        if (row != nullptr && record) {
            for (uint32_t i = 0; i < 128; ++i) {
                if (!guest_bit(taskset + SPURS_TASKSET_OFF_BITS, i) || bit(row->bits, i)) continue;
                if (shut) {
                    spurs_task_bits_clear(taskset, i);
                    continue;
                }
                if (!guest_bit(taskset + 0x10, i) && !guest_bit(taskset + 0x20, i)) continue;
                const uint32_t info = taskset + 0x80 + 48 * i;
                const uint32_t elf = vm_peek32(info + 0x14) & ~0xFu;
                if (elf == 0) continue;
                const uint64_t avail = spu_guest_avail(elf, ELF_LIMIT);
                const uint64_t extent = avail != 0 ? spu_elf_extent(vm_base + elf, avail) : 0;
                if (extent == 0) continue;
                const uint32_t pending = taskset + 0x20 + (i >> 3);
                vm_poke8(pending, static_cast<uint8_t>(vm_peek8(pending) & ~(0x80u >> (i & 7))));
                row->bits[i >> 3] |= static_cast<uint8_t>(0x80u >> (i & 7));
                noted[count++] = Noted{i, elf, vm_peek32(info + 0x1C), extent};
            }
        }
        if (record && spu_resv_is_reserved(taskset)) spu_resv_break(taskset);
        spu_resv_unlock();
        if (record) vm_note_host_write(taskset, 0x40);
        // Its host row stops running while the start lock is still held: a task that takes the freed
        // id on another thread marks itself running only after taking this lock, so this cannot undo
        // that mark; and a joiner sees the id free once it is woken.
        spurs_host_task_running(taskset, exited, false);
        for (uint32_t k = 0; k < count; ++k) {
            const Noted &t = noted[k];
            std::fprintf(stderr, "[taskset] start ready task %u of 0x%08X (elf=0x%08X) after task %u\n", t.task,
                         taskset, t.elf, exited);
            spurs_current_dispatch_set(taskset, t.task);
            if (spurs_task_launch(vm_base + t.elf, t.extent, t.context, taskset, t.task) < 0)
                failed[failed_count++] = t.task;
        }
        t_start_guard = 0;
    }
    // A launch that failed after its mark is retired as if it had run.
    for (uint32_t k = 0; k < failed_count; ++k) spurs_taskset_start_ready(taskset, failed[k]);
}

void spurs_async_idle_set_for_tests(uint32_t ms) {
    g_async_idle_ms.store(ms, std::memory_order_relaxed);
}

uint64_t spurs_async_launches_finished_for_tests(bool *busy) {
    std::lock_guard<std::mutex> hold(g_async.lock);
    *busy = false;
    for (uint32_t i = 0; i < ASYNC_SLOTS; ++i) *busy = *busy || (g_async.running[i] != 0 && g_async.idle[i] == 0);
    return g_async.finished;
}

uint32_t spurs_async_idle_threads_for_tests() {
    std::lock_guard<std::mutex> hold(g_async.lock);
    uint32_t n = 0;
    for (uint32_t i = 0; i < ASYNC_SLOTS; ++i) n += g_async.running[i] != 0 && g_async.idle[i] != 0 ? 1 : 0;
    return n;
}
