// How SPU threads of LV2 groups meet the PPU side: SPU event sends, throws and event-flag sets
// through the outbound interrupt mailbox, event receives through stop 0x110, mailbox words that
// reach event queues, and the system calls that connect threads and groups to queues, bind SPU
// queue numbers, write inbound mailboxes and signal registers, and read or write local stores.
//
// A writer reaches a thread's live context (its own, or the job context a run published) under the
// slot's publish lock, which the run's end takes too, so the context cannot vanish under the writer.
// A signal written before the thread has any context is kept per register until one is built.
#include "runtime/spu/spu_threads.h"

#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Carries events, flag sets and mailbox words between SPU threads and LV2 objects, in both
// directions. An SPU send pops its data word from the outbound mailbox, looks up a queue and
// pushes the event, and a wanted reply goes back through the inbound mailbox. A receive pops a
// queue key instead and answers in the context's in_reply words. The connect and bind system calls
// fill the tables that these lookups read, so a queue has to be connected or bound before events
// flow. This lock covers the slots' port and binding tables, and spu_event_install puts the system
// calls and hooks in place.
std::shared_mutex g_spu_event_lock;
// Notified after a change to the port or binding tables; send_target sleeps on it while its port
// has no queue.
std::condition_variable_any g_spu_event_cond;

namespace {

// First word of the events that interrupt-mailbox sends push. spu_thread_mbox_notify builds its
// own first word from the thread id instead.
constexpr uint64_t SPU_EVENT_SOURCE = 0xFFFFFFFF53505501ull;
constexpr uint32_t NO_QUEUE_CONNECTED = 0x80010016u;
constexpr uint32_t ALL_PORTS_TAKEN = 0x80010015u;
// Longest single wait of a receive, 50 ms, and so roughly the delay before a waiting thread
// notices a stop request.
constexpr uint64_t RECEIVE_SLICE_US = 50000;

// These counters cap the diagnostic lines, so that a call made in a tight loop cannot flood
// stderr.
std::atomic<uint32_t> g_missing_mb_reports{0};
std::atomic<uint32_t> g_live_mb_reports{0};
std::atomic<uint32_t> g_busy_mb_reports{0};
std::atomic<uint32_t> g_snr_reports{0};
std::atomic<uint32_t> g_deliver_reports{0};
std::atomic<uint32_t> g_deliver_trace_reports{0};
std::atomic<uint32_t> g_readls_reports{0};
std::atomic<uint32_t> g_readls_snap_reports{0};
std::atomic<int> g_readls_trace{-1};

uint32_t lo32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

uint64_t sx(uint32_t code) {
    return lv2_result(code);
}

// An empty PPU register set with no reservation, for calling LV2 system call handlers from an SPU
// thread: arguments go into gpr[3] onward and results come back in the same registers.
PpuContext scratch_context() {
    PpuContext c{};
    c.reservation = PPU_NO_RESERVATION;
    return c;
}

// Reply words the SPU has not read yet: with count 4 and read_index 1 it gives 3. The comparison
// keeps the unsigned subtraction from wrapping.
uint32_t reply_left(const SpuContext *ctx) {
    return ctx->in_reply.count > ctx->in_reply.read_index ? ctx->in_reply.count - ctx->in_reply.read_index : 0;
}

void set_reply(SpuContext *ctx, uint32_t v0) {
    ctx->in_reply.values[0] = v0;
    ctx->in_reply.count = 1;
    ctx->in_reply.read_index = 0;
}

// The event queue of an SPU send on port p: the thread's port table, else its group's port queue;
// waits up to 200 ms for a connection while the thread exists.
uint32_t send_target(SpuContext *ctx, uint32_t port) {
    // A context outside any LV2 group has no slot or group table to search, so its ports resolve
    // through the SPURS lookup and never wait.
    if (ctx->group_id == 0) return spurs_port_queue(port);
    // Held exclusively although the loop only reads: the wait releases this lock, which lets a
    // connecting system call in, and takes it again before the tables are read.
    std::unique_lock<std::shared_mutex> hold(g_spu_event_lock);
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = t0 + std::chrono::milliseconds(200);
    for (;;) {
        // Looked up again on each pass, because the thread can go away while the wait has the lock
        // released.
        SpuThreadSlot *slot = spu_slot_find(ctx->thread_id);
        uint32_t candidate = 0;
        bool listed = false;
        if (slot != nullptr) {
            for (uint32_t i = 0; i < slot->port_count && i < 8; ++i)
                if (slot->ports[i].port == port) {
                    candidate = slot->ports[i].queue;
                    // A listed port hides the group's port queue even when its queue is 0; only an
                    // unlisted port falls through to the group.
                    listed = true;
                    break;
                }
        }
        if (!listed)
            if (SpuThreadGroup *g = spu_group_find(ctx->group_id)) candidate = g->port_queue[port];
        // Tested before the deadline, so a connection that arrives just as time runs out is still
        // used.
        if (candidate != 0) return candidate;
        if (slot == nullptr || std::chrono::steady_clock::now() >= limit) return 0;
        g_spu_event_cond.wait_until(hold, limit);
    }
}

// The queue a thread bound to an SPU queue key, with the generation it had then; false when the
// thread or the binding is gone.
bool bound_queue(uint32_t tid, uint32_t key, uint32_t *queue, uint32_t *generation) {
    // Writes the two outputs only on a match, so callers can preset them with their "no queue"
    // values. It takes the event lock itself and must not be called with that lock held.
    std::shared_lock<std::shared_mutex> hold(g_spu_event_lock);
    const SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return false;
    for (uint32_t i = 0; i < slot->binding_count && i < 8; ++i)
        if (slot->bindings[i].port == key) {
            *queue = slot->bindings[i].queue;
            *generation = slot->bindings[i].generation;
            return true;
        }
    return false;
}

// Runs under the slot's publish lock: the thread's live context, or null.
SpuContext *live_context(SpuThreadSlot *slot) {
    // A published job context wins over the slot's own one. The pointer is good only until the
    // publish lock is released.
    return slot->published != nullptr ? slot->published : slot->ctx;
}

}  // namespace

// Puts a word ahead of the unread ones, so an SPU that reads its mailbox right after a request
// gets the reply and not an earlier PPU word. A full queue drops the value.
void spu_mbox_push_front(SpuMailboxQueue *q, uint32_t value) {
    spu_mbox_lock(q);
    if (q->count < SPU_MBOX_DEPTH) {
        // Steps back around the 64-slot ring: head 0 becomes 63.
        q->head = (q->head - 1) & 63;
        q->slots[q->head] = value;
        // front mirrors the slot at head, so it has to change whenever head or that slot does.
        q->front = value;
        q->count += 1;
    }
    spu_mbox_unlock(q);
}

// ---- the hooks ----------------------------------------------------------------------------------------

int spu_thread_intr_mbox_hook(SpuContext *ctx, uint32_t value) {
    // The top byte selects the operation: below 0x40 a send with a reply, 0x40 to 0x7F a throw
    // without one, 0x80 a flag set with a reply, 0xC0 a flag set without one. Other codes return
    // 0, which leaves them unhandled here.
    const uint32_t code = value >> 24;
    if (code == 0x80 || code == 0xC0) {
        uint32_t reply = CELL_EINVAL;
        // The SPU must have written the flag id to the outbound mailbox first; with none there the
        // answer stays CELL_EINVAL.
        if (spu_mbox_count(&ctx->out_mbox) != 0) {
            const uint32_t flag = spu_mbox_pop(&ctx->out_mbox);
            const uint32_t bit = value & 0xFFFFFF;
            // A flag has 64 bits, and a shift by 64 or more would be undefined. The flag id is
            // already consumed when the bit is out of range.
            if (bit <= 63) {
                PpuContext c = scratch_context();
                c.gpr[3] = flag;
                c.gpr[4] = 1ull << bit;
                reply = lo32(sys_event_flag_set(&c));
            }
        }
        if (code == 0x80) spu_mbox_push_front(&ctx->in_mbox, reply);
        return 1;
    }
    if (code >= 0x80) return 0;
    // Six bits give ports 0 to 63, which keeps the index inside the group's port_queue. A throw
    // shares the port number of the send: 0x05 and 0x45 both mean port 5.
    const uint32_t port = code & 0x3F;
    uint32_t reply = CELL_EINVAL;
    if (spu_mbox_count(&ctx->out_mbox) != 0) {
        const uint32_t data0 = spu_mbox_pop(&ctx->out_mbox);
        // This can block the SPU thread while it waits for a connection, and it does so for a
        // throw as well.
        const uint32_t target = send_target(ctx, port);
        if (target == 0) {
            reply = NO_QUEUE_CONNECTED;
        } else {
            // The port and the low 24 bits share one data word: value 0x05000123 gives
            // 0x0000000500000123, followed by the word popped from the mailbox.
            const int rc = evt_queue_push(target, SPU_EVENT_SOURCE, ctx->thread_id,
                                          static_cast<uint64_t>(port) << 32 | (value & 0xFFFFFF), data0);
            // The SPU sees any failed push as CELL_EBUSY, whatever the queue's own reason was.
            reply = rc != 0 ? CELL_EBUSY : CELL_OK;
        }
    }
    if (code < 0x40) spu_mbox_push_front(&ctx->in_mbox, reply);
    return 1;
}

// Maps a queue that no longer exists to SPU_QUEUE_GONE, so callers can detect destruction and
// reuse of an id with one comparison.
uint32_t spu_queue_generation_now(uint32_t queue) {
    uint32_t generation = 0;
    return evt_queue_generation(queue, &generation) ? generation : SPU_QUEUE_GONE;
}

// Tells which queues the thread could receive from: index 0 is its default queue, index 1 the one
// bound to the key waiting in its outbound mailbox. Entries without a queue stay 0 with
// SPU_QUEUE_GONE.
void spu_thread_receive_queues(SpuContext *ctx, uint32_t out[2], uint32_t generations[2]) {
    out[0] = out[1] = 0;
    generations[0] = generations[1] = SPU_QUEUE_GONE;
    if (ctx->thread_id == 0) return;
    spu_mbox_lock(&ctx->out_mbox);
    // Only peeks at the key. The stop hook has to pop it later, so taking it here would break the
    // receive.
    const bool keyed = ctx->out_mbox.count != 0;
    const uint32_t key = ctx->out_mbox.front;
    spu_mbox_unlock(&ctx->out_mbox);
    {
        std::shared_lock<std::shared_mutex> hold(g_spu_event_lock);
        const SpuThreadSlot *slot = spu_slot_find(ctx->thread_id);
        if (slot == nullptr) return;
        out[0] = slot->default_queue;
        generations[0] = slot->default_queue_generation;
    }
    // Called after the scope above has released the event lock, since bound_queue locks it again
    // and a shared_mutex may not be locked twice by one thread.
    if (keyed) bound_queue(ctx->thread_id, key, &out[1], &generations[1]);
}

// Serves the receive stop and returns 0 for other stop codes. Each handled path leaves an answer
// in in_reply and sets the status back to running, so the SPU continues after its stop
// instruction.
int spu_thread_stop_hook(SpuContext *ctx) {
    if (ctx->stop_code != 0x110) return 0;
    uint32_t reply = CELL_EINVAL;
    if (spu_mbox_count(&ctx->out_mbox) != 0) {
        // The key is consumed even when the receive is then refused, so a retry has to write it
        // again.
        const uint32_t key = spu_mbox_pop(&ctx->out_mbox);
        reply = CELL_EBUSY;
        if (spu_mbox_count(&ctx->in_mbox) == 0 && reply_left(ctx) == 0) {
            uint32_t queue = 0, generation = SPU_QUEUE_GONE;
            if (!bound_queue(ctx->thread_id, key, &queue, &generation) || queue == 0) {
                reply = CELL_EINVAL;
            } else {
                // The receive waits in slices so that a stop request (terminate) ends the wait.
                for (;;) {
                    // A bound queue that was destroyed (before the receive or between two slices)
                    // answers as one that went away: another queue made under its id is not this
                    // one, and its events are its own receivers'.
                    if (spu_queue_generation_now(queue) != generation) {
                        reply = CELL_ESRCH;
                        break;
                    }
                    // Built anew for each slice, because a receive returns event data in gpr[5],
                    // the register that carried the timeout in.
                    PpuContext c = scratch_context();
                    c.gpr[3] = queue;
                    c.gpr[5] = RECEIVE_SLICE_US;
                    const uint32_t rc = lo32(sys_event_queue_receive(&c));
                    if (rc == CELL_ETIMEDOUT) {
                        // The stop request is looked at only after an empty slice, so an event
                        // already taken from the queue still reaches the SPU.
                        if (!spu_stop_requested(ctx)) continue;
                        spu_halt(ctx);
                        reply = CELL_ECANCELED;
                        break;
                    }
                    if (rc != CELL_OK) {
                        reply = rc;
                        break;
                    }
                    ctx->in_reply.values[0] = CELL_OK;
                    // The event's data words are 64 bits wide but the SPU gets only their low
                    // halves: 0x0000000500000123 arrives as 0x123. The source word in gpr[4] is
                    // not passed on.
                    ctx->in_reply.values[1] = lo32(c.gpr[5]);
                    ctx->in_reply.values[2] = lo32(c.gpr[6]);
                    ctx->in_reply.values[3] = lo32(c.gpr[7]);
                    ctx->in_reply.count = 4;
                    ctx->in_reply.read_index = 0;
                    spu_store_status(ctx, SPU_STATUS_RUNNING);
                    return 1;
                }
            }
        }
    }
    // Refusals and errors meet here with a single status word, where a delivered event has four.
    set_reply(ctx, reply);
    spu_store_status(ctx, SPU_STATUS_RUNNING);
    return 1;
}

// Delivers a mailbox word to the first queue found: the thread's port named by the word's top
// byte, then its default queue, then the group's event queue. Unlike send_target it never waits,
// and a word with no queue is dropped.
void spu_thread_mbox_notify(uint32_t gid, uint32_t tid, uint32_t interrupt, uint32_t value) {
    uint32_t target = 0;
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot != nullptr) {
        {
            std::shared_lock<std::shared_mutex> hold(g_spu_event_lock);
            // An entry whose queue is 0 is passed over here, so the default queue can still take
            // the word.
            for (uint32_t i = 0; i < slot->port_count && i < 8; ++i)
                if (slot->ports[i].port == value >> 24 && slot->ports[i].queue != 0) {
                    target = slot->ports[i].queue;
                    break;
                }
        }
        if (target == 0) target = slot->default_queue;
    }
    if (target == 0)
        if (SpuThreadGroup *g = spu_group_find(gid)) target = g->event_queue;
    if (std::getenv("SPU_MBOXTRACE") != nullptr && spu_report_once(&g_deliver_trace_reports, 64))
        std::fprintf(stderr, "[SPU->PPU] deliver? spu=0x%X intr=%d val=0x%08X q=%u (thread %s)\n", tid,
                     static_cast<int>(interrupt), value, target, slot != nullptr ? "found" : "MISSING");
    if (target == 0) return;
    // The source word holds the thread id above a kind: thread 0x100 gives 0x0000010000000002 for
    // the interrupt mailbox and 0x0000010000000001 for the ordinary one.
    evt_queue_push(target, static_cast<uint64_t>(tid) << 32 | (interrupt != 0 ? 2 : 1), value, 0, 0);
    if (spu_report_once(&g_deliver_reports, 32))
        std::fprintf(stderr, "[SPU->PPU] mbox deliver spu=0x%X intr=%d val=0x%08X -> q=%u\n", tid,
                     static_cast<int>(interrupt), value, target);
}

// ---- system calls -----------------------------------------------------------------------------------

namespace {

uint64_t sys_spu_thread_write_ls(PpuContext *ctx) {
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    const uint64_t addr = ctx->gpr[4], value = ctx->gpr[5], size = ctx->gpr[6];
    if (slot == nullptr) return sx(CELL_ESRCH);
    // Checking addr first keeps the subtraction from wrapping, and comparing size with the space
    // left avoids an addr + size that could overflow 64 bits.
    if (addr > SPU_LS_SIZE || size > SPU_LS_SIZE - addr) return sx(CELL_EINVAL);
    std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
    uint8_t *ls = spu_slot_ls_locked(slot);
    if (ls == nullptr) return sx(CELL_ENOMEM);
    if (size != 1 && size != 2 && size != 4 && size != 8) return sx(CELL_EINVAL);
    // Local store is big-endian: value 0x1234 with size 2 stores 0x12 at addr and 0x34 at addr +
    // 1.
    for (uint64_t k = 0; k < size; ++k) ls[addr + k] = static_cast<uint8_t>(value >> (8 * (size - 1 - k)));
    return CELL_OK;
}

uint64_t sys_spu_thread_read_ls(PpuContext *ctx) {
    const uint32_t tid = lo32(ctx->gpr[3]);
    const uint64_t addr = ctx->gpr[4], size = ctx->gpr[6];
    const uint32_t out = lo32(ctx->gpr[5]);
    // A null output address passes this check and is answered with CELL_ESRCH further down.
    if (out != 0 && !vm_range_ok(out, 8)) return sx(CELL_EFAULT);
    const bool trace = env_switch_present(&g_readls_trace, "SPU_LSREAD_TRACE");
    if (trace && spu_report_once(&g_readls_reports, 12)) {
        char from[64];
        ppu_describe_caller(from, sizeof from);
        std::fprintf(stderr, "[spu-readls] tid=0x%08X off=0x%05X size=%u from %s\n", tid, lo32(addr), lo32(size), from);
    }
    // Computed on the full 64-bit values, before addr is cut to 32 bits for the snapshot, so a
    // huge address cannot alias a valid offset.
    const bool fits = addr <= SPU_LS_SIZE && size <= SPU_LS_SIZE - addr;
    uint8_t bytes[8];
    const uint32_t n = size < 8 ? static_cast<uint32_t>(size) : 8;
    // The job snapshot is tried before the slot lookup, so an id it knows gets an answer even if
    // no thread slot has that id.
    if (out != 0 && fits && spu_job_ls_snapshot(tid, lo32(addr), n, bytes) != 0) {
        uint64_t v = 0;
        for (uint32_t k = 0; k < n; ++k) v = v << 8 | bytes[k];
        guest_store64(out, v);
        if (trace && spu_report_once(&g_readls_snap_reports, 8))
            std::fprintf(stderr, "[spu-readls] chain 0x%08X off=0x%05X -> 0x%llX\n", tid, lo32(addr),
                         static_cast<unsigned long long>(v));
        return CELL_OK;
    }
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr || out == 0) return sx(CELL_ESRCH);
    if (!fits) return sx(CELL_EINVAL);
    uint64_t v = 0;
    {
        std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
        const uint8_t *ls = spu_slot_ls_locked(slot);
        if (ls == nullptr) return sx(CELL_ENOMEM);
        if (size != 1 && size != 2 && size != 4 && size != 8) return sx(CELL_EINVAL);
        // Collects the bytes most significant first, so 0x12 followed by 0x34 becomes 0x1234.
        for (uint64_t k = 0; k < size; ++k) v = v << 8 | ls[addr + k];
    }
    // Stores a full 64-bit result whatever the size: a one-byte read of 0xAB writes
    // 0x00000000000000AB.
    guest_store64(out, v);
    return CELL_OK;
}

uint64_t sys_spu_thread_write_snr(PpuContext *ctx) {
    const uint64_t number = ctx->gpr[4];
    const uint32_t value = lo32(ctx->gpr[5]);
    if (number > 1) return sx(CELL_EINVAL);
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    if (slot == nullptr) return sx(CELL_ESRCH);
    // Configuration bit 0 selects OR mode for signal register 1, and bit 1 for register 2.
    const bool or_mode = ((std::atomic_ref<uint64_t>(slot->spu_cfg).load() >> number) & 1) != 0;
    std::lock_guard<std::mutex> pub(spu_slot_host(slot).publish_lock);
    SpuContext *target = live_context(slot);
    // With no context yet, the word goes to the slot's own queue for that register.
    SpuMailboxQueue *q = target != nullptr ? (number == 0 ? &target->signal1 : &target->signal2)
                                           : &slot->pending_signal[number];
    spu_mbox_lock(q);
    // In OR mode an unread word absorbs the new bits: 0x1 followed by 0x4 is read once, as 0x5.
    if (or_mode && q->count != 0) {
        q->slots[q->head] |= value;
        q->front = q->slots[q->head];
    } else if (q->count < SPU_MBOX_DEPTH) {
        q->slots[(q->head + q->count) & 63] = value;
        q->front = q->slots[q->head];
        q->count += 1;
    }
    spu_mbox_unlock(q);
    // Woken after the word is in the queue and its lock is released, so the thread finds the word
    // when it looks. It still happens under the publish lock, which keeps target alive.
    if (target != nullptr) spu_wake(target);
    if (spu_report_once(&g_snr_reports, 12))
        std::fprintf(stderr, "[SPU] write_snr tid=0x%X snr%u <- 0x%08X (%s)\n", slot->thread_id, lo32(number) + 1,
                     value, or_mode ? "OR" : "overwrite");
    return CELL_OK;
}

uint64_t sys_spu_thread_write_spu_mb(PpuContext *ctx) {
    const uint32_t tid = lo32(ctx->gpr[3]);
    const uint32_t value = lo32(ctx->gpr[4]);
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) {
        if (spu_report_once(&g_missing_mb_reports, 8))
            std::fprintf(stderr, "[SPU] write_spu_mb: thread 0x%X not found -- dropping the word and reporting CELL_OK\n",
                         tid);
        return CELL_OK;
    }
    SpuSlotHost &h = spu_slot_host(slot);
    // Up to 251 tries with 1 ms sleeps between them give a full mailbox about 250 ms to drain.
    // Each try fetches the context again, since the run may have ended during the sleep.
    for (int attempt = 0; attempt <= 250; ++attempt) {
        std::unique_lock<std::mutex> pub(h.publish_lock);
        SpuContext *target = live_context(slot);
        if (target == nullptr) {
            // Holds a single word, so a second write before a run picks it up replaces the first.
            slot->pending_mbox = value;
            const SpuRunFn fn = slot->run_fn;
            // Released before the worker is called: the run's end takes this same non-recursive
            // mutex on this thread, and holding it here would deadlock.
            pub.unlock();
            std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X%s\n", tid, value,
                         fn != nullptr ? " -> re-running worker" : " (no fallback: queued only)");
            if (fn != nullptr) {
                // Runs the worker on the calling PPU thread, so the system call returns only when
                // that run is over.
                const uint32_t rc = fn(tid, slot->arg_addr, slot->zero, slot->run_arg);
                std::atomic_ref<int32_t>(slot->exit_status).store(static_cast<int32_t>(rc), std::memory_order_release);
            }
            return CELL_OK;
        }
        spu_mbox_lock(&target->in_mbox);
        // The limit is the four entries of the hardware's inbound mailbox, not the larger depth of
        // the queue type.
        const bool room = target->in_mbox.count < 4;
        if (room) {
            target->in_mbox.slots[(target->in_mbox.head + target->in_mbox.count) & 63] = value;
            target->in_mbox.front = target->in_mbox.slots[target->in_mbox.head];
            target->in_mbox.count += 1;
        }
        spu_mbox_unlock(&target->in_mbox);
        // Wakes the thread even when there was no room, so that a sleeping SPU gets a chance to
        // empty its mailbox before the next try.
        spu_wake(target);
        if (room) {
            // Reads target while the publish lock still protects it; after the unlock the context
            // may be gone.
            if (target->image == 1) trace_ring_event(4, value, lo32(ctx->tid));
            pub.unlock();
            if (spu_report_once(&g_live_mb_reports, 32))
                std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> live worker\n", tid, value);
            return CELL_OK;
        }
        // The lock must not be held across the sleep, or the run could not end and nobody else
        // could reach the context.
        pub.unlock();
        if (attempt < 250) platform_sleep_ms(1);
    }
    if (spu_report_once(&g_busy_mb_reports, 8))
        std::fprintf(stderr, "[SPU] write_spu_mb tid=0x%X val=0x%08X -> BUSY after %d ms (mailbox still full)\n", tid,
                     value, 250);
    return sx(CELL_EBUSY);
}

// Sets the last fallback of spu_thread_mbox_notify. A group has one such queue, so connecting
// again replaces it.
uint64_t sys_spu_thread_group_connect_event(PpuContext *ctx) {
    const uint32_t gid = lo32(ctx->gpr[3]);
    SpuThreadGroup *g = spu_group_find(gid);
    if (g == nullptr) return sx(CELL_ESRCH);
    g->event_queue = lo32(ctx->gpr[4]);
    std::fprintf(stderr, "[SPU] group_connect_event group=0x%X queue=0x%X\n", gid, g->event_queue);
    return CELL_OK;
}

uint64_t sys_spu_thread_group_disconnect_event(PpuContext *ctx) {
    const uint32_t gid = lo32(ctx->gpr[3]);
    // Queue 0 means unconnected. An unknown group is not an error here and also gets CELL_OK.
    if (SpuThreadGroup *g = spu_group_find(gid)) g->event_queue = 0;
    std::fprintf(stderr, "[SPU] group_disconnect_event group=0x%X\n", gid);
    return CELL_OK;
}

uint64_t sys_spu_thread_connect_event(PpuContext *ctx) {
    const uint32_t tid = lo32(ctx->gpr[3]), queue = lo32(ctx->gpr[4]), et = lo32(ctx->gpr[5]), port = lo32(ctx->gpr[6]);
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) {
        std::fprintf(stderr, "[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", tid, queue, et, port,
                     " (thread not found)");
        return CELL_OK;
    }
    const uint32_t generation = spu_queue_generation_now(queue);
    {
        std::unique_lock<std::shared_mutex> hold(g_spu_event_lock);
        // The first connected queue becomes the thread's default; later connections only fill the
        // port table.
        if (slot->default_queue == 0) {
            slot->default_queue = queue;
            slot->default_port = port;
        }
        // A connection made again to a queue of the default's id (made anew since) is to that queue.
        if (slot->default_queue == queue) slot->default_queue_generation = generation;
        bool found = false;
        for (uint32_t i = 0; i < slot->port_count && i < 8; ++i)
            if (slot->ports[i].port == port) {
                // Connecting a known port again redirects it to the new queue instead of adding a
                // second entry.
                slot->ports[i].queue = queue;
                found = true;
            }
        if (!found && slot->port_count < 8) slot->ports[slot->port_count++] = SpuPortEntry{port, queue, 0};
        // Wakes a send that is waiting in send_target for this port.
        g_spu_event_cond.notify_all();
    }
    std::fprintf(stderr, "[SPU] thread_connect_event tid=0x%X queue=0x%X et=0x%X spup=0x%X%s\n", tid, queue, et, port, "");
    return CELL_OK;
}

uint64_t sys_spu_thread_bind_queue(PpuContext *ctx) {
    const uint32_t tid = lo32(ctx->gpr[3]), queue = lo32(ctx->gpr[4]), key = lo32(ctx->gpr[5]);
    SpuThreadSlot *slot = spu_slot_find(tid);
    if (slot == nullptr) return sx(CELL_ESRCH);
    uint32_t type = 0;
    // The range is tested on the whole 64-bit register, because 0x100000005 would otherwise pass
    // as queue 5 once truncated.
    if (ctx->gpr[4] < 1 || ctx->gpr[4] > LV2_EVENT_QUEUE_COUNT || !evt_queue_type(queue, &type)) return sx(CELL_ESRCH);
    if (type != 2) return sx(CELL_EINVAL);
    const uint32_t generation = spu_queue_generation_now(queue);
    // The queue can be destroyed between the type check and this lookup, and a binding must not
    // record a queue that is already gone.
    if (generation == SPU_QUEUE_GONE) return sx(CELL_ESRCH);
    {
        std::unique_lock<std::shared_mutex> hold(g_spu_event_lock);
        // Within a thread both the key and the queue may be bound only once. This comes before the
        // capacity check, so a duplicate gets CELL_EBUSY even when the table is full.
        for (uint32_t i = 0; i < slot->binding_count && i < 8; ++i)
            if (slot->bindings[i].port == key || slot->bindings[i].queue == queue) return sx(CELL_EBUSY);
        if (slot->binding_count >= 8) return sx(CELL_EAGAIN);
        // The generation kept here lets the stop hook tell this queue from a later one created
        // under the same id.
        slot->bindings[slot->binding_count++] = SpuPortEntry{key, queue, generation};
        g_spu_event_cond.notify_all();
    }
    std::fprintf(stderr, "[SPU] bind_queue tid=0x%X queue=%u key=0x%08X\n", tid, queue, key);
    return CELL_OK;
}

uint64_t sys_spu_thread_unbind_queue(PpuContext *ctx) {
    const uint32_t key = lo32(ctx->gpr[4]);
    SpuThreadSlot *slot = spu_slot_find(lo32(ctx->gpr[3]));
    if (slot == nullptr) return sx(CELL_ESRCH);
    std::unique_lock<std::shared_mutex> hold(g_spu_event_lock);
    for (uint32_t i = 0; i < slot->binding_count && i < 8; ++i)
        if (slot->bindings[i].port == key) {
            // Fills the gap with the last entry: unbinding A from A, B, C leaves C, B. Order does
            // not matter, because keys are unique and lookups search by key.
            slot->bindings[i] = slot->bindings[slot->binding_count - 1];
            slot->binding_count -= 1;
            g_spu_event_cond.notify_all();
            return CELL_OK;
        }
    return sx(CELL_ESRCH);
}

// Connects a queue to one port of the group, the lowest one that the mask allows and that is still
// free, and reports its number to the caller.
uint64_t sys_spu_thread_group_connect_event_all_threads(PpuContext *ctx) {
    SpuThreadGroup *g = spu_group_find(lo32(ctx->gpr[3]));
    const uint32_t queue = lo32(ctx->gpr[4]);
    const uint64_t mask = ctx->gpr[5];
    const uint32_t out = lo32(ctx->gpr[6]);
    if (g == nullptr) return sx(CELL_ESRCH);
    if (mask == 0) return sx(CELL_EINVAL);
    // Checked before a port is claimed, so a bad output address cannot leave a port taken that the
    // caller never learns about.
    if (out == 0 || !vm_range_ok(out, 1)) return sx(CELL_EFAULT);
    std::unique_lock<std::shared_mutex> hold(g_spu_event_lock);
    for (uint32_t i = 0; i < 64; ++i) {
        // With mask 0x6 and port 1 already taken, the scan skips ports 0 and 1 and settles on port
        // 2.
        if (((mask >> i) & 1) == 0 || g->port_queue[i] != 0) continue;
        g->port_queue[i] = queue;
        guest_store8(out, static_cast<uint8_t>(i));
        // SPU threads of the group may already be waiting to send on this port.
        g_spu_event_cond.notify_all();
        return CELL_OK;
    }
    return sx(ALL_PORTS_TAKEN);
}

}  // namespace

// Fills only this module's entries of the system call table and can be run again on a rebuilt
// table.
void spu_event_install(Lv2SyscallHandler *table) {
    table[181] = sys_spu_thread_write_ls;
    table[182] = sys_spu_thread_read_ls;
    table[184] = sys_spu_thread_write_snr;
    table[185] = sys_spu_thread_group_connect_event;
    table[186] = sys_spu_thread_group_disconnect_event;
    table[190] = sys_spu_thread_write_spu_mb;
    table[191] = sys_spu_thread_connect_event;
    table[193] = sys_spu_thread_bind_queue;
    table[194] = sys_spu_thread_unbind_queue;
    table[251] = sys_spu_thread_group_connect_event_all_threads;
    spu_event_hooks.stop.store(spu_thread_stop_hook, std::memory_order_release);
    spu_event_hooks.intr_mbox.store(spu_thread_intr_mbox_hook, std::memory_order_release);
    // A raw SPU created before (tests rebuild the table) keeps its notify in front of this one.
    SpuMboxNotifyHook have = spu_event_hooks.mbox_notify.load(std::memory_order_acquire);
    // Replacing the raw SPU's handler here would cut raw SPUs off from their mailbox
    // notifications, so an installed one is left alone.
    if (have != spu_raw_mbox_notify) spu_event_hooks.mbox_notify.store(spu_thread_mbox_notify, std::memory_order_release);
    evt_frame_rerun_hook = spu_interp_frame_rerun;
}
