// Between the store helpers (vm.cpp) and the reports and guards of guest memory (vm_slow.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/memory/vm.h"

// Out-of-range access beyond a non-zero vm_size_limit: capped report; always returns 1.
int vm_oob_report(uint32_t a, uint32_t size);
// Null-page load report (width in bytes); the load itself goes on.
void vm_null_read_report(uint32_t a, uint32_t width, uintptr_t caller);
// Null-page store guard (width in bytes); 1 drops the store, 0 lets it land.
int vm_null_write(uint32_t a, uint32_t value, uint32_t width, uintptr_t caller);
// While a null-page sweep runs: 1 drops a store of the sweeping thread near the sweep position.
int vm_null_sweep_check(uint32_t a);

// The sweep flag is the store gate's VM_GATE_NULL_SWEEP: set by a null-page store while
// PS3_NULL_SWEEP is on, cleared when the sweep ends; while set, every store takes the full path.
inline bool vm_null_sweep_active() {
    return vm_store_gate_on(VM_GATE_NULL_SWEEP);
}
