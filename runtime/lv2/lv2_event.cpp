// Event queues, ports and flags. Lock order: the table lock may be held while a queue's or flag's
// lock is taken, never the other way round. A slot's `used` flag is written only with both the table
// lock and the object's own lock held, so either lock alone is enough to read it.
#include "runtime/lv2/lv2_event.h"

#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/lv2/lv2_deadline.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_threads.h"
#include "runtime/env_switch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Null means no hook, and both callers test for that. A blocking receive that found its queue
// empty calls it with the queue id and 0; a port send calls it with the queue id and the low half
// of data2, and there a non-zero answer keeps the event out of the queue.
EvtFrameRerunFn evt_frame_rerun_hook = nullptr;

namespace {

// One slot of a fixed table; the queue id is the slot index plus 1. The lock and condition
// variable belong to the slot and outlive the queues in it, so a receiver still asleep during a
// destroy wakes on valid objects. Fields other than `used` are guarded by `lock`.
struct Lv2EventQueue {
    uint32_t used;
    uint32_t protocol;
    uint32_t type;
    uint8_t name[8];
    uint64_t key;
    Lv2Event ring[LV2_EVENT_QUEUE_RING];
    // Entries of the ring in use, from 1 to LV2_EVENT_QUEUE_RING (see clamp_depth). The indices
    // wrap at this value, not at the size of the array, so it must not change while events are
    // pending.
    uint32_t depth;
    uint32_t read_index;
    uint32_t write_index;
    // Pending events. Full and empty both have equal read and write indices, so only this count
    // tells them apart.
    uint32_t count;
    // Set while the producer is gone. Pending events are still handed out; a blocking receive
    // answers CELL_ECANCELED only once the queue is empty.
    uint32_t cancelled;
    // Changes on every destroy; a receiver that sees a different value was woken by the destroy.
    uint32_t generation;
    // Whether the queue was cancelled when it was destroyed (what its last receivers answer).
    uint32_t cancelled_at_destroy;
    // The newest event offered to the queue, kept even when the ring was full and refused it. Only
    // the EVT_RECV_KICK path of the receive reads it, and only when has_offered is set.
    Lv2Event last_offered;
    uint32_t has_offered;
    std::mutex lock;
    std::condition_variable cond;
};

// Ports have no lock of their own: every field is read and written under the table lock. A send
// copies what it needs and lets go of that lock before it touches the queue.
struct Lv2EventPort {
    uint32_t used;
    uint32_t type;
    uint64_t name;
    // 0 means not connected, which is free for this use because queue ids start at 1.
    uint32_t queue_id;
    // The generation of the queue slot at connection: a destroyed queue stays destroyed for the port
    // even when a later queue takes the same slot.
    uint32_t queue_generation;
};

// One flag slot, with id and reuse rules like those of a queue. Waiters sleep on `cond` and test
// `pattern` against their own bits under `lock`.
struct Lv2EventFlag {
    uint32_t used;
    uint32_t protocol;
    uint32_t type;
    uint8_t name[8];
    uint64_t pattern;
    // Advanced when the flag is destroyed or the tables are reset; a waiter that sees another
    // value leaves without touching the slot, which may hold a newer flag by then.
    uint32_t generation;
    // The pattern at destruction, which waiters released by the destroy report.
    uint64_t pattern_at_destroy;
    std::mutex lock;
    std::condition_variable cond;
};

struct Lv2SyncTables {
    std::mutex table_lock;
    Lv2EventQueue queues[LV2_EVENT_QUEUE_COUNT];
    Lv2EventPort ports[LV2_EVENT_PORT_COUNT];
    Lv2EventFlag flags[LV2_EVENT_FLAG_COUNT];
};

// Static storage starts zeroed, so all slots read as free before the first create.
Lv2SyncTables g_evt;

// The counters named *_log feed under_cap, which limits how often a message is printed over the
// life of the process.
std::atomic<uint32_t> g_flag_wait_log{0};
std::atomic<uint32_t> g_flag_wait_log2{0};
std::atomic<uint32_t> g_flag_range_log{0};
std::atomic<uint32_t> g_flag_missing_log{0};
std::atomic<uint32_t> g_flag_inactive_log{0};
std::atomic<uint32_t> g_flag_active_log{0};
std::atomic<uint32_t> g_flag_force_log{0};
std::atomic<uint32_t> g_flag_shim_log{0};
std::atomic<uint32_t> g_flag_set_log{0};
std::atomic<uint32_t> g_recv_trace_log{0};
std::atomic<uint32_t> g_recv_returned_log{0};
std::atomic<uint32_t> g_hle_draw_count{0};
// Indexed by the queue id itself, unlike g_push_count, which uses id - 1; hence the extra element.
std::atomic<uint32_t> g_spurs_ready_count[LV2_EVENT_QUEUE_COUNT + 1];
std::atomic<uint32_t> g_pushlog_count{0};
std::atomic<uint64_t> g_push_total{0};
std::atomic<uint64_t> g_push_count[LV2_EVENT_QUEUE_COUNT];
std::atomic<uint64_t> g_waitbt_pairs{0};     // one bit per (thread id mod 8, queue id mod 8)
std::atomic<uint64_t> g_waitbt_every_count[64];
std::atomic<uint32_t> g_send_stack_ports{0};  // one bit per port id mod 8
std::atomic<uint32_t> g_kick_log{0};
std::atomic<uint32_t> g_q23_log{0};

// Receives from a queue with one of these two keys are also recorded through trace_ring_event,
// with code 2 from the blocking call and 3 from the polling one.
constexpr uint64_t TRACED_KEY_A = 0x8000CAFE02460300ull;
constexpr uint64_t TRACED_KEY_B = 0x8000000000000001ull;

// Tests presence only, so a switch set to 0 or to an empty value still counts as on.
bool env_on(const char *name) {
    return std::getenv(name) != nullptr;
}

// Switches read once per process.
struct EvtSwitches {
    // Destroying an unknown queue or port, or disconnecting a port that is unknown or unconnected,
    // answers 0 instead of an error.
    bool lenient;
    // A wait on a flag slot that is not in use succeeds and reports the requested bits as the
    // pattern.
    bool evf_ok_if_missing;
    // An unsatisfied wait sets its own bits in the flag and so completes at once.
    bool evf_force;
    // Turns off the delivery of sends on inactive ports to the queue with the same id.
    bool no_portroute;
    bool spurs_ready;
    uint64_t rdy_d2;
    bool fakecomplete;
    bool hle_draw;
    bool recv_trace;
    int recv_select;  // -1 all queues, else the selected queue id
    bool verbose;
    uint32_t pushlog_queue;   // EVT_PUSHLOG: 0 off
    uint64_t evqstat_every;   // PS3_EVQSTAT: 0 off
    bool waitbt;
    uint64_t waitbt_every;
    bool send_stack;
    uint32_t kick_queue;      // EVT_RECV_KICK: 0 off
    uint32_t kick_ms;
    bool q23stack;
};

// Numbers are parsed with base 0, so decimal, 0x hexadecimal and 0 octal forms are all accepted.
// Text that is not a number parses as 0, which leaves most of the numeric switches off.
EvtSwitches read_switches() {
    EvtSwitches s{};
    s.lenient = env_on("TQMX_EVT_LENIENT");
    s.evf_ok_if_missing = env_on("PS3_EVF_OK_IF_MISSING");
    s.evf_force = env_on("PS3_EVF_FORCE");
    s.no_portroute = env_on("TQMX_NO_PORTROUTE");
    s.spurs_ready = env_on("TQMX_SPURS_READY");
    // The data2 value of a synthesized ready event when TQMX_RDY_D2 is not set.
    s.rdy_d2 = 1;
    if (const char *d = std::getenv("TQMX_RDY_D2")) s.rdy_d2 = std::strtoull(d, nullptr, 0);
    s.fakecomplete = env_on("TQMX_FAKECOMPLETE");
    s.hle_draw = env_on("TQMX_HLE_DRAW");
    s.recv_trace = env_on("PS3_EVT_RECV_TRACE");
    // Without PS3_EVT_RECV the returned events of queue 1 are logged; "all" maps to -1 and any
    // other text to the queue id it spells.
    s.recv_select = 1;
    if (const char *r = std::getenv("PS3_EVT_RECV")) {
        s.recv_select = std::strcmp(r, "all") == 0 ? -1 : static_cast<int>(std::strtol(r, nullptr, 0));
    }
    if (const char *v = std::getenv("EVT_PUSHLOG")) s.pushlog_queue = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    if (const char *v = std::getenv("PS3_EVQSTAT")) {
        long long n = std::strtoll(v, nullptr, 0);
        // Present but zero, negative or not a number means a report every 2000 pushes. The result
        // is therefore at least 1 when the switch is set, which push_stats needs for its modulo.
        s.evqstat_every = n < 1 ? 2000 : static_cast<uint64_t>(n);
    }
    s.waitbt = env_on("PS3_WAITBT");
    if (const char *v = std::getenv("WAITBT_EVERY")) {
        long long n = std::strtoll(v, nullptr, 0);
        s.waitbt_every = n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    s.send_stack = env_on("PS3_EVT_SEND_STACK");
    // The form is queue[:milliseconds]. "2:100" gives queue 2 and 100 ms; "2" alone leaves the
    // idle slice at 500 ms. strtoul stops at the colon, which is how the second number is found.
    if (const char *v = std::getenv("EVT_RECV_KICK")) {
        char *end = nullptr;
        s.kick_queue = static_cast<uint32_t>(std::strtoul(v, &end, 0));
        s.kick_ms = 500;
        if (end != nullptr && *end == ':') s.kick_ms = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
    }
    s.q23stack = env_on("TQMX_Q23STACK");
    // An explicit value wins: empty or starting with 0 is quiet, anything else is verbose. Without
    // the variable the type reported for the third standard stream decides.
    if (const char *v = std::getenv("PS3_VERBOSE")) {
        s.verbose = v[0] != '\0' && v[0] != '0';
    } else {
        unsigned long types[3] = {0, 0, 0};
        platform_std_stream_types(types);
        s.verbose = types[2] != 2;
    }
    return s;
}

const EvtSwitches &sw() {
    // A function-local static is initialised once even if several threads arrive together; later
    // calls return the same read-only object, so no lock is needed to read a switch.
    static const EvtSwitches s = read_switches();
    return s;
}

// First n occurrences of a capped message.
bool under_cap(std::atomic<uint32_t> &counter, uint32_t cap) {
    // fetch_add gives each caller its own number, so with a cap of 8 exactly the calls numbered 0
    // to 7 pass, even when threads race. Each call consumes a number, so test it last in a
    // condition to count only the calls that qualify.
    return counter.fetch_add(1, std::memory_order_relaxed) < cap;
}

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Sleeps on cond until woken or the deadline; false once the deadline has passed. Sleeps are cut into
// slices so that a saturated deadline never reaches the clock arithmetic of the library.
bool wait_until_deadline(std::condition_variable &cond, std::unique_lock<std::mutex> &lk, Lv2Deadline d) {
    // False comes only from this test before sleeping. After a sleep the answer is true even if
    // the deadline passed meanwhile, so the caller tests its condition once more before the next
    // call reports the timeout.
    if (lv2_deadline_passed(d)) return false;
    uint64_t rest = lv2_deadline_remaining_ns(d);
    constexpr uint64_t SLICE = 3600ull * 1000000000ull;
    if (rest > SLICE) rest = SLICE;
    // May end early through a notify, a spurious wake or the one-hour slice, so callers must loop
    // on their own condition. The lock is released during the sleep and held again on return.
    cond.wait_for(lk, std::chrono::nanoseconds(rest));
    return true;
}

// Lays the event out as four 64-bit words, 32 bytes in all, in guest memory. There is no range
// check here: callers check the whole 32 bytes beforehand.
void write_event(uint32_t a, const Lv2Event &e) {
    vm_poke64(a, e.source);
    vm_poke64(a + 8, e.data1);
    vm_poke64(a + 16, e.data2);
    vm_poke64(a + 24, e.data3);
}

// Ids are compared at their full 64 bits, before any low32: a register holding 0x100000001 is
// refused rather than cut down to queue 1. The same holds for the port and flag tests below. After
// this test, id - 1 is a valid index.
bool queue_id_ok(uint64_t id) {
    return id >= 1 && id <= LV2_EVENT_QUEUE_COUNT;
}
bool port_id_ok(uint64_t id) {
    return id >= 1 && id <= LV2_EVENT_PORT_COUNT;
}
bool flag_id_ok(uint64_t id) {
    return id >= 1 && id <= LV2_EVENT_FLAG_COUNT;
}

// A size of 0 or one beyond the ring gives the full ring instead of an error, so the depth is at
// least 1 and the index arithmetic never divides by zero.
uint32_t clamp_depth(uint64_t size) {
    return size >= 1 && size <= LV2_EVENT_QUEUE_RING ? static_cast<uint32_t>(size) : LV2_EVENT_QUEUE_RING;
}

// Under the table lock: takes the first free queue slot, returns its id or 0.
uint32_t queue_alloc_locked(uint64_t key, uint64_t size, uint32_t protocol, uint32_t type,
                            const uint8_t *name) {
    for (uint32_t i = 0; i < LV2_EVENT_QUEUE_COUNT; ++i) {
        Lv2EventQueue &q = g_evt.queues[i];
        // Reading `used` without the slot's own lock is fine here, as the caller holds the table
        // lock, and a change needs both.
        if (q.used) continue;
        // The slot's lock is still needed for writing: pushes, receives and receivers woken late
        // look at the slot without the table lock. The generation is left as it is, because the
        // destroy that freed the slot has already advanced it.
        std::lock_guard<std::mutex> ql(q.lock);
        q.protocol = protocol;
        q.type = type;
        std::memcpy(q.name, name, 8);
        q.key = key;
        q.depth = clamp_depth(size);
        q.read_index = 0;
        q.write_index = 0;
        q.count = 0;
        q.cancelled = 0;
        q.has_offered = 0;
        q.used = 1;
        return i + 1;
    }
    return 0;
}

// The push shared by evt_queue_push and the port send. expected_generation < 0 accepts any live
// queue; otherwise the slot must still hold the queue of that generation. 0 queued, -1 refused
// (full), -2 the queue is gone.
void push_stats(uint32_t id) {
    // Must run before queue_push takes its queue's lock, because the report below locks every
    // queue in turn and std::mutex can't be taken twice by one thread. `every` must not be 0,
    // which the caller checks.
    uint64_t every = sw().evqstat_every;
    // Counts attempts, not successes: the push may still be refused because the queue is full or
    // gone.
    g_push_count[id - 1].fetch_add(1, std::memory_order_relaxed);
    uint64_t total = g_push_total.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total % every != 0) return;
    std::fprintf(stderr, "[evqstat] %llu pushes;", static_cast<unsigned long long>(total));
    for (uint32_t i = 0; i < LV2_EVENT_QUEUE_COUNT; ++i) {
        uint64_t pushed = g_push_count[i].load(std::memory_order_relaxed);
        uint32_t pending;
        {
            // Each queue is locked for just one read, so the printed line is not a single snapshot
            // of all queues; events can move while it is being written.
            std::lock_guard<std::mutex> ql(g_evt.queues[i].lock);
            pending = g_evt.queues[i].used ? g_evt.queues[i].count : 0;
        }
        // Queues with no pushes and nothing pending are left out of the line.
        if (pushed == 0 && pending == 0) continue;
        std::fprintf(stderr, " q%u[pushed=%llu pending=%u]", i + 1, static_cast<unsigned long long>(pushed), pending);
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
}

// The caller must have checked that id is in range. `ra` is the return address of the outer caller
// and serves only the log. Cancellation is not tested: a cancelled queue still takes events.
int queue_push(uint32_t id, const Lv2Event &e, int64_t expected_generation, void *ra) {
    const EvtSwitches &s = sw();
    if (s.pushlog_queue != 0 && s.pushlog_queue == id && under_cap(g_pushlog_count, 200)) {
        std::fprintf(stderr, "[evt-push] q=%d src=0x%llX d=0x%llX/0x%llX/0x%llX ra=%p\n", static_cast<int>(id),
                     static_cast<unsigned long long>(e.source), static_cast<unsigned long long>(e.data1),
                     static_cast<unsigned long long>(e.data2), static_cast<unsigned long long>(e.data3), ra);
    }
    if (s.evqstat_every != 0) push_stats(id);
    Lv2EventQueue &q = g_evt.queues[id - 1];
    std::lock_guard<std::mutex> ql(q.lock);
    // The test and the write to the ring share one hold of the lock, so a destroy can't slip in
    // between. Example: a port that recorded generation 4 gets -2 once a destroy has made it 5,
    // even if a new queue occupies the slot.
    if (!q.used || (expected_generation >= 0 && q.generation != static_cast<uint32_t>(expected_generation))) {
        return -2;
    }
    // Recorded before the test for a full ring, so that a refused event still becomes the last one
    // offered.
    q.last_offered = e;
    q.has_offered = 1;
    if (q.count >= q.depth) return -1;
    q.ring[q.write_index] = e;
    // With depth 4, a write at index 3 is followed by index 0. Since count is below depth here,
    // the entry being overwritten has already been received.
    q.write_index = (q.write_index + 1) % q.depth;
    ++q.count;
    // Several receivers may be asleep on one queue. All wake and test count again under the lock;
    // those that find it empty go back to sleep.
    q.cond.notify_all();
    return 0;
}

// The caller holds q.lock and has seen count above 0. On an empty queue the unsigned count would
// wrap to 0xFFFFFFFF and stale entries would be handed out.
Lv2Event queue_pop_locked(Lv2EventQueue &q) {
    Lv2Event e = q.ring[q.read_index];
    q.read_index = (q.read_index + 1) % q.depth;
    --q.count;
    return e;
}

// The host frames of a receive on the SPU completion queues, as offsets from the runner's image.
void q23_stack_report(uint32_t id) {
    uintptr_t frames[48];
    int n = platform_capture_stack(frames, 48);
    uintptr_t base = platform_module_base();
    char line[1024];
    int len = std::snprintf(line, sizeof line, "[Q23STACK q=%u] host RVAs:", id);
    // Stopping at 920 leaves 104 bytes, more than the 17 characters an entry can take (a space and
    // 16 hexadecimal digits), so no entry is cut and len stays inside the buffer.
    for (int i = 0; i < n && len < 920; ++i) {
        // Subtracting the load address makes the values comparable between runs in which the image
        // is loaded at different places.
        len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " %llX",
                             static_cast<unsigned long long>(frames[i] - base));
    }
    std::fprintf(stderr, "%s\n", line);
}

// With pattern 0x5 and bits 0x6 the overlap is 0x4: AND mode fails as 0x4 is not 0x6, the other
// mode succeeds as it is non-zero. With bits 0, AND mode is satisfied at once and the other mode
// can't be.
bool flag_satisfied(uint64_t pattern, uint64_t bits, uint64_t mode) {
    return (mode & LV2_EVF_AND) ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// Clearing only the requested bits wins when both clear modes are given. Pattern 0xF with bits 0x3
// becomes 0xC under LV2_EVF_CLEAR and 0 under LV2_EVF_CLEAR_ALL; with neither, the pattern stays.
void flag_apply_clear(uint64_t &pattern, uint64_t bits, uint64_t mode) {
    if (mode & LV2_EVF_CLEAR) {
        pattern &= ~bits;
    } else if (mode & LV2_EVF_CLEAR_ALL) {
        pattern = 0;
    }
}

// Reads the three-word attribute {protocol, type, name[8]} when its address is non-zero.
bool read_attribute(uint32_t a, uint32_t *protocol, uint32_t *type, uint8_t name[8]) {
    // No attribute is not an error: the outputs keep the defaults the caller put there.
    if (a == 0) return true;
    // All 16 bytes are checked before the first read, so the outputs are either all filled or all
    // left alone. Callers turn false into CELL_EFAULT.
    if (!vm_range_ok(a, 16)) return false;
    *protocol = vm_peek32(a);
    *type = vm_peek32(a + 4);
    // The name is a byte string and not a number, so it is copied as it lies in guest memory. It
    // may fill all 8 bytes and have no terminator.
    std::memcpy(name, vm_base + a + 8, 8);
    return true;
}

}  // namespace

// ---------------- Host-side interface ----------------

uint32_t evt_queue_create_direct(uint64_t key, uint32_t size) {
    // For queues made by the host rather than by a guest call: protocol 0, type 1 and an empty
    // name. The answer is 0 when all slots are taken. The message is printed after the table lock
    // is released.
    static const uint8_t no_name[8] = {};
    uint32_t id;
    {
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        id = queue_alloc_locked(key, size, 0, 1, no_name);
    }
    if (id != 0) {
        std::fprintf(stderr, "[evt] queue_create_direct -> id=%d key=0x%llX size=%d\n", static_cast<int>(id),
                     static_cast<unsigned long long>(key), static_cast<int>(size));
    }
    return id;
}

// Folds full and gone into one answer of -1, as the caller names no particular queue. The
// generation of -1 accepts whichever queue now lives in the slot.
int evt_queue_push(uint32_t queue_id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3) {
    if (!queue_id_ok(queue_id)) return -1;
    return queue_push(queue_id, Lv2Event{source, data1, data2, data3}, -1, __builtin_return_address(0)) == 0 ? 0 : -1;
}

// Gives a producer the value to pass to evt_queue_push_generation later, so that its events can't
// land in another queue that has since taken the same id. False means no live queue, and the
// output is left alone.
bool evt_queue_generation(uint32_t queue_id, uint32_t *generation) {
    if (!queue_id_ok(queue_id)) return false;
    Lv2EventQueue &q = g_evt.queues[queue_id - 1];
    std::lock_guard<std::mutex> ql(q.lock);
    if (!q.used) return false;
    *generation = q.generation;
    return true;
}

// Unlike evt_queue_push it keeps full (-1) and gone (-2) apart. The unsigned generation widens to
// a non-negative 64-bit value, so even 0xFFFFFFFF is not mistaken for the "any queue" marker.
int evt_queue_push_generation(uint32_t queue_id, uint32_t generation, uint64_t source, uint64_t data1,
                              uint64_t data2, uint64_t data3) {
    if (!queue_id_ok(queue_id)) return -2;
    return queue_push(queue_id, Lv2Event{source, data1, data2, data3}, generation, __builtin_return_address(0));
}

bool evt_queue_type(uint32_t queue_id, uint32_t *type) {
    if (!queue_id_ok(queue_id)) return false;
    Lv2EventQueue &q = g_evt.queues[queue_id - 1];
    std::lock_guard<std::mutex> ql(q.lock);
    if (!q.used) return false;
    *type = q.type;
    return true;
}

uint32_t evt_queue_find_by_key(uint64_t key) {
    // Key 0 counts as no key, so queues created with it can't be found this way.
    if (key == 0) return 0;
    std::lock_guard<std::mutex> tl(g_evt.table_lock);
    for (uint32_t i = 0; i < LV2_EVENT_QUEUE_COUNT; ++i) {
        // Creation does not refuse a key already in use, so with duplicates the lowest slot wins.
        // The table lock is enough to read both fields, since creation writes the key under it as
        // well.
        if (g_evt.queues[i].used && g_evt.queues[i].key == key) return i + 1;
    }
    return 0;
}

// Releases receivers whose producer has ended, without destroying the queue. The flag persists, so
// later blocking receives on the empty queue also answer CELL_ECANCELED, until evt_queue_uncancel.
void evt_queue_cancel(uint32_t queue_id) {
    if (!queue_id_ok(queue_id)) return;
    Lv2EventQueue &q = g_evt.queues[queue_id - 1];
    {
        std::lock_guard<std::mutex> ql(q.lock);
        if (!q.used) return;
        q.cancelled = 1;
        q.cond.notify_all();
    }
    std::fprintf(stderr, "[evt] queue %u cancelled (producer gone) -- waiters released\n", queue_id);
}

// No notify is needed: clearing the flag gives a sleeping receiver nothing to act on. Returning
// early when the queue is not cancelled also keeps the log free of messages without a change.
void evt_queue_uncancel(uint32_t queue_id) {
    if (!queue_id_ok(queue_id)) return;
    Lv2EventQueue &q = g_evt.queues[queue_id - 1];
    {
        std::lock_guard<std::mutex> ql(q.lock);
        if (!q.used || !q.cancelled) return;
        q.cancelled = 0;
    }
    std::fprintf(stderr, "[evt] queue %u un-cancelled (producer attached again)\n", queue_id);
}

void evt_flag_cancel_all() {
    for (Lv2EventFlag &f : g_evt.flags) {
        std::lock_guard<std::mutex> fl(f.lock);
        if (!f.used) continue;
        // Flags have no cancelled state; a pattern with all 64 bits set satisfies either mode for
        // any non-zero bits, so that is what wakes the waiters. The pattern stays that way until
        // something clears it.
        f.pattern = ~0ull;
        f.cond.notify_all();
    }
}

// ---------------- Queues ----------------

uint64_t sys_event_queue_create(PpuContext *ctx) {
    uint32_t id_addr = low32(ctx->gpr[3]);
    uint32_t attr = low32(ctx->gpr[4]);
    uint64_t key = ctx->gpr[5];
    uint64_t size = ctx->gpr[6];
    uint32_t protocol = 0;
    uint32_t type = 1;
    uint8_t name[8] = {};
    // Both guest addresses are checked before a slot is taken, so a call that fails with
    // CELL_EFAULT leaves no queue behind that the guest has no id for.
    if (id_addr != 0 && !vm_range_ok(id_addr, 4)) return lv2_result(CELL_EFAULT);
    if (!read_attribute(attr, &protocol, &type, name)) return lv2_result(CELL_EFAULT);
    uint32_t id;
    {
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        id = queue_alloc_locked(key, size, protocol, type, name);
    }
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (id_addr != 0) vm_poke32(id_addr, id);
    std::fprintf(stderr, "[evt] queue_create -> id=%d key=0x%llX size=%d\n", static_cast<int>(id),
                 static_cast<unsigned long long>(key), static_cast<int>(clamp_depth(size)));
    return 0;
}

// Frees the slot and ends the waits on it. The order of locks is table, then queue, and the table
// lock also keeps the generation steady for a port being connected at the same time.
uint64_t sys_event_queue_destroy(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t fail = sw().lenient ? 0 : CELL_ESRCH;
    if (!queue_id_ok(id)) return lv2_result(fail);
    std::lock_guard<std::mutex> tl(g_evt.table_lock);
    Lv2EventQueue &q = g_evt.queues[id - 1];
    std::lock_guard<std::mutex> ql(q.lock);
    if (!q.used) return lv2_result(fail);
    q.used = 0;
    // queue_alloc_locked resets `cancelled` when the slot is reused, so a receiver that wakes late
    // needs this copy to choose between CELL_ECANCELED and CELL_ESRCH.
    q.cancelled_at_destroy = q.cancelled;
    // Tells sleeping receivers and connected ports that their queue is gone. `used` alone would
    // not do, as a new queue can set it again before they look.
    ++q.generation;
    q.count = 0;
    q.cond.notify_all();
    // An event left for the queue's program is the queue's: the next queue with its id has no part in it.
    spu_staged_event_drop_left(static_cast<uint32_t>(id));
    return 0;
}

// TQMX_SPUTASK: the game's SPU task runtime image is started once, by the first blocking receive
// after an SPU thread recorded its argument block (which becomes the image's context).
static std::atomic<int> g_sputask_switch{-1};
static std::atomic<uint32_t> g_sputask_done{0};

static void sputask_dispatch(uint32_t q) {
    if (!env_switch_present(&g_sputask_switch, "TQMX_SPUTASK")) return;
    const uint32_t context = spu_last_thread_arg.load(std::memory_order_acquire);
    // The context is tested first, so a receive that comes too early does not spend the single
    // attempt. The exchange then lets exactly one thread through, even when several block
    // together.
    if (context == 0 || g_sputask_done.exchange(1, std::memory_order_acq_rel) != 0) return;
    constexpr uint32_t IMAGE = 0x4F5F80;
    const uint64_t avail = spu_guest_avail(IMAGE, 0x200000);
    // Size 0 means there is nothing to start at that address; the message is still printed, and
    // the attempt counts as used.
    const uint64_t size = avail != 0 ? spu_elf_extent(vm_base + IMAGE, avail) : 0;
    std::fprintf(stderr, "[tqmx] block on q=%u -> dispatch real SPU task runtime (img@0x4F5F80 sz=%zu ctx=0x%08X)\n",
                 q, static_cast<size_t>(size), context);
    if (size != 0) spu_workload_dispatch_async(vm_base + IMAGE, size, context);
}

// Checks the arguments, takes a snapshot of the queue, runs the optional hooks without the lock,
// then locks again and waits. Timeout 0 waits without limit, 1 to 999 µs only polls, and 1000 µs
// or more waits against a deadline. Pending events are handed out before a cancellation is
// reported.
uint64_t sys_event_queue_receive(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t ev_addr = low32(ctx->gpr[4]);
    uint64_t timeout = ctx->gpr[5];
    const EvtSwitches &s = sw();
    ppu_thread_gate_release();
    if (s.verbose) {
        std::fprintf(stderr, "[WAIT] event_queue_receive(q=%u timeout=%llu) tid=%llu cia=0x%08X lr=0x%08X\n",
                     low32(id), static_cast<unsigned long long>(timeout),
                     static_cast<unsigned long long>(ctx->tid), low32(ctx->cia), low32(ctx->lr));
    }
    // Folds thread and queue into one of 64 slots: tid 10 and queue 3 give 2 * 8 + 3 = 19. Ids
    // that are equal modulo 8 share a slot, so the second such pair is not dumped again.
    uint32_t pair = static_cast<uint32_t>((ctx->tid % 8) * 8 + id % 8);
    if (s.waitbt) {
        uint64_t bit = 1ull << pair;
        // fetch_or returns the old bits, so only the first thread to set this bit dumps the stack.
        if ((g_waitbt_pairs.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
            char tag[48];
            std::snprintf(tag, sizeof tag, "waitbt tid=%u q=%u", static_cast<uint32_t>(ctx->tid % 8), low32(id));
            ppu_dump_guest_stack(ctx, tag);
        }
    }
    if (!queue_id_ok(id)) {
        // A guest that loops on a bad id gives up its turn here instead of spinning at full speed.
        platform_thread_yield();
        if (s.waitbt_every != 0) {
            uint64_t n = g_waitbt_every_count[pair].fetch_add(1, std::memory_order_relaxed);
            if (n % s.waitbt_every == 0) {
                char tag[64];
                std::snprintf(tag, sizeof tag, "wait#%u tid=%u q=%u", static_cast<uint32_t>(n),
                              static_cast<uint32_t>(ctx->tid % 8), low32(id));
                ppu_dump_guest_stack(ctx, tag);
            }
        }
        return lv2_result(CELL_ESRCH);
    }
    // Checked before waiting, so an event is not popped and then lost for want of somewhere to
    // write it.
    if (ev_addr != 0 && !vm_range_ok(ev_addr, 32)) return lv2_result(CELL_EFAULT);
    Lv2EventQueue &q = g_evt.queues[id - 1];
    uint32_t generation;
    // The lock is dropped after this snapshot because what follows prints, writes guest memory and
    // calls hooks. `empty` may be out of date by then, so it only steers the workarounds; the wait
    // below tests the queue itself again.
    bool empty;
    {
        std::unique_lock<std::mutex> ql(q.lock);
        if (!q.used) {
            ql.unlock();
            platform_thread_yield();
            return lv2_result(CELL_ESRCH);
        }
        // Identifies the queue this call is about. Any later difference means a destroy took
        // place, even if the slot is in use again.
        generation = q.generation;
        empty = q.count == 0;
    }

    // Game workarounds behind their switches; each answers without touching the queue.
    if (empty) {
        if (s.spurs_ready && timeout == 0 && (id == 1 || id == 4) &&
            g_spurs_ready_count[id].load(std::memory_order_relaxed) < 64) {
            // The load above stops the counter from growing once 64 is reached. Threads that
            // passed it together still get different numbers here, and the one that draws 65 falls
            // through to the normal receive.
            uint32_t n = g_spurs_ready_count[id].fetch_add(1, std::memory_order_relaxed) + 1;
            if (n <= 64) {
                if (ev_addr != 0) write_event(ev_addr, Lv2Event{0, 0, s.rdy_d2, 0});
                std::fprintf(stderr, "[tqmx] SPURS_READY: synthesized ready event on q=%u (#%d)\n", low32(id),
                             static_cast<int>(n));
                return 0;
            }
        }
        // Empty receives on queues 2 and 3 are answered with an all-zero event without a limit;
        // those on queue 1 only for the first 256 receives without a timeout.
        bool fake = s.fakecomplete && (id == 2 || id == 3);
        if (!fake && s.hle_draw && id == 1 && timeout == 0 && under_cap(g_hle_draw_count, 256)) fake = true;
        if (fake) {
            if (ev_addr != 0) write_event(ev_addr, Lv2Event{0, 0, 0, 0});
            return 0;
        }
    }
    if (s.q23stack && (id == 2 || id == 3) && under_cap(g_q23_log, 4)) q23_stack_report(low32(id));
    // Called with no queue lock held, so a push to this same queue from inside the hook can take
    // the lock. An event that arrives that way is found by the test of count below.
    if (empty && timeout == 0 && evt_frame_rerun_hook != nullptr) evt_frame_rerun_hook(low32(id), 0);
    if (timeout == 0) sputask_dispatch(low32(id));

    // From here to the pop the lock is given up only inside the sleeps, and each sleep is followed
    // by a fresh test of the queue.
    std::unique_lock<std::mutex> ql(q.lock);
    // The queue this call found; a destroy (or a later queue in the slot) ends the wait.
    auto gone = [&] { return !q.used || q.generation != generation; };
    auto gone_answer = [&] {
        // A changed generation means `cancelled` may belong to a newer queue, so the value saved
        // by the destroy is used; otherwise the slot's own flag still applies.
        bool was_cancelled = q.generation != generation ? q.cancelled_at_destroy != 0 : q.cancelled != 0;
        return lv2_result(was_cancelled ? CELL_ECANCELED : CELL_ESRCH);
    };
    if (timeout == 0) {
        // gone() comes before the count because a newer queue in the slot may hold events that are
        // not for this call.
        while (gone() || q.count == 0) {
            if (gone()) return gone_answer();
            if (q.cancelled) return lv2_result(CELL_ECANCELED);
            // Applies only to the selected queue and only after something was offered to it, since
            // there would be no event to repeat before that.
            if (s.kick_queue != 0 && s.kick_queue == id && q.has_offered) {
                // A producer that went quiet: after an idle slice, hand the last event out again.
                if (q.cond.wait_for(ql, std::chrono::milliseconds(s.kick_ms)) == std::cv_status::timeout &&
                    !gone() && !q.cancelled && q.count == 0) {
                    // Copied while the lock is held; a producer may replace last_offered as soon
                    // as it is released. The ring and its count are not touched by this delivery.
                    Lv2Event e = q.last_offered;
                    ql.unlock();
                    ctx->gpr[4] = e.source;
                    ctx->gpr[5] = e.data1;
                    ctx->gpr[6] = e.data2;
                    ctx->gpr[7] = e.data3;
                    if (ev_addr != 0) write_event(ev_addr, e);
                    if (under_cap(g_kick_log, 16)) {
                        std::fprintf(stderr, "[evt] EVT_RECV_KICK: q=%u idle %lu ms -> re-delivered last event\n",
                                     low32(id), static_cast<unsigned long>(s.kick_ms));
                    }
                    return 0;
                }
                // Something woke the receiver or changed the queue, so the outer loop decides
                // again, and a new idle slice starts if the queue is still empty.
                continue;
            }
            q.cond.wait(ql);
        }
    } else if (timeout >= 1000) {
        // Whole milliseconds, rounded up, from entry (saturating for huge timeouts).
        uint64_t ms = timeout / 1000 + (timeout % 1000 != 0 ? 1 : 0);
        // 1500 µs becomes 2 ms and so 2000 µs. Rounding up near UINT64_MAX gives a millisecond
        // count whose product would overflow; passing UINT64_MAX instead saturates to the
        // counter's far end, which still differs from a timeout of 0.
        Lv2Deadline deadline = lv2_deadline_from_us(ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000);
        while (gone() || q.count == 0) {
            if (gone()) return gone_answer();
            if (q.cancelled) return lv2_result(CELL_ECANCELED);
            // The loop tests the queue after each sleep and before this call, so an event that
            // arrives together with the deadline is still received.
            if (!wait_until_deadline(q.cond, ql, deadline)) return lv2_result(CELL_ETIMEDOUT);
        }
    } else if (gone() || q.count == 0) {
        // A 1..999 µs receive never waits: the game polls with it.
        return lv2_result(CELL_ETIMEDOUT);
    }
    // All three branches arrive here with the lock held, the same queue in the slot and at least
    // one event in it, which is what the pop requires.
    Lv2Event e = queue_pop_locked(q);
    // Kept for the log, because other threads may change the count once the lock is released.
    uint32_t left = q.count;
    if (q.key == TRACED_KEY_A || q.key == TRACED_KEY_B) {
        // Packs two values into one word: queue 3 with 5 events left is recorded as 0x00030005.
        trace_ring_event(2, left | (low32(id) << 16), low32(ctx->tid));
    }
    ql.unlock();

    // The event goes back in gpr 4 to 7 as well as to memory when an address was given. The
    // arguments those registers held were copied into locals at entry.
    ctx->gpr[4] = e.source;
    ctx->gpr[5] = e.data1;
    ctx->gpr[6] = e.data2;
    ctx->gpr[7] = e.data3;
    if (s.recv_trace && under_cap(g_recv_trace_log, 60)) {
        std::fprintf(stderr, "[RECV] q=%u source=0x%llX data1=0x%llX data2=0x%llX\n", low32(id),
                     static_cast<unsigned long long>(e.source), static_cast<unsigned long long>(e.data1),
                     static_cast<unsigned long long>(e.data2));
    }
    if (ev_addr != 0) write_event(ev_addr, e);
    // The queue is matched before under_cap, so receives on other queues don't use up the 64
    // messages.
    if ((s.recv_select < 0 || static_cast<uint64_t>(s.recv_select) == id) && under_cap(g_recv_returned_log, 64)) {
        std::fprintf(stderr,
                     "[evt] q=%u receive RETURNED to tid=%llu: src=0x%llX d1=0x%llX d2=0x%llX d3=0x%llX "
                     "(qcount now %u)\n",
                     low32(id), static_cast<unsigned long long>(ctx->tid), static_cast<unsigned long long>(e.source),
                     static_cast<unsigned long long>(e.data1), static_cast<unsigned long long>(e.data2),
                     static_cast<unsigned long long>(e.data3), left);
    }
    return 0;
}

// Takes up to `count` events without waiting. An empty queue is a success with 0 events taken, and
// the cancelled state is not looked at.
uint64_t sys_event_queue_tryreceive(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t array = low32(ctx->gpr[4]);
    uint64_t count = ctx->gpr[5];
    uint32_t number_addr = low32(ctx->gpr[6]);
    if (!queue_id_ok(id)) return lv2_result(CELL_ESRCH);
    // A count of 0 is treated as 1. Capping at the ring size loses nothing, as no queue holds
    // more, and it keeps count * 32 small before the range check.
    if (count < 2) count = 1;
    if (count > LV2_EVENT_QUEUE_RING) count = LV2_EVENT_QUEUE_RING;
    if (array != 0 && !vm_range_ok(array, count * 32)) return lv2_result(CELL_EFAULT);
    if (number_addr != 0 && !vm_range_ok(number_addr, 4)) return lv2_result(CELL_EFAULT);
    Lv2EventQueue &q = g_evt.queues[id - 1];
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> ql(q.lock);
        if (!q.used) return lv2_result(CELL_ESRCH);
        while (taken < count && q.count > 0) {
            Lv2Event e = queue_pop_locked(q);
            // Entry n goes to array + n * 32, so the third event lands 64 bytes in. Without an
            // array the events are still removed and counted.
            if (array != 0) write_event(array + taken * 32, e);
            ++taken;
        }
        if (taken > 0 && (q.key == TRACED_KEY_A || q.key == TRACED_KEY_B)) {
            trace_ring_event(3, taken | (low32(id) << 16), low32(ctx->tid));
        }
    }
    // Written on every success, including when nothing was taken, so that the guest does not read
    // an old number.
    if (number_addr != 0) vm_poke32(number_addr, taken);
    return 0;
}

// Throws away the pending events but leaves the queue, its generation and its cancelled state as
// they are. Receivers are not woken, because an emptied queue has nothing for them.
uint64_t sys_event_queue_drain(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    if (!queue_id_ok(id)) return lv2_result(CELL_ESRCH);
    Lv2EventQueue &q = g_evt.queues[id - 1];
    std::lock_guard<std::mutex> ql(q.lock);
    if (!q.used) return lv2_result(CELL_ESRCH);
    q.read_index = 0;
    q.write_index = 0;
    q.count = 0;
    return 0;
}

// ---------------- Ports ----------------

uint64_t sys_event_port_create(PpuContext *ctx) {
    uint32_t id_addr = low32(ctx->gpr[3]);
    uint32_t type = low32(ctx->gpr[4]);
    uint64_t name = ctx->gpr[5];
    if (id_addr != 0 && !vm_range_ok(id_addr, 4)) return lv2_result(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        for (uint32_t i = 0; i < LV2_EVENT_PORT_COUNT; ++i) {
            Lv2EventPort &p = g_evt.ports[i];
            if (p.used) continue;
            // Replaces the whole slot, so no connection of an earlier port with this id survives;
            // the two zeros mean not connected.
            p = Lv2EventPort{1, type, name, 0, 0};
            id = i + 1;
            break;
        }
    }
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (id_addr != 0) vm_poke32(id_addr, id);
    std::fprintf(stderr, "[evt] port_create -> id=%u type=%d name=0x%llX\n", id, static_cast<int>(type),
                 static_cast<unsigned long long>(name));
    return 0;
}

uint64_t sys_event_port_destroy(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t fail = sw().lenient ? 0 : CELL_ESRCH;
    if (!port_id_ok(id)) return lv2_result(fail);
    std::lock_guard<std::mutex> tl(g_evt.table_lock);
    Lv2EventPort &p = g_evt.ports[id - 1];
    if (!p.used) return lv2_result(fail);
    // Clearing the slot drops the connection along with the port; the queue itself is not touched
    // and keeps its events.
    p = Lv2EventPort{};
    return 0;
}

uint64_t sys_event_port_connect_local(PpuContext *ctx) {
    uint64_t port_id = ctx->gpr[3];
    uint64_t queue_id = ctx->gpr[4];
    if (!port_id_ok(port_id) || !queue_id_ok(queue_id)) return lv2_result(CELL_ESRCH);
    std::fprintf(stderr, "[evt] port_connect(port=%u -> queue=%u)\n", low32(port_id), low32(queue_id));
    {
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        Lv2EventPort &p = g_evt.ports[port_id - 1];
        Lv2EventQueue &q = g_evt.queues[queue_id - 1];
        // The table lock alone is enough to read q.used, and it keeps both objects from being
        // destroyed until the connection is recorded.
        if (!p.used || !q.used) return lv2_result(CELL_ESRCH);
        // A port whose queue has been destroyed still counts as connected; it must be disconnected
        // before it can be given another queue.
        if (p.queue_id != 0) return lv2_result(CELL_EISCONN);
        p.queue_id = low32(queue_id);
        // Stable while the table lock is held: only destroy changes it, and destroy takes that lock.
        p.queue_generation = q.generation;
    }
    std::fprintf(stderr, "[evt] port_connect_local(port=%u -> q=%u)\n", low32(port_id), low32(queue_id));
    return 0;
}

uint64_t sys_event_port_disconnect(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    bool lenient = sw().lenient;
    if (!port_id_ok(id)) return lv2_result(lenient ? 0 : CELL_ESRCH);
    std::lock_guard<std::mutex> tl(g_evt.table_lock);
    Lv2EventPort &p = g_evt.ports[id - 1];
    if (!p.used) return lv2_result(lenient ? 0 : CELL_ESRCH);
    // Disconnecting twice is an error by default; with the lenient switch the second call answers
    // 0 like the first.
    if (p.queue_id == 0) return lv2_result(lenient ? 0 : CELL_ENOTCONN);
    p.queue_id = 0;
    p.queue_generation = 0;
    return 0;
}

// For a live port: check the queue, offer the event to an interpreted SPU program, and queue it
// only if no program took it. For an inactive port the event may go to the queue with the same id.
// The call does not wait for room: a full queue answers CELL_EBUSY.
uint64_t sys_event_port_send(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint64_t d1 = ctx->gpr[4];
    uint64_t d2 = ctx->gpr[5];
    uint64_t d3 = ctx->gpr[6];
    const EvtSwitches &s = sw();
    if (s.send_stack) {
        // One bit per port id modulo 8, so ports 3 and 11 share a bit and only the first of them
        // to send gets its stack dumped.
        uint32_t bit = 1u << (id % 8);
        if ((g_send_stack_ports.fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
            char tag[48];
            std::snprintf(tag, sizeof tag, "port_send producer port=%u", low32(id));
            ppu_dump_guest_stack(ctx, tag);
        }
    }
    if (s.verbose) {
        std::fprintf(stderr, "[evt] port_send(port=%u data=0x%llX/0x%llX/0x%llX)\n", low32(id),
                     static_cast<unsigned long long>(d1), static_cast<unsigned long long>(d2),
                     static_cast<unsigned long long>(d3));
    }
    if (!port_id_ok(id)) return lv2_result(CELL_ESRCH);
    bool live;
    uint64_t name;
    uint32_t queue_id;
    uint32_t queue_generation;
    {
        // Copies the port and lets go of the table lock at once, so that the hook and the push
        // below run without it. A later disconnect does not affect a send already under way.
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        const Lv2EventPort &p = g_evt.ports[id - 1];
        live = p.used != 0;
        name = p.name;
        queue_id = p.queue_id;
        queue_generation = p.queue_generation;
    }
    if (live) {
        if (queue_id == 0) {
            std::fprintf(stderr, "[evt] port_send(port=%u): NOT CONNECTED to any queue\n", low32(id));
            return lv2_result(CELL_ENOTCONN);
        }
        if (s.verbose) {
            std::fprintf(stderr, "[evt] port_send(port=%u) -> queue id=%d (source=0x%llX)\n", low32(id),
                         static_cast<int>(queue_id), static_cast<unsigned long long>(name));
        }
        if (!queue_id_ok(queue_id)) return lv2_result(CELL_ESRCH);
        {
            Lv2EventQueue &q = g_evt.queues[queue_id - 1];
            std::lock_guard<std::mutex> ql(q.lock);
            // Avoids staging an event for a queue that is already dead. The queue can still be
            // destroyed after this block, which is why queue_push compares the generation again.
            if (!q.used || q.generation != queue_generation) return lv2_result(CELL_ESRCH);
        }
        // Staged for an interpreted program of the queue (unless every entry is taken by sends that
        // wait for their programs, and this event goes to the queue).
        const uint32_t ticket = spu_staged_event_stage(queue_id, queue_generation, low32(d1), low32(d2), low32(d3));
        // Ticket 0 means nothing was staged, so the hook is skipped and the event goes straight to
        // the queue. Otherwise a non-zero answer from the hook leaves the staged entry in place,
        // and queueing the event too would deliver it twice.
        if (ticket != 0 && evt_frame_rerun_hook != nullptr && evt_frame_rerun_hook(queue_id, low32(d2)) != 0) {
            spu_staged_event_leave(ticket);
            return 0;
        }
        // A live program that took it at its stop 0x110 (at any moment until now) has it, and it is
        // not queued again.
        if (ticket != 0 && !spu_staged_event_withdraw(ticket)) return 0;
        // The staged entry has been taken back, or there was none, so the queue gets the event. It
        // carries the full 64-bit data words, while staging passes on only their low halves, and
        // the port's name as its source.
        int rc = queue_push(queue_id, Lv2Event{name, d1, d2, d3}, queue_generation, __builtin_return_address(0));
        // The queue was destroyed between the first check and the push.
        if (rc == -2) return lv2_result(CELL_ESRCH);
        if (rc != 0) {
            std::fprintf(stderr, "[evt] port_send(port=%u): queue %d FULL -> EBUSY%c", low32(id),
                         static_cast<int>(queue_id), '\n');
            return lv2_result(CELL_EBUSY);
        }
        return 0;
    }
    // A free port: the game sends on port ids that equal its queue ids without creating the port,
    // so such an event goes to the queue of the same id.
    if (id <= LV2_EVENT_QUEUE_COUNT && !s.no_portroute) {
        // There is no port to supply a name or a recorded generation, so the source is 0 and any
        // live queue in the slot is accepted.
        int rc = queue_push(low32(id), Lv2Event{0, d1, d2, d3}, -1, __builtin_return_address(0));
        // A missing queue (-2) falls through to the "not active" answer; queued and full are both
        // final results here.
        if (rc != -2) {
            std::fprintf(stderr,
                         "[evt] port_send(port=%u): port inactive -> ROUTED real event to queue id=%u "
                         "(data=0x%llX/0x%llX/0x%llX) rc=%d\n",
                         low32(id), low32(id), static_cast<unsigned long long>(d1),
                         static_cast<unsigned long long>(d2), static_cast<unsigned long long>(d3), rc);
            return rc == 0 ? 0 : lv2_result(CELL_EBUSY);
        }
    }
    std::fprintf(stderr, "[evt] port_send(port=%u): port NOT ACTIVE\n", low32(id));
    return lv2_result(CELL_ESRCH);
}

// ---------------- Flags ----------------

uint64_t sys_event_flag_create(PpuContext *ctx) {
    uint32_t id_addr = low32(ctx->gpr[3]);
    uint32_t attr = low32(ctx->gpr[4]);
    uint64_t init = ctx->gpr[5];
    uint32_t protocol = 0;
    uint32_t type = 0;
    uint8_t name[8] = {};
    if (id_addr != 0 && !vm_range_ok(id_addr, 4)) return lv2_result(CELL_EFAULT);
    if (!read_attribute(attr, &protocol, &type, name)) return lv2_result(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        for (uint32_t i = 0; i < LV2_EVENT_FLAG_COUNT; ++i) {
            Lv2EventFlag &f = g_evt.flags[i];
            if (f.used) continue;
            // The lock order is table, then flag. Waiters of an earlier flag may still be on their
            // way out of this slot and read it under this lock.
            std::lock_guard<std::mutex> fl(f.lock);
            f.protocol = protocol;
            f.type = type;
            std::memcpy(f.name, name, 8);
            f.pattern = init;
            f.used = 1;
            id = i + 1;
            break;
        }
    }
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (id_addr != 0) vm_poke32(id_addr, id);
    char shown[9];
    // The name is made of raw guest bytes, so anything outside printable ASCII is shown as a dot,
    // and the terminator is added here because the name may lack one.
    for (int i = 0; i < 8; ++i) shown[i] = name[i] >= 32 && name[i] <= 126 ? static_cast<char>(name[i]) : '.';
    shown[8] = '\0';
    std::fprintf(stderr, "[evt] flag_create id=%u name=\"%s\" init=0x%llX type=%u\n", id, shown,
                 static_cast<unsigned long long>(init), type);
    return 0;
}

uint64_t sys_event_flag_destroy(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    if (!flag_id_ok(id)) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> tl(g_evt.table_lock);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    std::lock_guard<std::mutex> fl(f.lock);
    if (!f.used) return lv2_result(CELL_ESRCH);
    // Waiters complete as if satisfied, with the pattern the flag had now.
    f.used = 0;
    // Saved separately because a new flag in this slot overwrites `pattern`, possibly before the
    // woken waiters get to run.
    f.pattern_at_destroy = f.pattern;
    ++f.generation;
    f.cond.notify_all();
    return 0;
}

// Waits until the pattern satisfies the bits, the flag is destroyed or the time is up. In each of
// these three cases the result address, if given, receives a pattern: the one before clearing, the
// one at destruction or the current one.
uint64_t sys_event_flag_wait(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint64_t bits = ctx->gpr[4];
    uint64_t mode = ctx->gpr[5];
    uint32_t result = low32(ctx->gpr[6]);
    uint64_t timeout = ctx->gpr[7];
    const EvtSwitches &s = sw();
    // One deadline from entry, however often the sleep is woken.
    Lv2Deadline deadline = lv2_deadline_from_us(timeout);
    if (under_cap(g_flag_wait_log, 30)) {
        std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u pat=0x%llX mode=%u)\n", low32(id),
                     static_cast<unsigned long long>(bits), low32(mode));
    }
    if (under_cap(g_flag_wait_log2, 40)) {
        std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u bits=0x%llX timeout=%llu)\n", low32(id),
                     static_cast<unsigned long long>(bits), static_cast<unsigned long long>(timeout));
    }
    if (bits == 0) {
        // The game waits with no bits for an SPU job whose completion word it polls at r29 + 36; copy
        // the target word there so its poll sees the job as done. An unmapped r29 skips the copy.
        uint32_t r29 = low32(ctx->gpr[29]);
        // The middle test keeps r29 + 36 from wrapping past the end of the 32-bit address space;
        // both words must be mapped before either is touched.
        if (vm_range_ok(r29, 4) && r29 <= 0xFFFFFFFFu - 36 && vm_range_ok(r29 + 36, 4)) {
            uint8_t target[4];
            uint8_t cur[4];
            // Copying bytes instead of numbers keeps the guest's byte order, so no conversion is
            // needed.
            std::memcpy(target, vm_base + r29, 4);
            std::memcpy(cur, vm_base + r29 + 36, 4);
            std::memcpy(vm_base + r29 + 36, target, 4);
            if (under_cap(g_flag_shim_log, 12)) {
                std::fprintf(stderr,
                             "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%02X%02X%02X%02X "
                             "cur=%02X%02X%02X%02X -> satisfied\n",
                             low32(id), r29, target[0], target[1], target[2], target[3], cur[0], cur[1], cur[2],
                             cur[3]);
            }
        }
        // Returns before the flag id is looked at, so with no bits even an id out of range answers
        // 0, and nothing is written to the result address.
        return 0;
    }
    if (!flag_id_ok(id)) {
        if (under_cap(g_flag_range_log, 8)) {
            std::fprintf(stderr, "[evt] flag_wait flag=%u OUT-OF-RANGE (max=%d) -> ESRCH\n", low32(id),
                         static_cast<int>(LV2_EVENT_FLAG_COUNT));
        }
        return lv2_result(CELL_ESRCH);
    }
    if (result != 0 && !vm_range_ok(result, 8)) return lv2_result(CELL_EFAULT);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    std::unique_lock<std::mutex> fl(f.lock);
    if (!f.used) {
        // Released before printing and yielding, as nothing below needs the flag any more.
        fl.unlock();
        if (s.evf_ok_if_missing) {
            if (under_cap(g_flag_missing_log, 4)) {
                std::fprintf(stderr, "[evt] PS3_EVF_OK_IF_MISSING: flag=%u -> return CELL_OK (break spin)\n",
                             low32(id));
            }
            if (result != 0) vm_poke64(result, bits);
            return 0;
        }
        if (under_cap(g_flag_inactive_log, 8)) {
            uint32_t r29 = low32(ctx->gpr[29]);
            std::fprintf(stderr,
                         "[evt] flag_wait flag=%u NOT ACTIVE -> ESRCH; r3=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n",
                         low32(id), low32(ctx->gpr[3]), r29, low32(ctx->gpr[30]), low32(ctx->gpr[31]));
            // 52 bytes are 13 words, matching the loop below; the whole span is checked before the
            // dump reads it directly.
            if (r29 >= 1 && r29 <= 0x0FFFFFFF && vm_range_ok(r29, 52)) {
                std::fprintf(stderr, "     [r29+0x00..0x30]:");
                for (uint32_t i = 0; i < 13; ++i) {
                    const uint8_t *b = vm_base + r29 + i * 4;
                    std::fprintf(stderr, " %02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
                }
                std::fprintf(stderr, "\n");
            }
        }
        platform_thread_yield();
        return lv2_result(CELL_ESRCH);
    }
    if (under_cap(g_flag_active_log, 8)) {
        std::fprintf(stderr, "[evt] flag_wait flag=%u ACTIVE, pattern=0x%llX awaiting bits=0x%llX -> BLOCK\n",
                     low32(id), static_cast<unsigned long long>(f.pattern), static_cast<unsigned long long>(bits));
    }
    // Sets the missing bits in the flag itself, so the loop below ends at its first test and the
    // usual clearing and reporting still apply.
    if (s.evf_force && !flag_satisfied(f.pattern, bits, mode)) {
        if (under_cap(g_flag_force_log, 20)) {
            std::fprintf(stderr, "[evt] PS3_EVF_FORCE: force-satisfy flag=%u bits=0x%llX mode=%u\n", low32(id),
                         static_cast<unsigned long long>(bits), low32(mode));
        }
        f.pattern |= bits;
    }
    PerfWaitScope perf_wait(PERF_WAIT_SPU);
    // Taken under the same hold of the lock that found the flag in use, so it belongs to the flag
    // this call asked for.
    uint32_t generation = f.generation;
    // The generation is enough: destroy and the table reset both advance it when they free a slot
    // in use.
    auto gone = [&] { return f.generation != generation; };
    // The condition is tested before the time, so bits that arrive together with the deadline
    // still count as success.
    while (!gone() && !flag_satisfied(f.pattern, bits, mode)) {
        if (timeout == 0) {
            f.cond.wait(fl);
        } else if (timeout >= 1000) {
            if (!wait_until_deadline(f.cond, fl, deadline)) {
                // A timeout reports the pattern as it stands and clears nothing, whatever the mode
                // asks for.
                if (result != 0) vm_poke64(result, f.pattern);
                return lv2_result(CELL_ETIMEDOUT);
            }
        } else {
            // Timeouts of 1 to 999 µs yield and look again instead of sleeping. The lock has to be
            // released around the yield, otherwise no other thread could set the bits.
            if (lv2_deadline_passed(deadline)) {
                if (result != 0) vm_poke64(result, f.pattern);
                return lv2_result(CELL_ETIMEDOUT);
            }
            fl.unlock();
            platform_thread_yield();
            fl.lock();
        }
    }
    uint64_t before;
    if (gone()) {
        // Destroyed while waiting: complete as if satisfied, leaving the slot (maybe a newer flag) alone.
        before = f.pattern_at_destroy;
    } else {
        // The guest gets the pattern from before the clear: with pattern 0x7, bits 0x3 and
        // LV2_EVF_CLEAR it reads 0x7 while the flag keeps 0x4. Test and clear share one hold of
        // the lock, so two waiters can't both consume the same bits.
        before = f.pattern;
        flag_apply_clear(f.pattern, bits, mode);
    }
    fl.unlock();
    if (result != 0) vm_poke64(result, before);
    return 0;
}

uint64_t sys_event_flag_trywait(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint64_t bits = ctx->gpr[4];
    uint64_t mode = ctx->gpr[5];
    uint32_t result = low32(ctx->gpr[6]);
    if (!flag_id_ok(id)) return lv2_result(CELL_ESRCH);
    if (result != 0 && !vm_range_ok(result, 8)) return lv2_result(CELL_EFAULT);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    uint64_t before;
    bool ok;
    {
        std::lock_guard<std::mutex> fl(f.lock);
        if (!f.used) return lv2_result(CELL_ESRCH);
        // Copied before any clearing and reported in both cases, so on CELL_EBUSY the guest still
        // learns which bits are set.
        before = f.pattern;
        ok = flag_satisfied(before, bits, mode);
        if (ok) flag_apply_clear(f.pattern, bits, mode);
    }
    if (result != 0) vm_poke64(result, before);
    return ok ? 0 : lv2_result(CELL_EBUSY);
}

uint64_t sys_event_flag_set(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint64_t bits = ctx->gpr[4];
    if (under_cap(g_flag_set_log, 200)) {
        std::fprintf(stderr, "[evt] flag_set(flag=%u bits=0x%llX)\n", low32(id), static_cast<unsigned long long>(bits));
    }
    if (!flag_id_ok(id)) return lv2_result(CELL_ESRCH);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    std::lock_guard<std::mutex> fl(f.lock);
    if (!f.used) return lv2_result(CELL_ESRCH);
    // Adds bits and removes none, so setting a bit twice before a waiter runs is seen as one.
    f.pattern |= bits;
    // Waiters may want different bits, so all are woken to test for themselves. One that clears on
    // exit can take the bits before another looks, and that one sleeps on.
    f.cond.notify_all();
    return 0;
}

uint64_t sys_event_flag_clear(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint64_t mask = ctx->gpr[4];
    if (!flag_id_ok(id)) return lv2_result(CELL_ESRCH);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    std::lock_guard<std::mutex> fl(f.lock);
    if (!f.used) return lv2_result(CELL_ESRCH);
    // The mask names the bits to keep, not those to remove: pattern 0xF with mask 0xC leaves 0xC.
    // No waiter is woken, as no wait is for bits to go away.
    f.pattern &= mask;
    return 0;
}

uint64_t sys_event_flag_get(PpuContext *ctx) {
    uint64_t id = ctx->gpr[3];
    uint32_t result = low32(ctx->gpr[4]);
    if (!flag_id_ok(id)) return lv2_result(CELL_ESRCH);
    if (result != 0 && !vm_range_ok(result, 8)) return lv2_result(CELL_EFAULT);
    Lv2EventFlag &f = g_evt.flags[id - 1];
    uint64_t pattern;
    {
        std::lock_guard<std::mutex> fl(f.lock);
        if (!f.used) return lv2_result(CELL_ESRCH);
        // Copied under the lock and written after it is released, so the guest gets one consistent
        // value that may already be out of date.
        pattern = f.pattern;
    }
    if (result != 0) vm_poke64(result, pattern);
    return 0;
}

// ---------------- Registrar ----------------

void lv2_event_register(Lv2SyscallHandler *table) {
    {
        // Empties the tables before the handlers are installed. Holding the table lock throughout
        // keeps creates and destroys out until all three tables are reset.
        std::lock_guard<std::mutex> tl(g_evt.table_lock);
        for (Lv2EventQueue &q : g_evt.queues) {
            std::lock_guard<std::mutex> ql(q.lock);
            if (q.used) {
                // Only slots in use are advanced; a receiver still asleep from before sees the
                // change and leaves instead of waiting on a slot that is free again.
                ++q.generation;
                q.cond.notify_all();
            }
            q.used = 0;
            q.count = 0;
            q.cancelled = 0;
        }
        for (Lv2EventPort &p : g_evt.ports) p = Lv2EventPort{};
        for (Lv2EventFlag &f : g_evt.flags) {
            std::lock_guard<std::mutex> fl(f.lock);
            if (f.used) {
                // Done as in the flag destroy: waiters complete with the pattern saved here, which
                // must happen before it is set to 0 below.
                f.pattern_at_destroy = f.pattern;
                ++f.generation;
                f.cond.notify_all();
            }
            f.used = 0;
            f.pattern = 0;
        }
    }
    // The index is the system call number, so the table must have at least 140 entries. Slots not
    // named here are left as they were.
    table[82] = sys_event_flag_create;
    table[83] = sys_event_flag_destroy;
    table[85] = sys_event_flag_wait;
    table[86] = sys_event_flag_trywait;
    table[87] = sys_event_flag_set;
    table[118] = sys_event_flag_clear;
    table[139] = sys_event_flag_get;
    table[128] = sys_event_queue_create;
    table[129] = sys_event_queue_destroy;
    table[130] = sys_event_queue_receive;
    table[131] = sys_event_queue_tryreceive;
    table[133] = sys_event_queue_drain;
    table[134] = sys_event_port_create;
    table[135] = sys_event_port_destroy;
    table[136] = sys_event_port_connect_local;
    table[137] = sys_event_port_disconnect;
    table[138] = sys_event_port_send;
}
