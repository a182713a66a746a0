// Bulk copies between host buffers and guest memory that cannot fault the host: ranges that touch
// the guest stack arena, where every thread and callback stack has an inaccessible guard page below
// it, go through the kernel page by page (an unreadable or unwritable page ends the copy there);
// everything else is a plain copy through the host mapping. Callers check the range with
// vm_range_ok first. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of bytes copied, from the start of the range.
size_t guest_copy_out(uint32_t dst, const uint8_t *src, size_t n);
size_t guest_copy_in(uint8_t *dst, uint32_t src, size_t n);
