// The virtual camera.
#include "libs/cellCamera/cell_camera.h"

#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// OpenEx checks this many bytes before it stores anything; its last word, at offset 52, ends
// exactly at 56.
constexpr uint32_t INFO_BYTES = 56;
constexpr uint32_t DEVICE_ID = 0x00EE7031u;

// The lock guards frames, reads and the drawing itself; the atomic flags are read and written
// without it.
struct CameraState {
    std::mutex lock;  // frames are drawn one at a time
    std::atomic<uint8_t> initialised{0};
    std::atomic<uint8_t> opened{0};
    std::atomic<uint8_t> started{0};
    // Number of the last frame drawn. Read and ReadEx share it, and neither Stop nor Close resets
    // it, so numbering carries on after a restart.
    uint32_t frames = 0;
    uint32_t reads = 0;
    std::atomic<int> camera_switch{-1};
};

CameraState s_camera;

bool enabled() {
    // Disabled when PS3_CAMERA starts with '0'.
    return env_switch_default_on(&s_camera.camera_switch, "PS3_CAMERA");
}

// Caller holds the camera lock, since there is one frame buffer for all readers. If its range is
// not valid nothing is drawn, but the read still counts the frame and returns 0.
void draw_into_guest(uint32_t f) {
    if (!vm_range_ok(CAMERA_FRAME_ADDRESS, CAMERA_FRAME_BYTES)) return;
    camera_draw_frame(f, vm_base + CAMERA_FRAME_ADDRESS);
    // The picture went in through a plain host pointer, so the write is reported separately, after
    // the last byte is in place.
    vm_note_host_write(CAMERA_FRAME_ADDRESS, CAMERA_FRAME_BYTES);
}

}  // namespace

void camera_draw_frame(uint32_t f, uint8_t *out) {
    // The moduli keep the 96 x 96 square inside the picture: c0 is at most 543, so its last column
    // is 638, and r0 is at most 383, so its last row is 478. Frame 1 puts the corner at column 5,
    // row 3; at frame 109 the column has wrapped to 545 % 544 = 1.
    uint32_t c0 = (5u * f) % 544u;
    uint32_t r0 = (3u * f) % 384u;
    for (uint32_t i = 0; i < CAMERA_HEIGHT; i++) {
        // Vertical ramp by integer division: row 0 gives 0, row 240 gives 127 and row 479 gives
        // 254. The horizontal ramp h below works the same way over 640 columns.
        uint8_t v = static_cast<uint8_t>(255u * i / 480u);
        uint8_t *row = out + i * CAMERA_WIDTH;
        bool square_row = i >= r0 && i <= r0 + 95;
        for (uint32_t j = 0; j < CAMERA_WIDTH; j++) {
            uint8_t h = static_cast<uint8_t>(255u * j / 640u);
            uint8_t px;
            if (square_row && j >= c0 && j <= c0 + 95) {
                px = 250;
            } else if (i % 2 == 0) {
                px = j % 2 == 1 ? h : v;
            } else {
                px = j % 2 == 1 ? v : static_cast<uint8_t>(255 - h);
            }
            row[j] = px;
        }
    }
}

uint64_t cellCameraInit_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellCamera] Init (virtual EyeToy2, RAW8 %ux%u @ guest 0x%08X)\n", CAMERA_WIDTH, CAMERA_HEIGHT,
                CAMERA_FRAME_ADDRESS);
    s_camera.initialised.store(1);
    return 0;
}

uint64_t cellCameraEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_camera.initialised.store(0);
    return 0;
}

uint64_t cellCameraOpenEx_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t info = hle_lo32(r4);
    // The record is checked before the switch, so a bad address gives the parameter error even
    // when the camera is disabled, and a disabled camera leaves the record untouched.
    if (!vm_record_ok(info, INFO_BYTES)) return CELL_CAMERA_ERROR_PARAM;
    if (!enabled()) return CELL_CAMERA_ERROR_DEVICE_NOT_FOUND;
    // Offsets 0 to 11 and 36 to 43 are not written and keep what the guest put there.
    guest_store32(info + 12, CAMERA_FRAME_ADDRESS);
    guest_store32(info + 16, CAMERA_FRAME_BYTES);
    guest_store32(info + 20, CAMERA_WIDTH);
    guest_store32(info + 24, CAMERA_HEIGHT);
    guest_store32(info + 28, 0);
    guest_store32(info + 32, DEVICE_ID);
    guest_store32(info + 44, 0);
    // Both words name the same single buffer, so each read draws over the frame before it.
    guest_store32(info + 48, CAMERA_FRAME_ADDRESS);
    guest_store32(info + 52, CAMERA_FRAME_ADDRESS);
    s_camera.opened.store(1);
    std::printf("[cellCamera] OpenEx -> virtual frames at 0x%08X\n", CAMERA_FRAME_ADDRESS);
    return 0;
}

uint64_t cellCameraGetBufferSize_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return CAMERA_FRAME_BYTES;
}

uint64_t cellCameraClose_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_camera.opened.store(0);
    // Closing also stops the camera, so reads fail with the not-started error until Start is
    // called again.
    s_camera.started.store(0);
    return 0;
}

uint64_t cellCameraStart_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_camera.started.store(1);
    return 0;
}

uint64_t cellCameraStop_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    s_camera.started.store(0);
    return 0;
}

uint64_t cellCameraRead_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t frame_addr = hle_lo32(r4);
    uint32_t size_addr = hle_lo32(r5);
    if (s_camera.started.load() == 0) return CELL_CAMERA_ERROR_NOT_STARTED;
    // Either output address may be 0 to skip that value. The check comes before the counter moves,
    // so a rejected call uses up no frame number.
    if ((frame_addr != 0 && !vm_record_ok(frame_addr, 4)) || (size_addr != 0 && !vm_record_ok(size_addr, 4)))
        return CELL_CAMERA_ERROR_PARAM;
    // Held until the outputs are stored, so two readers cannot mix their drawing. Once it is
    // released, another read may replace the picture.
    std::lock_guard<std::mutex> hold(s_camera.lock);
    uint32_t f = ++s_camera.frames;
    if (s_camera.reads++ == 0) std::printf("[cellCamera] frame reads begin\n");
    draw_into_guest(f);
    if (frame_addr != 0) guest_store32(frame_addr, f);
    if (size_addr != 0) guest_store32(size_addr, CAMERA_FRAME_BYTES);
    return 0;
}

uint64_t cellCameraReadEx_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t read = hle_lo32(r4);
    if (s_camera.started.load() == 0) return CELL_CAMERA_ERROR_NOT_STARTED;
    if (read != 0 && !vm_record_ok(read, 8)) return CELL_CAMERA_ERROR_PARAM;
    std::lock_guard<std::mutex> hold(s_camera.lock);
    // The same numbering as in Read: if Read returned frame 1, a ReadEx after it draws and reports
    // frame 2.
    uint32_t n = s_camera.frames++;
    draw_into_guest(n + 1);
    if (read != 0) {
        guest_store32(read, n + 1);
        guest_store32(read + 4, CAMERA_FRAME_BYTES);
    }
    return 0;
}

uint64_t cellCameraIsAvailable_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return enabled() ? 1 : 0;
}

uint64_t cellCameraIsOpen_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return s_camera.opened.load();
}

uint64_t cellCameraIsStarted_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return s_camera.started.load();
}

uint64_t cellCameraGetType_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t type = hle_lo32(r4);
    if (!vm_record_ok(type, 4)) return CELL_CAMERA_ERROR_PARAM;
    // A disabled camera is reported as type 0 with a successful return, not as an error.
    guest_store32(type, enabled() ? 2 : 0);
    return 0;
}

uint64_t cellCameraGetAttribute_hle(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t first = hle_lo32(r5);
    uint32_t second = hle_lo32(r6);
    if ((first != 0 && !vm_record_ok(first, 4)) || (second != 0 && !vm_record_ok(second, 4))) return CELL_CAMERA_ERROR_PARAM;
    // The answers are constants that do not depend on r3 or r4, and an address of 0 skips its
    // value.
    if (first != 0) guest_store32(first, 128);
    if (second != 0) guest_store32(second, 0);
    return 0;
}

uint64_t cellCameraNotifyEventQueue2_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    // Nothing is registered; the result depends only on whether Init has been called without a
    // later End.
    return s_camera.initialised.load() != 0 ? 0 : CELL_CAMERA_ERROR_NOT_INIT;
}
