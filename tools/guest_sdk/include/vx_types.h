/* Fixed-width types for guest programs. Guest C is LP64 but the console's structures and descriptors
 * hold 32-bit addresses: firmware-facing fields are vx_addr, never C pointers. */
#ifndef VX_TYPES_H
#define VX_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint32_t vx_addr; /* a guest address as the firmware sees it */

/* The guest address of an object (guest addresses lie below 2^32). */
#define VX_ADDR(p) ((vx_addr)(uintptr_t)(p))

#define VX_NORETURN __attribute__((noreturn))
#define VX_NOINLINE __attribute__((noinline))
#define VX_USED __attribute__((used))

#endif
