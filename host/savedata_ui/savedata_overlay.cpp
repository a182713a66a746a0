// The overlay's four callbacks as the renderer sees them. The picker opens only once the 2D
// drawing is up (a picker that cannot be drawn would hold the game's save call for ever); until
// then every pick answers -1 and cellSaveData takes the game's own choice.
#include "gpu/renderer/renderer_services.h"
#include "host/savedata_ui/savedata_ui.h"
#include "host/savedata_ui/savedata_ui_internal.h"

namespace {

// The 2D drawing of the canvases; not built yet, so nothing can be drawn.
bool drawing_start() {
    return false;
}

}  // namespace

int savedata_overlay_init(uint64_t, GfxDevice *, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) {
    g_picker.prompt_family.store(savedata_ui_ops.prompt_family());
    savedata_ui_mark_ready(drawing_start());
    return 0;
}

int savedata_overlay_record(uint64_t, GfxCommandList *, GfxResource *, uint32_t, const HostOverlayFrameInfo *info) {
    PickerState &p = g_picker;
    if (p.ready.load() == 0) return 0;
    savedata_ui_frame_cursor();
    if (p.open.load() != 0 && info != nullptr) {
        savedata_ui_frame_pad();
        p.hit_x = info->x;
        p.hit_y = info->y;
        p.hit_width = info->width;
        p.hit_height = info->height;
        p.hit_output_width = info->target_width;
        p.hit_output_height = info->target_height;
    }
    return 0;
}

void savedata_overlay_shutdown(uint64_t) {
    savedata_ui_mark_shut_down();
    savedata_ui_release_cursors();
}
