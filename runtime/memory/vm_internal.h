// Between the store helpers (vm.cpp) and the reports and guards of guest memory (vm_slow.cpp).
#pragma once

#include <atomic>
#include <cstdint>

// Out-of-range access beyond a non-zero vm_size_limit: capped report; always returns 1.
int vm_oob_report(uint32_t a, uint32_t size);
// Null-page load report (width in bytes); the load itself goes on.
void vm_null_read_report(uint32_t a, uint32_t width, uintptr_t caller);
// Null-page store guard (width in bytes); 1 drops the store, 0 lets it land.
int vm_null_write(uint32_t a, uint32_t value, uint32_t width, uintptr_t caller);
// While a null-page sweep runs: 1 drops a store of the sweeping thread near the sweep position.
int vm_null_sweep_check(uint32_t a);

// Set by a null-page store while PS3_NULL_SWEEP is on; cleared when the sweep ends.
extern std::atomic<uint32_t> vm_null_sweep_flag;
inline bool vm_null_sweep_active() {
    return vm_null_sweep_flag.load(std::memory_order_relaxed) != 0;
}
