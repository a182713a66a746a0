// cellVideoOut before it exists: no override row.
#include "libs/cellVideoOut/cell_video_out.h"

void cellVideoOut_register_ctx_handlers() {}
