// The control area's words, the front end's guest writes, and the clock's test seam.
#include "gpu/rsx/gcm_control.h"

#include "gpu/rsx/gcm_time.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/resv.h"

#include <cstring>

uint64_t (*gcm_tick_ms_hook)() = nullptr;

void gcm_control_store(uint32_t offset, uint32_t value) {
    uint32_t a = GCM_CONTROL_BASE + offset;
    // Release: the walker's acquire load of PUT (or of REF by a waiter) then sees every command word
    // and report this thread wrote before it.
    if (vm_base != nullptr) guest_store32_release(a, value);
}

uint32_t gcm_control_load(uint32_t offset) {
    if (vm_base == nullptr) return 0;
    // The builtin rather than std::atomic_ref: an inlined library frame would stand on top of the
    // sanitizer's stack and hide this function from the suppression that names it.
    const uint32_t *word = reinterpret_cast<const uint32_t *>(vm_base + GCM_CONTROL_BASE + offset);
    return __builtin_bswap32(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}

void gcm_guest_copy(uint32_t dst, const void *src, uint32_t len) {
    if (vm_base == nullptr) return;
    vm_bulk_write(dst, len, [src, len](uint8_t *to) {
        if (src != nullptr) {
            std::memmove(to, src, len);
        } else {
            std::memset(to, 0, len);
        }
    });
}

void gcm_vm_write32(uint32_t addr, uint32_t value) {
    if (vm_base != nullptr) guest_store32(addr, value);
}
