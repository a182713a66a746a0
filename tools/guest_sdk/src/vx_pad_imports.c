/* The cellPad functions that vx_pad.h declares, as firmware imports: the runner dispatches each call
 * by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_pad.h"

VX_IMPORT(int32_t, cellPadInit, (uint32_t max_connect))
VX_IMPORT(int32_t, cellPadEnd, (void))
VX_IMPORT(int32_t, cellPadGetData, (uint32_t port, uint32_t data))
VX_IMPORT(int32_t, cellPadGetInfo, (uint32_t info))
VX_IMPORT(int32_t, cellPadGetInfo2, (uint32_t info))
VX_IMPORT(int32_t, cellPadPeriphGetInfo, (uint32_t info))
VX_IMPORT(int32_t, cellPadSetPortSetting, (uint32_t port, uint32_t setting))
VX_IMPORT(int32_t, cellPadInfoPressMode, (uint32_t port))
VX_IMPORT(int32_t, cellPadSetPressMode, (uint32_t port, uint32_t mode))
VX_IMPORT(int32_t, cellPadGetCapabilityInfo, (uint32_t port, uint32_t info))
VX_IMPORT(int32_t, cellPadSetActDirect, (uint32_t port, uint32_t param))
VX_IMPORT(int32_t, cellPadClearBuf, (uint32_t port))
