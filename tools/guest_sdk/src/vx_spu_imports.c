/* The SPU image functions that vx_spu.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_spu.h"

VX_IMPORT(int32_t, sys_spu_image_import, (vx_spu_image *img, vx_addr src, uint32_t type))
VX_IMPORT(int32_t, sys_spu_image_close, (vx_spu_image *img))
VX_IMPORT(int32_t, sys_raw_spu_image_load, (uint32_t id, const vx_spu_image *img))
