// What the rest of the runner needs of the SPU runtime, and the seams through which other subsystems
// reach into it: the raw-SPU problem-state windows the guest store and load paths call, the SPU
// system calls the table builder installs, the interrupt-tag slots the PPU thread routine polls, the
// frame re-run of interpreted SPU programs, the DMA observer of the GPU front end and the SPURS
// seams (one hook record the SPURS library fills; a null member gives the answer of a system in
// which no SPURS runs).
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
constexpr uint32_t SPU_RAW_COUNT = 6;
inline bool spu_raw_register_area(uint32_t a) {
    return a >= SPU_RAW_BASE && a < SPU_RAW_END && (a & 0xC0000u) != 0;
}
// Non-zero when the address is a served register of a created raw SPU (its value then in *value).
int spu_raw_mmio_read(uint32_t a, uint32_t *value);
// The side effect of a 32-bit PPU store into a register area (after the value was stored).
void spu_raw_mmio_write(uint32_t a, uint32_t value, uint32_t width);

// The raw-SPU and interrupt registrar, and the SPU thread-group calls the table builder installs
// (with the three SpuEventHooks and the LV2 event module's frame re-run hook).
void sys_raw_spu_install(Lv2SyscallHandler *table);
void spu_install_syscalls(Lv2SyscallHandler *table);
uint64_t sys_spu_image_open(PpuContext *ctx);
uint64_t sys_spu_image_import(PpuContext *ctx);

// Interrupt-tag slots of the raw SPUs (8): non-zero when the guest thread is the handler thread of
// one; intr_wait_tag waits for the next interrupt of the slot's raw SPU and answers 1, or 0 when the
// thread is bound to no slot (also once its slot is released while it waits).
int intr_thread_is_bound(uint64_t guest_tid);
int intr_wait_tag(uint64_t guest_tid);
// Re-runs the interpreted SPU program bound to event queue q with work word w (RD_SPU_INTERP);
// non-zero when it ran one.
int spu_interp_frame_rerun(uint32_t q, uint32_t w);
// Fingerprints the SPU ELF at elf_addr and keeps its lifted image for the next raw SPU start.
void spu_raw_image_import(uint32_t elf_addr, uint32_t entry);
// The argument-block address of the most recently initialised SPU thread that had one (0 before).
extern std::atomic<uint32_t> spu_last_thread_arg;

// ---- SPURS seams ---------------------------------------------------------------------------------
//
// Filled by the SPURS library at registration (before any SPU runs); each member is read with one
// atomic load where it is used. Null members answer as in a system where no SPURS ever ran.
struct SpursHooks {
    // The SPU-side system call of a task at the kernel entry 0xA70 (null: r3 := 0).
    std::atomic<void (*)(SpuContext *ctx)> syscall;
    // The guest address of the taskset the calling thread's SPURS runner runs (null: 0).
    std::atomic<uint32_t (*)()> current_taskset_address;
    // When the calling host thread runs a SPURS task: writes its taskset address and task id
    // (null: writes nothing).
    std::atomic<void (*)(uint32_t *taskset, uint32_t *task)> current_task;
    // 1 when the taskset was shut down (null: 0, so the channel check never stops an SPU).
    std::atomic<int (*)(uint32_t taskset)> taskset_is_shutdown;
    // The event queue bound to a SPURS port 0..63 (null: 0, no queue).
    std::atomic<uint32_t (*)(uint32_t port)> port_queue;
    // After every stored PUTLLC and every PUTLLUC, with the 128-byte line (null: nothing).
    std::atomic<void (*)(uint32_t line)> taskset_line_written;
    std::atomic<void (*)(uint32_t line)> line_write;
    // Copies size bytes at offset of the last SPURS job's local store for the identifier into out and
    // answers 1, or answers 0 when there is no snapshot for it (null: 0).
    std::atomic<int (*)(uint32_t id, uint32_t offset, uint32_t size, uint8_t *out)> job_ls_snapshot;
    // Starts a lifted SPU job or task image on an "spu_async" thread: 1 started, 0 no match.
    std::atomic<int (*)(const uint8_t *image, uint64_t size, uint32_t arg_block)> workload_dispatch_async;
};
extern SpursHooks spurs_hooks;

// The seams as the SPU runtime calls them.
inline void spurs_current_task(uint32_t *taskset, uint32_t *task) {
    if (auto f = spurs_hooks.current_task.load(std::memory_order_acquire)) f(taskset, task);
}
inline int spurs_taskset_is_shutdown(uint32_t taskset) {
    auto f = spurs_hooks.taskset_is_shutdown.load(std::memory_order_acquire);
    return f != nullptr ? f(taskset) : 0;
}
inline uint32_t spurs_port_queue(uint32_t port) {
    auto f = spurs_hooks.port_queue.load(std::memory_order_acquire);
    return f != nullptr ? f(port) : 0;
}
inline void spurs_taskset_line_written(uint32_t line) {
    if (auto f = spurs_hooks.taskset_line_written.load(std::memory_order_acquire)) f(line);
}
inline void spu_line_write_hook(uint32_t line) {
    if (auto f = spurs_hooks.line_write.load(std::memory_order_acquire)) f(line);
}
inline int spu_job_ls_snapshot(uint32_t id, uint32_t offset, uint32_t size, uint8_t *out) {
    auto f = spurs_hooks.job_ls_snapshot.load(std::memory_order_acquire);
    return f != nullptr ? f(id, offset, size, out) : 0;
}
// Without the SPURS library this prints "[spu_workload] async dispatch MISS" and answers 0.
int spu_workload_dispatch_async(const uint8_t *image, uint64_t size, uint32_t arg_block);
