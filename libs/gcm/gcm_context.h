// The memory side of cellGcmSys: the library's initialisation, the command-buffer context the
// game's inline command writers advance, the map calls that fill the RSX's IO map, and the services
// of the RSX system calls. The control area's words, the IO map with its resolvers and the REF
// publication are the RSX front end's (gpu/rsx/gcm_control.h, gcm_iomap.h, gcm_fence.h); they are
// included here for this library's callers.
//
// Threads: the firmware functions run on guest threads; the walker (frame-clock thread), the 2D
// engine and the renderer read the tables and the configuration without a lock. Every table entry
// and configuration word is one atomic value, so a reader sees the old or the new entry.
#pragma once

#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_fence.h"
#include "gpu/rsx/gcm_iomap.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdint>

// cellGcmSys result codes.
constexpr uint32_t GCM_OK = 0;
constexpr uint32_t GCM_ERROR_FAILURE = 0x802107FFu;
constexpr uint32_t GCM_ERROR_NO_IO_PAGE_TABLE = 0x80210701u;
constexpr uint32_t GCM_ERROR_INVALID_VALUE = 0x80210703u;
constexpr uint32_t GCM_ERROR_INVALID_ALIGNMENT = 0x80210704u;
constexpr uint32_t GCM_ERROR_ADDRESS_OVERWRAP = 0x80210705u;

// (size, alignment) -> guest address, 0 on failure; (guest address, value) -> the 32-bit guest store.
using GcmAllocFn = uint32_t (*)(uint32_t size, uint32_t alignment);
using GcmStoreFn = void (*)(uint32_t addr, uint32_t value);

// 0, or 0x802107FF when already initialised.
uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr);
// Builds the system command-buffer context; returns its guest address (0 without an allocator or
// when an allocation fails).
uint32_t cellGcmSetupContext(uint32_t current_ctx_var, uint32_t cmd_size, uint64_t io_size, uint64_t io_addr,
                             GcmAllocFn alloc, GcmStoreFn store);
// Clears the library's state (the walker keeps running on the cleared tables).
void cellGcmTerminate();
// The command-buffer wrap of the guest context at ctx_addr (nothing for 0 or begin >= current):
// a JUMP to the ring's start at current, PUT moved there, and a wait until the walker took it.
void cellGcm_fifo_recycle(uint32_t ctx_addr);
// Main-table form of cellGcmInit (r3..r5).
uint64_t cellGcmInit_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);

// What cellGcmSys gives the layers below it: the RSX front end's hook record (which cellGcmInit, the
// RSX system calls' bring-up and the first display buffer fill as well) and the core's hooks (the
// doorbell and the REF poll of guest memory, the pending handlers and the REF count of firmware
// dispatch, the RSX system calls of the LV2 table; cellGcmInit fills these too, and the kick event
// and the fence queue the two guest-memory ones). The runner calls it at registration, before the
// LV2 table is built. Idempotent.
void gcm_register();

// The two addresses cellGcmSetupContext remembers (0 until it ran).
uint32_t cellGcm_current_context_var();
uint32_t cellGcm_system_context();

// ---- Services of the RSX system calls ------------------------------------------------------------

// Initialises when needed (cellGcmInit(0x10000, 0, 0)), replaces the local size when size is not 0,
// enables the walker; returns the local address.
uint32_t cellGcm_syscall_bringup(uint32_t local_size);
void cellGcm_syscall_iomap(uint32_t ea, uint32_t io, uint32_t size);
// Returns the guest page << 20 of the IO offset (0 when unmapped).
uint32_t cellGcm_syscall_iounmap(uint32_t io, uint32_t size);
void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get);
// Whether cellGcm_syscall_bringup enabled the walker.
bool cellGcm_syscall_walker_enabled();

// Tests: every switch of the front end (cellGcmSys, the walker, the 2D engine, the method handler,
// the vertex fetch, the engine hooks) is read from the environment again on its next use.
void gcm_reset_switches_for_test();

// ---- Read-only views for tests and reports --------------------------------------------------------

struct GcmConfigView {
    uint32_t local_address;
    uint32_t io_address;
    uint32_t local_size;
    uint32_t io_size;
    uint32_t memory_frequency;
    uint32_t core_frequency;
    bool initialised;
};
GcmConfigView gcm_config();
uint32_t gcm_reserved_io_size();
