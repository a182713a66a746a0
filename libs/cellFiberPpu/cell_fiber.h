// cellFiberPpu: cooperative guest fibers on host fibers. The guest thread that calls
// cellFiberPpuRunFibers becomes the scheduler and runs its fibers one at a time, each with a
// PpuContext and a host stack of its own; a fiber gives control back when it waits for a signal,
// yields, joins a live fiber, exits or returns from its entry.
//
// Host state lives in bounded tables keyed by the guest scheduler and fiber addresses; the guest
// blocks at those addresses are never read or written, so nothing the guest writes there can reach
// host memory. The rows below are main-table handlers (r3..r10 in, a 32-bit code out).
//
// Threads: any thread may call every row; fibers run only on the host thread that runs their
// scheduler, and a fiber suspended mid-run resumes only there.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_FIBER_ERROR_INVAL = 0x80760002u;   // not found, stack unusable, joining oneself
constexpr uint32_t CELL_FIBER_ERROR_NOMEM = 0x80760004u;   // host memory or a table slot
constexpr uint32_t CELL_FIBER_ERROR_PERM = 0x80760009u;    // called outside a fiber
constexpr uint32_t CELL_FIBER_ERROR_BUSY = 0x8076000Fu;    // already there, running, elsewhere
constexpr uint32_t CELL_FIBER_ERROR_ALIGN = 0x80760010u;   // block address not a multiple of 128
constexpr uint32_t CELL_FIBER_ERROR_NULL = 0x80760011u;    // null or unusable guest pointer

constexpr uint32_t CELL_FIBER_SCHEDULER_SLOTS = 32;
constexpr uint32_t CELL_FIBER_SLOTS = 128;
constexpr uint32_t CELL_FIBER_MIN_STACK = 1024;

// States of a fiber.
constexpr uint32_t CELL_FIBER_READY = 0;
constexpr uint32_t CELL_FIBER_RUNNING = 1;
constexpr uint32_t CELL_FIBER_WAITING = 2;
constexpr uint32_t CELL_FIBER_JOINING = 3;
constexpr uint32_t CELL_FIBER_EXITED = 4;

uint64_t _cellFiberPpuSchedulerAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t _cellFiberPpuAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t);
uint64_t cellFiberPpuInitializeScheduler_hle(uint64_t scheduler, uint64_t attr, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t, uint64_t);
uint64_t cellFiberPpuFinalizeScheduler_hle(uint64_t scheduler, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t);
uint64_t cellFiberPpuCreateFiber_hle(uint64_t scheduler, uint64_t fiber, uint64_t entry, uint64_t arg,
                                     uint64_t priority, uint64_t stack, uint64_t stack_size,
                                     uint64_t attr);
// Re-raises, on the calling thread, a thread exit (or any other exception) that left a fiber.
uint64_t cellFiberPpuRunFibers_hle(uint64_t scheduler, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t);
uint64_t cellFiberPpuWaitSignal_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t);
uint64_t cellFiberPpuSendSignal_hle(uint64_t fiber, uint64_t count_out, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t);
uint64_t cellFiberPpuYield_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t);
// On a fiber it does not return: it unwinds the fiber's frames to its entry trampoline.
uint64_t cellFiberPpuExit_hle(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t);
uint64_t cellFiberPpuSelf_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t);
uint64_t cellFiberPpuJoinFiber_hle(uint64_t fiber, uint64_t status_out, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t);

// The state of the fiber at a guest address, or ~0u when there is none (for tests and reports).
uint32_t cell_fiber_state_of(uint32_t fiber);
