/*
 * Keeps a small table of the driver records a game registers and reports an empty device list.
 * Init must come first: registering, unregistering and listing fail until it has run, and it also
 * empties the table left from before an End. The table and its flag share one mutex. Pipe and
 * transfer calls fail at once, without looking at any state.
 */
#include "libs/cellUsbd/cell_usbd.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

struct UsbdState {
    std::mutex lock;
    bool initialised = false;
    int32_t count = 0;
    uint32_t drivers[USBD_DRIVER_MAX] = {};
};

UsbdState s_usbd;

}  // namespace

SU_ROW(cellUsbdInit_hle) {
    su_log("[cellUsbd] Init()");
    std::lock_guard<std::mutex> hold(s_usbd.lock);
    if (s_usbd.initialised) return CELL_USBD_ERROR_ALREADY_INITIALIZED;
    s_usbd.count = 0;
    for (uint32_t &d : s_usbd.drivers) d = 0;
    s_usbd.initialised = true;
    return 0;
}

SU_ROW(cellUsbdEnd_hle) {
    su_log("[cellUsbd] End()");
    std::lock_guard<std::mutex> hold(s_usbd.lock);
    s_usbd.initialised = false;
    return 0;
}

SU_ROW(cellUsbdRegisterLdd_hle) {
    uint32_t rec = hle_lo32(r3);
    std::string read;
    const char *name = rec == 0 ? "null" : "?";
    // The record's first word is the address of the driver's name. The string read is declared
    // outside the if because name points into it until the printf.
    if (rec != 0 && su_range_ok(rec, 4) && su_read_text(vm_peek32(rec), 255, &read)) name = read.c_str();
    std::printf("[cellUsbd] RegisterLdd(%s)\n", name);
    std::lock_guard<std::mutex> hold(s_usbd.lock);
    if (!s_usbd.initialised) return CELL_USBD_ERROR_NOT_INITIALIZED;
    if (rec == 0 || s_usbd.count >= static_cast<int32_t>(USBD_DRIVER_MAX)) return CELL_USBD_ERROR_NO_MEMORY;
    s_usbd.drivers[s_usbd.count++] = rec;
    return 0;
}

SU_ROW(cellUsbdUnregisterLdd_hle) {
    std::lock_guard<std::mutex> hold(s_usbd.lock);
    if (!s_usbd.initialised) return CELL_USBD_ERROR_NOT_INITIALIZED;
    uint32_t rec = hle_lo32(r3);
    for (int32_t i = 0; i < s_usbd.count; ++i) {
        if (s_usbd.drivers[i] != rec) continue;
        // Closes the gap: with A, B, C and B removed, C moves to index 1 and index 2 is cleared.
        // RegisterLdd appends at count, so the entries must stay dense. An unknown record changes
        // nothing and still returns 0.
        for (int32_t j = i; j + 1 < s_usbd.count; ++j) s_usbd.drivers[j] = s_usbd.drivers[j + 1];
        s_usbd.drivers[--s_usbd.count] = 0;
        break;
    }
    return 0;
}

SU_ROW(cellUsbdGetDeviceList_hle) {
    std::lock_guard<std::mutex> hold(s_usbd.lock);
    if (!s_usbd.initialised) return CELL_USBD_ERROR_NOT_INITIALIZED;
    if (!su_store32(hle_lo32(r5), 0)) return CELL_USBD_ERROR_NO_MEMORY;
    return 0;
}

SU_ROW(cellUsbdOpenPipe_hle) { return CELL_USBD_ERROR_INVALID_PARAM; }
SU_ROW(cellUsbdClosePipe_hle) { return CELL_USBD_ERROR_INVALID_TRANSFER_TYPE; }
SU_ROW(cellUsbdBulkTransfer_hle) { return CELL_USBD_ERROR_INVALID_TRANSFER_TYPE; }
SU_ROW(cellUsbdControlTransfer_hle) { return CELL_USBD_ERROR_INVALID_TRANSFER_TYPE; }
