// Shared by the fuzz targets: a failed property ends the run the way a sanitizer finding does, so
// libFuzzer keeps the input and the corpus test fails on it.
#pragma once

#include "platform/platform_vm.h"
#include "runtime/memory/vm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The targets that read guest memory: it is reserved, the page at `guard` is one the host may not
// touch (inputs are placed to end right below it, so a read past them faults in every build), and
// the library's own lines go nowhere, as they would drown the fuzzer's.
inline void fuzz_guest_memory_init(uint32_t guard) {
    FUZZ_CHECK(vm_reserve());
    vm_block_mark_no_access(guard);
    FUZZ_CHECK(platform_vm_protect_none(vm_base + guard, 0x1000));
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
}
