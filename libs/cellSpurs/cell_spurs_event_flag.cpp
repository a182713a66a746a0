// SPURS event flags: a 16-bit event word in a 128-byte guest record that SPU tasks read and update
// by lock-line atomics, PPU threads wait on through a host wait slot found by the record's address,
// and Set also satisfies the wait slots SPU tasks registered in the record.
//
// Slots live for the whole process: initialising a flag again keeps its slot (the record is zeroed
// and its waiters woken to test again), so no lock or condition a thread sleeps on is ever torn
// down. One lock guards the lookup and the allocation, so two threads meeting a new flag end with
// one slot.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/spu/spu_hooks.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <unistd.h>

namespace {

constexpr uint32_t EF_SLOTS = 64;
constexpr uint32_t EF_OFF_EVENTS = 0x00;
constexpr uint32_t EF_OFF_PENDING = 0x02;
constexpr uint32_t EF_OFF_USED = 0x08;
constexpr uint32_t EF_OFF_MODES = 0x0A;
constexpr uint32_t EF_OFF_NO_TASKSET = 0x0D;
constexpr uint32_t EF_OFF_DIRECTION = 0x0E;
constexpr uint32_t EF_OFF_CLEAR_MODE = 0x0F;
constexpr uint32_t EF_OFF_MASK = 0x10;
constexpr uint32_t EF_OFF_DELIVERED = 0x30;
constexpr uint32_t EF_OFF_TASK = 0x50;
constexpr uint32_t EF_OFF_TASKSET = 0x70;

struct SyncSlot {
    std::atomic<uint32_t> ea;  // the key; published under the table lock
    std::mutex lock;
    std::condition_variable cv;
};

std::mutex s_table_lock;
// Never destroyed: PPU threads may still wait on a slot when the process ends.
using SyncSlotTable = SyncSlot[EF_SLOTS];
SyncSlotTable &s_slots = *new SyncSlotTable[1]();
// Slots 0..used-1 hold a flag; grows under the table lock, read without it by the line hook.
std::atomic<uint32_t> s_slots_used{0};
std::atomic<int32_t> s_waiters{0};
std::atomic<uint32_t> s_ppu_side_flag{0};

std::atomic<uint32_t> s_set_calls{0};
std::atomic<uint32_t> s_parked_reports{0};
std::atomic<uint32_t> s_blocked_reports{0};
std::atomic<uint32_t> s_wake_reports{0};
std::atomic<int> s_force{-1}, s_obj_deliver{-1}, s_wake_parked{-1};
std::atomic<int> s_verbose{-1};
std::atomic<int> s_stats{-1};

// SPURS_EF_STATS: waits per flag for up to 8 flags, reported and reset by the first wait that ends
// 5 s or more after the last report (the first report comes 5 s after the first wait).
struct EfStatRow {
    uint32_t ea;
    uint32_t waits;
    double sum_us, max_us;
};
struct EfStats {
    std::shared_mutex lock;
    EfStatRow rows[8];
    uint64_t last_report_ns;
};
EfStats &s_ef_stats = *new EfStats();
std::atomic<uint64_t> s_ef_stats_interval_ns{5000000000ull};

void stats_account(uint32_t ea, uint64_t start_ns) {
    const uint64_t now = platform_monotonic_ns();
    const double us = static_cast<double>(now - start_ns) / 1000.0;
    std::unique_lock<std::shared_mutex> hold(s_ef_stats.lock);
    EfStats &st = s_ef_stats;
    if (st.last_report_ns == 0) st.last_report_ns = start_ns;
    for (EfStatRow &r : st.rows) {
        if (r.waits != 0 && r.ea != ea) continue;
        r.ea = ea;
        r.waits += 1;
        r.sum_us += us;
        if (us > r.max_us) r.max_us = us;
        break;
    }
    const uint64_t span = now - st.last_report_ns;
    if (span < s_ef_stats_interval_ns.load(std::memory_order_relaxed)) return;
    const double secs = static_cast<double>(span) / 1e9;
    for (EfStatRow &r : st.rows) {
        if (r.waits == 0) continue;
        std::fprintf(stderr, "[ef-stats] flag=0x%08X waits=%u rate=%.1f/s mean=%.1fus max=%.1fus\n", r.ea, r.waits,
                     r.waits / secs, r.sum_us / r.waits, r.max_us);
        r = EfStatRow{};
    }
    st.last_report_ns = now;
}

bool verbose_on() {
    int v = s_verbose.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("PS3_VERBOSE");
        v = s == nullptr ? (isatty(2) ? 0 : 1) : (s[0] != '\0' && s[0] != '0' ? 1 : 0);
        s_verbose.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

SyncSlot *slot_lookup_locked(uint32_t ea) {
    const uint32_t n = s_slots_used.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i)
        if (s_slots[i].ea.load(std::memory_order_relaxed) == ea) return &s_slots[i];
    return nullptr;
}

// The flag's slot, made when the flag has none; null when all 64 are taken.
SyncSlot *slot_acquire(uint32_t ea, bool *made = nullptr) {
    std::lock_guard<std::mutex> hold(s_table_lock);
    if (SyncSlot *s = slot_lookup_locked(ea)) return s;
    const uint32_t n = s_slots_used.load(std::memory_order_relaxed);
    if (n == EF_SLOTS) return nullptr;
    SyncSlot *s = &s_slots[n];
    s->ea.store(ea, std::memory_order_relaxed);
    s_slots_used.store(n + 1, std::memory_order_release);
    spurs_hooks.line_write.store(spurs_ef_line_hook, std::memory_order_release);
    if (made != nullptr)
        *made = true;
    else
        std::fprintf(stderr, "[cellSpurs] event flag 0x%08X used before Initialize -- sync slot auto-allocated\n", ea);
    return s;
}

uint16_t peek16(uint32_t a) { return vm_peek16(a); }
void poke16(uint32_t a, uint16_t v) { vm_poke16(a, v); }

// The events as a waiter reads them: an SPU task's lock-line commit stores them by compare-and-swap,
// taking no slot lock, so the waiter's load is an atomic one that pairs with it.
uint16_t events_load(uint32_t ea) { return vm_load16_acquire(ea + EF_OFF_EVENTS); }

// Applies bits to the flag with the slot's lock held: satisfies SPU wait slots, stores the events,
// then signals the satisfied tasks.
void apply_bits(uint32_t ea, uint32_t bits) {
    uint16_t satisfied = 0;
    spu_resv_lock();
    uint16_t events = static_cast<uint16_t>(peek16(ea + EF_OFF_EVENTS) | (bits & 0xFFFF));
    const uint16_t pending = peek16(ea + EF_OFF_PENDING), used = peek16(ea + EF_OFF_USED),
                   modes = peek16(ea + EF_OFF_MODES);
    uint16_t delivered = 0;
    for (uint32_t j = 0; j < 16; ++j) {
        const uint16_t bit = static_cast<uint16_t>(0x8000u >> j);
        if ((used & bit) == 0 || (pending & bit) != 0) continue;
        const uint16_t mask = peek16(ea + EF_OFF_MASK + 2 * j), got = mask & events;
        if (got != mask && ((modes & bit) != 0 || got == 0)) continue;
        poke16(ea + EF_OFF_DELIVERED + 2 * j, got);
        delivered |= got;
        satisfied |= bit;
    }
    if (satisfied != 0) {
        poke16(ea + EF_OFF_PENDING, pending | satisfied);
        if (vm_peek8(ea + EF_OFF_CLEAR_MODE) == 0) events &= static_cast<uint16_t>(~delivered);
    }
    poke16(ea + EF_OFF_EVENTS, events);
    if (spu_resv_is_reserved(ea & ~0x7Fu)) spu_resv_break(ea & ~0x7Fu);
    spu_resv_unlock();
    vm_note_host_write(ea, 128);

    const uint32_t taskset = static_cast<uint32_t>(vm_peek64(ea + EF_OFF_TASKSET));
    for (uint32_t j = 0; j < 16; ++j) {
        if ((satisfied & (0x8000u >> j)) == 0) continue;
        const uint32_t task = vm_peek8(ea + EF_OFF_TASK + j);
        if (verbose_on())
            std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X satisfies SPU task slot %d (taskset=0x%08X task=%u)\n",
                         ea, static_cast<int>(j), taskset, task);
        spurs_task_signal(taskset, task);
    }
    const uint32_t object = ea - 128;
    if (ea > 128) {
        if (env_switch_present(&s_obj_deliver, "SPURS_EF_OBJ_DELIVER") && spurs_record_ok(object, 0x50)) {
            vm_write16(object, bits & 0xFFFF);
            for (uint32_t k = 0; k < 16; ++k) vm_write16(object + 0x30 + 2 * k, bits & 0xFFFF);
        }
        spurs_owe_bits(object, bits);
    }
    if (satisfied == 0 && env_switch_present(&s_wake_parked, "SPURS_EF_WAKE_PARKED") &&
        vm_peek8(ea + EF_OFF_DIRECTION) == 2) {
        uint32_t n = spurs_taskset_wake_parked(taskset, object);
        if (n == 0) n = spurs_taskset_wake_parked(taskset, 0);
        if (n == 0) {
            spurs_taskset_mark_wake(taskset);
        } else if (spurs_log_cap(&s_parked_reports, 12)) {
            std::fprintf(stderr, "[cellSpurs] EventFlagSet 0x%08X woke %u parked task(s) of taskset 0x%08X\n", ea, n,
                         taskset);
        }
    }
}

// The bits a wait clears: the pattern in AND mode, its bits that were set in OR mode.
uint16_t clear_bits(uint16_t pattern, uint16_t seen, bool and_mode) {
    return and_mode ? pattern : static_cast<uint16_t>(pattern & seen);
}

void clear_events(uint32_t ea, uint16_t c) {
    spu_resv_lock();
    poke16(ea + EF_OFF_EVENTS, peek16(ea + EF_OFF_EVENTS) & static_cast<uint16_t>(~c));
    if (spu_resv_is_reserved(ea & ~0x7Fu)) spu_resv_break(ea & ~0x7Fu);
    spu_resv_unlock();
    vm_note_host_write(ea, 2);
}

bool satisfied_by(uint16_t events, uint16_t pattern, bool and_mode) {
    return and_mode ? (events & pattern) == pattern : (events & pattern) != 0;
}

// The checks shared by the calls on a flag: its record inside guest memory.
bool flag_ok(uint32_t ea) { return spurs_record_ok(ea, 128); }

uint32_t wait_common(uint32_t ea, uint32_t pattern_ea, uint32_t mode, bool block) {
    if (!flag_ok(ea) || !spurs_record_ok(pattern_ea, 2)) return SPURS_TASK_ERROR_NULL_POINTER;
    const bool and_mode = mode == 1;
    const uint16_t pattern = vm_peek16(pattern_ea);
    // A blocking OR wait on no bit could never return; a TryWait on it is merely not satisfied.
    if (block && !and_mode && pattern == 0) return SPURS_TASK_ERROR_INVAL;
    SyncSlot *s = slot_acquire(ea);
    if (s == nullptr) return SPURS_TASK_ERROR_STAT;
    std::unique_lock<std::mutex> hold(s->lock);
    uint16_t events = events_load(ea);
    if (!block) {
        if (!satisfied_by(events, pattern, and_mode)) return SPURS_TASK_ERROR_BUSY;
    } else {
        s_waiters.fetch_add(1, std::memory_order_acq_rel);
        const bool stats = env_switch_present(&s_stats, "SPURS_EF_STATS");
        const uint64_t start_ns = stats ? platform_monotonic_ns() : 0;
        uint32_t timeouts = 0;
        if (!satisfied_by(events, pattern, and_mode)) {
            PerfWaitScope phase(0);
            while (!satisfied_by(events, pattern, and_mode)) {
                if (s->cv.wait_for(hold, std::chrono::milliseconds(2)) == std::cv_status::timeout) {
                    ++timeouts;
                    if (timeouts % 500 == 0 && spurs_log_cap(&s_blocked_reports, 24)) {
                        std::fprintf(stderr,
                                     "[cellSpurs] EventFlagWait BLOCKED tid=%lu %us on pattern 0x%04X (mode=%s, "
                                     "bits=0x%04X) flagEA=0x%08X -- waiting for an SPU workload to "
                                     "cellSpursEventFlagSet it\n",
                                     static_cast<unsigned long>(platform_thread_id()), timeouts / 500, pattern,
                                     and_mode ? "AND" : "OR", events, ea);
                        std::fflush(stderr);
                    }
                    if (timeouts >= 1000 && env_switch_present(&s_force, "SPURS_EF_FORCE")) {
                        std::fprintf(stderr,
                                     "[cellSpurs] EventFlagWait: SPURS_EF_FORCE -- faking pattern 0x%04X (NOT real; "
                                     "A/B only)\n",
                                     pattern);
                        vm_write16(ea + EF_OFF_EVENTS, events_load(ea) | pattern);
                    }
                }
                events = events_load(ea);
            }
        }
        s_waiters.fetch_sub(1, std::memory_order_acq_rel);
        if (stats) stats_account(ea, start_ns);
        if (spurs_log_cap(&s_wake_reports, 40))
            std::fprintf(stderr, "[cellSpurs] EventFlagWait WAKE tid=%lu flag=0x%08X pattern=0x%04X events=0x%04X "
                                 "timeouts=%u\n",
                         static_cast<unsigned long>(platform_thread_id()), ea, pattern, events, timeouts);
    }
    vm_write16(pattern_ea, events);
    if (vm_peek8(ea + EF_OFF_CLEAR_MODE) == 0) clear_events(ea, clear_bits(pattern, events, and_mode));
    return 0;
}

}  // namespace

void spurs_ef_line_hook(uint32_t line) {
    if (s_waiters.load(std::memory_order_acquire) == 0) return;
    const uint32_t n = s_slots_used.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i) {
        SyncSlot &s = s_slots[i];
        if ((s.ea.load(std::memory_order_acquire) & ~0x7Fu) != line) continue;
        std::lock_guard<std::mutex> hold(s.lock);
        s.cv.notify_all();
    }
}

void spurs_ef_set_quiet(uint32_t ea, uint32_t bits) {
    if (!flag_ok(ea)) return;
    SyncSlot *s = slot_acquire(ea);
    if (s == nullptr) return;
    std::lock_guard<std::mutex> hold(s->lock);
    apply_bits(ea, bits);
    s->cv.notify_all();
}

void spurs_ef_set_ppu_side(uint32_t bits) {
    const uint32_t flag = s_ppu_side_flag.load(std::memory_order_acquire);
    if ((bits & 0xFFFF) != 0 && flag != 0) cellSpursEventFlagSet_hle(flag, bits, 0, 0, 0, 0, 0, 0);
}

uint64_t cellSpursEventFlagInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint32_t taskset = spurs_lo32(r3), ea = spurs_lo32(r4);
    if (ea == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if ((ea & 0x7F) != 0) return SPURS_TASK_ERROR_ALIGN;
    if (!flag_ok(ea)) return SPURS_TASK_ERROR_NULL_POINTER;
    SyncSlot *s;
    {
        std::lock_guard<std::mutex> table(s_table_lock);
        s = slot_lookup_locked(ea);
    }
    // A known flag keeps its slot: the record is made afresh under the slot's lock and its waiters
    // test the new record.
    std::unique_lock<std::mutex> hold;
    if (s != nullptr) hold = std::unique_lock<std::mutex>(s->lock);
    for (uint32_t i = 0; i < 16; ++i) vm_write64(ea + 8 * i, 0);
    vm_write8(ea + EF_OFF_DIRECTION, r6 & 0xFF);
    vm_write8(ea + EF_OFF_CLEAR_MODE, r5 & 0xFF);
    vm_write8(ea + EF_OFF_NO_TASKSET, taskset == 0 ? 1 : 0);
    vm_write64(ea + EF_OFF_TASKSET, taskset);
    if (taskset == 0) s_ppu_side_flag.store(ea, std::memory_order_release);
    if (s != nullptr) {
        s->cv.notify_all();
    } else {
        bool made = false;
        s = slot_acquire(ea, &made);
        if (s == nullptr) {
            std::printf("[cellSpurs] EventFlagInitialize: no free sync slots!\n");
            return SPURS_TASK_ERROR_AGAIN;
        }
    }
    std::printf("[cellSpurs] EventFlagInitialize(clearMode=%u, direction=%u) flagEA=0x%08X taskset=0x%08X\n",
                spurs_lo32(r5), spurs_lo32(r6), ea, taskset);
    return 0;
}

uint64_t _cellSpursEventFlagInitialize_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                           uint64_t, uint64_t) {
    std::printf("[cellSpurs] _EventFlagInitialize(clearMode=%u, dir=%u)\n", spurs_lo32(r6), spurs_lo32(r7));
    if (spurs_lo32(r5) == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    return cellSpursEventFlagInitialize_hle(r4, r5, r6, r7, 0, 0, 0, 0);
}

uint64_t cellSpursEventFlagSet_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t ea = spurs_lo32(r3), bits = spurs_lo32(r4);
    if (!flag_ok(ea)) return SPURS_TASK_ERROR_NULL_POINTER;
    SyncSlot *s = slot_acquire(ea);
    if (s == nullptr) return SPURS_TASK_ERROR_STAT;
    uint32_t n = 0;
    spurs_log_cap(&s_set_calls, 0, &n);
    if (n < 40 || (n + 1) % 1000 == 0) {
        // Read under the reservation lock, which every writer of the record holds (Set, the waits'
        // clears and the SPU tasks' lock-line commits).
        spu_resv_lock();
        const uint16_t events = peek16(ea + EF_OFF_EVENTS), used = peek16(ea + EF_OFF_USED),
                       pending = peek16(ea + EF_OFF_PENDING), modes = peek16(ea + EF_OFF_MODES);
        spu_resv_unlock();
        std::fprintf(stderr,
                     "[cellSpurs] EventFlagSet#%u flag=0x%08X bits=0x%04X events=0x%04X used=0x%04X pending=0x%04X "
                     "modes=0x%04X\n",
                     n + 1, ea, bits & 0xFFFF, events, used, pending, modes);
    }
    std::lock_guard<std::mutex> hold(s->lock);
    apply_bits(ea, bits);
    s->cv.notify_all();
    return 0;
}

uint64_t cellSpursEventFlagWait_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return wait_common(spurs_lo32(r3), spurs_lo32(r4), spurs_lo32(r5), true);
}

uint64_t cellSpursEventFlagTryWait_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    return wait_common(spurs_lo32(r3), spurs_lo32(r4), spurs_lo32(r5), false);
}

uint64_t cellSpursEventFlagClear_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    const uint32_t ea = spurs_lo32(r3);
    if (!flag_ok(ea)) return SPURS_TASK_ERROR_NULL_POINTER;
    SyncSlot *s = slot_acquire(ea);
    if (s == nullptr) return SPURS_TASK_ERROR_STAT;
    std::lock_guard<std::mutex> hold(s->lock);
    clear_events(ea, static_cast<uint16_t>(r4));
    return 0;
}

uint64_t cellSpursEventFlagGetDirection_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    const uint32_t ea = spurs_lo32(r3), out = spurs_lo32(r4);
    if (!flag_ok(ea) || !spurs_record_ok(out, 4)) return SPURS_TASK_ERROR_NULL_POINTER;
    vm_write32(out, vm_peek8(ea + EF_OFF_DIRECTION));
    return 0;
}

uint64_t cellSpursEventFlagAttachLv2EventQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t) {
    if (spurs_lo32(r3) == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    std::printf("[cellSpurs] EventFlagAttachLv2EventQueue()\n");
    return 0;
}

uint64_t cellSpursEventFlagDetachLv2EventQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t) {
    if (spurs_lo32(r3) == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    std::printf("[cellSpurs] EventFlagDetachLv2EventQueue()\n");
    return 0;
}

void spurs_ef_stats_interval_set_for_tests(uint32_t ms) {
    s_ef_stats_interval_ns.store(static_cast<uint64_t>(ms) * 1000000ull, std::memory_order_relaxed);
}
