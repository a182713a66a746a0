// cellSync: the firmware's user-space synchronisation primitives: a ticket mutex, a barrier, a
// reader/writer-protected buffer, a bounded queue shared with SPU code, and a second queue the
// firmware calls lock-free.
//
// Each handler takes r3..r10 and answers the value for r3 (HleMainHandler, runtime/hle/hle.h); the
// registration list names them. All run on the calling guest thread and wait by spinning and
// yielding the host thread; none uses a host wait object or times out.
//
// The mutex and the queue keep their state in their big-endian guest blocks, updated under the
// reservation lock with the line's SPU reservations broken, because SPU code shares them. The
// barrier, the buffer and the second queue keep theirs in host side tables keyed by the block's
// guest address: nothing the host needs (no host pointer, no lock) lives in guest memory, so a guest
// write can never steer the host, and the firmware blocks, smaller than that state, stay untouched.
#pragma once

#include <cstdint>

constexpr uint32_t SYNC_ERROR_NULL_POINTER = 0x80410111u;  // address 0, or no guest memory
constexpr uint32_t SYNC_ERROR_INVAL = 0x80410102u;         // bad count, size, depth or block content
constexpr uint32_t SYNC_ERROR_NOMEM = 0x80410104u;         // a side table is full
constexpr uint32_t SYNC_ERROR_ALIGN = 0x80410110u;         // misaligned block or element buffer
constexpr uint32_t SYNC_ERROR_BUSY = 0x8041010Au;          // a try-variant would have to wait
constexpr uint32_t SYNC_ERROR_FULL = 0x80410112u;          // second queue full (try-push)
constexpr uint32_t SYNC_ERROR_EMPTY = 0x80410113u;         // second queue empty (try-pop)

// Blocks that live in each side table at once. cellSync has no finalize call, so an entry stays
// until the same address is initialised again (which reuses it).
constexpr uint32_t SYNC_SIDE_CAPACITY = 3072;

#define SYNC_HANDLER(name)                                                                       \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// ---- Mutex (r3 = 4-byte block, 4-byte aligned) ----
SYNC_HANDLER(cellSyncMutexInitialize_hle);
SYNC_HANDLER(cellSyncMutexLock_hle);
SYNC_HANDLER(cellSyncMutexTryLock_hle);
SYNC_HANDLER(cellSyncMutexUnlock_hle);

// ---- Barrier (r3 = block, r4 = count) ----
SYNC_HANDLER(cellSyncBarrierInitialize_hle);
SYNC_HANDLER(cellSyncBarrierNotify_hle);  // also serves cellSyncBarrierTryNotify
SYNC_HANDLER(cellSyncBarrierWait_hle);
SYNC_HANDLER(cellSyncBarrierTryWait_hle);

// ---- Reader/writer buffer (r3 = block, r4 = buffer / destination / source, r5 = size) ----
SYNC_HANDLER(cellSyncRwmInitialize_hle);
SYNC_HANDLER(cellSyncRwmRead_hle);
SYNC_HANDLER(cellSyncRwmTryRead_hle);
SYNC_HANDLER(cellSyncRwmWrite_hle);
SYNC_HANDLER(cellSyncRwmTryWrite_hle);

// ---- Queue (r3 = 32-byte block, 32-byte aligned; r4 = element or result address) ----
SYNC_HANDLER(cellSyncQueueInitialize_hle);  // r4 buffer, r5 element size, r6 depth
SYNC_HANDLER(cellSyncQueueTryPush_hle);
SYNC_HANDLER(cellSyncQueuePush_hle);
SYNC_HANDLER(cellSyncQueueTryPop_hle);
SYNC_HANDLER(cellSyncQueuePop_hle);
SYNC_HANDLER(cellSyncQueuePeek_hle);
SYNC_HANDLER(cellSyncQueueSize_hle);
SYNC_HANDLER(cellSyncQueueClear_hle);

// ---- Second queue (r3 = block; r4 = element or result address) ----
SYNC_HANDLER(cellSyncLFQueueInitialize_hle);  // r4 buffer, r5 element size, r6 depth, r7 direction
SYNC_HANDLER(cellSyncLFQueuePush_hle);
SYNC_HANDLER(cellSyncLFQueueTryPush_hle);
SYNC_HANDLER(cellSyncLFQueuePop_hle);
SYNC_HANDLER(cellSyncLFQueueTryPop_hle);
SYNC_HANDLER(cellSyncLFQueueGetDirection_hle);
SYNC_HANDLER(cellSyncLFQueueDepth_hle);
SYNC_HANDLER(cellSyncLFQueueSize_hle);
SYNC_HANDLER(cellSyncLFQueueClear_hle);

#undef SYNC_HANDLER
