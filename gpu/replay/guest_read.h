// Bounded reads of guest memory for the renderer: every raw look at guest bytes goes through here,
// so a guest address or size near the top of the 4 GiB space never reaches past the reservation.
#pragma once

#include "runtime/memory/vm.h"

#include <cstdint>

// The host bytes of [address, address + size), or null when guest memory is absent, the range
// leaves the 32-bit guest space or it touches a block holding a page the host may not read (the
// guard pages of guest stacks). A size of 0 answers null.
inline const uint8_t *guest_span(uint64_t address, uint64_t size) {
    if (size == 0 || address > 0xFFFFFFFFull || size > 0x100000000ull - address) return nullptr;
    return vm_range_accessible(static_cast<uint32_t>(address), size) ? vm_base + address : nullptr;
}
