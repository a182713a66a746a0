/* The memory functions GCC calls even with -fno-builtin (block copies, struct assignment, zero
 * fill). The guest gets the SDK's plain C versions; natively the host C library's serve. */
#ifndef VX_STRING_H
#define VX_STRING_H

#include "vx_types.h"

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

size_t vx_strlen(const char *s);

#endif
