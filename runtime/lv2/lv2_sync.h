// LV2 mutexes, condition variables, counting semaphores and read/write locks: fixed slot tables
// (id = slot + 1), whose host objects live for the whole process and are reused by later creates
// in the same slot. Every handler may be called by any number of guest threads at once.
#pragma once

#include <cstdint>

struct PpuContext;

constexpr uint32_t LV2_MUTEX_SLOTS = 8192;
constexpr uint32_t LV2_COND_SLOTS = 8192;
constexpr uint32_t LV2_SEMAPHORE_SLOTS = 256;
constexpr uint32_t LV2_RWLOCK_SLOTS = 256;

// Mutexes (100-104).
uint64_t sys_mutex_create(PpuContext *ctx);
uint64_t sys_mutex_destroy(PpuContext *ctx);
uint64_t sys_mutex_lock(PpuContext *ctx);
uint64_t sys_mutex_trylock(PpuContext *ctx);
uint64_t sys_mutex_unlock(PpuContext *ctx);

// Condition variables (105-110; 110 is the signal-all handler).
uint64_t sys_cond_create(PpuContext *ctx);
uint64_t sys_cond_destroy(PpuContext *ctx);
uint64_t sys_cond_wait(PpuContext *ctx);
uint64_t sys_cond_signal(PpuContext *ctx);
uint64_t sys_cond_signal_all(PpuContext *ctx);
// Shared by the signal calls: marks the oldest unsignalled waiter (all = 0) or every one.
uint64_t lv2_cond_wake(uint32_t id, int all);

// Semaphores (90-94, 114).
uint64_t sys_semaphore_create(PpuContext *ctx);
uint64_t sys_semaphore_destroy(PpuContext *ctx);
uint64_t sys_semaphore_wait(PpuContext *ctx);
uint64_t sys_semaphore_trywait(PpuContext *ctx);
uint64_t sys_semaphore_post(PpuContext *ctx);
uint64_t sys_semaphore_get_value(PpuContext *ctx);
// SEM_BADID report of an id outside 1..256 (op: "wait", "trywait" or "post").
void lv2_semaphore_report_bad_id(PpuContext *ctx, const char *op, uint32_t id);

// Read/write locks (120-125, 127, 148). Their timeouts are ignored.
uint64_t sys_rwlock_create(PpuContext *ctx);
uint64_t sys_rwlock_destroy(PpuContext *ctx);
uint64_t sys_rwlock_rlock(PpuContext *ctx);
uint64_t sys_rwlock_tryrlock(PpuContext *ctx);
uint64_t sys_rwlock_runlock(PpuContext *ctx);
uint64_t sys_rwlock_wlock(PpuContext *ctx);
uint64_t sys_rwlock_trywlock(PpuContext *ctx);
uint64_t sys_rwlock_wunlock(PpuContext *ctx);
