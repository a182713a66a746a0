// The memory module's entry points that the core already calls. The guest address-space allocator
// arrives with the memory module; until then the mmapper calls answer ENOSYS and map nothing.
#include "runtime/lv2/lv2_memory.h"

#include "runtime/lv2/lv2.h"

#include <atomic>

namespace {

// Installed by the loader on the main thread, read by allocations on any guest thread later.
std::atomic<VmAllocVeto> g_alloc_veto{nullptr};

}  // namespace

void vm_set_alloc_veto(VmAllocVeto veto) {
    g_alloc_veto.store(veto, std::memory_order_release);
}

VmAllocVeto vm_alloc_veto() {
    return g_alloc_veto.load(std::memory_order_acquire);
}

uint64_t sys_mmapper_allocate_address(PpuContext *) {
    return lv2_result(CELL_ENOSYS);
}

// The out word is left alone on failure, so the system-call entry writes no address to the guest.
uint32_t sys_mmapper_search_and_map(uint32_t, uint32_t, uint32_t *) {
    return CELL_ENOSYS;
}
