// cellGem with no controller.
#include "libs/cellGem/cell_gem.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Answers the guest's cellGem calls from two process-wide atomics, an initialised flag and the
// number of controllers asked for. Init sets both and End clears the flag; the other handlers,
// GetMemorySize aside, refuse to work until the flag is set. Calls that would need a controller
// check their arguments, if at all, and then return CELL_GEM_NOT_CONNECTED without writing guest
// memory.
struct GemState {
    std::atomic<uint8_t> initialised{0};
    std::atomic<uint32_t> max_connect{0};
};

GemState s_gem;

bool initialised() {
    return s_gem.initialised.load() != 0;
}

}  // namespace

uint64_t cellGemInit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t attr = hle_lo32(r3);
    std::printf("[cellGem] Init()\n");
    // Tested before the pointer, so a repeated Init reports this error even when attr is bad.
    if (initialised()) return CELL_GEM_ERROR_ALREADY_INITIALIZED;
    if (!vm_record_ok(attr, 8)) return CELL_GEM_ERROR_INVALID_PARAMETER;
    // Capped at 4: a guest asking for 7 gets 4. Stored before the flag, so a thread that sees the
    // flag set also sees this count.
    s_gem.max_connect.store(std::min(vm_peek32(attr + 4), 4u));
    s_gem.initialised.store(1);
    return 0;
}

uint64_t cellGemEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellGem] End()\n");
    // Succeeds even without an earlier Init. The count stays behind, but GetInfo cannot show it
    // until a new Init has replaced it.
    s_gem.initialised.store(0);
    return 0;
}

uint64_t cellGemGetInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t info = hle_lo32(r3);
    if (!initialised()) return CELL_GEM_ERROR_NOT_INITIALIZED;
    if (!vm_record_ok(info, 40)) return CELL_GEM_ERROR_INVALID_PARAMETER;
    guest_store32(info, s_gem.max_connect.load());
    // Clears words 1 to 9, which with the count fills the 40 bytes checked above.
    for (uint32_t i = 1; i < 10; i++) guest_store32(info + 4 * i, 0);
    return 0;
}

uint64_t cellGemGetState_hle(uint64_t, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!initialised()) return CELL_GEM_ERROR_NOT_INITIALIZED;
    // The output address is only tested for null; nothing is stored there.
    return hle_lo32(r6) == 0 ? CELL_GEM_ERROR_INVALID_PARAMETER : CELL_GEM_NOT_CONNECTED;
}

uint64_t cellGemIsTrackableHue_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return initialised() ? 1 : CELL_GEM_ERROR_NOT_INITIALIZED;
}

uint64_t cellGemGetHue_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!initialised()) return CELL_GEM_ERROR_NOT_INITIALIZED;
    return hle_lo32(r4) == 0 ? CELL_GEM_ERROR_INVALID_PARAMETER : CELL_GEM_NOT_CONNECTED;
}

uint64_t cellGemCalibrate_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return initialised() ? CELL_GEM_NOT_CONNECTED : CELL_GEM_ERROR_NOT_INITIALIZED;
}

uint64_t cellGemGetStatusFlags_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t flags = hle_lo32(r4);
    if (!initialised()) return CELL_GEM_ERROR_NOT_INITIALIZED;
    if (!vm_record_ok(flags, 8)) return CELL_GEM_ERROR_INVALID_PARAMETER;
    guest_store64(flags, 0);
    return 0;
}

uint64_t cellGemWhenInitialised_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return initialised() ? 0 : CELL_GEM_ERROR_NOT_INITIALIZED;
}

uint64_t cellGemGetMemorySize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = hle_lo32(r3);
    // Needs no Init. 0 and anything above 4 fall through to the error.
    if (n == 1 || n == 2) return 0x120000;
    if (n == 3 || n == 4) return 0x140000;
    return CELL_GEM_ERROR_INVALID_PARAMETER;
}
