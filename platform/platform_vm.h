// Large reservations of host address space for the guest's memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Reserves size bytes of read/write address space that the host commits page by page on first touch
// (nothing is committed up front, and transparent huge pages are kept off so a touch commits a small
// page, not 2 MiB). Returns null when the host refuses. Never released.
uint8_t *platform_vm_reserve(size_t size);

// Makes [addr, addr + size) inaccessible (a guard) or accessible again; page-aligned ranges only.
bool platform_vm_protect_none(void *addr, size_t size);
bool platform_vm_protect_rw(void *addr, size_t size);

// Makes [addr, addr + size) of a reservation read as zero. Whole pages are handed back to the host
// (they read as zero and are committed again only when touched); the partial pages at either end
// are cleared in place.
void platform_vm_zero(uint8_t *addr, size_t size);
