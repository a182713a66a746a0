/* cellPad for guest programs that test it: the library's result codes, the records it writes, and
 * its functions as imports (defined once in src/vx_pad_imports.c, which such a program lists among
 * its sources). Guest only, like vx_lv2.h: records are passed by guest address, so a test can hand
 * the library any address it likes. */
#ifndef VX_PAD_H
#define VX_PAD_H

#if defined(VX_NATIVE)
#error "vx_pad.h is for guest programs only"
#endif

#include "vx_types.h"

#define VX_PAD_ERROR_INVALID_PARAMETER 0x80121102u
#define VX_PAD_ERROR_ALREADY_INITIALIZED 0x80121103u
#define VX_PAD_ERROR_UNINITIALIZED 0x80121104u

#define VX_PAD_SETTING_PRESS_ON 0x2u
#define VX_PAD_SETTING_SENSOR_ON 0x4u

/* What cellPadGetData writes: len, then 64 big-endian words. */
typedef struct vx_pad_data {
    int32_t len;
    uint16_t button[64];
} vx_pad_data;

/* cellPadGetInfo2's record. */
typedef struct vx_pad_info2 {
    uint32_t max_connect;
    uint32_t now_connect;
    uint32_t system_info;
    uint32_t port_status[7];
    uint32_t port_setting[7];
    uint32_t device_capability[7];
    uint32_t device_type[7];
} vx_pad_info2;

int32_t cellPadInit(uint32_t max_connect);
int32_t cellPadEnd(void);
int32_t cellPadGetData(uint32_t port, uint32_t data);
int32_t cellPadGetInfo(uint32_t info);
int32_t cellPadGetInfo2(uint32_t info);
int32_t cellPadPeriphGetInfo(uint32_t info);
int32_t cellPadSetPortSetting(uint32_t port, uint32_t setting);
int32_t cellPadInfoPressMode(uint32_t port);
int32_t cellPadSetPressMode(uint32_t port, uint32_t mode);
int32_t cellPadGetCapabilityInfo(uint32_t port, uint32_t info);
int32_t cellPadSetActDirect(uint32_t port, uint32_t param);
int32_t cellPadClearBuf(uint32_t port);

#endif
