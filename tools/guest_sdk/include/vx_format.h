/* The one formatter of guest programs, compiled identically into the guest and the native build so
 * that both print the same bytes. Conversions: %d %i %u %x %X %o %c %s %p %% and %f/%F (fixed point,
 * 6 decimals by default, precision up to 9), with the flags - 0 + space, a width and a precision
 * (numbers or *), and the length modifiers hh h l ll z j t. No locale, no long double.
 *
 * %f is computed with basic IEEE double operations only (no library calls), so it gives the same
 * digits on both sides; it is exact to the last printed decimal for values below 1e18 and prints
 * larger values through repeated division by ten. Compare raw bits (%016llx of the image) where the
 * last bit matters. */
#ifndef VX_FORMAT_H
#define VX_FORMAT_H

#include <stdarg.h>

#include "vx_types.h"

/* Like vsnprintf: writes at most size - 1 characters and a terminator (when size > 0) and returns
 * the length the whole output would have. */
int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vx_snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Formats to the console (tty channel 0); returns the number of characters produced. The output of
 * one call goes out in as few console writes as its length allows. */
int vx_vprintf(const char *fmt, va_list ap);
int vx_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Writes a string and a line feed. */
int vx_puts(const char *s);
/* Writes len bytes to the console, retrying short writes. */
void vx_write(const void *buf, size_t len);

#endif
