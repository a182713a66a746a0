// Resynchronisation, the recovery detectors, the title ring recycle and the SPU push ranges.
#include "gpu/rsx/gcm_resync.h"

#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_fence.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/gcm_walker_internal.h"
#include "gpu/rsx/rsx_gcm_hooks.h"
#include "gpu/rsx/rsx_switches.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Gets the command walker moving again when GET stops making progress towards PUT. The detectors
// judge from state kept in g_gcm_walker between walks and call the resync, which picks a landing
// point, saves references and flips from the words it skips, and then moves GET. Landing points
// come from a ring of recent SPU writes, filled by gcm_note_spu_write. After the detectors, the
// end of a walk may also restart the title's own command ring at its beginning.
constexpr uint32_t SELF_JUMP_PARK_MS = 50;
constexpr uint32_t STUCK_WALKS = 8;
// In bytes: how far below the target an SPU block may end and still count as leading up to it.
constexpr uint32_t LANDING_SLACK = 64;
constexpr uint32_t RING_RECYCLE_MIN = 0x20000;
// Combined with an IO offset, this makes the command word that jumps there.
constexpr uint32_t JUMP_BIT = 0x20000000u;

// Each entry is one 64-bit word (start | end << 32), so a reader never sees half a range; writers on
// SPU threads share a mutex and publish the index after the entry.
struct GcmSpuPushRanges {
    std::atomic<uint64_t> entries[GCM_SPU_PUSH_RANGES];
    std::atomic<uint32_t> next;
    std::mutex writers;
};
GcmSpuPushRanges s_ranges;

// Counters that cap the stderr output, at three for the dumps and eight for the other messages.
// They are plain integers, without any locking of their own.
struct ResyncLog {
    uint32_t resyncs;
    uint32_t landings;
    uint32_t rescues;
    uint32_t dumps;
    uint32_t circling;
    uint32_t circle_dumps;
    uint32_t ring_recycles;
};
ResyncLog s_log;

uint64_t pack(uint32_t start, uint32_t end) {
    return static_cast<uint64_t>(start) | static_cast<uint64_t>(end) << 32;
}

// The landing point of a resync to target: the start of the SPU block that ends closest below it.
uint32_t landing_point(uint32_t target) {
    bool found = false;
    GcmSpuPushRange best{0, 0};
    for (uint32_t i = 0; i < GCM_SPU_PUSH_RANGES; i++) {
        GcmSpuPushRange r = gcm_spu_push_range(i);
        // A cleared entry {0, 0} records no write: it would otherwise pull every resync to a PUT
        // below 64 back to IO offset 0.
        if (r.end == r.start) continue;
        // The test r.end <= target comes before the subtraction, which would wrap otherwise. For
        // target 0x1040, a block 0x800..0x1000 ends exactly 64 bytes below and qualifies, so the
        // landing is 0x800; a block ending at 0x1030 would be preferred to it.
        if (r.start < target && r.end <= target && target - r.end <= LANDING_SLACK && (!found || r.end > best.end)) {
            best = r;
            found = true;
        }
    }
    // With no block close enough, the resync goes to the target itself.
    if (!found) return target;
    if (s_log.landings < 8) {
        s_log.landings++;
        std::fprintf(stderr, "[cellGcmSys] resync landing on SPU pushbuffer 0x%08X (put 0x%08X) instead of skipping "
                             "to put\n",
                     best.start, target);
    }
    return best.start;
}

// The references and FIFO flips in the words from `from` up to the landing point. A header is
// examined while it and its data word lie before the landing point: a reference written last
// before PUT is skipped like the others, so it must be rescued like them.
void rescue(uint32_t from, uint32_t landing) {
    uint32_t fences = 0;
    // 64-bit positions keep at + 8 and the step to the next page from wrapping at the top of the
    // IO space, so the loop ends.
    uint64_t end = landing;
    uint64_t at = from;
    while (at + 8 <= end) {
        uint32_t io = static_cast<uint32_t>(at);
        uint32_t ea = gcm_walker_translate(io);
        if (ea == 0) {
            // Nothing on an unmapped page can be read: go on at the next page.
            at = (at | 0xFFFFFull) + 1;
            // The position is already at the next 1 MiB boundary, for example 0x00234560 became
            // 0x00300000.
            continue;
        }
        uint32_t w = vm_peek32(ea);
        if ((w & 0xFFFFFF00u) == 0xFEAD0100u) {
            rsx_gcm_flip_count_drained();
        } else if ((w & 0xE0001FFCu) == 0x50u) {
            // The mask ignored the count bits, so 0x00040050 matches as well as 0x00000050. The
            // value is translated on its own because it may lie on the next page, which can map
            // elsewhere.
            uint32_t next = gcm_walker_translate(io + 4);
            if (next != 0) {
                gcm_fence_push(vm_peek32(next), io);
                fences++;
            }
        }
        at += 4;
    }
    if (fences != 0 && s_log.rescues < 8) {
        s_log.rescues++;
        std::fprintf(stderr, "[cellGcmSys] resync rescued %u fence(s) from 0x%08X..0x%08X\n", fences, from, landing);
    }
}

void circle_dump(uint32_t get) {
    const GcmWalkerState &ws = g_gcm_walker;
    for (uint32_t k = 0; k < 8; k++) {
        // Starts at control_pos and wraps, covering all eight records; a record of two zeros is
        // taken as unfilled.
        const GcmWordRecord &r = ws.control_words[(ws.control_pos + k) & 7u];
        if (r.io == 0 && r.word == 0) continue;
        std::fprintf(stderr, "[circle-jump] at io=%08X w=%08X\n", r.io, r.word);
    }
    for (int k = -8; k < 24; k++) {
        uint32_t io = get + static_cast<uint32_t>(4 * k);
        uint32_t ea = gcm_walker_translate(io);
        if (ea == 0) continue;
        std::fprintf(stderr, "[circle] %+3d io=%08X ea=%08X w=%08X\n", k, io, ea, vm_peek32(ea));
    }
}

// The title's own ring, recycled when its writers ran past its end and its callback is not the
// system's (which recycles it itself).
void title_ring_recycle(uint32_t *put, const char *reason) {
    GcmWalkerState &ws = g_gcm_walker;
    uint32_t var = rsx_gcm_current_context_var();
    // Guest pointers are range-checked before each step of the chain from variable to context,
    // since the title can put anything there.
    if (var == 0 || !vm_range_ok(var, 4)) return;
    uint32_t ctx = vm_peek32(var);
    if (ctx == 0 || !vm_range_ok(ctx, 16)) return;
    // The context holds four words: begin, end, current and callback.
    uint32_t begin = vm_peek32(ctx), end = vm_peek32(ctx + 4), current = vm_peek32(ctx + 8);
    uint32_t callback = vm_peek32(ctx + 12);
    if (begin == 0) return;
    uint32_t io_begin = 0;
    // The checked form is needed because IO offset 0 is a valid start for a ring.
    bool mapped = gcm_ea_to_io_checked(begin, &io_begin);
    bool recycling = rsx_gcm_recycle_in_progress();
    bool due = false;
    if (!recycling && end > begin && current >= end) {
        // Overrunning the end arms the ring, and it stays armed. The other branch can therefore
        // recycle only a ring that has overrun at least once.
        ws.ring_armed.store(1, std::memory_order_release);
        due = true;
    } else {
        uint32_t get = ws.get.load(std::memory_order_relaxed);
        // Short of an overrun, it is due when the walker has caught up with PUT, or is at least
        // 128 KiB past the ring's start and the walk was not for a flip.
        due = !recycling && mapped &&
              (get == *put || (get > io_begin && get - io_begin >= RING_RECYCLE_MIN && std::strcmp(reason, "flip") != 0));
    }
    // The writer must be within 0x1000 bytes of the end or past it: for end 0x30100000, current
    // 0x300FF000 qualifies and 0x300FEFFC does not.
    if (!due || end <= begin || current < begin || static_cast<uint64_t>(current) + 0x1000 < end) return;
    if (ws.ring_armed.load(std::memory_order_acquire) == 0 || !mapped) return;
    uint32_t system_callback = GCM_CONTROL_BASE + GCM_WRAP_CALLBACK_OFFSET;
    if (callback == system_callback) return;
    // The callback may also be the address of a word that holds the system's callback.
    if (callback != 0 && vm_range_ok(callback, 4) && vm_peek32(callback) == system_callback) return;

    // The jump goes where the writer stopped, or into the ring's last word if it would not fit:
    // current = end = 0x30100000 gives 0x300FFFFC.
    uint32_t at = static_cast<uint64_t>(current) + 4 > end ? end - 4 : current;
    gcm_vm_write32(at, io_begin | JUMP_BIT);
    gcm_vm_write32(ctx + 8, begin);
    // PUT follows the jump and the context update, so its release store makes both visible first.
    // GET and the caller's copy of PUT then take the same offset, which leaves the FIFO empty at
    // the ring's start.
    gcm_control_store(GCM_PUT_OFFSET, io_begin);
    ws.get.store(io_begin, std::memory_order_release);
    *put = io_begin;
    if (s_log.ring_recycles < 8) {
        s_log.ring_recycles++;
        std::fprintf(stderr,
                     "[cellGcmSys] recycled the title's own ring (ctx=0x%08X begin=0x%08X end=0x%08X) -- its callback "
                     "does not%c",
                     ctx, begin, end, '\n');
    }
}

}  // namespace

// ---- SPU push ranges ---------------------------------------------------------------------------

void gcm_note_spu_write(uint32_t ea, uint32_t size) {
    if (size < 1 || size > 0x40000u) return;
    GcmIoMappingView slot{};
    bool found = false;
    // The first used slot containing ea wins. The end is computed in 64 bits, so a mapping that
    // reaches the top of the address space still matches.
    for (uint32_t i = 0; i < GCM_MAPPING_SLOTS && !found; i++) {
        slot = gcm_io_mapping_slot(i);
        found = slot.used != 0 && slot.size != 0 && ea >= slot.address &&
                static_cast<uint64_t>(ea) < static_cast<uint64_t>(slot.address) + slot.size;
    }
    if (!found) return;
    // With a slot at 0x30000000 mapped to IO 0x100000, a write at 0x30002000 starts at IO
    // 0x102000.
    uint64_t io = static_cast<uint64_t>(ea) - slot.address + slot.io_offset;
    uint64_t left = static_cast<uint64_t>(slot.address) + slot.size - ea;
    // A write that runs past its slot is ignored whole, because the IO offsets beyond it need not
    // belong to the same memory.
    if (io >= 0xFFFFFFFFull || size > left || io + size > 0xFFFFFFFFull) return;
    uint32_t start = static_cast<uint32_t>(io);
    std::lock_guard<std::mutex> hold(s_ranges.writers);
    uint32_t next = s_ranges.next.load(std::memory_order_relaxed);
    uint32_t last = (next + GCM_SPU_PUSH_RANGES - 1) % GCM_SPU_PUSH_RANGES;
    uint64_t prev = s_ranges.entries[last].load(std::memory_order_relaxed);
    // A write that continues the latest range extends it: 0x1000..0x1080 followed by 0x80 bytes at
    // 0x1080 becomes 0x1000..0x1100. A block written in pieces thus keeps its true start as the
    // landing point, and uses one entry.
    if (static_cast<uint32_t>(prev >> 32) == start) {
        s_ranges.entries[last].store(pack(static_cast<uint32_t>(prev), start + size), std::memory_order_release);
        return;
    }
    // Once the ring is full, this replaces the oldest range.
    s_ranges.entries[next].store(pack(start, start + size), std::memory_order_release);
    s_ranges.next.store((next + 1) % GCM_SPU_PUSH_RANGES, std::memory_order_release);
}

void gcm_spu_push_ranges_clear() {
    std::lock_guard<std::mutex> hold(s_ranges.writers);
    for (std::atomic<uint64_t> &e : s_ranges.entries) e.store(0, std::memory_order_release);
    s_ranges.next.store(0, std::memory_order_release);
}

GcmSpuPushRange gcm_spu_push_range(uint32_t i) {
    // Any index is accepted and wraps round the ring; an entry not written since a clear reads as
    // {0, 0}.
    uint64_t v = s_ranges.entries[i % GCM_SPU_PUSH_RANGES].load(std::memory_order_acquire);
    return GcmSpuPushRange{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

uint32_t gcm_spu_push_next() {
    return s_ranges.next.load(std::memory_order_acquire);
}

// ---- Resync and dump ---------------------------------------------------------------------------

void gcm_fifo_resync(const char *reason, uint32_t target) {
    GcmWalkerState &ws = g_gcm_walker;
    uint32_t get = ws.get.load(std::memory_order_relaxed);
    if (s_log.resyncs < 8) {
        s_log.resyncs++;
        std::fprintf(stderr, "[cellGcmSys] FIFO resync (%s) 0x%08X -> put 0x%08X\n", reason, get, target);
    }
    uint32_t landing = landing_point(target);
    // When the landing lies behind GET there is no forward stretch from GET to scan, so the scan
    // starts from next_after_last instead.
    uint32_t from = landing < get ? ws.next_after_last : get;
    if (static_cast<uint64_t>(from) + 8 <= landing) rescue(from, landing);
    // GET moves last, so a thread that acquires the new value also finds the rescued references
    // already queued.
    ws.get.store(landing, std::memory_order_release);
}

void gcm_fifo_dump(uint32_t io) {
    if (s_log.dumps >= 3) return;
    s_log.dumps++;
    const GcmWalkerState &ws = g_gcm_walker;
    for (uint32_t k = 0; k < 64; k++) {
        const GcmWordRecord &r = ws.last_words[(ws.last_words_pos + k) & 63u];
        if (r.io == 0 && r.word == 0) continue;
        // For example, 0x00080A00 prints as type 0, method 0x0A00, count 2.
        std::fprintf(stderr, "[FIFOSTEP] io=%08X w=%08X  type=%u method=0x%04X count=%u\n", r.io, r.word,
                     r.word >> 29, r.word & 0x1FFCu, (r.word >> 18) & 0x7FFu);
    }
    for (int k = -20; k <= 2; k++) {
        uint32_t a = io + static_cast<uint32_t>(4 * k);
        uint32_t ea = gcm_walker_translate(a);
        if (ea == 0) continue;
        std::fprintf(stderr, "[FIFODUMP] %+3d io=%08X w=%08X%s\n", k, a, vm_peek32(ea), k == 0 ? "   <-- bad word" : "");
    }
}

// ---- Detectors ---------------------------------------------------------------------------------

void gcm_walker_self_jump(uint32_t put, uint32_t mode) {
    GcmWalkerState &ws = g_gcm_walker;
    uint32_t get = ws.get.load(std::memory_order_relaxed);
    // With nothing left to read, a jump to itself is just an idle FIFO.
    if (put == get) return;
    uint64_t now = gcm_tick_ms();
    // The first sighting of a GET/PUT pair only starts the timer, and a change in either restarts
    // it. A pair first seen at 1000 ms is resynced by a drain walk at 1050 ms, not at 1049.
    if (ws.selfjump_valid == 0 || ws.selfjump_get != get || ws.selfjump_put != put) {
        ws.selfjump_valid = 1;
        ws.selfjump_get = get;
        ws.selfjump_put = put;
        ws.selfjump_ms = now;
        return;
    }
    if (mode == GCM_WALK_DRAIN && now - ws.selfjump_ms >= SELF_JUMP_PARK_MS) {
        ws.selfjump_valid = 0;
        gcm_fifo_dump(get);
        gcm_fifo_resync("jump-park", put);
    }
}

// Starts the stuck count afresh from the current GET and consumes the stalled and parked flags, so
// that a walk which ended in a wait is not counted as stuck.
void gcm_walker_reset_stuck() {
    GcmWalkerState &ws = g_gcm_walker;
    ws.stuck_count = 0;
    ws.stuck_last_get = ws.get.load(std::memory_order_relaxed);
    ws.stalled = 0;
    ws.parked = 0;
}

void gcm_walker_end_detectors(uint32_t *put, const char *reason) {
    GcmWalkerState &ws = g_gcm_walker;
    const RsxSwitches &sw = rsx_switches();
    uint32_t get = ws.get.load(std::memory_order_relaxed);

    // Zero passes turns this detector off. Otherwise it counts consecutive walks that used their
    // whole budget without reaching PUT; with a setting of 3, the third one resyncs.
    if (sw.circle_passes != 0) {
        if (ws.budget_exhausted != 0 && get != *put) {
            ws.circle_count++;
        } else {
            ws.circle_count = 0;
        }
        if (ws.circle_count >= sw.circle_passes) {
            if (s_log.circling < 8) {
                s_log.circling++;
                std::fprintf(stderr,
                             "[cellGcmSys] FIFO walker circling (get=0x%08X, put=0x%08X, full budget burned x%d) -- "
                             "following the write head\n",
                             get, *put, static_cast<int>(ws.circle_count));
                if ((sw.diag & RSX_DIAG_CIRCLE_DUMP) != 0 && s_log.circle_dumps < 3) {
                    s_log.circle_dumps++;
                    circle_dump(get);
                }
            }
            gcm_fifo_resync("circling", *put);
            ws.circle_count = 0;
        }
    }

    // Read again because the circling resync may have just moved GET.
    get = ws.get.load(std::memory_order_relaxed);
    if (ws.stalled != 0 || ws.parked != 0) {
        gcm_walker_reset_stuck();
    } else if (get != *put && get == ws.stuck_last_get) {
        // The walk that first sees a GET only records it. The next seven at the same place raise
        // the count to 7, and the eighth dumps and resyncs.
        if (ws.stuck_count == STUCK_WALKS - 1) {
            gcm_fifo_dump(get);
            gcm_fifo_resync("stuck-get", *put);
            ws.stuck_count = 0;
        } else {
            ws.stuck_count++;
        }
    } else {
        ws.stuck_count = 0;
        ws.stuck_last_get = get;
    }

    // Runs last so that it judges GET after any resync; it may change the caller's *put.
    title_ring_recycle(put, reason);
}

// Clears the detectors' memory, the log caps and the SPU ranges, but leaves GET and PUT alone.
void gcm_resync_reset_for_test() {
    GcmWalkerState &ws = g_gcm_walker;
    ws.selfjump_valid = 0;
    ws.circle_count = 0;
    ws.stuck_count = 0;
    ws.stuck_last_get = 0;
    ws.ring_armed.store(0);
    s_log = ResyncLog{};
    gcm_spu_push_ranges_clear();
}
