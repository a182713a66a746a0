// The memory system calls and the guest address-space allocator.
#pragma once

#include <cstdint>

#include "runtime/lv2/lv2.h"

struct PpuContext;

// Called by the allocator with a proposed range [start, end); returns where the range may start
// instead (start itself when nothing is in the way).
using VmAllocVeto = uint64_t (*)(uint64_t start, uint64_t end);
void vm_set_alloc_veto(VmAllocVeto veto);
VmAllocVeto vm_alloc_veto();

// Places size bytes (aligned up to alignment, a power of two) above 0x40000000, clear of the fixed
// windows and of whatever the veto hook reports; 0 on failure. Takes the memory lock itself.
uint32_t guest_alloc(uint64_t size, uint64_t alignment);

// Served by the system-call entry itself (330 and 337).
uint64_t sys_mmapper_allocate_address(PpuContext *ctx);
uint32_t sys_mmapper_search_and_map(uint32_t start_addr, uint32_t size, uint32_t *out_addr);

uint64_t sys_memory_allocate(PpuContext *ctx);
uint64_t sys_memory_free(PpuContext *ctx);
uint64_t sys_memory_get_page_attribute(PpuContext *ctx);
uint64_t sys_memory_get_user_memory_size(PpuContext *ctx);
uint64_t sys_memory_container_create(PpuContext *ctx);
uint64_t sys_memory_container_destroy(PpuContext *ctx);
uint64_t sys_memory_container_get_size(PpuContext *ctx);
uint64_t sys_mmapper_allocate_handle(PpuContext *ctx);
uint64_t sys_mmapper_map_handle(PpuContext *ctx);
uint64_t sys_mmapper_allocate_committed(PpuContext *ctx);
uint64_t sys_vm_memory_map(PpuContext *ctx);
uint64_t sys_vm_unmap(PpuContext *ctx);
uint64_t sys_vm_append_memory(PpuContext *ctx);
uint64_t sys_vm_return_memory(PpuContext *ctx);
uint64_t sys_process_is_spu_lock_line_reservation_address(PpuContext *ctx);

// Always 0: nothing in this system fills the guest-export table.
uint32_t prx_export_lookup(uint32_t nid);
