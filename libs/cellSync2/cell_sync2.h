// cellSync2: mutexes, condition variables, semaphores and bounded queues whose blocks the game
// allocates in guest memory. Rows of the generated main list (r3..r10 as values, result in r3).
//
// A guest block holds only its initialised word; every other field and every host object lives in
// a bounded side table keyed by the block's guest address, so nothing the guest writes can reach
// host memory. Waits block the calling host thread; any guest thread may call every function.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_SYNC2_ERROR_PERM = 0x80410149u;       // not the holder of the mutex
constexpr uint32_t CELL_SYNC2_ERROR_BUSY = 0x8041014Au;
constexpr uint32_t CELL_SYNC2_ERROR_FAIL = 0x8041014Fu;       // host failure, or the table is full
constexpr uint32_t CELL_SYNC2_ERROR_INVAL = 0x80410142u;
constexpr uint32_t CELL_SYNC2_ERROR_NULL = 0x80410151u;       // address 0 or outside guest memory
constexpr uint32_t CELL_SYNC2_ERROR_TIMEDOUT = 0x80410152u;
constexpr uint32_t CELL_SYNC2_ERROR_NOT_INIT = 0x80410153u;
constexpr uint32_t CELL_SYNC2_ERROR_FULL = 0x80410154u;
constexpr uint32_t CELL_SYNC2_ERROR_EMPTY = 0x80410155u;

// Objects the side table holds at once, all kinds together. Entries are never released (the
// library has no finalise); an init at an address that already has one reuses it.
constexpr uint32_t SYNC2_TABLE_SIZE = 4096;

// The initialised word as the guest sees it: the value 1 in host (little-endian) byte order.
constexpr uint32_t SYNC2_INITIALISED_WORD = 0x01000000u;

// Timeout meaning "wait without limit" for cellSync2MutexLock.
constexpr uint64_t SYNC2_MUTEX_NO_LIMIT = ~0ull;

#define SYNC2_HANDLER(name)                                                                         \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

SYNC2_HANDLER(cellSync2MutexAttributeInitialize_hle);
SYNC2_HANDLER(cellSync2MutexInit_hle);
SYNC2_HANDLER(cellSync2MutexLock_hle);
SYNC2_HANDLER(cellSync2MutexTryLock_hle);
SYNC2_HANDLER(cellSync2MutexUnlock_hle);
SYNC2_HANDLER(cellSync2CondAttributeInitialize_hle);
SYNC2_HANDLER(cellSync2CondInit_hle);
SYNC2_HANDLER(cellSync2CondWait_hle);
SYNC2_HANDLER(cellSync2CondSignal_hle);
SYNC2_HANDLER(cellSync2CondSignalAll_hle);
SYNC2_HANDLER(cellSync2SemaphoreAttributeInitialize_hle);
SYNC2_HANDLER(cellSync2SemaphoreInit_hle);
SYNC2_HANDLER(cellSync2SemaphoreAcquire_hle);
SYNC2_HANDLER(cellSync2SemaphoreTryAcquire_hle);
SYNC2_HANDLER(cellSync2SemaphoreRelease_hle);
SYNC2_HANDLER(cellSync2SemaphoreGetValue_hle);
SYNC2_HANDLER(cellSync2QueueAttributeInitialize_hle);
SYNC2_HANDLER(cellSync2QueueInit_hle);
SYNC2_HANDLER(cellSync2QueuePush_hle);
SYNC2_HANDLER(cellSync2QueueTryPush_hle);
SYNC2_HANDLER(cellSync2QueuePop_hle);
SYNC2_HANDLER(cellSync2QueueTryPop_hle);
SYNC2_HANDLER(cellSync2QueueSize_hle);

#undef SYNC2_HANDLER

// Entries of the side table in use (for tests and reports).
uint32_t sync2_table_used();
