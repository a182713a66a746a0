/* Console function descriptors. The runtime reads a descriptor as two big-endian 32-bit words
 * {code, TOC}, while ELFv1 code keeps 24-byte .opd entries {u64 code, u64 TOC, u64 env}. Every
 * function whose address goes to firmware (thread entries, callbacks) gets an 8-byte slot in
 * section .vx_desc holding the address of its .opd entry; vx_package.py rewrites each slot in place
 * to {u32 code, u32 TOC} and points e_entry at the slot named __vx_entry_desc. The program's own
 * calls through C function pointers keep using the .opd entries.
 *
 * VX_DESC(fn) is the guest address of fn's console descriptor, a vx_addr for firmware arguments.
 * VX_DESC_SLOT(slot, fn) defines a named slot (used for the entry and by tests). */
#ifndef VX_DESC_H
#define VX_DESC_H

#include "vx_types.h"

#if defined(VX_NATIVE)

/* No firmware natively: the address only has to be a stable, non-zero token. */
#define VX_DESC_SLOT(slot, fn) uint64_t slot = (uint64_t)(uintptr_t)&(fn)
#define VX_DESC(fn) ((vx_addr)(uintptr_t)&(fn))

#else

#define VX_DESC_ATTRS __attribute__((section(".vx_desc"), used, aligned(8)))
#define VX_DESC_SLOT(slot, fn) VX_DESC_ATTRS uint64_t slot = (uint64_t)(uintptr_t)&(fn)
#define VX_DESC(fn)                                                                              \
    __extension__({                                                                              \
        static VX_DESC_ATTRS uint64_t vx_desc_slot_ = (uint64_t)(uintptr_t)&(fn);                \
        (vx_addr)(uintptr_t)&vx_desc_slot_;                                                      \
    })

#endif

#endif
