/* Helpers the cellSpurs guest programs share: a result line, joinable PPU threads, big-endian
 * reads of record bytes. Guest only; include after vx_sdk.h and vx_lv2.h. */
#ifndef SPURS_GUEST_H
#define SPURS_GUEST_H

static void show(const char *what, int32_t rc) { vx_printf("%s: %08X\n", what, (uint32_t)rc); }

static uint64_t start_at(vx_addr entry, uint64_t arg) {
    uint64_t id = 0;
    int32_t rc = sys_ppu_thread_create(&id, entry, arg, 1000, 0x10000, VX_THREAD_JOINABLE, "spurs-test");
    if (rc != 0) show("thread create", rc);
    return id;
}
#define start(fn, arg) start_at(VX_DESC(fn), (arg))

static uint32_t join(uint64_t id) {
    uint64_t status = 0;
    sys_ppu_thread_join(id, &status);
    return (uint32_t)status;
}

static inline uint16_t be16_at(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

static inline uint32_t be32_at(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

#endif
