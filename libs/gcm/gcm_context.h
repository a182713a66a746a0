// The GCM control area and the command-buffer context the game's inline command writers advance:
// cellGcmInit, cellGcmSetupContext and the IO map. The command-FIFO walker and the rest of
// cellGcmSys come with the GPU front end.
#pragma once

#include "runtime/memory/vm.h"

#include <cstdint>

// Offsets in the RSX control area at GCM_CONTROL_BASE (runtime/memory/vm.h): PUT, GET and REF and the
// ring-wrap callback's code word.
constexpr uint32_t GCM_PUT_OFFSET = 0x2000u;
constexpr uint32_t GCM_GET_OFFSET = 0x2004u;
constexpr uint32_t GCM_REF_OFFSET = 0x2008u;
constexpr uint32_t GCM_WRAP_CALLBACK_OFFSET = 0x2F00u;

// (size, alignment) -> guest address, 0 on failure; (guest address, value) -> the 32-bit guest store.
using GcmAllocFn = uint32_t (*)(uint32_t size, uint32_t alignment);
using GcmStoreFn = void (*)(uint32_t addr, uint32_t value);

// 0, or 0x802107FF when already initialised.
uint32_t cellGcmInit(uint32_t cmd_size, uint32_t io_size, uint32_t io_addr);
// Builds the system command-buffer context; returns its guest address (0 without an allocator or
// when an allocation fails).
uint32_t cellGcmSetupContext(uint32_t current_ctx_var, uint32_t cmd_size, uint64_t io_size, uint64_t io_addr,
                             GcmAllocFn alloc, GcmStoreFn store);
// The command-buffer wrap of the guest context at ctx_addr (nothing for 0 or begin >= current).
void cellGcm_fifo_recycle(uint32_t ctx_addr);

// The two addresses cellGcmSetupContext remembers (0 until it ran).
uint32_t cellGcm_current_context_var();
uint32_t cellGcm_system_context();
// IO map lookups: guest address of an IO offset (0 when unmapped), IO offset of a guest address (0
// when unmapped).
uint32_t cellGcmResolveIO(uint32_t io_offset);
uint32_t gcm_ea_to_io(uint32_t ea);
// Counts queued reference values published into REF (read only).
int64_t gcm_ref_publish_count();

// Main-table form of cellGcmInit (r3..r5).
uint64_t cellGcmInit_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t);

// Read-only views for tests and reports.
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
uint32_t gcm_io_mapping_count();
struct GcmIoMappingView {
    uint32_t address;
    uint32_t io_offset;
    uint32_t size;
    uint32_t used;
};
// Slot index out of range: all zero.
GcmIoMappingView gcm_io_mapping_slot(uint32_t index);
