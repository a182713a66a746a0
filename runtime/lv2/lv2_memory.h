// What the core needs of the guest address-space allocator.
#pragma once

#include <cstdint>

struct PpuContext;

// Called by the allocator with a proposed range [start, end); returns where the range may start
// instead (start itself when nothing is in the way).
using VmAllocVeto = uint64_t (*)(uint64_t start, uint64_t end);
void vm_set_alloc_veto(VmAllocVeto veto);
VmAllocVeto vm_alloc_veto();

// The mmapper calls the system-call entry serves itself (not built yet: they answer ENOSYS).
uint64_t sys_mmapper_allocate_address(PpuContext *ctx);
uint32_t sys_mmapper_search_and_map(uint32_t start_addr, uint32_t size, uint32_t *out_addr);
