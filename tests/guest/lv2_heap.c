/* The heap functions of sysPrxForUser: bins and headers of the malloc family (addresses printed
 * relative to the first block), alignment of memalign, reuse of freed blocks of the same bin,
 * frees that must change nothing (outside the pool, twice), realloc growing, shrinking, from 0 and
 * to 0 with the contents checked, and the heap records with their error codes. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* Negative offsets reach the header words that lie just before a block. */
static uint32_t be32_at(const void *p, int offset) {
    return *(const uint32_t *)((const char *)p + offset); /* the guest is big-endian */
}

/* Addresses are printed relative to base, so the output does not depend on where the pool puts the
   first block. The header is read at 12, 8 and 4 bytes before p, so p must be the start of a block
   or NULL. */
static void show_block(const char *what, const void *p, uintptr_t base) {
    if (p == NULL) {
        vx_printf("%s: 0\n", what);
        return;
    }
    uint32_t magic = be32_at(p, -12);
    vx_printf("%s: +0x%llX magic %c%c%c%c bin %u distance %u\n", what,
              (unsigned long long)((uintptr_t)p - base), (char)(magic >> 24), (char)(magic >> 16),
              (char)(magic >> 8), (char)magic, be32_at(p, -8), be32_at(p, -4));
}

/* The step 7 is odd, so the byte values repeat only after 256 bytes, and a copy displaced by a few
   bytes does not match. */
static void fill(uint8_t *p, uint32_t n, uint8_t seed) {
    for (uint32_t i = 0; i < n; ++i) p[i] = (uint8_t)(seed + i * 7);
}

/* Returns the number of wrong bytes, 0 when all match. The seed must be the one given to fill, and
   n may be smaller to check only a kept prefix. */
static uint32_t check(const uint8_t *p, uint32_t n, uint8_t seed) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < n; ++i) bad += p[i] != (uint8_t)(seed + i * 7);
    return bad;
}

int main(void) {
    /* This block stays allocated to the end, as its address is the reference point for the printed
       offsets. */
    uint8_t *first = _sys_malloc(1);
    uintptr_t base = (uintptr_t)first;
    vx_printf("malloc(1) lies in the pool window: %s\n",
              base >= 0x50000000u && base < 0x58000000u ? "yes" : "no");
    show_block("malloc(1)", first, base);
    void *b = _sys_malloc(100);
    show_block("malloc(100)", b, base);
    void *c = _sys_memalign(128, 100);
    show_block("memalign(128, 100)", c, base);
    /* For a power of two, the low bits selected by alignment - 1 are all zero exactly when the
       address is a multiple of it. */
    vx_printf("  aligned to 128: %s\n", ((uintptr_t)c & 127) == 0 ? "yes" : "no");
    void *d = _sys_memalign(4096, 16);
    show_block("memalign(4096, 16)", d, base);
    vx_printf("  aligned to 4096: %s\n", ((uintptr_t)d & 4095) == 0 ? "yes" : "no");
    void *e = _sys_malloc(0);
    show_block("malloc(0)", e, base);

    /* a freed block is the next one of its bin */
    vx_printf("free(malloc(100)): %d\n", _sys_free(b));
    /* 120 bytes fall in the same bin as the 100 just freed, so b should come back. The old pointer
       is kept only for this comparison. */
    void *b2 = _sys_malloc(120);
    vx_printf("malloc(120) of the same bin reuses it: %s\n", b2 == b ? "yes" : "no");
    void *other_bin = _sys_malloc(90);
    vx_printf("malloc(90) of a smaller bin does not: %s\n", other_bin != b ? "yes" : "no");
    _sys_free(other_bin);
    /* The first answer is stored in its own statement, because C does not fix the order in which
       the arguments of one call are evaluated. */
    int32_t f1 = _sys_free(b2);
    vx_printf("free it twice: %d %d\n", f1, _sys_free(b2));
    /* Two allocations are needed: had the second free queued the block again, b3 and b4 would both
       be b. */
    void *b3 = _sys_malloc(100);
    void *b4 = _sys_malloc(100);
    vx_printf("after the double free one block comes back once: %s %s\n",
              b3 == b ? "yes" : "no", b4 != b ? "yes" : "no");
    /* A static array has a valid address that never came from the heap, so freeing it must be
       refused. */
    static uint32_t outside[8];
    int32_t f2 = _sys_free(outside);
    int32_t f3 = _sys_free(NULL);
    /* Twelve bytes before this address lies b4's own distance word and not a magic, so the free
       has no header to accept. Printing b4 afterwards shows that its header survived. */
    int32_t f4 = _sys_free((char *)b4 + 8);
    vx_printf("free outside the pool %d, free 0 %d, free of a pool address without a header %d\n",
              f2, f3, f4);
    show_block("  the block is intact", b4, base);

    /* realloc */
    uint8_t *r = _sys_malloc(40);
    fill(r, 40, 3);
    /* Only the first 40 bytes were ever written, so only those are checked after the growth. */
    uint8_t *r2 = _sys_realloc(r, 1000);
    show_block("realloc(40-byte block, 1000)", r2, base);
    vx_printf("  moved: %s, first 40 bytes kept: %s\n", r2 != r ? "yes" : "no",
              check(r2, 40, 3) == 0 ? "yes" : "no");
    /* A different seed makes sure that bytes left from the first fill cannot pass the check after
       shrinking. */
    fill(r2, 1000, 9);
    uint8_t *r3 = _sys_realloc(r2, 200);
    show_block("realloc(to 200)", r3, base);
    vx_printf("  first 200 bytes kept: %s\n", check(r3, 200, 9) == 0 ? "yes" : "no");
    uint8_t *r4 = _sys_realloc(NULL, 64);
    show_block("realloc(0, 64)", r4, base);
    /* Size 0 acts as a free. r4 is compared below, not read, to see whether the next request of
       that size receives the same block. */
    void *r5 = _sys_realloc(r4, 0);
    vx_printf("realloc(p, 0): %s\n", r5 == NULL ? "0" : "not 0");
    void *r6 = _sys_malloc(64);
    vx_printf("  p was freed: the next malloc(64) takes it: %s\n", r6 == r4 ? "yes" : "no");
    for (uint32_t k = 0; k < 4; ++k) {
        /* The sizes are 16, 128, 1024 and 8192, growing to 67, 515, 4099 and 32771, so the copy is
           tested over widely different lengths. */
        uint32_t n = 16u << (k * 3);
        uint8_t *g = _sys_malloc(n);
        fill(g, n, (uint8_t)k);
        uint8_t *h = _sys_realloc(g, n * 4 + 3);
        vx_printf("grow %u -> %u: contents kept %s\n", n, n * 4 + 3,
                  check(h, n, (uint8_t)k) == 0 ? "yes" : "no");
        _sys_free(h);
    }

    /* heap records */
    uint32_t id1 = 0, id2 = 0;
    int32_t rc = sys_heap_create_heap(&id1, 0, 0x10000);
    vx_printf("create_heap: %08X id %u\n", (uint32_t)rc, id1);
    rc = sys_heap_create_heap(&id2, 0, 0x20000);
    vx_printf("create_heap: %08X id %u\n", (uint32_t)rc, id2);
    /* Without a place to store the id the call has to answer with an error code. */
    rc = sys_heap_create_heap(NULL, 0, 16);
    vx_printf("create_heap with no id address: %08X\n", (uint32_t)rc);
    void *hm = sys_heap_malloc(id1, 24);
    show_block("heap_malloc(24)", hm, base);
    void *ha = sys_heap_memalign(id2, 256, 24);
    show_block("heap_memalign(256, 24)", ha, base);
    vx_printf("  aligned to 256: %s\n", ((uintptr_t)ha & 255) == 0 ? "yes" : "no");
    /* Stored first so that the two frees run in a fixed order, each with the heap its block came
       from. */
    int32_t f5 = sys_heap_free(id1, hm);
    vx_printf("heap_free %d %d\n", f5, sys_heap_free(id2, ha));
    /* Two calls in a row show how the ids of this variant advance. */
    uint32_t ret_id = sys_heap_create_heap_ret();
    uint32_t ret_next = sys_heap_create_heap_ret();
    vx_printf("create_heap_ret id 0x%X, next 0x%X\n", ret_id, ret_next);
    rc = sys_heap_destroy_heap(id1);
    vx_printf("destroy_heap %u: %08X\n", id1, (uint32_t)rc);
    /* The record is gone after the first destroy, so the same id should now give an error. */
    rc = sys_heap_destroy_heap(id1);
    vx_printf("destroy_heap %u again: %08X\n", id1, (uint32_t)rc);
    rc = sys_heap_destroy_heap(ret_id);
    vx_printf("destroy_heap of a create_heap_ret id: %08X\n", (uint32_t)rc);
    rc = sys_heap_destroy_heap(id2);
    vx_printf("destroy_heap %u: %08X\n", id2, (uint32_t)rc);

    _sys_free(first);
    _sys_free(c);
    _sys_free(d);
    _sys_free(e);
    return 0;
}
