// The bulk write into guest memory that every firmware library uses for records, texts and pixels:
// it keeps SPU lock-line reservations honest (as the guest store sequence does for one value) and
// gives the touched pages new write generations, so the renderer re-reads them.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <cstdint>
#include <cstring>

// Runs write(host pointer) to change [a, a + len) of guest memory in bulk. When an SPU ever reserved
// a line of the range, the write happens under the reservation lock and every such line's
// reservations are broken afterwards; the touched pages then get new write generations. Caller
// checked the range with vm_range_ok.
template <class Write>
void vm_bulk_write(uint32_t a, uint64_t len, Write &&write) {
    if (len == 0) return;
    uint64_t end = static_cast<uint64_t>(a) + len;
    bool reserved = false;
    for (uint64_t line = a & ~0x7Full; line < end; line += 128) {
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) {
            reserved = true;
            break;
        }
    }
    if (reserved) {
        spu_resv_lock();
        write(vm_base + a);
        for (uint64_t line = a & ~0x7Full; line < end; line += 128) {
            if (spu_resv_is_reserved(static_cast<uint32_t>(line)))
                spu_resv_break(static_cast<uint32_t>(line));
        }
        spu_resv_unlock();
    } else {
        write(vm_base + a);
    }
    vm_note_host_write(a, len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(len));
}

// Zeroes, or copies n host bytes (or n guest bytes from src, which may overlap) into, [a, a + n)
// through vm_bulk_write. Caller checked the ranges.
inline void guest_bulk_zero(uint32_t a, uint64_t n) {
    vm_bulk_write(a, n, [n](uint8_t *p) { std::memset(p, 0, n); });
}
inline void guest_bulk_copy(uint32_t a, const void *src, uint64_t n) {
    vm_bulk_write(a, n, [src, n](uint8_t *p) { std::memcpy(p, src, n); });
}
inline void guest_bulk_move(uint32_t a, uint32_t src, uint64_t n) {
    vm_bulk_write(a, n, [src, n](uint8_t *p) { std::memmove(p, vm_base + src, n); });
}
