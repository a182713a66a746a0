// The host side of SPU threads: the "spu_exec" threads that run a thread's lifted image over its own
// context, the "spu_fallback" threads and synchronous calls that run a run function (the
// interpreter, a lifted image matched by fingerprint, a host program), the job contexts those run
// functions execute in, the host-program table and the frame re-run of interpreted programs.
//
// A job context is built for one run and copies the thread's 256 KiB local store in and back. Its
// runs are serialised per slot, and while one is live its context is published in the slot, so a
// mailbox or signal writer reaches the running program (under the slot's publish lock, which the
// run takes to unpublish) instead of starting a second run.
#include "runtime/spu/spu_threads.h"

#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

std::atomic<uint32_t> spu_blocking_waits{0};

namespace {

constexpr size_t STACK_DEFAULT = 0x1000000;
constexpr size_t STACK_BIG = 0x20000000;
constexpr uint32_t HOST_PROGRAMS = 64;

struct HostProgram {
    uint32_t in_use;
    uint32_t entry;
    SpuRunFn fn;
    uint64_t arg;
};

std::mutex g_program_lock;
HostProgram g_programs[HOST_PROGRAMS];  // under g_program_lock

std::mutex g_frame_lock;
uint32_t g_frame_words[64];  // under g_frame_lock

std::atomic<int> g_ctx_log{-1};
std::atomic<int> g_workdesc_dump{-1};
std::atomic<int> g_workdesc_hdr{-1};
std::atomic<int> g_seed_dbg{-1};
std::atomic<int> g_speed{-1};
std::atomic<uint32_t> g_workdesc_reports{0};
std::atomic<uint32_t> g_workhdr_reports{0};
std::atomic<uint32_t> g_seed_reports{0};
std::atomic<uint32_t> g_speed_reports{0};
std::atomic<uint32_t> g_segment_skips{0};

bool env_on(const char *name) {
    return std::getenv(name) != nullptr;
}

void running_clear(SpuThreadSlot *slot) {
    std::atomic_ref<uint32_t>(slot->running).store(0, std::memory_order_release);
    platform_event_set(&spu_slot_host(slot).done);
}

// Registers 3 to 6 of a job context from the argument block (word 0 the low half), or register 3
// word 0 := the address when there is no block to read.
void job_args(SpuContext *c, uint32_t arg_addr) {
    if (arg_addr != 0 && vm_range_accessible(arg_addr, 32)) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t v = vm_peek64(arg_addr + 8 * i);
            c->regs[3 + i]._u32[0] = static_cast<uint32_t>(v);
            c->regs[3 + i]._u32[1] = static_cast<uint32_t>(v >> 32);
        }
    } else {
        c->regs[3]._u32[0] = arg_addr;
    }
}

// The common set-up of a job context: zeroed, its own local store, r1 the stack top.
SpuContext *job_context_new(uint32_t tid, uint32_t gid, int32_t image, uint32_t inbound, const uint8_t *ls) {
    SpuContext *c = spu_context_new();
    if (c == nullptr) return nullptr;
    c->thread_id = tid;
    c->group_id = gid;
    c->image = image;
    c->regs[1]._u32[0] = 0x3FFF0;
    if (inbound != 0) spu_mbox_push(&c->in_mbox, inbound);
    if (ls != nullptr) std::memcpy(c->ls, ls, SPU_LS_SIZE);
    return c;
}

// A live job run of a slot: serialised with the slot's other job runs (under its run lock, taken
// here unless the caller holds it) and, once its context exists, published for writers. The lock
// covers the copies of the slot's local store in and back, and a re-run's load of the image into
// it, so two runs never share the store.
struct JobRunScope {
    SpuThreadSlot *slot = nullptr;
    bool own_lock = false;
    JobRunScope(uint32_t tid, bool run_locked) {
        if (tid == 0) return;
        slot = spu_slot_find(tid);
        if (slot == nullptr || run_locked) return;
        spu_slot_host(slot).run_lock.lock();
        own_lock = true;
    }
    void publish(SpuContext *c) {
        if (slot == nullptr) return;
        SpuSlotHost &h = spu_slot_host(slot);
        std::lock_guard<std::mutex> pub(h.publish_lock);
        slot->published = c;
        h.publications++;
        spu_slot_deliver_pending_signals(slot, c);
    }
    ~JobRunScope() {
        if (slot == nullptr) return;
        SpuSlotHost &h = spu_slot_host(slot);
        {
            std::lock_guard<std::mutex> pub(h.publish_lock);
            slot->published = nullptr;
        }
        if (own_lock) h.run_lock.unlock();
    }
    JobRunScope(const JobRunScope &) = delete;
    JobRunScope &operator=(const JobRunScope &) = delete;
};

// After a job run: a word left in the outbound mailbox (and none in the interrupt mailbox) is
// delivered as an interrupt-mailbox notification.
void job_notify(SpuContext *c) {
    if (spu_mbox_count(&c->out_intr_mbox) != 0 || spu_mbox_count(&c->out_mbox) == 0) return;
    spu_mbox_lock(&c->out_mbox);
    const uint32_t word = c->out_mbox.front;
    spu_mbox_unlock(&c->out_mbox);
    if (SpuMboxNotifyHook notify = spu_event_hooks.mbox_notify.load(std::memory_order_acquire))
        notify(c->group_id, c->thread_id, 1, word);
}

void job_release(SpuContext *c, uint8_t *ls) {
    spu_mfc_engine_release(c);
    spu_resv_release_holder(c);
    if (ls != nullptr) std::memcpy(ls, c->ls, SPU_LS_SIZE);
}

// The local store an interpreted run of the slot uses: its context's, else its buffer.
uint8_t *interp_ls(SpuThreadSlot *slot) {
    std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
    return spu_slot_ls_locked(slot);
}

void frame_diagnostics(uint32_t tid, uint32_t entry, uint32_t args, uint32_t work) {
    if (env_switch_present(&g_workdesc_dump, "SPU_WORKDESC_DUMP") && work > 0x1000000 &&
        spu_report_once(&g_workdesc_reports, 3) && vm_range_accessible(work, 256)) {
        std::fprintf(stderr, "[WORKDESC] tid=0x%X ea=0x%08X:%c", tid, work, '\n');
        for (uint32_t row = 0; row < 16; ++row)
            std::fprintf(stderr, "  %08X %08X %08X %08X\n", vm_peek32(work + row * 16), vm_peek32(work + row * 16 + 4),
                         vm_peek32(work + row * 16 + 8), vm_peek32(work + row * 16 + 12));
    }
    if (env_switch_present(&g_workdesc_hdr, "SPU_WORKDESC_HDR") && work > 0x1000000 &&
        spu_report_once(&g_workhdr_reports, 40) && vm_range_accessible(work, 16)) {
        float f2, f3;
        const uint32_t w2 = vm_peek32(work + 8), w3 = vm_peek32(work + 12);
        std::memcpy(&f2, &w2, 4);
        std::memcpy(&f3, &w3, 4);
        std::fprintf(stderr, "[WORKHDR] tid=0x%X ea=0x%08X w0=%u w1=%u f2=%g f3=%g%c", tid, work, vm_peek32(work),
                     vm_peek32(work + 4), static_cast<double>(f2), static_cast<double>(f3), '\n');
    }
    if (env_switch_present(&g_seed_dbg, "SPU_SEED_DBG") && spu_report_once(&g_seed_reports, 12))
        std::fprintf(stderr, "[SPU-SEED] tid=0x%X entry=0x%05X args=0x%08X seed=0x%08X%c", tid, entry, args, work,
                     '\n');
}

}  // namespace

// ---- host threads ---------------------------------------------------------------------------------

size_t spu_host_stack_size() {
    return env_on("SPU_HOST_STACK_BIG") ? STACK_BIG : STACK_DEFAULT;
}

bool spu_slot_spawn(SpuThreadSlot *slot, bool lifted) {
    SpuSlotHost &h = spu_slot_host(slot);
    const bool ok = platform_thread_start(&h.thread, lifted ? "spu_exec" : "spu_fallback", spu_host_stack_size(),
                                          lifted ? spu_thread_main : spu_fallback_main, slot);
    if (ok) {
        slot->host_started = 1;
        if (!lifted)
            std::fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n",
                         slot->group_id, slot->thread_id, slot->entry, slot->arg_addr);
        return true;
    }
    // A thread that never started has ended: a join must not wait for it.
    std::fprintf(stderr, "[SPU] tid=0x%X: host thread creation failed -- exit status -1\n", slot->thread_id);
    std::atomic_ref<int32_t>(slot->exit_status).store(-1, std::memory_order_release);
    running_clear(slot);
    return false;
}

void spu_thread_run(SpuContext *ctx, SpuThreadResult *result) {
    *result = {0, 0, 0};
    if (ctx == nullptr) return;
    std::fprintf(stderr, "[SPU] tid=0x%X RUNNING lifted image entry=0x%05X (image %d)\n", ctx->thread_id,
                 ctx->pc & SPU_LS_MASK, ctx->image);
    spu_store_status(ctx, SPU_STATUS_RUNNING);
    spu_run_lifted(spu_dispatch, ctx);
    const char *suffix = " FAULT";
    if (ctx->status == SPU_STATUS_STOPPED && (ctx->stop_code == 0x102 || ctx->stop_code == 0x101) &&
        spu_mbox_count(&ctx->out_mbox) != 0) {
        const int32_t word = static_cast<int32_t>(spu_mbox_pop(&ctx->out_mbox));
        while (spu_mbox_count(&ctx->out_mbox) != 0) spu_mbox_pop(&ctx->out_mbox);
        if (ctx->stop_code == 0x102) {
            result->exit_status = word;
            suffix = "";
        } else {
            result->group_exit = 1;
            result->group_status = word;
            suffix = " group-exit";
        }
    }
    std::fprintf(stderr, "[SPU] tid=0x%X stopped (status=0x%X pc=0x%05X code=0x%X) -> status=%d%s%s\n",
                 ctx->thread_id, ctx->status, ctx->pc & SPU_LS_MASK, ctx->stop_code, result->exit_status, "", suffix);
    spu_resv_release_holder(ctx);
    spu_mfc_engine_release(ctx);
}

void spu_thread_main(void *arg) {
    SpuThreadSlot *slot = static_cast<SpuThreadSlot *>(arg);
    SpuAltStack alt;
    if (slot->raise_priority != 0) platform_thread_raise_priority_self();
    std::fprintf(stderr, "[PORTTID] spu_exec=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    SpuThreadResult r;
    spu_thread_run(slot->ctx, &r);
    std::atomic_ref<int32_t>(slot->exit_status).store(r.exit_status, std::memory_order_release);
    if (r.group_exit != 0) {
        if (SpuThreadGroup *g = spu_group_find(slot->group_id)) {
            std::atomic_ref<int32_t>(g->exit_status).store(r.group_status, std::memory_order_release);
            std::atomic_ref<uint32_t>(g->join_cause).store(1, std::memory_order_release);
        }
    }
    running_clear(slot);
}

void spu_fallback_main(void *arg) {
    SpuThreadSlot *slot = static_cast<SpuThreadSlot *>(arg);
    SpuAltStack alt;
    std::fprintf(stderr, "[PORTTID] spu_fallback=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    const uint32_t rc = slot->run_fn != nullptr ? slot->run_fn(slot->thread_id, slot->arg_addr, slot->zero, slot->run_arg)
                                                : 0;
    std::atomic_ref<int32_t>(slot->exit_status).store(static_cast<int32_t>(rc), std::memory_order_release);
    if (env_on("RD_SPU_DONE_EVENT") && slot->default_queue != 0) {
        evt_queue_push(slot->default_queue, (static_cast<uint64_t>(slot->thread_id) << 32) + 2, rc, 0, 0);
        std::fprintf(stderr, "[SPU-DONE-EVT] tid=0x%X rc=0x%X -> queue=%u\n", slot->thread_id, rc, slot->default_queue);
    }
    running_clear(slot);
}

// ---- run functions --------------------------------------------------------------------------------

bool spu_segment_row(uint32_t table, uint32_t i, SpuSegmentRow *row) {
    const uint64_t at64 = static_cast<uint64_t>(table) + 24ull * i;
    if (at64 + 24 > 0x100000000ull || !vm_range_accessible(static_cast<uint32_t>(at64), 24)) return false;
    const uint32_t at = static_cast<uint32_t>(at64);
    row->type = vm_peek32(at);
    row->at = vm_peek32(at + 4) & SPU_LS_MASK;
    const uint32_t size = vm_peek32(at + 8);
    row->len = size < SPU_LS_SIZE - row->at ? size : SPU_LS_SIZE - row->at;
    row->src = vm_peek32(at + 20);
    return true;
}

uint32_t spu_load_image_segments(uint32_t image_addr, uint8_t *ls) {
    if (image_addr == 0 || vm_base == nullptr || ls == nullptr || !vm_range_accessible(image_addr, 16)) return 0;
    const uint32_t entry = vm_peek32(image_addr + 4);
    const uint32_t table = vm_peek32(image_addr + 8);
    uint32_t count = vm_peek32(image_addr + 12);
    if (count > 64) count = 64;
    for (uint32_t i = 0; table != 0 && i < count; ++i) {
        SpuSegmentRow r;
        if (!spu_segment_row(table, i, &r)) break;
        const uint32_t type = r.type, at = r.at, len = r.len, src = r.src;
        if (type == 1 && src != 0) {
            if (!spu_guest_read(ls + at, src, len) && spu_report_once(&g_segment_skips, 16))
                std::fprintf(stderr, "[spu] image 0x%08X: segment %u source 0x%08X+0x%X leaves guest memory -- skipped\n",
                             image_addr, i, src, len);
        } else if (type == 2) {
            std::memset(ls + at, 0, len);
        }
    }
    return entry;
}

namespace {

// spu_job_context_run, with the slot's run lock already held by the caller when run_locked.
uint32_t job_context_run(uint8_t *ls, uint32_t entry, uint32_t arg_addr, uint32_t tid, uint32_t gid, uint32_t inbound,
                         bool run_locked) {
    SpuContext *c = nullptr;
    uint32_t code;
    {
        JobRunScope live(tid, run_locked);
        c = job_context_new(tid, gid, -1, inbound, ls);
        if (c == nullptr) return 0xFFFFFFFFu;
        if (env_switch_present(&g_ctx_log, "SPU_CTX_LOG"))
            std::fprintf(stderr, "[spu-ctx] new job context %p image=%d entry=0x%05X\n", static_cast<void *>(c), -1,
                         entry & SPU_LS_MASK);
        job_args(c, arg_addr);
        live.publish(c);
        if (live.slot != nullptr) {
            std::lock_guard<std::mutex> pub(spu_slot_host(live.slot).publish_lock);
            const uint32_t word = live.slot->pending_mbox;
            live.slot->pending_mbox = 0;
            if (word != 0 && inbound == 0) spu_mbox_push(&c->in_mbox, word);
        }
        spu_interp_run_counted(c, entry);
        job_notify(c);
        code = c->stop_code;
        // The local store goes back while the run is still published and holds the run lock: a
        // re-run of the slot waits for it, and would otherwise load the image into the store beside
        // the copy.
        job_release(c, ls);
    }
    spu_context_delete(c);
    return code;
}

}  // namespace

uint32_t spu_job_context_run(uint8_t *ls, uint32_t entry, uint32_t arg_addr, uint32_t tid, uint32_t gid,
                             uint32_t inbound) {
    return job_context_run(ls, entry, arg_addr, tid, gid, inbound, false);
}

int spu_lifted_job_context_run(SpuFn entry, uint8_t *ls, uint32_t arg_addr, int32_t image,
                               const SpuWorkerInfo *worker) {
    if (entry == nullptr) return -1;
    const uint32_t tid = worker != nullptr ? worker->thread_id : 0;
    SpuContext *c = nullptr;
    {
        JobRunScope live(tid, false);
        c = job_context_new(tid, worker != nullptr ? worker->group_id : 0, image, worker != nullptr ? worker->inbound : 0,
                            ls);
        if (c == nullptr) return -1;
        if (env_switch_present(&g_ctx_log, "SPU_CTX_LOG"))
            std::fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", static_cast<void *>(c), image);
        if (worker != nullptr)
            job_args(c, arg_addr);
        else
            c->regs[3]._u32[0] = arg_addr;
        if (env_on("SPURS_TASKSET_TRACE") && spu_ls_word(c, 0x27C4) == 0xA70) {
            const SpuReg *r = c->regs;
            std::fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image,
                         r[3]._u32[0], r[3]._u32[1], r[3]._u32[2], r[3]._u32[3], r[4]._u32[0], r[4]._u32[1],
                         r[4]._u32[2], r[4]._u32[3]);
        }
        live.publish(c);
        const uint32_t halted = spu_run_lifted(entry, c);
        if (worker != nullptr) {
            job_notify(c);
            if (env_on("SPU_WORKER_TRACE")) {
                spu_mbox_lock(&c->out_mbox);
                const uint32_t on = c->out_mbox.count, ov = c->out_mbox.front;
                spu_mbox_unlock(&c->out_mbox);
                spu_mbox_lock(&c->out_intr_mbox);
                const uint32_t in_ = c->out_intr_mbox.count, iv = c->out_intr_mbox.front;
                spu_mbox_unlock(&c->out_intr_mbox);
                std::fprintf(stderr,
                             "[worker] spu=0x%X halted=%d steps=%llu status=0x%X pc=0x%05X inmbox(n=%u) outmbox(n=%u "
                             "v=0x%08X) outintr(n=%u v=0x%08X)\n",
                             c->thread_id, static_cast<int>(halted), static_cast<unsigned long long>(c->hops),
                             c->status, c->pc & SPU_LS_MASK, spu_mbox_count(&c->in_mbox), on, ov, in_, iv);
            }
        }
        // As for interpreted runs: back while still published.
        job_release(c, ls);
    }
    spu_context_delete(c);
    return 0;
}

uint32_t spu_interp_thread_run(uint32_t tid, uint32_t arg_addr, uint32_t, uint64_t) {
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return 0xFFFFFFFFu;
    uint8_t *ls = interp_ls(slot);
    if (ls == nullptr) return 0xFFFFFFFFu;
    PlatformTimedMutex &run = spu_slot_host(slot).run_lock;
    run.lock();
    const uint32_t entry = spu_load_image_segments(slot->image_addr, ls);
    if (env_on("SPU_ARGS_DUMP") && arg_addr != 0 && vm_range_accessible(arg_addr, 32)) {
        std::fprintf(stderr, "[SPU-ARGS] tid=0x%X args@0x%08X:", tid, arg_addr);
        for (uint32_t k = 0; k < 8; ++k) std::fprintf(stderr, " %08X", vm_peek32(arg_addr + 4 * k));
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "[SPU-INTERP] tid=0x%X entry=0x%05X img=0x%08X args=0x%08X -> interpreting\n", tid,
                 entry & SPU_LS_MASK, slot->image_addr, arg_addr);
    const uint32_t code = job_context_run(ls, entry, arg_addr, tid, slot->group_id, 0, true);
    run.unlock();
    std::fprintf(stderr, "[SPU-INTERP] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, code,
                 static_cast<unsigned long long>(spu_interp_last_steps.load()), spu_interp_last_pc.load());
    return code;
}

uint32_t spu_workload_thread_run(uint32_t tid, uint32_t arg_addr, uint32_t, uint64_t fingerprint) {
    int32_t index = 0;
    SpuFn entry = spu_image_lookup(fingerprint, &index);
    if (entry == nullptr) return 0xFFFFFFFFu;
    spu_blocking_waits.store(1, std::memory_order_release);
    const SpuWorkerInfo worker{spu_slot_take_pending_mbox(tid), tid, spu_slot_group_of(tid)};
    return static_cast<uint32_t>(
        spu_lifted_job_context_run(entry, spu_slot_ls_buffer(tid), arg_addr, index, &worker));
}

uint32_t spu_hle_spurs_kernel(uint32_t tid, uint32_t arg_addr, uint32_t, uint64_t) {
    std::fprintf(stderr, "[HLE-SPURS] kernel SPU tid=0x%X ctx=0x%08X running\n", tid, arg_addr);
    for (int i = 0; i < 1200; ++i) platform_sleep_ms(50);
    return 0;
}

// ---- the host-program table -----------------------------------------------------------------------

int spu_hle_program_register(uint32_t entry, SpuRunFn fn, uint64_t arg) {
    std::lock_guard<std::mutex> hold(g_program_lock);
    if (fn == nullptr) {
        for (HostProgram &p : g_programs)
            if (p.in_use != 0 && p.entry == entry) {
                p = HostProgram{};
                return 1;
            }
        return 0;
    }
    HostProgram *free_row = nullptr;
    for (HostProgram &p : g_programs) {
        if (p.in_use != 0 && p.entry == entry) {
            p.fn = fn;
            p.arg = arg;
            return 0;
        }
        if (p.in_use == 0 && free_row == nullptr) free_row = &p;
    }
    if (free_row == nullptr) return -1;
    *free_row = HostProgram{1, entry, fn, arg};
    return 0;
}

bool spu_hle_program_find(uint32_t entry, SpuRunFn *fn, uint64_t *arg) {
    std::lock_guard<std::mutex> hold(g_program_lock);
    for (const HostProgram &p : g_programs)
        if (p.in_use != 0 && p.entry == entry) {
            *fn = p.fn;
            *arg = p.arg;
            return true;
        }
    return false;
}

// ---- the frame re-run -------------------------------------------------------------------------------

int spu_interp_frame_rerun(uint32_t q, uint32_t w) {
    if (!env_on("RD_SPU_INTERP")) return 0;
    if (q <= 63) {
        std::lock_guard<std::mutex> hold(g_frame_lock);
        if (w != 0)
            g_frame_words[q] = w;
        else
            w = g_frame_words[q];
    }
    // Only a thread connected to the queue that exists now: one left connected to a destroyed queue
    // of the same id would take the new queue's events from its own program.
    const uint32_t generation = spu_queue_generation_now(q);
    if (generation == SPU_QUEUE_GONE) return 0;
    SpuThreadSlot *slot = nullptr;
    {
        std::shared_lock<std::shared_mutex> hold(g_spu_event_lock);
        for (SpuThreadSlot &s : g_spu_slots)
            if (std::atomic_ref<uint32_t>(s.in_use).load() != 0 && s.default_queue == q &&
                s.default_queue_generation == generation && s.image_addr != 0) {
                slot = &s;
                break;
            }
    }
    if (slot == nullptr) return 0;
    bool live;
    {
        std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
        live = slot->published != nullptr;
    }
    // The re-run holds the slot's run lock from the image's load to the copy back, so it never runs
    // beside another run of the slot.
    PlatformTimedMutex &run = spu_slot_host(slot).run_lock;
    if (live) {
        // Never a second run beside a live one: the live program takes the send's staged event at its
        // stop 0x110 (the send then answers as for a re-run); one that does not end soon leaves the
        // event to the queue. A receive has nothing to hand over. Whether the program took it is the
        // send's to decide, by its withdrawal, since the program may take it at any moment until then.
        if (!spu_staged_event_own_pending()) return 0;
        if (!run.try_lock_for_ms(1000)) return 0;
    } else {
        run.lock();
    }
    // A run that held the lock meanwhile took this send's event: that was the re-run it asked for.
    if (spu_staged_event_own_taken()) {
        run.unlock();
        return 1;
    }
    uint8_t *ls = interp_ls(slot);
    if (ls == nullptr) {
        run.unlock();
        return 0;
    }
    const uint32_t entry = spu_load_image_segments(slot->image_addr, ls);
    const uint32_t tid = slot->thread_id;
    frame_diagnostics(tid, entry, slot->arg_addr, w);
    std::fprintf(stderr, "[SPU-FRAME] tid=0x%X q=%u work=0x%08X -> re-run\n", tid, q, w);
    const uint64_t t0 = platform_monotonic_ns();
    const uint32_t code =
        job_context_run(ls, entry, slot->arg_addr, tid, slot->group_id, env_on("RD_SPU_FRAME_MBOX") ? w : 0, true);
    run.unlock();
    const uint64_t steps = spu_interp_last_steps.load();
    if (env_switch_present(&g_speed, "SPU_SPEED") && spu_report_once(&g_speed_reports, 20)) {
        const double secs = static_cast<double>(platform_monotonic_ns() - t0) / 1e9;
        std::fprintf(stderr, "[spu-speed] tid=0x%X %llu insns in %.3f s = %.1f M/s%c", tid,
                     static_cast<unsigned long long>(steps), secs,
                     secs > 0 ? static_cast<double>(steps) / secs / 1e6 : 0.0, '\n');
    }
    std::fprintf(stderr, "[SPU-FRAME] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, code,
                 static_cast<unsigned long long>(steps), spu_interp_last_pc.load());
    return 1;
}

// ---- slot operations ----------------------------------------------------------------------------------

uint8_t *spu_slot_ls_locked(SpuThreadSlot *slot) {
    if (slot->ctx != nullptr) return slot->ctx->ls;
    if (slot->ls_buf == nullptr) slot->ls_buf = static_cast<uint8_t *>(std::calloc(1, SPU_LS_SIZE));
    return slot->ls_buf;
}

uint8_t *spu_slot_ls_buffer(uint32_t tid) {
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return nullptr;
    return interp_ls(slot);
}

uint32_t spu_slot_group_of(uint32_t tid) {
    SpuThreadSlot *slot = spu_slot_find(tid);
    return slot != nullptr ? slot->group_id : 0;
}

void spu_slot_publish_ctx(uint32_t tid, SpuContext *ctx) {
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return;
    SpuSlotHost &h = spu_slot_host(slot);
    std::lock_guard<std::mutex> pub(h.publish_lock);
    slot->published = ctx;
    if (ctx != nullptr) h.publications++;
}

uint32_t spu_slot_take_pending_mbox(uint32_t tid) {
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return 0;
    std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
    const uint32_t w = slot->pending_mbox;
    slot->pending_mbox = 0;
    return w;
}

void spu_slot_deliver_pending_signals(SpuThreadSlot *slot, SpuContext *ctx) {
    for (int r = 0; r < 2; ++r) {
        SpuMailboxQueue &kept = slot->pending_signal[r];
        SpuMailboxQueue *to = r == 0 ? &ctx->signal1 : &ctx->signal2;
        while (kept.count != 0) {
            spu_mbox_push(to, kept.slots[kept.head]);
            kept.head = (kept.head + 1) & 63;
            kept.count -= 1;
        }
        kept = SpuMailboxQueue{};
    }
}
