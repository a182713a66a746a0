/* SPU threads and raw SPUs for guest programs that test them: the LV2 SPU system calls as typed
 * wrappers, the records they read and write, the raw-SPU problem-state windows, and the firmware
 * functions of the SPU image family as imports (defined once in src/vx_spu_imports.c, which such a
 * program lists among its sources). Guest only, like vx_lv2.h.
 *
 * SPU images come from tools/spu-asm: vextor_guest_program(... SPU_ELFS img.s ...) builds each into
 * a C array `vx_spu_<img>_elf` (128-aligned, `vx_spu_<img>_elf_size` bytes) and puts `<img>.elf`
 * beside the EBOOT; SPU_IMAGES <library> links the images' lifted pieces into the runner. */
#ifndef VX_SPU_H
#define VX_SPU_H

#include "vx_lv2.h"

/* ---- Records (big-endian, as the kernel reads them) -------------------------------------------- */

/* An SPU image: the kernel's record of an imported ELF. */
typedef struct vx_spu_image {
    uint32_t type;
    uint32_t entry;
    vx_addr segs; /* the segment table, 24 bytes a segment */
    uint32_t nsegs;
} __attribute__((aligned(16))) vx_spu_image;

typedef struct vx_spu_segment {
    uint32_t type; /* 1 copy, 2 fill */
    uint32_t ls;
    uint32_t size;
    uint32_t pad;
    uint32_t src_hi;
    uint32_t src;
} vx_spu_segment;

typedef struct vx_spu_group_attr {
    uint32_t name_size;
    vx_addr name;
    uint32_t type;
} vx_spu_group_attr;

/* The four 64-bit argument words of an SPU thread. */
typedef struct vx_spu_args {
    uint64_t arg[4];
} __attribute__((aligned(16))) vx_spu_args;

/* An argument value whose word 0 is v whichever way the runtime splits it into register words (the
 * lifted runner puts the high half in word 0, job contexts the low half). */
#define VX_SPU_ARG(v) ((uint64_t)(uint32_t)(v) << 32 | (uint32_t)(v))

/* Join causes. */
#define VX_SPU_JOIN_ALL_EXITED 2u
#define VX_SPU_JOIN_GROUP_EXIT 1u
#define VX_SPU_JOIN_TERMINATED 4u

/* An SPU event's source, and the code every requested port taken answers. */
#define VX_SPU_EVENT_SOURCE 0xFFFFFFFF53505501ull
#define VX_SPU_ENOTCONN 0x80010016u
#define VX_SPU_EALLPORTS 0x80010015u

/* Event queue types. */
#define VX_QUEUE_PPU 1u
#define VX_QUEUE_SPU 2u

/* ---- SPU thread groups and threads (156..194, 251) --------------------------------------------- */

static inline uint32_t vx_spu_image_open(vx_spu_image *img, const char *path) {
    return VX_RC(VX_SC2(156, VX_PTR(img), VX_PTR(path)));
}
static inline uint32_t vx_spu_image_import(vx_spu_image *img, const void *elf, uint32_t type) {
    return VX_RC(VX_SC3(157, VX_PTR(img), VX_PTR(elf), type));
}
static inline uint32_t sys_spu_initialize(uint32_t spus, uint32_t raw_spus) {
    return VX_RC(VX_SC2(169, spus, raw_spus));
}
static inline uint32_t sys_spu_thread_group_create(uint32_t *id, uint32_t threads, int32_t prio,
                                                   const vx_spu_group_attr *attr) {
    return VX_RC(VX_SC4(170, VX_PTR(id), threads, (int64_t)prio, VX_PTR(attr)));
}
static inline uint32_t sys_spu_thread_group_destroy(uint32_t id) {
    return VX_RC(VX_SC1(171, id));
}
static inline uint32_t sys_spu_thread_initialize(uint32_t *tid, uint32_t group, uint32_t index,
                                                 const vx_spu_image *img, const vx_spu_args *args) {
    return VX_RC(vx_sc(172, VX_PTR(tid), group, index, VX_PTR(img), 0, VX_PTR(args), 0, 0));
}
static inline uint32_t sys_spu_thread_group_start(uint32_t id) {
    return VX_RC(VX_SC1(173, id));
}
static inline uint32_t sys_spu_thread_group_terminate(uint32_t id, int32_t status) {
    return VX_RC(VX_SC2(177, id, (int64_t)status));
}
static inline uint32_t sys_spu_thread_group_join(uint32_t id, uint32_t *cause, int32_t *status) {
    return VX_RC(VX_SC3(178, id, VX_PTR(cause), VX_PTR(status)));
}
static inline uint32_t sys_spu_thread_get_exit_status(uint32_t tid, int32_t *status) {
    return VX_RC(VX_SC2(165, tid, VX_PTR(status)));
}
static inline uint32_t sys_spu_thread_set_argument(uint32_t tid, const vx_spu_args *args) {
    return VX_RC(VX_SC2(166, tid, VX_PTR(args)));
}
static inline uint32_t sys_spu_thread_set_spu_cfg(uint32_t tid, uint64_t value) {
    return VX_RC(VX_SC2(187, tid, value));
}
/* The value comes back in r4. */
static inline uint32_t sys_spu_thread_get_spu_cfg(uint32_t tid, uint64_t *value) {
    register uint64_t r11 __asm__("r11") = 188;
    register uint64_t r3 __asm__("r3") = tid;
    register uint64_t r4 __asm__("r4") = 0;
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r11)
                     :
                     : "r0", "r5", "r6", "r7", "r8", "r9", "r10", "r12", "cr0", "ctr", "xer", "memory");
    *value = r4;
    return VX_RC(r3);
}
static inline uint32_t sys_spu_thread_write_ls(uint32_t tid, uint32_t ls, uint64_t value, uint32_t size) {
    return VX_RC(VX_SC4(181, tid, ls, value, size));
}
static inline uint32_t sys_spu_thread_read_ls(uint32_t tid, uint32_t ls, uint64_t *value, uint32_t size) {
    return VX_RC(VX_SC4(182, tid, ls, VX_PTR(value), size));
}
static inline uint32_t sys_spu_thread_write_snr(uint32_t tid, uint32_t number, uint32_t value) {
    return VX_RC(VX_SC3(184, tid, number, value));
}
static inline uint32_t sys_spu_thread_group_connect_event(uint32_t group, uint32_t queue) {
    return VX_RC(VX_SC2(185, group, queue));
}
static inline uint32_t sys_spu_thread_group_disconnect_event(uint32_t group) {
    return VX_RC(VX_SC1(186, group));
}
static inline uint32_t sys_spu_thread_write_spu_mb(uint32_t tid, uint32_t value) {
    return VX_RC(VX_SC2(190, tid, value));
}
static inline uint32_t sys_spu_thread_connect_event(uint32_t tid, uint32_t queue, uint32_t type, uint32_t port) {
    return VX_RC(VX_SC4(191, tid, queue, type, port));
}
static inline uint32_t sys_spu_thread_bind_queue(uint32_t tid, uint32_t queue, uint32_t key) {
    return VX_RC(VX_SC3(193, tid, queue, key));
}
static inline uint32_t sys_spu_thread_unbind_queue(uint32_t tid, uint32_t key) {
    return VX_RC(VX_SC2(194, tid, key));
}
static inline uint32_t sys_spu_thread_group_connect_event_all_threads(uint32_t group, uint32_t queue,
                                                                      uint64_t ports, uint8_t *port) {
    return VX_RC(VX_SC4(251, group, queue, ports, VX_PTR(port)));
}

/* ---- Raw SPUs and interrupt tags (84, 89, 150..163) -------------------------------------------- */

static inline uint32_t sys_raw_spu_create(uint32_t *id) {
    return VX_RC(VX_SC1(160, VX_PTR(id)));
}
static inline uint32_t sys_raw_spu_destroy(uint32_t id) {
    return VX_RC(VX_SC1(161, id));
}
static inline uint32_t sys_raw_spu_create_interrupt_tag(uint32_t id, uint32_t cls, uint32_t *tag) {
    return VX_RC(VX_SC4(150, id, cls, 0, VX_PTR(tag)));
}
static inline uint32_t sys_raw_spu_set_int_mask(uint32_t id, uint32_t cls, uint64_t mask) {
    return VX_RC(VX_SC3(151, id, cls, mask));
}
static inline uint32_t sys_raw_spu_get_int_mask(uint32_t id, uint32_t cls, uint64_t *mask) {
    return VX_RC(VX_SC3(152, id, cls, VX_PTR(mask)));
}
static inline uint32_t sys_raw_spu_set_int_stat(uint32_t id, uint32_t cls, uint64_t clear) {
    return VX_RC(VX_SC3(153, id, cls, clear));
}
static inline uint32_t sys_raw_spu_get_int_stat(uint32_t id, uint32_t cls, uint64_t *stat) {
    return VX_RC(VX_SC3(154, id, cls, VX_PTR(stat)));
}
static inline uint32_t sys_raw_spu_read_puint_mb(uint32_t id, uint32_t *value) {
    return VX_RC(VX_SC2(163, id, VX_PTR(value)));
}
static inline uint32_t sys_interrupt_thread_establish(uint64_t *handle, uint32_t tag, uint64_t thread) {
    return VX_RC(VX_SC3(84, VX_PTR(handle), tag, thread));
}
static inline uint32_t sys_interrupt_thread_disestablish(uint64_t handle, uint64_t *out) {
    return VX_RC(VX_SC2(89, handle, VX_PTR(out)));
}

/* The problem-state window of raw SPU n: local store at +0, registers from +0x40000. Registers are
 * 32-bit words, read and written one access each. */
#define VX_RAW_SPU_WINDOW(n) (0xE0000000u + (uint32_t)(n) * 0x100000u)
#define VX_RAW_MFC_LSA 0x43004u
#define VX_RAW_MFC_EAH 0x43008u
#define VX_RAW_MFC_EAL 0x4300Cu
#define VX_RAW_MFC_SIZE_TAG 0x43010u
#define VX_RAW_MFC_CMD 0x43014u
#define VX_RAW_MFC_QSTATUS 0x43104u
#define VX_RAW_PRXY_QUERY_MASK 0x4321Cu
#define VX_RAW_PRXY_TAG_STATUS 0x4322Cu
#define VX_RAW_OUT_MBOX 0x44004u
#define VX_RAW_IN_MBOX 0x4400Cu
#define VX_RAW_MBOX_STAT 0x44014u
#define VX_RAW_RUN_CNTL 0x4401Cu
#define VX_RAW_STATUS 0x44024u
#define VX_RAW_NPC 0x44034u
#define VX_RAW_SIG1 0x5400Cu
#define VX_RAW_SIG2 0x5C00Cu

static inline uint32_t vx_raw_spu_read(uint32_t n, uint32_t reg) {
    return *(volatile uint32_t *)(uintptr_t)(VX_RAW_SPU_WINDOW(n) + reg);
}
static inline void vx_raw_spu_write(uint32_t n, uint32_t reg, uint32_t value) {
    *(volatile uint32_t *)(uintptr_t)(VX_RAW_SPU_WINDOW(n) + reg) = value;
}

/* ---- Firmware functions (imports, defined in src/vx_spu_imports.c) ----------------------------- */

/* sysPrxForUser's image import (the kernel's own is vx_spu_image_import above). */
int32_t sys_spu_image_import(vx_spu_image *img, vx_addr src, uint32_t type);
int32_t sys_spu_image_close(vx_spu_image *img);
int32_t sys_raw_spu_image_load(uint32_t id, const vx_spu_image *img);
#define _sys_spu_image_import sys_spu_image_import

#endif
