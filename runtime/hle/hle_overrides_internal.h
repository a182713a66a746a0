// The runtime's override handlers, shared between their source files, the runner's registration of
// every module's rows and the tests. Each takes the caller's context and leaves its result in r3.
#pragma once

#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <cstdint>

// A 32-bit CELL code as firmware functions leave it in r3 (sign-extended).
inline uint64_t hle_code(uint32_t code) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(code)));
}

// The thread id the lightweight-mutex words and sys_ppu_thread_get_id use: the context's, or
// 0x7FFFFFFE for a context without one.
constexpr uint32_t HLE_ANON_THREAD_ID = 0x7FFFFFFEu;
inline uint64_t hle_thread_id(const PpuContext *ctx) {
    return ctx->tid != 0 ? ctx->tid : HLE_ANON_THREAD_ID;
}

// Guest TLS blocks grow upwards from HLE_TLS_START and must end at or below HLE_TLS_END, where the
// bump allocator's window begins.
constexpr uint32_t HLE_TLS_START = 0x0E000000u;
constexpr uint32_t HLE_TLS_END = 0x0F800000u;

// The SPU segment ring; the SPU image staging area [0x0D800000, 0x0E000000) follows it.
constexpr uint32_t HLE_SPU_RING_START = 0x0D000000u;
constexpr uint32_t HLE_SPU_RING_END = 0x0D800000u;
constexpr uint32_t HLE_SPU_SEGMENT_RECORD = 24;
constexpr uint32_t HLE_SPU_MAX_SEGMENTS = 32;
constexpr uint32_t HLE_SPU_IMAGE_SOURCES = 32;

// Lightweight mutexes: the host table's size and the codes of a busy or full table.
constexpr uint32_t HLE_LWMUTEX_ENTRIES = 65536;
constexpr uint32_t HLE_LWMUTEX_TABLE_FULL = 0x80010004u;  // CELL_ENOMEM
constexpr uint32_t HLE_LWMUTEX_BUSY = 0x8001000Bu;        // CELL_ETIMEDOUT, also the lock timeout
constexpr uint32_t HLE_SPINLOCK_BUSY = 0x8001000Au;       // CELL_EBUSY
constexpr uint32_t HLE_SPINLOCK_HOLDERS = 64;

// hle_overrides.cpp
void hle_sys_initialize_tls(PpuContext *ctx);
void hle_sys_time_get_system_time(PpuContext *ctx);
void hle_sys_process_is_stack(PpuContext *ctx);
void hle_sys_ppu_thread_get_id(PpuContext *ctx);
void hle_sys_ppu_thread_create(PpuContext *ctx);
void hle_sys_ppu_thread_exit(PpuContext *ctx);
void hle_sys_mmapper_allocate_memory(PpuContext *ctx);
void hle_sys_mmapper_allocate_memory_from_container(PpuContext *ctx);

// hle_lwmutex.cpp
void hle_sys_lwmutex_create(PpuContext *ctx);
void hle_sys_lwmutex_destroy(PpuContext *ctx);
void hle_sys_lwmutex_lock(PpuContext *ctx);
void hle_sys_lwmutex_unlock(PpuContext *ctx);
void hle_sys_lwmutex_trylock(PpuContext *ctx);
void hle_sys_lwcond_create(PpuContext *ctx);
void hle_sys_lwcond_wait(PpuContext *ctx);
void hle_sys_spinlock_initialize(PpuContext *ctx);
void hle_sys_spinlock_lock(PpuContext *ctx);
void hle_sys_spinlock_trylock(PpuContext *ctx);
void hle_sys_spinlock_unlock(PpuContext *ctx);

// hle_spu_image.cpp
void hle_sys_spu_image_import(PpuContext *ctx);

// hle_net_offline.cpp: registers the offline network rows in their order.
void hle_net_offline_register();
void hle_net_errno_loc(PpuContext *ctx);
void hle_net_recv(PpuContext *ctx);
void hle_net_poll(PpuContext *ctx);
void hle_net_select(PpuContext *ctx);
void hle_net_socket(PpuContext *ctx);
void hle_net_sendto(PpuContext *ctx);
