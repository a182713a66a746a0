/*
 * Remembers the callback and userdata passed to LoadAsync and answers the later requests by
 * queueing one event number for that callback. Until a non-zero callback is stored, requests
 * return 0 and queue nothing.
 */
#include "libs/cellSysutilAvc2/cell_sysutil_avc2.h"

#include "libs/cellSysutil/cell_sysutil.h"

#include <atomic>

namespace {

std::atomic<uint32_t> s_avc2_callback{0};
std::atomic<uint32_t> s_avc2_userdata{0};

// The event for the remembered callback: (event, 0, userdata, 0, ...).
void queue_event(uint32_t event) {
    uint32_t cb = s_avc2_callback.load();
    if (cb == 0) return;
    uint64_t args[8] = {event, 0, s_avc2_userdata.load(), 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(cb, args);
}

}  // namespace

SU_ROW(cellSysutilAvc2LoadAsync_hle) {
    su_log("[cellSysutilAvc2] LoadAsync: voice chat up, silent");
    // Stored before the callback, so a thread that sees the new callback in queue_event also sees
    // its userdata.
    s_avc2_userdata.store(hle_lo32(r6));
    s_avc2_callback.store(hle_lo32(r5));
    queue_event(1);
    return 0;
}

SU_ROW(cellSysutilAvc2UnloadAsync_hle) {
    queue_event(3);
    return 0;
}

SU_ROW(cellSysutilAvc2JoinChatRequest_hle) {
    queue_event(5);
    return 0;
}

SU_ROW(cellSysutilAvc2LeaveChatRequest_hle) {
    queue_event(7);
    return 0;
}

SU_ROW(cellSysutilAvc2IsMicAttached_hle) {
    uint32_t a = hle_lo32(r4);
    // A bad address is skipped and the call still returns 0.
    if (su_range_ok(a, 1)) guest_store8(a, 0);
    return 0;
}

SU_ROW(cellSysutilNpEulaCheck_hle) {
    su_log("[cellSysutilNpEula] EulaCheck() \u2014 returning accepted");
    return 1;
}
