/* cellGcmSys for guest programs: the records the library reads and writes, its functions as imports
 * (defined once in src/vx_gcm_imports.c, which such a program lists among its sources), and a writer
 * of command words on the game's context {begin, end, current, callback}, which calls the context's
 * callback when the words would pass end and moves PUT through the control register, as the game's
 * own inline writers do. Guest only. */
#ifndef VX_GCM_H
#define VX_GCM_H

#if defined(VX_NATIVE)
#error "vx_gcm.h is for guest programs only"
#endif

#include "vx_types.h"
#include "vx_rsx.h"

#define VX_GCM_ERROR_INVALID_VALUE 0x80210703u
#define VX_GCM_ERROR_FAILURE 0x802107FFu
#define VX_GCM_LOCATION_LOCAL 0u
#define VX_GCM_LOCATION_MAIN 1u
#define VX_GCM_CONTEXT_MAIN 0xFEED0001u
#define VX_GCM_CONTEXT_LOCAL 0xFEED0000u

/* The command-buffer context (big-endian guest words). */
typedef struct vx_gcm_context {
    vx_addr begin;
    vx_addr end;
    vx_addr current;
    vx_addr callback; /* an 8-byte console descriptor {code, TOC} */
} vx_gcm_context;

/* The control register: PUT, GET, REF. */
typedef struct vx_gcm_control {
    volatile uint32_t put;
    volatile uint32_t get;
    volatile uint32_t ref;
} vx_gcm_control;

typedef struct vx_gcm_config {
    vx_addr local_address;
    vx_addr io_address;
    uint32_t local_size;
    uint32_t io_size;
    uint32_t memory_frequency;
    uint32_t core_frequency;
} vx_gcm_config;

typedef struct vx_gcm_display_info {
    uint32_t offset, pitch, width, height;
} vx_gcm_display_info;

/* The imports. */
int32_t _cellGcmInitBody(vx_addr current_context_var, uint32_t cmd_size, uint32_t io_size, vx_addr io_address);
int32_t cellGcmGetConfiguration(vx_addr config);
vx_addr cellGcmGetControlRegister(void);
int32_t cellGcmAddressToOffset(vx_addr address, vx_addr offset_out);
int32_t cellGcmMapMainMemory(vx_addr address, uint32_t size, vx_addr offset_out);
int32_t cellGcmIoOffsetToAddress(uint32_t offset, vx_addr address_out);
vx_addr cellGcmGetLabelAddress(uint32_t index);
int32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
vx_addr cellGcmGetDisplayInfo(uint32_t id);
int32_t cellGcmSetFlipCommand(uint32_t id);
int32_t _cellGcmSetFlipCommand(vx_addr context, uint32_t id);
uint32_t cellGcmGetFlipStatus(void);
int32_t cellGcmResetFlipStatus(void);
int32_t cellGcmSetWaitFlip(vx_addr context);
uint32_t cellGcmGetCurrentDisplayBufferId(void);
int32_t cellGcmSetFlipHandler(vx_addr descriptor);
int32_t cellGcmSetVBlankHandler(vx_addr descriptor);
int32_t cellGcmSetUserHandler(vx_addr descriptor);
uint64_t cellGcmGetLastFlipTime(void);
uint32_t cellGcmGetReport(uint32_t type, uint32_t index);
vx_addr cellGcmGetReportDataAddress(uint32_t index);
uint64_t cellGcmGetTimeStamp(uint32_t index);
int32_t cellGcmSetTile(uint32_t index, uint32_t location, uint32_t offset, uint32_t size, uint32_t pitch,
                       uint32_t compression, uint32_t base, uint32_t bank);
vx_addr cellGcmGetTileInfo(uint32_t index);
int32_t cellGcmSetZcull(uint32_t index, uint32_t offset, uint32_t width, uint32_t height, uint32_t cull_start,
                        uint32_t z_format, uint32_t aa_format, uint32_t direction, uint32_t format,
                        uint32_t stencil_func, uint32_t stencil_ref, uint32_t stencil_mask);
vx_addr cellGcmGetZcullInfo(uint32_t index);
uint32_t cellGcmGetTiledPitchSize(uint32_t size);

/* ---- The writer ------------------------------------------------------------------------------- */

typedef struct vx_gcm_writer {
    vx_gcm_context *ctx;
    vx_gcm_control *control;
    uint32_t io_of_begin; /* the IO offset of ctx->begin */
} vx_gcm_writer;

/* Calls the context's callback descriptor as the game's writers do (ELFv1 calls go through a
 * 24-byte entry {code, TOC, env}; the console descriptor holds two 32-bit words). The entry is
 * built in memory the compiler must keep (it does not see the call read it). One writer thread. */
static inline int32_t vx_gcm_call_callback(vx_gcm_context *ctx, uint32_t words) {
    static uint64_t opd[3];
    const volatile uint32_t *desc = (const volatile uint32_t *)(uintptr_t)ctx->callback;
    opd[0] = desc[0];
    opd[1] = desc[1];
    opd[2] = 0;
    __asm__ volatile("" : : "r"(opd) : "memory");
    int32_t (*fn)(vx_gcm_context *, uint32_t) = (int32_t(*)(vx_gcm_context *, uint32_t))(void *)opd;
    return fn(ctx, words);
}

/* Room for `words` words and the jump back that a wrap writes after them: the callback runs when
 * they would pass end. */
static inline void vx_gcm_reserve(vx_gcm_writer *w, uint32_t words) {
    if (w->ctx->current + 4u * (words + 1u) > w->ctx->end) vx_gcm_call_callback(w->ctx, words);
}

static inline void vx_gcm_word(vx_gcm_writer *w, uint32_t word) {
    *(volatile uint32_t *)(uintptr_t)w->ctx->current = word;
    w->ctx->current += 4;
}

/* A method header with its data words (increment), reserved as one block. */
static inline void vx_gcm_method(vx_gcm_writer *w, uint32_t subch, uint32_t method, const uint32_t *data,
                                 uint32_t count) {
    vx_gcm_reserve(w, count + 1);
    vx_gcm_word(w, VX_RSX_METHOD(method, count, subch));
    for (uint32_t i = 0; i < count; i++) vx_gcm_word(w, data[i]);
}

static inline void vx_gcm_method_ni(vx_gcm_writer *w, uint32_t subch, uint32_t method, const uint32_t *data,
                                    uint32_t count) {
    vx_gcm_reserve(w, count + 1);
    vx_gcm_word(w, VX_RSX_METHOD_NI(method, count, subch));
    for (uint32_t i = 0; i < count; i++) vx_gcm_word(w, data[i]);
}

static inline void vx_gcm_method1(vx_gcm_writer *w, uint32_t method, uint32_t value) {
    vx_gcm_method(w, 0, method, &value, 1);
}

static inline void vx_gcm_jump(vx_gcm_writer *w, uint32_t io) {
    vx_gcm_reserve(w, 1);
    vx_gcm_word(w, VX_RSX_JUMP(io));
}

static inline void vx_gcm_call(vx_gcm_writer *w, uint32_t io) {
    vx_gcm_reserve(w, 1);
    vx_gcm_word(w, VX_RSX_CALL(io));
}

static inline void vx_gcm_return(vx_gcm_writer *w) {
    vx_gcm_reserve(w, 1);
    vx_gcm_word(w, VX_RSX_RETURN);
}

static inline void vx_gcm_set_reference(vx_gcm_writer *w, uint32_t value) {
    vx_gcm_method1(w, VX_RSX_SET_REFERENCE, value);
}

/* The FIFO semaphores on a label: offset, then acquire or release. */
static inline void vx_gcm_semaphore_acquire(vx_gcm_writer *w, uint32_t label, uint32_t value) {
    vx_gcm_method1(w, VX_RSX_SEMAPHORE_OFFSET, label << 4);
    vx_gcm_method1(w, VX_RSX_SEMAPHORE_ACQUIRE, value);
}

static inline void vx_gcm_semaphore_release(vx_gcm_writer *w, uint32_t label, uint32_t value) {
    vx_gcm_method1(w, VX_RSX_SEMAPHORE_OFFSET, label << 4);
    vx_gcm_method1(w, VX_RSX_SEMAPHORE_RELEASE, value);
}

/* The back end's release (the RSX stores it with bytes 0 and 2 exchanged). */
static inline void vx_gcm_backend_release(vx_gcm_writer *w, uint32_t label, uint32_t value) {
    vx_gcm_method1(w, VX_RSX_BACKEND_SEMAPHORE_OFFSET, label << 4);
    vx_gcm_method1(w, VX_RSX_BACKEND_WRITE_SEMAPHORE_RELEASE, value);
}

/* PUT := current's IO offset, after every word is visible. */
static inline void vx_gcm_flush(vx_gcm_writer *w) {
    __asm__ volatile("sync" ::: "memory");
    w->control->put = w->ctx->current - w->ctx->begin + w->io_of_begin;
}

/* The system context through _cellGcmInitBody; 0 when it could not be built. */
static inline int32_t vx_gcm_open(vx_gcm_writer *w, vx_addr *current_context_var, uint32_t cmd_size,
                                  uint32_t io_size, vx_addr io_address) {
    int32_t rc = _cellGcmInitBody(VX_ADDR(current_context_var), cmd_size, io_size, io_address);
    if (rc != 0) return rc;
    w->ctx = (vx_gcm_context *)(uintptr_t)*current_context_var;
    w->control = (vx_gcm_control *)(uintptr_t)cellGcmGetControlRegister();
    uint32_t off = 0;
    rc = cellGcmAddressToOffset(w->ctx->begin, VX_ADDR(&off));
    w->io_of_begin = off;
    return rc;
}

/* Spins (yielding through a firmware call, which also runs pending handlers) until REF holds value. */
static inline void vx_gcm_wait_ref(vx_gcm_writer *w, uint32_t value) {
    while (w->control->ref != value) cellGcmGetFlipStatus();
}

#endif
