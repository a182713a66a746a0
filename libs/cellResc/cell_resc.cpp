// The library's state is plain words written by guest threads; flips go through the flip core's
// own locking.
#include "libs/cellResc/cell_resc.h"

#include "libs/gcm/gcm_hle.h"

#include "libs/gcm/gcm_flip.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

#define RESC_MAIN_ARGS uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t

// Each field is atomic by itself, so single reads never tear, but nothing ties several fields
// together. The display mode starts at 4 and Init leaves it alone.
struct RescState {
    std::atomic<uint32_t> initialised;
    std::atomic<uint32_t> display_mode{4};
    std::atomic<uint32_t> flip_handler;
    std::atomic<uint32_t> vblank_handler;
    std::atomic<uint32_t> cursor;
    std::atomic<uint32_t> flip_status;
    std::atomic<uint64_t> flip_counter;
    std::atomic<uint32_t> convert_logs;
};
RescState s_resc;

// Sign-extends the 32-bit code to fill the 64-bit return register: 0x80210301 becomes
// 0xFFFFFFFF80210301.
uint64_t code(uint32_t c) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c)));
}

// The acquire load pairs with the release store in Init, so a thread that sees the flag set also
// sees the cleared fields.
bool initialised() {
    return s_resc.initialised.load(std::memory_order_acquire) != 0;
}

bool writable(uint32_t a, uint64_t len) {
    return a != 0 && vm_range_ok(a, len);
}

// The hook is copied once so that the test and the call use the same pointer. A zero descriptor or
// an absent hook makes this a no-op; otherwise the handler gets 1 as its first argument.
void call_handler(uint32_t descriptor) {
    GuestCallHook hook = guest_call_hook;
    if (descriptor != 0 && hook != nullptr) hook(descriptor, 1, 0, 0, 0, 0, 0, 0, 0);
}

// Reinterprets the register's bits as a double through memcpy; a cast would convert the integer's
// value instead.
double fpr_value(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

}  // namespace

// The fields are loaded one after another, so a view taken while guest threads run can mix values
// from different moments.
RescView cellResc_view() {
    return RescView{s_resc.initialised.load(), s_resc.display_mode.load(), s_resc.flip_handler.load(),
                    s_resc.vblank_handler.load(), s_resc.cursor.load(), s_resc.flip_status.load(),
                    s_resc.flip_counter.load()};
}

uint64_t cellRescInit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::puts("[cellResc] Init()");
    // A repeated Init is refused before its argument is looked at, and leaves handlers and
    // counters as they were.
    if (initialised()) return code(RESC_ERROR_REINITIALIZED);
    if (hle_lo32(r3) == 0) return code(RESC_ERROR_BAD_ARGUMENT);
    // Handlers registered before Init are dropped here, since the setter rows accept them at any
    // time. The flag is stored last so that no thread sees the library ready with old values.
    s_resc.flip_handler.store(0);
    s_resc.vblank_handler.store(0);
    s_resc.cursor.store(0);
    s_resc.flip_status.store(0);
    s_resc.flip_counter.store(0);
    s_resc.initialised.store(1, std::memory_order_release);
    return 0;
}

uint64_t cellRescExit_hle(RESC_MAIN_ARGS) {
    std::puts("[cellResc] Exit()");
    // Only the flag drops; handlers, cursor and counters keep their values until the next Init.
    s_resc.initialised.store(0, std::memory_order_release);
    return 0;
}

uint64_t cellRescSetDisplayMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::printf("[cellResc] SetDisplayMode(0x%x)\n", hle_lo32(r3));
    if (!initialised()) return code(RESC_ERROR_NOT_INITIALIZED);
    s_resc.display_mode.store(hle_lo32(r3));
    return 0;
}

uint64_t cellRescGetDisplayMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // Works without Init, answering 4 if no mode was ever set.
    if (!writable(hle_lo32(r3), 4)) return code(RESC_ERROR_BAD_ARGUMENT);
    guest_store32(hle_lo32(r3), s_resc.display_mode.load());
    return 0;
}

uint64_t cellRescGetNumColorBuffers_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    if (!writable(hle_lo32(r5), 4)) return code(RESC_ERROR_BAD_ARGUMENT);
    uint32_t pal = hle_lo32(r4);
    // Values 2, 3 and 4 answer 6 buffers; anything else answers 2.
    guest_store32(hle_lo32(r5), pal >= 2 && pal <= 4 ? 6 : 2);
    return 0;
}

uint64_t cellRescGetBufferSize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!initialised()) return code(RESC_ERROR_NOT_INITIALIZED);
    const uint32_t outs[3] = {hle_lo32(r3), hle_lo32(r4), hle_lo32(r5)};
    const uint32_t sizes[3] = {8294400u, 0x10000u, 0x40000u};
    // All three addresses are checked before the first store, so one bad address leaves the others
    // unwritten. Zero means the caller does not want that size.
    for (uint32_t out : outs) {
        if (out != 0 && !vm_range_ok(out, 4)) return code(RESC_ERROR_BAD_ARGUMENT);
    }
    for (int i = 0; i < 3; i++) {
        if (outs[i] != 0) guest_store32(outs[i], sizes[i]);
    }
    return 0;
}

uint64_t cellRescSetBufferAddress_hle(RESC_MAIN_ARGS) {
    std::puts("[cellResc] SetBufferAddress()");
    return initialised() ? 0 : code(RESC_ERROR_NOT_INITIALIZED);
}

uint64_t cellRescSetSrc_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    int32_t index = static_cast<int32_t>(hle_lo32(r3));
    uint32_t src = hle_lo32(r4);
    std::printf("[cellResc] SetSrc(index=%d)\n", index);
    if (!initialised()) return code(RESC_ERROR_NOT_INITIALIZED);
    // Eight source slots, 0 to 7, are accepted. The 16-byte check covers the last word read below,
    // at offset 12.
    if (index < 0 || index > 7 || src == 0 || !vm_range_ok(src, 16)) return code(RESC_ERROR_BAD_ARGUMENT);
    // The source record is read just for this log line; nothing from it is kept, and later flips
    // do not depend on it.
    std::printf("[cellResc] SetSrc(%d): offset=0x%X pitch=%u %ux%u fmt=%u\n", index, vm_peek32(src + 12),
                vm_peek32(src + 4), vm_peek16(src + 8), vm_peek16(src + 10), vm_peek32(src));
    return 0;
}

uint64_t cellRescSetDsts_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellResc] SetDsts(mode=0x%x)\n", hle_lo32(r3));
    if (!initialised()) return code(RESC_ERROR_NOT_INITIALIZED);
    if (hle_lo32(r4) == 0) return code(RESC_ERROR_BAD_ARGUMENT);
    return 0;
}

uint64_t cellRescSetConvertAndFlip_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    if (!initialised()) return code(RESC_ERROR_NOT_INITIALIZED);
    uint32_t n = cellGcm_display_buffer_count();
    // With no display buffers registered the flip is skipped, which also avoids a modulo by zero;
    // the counter and the handler call below still happen.
    if (n > 0) {
        uint32_t cursor = s_resc.cursor.load();
        // The cursor is reduced again because the buffer count may have shrunk since it was
        // stored. With 3 buffers, a cursor of 5 flips buffer 2 and stores 0 as the next.
        cellGcmSetFlipCommand(cursor % n);
        s_resc.cursor.store((cursor + 1) % n);
    }
    s_resc.flip_counter.fetch_add(1);
    // Marks the flip as done, so a following GetFlipStatus does not report it a second time.
    s_resc.flip_status.store(0);
    // The first four calls are logged; Init does not reset this count.
    if (s_resc.convert_logs.fetch_add(1) < 4)
        std::printf("[cellResc] SetConvertAndFlip(src=%d) -> flip, %u display buffer(s)\n",
                    static_cast<int32_t>(hle_lo32(r3)), n);
    // Runs on the calling thread before this row returns, so the handler sees the updated counter
    // and status.
    call_handler(s_resc.flip_handler.load());
    return 0;
}

uint64_t cellRescSetFlipHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // Needs no Init. Storing zero removes the handler, as call_handler skips a zero descriptor.
    s_resc.flip_handler.store(hle_lo32(r3));
    std::printf("[cellResc] SetFlipHandler(opd=0x%08X)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellRescSetVBlankHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    s_resc.vblank_handler.store(hle_lo32(r3));
    std::printf("[cellResc] SetVBlankHandler(opd=0x%08X)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellRescResetFlipStatus_hle(RESC_MAIN_ARGS) {
    // Arms the status: the next GetFlipStatus finds 1 and completes a flip.
    s_resc.flip_status.store(1);
    return 0;
}

uint64_t cellRescGetFlipStatus_hle(RESC_MAIN_ARGS) {
    uint32_t expected = 1;
    // The exchange from 1 to 0 lets just one of several polling threads take the completion and
    // call the handlers. The row answers 0 whether or not it did.
    if (s_resc.flip_status.compare_exchange_strong(expected, 0)) {
        s_resc.flip_counter.fetch_add(1);
        call_handler(s_resc.flip_handler.load());
        // The vblank handler is called from this poll and not from SetConvertAndFlip.
        call_handler(s_resc.vblank_handler.load());
    }
    return 0;
}

uint64_t cellRescGetLastFlipTime_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    if (!writable(hle_lo32(r3), 8)) return code(RESC_ERROR_BAD_ARGUMENT);
    // The stored value is the flip count, so it moves by one per flip and does not follow a clock.
    guest_store64(hle_lo32(r3), s_resc.flip_counter.load());
    return 0;
}

uint64_t cellRescCreateInterlaceTable_hle(uint64_t r3, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t table = hle_lo32(r3), length = hle_lo32(r5);
    std::printf("[cellResc] CreateInterlaceTable(len=%u, depth=%d)\n", length, static_cast<int32_t>(hle_lo32(r6)));
    if (table == 0) return code(RESC_ERROR_BAD_ARGUMENT);
    // An empty table succeeds without touching memory, as long as its address is not zero.
    if (length == 0) return 0;
    // The 64-bit product matters: a length of 0x40000000 times 4 would wrap to zero in 32 bits and
    // pass the check.
    if (!vm_range_ok(table, 4ull * length)) return code(RESC_ERROR_BAD_ARGUMENT);
    // Entries rise evenly from 0 to 1: a length of 5 gives 0, 0.25, 0.5, 0.75 and 1. The divisor
    // is held at 1 for short tables, so a single entry is 0 and not 0/0.
    float d = static_cast<float>(length >= 3 ? length - 1 : 1);
    for (uint32_t i = 0; i < length; i++) {
        float f = static_cast<float>(i) / d;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        guest_store32(table + 4 * i, bits);
    }
    return 0;
}

// The two rows with float arguments read them from f1 and f2: the override rows below shadow these
// main-table forms, which cannot see the values and only answer.
uint64_t cellRescSetPalInterpolateDropFlexRatio_hle(RESC_MAIN_ARGS) {
    return 0;
}

uint64_t cellRescAdjustAspectRatio_hle(RESC_MAIN_ARGS) {
    return initialised() ? 0 : code(RESC_ERROR_NOT_INITIALIZED);
}

void cellRescSetPalInterpolateDropFlexRatio_override(PpuContext *ctx) {
    std::printf("[cellResc] SetPalInterpolateDropFlexRatio(%.2f)\n", fpr_value(ctx->fpr[1]));
    // An override hands back its result by writing r3 in the context itself.
    ctx->gpr[3] = 0;
}

void cellRescAdjustAspectRatio_override(PpuContext *ctx) {
    std::printf("[cellResc] AdjustAspectRatio(h=%.2f, v=%.2f)\n", fpr_value(ctx->fpr[1]), fpr_value(ctx->fpr[2]));
    ctx->gpr[3] = initialised() ? 0 : code(RESC_ERROR_NOT_INITIALIZED);
}
