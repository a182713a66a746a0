// cellMic with no microphone.
#include "libs/cellMic/cell_mic.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>

namespace {

// Answers the microphone calls as a machine without a device would. The only state is this flag,
// which Init sets, End clears and SetNotifyCallback tests; the other calls neither read it nor
// need Init first. It is atomic because guest threads may call in without a lock.
std::atomic<uint8_t> s_mic_initialised{0};

}  // namespace

uint64_t cellMicInit_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellMic] Init()\n");
    // A second Init fails until End has cleared the flag.
    if (s_mic_initialised.load() != 0) return CELL_MIC_ERROR_ALREADY_INIT;
    s_mic_initialised.store(1);
    return 0;
}

uint64_t cellMicEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellMic] End()\n");
    // Succeeds whether or not Init was called.
    s_mic_initialised.store(0);
    return 0;
}

uint64_t cellMicOpen_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellMic] Open(%d) - no device\n", static_cast<int32_t>(hle_lo32(r3)));
    return CELL_MIC_ERROR_DEVICE_NOT_FOUND;
}

uint64_t cellMicStart_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return CELL_MIC_ERROR_DEVICE_NOT_FOUND;
}

// The address for the count is optional. Zero goes straight to the no-device answer, an invalid
// address is a parameter error, and a valid one receives a count of 0 along with the no-device
// answer.
uint64_t cellMicRead_hle(uint64_t, uint64_t, uint64_t, uint64_t r6, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t read = hle_lo32(r6);
    if (read == 0) return CELL_MIC_ERROR_DEVICE_NOT_FOUND;
    if (!vm_record_ok(read, 4)) return CELL_MIC_ERROR_PARAM;
    guest_store32(read, 0);
    return CELL_MIC_ERROR_DEVICE_NOT_FOUND;
}

uint64_t cellMicGetDeviceAttr_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The address is only compared with zero; nothing is written through it.
    return hle_lo32(r4) == 0 ? CELL_MIC_ERROR_PARAM : CELL_MIC_ERROR_DEVICE_NOT_FOUND;
}

uint64_t cellMicGetWord_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r4);
    if (!vm_record_ok(out, 4)) return CELL_MIC_ERROR_PARAM;
    // Reports success with a zero word, unlike Open and Start, which return an error.
    guest_store32(out, 0);
    return 0;
}

uint64_t cellMicSetNotifyCallback_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The callback is not stored, so it is never called; the result depends only on the flag.
    return s_mic_initialised.load() != 0 ? 0 : CELL_MIC_ERROR_NOT_INIT;
}

uint64_t cellMicGetDeviceGUID_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r4);
    // The value is 64 bits wide, so all 8 bytes must be valid before the store.
    if (!vm_record_ok(out, 8)) return CELL_MIC_ERROR_PARAM;
    guest_store64(out, 0);
    return 0;
}
