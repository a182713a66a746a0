// Bounded reads of guest memory for the renderer: every raw look at guest bytes goes through here,
// so a guest address or size near the top of the 4 GiB space never reaches past the reservation.
#pragma once

#include "runtime/memory/vm.h"

#include <cstdint>

// The host bytes of [address, address + size), or null when guest memory is absent or the range
// leaves the 32-bit guest space. A size of 0 answers null.
inline const uint8_t *guest_span(uint64_t address, uint64_t size) {
    if (vm_base == nullptr || size == 0 || address > 0xFFFFFFFFull || size > 0x100000000ull - address) return nullptr;
    return vm_base + address;
}
