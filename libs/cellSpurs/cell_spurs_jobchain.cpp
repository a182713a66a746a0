// Job chains, job guards and job queues. A chain is the guest address of a list of 64-bit commands;
// Run or Kick starts one "spurs_jc" runner thread per chain that walks the list, runs each job on its
// own thread and, after each job, sends a job-done event to every event queue attached to SPURS.
// Guards are counters a GUARD command waits on until Notify calls reach the needed count. Job queues
// only hand out tickets: a pushed job is not run, and neither push nor wait ever blocks.
//
// Host state lives in side tables keyed by the guest address (the guest chain and guard records are
// never trusted beyond the words named here); a job queue's first word is a row index, checked at
// every use. Shutdown asks the runner to stop before its next command. At its end the runner clears
// its running flag, then sends its final event, so a Kick that answers that event starts a new run;
// Join waits for the flag and for that event, so the chain is quiet when it returns. A new run starts
// only once the last runner's thread has ended (the start joins it), so two runners of one chain
// never walk it side by side.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Guest calls arrive as handlers that take their arguments from registers r3 to r10 and work on
// one of three host tables: chains, guards or job queues, under that table's own lock. A Create
// call fills a chain row, and Run or Kick hands the row's index to a runner thread, which decodes
// commands, passes jobs to spurs_job_dispatch and reports each one through job_done. Runner and
// handlers meet in the chain row's flags, the atomic stop word and the guard rows. The chain lock
// and the guard lock are not held together, so they need no order. A chain has to be registered
// before it can run, and a queue created before a push.
constexpr uint32_t CHAIN_ROWS = 32;
constexpr uint32_t GUARD_ROWS = 32;
constexpr uint32_t JQ_ROWS = 16;
// Number of recent tickets a queue remembers; a wait on a ticket that has since been overwritten
// gets the caller's error.
constexpr uint32_t JQ_RING = 256;
// Covers the last word of the record, the name pointer at 0x34 (0x34 + 4 = 0x38).
constexpr uint32_t CHAIN_ATTRIBUTE_BYTES = 0x38;
constexpr uint32_t JQ_ATTRIBUTE_BYTES = 0x24;
constexpr size_t RUNNER_STACK = 16u << 20;  // lifted nesting plus the host frames of a job's run
// Commands a runner may process in a row without a JOB among them; a list that only jumps in a
// circle would otherwise keep its thread spinning until a Shutdown.
constexpr uint32_t IDLE_LIMIT = 4096;
constexpr auto GUARD_PATIENCE = std::chrono::seconds(20);

// Also the answer for an object whose first word names no live row, not just for a null or
// unreadable address.
constexpr uint32_t JQ_ERROR_NULL = 0x80410A03u;
constexpr uint32_t JQ_ERROR_FULL_TABLE = 0x80410A04u;
constexpr uint32_t JQ_ERROR_TRYWAIT = 0x80410A05u;
constexpr uint32_t JQ_ERROR_WAIT = 0x80410A06u;
constexpr uint32_t JQ_ERROR_BUSY = 0x80410A07u;

// One registered chain, keyed by its guest address; a chain value of 0 marks a free row, so
// address 0 must not be registered. The fields are guarded by the table lock except stop, which
// the runner reads without it. Rows are not given back, so a runner can keep a reference to its
// row for its whole life.
struct ChainRow {
    uint32_t chain;
    uint32_t entry;
    uint16_t desc_size;
    uint16_t max_grab;
    // Run and Kick requests since registration, absorbed ones included; it only decides which
    // requests are logged in detail.
    uint32_t run_count;
    // Set by chain_run before the thread exists, so that a second request arriving during the
    // start is absorbed too.
    uint32_t running;
    uint32_t final_pending;      // the ended runner has yet to send its final event
    std::atomic<uint32_t> stop;  // Shutdown's request, read by the runner between commands
    PlatformThread thread;       // the last runner, joined by the next start
};

// One guard's counters. A GUARD command opens when notified reaches needed; current is the
// remaining count mirrored into the guest word. Rows are reused for the same guard address but not
// freed, which keeps a row pointer valid while guard_pass sleeps with the lock released.
struct GuardRow {
    uint32_t guard;
    uint32_t current;
    uint32_t needed;
    uint32_t notified;
    // Zero means the guard opens once for good: guard_pass then sets needed to 0. Nonzero keeps
    // needed for the next round.
    uint32_t auto_reset;
    uint32_t in_use;
};

// One job queue, reached through the row index in the guest object's first word. Tickets start at
// 1, because 0 is what an empty ring slot holds.
struct JobQueueRow {
    uint32_t in_use;
    uint32_t capacity;
    uint32_t in_flight;
    uint32_t next_ticket;
    uint32_t issued;
    uint32_t pushes;
    uint32_t ring[JQ_RING];
    // Next ring slot to write, kept within 0 to 255.
    uint32_t position;
};

// Never destroyed: a runner may still wait on these when the process ends.
struct ChainTable {
    std::mutex lock;
    // Signalled when a runner has sent its final event, and when a runner could not be started;
    // Join sleeps on it.
    std::condition_variable ended;
    ChainRow rows[CHAIN_ROWS];
};
ChainTable &g_chains = *new ChainTable();

struct GuardTable {
    std::mutex lock;
    // Signalled by guard initialisation, by Notify and by Shutdown, since each can change what a
    // waiting runner tests.
    std::condition_variable changed;
    GuardRow rows[GUARD_ROWS];
};
GuardTable &g_guards = *new GuardTable();

struct JobQueueTable {
    std::mutex lock;
    JobQueueRow rows[JQ_ROWS];
};
JobQueueTable &g_jq = *new JobQueueTable();

std::atomic<int> s_no_jobchain{-1};
// Cached SPURS_EVENT_D3: -2 is not read yet, -1 is not set, and zero or more replaces data3 in
// each job-done event.
std::atomic<int64_t> s_event_d3{-2};
std::atomic<uint32_t> g_cwa_calls{0}, g_create_calls{0}, g_header_reports{0}, g_implausible_reports{0},
    g_event_reports{0}, g_shutdown_reports{0}, g_join_reports{0}, g_geterror_reports{0}, g_notify_reports{0};

// Caller holds the guard lock.
GuardRow *guard_find(uint32_t guard) {
    for (GuardRow &r : g_guards.rows)
        if (r.in_use != 0 && r.guard == guard) return &r;
    return nullptr;
}

// ---- Chains ----

void dump_commands(const char *caller, uint32_t entry) {
    std::printf("[cellSpurs] %s: commands at 0x%08X\n", caller, entry);
    for (uint32_t k = 0; k < 16; ++k) {
        // The address is computed in 64 bits so that a list near the top of guest memory runs into
        // the check below instead of wrapping to 0.
        const uint64_t a = uint64_t{entry} + 8 * k;
        if (a > 0xFFFFFFF8u || !spurs_record_ok(static_cast<uint32_t>(a), 8)) {
            std::printf("[cellSpurs]   [%2u] 0x%08X: not readable\n", k, static_cast<uint32_t>(a));
            return;
        }
        const uint64_t c = vm_peek64(static_cast<uint32_t>(a));
        std::printf("[cellSpurs]   [%2u] 0x%016llX%s\n", k, static_cast<unsigned long long>(c),
                    c == 0 ? " (halt/empty)" : "");
        if (c == 0) return;
    }
}

// Reuses the row already held by this chain and otherwise takes the first free one, so an address
// never owns two rows. The running flag, stop word and thread handle stay untouched: a runner at
// work goes on with the values it copied, and the new entry takes effect at the next run. With all
// 32 rows taken, a further chain is only logged and a later Run reports it as unknown.
void chain_register(uint32_t chain, uint32_t entry, uint32_t desc_size, uint32_t max_grab, const char *caller) {
    std::lock_guard<std::mutex> hold(g_chains.lock);
    ChainRow *pick = nullptr;
    for (ChainRow &r : g_chains.rows)
        if (r.chain == chain) {
            pick = &r;
            break;
        }
    if (pick == nullptr)
        for (ChainRow &r : g_chains.rows)
            if (r.chain == 0) {
                pick = &r;
                break;
            }
    if (pick == nullptr) {
        std::printf("[cellSpurs] %s: registry full\n", caller);
        return;
    }
    pick->chain = chain;
    pick->entry = entry;
    // Sizes are kept in 16 bits; CreateJobChain passes full words, so higher bits are dropped
    // here.
    pick->desc_size = static_cast<uint16_t>(desc_size);
    pick->max_grab = static_cast<uint16_t>(max_grab);
    pick->run_count = 0;
}

int64_t event_d3() {
    int64_t v = s_event_d3.load(std::memory_order_relaxed);
    if (v == -2) {
        const char *s = std::getenv("SPURS_EVENT_D3");
        // The 48-bit mask keeps the parsed number non-negative, so no setting can be mistaken for
        // the -1 and -2 markers. Threads that race here compute the same value.
        v = s != nullptr ? static_cast<int64_t>(std::strtoull(s, nullptr, 10) & 0xFFFFFFFFFFFFull) : -1;
        s_event_d3.store(v, std::memory_order_relaxed);
    }
    return v;
}

// Sends one event to each attached queue, with the chain address and the job number as data. It
// has to run on the runner's own thread, because the outputs it reads are thread-local and were
// left there by the job that just ran. A job of -1 marks the final event of a run.
void job_done(uint32_t chain, int32_t job) {
    const int64_t d3_switch = event_d3();
    SpursJobOutputs &o = spurs_job_outputs();
    // Only these two job kinds pass their mailbox word on as data3; for others data3 is 0 unless
    // the environment switch sets it.
    const bool special = o.kind == 0x105 || o.kind == 0x106;
    uint32_t d = 0;
    if (o.posted != 0) {
        d = o.mbox;
        // Consumed here, so that a later event, such as the one END or the end of the run sends,
        // does not carry the same mailbox word again.
        o.posted = 0;
    }
    // Job 0 and the final event (-1) both give 0; job 3 gives 3.
    const uint64_t data2 = job >= 1 ? static_cast<uint64_t>(job) : 0;
    const uint64_t data3 = d3_switch >= 0 ? static_cast<uint64_t>(d3_switch) : (special ? d : 0);
    uint32_t queues[SPURS_MAX_ATTACHED];
    const uint32_t n = spurs_attached_queues(queues);
    for (uint32_t i = 0; i < n; ++i) {
        const int rc = evt_queue_push(queues[i], 0, chain, data2, data3);
        if (spurs_log_cap(&g_event_reports, 8))
            std::printf("[cellSpurs] job-done chain 0x%08X job %d -> queue %u data2=%llu rc=%d\n", chain, job,
                        queues[i], static_cast<unsigned long long>(data2), rc);
    }
}

// GUARD: true when the guard opened (or is unknown), false when the run ends (20 s closed, or a stop
// request).
bool guard_pass(uint32_t guard, const ChainRow &row) {
    // The wait releases this lock while it sleeps, which lets Notify and Shutdown in.
    std::unique_lock<std::mutex> hold(g_guards.lock);
    GuardRow *g = guard_find(guard);
    if (g == nullptr) return true;
    PerfWaitScope wait(0);
    const bool open = g_guards.changed.wait_for(hold, GUARD_PATIENCE, [&] {
        return g->notified >= g->needed || row.stop.load(std::memory_order_acquire) != 0;
    });
    // Tested before the timeout and before the counters are touched: a stop request also ends the
    // wait, and must not use up notifications as if the guard had opened.
    if (row.stop.load(std::memory_order_acquire) != 0) return false;
    if (!open) {
        std::printf("[cellSpurs] guard 0x%08X still closed after 20 s -- chain gives up\n", guard);
        return false;
    }
    // Only the needed count is used up and a surplus stays: with needed 2 and notified 3, one
    // notification is left for the next round.
    g->notified -= g->needed;
    // Without auto-reset the threshold drops to 0, so later GUARD commands on this guard pass
    // without waiting.
    if (g->auto_reset == 0) g->needed = 0;
    g->current = g->needed;
    if (spurs_record_ok(guard, 4)) vm_write32(guard, g->current);
    return true;
}

// One JOB command: the descriptor at L, run when its binary is plausible and readable.
void run_job_command(uint32_t chain, uint32_t desc, uint32_t desc_size, int32_t jobs) {
    // Has to come before the run, since the finished job's local store is filed under the key this
    // thread last named.
    spurs_job_snapshot_own(chain);
    const bool readable = spurs_record_ok(desc, 0x30);
    const uint32_t e = readable ? static_cast<uint32_t>(vm_peek64(desc)) : 0;
    // The top 16 bits of the word at 0x08 count 16-byte units. Shifting by 12 divides by 65536 and
    // multiplies by 16 in one step, and the mask drops the leftover bits: 0x0123ABCD gives 0x123A,
    // then 0x1230, which is 0x123 units.
    const uint32_t size = readable ? (vm_peek32(desc + 8) >> 12) & ~0xFu : 0;
    uint32_t n;
    if (readable && spurs_log_cap(&g_header_reports, 8, &n)) {
        char line[300];
        int len = std::snprintf(line, sizeof line, "[cellSpurs]   job[%d] desc=0x%08X bin=0x%08X size=%u type=%u:",
                                jobs, desc, e & ~7u, size, vm_peek8(desc + 0x2C));
        for (uint32_t w = 0; w < 12 && len > 0 && len < static_cast<int>(sizeof line); ++w)
            len += std::snprintf(line + len, sizeof line - len, " %08X", vm_peek32(desc + 4 * w));
        std::printf("%s\n", line);
    }
    const uint32_t bin = e & 0x0FFFFFF8u;
    // The low three bits of the address are not part of it and are masked off. The address must be
    // below 0x10000000 and the whole binary readable, as the dispatcher fingerprints all of its
    // bytes. A job that fails here is skipped, but the caller still counts it and sends its event,
    // so job numbers stay in step with the list.
    if (readable && e <= 0x0FFFFFFFu && (e & ~7u) != 0 && size != 0 && spu_guest_avail(bin, size) == size)
        spurs_job_dispatch(vm_base + bin, size, desc, desc_size);
    else if (spurs_log_cap(&g_implausible_reports, 4))
        std::printf("[cellSpurs]   job[%d]: implausible binary (ea=0x%08X size=%u) -- skipped\n", jobs, e & ~7u,
                    size);
}

// Body of a runner thread; arg carries the row index, not a pointer. It walks the list until END,
// ABORT, a return without a call, a failed guard, an unreadable command, the idle limit or a stop
// request, then marks the run as ended and sends the final event.
void chain_thread(void *arg) {
    const uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    std::fprintf(stderr, "[PORTTID] spurs_jc=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    if (const char *d = std::getenv("SPURS_JC_DELAY"); d != nullptr && *d != '\0')
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(d, nullptr, 10)));
    SpuAltStack alt;
    ChainRow &row = g_chains.rows[index];
    uint32_t chain, cursor, desc_size;
    {
        // Copied once under the lock, so registering the chain again during the run cannot move
        // this runner to another list.
        std::lock_guard<std::mutex> hold(g_chains.lock);
        chain = row.chain;
        cursor = row.entry;
        desc_size = row.desc_size;
    }
    uint32_t ret = 0, idle = 0;
    int32_t jobs = 0;
    // Checked before the first command as well, so a Shutdown that arrives while the thread is
    // still starting ends the run with no job done.
    while (row.stop.load(std::memory_order_acquire) == 0) {
        // Above 0xFFFFFFF8 an 8-byte command would run past the 32-bit address space.
        if (cursor > 0xFFFFFFF8u || !spurs_record_ok(cursor, 8)) {
            std::printf("[cellSpurs] chain 0x%08X: command at 0x%08X not readable -- run ends\n", chain, cursor);
            break;
        }
        const uint64_t c = vm_peek64(cursor);
        const uint32_t l = static_cast<uint32_t>(c);
        // A nonzero command whose low three bits are clear is a JOB, and its low word is the
        // descriptor's address. Other commands are told apart by those three bits and, when all
        // are set, by the low seven.
        if (c != 0 && (l & 7) == 0) {
            run_job_command(chain, l, desc_size, jobs);
            job_done(chain, jobs);
            jobs += 1;
            cursor += 8;
            idle = 0;
            continue;
        }
        bool end = false;
        // An empty command is stepped over and does not end the run, though it does count towards
        // the idle limit.
        if (c == 0) {
            cursor += 8;
        } else if ((l & 7) == 1 || (l & 7) == 3) {
            // A jump: a low word of 0x20010081 continues at 0x20010080.
            cursor = l & ~7u;
        } else if ((l & 7) == 4) {
            // A call keeps one return address only, so a second call before the return replaces
            // the first. Called from 0x1000, the list resumes at 0x1008.
            ret = cursor + 8;
            cursor = l & ~7u;
        } else if ((l & 7) != 7) {
            cursor += 8;
        } else if ((l & 0x7F) == 0x07) {
            std::printf("[cellSpurs] chain 0x%08X: ABORT\n", chain);
            end = true;
        } else if ((l & 0x7F) == 0x0F) {
            // Guard addresses are 128-byte aligned, which leaves the low seven bits free for the
            // opcode.
            end = !guard_pass(l & ~0x7Fu, row);
            cursor += 8;
        } else if ((l & 0x7F) == 0x77) {
            // A return with no call pending ends the run; otherwise the address is cleared, so
            // that each call is returned from once.
            if (ret == 0) {
                end = true;
            } else {
                cursor = ret;
                ret = 0;
            }
        } else if ((l & 0x7F) == 0x7F) {
            std::printf("[cellSpurs] chain 0x%08X: END after %d job(s)\n", chain, jobs);
            // Repeats the event of the last job: after three jobs, queues see numbers 0, 1, 2 and
            // then 2 again, before the final event with 0.
            if (jobs >= 1) job_done(chain, jobs - 1);
            end = true;
        } else {
            cursor += 8;
        }
        if (end) break;
        // A job resets the count, so long lists are fine as long as jobs keep coming. After 4096
        // other commands in a row, the next one that does not end the run itself stops it here.
        if (idle >= IDLE_LIMIT) {
            std::printf("[cellSpurs] chain 0x%08X: 4096 commands with no job run after %d job(s) -- malformed?\n",
                        chain, jobs);
            break;
        }
        idle += 1;
    }
    {
        std::lock_guard<std::mutex> hold(g_chains.lock);
        // Both flags change under one hold of the lock; otherwise Join could find the chain idle
        // between them and return before the final event is sent.
        row.running = 0;
        row.final_pending = 1;
        // Clears a request meant for this run so that it does not stop the next one. Shutdown sets
        // the word only while running is set and under this same lock, so no request can slip in
        // after the clear.
        row.stop.store(0, std::memory_order_release);
    }
    // After the flag: a thread that the final event wakes and that kicks the chain at once starts the
    // next run (whose start joins this thread) instead of finding this one still running.
    job_done(chain, -1);
    std::lock_guard<std::mutex> hold(g_chains.lock);
    row.final_pending = 0;
    g_chains.ended.notify_all();
}

// Common path of Run and Kick. It claims the row under the lock, joins the last runner without it,
// starts the new thread and then stores its handle. An unknown chain, a chain without an entry, a
// chain already running or the PS3_NO_JOBCHAIN switch leaves the request without a new runner.
void chain_run(uint32_t chain, const char *caller) {
    const bool off = env_switch_present(&s_no_jobchain, "PS3_NO_JOBCHAIN");
    PlatformThread previous{};
    uint32_t index = CHAIN_ROWS;
    {
        std::lock_guard<std::mutex> hold(g_chains.lock);
        for (uint32_t i = 0; i < CHAIN_ROWS && index == CHAIN_ROWS; ++i)
            if (g_chains.rows[i].chain == chain && chain != 0) index = i;
        if (index == CHAIN_ROWS) {
            std::printf("[cellSpurs] %s(jc=0x%08X) -- UNKNOWN chain (no Create seen)\n", caller, chain);
            return;
        }
        ChainRow &r = g_chains.rows[index];
        const uint32_t n = r.run_count++;
        if (n <= 2) {
            std::printf("[cellSpurs] %s(jc=0x%08X) run %u entry=0x%08X\n", caller, chain, n + 1, r.entry);
            dump_commands(caller, r.entry);
        }
        if (off || r.entry == 0) return;
        if (r.running != 0) return;  // a runner is active: the request is absorbed
        r.running = 1;
        // The handle is moved out of the row so that it can be joined after the lock is released.
        previous = r.thread;
        r.thread = PlatformThread{};
    }
    // Must happen without the chain lock: the ending runner takes that lock once more to clear
    // final_pending, and joining it while holding the lock would deadlock.
    platform_thread_join(&previous);
    PlatformThread t{};
    const bool started = platform_thread_start(&t, "spurs_jc", RUNNER_STACK, chain_thread,
                                               reinterpret_cast<void *>(static_cast<uintptr_t>(index)));
    std::lock_guard<std::mutex> hold(g_chains.lock);
    ChainRow &r = g_chains.rows[index];
    if (started) {
        r.thread = t;
    } else {
        std::printf("[cellSpurs] %s(jc=0x%08X): no runner thread\n", caller, chain);
        // Undoes the claim, so that a later Kick can try again, and wakes a Join that has seen the
        // flag set.
        r.running = 0;
        g_chains.ended.notify_all();
    }
}

// Reads back what the attribute initialiser stored: sizes 256 and 4 were written at 0x0C as the
// word 0x01000004 and come back as 0x0100 and 0x0004.
uint32_t chain_attribute_entry(uint32_t attr, uint32_t *desc_size, uint32_t *max_grab, uint32_t *name) {
    *desc_size = vm_peek16(attr + 0x0C);
    *max_grab = vm_peek16(attr + 0x0E);
    *name = vm_peek32(attr + 0x34);
    return vm_peek32(attr + 0x08);
}

// ---- Job queues ----

uint32_t le32(uint32_t a) {
    // Job-queue objects and attributes hold their words in host byte order, unlike vm_peek32 and
    // vm_write32, which use the guest's big-endian order. Reader and writer of a field must use
    // the same pair.
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}
void le32_put(uint32_t a, uint32_t v) {
    std::memcpy(vm_base + a, &v, 4);
    // The plain copy bypasses vm_write32, so the write is reported separately.
    vm_note_host_write(a, 4);
}

// The row named by the object's first word; caller holds the job-queue lock.
JobQueueRow *jq_row(uint32_t object) {
    if (!spurs_record_ok(object, 4)) return nullptr;
    const uint32_t index = le32(object);
    // The index comes from guest memory and may hold anything, so both its range and the row's use
    // are checked before it is followed. After a destroy, the object still holds its index but is
    // refused here.
    if (index >= JQ_ROWS || g_jq.rows[index].in_use == 0) return nullptr;
    return &g_jq.rows[index];
}

// Hands out the next ticket and records it in the ring. The ticket address may be 0 for a caller
// that wants none; a bad one is refused before any counter moves.
uint32_t jq_push(uint32_t object, uint32_t ticket_ea) {
    if (ticket_ea != 0 && !spurs_record_ok(ticket_ea, 4)) return JQ_ERROR_NULL;
    std::lock_guard<std::mutex> hold(g_jq.lock);
    JobQueueRow *r = jq_row(object);
    if (r == nullptr) return JQ_ERROR_NULL;
    // Since in_flight is back at 0 whenever the lock is free, this refuses a push only for a queue
    // created with capacity 0.
    if (r->in_flight >= r->capacity) return JQ_ERROR_BUSY;
    r->in_flight += 1;
    const uint32_t t = r->next_ticket++;
    r->issued += 1;
    if (ticket_ea != 0) vm_write32(ticket_ea, t);
    r->ring[r->position] = t;
    // Tickets 1 to 256 fill slots 0 to 255; ticket 257 lands in slot 0 again and replaces ticket
    // 1.
    r->position = (r->position + 1) % JQ_RING;
    r->pushes += 1;
    // The job counts as finished within the same hold of the lock, as nothing is run for it.
    if (r->in_flight != 0) r->in_flight -= 1;
    return 0;
}

// Looks the ticket up in the ring and returns at once; the caller supplies the error, so that Wait
// and TryWait can differ.
uint32_t jq_wait(uint32_t object, uint32_t ticket, uint32_t error) {
    std::lock_guard<std::mutex> hold(g_jq.lock);
    JobQueueRow *r = jq_row(object);
    if (r == nullptr) return JQ_ERROR_NULL;
    // Ticket 0 has to be refused before the search, because unused ring slots hold 0 and would
    // match it.
    if (ticket == 0 || r->issued == 0) return error;
    for (uint32_t t : r->ring)
        if (t == ticket) return 0;
    return error;
}

}  // namespace

// ---- Chain handlers ----

uint64_t _cellSpursJobChainAttributeInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                                   uint64_t r8, uint64_t r9, uint64_t r10) {
    const uint32_t attr = spurs_lo32(r5), entry = spurs_lo32(r6), prio = spurs_lo32(r9);
    const uint32_t desc_size = spurs_lo32(r7) & 0xFFFF, max_grab = spurs_lo32(r8) & 0xFFFF;
    if (!spurs_record_ok(attr, CHAIN_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    // Both addresses are checked before the first write, so a failed call leaves the record as it
    // was.
    if (prio != 0 && !spurs_record_ok(prio, 8)) return SPURS_TASK_ERROR_NULL_POINTER;
    vm_write32(attr + 0x00, spurs_lo32(r3));
    vm_write32(attr + 0x04, spurs_lo32(r4));
    vm_write32(attr + 0x08, entry);
    vm_write32(attr + 0x0C, desc_size << 16 | max_grab);
    if (prio != 0)
        std::memcpy(vm_base + attr + 0x10, vm_base + prio, 8);
    else
        std::memset(vm_base + attr + 0x10, 0, 8);
    vm_note_host_write(attr + 0x10, 8);
    vm_write32(attr + 0x18, spurs_lo32(r10));
    // Zeroes seven words, the last being the name pointer at 0x34, so a chain has no name until
    // SetName stores one.
    for (uint32_t o = 0x1C; o <= 0x34; o += 4) vm_write32(attr + o, 0);
    std::printf("[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X, 0x%08X, 0x%08X, entry=0x%08X, sizeDesc=%u, "
                "maxGrab=%u, prio=0x%08X, maxCont=%u)\n",
                attr, spurs_lo32(r3), spurs_lo32(r4), entry, desc_size, max_grab, prio, spurs_lo32(r10));
    return 0;
}

uint64_t cellSpursJobChainAttributeSetName_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3), name = spurs_lo32(r4);
    if (!spurs_record_ok(attr, CHAIN_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    // Stores the guest pointer, not the text; the chain's creation reads the string through it
    // again, so it has to stay in place until then.
    vm_write32(attr + 0x34, name);
    char text[64];
    spurs_guest_name(name, text, sizeof text);
    std::printf("[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr, text);
    return 0;
}

uint64_t cellSpursCreateJobChainWithAttribute_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t,
                                                  uint64_t, uint64_t, uint64_t) {
    const uint32_t spurs = spurs_lo32(r3), chain = spurs_lo32(r4), attr = spurs_lo32(r5);
    // The chain address only has to be nonzero: it serves as a key and the memory behind it is not
    // touched here.
    if (spurs == 0 || chain == 0 || !spurs_record_ok(attr, CHAIN_ATTRIBUTE_BYTES))
        return SPURS_TASK_ERROR_NULL_POINTER;
    uint32_t desc_size, max_grab, name;
    const uint32_t entry = chain_attribute_entry(attr, &desc_size, &max_grab, &name);
    const uint32_t n = g_cwa_calls.fetch_add(1, std::memory_order_relaxed);
    if (n < 3) {
        // The dump shows 16 words, 64 bytes, which is more than the 56 bytes checked above and so
        // needs its own check.
        if (spurs_record_ok(attr, 64)) {
            char line[256];
            int len = std::snprintf(line, sizeof line, "[cellSpurs] CreateJobChainWA attr 0x%08X:", attr);
            for (uint32_t w = 0; w < 16 && len > 0 && len < static_cast<int>(sizeof line); ++w)
                len += std::snprintf(line + len, sizeof line - len, " %08X", vm_peek32(attr + 4 * w));
            std::printf("%s\n", line);
        }
        if (entry >= 1 && entry <= 0x0FFFFFFFu) dump_commands("CreateJobChainWA", entry);
    } else if (n == 3) {
        std::printf("[cellSpurs] CreateJobChainWA: further attribute and command dumps suppressed\n");
    }
    char text[64];
    spurs_guest_name(name, text, sizeof text);
    std::printf("[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X, entry=0x%08X, sizeDesc=%u, maxGrab=%u, name=%s)\n",
                chain, entry, desc_size, max_grab, text);
    chain_register(chain, entry, desc_size, max_grab, "CreateJobChainWithAttribute");
    return 0;
}

uint64_t cellSpursCreateJobChain_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                     uint64_t r9, uint64_t r10) {
    (void)r3;
    const uint32_t chain = spurs_lo32(r4), entry = spurs_lo32(r5);
    const uint32_t desc_size = spurs_lo32(r6), max_grab = spurs_lo32(r7);
    if (chain == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if (spurs_log_cap(&g_create_calls, 3)) {
        std::printf("[cellSpurs] CreateJobChain(jc=0x%08X, entry=0x%08X, sizeDesc=%u, maxGrab=%u, maxCont=%u, "
                    "autoReq=%u)\n",
                    chain, entry, desc_size, max_grab, spurs_lo32(r9), spurs_lo32(r10));
        if (entry >= 1 && entry <= 0x0FFFFFFFu) dump_commands("CreateJobChain", entry);
    }
    chain_register(chain, entry, desc_size, max_grab, "CreateJobChain");
    return 0;
}

uint64_t cellSpursRunJobChain_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // The result is 0 whatever chain_run decides, so the guest learns of an unknown chain only
    // from the log.
    chain_run(spurs_lo32(r3), "RunJobChain");
    return 0;
}

uint64_t cellSpursKickJobChain_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    chain_run(spurs_lo32(r3), "KickJobChain");
    return 0;
}

uint64_t cellSpursShutdownJobChain_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    const uint32_t chain = spurs_lo32(r3);
    if (spurs_log_cap(&g_shutdown_reports, 8)) std::printf("[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", chain);
    {
        std::lock_guard<std::mutex> hold(g_chains.lock);
        for (ChainRow &r : g_chains.rows)
            if (chain != 0 && r.chain == chain) {
                // Set only while a run is active: nothing clears the word at a start, so a request
                // left on an idle chain would end its next run before the first command.
                if (r.running != 0) r.stop.store(1, std::memory_order_release);
                break;
            }
    }
    // A runner waiting on a guard sees the request at once.
    std::lock_guard<std::mutex> hold(g_guards.lock);
    // Taking the guard lock after setting stop closes a gap: a runner that tested stop just before
    // it was set is asleep by the time the lock is free, and so gets this wake-up.
    g_guards.changed.notify_all();
    return 0;
}

// Waits until the chain has neither a runner nor a final event outstanding. It does not ask the
// runner to stop, so a list that keeps running jobs holds the caller until a Shutdown. An unknown
// chain matches no row and returns at once.
uint64_t cellSpursJoinJobChain_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t chain = spurs_lo32(r3);
    if (spurs_log_cap(&g_join_reports, 8)) std::printf("[cellSpurs] JoinJobChain(jc=0x%08X)\n", chain);
    if (chain == 0) return 0;
    PerfWaitScope wait(0);
    std::unique_lock<std::mutex> hold(g_chains.lock);
    g_chains.ended.wait(hold, [&] {
        // Tested again after each wake-up, because the condition is shared by all chains; a run
        // kicked in the meantime is waited for as well.
        for (const ChainRow &r : g_chains.rows)
            if (r.chain == chain && (r.running != 0 || r.final_pending != 0)) return false;
        return true;
    });
    return 0;
}

uint64_t cellSpursJobChainGetError_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    const uint32_t out = spurs_lo32(r4);
    if (spurs_log_cap(&g_geterror_reports, 8)) std::printf("[cellSpurs] JobChainGetError(jc=0x%08X)\n", spurs_lo32(r3));
    // Reports no error whatever the chain's state; a null or unreadable address is ignored.
    if (out != 0 && spurs_record_ok(out, 4)) vm_write32(out, 0);
    return 0;
}

// ---- Guard handlers ----

uint64_t cellSpursJobGuardInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t r7, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t chain = spurs_lo32(r3), guard = spurs_lo32(r4), notify = spurs_lo32(r5);
    const uint32_t auto_reset = spurs_lo32(r7);
    if (chain == 0 || !spurs_record_ok(guard, 4)) return SPURS_TASK_ERROR_NULL_POINTER;
    {
        std::lock_guard<std::mutex> hold(g_guards.lock);
        GuardRow *g = guard_find(guard);
        // Runs only when the guard has no row yet; initialising it again reuses its row and drops
        // earlier notifications.
        for (uint32_t i = 0; i < GUARD_ROWS && g == nullptr; ++i)
            if (g_guards.rows[i].in_use == 0) g = &g_guards.rows[i];
        if (g == nullptr) return SPURS_TASK_ERROR_WOULD_BLOCK;
        *g = GuardRow{guard, notify, notify, 0, auto_reset, 1};
        vm_write32(guard, notify);
        // A runner may already be waiting on this row, and a new count, 0 above all, can open the
        // guard for it.
        g_guards.changed.notify_all();
    }
    std::printf("[cellSpurs] JobGuardInitialize(guard=0x%08X, jc=0x%08X, notify=%u, autoReset=%u)\n", guard, chain,
                notify, auto_reset);
    return 0;
}

// Adds one notification, mirrors the remaining count to the guest and wakes the waiting runners;
// the runner itself decides whether its guard is open and uses up the count.
uint64_t cellSpursJobGuardNotify_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    const uint32_t guard = spurs_lo32(r3);
    if (guard == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    uint32_t current;
    {
        std::lock_guard<std::mutex> hold(g_guards.lock);
        GuardRow *g = guard_find(guard);
        if (g == nullptr) {
            std::printf("[cellSpurs] JobGuardNotify(0x%08X) -- unknown guard\n", guard);
            return SPURS_TASK_ERROR_INVAL;
        }
        g->notified += 1;
        // With needed 3, successive calls give 2, 1 and 0. Extra ones stay at 0 instead of
        // wrapping below it, while notified keeps the surplus.
        g->current = g->notified > g->needed ? 0 : g->needed - g->notified;
        // Copied for the log line, which is printed after the lock is released.
        current = g->current;
        if (spurs_record_ok(guard, 4)) vm_write32(guard, current);
        g_guards.changed.notify_all();
    }
    if (spurs_log_cap(&g_notify_reports, 8))
        std::printf("[cellSpurs] JobGuardNotify(0x%08X) current=%u\n", guard, current);
    return 0;
}

uint64_t cellSpursJobGuardReset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    const uint32_t guard = spurs_lo32(r3);
    if (guard == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> hold(g_guards.lock);
    GuardRow *g = guard_find(guard);
    if (g == nullptr) return SPURS_TASK_ERROR_INVAL;
    g->current = g->needed;
    if (spurs_record_ok(guard, 4)) vm_write32(guard, g->current);
    return 0;
}

// ---- Job-queue handlers ----

uint64_t cellSpursJobQueueAttributeInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, JQ_ATTRIBUTE_BYTES)) return JQ_ERROR_NULL;
    // Built on the host and copied as a whole, so bytes that are not set below reach the guest as
    // zeros. The words are in host order, as le32 expects when the queue is created.
    uint8_t bytes[JQ_ATTRIBUTE_BYTES] = {};
    const uint32_t capacity = 64, grab = 1;
    std::memcpy(bytes, &capacity, 4);
    std::memcpy(bytes + 4, &grab, 4);
    std::memset(bytes + 8, 0x08, 8);
    std::memcpy(vm_base + attr, bytes, sizeof bytes);
    vm_note_host_write(attr, JQ_ATTRIBUTE_BYTES);
    return 0;
}

uint64_t cellSpursJobQueueAttributeSetMaxGrab_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, JQ_ATTRIBUTE_BYTES)) return JQ_ERROR_NULL;
    // Changes the second word only; creating a queue reads just the capacity in the first.
    le32_put(attr + 4, spurs_lo32(r4));
    return 0;
}

uint64_t cellSpursCreateJobQueue_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    const uint32_t jq = spurs_lo32(r4), attr = spurs_lo32(r5);
    std::printf("[cellSpursJq] CreateJobQueue(spurs=0x%08X, jq=0x%08X, attr=0x%08X)\n", spurs_lo32(r3), jq, attr);
    if (!spurs_record_ok(jq, 4) || !spurs_record_ok(attr, JQ_ATTRIBUTE_BYTES)) return JQ_ERROR_NULL;
    std::lock_guard<std::mutex> hold(g_jq.lock);
    for (uint32_t i = 0; i < JQ_ROWS; ++i) {
        JobQueueRow &r = g_jq.rows[i];
        if (r.in_use != 0) continue;
        // Clears the ring along with the counters, so tickets of the row's former queue are not
        // found in the new one.
        r = JobQueueRow{};
        r.in_use = 1;
        r.capacity = le32(attr);
        r.next_ticket = 1;
        // The row index in the guest object is the queue's handle, which later calls resolve
        // through jq_row.
        le32_put(jq, i);
        return 0;
    }
    return JQ_ERROR_FULL_TABLE;
}

uint64_t cellSpursDestroyJobQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    std::lock_guard<std::mutex> hold(g_jq.lock);
    JobQueueRow *r = jq_row(spurs_lo32(r3));
    if (r == nullptr) return JQ_ERROR_NULL;
    std::printf("[cellSpursJq] DestroyJobQueue(row %u)\n", static_cast<uint32_t>(r - g_jq.rows));
    // The guest object keeps its index, and jq_row refuses it from now on because the row is no
    // longer in use.
    r->in_use = 0;
    return 0;
}

uint64_t cellSpursJobQueuePush_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t r7, uint64_t, uint64_t,
                                   uint64_t) {
    // The ticket address comes in r7 here but in r6 for PushJob; apart from that the two calls are
    // the same.
    return jq_push(spurs_lo32(r3), spurs_lo32(r7));
}

uint64_t cellSpursJobQueuePushJob_hle(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    return jq_push(spurs_lo32(r3), spurs_lo32(r6));
}

uint64_t cellSpursJobQueuePort2Create_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    const uint32_t jq = spurs_lo32(r3), port = spurs_lo32(r4);
    if (!spurs_record_ok(jq, 4) || !spurs_record_ok(port, 4)) return JQ_ERROR_NULL;
    // A port is a second object with the queue's row index, so pushes through it reach the same
    // row, and destroying the queue ends its ports too.
    le32_put(port, le32(jq));
    return 0;
}

uint64_t cellSpursJobQueuePort2PushSync_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t r7, uint64_t,
                                            uint64_t, uint64_t) {
    return jq_push(spurs_lo32(r3), spurs_lo32(r7));
}

uint64_t cellSpursJobQueueWait_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return jq_wait(spurs_lo32(r3), spurs_lo32(r4), JQ_ERROR_WAIT);
}

uint64_t cellSpursJobQueueTryWait_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    return jq_wait(spurs_lo32(r3), spurs_lo32(r4), JQ_ERROR_TRYWAIT);
}

uint64_t cellSpursJobQueueGetCount_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    const uint32_t out = spurs_lo32(r4);
    if (!spurs_record_ok(out, 4)) return JQ_ERROR_NULL;
    std::lock_guard<std::mutex> hold(g_jq.lock);
    JobQueueRow *r = jq_row(spurs_lo32(r3));
    if (r == nullptr) return JQ_ERROR_NULL;
    // Written in guest byte order, unlike the queue's own words. The value is 0, because each push
    // completes before it releases the lock.
    vm_write32(out, r->in_flight);
    return 0;
}
