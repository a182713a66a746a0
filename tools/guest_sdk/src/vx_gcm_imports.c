/* The cellGcmSys functions that vx_gcm.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_gcm.h"

/* Each entry gives a return type, a name and a parameter list, and turns a declaration from
   vx_gcm.h into a call the runner can dispatch. Because the name selects the firmware function,
   its spelling is part of the contract: the two flip-command entries differ by a leading
   underscore, and the underscored one also takes a context. Memory is passed as a vx_addr, not a
   host pointer, both for inputs and for places a result goes, such as offset_out. Handler setters
   likewise take the address of a descriptor. Parameter widths and order must stay in step with the
   header, since callers compile against that. */
VX_IMPORT(int32_t, _cellGcmInitBody, (vx_addr current_context_var, uint32_t cmd_size, uint32_t io_size,
                                      vx_addr io_address))
VX_IMPORT(int32_t, cellGcmGetConfiguration, (vx_addr config))
VX_IMPORT(vx_addr, cellGcmGetControlRegister, (void))
VX_IMPORT(int32_t, cellGcmAddressToOffset, (vx_addr address, vx_addr offset_out))
VX_IMPORT(int32_t, cellGcmMapMainMemory, (vx_addr address, uint32_t size, vx_addr offset_out))
VX_IMPORT(int32_t, cellGcmIoOffsetToAddress, (uint32_t offset, vx_addr address_out))
VX_IMPORT(vx_addr, cellGcmGetLabelAddress, (uint32_t index))
VX_IMPORT(int32_t, cellGcmSetDisplayBuffer, (uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width,
                                             uint32_t height))
VX_IMPORT(vx_addr, cellGcmGetDisplayInfo, (uint32_t id))
VX_IMPORT(int32_t, cellGcmSetFlipCommand, (uint32_t id))
VX_IMPORT(int32_t, _cellGcmSetFlipCommand, (vx_addr context, uint32_t id))
VX_IMPORT(uint32_t, cellGcmGetFlipStatus, (void))
VX_IMPORT(int32_t, cellGcmResetFlipStatus, (void))
VX_IMPORT(int32_t, cellGcmSetWaitFlip, (vx_addr context))
VX_IMPORT(uint32_t, cellGcmGetCurrentDisplayBufferId, (void))
VX_IMPORT(int32_t, cellGcmSetFlipHandler, (vx_addr descriptor))
VX_IMPORT(int32_t, cellGcmSetVBlankHandler, (vx_addr descriptor))
VX_IMPORT(int32_t, cellGcmSetUserHandler, (vx_addr descriptor))
VX_IMPORT(uint64_t, cellGcmGetLastFlipTime, (void))
VX_IMPORT(uint32_t, cellGcmGetReport, (uint32_t type, uint32_t index))
VX_IMPORT(vx_addr, cellGcmGetReportDataAddress, (uint32_t index))
VX_IMPORT(uint64_t, cellGcmGetTimeStamp, (uint32_t index))
VX_IMPORT(int32_t, cellGcmSetTile, (uint32_t index, uint32_t location, uint32_t offset, uint32_t size,
                                    uint32_t pitch, uint32_t compression, uint32_t base, uint32_t bank))
VX_IMPORT(vx_addr, cellGcmGetTileInfo, (uint32_t index))
VX_IMPORT(int32_t, cellGcmSetZcull, (uint32_t index, uint32_t offset, uint32_t width, uint32_t height,
                                     uint32_t cull_start, uint32_t z_format, uint32_t aa_format, uint32_t direction,
                                     uint32_t format, uint32_t stencil_func, uint32_t stencil_ref,
                                     uint32_t stencil_mask))
VX_IMPORT(vx_addr, cellGcmGetZcullInfo, (uint32_t index))
VX_IMPORT(uint32_t, cellGcmGetTiledPitchSize, (uint32_t size))
