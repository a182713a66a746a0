/* The guest SDK: everything a C test program for the runner includes. The same sources build two
 * ways: as a guest program (powerpc64 ELFv1, big-endian, LP64) and, with VX_NATIVE defined, as a host
 * program whose console and exit go to the host (tools/guest_sdk/src/vx_native.c). */
#ifndef VX_SDK_H
#define VX_SDK_H

#include "vx_types.h"
#include "vx_syscall.h"
#include "vx_import.h"
#include "vx_desc.h"
#include "vx_string.h"
#include "vx_format.h"
#include "vx_firmware.h"

#endif
