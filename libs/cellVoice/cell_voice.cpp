/*
 * Keeps the bookkeeping of voice ports without any audio behind them. Init empties the port table,
 * CreatePort hands out a slot index as the port number, and later calls use that number until
 * DeletePort or End. Each handler takes the one mutex, directly or through a helper, and tests the
 * initialised flag before it touches a port. Reads and writes report zero bytes, while connecting,
 * starting and stopping only check that Init has run.
 */
#include "libs/cellVoice/cell_voice.h"

#include <cstring>
#include <mutex>

namespace {

// The parameters are an uninterpreted copy of guest bytes, returned by GetPortInfo as they came.
struct VoicePort {
    bool used;
    uint8_t param[VOICE_PORT_PARAM_SIZE];
};

struct VoiceState {
    std::mutex lock;
    bool initialised = false;
    VoicePort ports[VOICE_PORT_COUNT] = {};
};

VoiceState s_voice;

// 0 when the library is initialised and port names a port in use; else its code. Caller holds
// the lock.
uint64_t port_check(uint64_t port) {
    // The library state is tested first, so its error wins over a bad port. The range test must
    // stay left of the table access, which it keeps within the 16 slots.
    if (!s_voice.initialised) return CELL_VOICE_ERROR_LIBVOICE_NOT_INIT;
    if (hle_lo32(port) >= VOICE_PORT_COUNT || !s_voice.ports[hle_lo32(port)].used) return CELL_VOICE_ERROR_TOPOLOGY;
    return 0;
}

// Takes the lock itself, and std::mutex is not recursive, so a caller must not already hold it.
uint64_t when_initialised() {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    return s_voice.initialised ? 0 : CELL_VOICE_ERROR_LIBVOICE_NOT_INIT;
}

uint64_t transfer(uint64_t port, uint64_t size_addr) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    if (uint64_t rc = port_check(port)) return rc;
    // Zero in the caller's size word tells the game that no data moved, although the call
    // succeeds.
    su_store32(hle_lo32(size_addr), 0);
    return 0;
}

}  // namespace

SU_ROW(cellVoiceInit_hle) {
    su_log("[cellVoice] Init()");
    std::lock_guard<std::mutex> hold(s_voice.lock);
    if (s_voice.initialised) return CELL_VOICE_ERROR_LIBVOICE_INITIALIZED;
    std::memset(s_voice.ports, 0, sizeof s_voice.ports);
    s_voice.initialised = true;
    return 0;
}

SU_ROW(cellVoiceEnd_hle) {
    su_log("[cellVoice] End()");
    std::lock_guard<std::mutex> hold(s_voice.lock);
    // The slots keep their contents here; port_check refuses them while the flag is off, and the
    // next Init clears them.
    s_voice.initialised = false;
    return 0;
}

SU_ROW(cellVoiceCreatePort_hle) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    if (!s_voice.initialised) return CELL_VOICE_ERROR_LIBVOICE_NOT_INIT;
    uint32_t param = hle_lo32(r3), out = hle_lo32(r4);
    // Both ranges are checked before a slot is claimed, so a refused call uses up no port.
    if (!su_range_ok(param, VOICE_PORT_PARAM_SIZE) || !su_range_ok(out, 4)) return CELL_VOICE_ERROR_ARGUMENT_INVALID;
    for (uint32_t i = 0; i < VOICE_PORT_COUNT; ++i) {
        // The lowest free slot wins: with 0 and 2 in use the new port is 1, so numbers of deleted
        // ports come back.
        if (s_voice.ports[i].used) continue;
        s_voice.ports[i].used = true;
        std::memcpy(s_voice.ports[i].param, vm_base + param, VOICE_PORT_PARAM_SIZE);
        guest_store32(out, i);
        return 0;
    }
    return CELL_VOICE_ERROR_RESOURCE_INSUFFICIENT;
}

SU_ROW(cellVoiceDeletePort_hle) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    if (uint64_t rc = port_check(r3)) return rc;
    s_voice.ports[hle_lo32(r3)].used = false;
    return 0;
}

SU_ROW(cellVoiceGetPortInfo_hle) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    if (uint64_t rc = port_check(r3)) return rc;
    if (!su_write_bytes(hle_lo32(r4), s_voice.ports[hle_lo32(r3)].param, VOICE_PORT_PARAM_SIZE))
        return CELL_VOICE_ERROR_ARGUMENT_INVALID;
    return 0;
}

SU_ROW(cellVoiceSetMuteFlag_hle) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    // The mute value is not read; a live port is all that is needed.
    return port_check(r3);
}

SU_ROW(cellVoiceSetVolume_hle) {
    std::lock_guard<std::mutex> hold(s_voice.lock);
    return port_check(r3);
}

SU_ROW(cellVoiceWriteToIPort_hle) { return transfer(r3, r5); }
SU_ROW(cellVoiceReadFromOPort_hle) { return transfer(r3, r5); }
SU_ROW(cellVoiceConnectIPortToOPort_hle) { return when_initialised(); }
SU_ROW(cellVoiceDisconnectIPortFromOPort_hle) { return when_initialised(); }
SU_ROW(cellVoiceSetNotifyEventType_hle) { return when_initialised(); }
SU_ROW(cellVoiceSetCallback_hle) { return when_initialised(); }

SU_ROW(cellVoiceStart_hle) {
    su_log("[cellVoice] Start()");
    return when_initialised();
}

SU_ROW(cellVoiceStop_hle) {
    su_log("[cellVoice] Stop()");
    return when_initialised();
}
