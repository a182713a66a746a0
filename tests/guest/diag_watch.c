/* Guest memory watches end to end: one store of a distinctive value into a global and one load of
 * it, each in a function of its own. The program prints where the word and both functions are, so
 * the check can tell the watch reports named the right address, value and guest function. Both are
 * called through pointers: a direct call may have its lifted body inlined into the caller's, and
 * the report would then rightly name the caller. */
#include "vx_sdk.h"

volatile uint32_t watched_word;

/* Work after the store: lifted code whose last act is the store helper call may leave by a host
 * tail call, and the helper's caller would then be the dispatcher instead. */
static VX_NOINLINE uint32_t store_value(uint32_t v) {
    watched_word = v;
    return v ^ 1u;
}
static VX_NOINLINE uint32_t load_value(void) { return watched_word; }

/* ELFv1: a function's address is its descriptor, whose first doubleword is the code address. */
static uint32_t code_of(const void *desc) { return (uint32_t)((const uint64_t *)desc)[0]; }

static uint32_t (*volatile store_ptr)(uint32_t) = store_value;
static uint32_t (*volatile load_ptr)(void) = load_value;

int main(void) {
    vx_printf("watched 0x%08X store 0x%08X load 0x%08X\n", (uint32_t)(uintptr_t)&watched_word,
              code_of((const void *)store_value), code_of((const void *)load_value));
    if (store_ptr(0x5EED1234u) != 0x5EED1235u) vx_printf("store_value returned the wrong value\n");
    vx_printf("read back 0x%08X\n", load_ptr());
    return 0;
}
