/*
 * Handlers that log each call and keep no state, answering 0 unless a guest pointer argument fails
 * its check.
 */
#include "libs/cellScreenShot/cell_screen_shot.h"

#include <cstdio>
#include <string>

SU_ROW(cellScreenShotEnable_hle) {
    su_log("[cellScreenshot] Enable()");
    return 0;
}

SU_ROW(cellScreenShotDisable_hle) {
    su_log("[cellScreenshot] Disable()");
    return 0;
}

SU_ROW(cellScreenShotSetParameter_hle) {
    su_log("[cellScreenshot] SetParameter()");
    // Only the range check on r3 decides the answer; no parameter is stored.
    return su_range_ok(hle_lo32(r3), 1) ? 0 : CELL_SCREENSHOT_EINVAL;
}

SU_ROW(cellScreenShotSetOverlayImage_hle) {
    std::string dir, file;
    bool has_dir = su_read_text(hle_lo32(r3), 1024, &dir);
    // Read even when dir failed, so the log line shows both; one unreadable name is enough for
    // EINVAL.
    bool has_file = su_read_text(hle_lo32(r4), 1024, &file);
    std::printf("[cellScreenshot] SetOverlayImage(dir=%s, file=%s, x=%d, y=%d)\n", has_dir ? dir.c_str() : "(null)",
                has_file ? file.c_str() : "(null)", static_cast<int32_t>(r5), static_cast<int32_t>(r6));
    return has_dir && has_file ? 0 : CELL_SCREENSHOT_EINVAL;
}
