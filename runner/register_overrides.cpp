#include "runner/register_overrides.h"

#include "libs/cellFs/cellfs.h"
#include "libs/cellSail/cell_sail.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellVideoOut/cell_video_out.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_hle.h"
#include "online/online_startup.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"

#include <cstdlib>

void ppu_hle_register_overrides() {
    ppu_hle_override(0x15BAE46Bu, "_cellGcmInitBody", hle_cell_gcm_init_body);
    // The NID of sys_spu_image_import: registered before the LV2 table's row of that name, so this
    // one is the live handler.
    ppu_hle_override(0xEBE5F72Fu, "_sys_spu_image_import", hle_sys_spu_image_import);
    // The online rows come first so they win over the offline answers below.
    if (std::getenv("PS3_NET_ONLINE") != nullptr) sys_net_register_online(guest_bump_alloc);
    np_score_register_overrides();
    cellSaveData_register_ctx_handlers();
    cellVideoOut_register_ctx_handlers();
    hle_net_offline_register();
    // The code word of the callback descriptor cellGcmSetupContext builds: the game's call through
    // it when its command buffer wraps lands here.
    ppu_func_register(GCM_CONTROL_BASE + GCM_WRAP_CALLBACK_OFFSET, gcm_wrap_callback);
    hle_register_named_overrides();
}

void runner_register_modules() {
    ppu_hle_register_overrides();
    cellfs_register();
    gcm_register();
    online_register();
    lv2_init();
    session_trophy_startup();
    cellSail_register_movie_handlers();
    spurs_register();
}
