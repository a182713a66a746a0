/* Firmware structures as the console lays them out: big-endian, 32-bit address fields (vx_addr),
 * never C pointers, because guest C is LP64 and the firmware's records are not. Add records here as
 * guest tests start using the firmware functions that take them. */
#ifndef VX_FIRMWARE_H
#define VX_FIRMWARE_H

#include "vx_types.h"

/* The firmware result code of success. */
#define VX_CELL_OK 0

#endif
