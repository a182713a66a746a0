// What the core needs of the SPU runtime: the context the reservation code reads and writes, the
// raw-SPU problem-state windows and the SPU system calls the table builder installs. Until SPU thread
// groups and raw SPUs exist, the windows are plain memory and the SPU calls stay unhandled.
#pragma once

#include "runtime/lv2/lv2.h"
#include "runtime/spu/spu_context.h"

#include <atomic>
#include <cstdint>

// Called by every SPU DMA PUT after its copy with the guest address and size written, on the SPU's
// thread; null (nothing called) until cellGcmInit installs the command front end's observer.
using SpuPutHook = void (*)(uint32_t addr, uint32_t size);
inline std::atomic<SpuPutHook> spu_put_hook{nullptr};

// Wakes every thread waiting on the context's channel condition (null is ignored).
void spu_wake(SpuContext *ctx);

// Raw-SPU register windows: 0xE0000000 + n * 0x100000 (n < 6), offsets 0x40000 and above.
constexpr uint32_t SPU_RAW_BASE = 0xE0000000u;
constexpr uint32_t SPU_RAW_END = 0xE0600000u;
inline bool spu_raw_register_area(uint32_t a) {
    return a >= SPU_RAW_BASE && a < SPU_RAW_END && (a & 0xC0000u) != 0;
}
// Non-zero when the address is a served register (its value then in *value).
int spu_raw_mmio_read(uint32_t a, uint32_t *value);
void spu_raw_mmio_write(uint32_t a, uint32_t value, uint32_t width);

// The raw-SPU and interrupt registrar, and the SPU thread-group calls the table builder installs.
void sys_raw_spu_install(Lv2SyscallHandler *table);
void spu_install_syscalls(Lv2SyscallHandler *table);
uint64_t sys_spu_image_open(PpuContext *ctx);
uint64_t sys_spu_image_import(PpuContext *ctx);

// Interrupt-tag slots of the raw SPUs (8): non-zero when the guest thread is the handler thread of
// one; intr_wait_tag waits for its next interrupt and answers 1, or 0 when the thread is bound to no
// slot. No raw SPU exists yet, so no thread is ever bound.
int intr_thread_is_bound(uint64_t guest_tid);
int intr_wait_tag(uint64_t guest_tid);
// Re-runs the interpreted SPU program bound to event queue q with work word w (RD_SPU_INTERP);
// non-zero when it ran one.
int spu_interp_frame_rerun(uint32_t q, uint32_t w);
// Fingerprints the SPU ELF at elf_addr and keeps its lifted image for the next raw SPU start.
void spu_raw_image_import(uint32_t elf_addr, uint32_t entry);
// Starts a lifted SPU job or task image matching the bytes on an "spu_async" host thread.
void spu_workload_dispatch_async(const uint8_t *image, uint64_t size, uint32_t arg_block);
