// cellDmux's main-table rows. Notifications run at once on the calling thread through
// guest_call_hook, with the library mutex released; each slot's generation (raised when it is
// claimed or freed) tells a loop whether the slot it was working on is still the same one.
#include "libs/cellDmux/cell_dmux.h"

#include "libs/cellSysutil/sysutil_guest.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <cstdio>
#include <mutex>

namespace {

// One open demuxer. Its index in the table is the handle the guest holds.
struct DmuxDemuxerSlot {
    bool used;
    // Survives reuse of the slot: the first open makes it 1, close 2, the next open 3. A SetStream
    // that began at 1 can therefore tell that its demuxer is gone, even though the slot is in use
    // again.
    uint32_t generation;
    uint64_t callback;
    uint64_t argument;
    uint32_t stream_type;
    uint32_t address;
    uint32_t size;
    uint64_t user_data;
    // Deliveries since the demuxer was opened, reset or given a discontinuity; it yields the time
    // stamps and the first flag.
    uint32_t au_counter;
};

// Host copy of the unit a stream currently offers. SetStream fills it and GetAu writes it out for
// the guest.
struct DmuxAu {
    uint32_t address;
    uint32_t size;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
    uint32_t first;
    uint32_t reserved;
};

struct DmuxEsSlot {
    bool used;
    uint32_t generation;
    // Index of the owning demuxer; Close, SetStream and ResetStream find a demuxer's streams by
    // comparing it.
    uint32_t demuxer;
    uint32_t filter_major;
    uint64_t callback;
    uint64_t argument;
    DmuxAu au;
    // 1 from SetStream until the unit is released, flushed or dropped by a reset or discontinuity.
    // GetAu leaves it set, so the same unit can be fetched again. There is no queue: the next
    // SetStream replaces the unit.
    uint32_t available;
};

struct DmuxState {
    std::mutex lock;
    DmuxDemuxerSlot demuxers[DMUX_DEMUXER_SLOTS];
    DmuxEsSlot streams[DMUX_ES_SLOTS];
    uint32_t au_block;  // guest address of the AU records; 0 until the first EnableEs
};
DmuxState s_dmux;

// Lock held.
DmuxDemuxerSlot *demuxer(uint64_t handle) {
    // The full 64-bit value is compared, so a handle with high bits set is refused rather than
    // truncated to a valid index. Callers may then use its low 32 bits without loss.
    if (handle >= DMUX_DEMUXER_SLOTS) return nullptr;
    DmuxDemuxerSlot *d = &s_dmux.demuxers[handle];
    return d->used ? d : nullptr;
}

// Lock held, with the same handle rule as for demuxers.
DmuxEsSlot *stream(uint64_t handle) {
    if (handle >= DMUX_ES_SLOTS) return nullptr;
    DmuxEsSlot *e = &s_dmux.streams[handle];
    return e->used ? e : nullptr;
}

// Runs a stored callback (low 32 bits: a function descriptor) with the lock released.
void notify(std::unique_lock<std::mutex> *lk, uint64_t callback, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
            uint64_t a7) {
    GuestCallHook hook = guest_call_hook;
    if (callback == 0 || hook == nullptr) return;
    // The callback may call back into cellDmux, whose functions take this same non-recursive
    // mutex, so keeping it would deadlock. Any slot may change before the lock is retaken; a
    // caller that goes on using one must check it again.
    lk->unlock();
    hook(hle_lo32(callback), a3, a4, a5, a6, a7, 0, 0, 0);
    lk->lock();
}

}  // namespace

uint64_t cellDmuxOpen_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                          uint64_t) {
    uint32_t type_record = hle_lo32(r3), out = hle_lo32(r7);
    bool readable = su_range_ok(type_record, 4);
    std::printf("[cellDmux] Open(streamType=%u)\n", readable ? vm_peek32(type_record) : 0u);
    if (!readable || !su_range_ok(out, 4)) return CELL_DMUX_ERROR_ARG;
    std::lock_guard<std::mutex> g(s_dmux.lock);
    for (uint32_t i = 0; i < DMUX_DEMUXER_SLOTS; ++i) {
        DmuxDemuxerSlot &d = s_dmux.demuxers[i];
        if (d.used) continue;
        // Read before the assignment below overwrites the whole slot, so that the count goes on
        // instead of restarting.
        uint32_t generation = d.generation + 1;
        d = DmuxDemuxerSlot{true, generation, r5, r6, vm_peek32(type_record), 0, 0, 0, 0};
        guest_store32(out, i);
        std::printf("[cellDmux] Open -> handle=%u\n", i);
        return 0;
    }
    return CELL_DMUX_ERROR_BUSY;
}

uint64_t cellDmuxClose_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellDmux] Close(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_dmux.lock);
    DmuxDemuxerSlot *d = demuxer(r3);
    if (d == nullptr) return CELL_DMUX_ERROR_ARG;
    // The demuxer's streams are freed with it. Otherwise a later demuxer in the same slot would
    // inherit them, since they are matched by index alone.
    for (DmuxEsSlot &e : s_dmux.streams) {
        if (!e.used || e.demuxer != r3) continue;
        e.used = false;
        e.generation++;
    }
    d->used = false;
    d->generation++;
    return 0;
}

uint64_t cellDmuxEnableEs_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t,
                              uint64_t) {
    uint32_t filter = hle_lo32(r4), out = hle_lo32(r8);
    bool readable = su_range_ok(filter, 8);
    std::printf("[cellDmux] EnableEs(dmux=%u, major=%u, minor=%u)\n", hle_lo32(r3), readable ? vm_peek32(filter) : 0u,
                readable ? vm_peek32(filter + 4) : 0u);
    std::lock_guard<std::mutex> g(s_dmux.lock);
    if (demuxer(r3) == nullptr || !readable || !su_range_ok(out, 4)) return CELL_DMUX_ERROR_ARG;
    // Allocated once and shared by all streams from then on. A failed allocation leaves 0 here, so
    // the next EnableEs tries again.
    if (s_dmux.au_block == 0) {
        s_dmux.au_block = guest_bump_alloc(DMUX_AU_BLOCK, 16);
        if (s_dmux.au_block == 0) return CELL_DMUX_ERROR_BUSY;
    }
    for (uint32_t i = 0; i < DMUX_ES_SLOTS; ++i) {
        DmuxEsSlot &e = s_dmux.streams[i];
        if (e.used) continue;
        uint32_t generation = e.generation + 1;
        // A new stream starts with no unit, so GetAu reports empty until the next SetStream on its
        // demuxer.
        e = DmuxEsSlot{true, generation, hle_lo32(r3), vm_peek32(filter), r6, r7, DmuxAu{}, 0};
        guest_store32(out, i);
        return 0;
    }
    return CELL_DMUX_ERROR_BUSY;
}

uint64_t cellDmuxDisableEs_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellDmux] DisableEs(es=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_dmux.lock);
    DmuxEsSlot *e = stream(r3);
    if (e == nullptr) return CELL_DMUX_ERROR_ARG;
    e->used = false;
    e->generation++;
    return 0;
}

uint64_t cellDmuxSetStream_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                               uint64_t) {
    // Only the low 8 bits count: 1 marks a discontinuity, 0x100 does not.
    uint8_t discontinuity = static_cast<uint8_t>(r6);
    std::printf("[cellDmux] SetStream(handle=%u, addr=0x%X, size=%u, discont=%d)\n", hle_lo32(r3), hle_lo32(r4),
                hle_lo32(r5), discontinuity);
    std::unique_lock<std::mutex> lk(s_dmux.lock);
    DmuxDemuxerSlot *d = demuxer(r3);
    if (d == nullptr) return CELL_DMUX_ERROR_ARG;
    uint32_t handle = hle_lo32(r3), generation = d->generation;
    d->address = hle_lo32(r4);
    d->size = hle_lo32(r5);
    d->user_data = r7;
    // Restarts the stamps at 0 and drops units not yet released, before the new one is handed out.
    if (discontinuity != 0) {
        d->au_counter = 0;
        for (DmuxEsSlot &e : s_dmux.streams)
            if (e.used && e.demuxer == handle) e.available = 0;
    }
    // Taken once, so every stream served in this pass gets the same stamp.
    uint32_t counter = d->au_counter;
    for (uint32_t i = 0; i < DMUX_ES_SLOTS; ++i) {
        DmuxEsSlot &e = s_dmux.streams[i];
        // Tested afresh on each turn, because a callback may have enabled or disabled streams
        // while the lock was released.
        if (!e.used || e.demuxer != handle) continue;
        // Deliveries 0, 1 and 2 are stamped 0, 3003 and 6006. Widening before the multiplication
        // keeps the product from wrapping at 32 bits.
        uint64_t stamp = static_cast<uint64_t>(counter) * 3003;
        e.au = DmuxAu{hle_lo32(r4), hle_lo32(r5), stamp, stamp, r7, counter == 0 ? 1u : 0u, 0};
        // Set before the notification, so the callback itself can already fetch the unit with
        // GetAu.
        e.available = 1;
        std::printf("[cellDmux] ES %d: AU_FOUND (addr=0x%X, size=%u, pts=%llu)\n", static_cast<int>(i), hle_lo32(r4),
                    hle_lo32(r5), static_cast<unsigned long long>(stamp));
        notify(&lk, e.callback, handle, i, 0, 0, e.argument);
        // A callback that closed this demuxer ends the delivery.
        if (!s_dmux.demuxers[handle].used || s_dmux.demuxers[handle].generation != generation) return 0;
    }
    // Reached only while the demuxer is still the one this call started with. The counter advances
    // even if no stream was enabled.
    d->au_counter = counter + 1;
    // Sent once per SetStream, after the streams' own notifications. The demuxer's argument
    // travels in the fourth callback parameter, a stream's in the fifth.
    notify(&lk, d->callback, handle, 0, 0, d->argument, 0);
    return 0;
}

uint64_t cellDmuxResetStream_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellDmux] ResetStream(handle=%u)\n", hle_lo32(r3));
    std::lock_guard<std::mutex> g(s_dmux.lock);
    DmuxDemuxerSlot *d = demuxer(r3);
    if (d == nullptr) return CELL_DMUX_ERROR_ARG;
    // The streams stay enabled and get no callback; they only lose their pending unit. The next
    // SetStream is stamped 0 and marked first.
    for (DmuxEsSlot &e : s_dmux.streams)
        if (e.used && e.demuxer == r3) e.available = 0;
    d->address = 0;
    d->size = 0;
    d->au_counter = 0;
    return 0;
}

uint64_t cellDmuxGetAu_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_dmux.lock);
    DmuxEsSlot *e = stream(r3);
    uint32_t info = hle_lo32(r4), specific = hle_lo32(r5);
    // Either output address may be 0 to skip it. Both are checked before the empty test, so a bad
    // address is reported even when no unit is waiting.
    if (e == nullptr || (info != 0 && !vm_range_ok(info, 4)) || (specific != 0 && !vm_range_ok(specific, 4)))
        return CELL_DMUX_ERROR_ARG;
    if (e->available == 0) return CELL_DMUX_ERROR_EMPTY;
    if (info != 0) {
        uint8_t rec[DMUX_AU_RECORD];
        // Stores the most significant byte first, the guest's byte order: 3003 (0xBBB) becomes 00
        // 00 0B BB.
        auto put32 = [&](int o, uint32_t v) {
            for (int k = 0; k < 4; ++k) rec[o + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        };
        auto put64 = [&](int o, uint64_t v) {
            put32(o, static_cast<uint32_t>(v >> 32));
            put32(o + 4, static_cast<uint32_t>(v));
        };
        put32(0, e->au.address);
        put32(4, e->au.size);
        put64(8, e->au.pts);
        put64(16, e->au.dts);
        put64(24, e->au.user_data);
        put32(32, e->au.first);
        put32(36, 0);
        // Each stream slot has its own record in the shared block, so fetching from one stream
        // leaves another's record alone, while a later fetch from the same stream overwrites it.
        uint32_t at = s_dmux.au_block + hle_lo32(r3) * DMUX_AU_RECORD;
        guest_bulk_copy(at, rec, sizeof rec);
        guest_store32(info, at);
    }
    if (specific != 0) guest_store32(specific, 1);
    return 0;
}

uint64_t cellDmuxReleaseAu_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_dmux.lock);
    DmuxEsSlot *e = stream(r3);
    if (e == nullptr) return CELL_DMUX_ERROR_ARG;
    // Releasing when no unit is waiting also succeeds.
    e->available = 0;
    return 0;
}

uint64_t cellDmuxFlushEs_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellDmux] FlushEs(es=%u)\n", hle_lo32(r3));
    std::unique_lock<std::mutex> lk(s_dmux.lock);
    DmuxEsSlot *e = stream(r3);
    if (e == nullptr) return CELL_DMUX_ERROR_ARG;
    // The pending unit is discarded, not delivered. The callback then gets 1 as its third
    // parameter, where SetStream passes 0. The slot is not touched after the notification, so its
    // generation needs no check here.
    e->available = 0;
    notify(&lk, e->callback, e->demuxer, hle_lo32(r3), 1, 0, e->argument);
    return 0;
}
