// cellImeJp's text buffers.
#include "libs/cellImeJp/cell_ime_jp.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// Keeps four text buffers in one static table, guarded by a single mutex that every handler takes
// before touching a slot. Open claims the first free slot and hands its index out as the handle;
// the other calls turn that handle back into a slot through slot() and fail when it is out of
// range or not open. AddChar and Backspace work at the end of the text, and GetString copies it
// out without consuming it.
constexpr uint32_t SLOTS = 4;
// One less than the array size, so AddChar writes index 254 at most and the last element stays
// zero.
constexpr uint32_t CHARS = 255;

struct ImeJpSlot {
    uint32_t open;
    uint32_t input_mode;
    uint16_t characters[256];
    // Characters in use; the elements from this index on are kept at zero.
    uint32_t count;
};

struct ImeJpState {
    std::mutex lock;
    ImeJpSlot slots[SLOTS] = {};
};

ImeJpState s_ime;

// Lock held: the open slot of a handle, or null.
ImeJpSlot *slot(uint32_t handle) {
    // The range test must come first, because the handle comes from the guest and would otherwise
    // index past the table.
    if (handle >= SLOTS || s_ime.slots[handle].open == 0) return nullptr;
    return &s_ime.slots[handle];
}

}  // namespace

uint64_t cellImeJpOpen_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t mode_addr = hle_lo32(r3);
    uint32_t handle_addr = hle_lo32(r4);
    std::printf("[cellImeJp] Open()\n");
    // The mode address is optional and zero skips its check. Checking before the loop means a bad
    // address never claims a slot.
    if (!vm_record_ok(handle_addr, 4) || (mode_addr != 0 && !vm_record_ok(mode_addr, 4))) return CELL_IMEJP_ERROR_PARAM;
    std::lock_guard<std::mutex> hold(s_ime.lock);
    for (uint32_t i = 0; i < SLOTS; i++) {
        ImeJpSlot &s = s_ime.slots[i];
        if (s.open != 0) continue;
        // Close only drops the open flag, so the previous owner's text and count are wiped here.
        s = ImeJpSlot{};
        s.open = 1;
        s.input_mode = mode_addr != 0 ? vm_peek32(mode_addr) : 0;
        guest_store32(handle_addr, i);
        return 0;
    }
    return CELL_IMEJP_ERROR_FULL;
}

uint64_t cellImeJpClose_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t handle = hle_lo32(r3);
    std::printf("[cellImeJp] Close(%u)\n", handle);
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(handle);
    if (s == nullptr) return CELL_IMEJP_ERROR_PARAM;
    // The index is free for reuse at once: with 0, 2 and 3 still open, closing 1 makes the next
    // Open return 1.
    s->open = 0;
    return 0;
}

uint64_t cellImeJpReset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr) return CELL_IMEJP_ERROR_PARAM;
    // The input mode and the open flag survive a reset.
    std::fill(std::begin(s->characters), std::end(s->characters), 0);
    s->count = 0;
    return 0;
}

uint64_t cellImeJpSetInputMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr) return CELL_IMEJP_ERROR_PARAM;
    s->input_mode = hle_lo32(r4);
    return 0;
}

uint64_t cellImeJpGetInputMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t out = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr || !vm_record_ok(out, 4)) return CELL_IMEJP_ERROR_PARAM;
    guest_store32(out, s->input_mode);
    return 0;
}

uint64_t cellImeJpAddChar_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr) return CELL_IMEJP_ERROR_PARAM;
    if (s->count >= CHARS) return CELL_IMEJP_ERROR_FULL;
    s->characters[s->count++] = static_cast<uint16_t>(r4);
    return 0;
}

uint64_t cellImeJpBackspace_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr) return CELL_IMEJP_ERROR_PARAM;
    // An empty buffer is left alone and still succeeds; without the test count would wrap below
    // zero.
    if (s->count > 0) s->characters[--s->count] = 0;
    return 0;
}

// Only validates the handle; the text stays, so a later GetString still returns it.
uint64_t cellImeJpConfirm_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_ime.lock);
    return slot(hle_lo32(r3)) == nullptr ? CELL_IMEJP_ERROR_PARAM : 0;
}

uint64_t cellImeJpGetString_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    uint32_t buffer = hle_lo32(r4);
    uint32_t length = hle_lo32(r5);
    std::lock_guard<std::mutex> hold(s_ime.lock);
    ImeJpSlot *s = slot(hle_lo32(r3));
    if (s == nullptr || !vm_record_ok(length, 4) || buffer < 0x1000) return CELL_IMEJP_ERROR_PARAM;
    // The length word holds the capacity in characters on entry and the number copied on return.
    // With 10 characters stored and a capacity of 4, four are copied, 4 is written back and no
    // terminator is added.
    uint32_t n = std::min(s->count, vm_peek32(length));
    // The whole string must fit guest memory before anything is written.
    if (n != 0 && !vm_record_ok(buffer, 2ull * n)) return CELL_IMEJP_ERROR_PARAM;
    for (uint32_t i = 0; i < n; i++) guest_store16(buffer + 2 * i, s->characters[i]);
    guest_store32(length, n);
    return 0;
}
