// The LV2 kernel's RSX system calls (666..677), answered on the state of cellGcmSys: local memory
// and the IO map come from the cellGcm system-call services, the FIFO registers are the control
// area's PUT and GET, display buffers go to cellGcmSetDisplayBuffer. The RSX user-command interrupt
// of the walker lands here (through gpu/rsx/rsx_gcm_hooks.h).
//
// Threads: the handlers run on the calling guest thread; the interrupt on the frame-clock thread.
#pragma once

#include "runtime/lv2/lv2.h"

#include <cstdint>

// Guest regions in the control area, prepared by the first memory_allocate or context_allocate.
constexpr uint32_t SYS_RSX_DEVICE_MAP_OFFSET = 0x30000u;
constexpr uint32_t SYS_RSX_DRIVER_INFO_OFFSET = 0x31000u;
constexpr uint32_t SYS_RSX_REPORTS_OFFSET = 0x38000u;
constexpr uint32_t SYS_RSX_MEMORY_HANDLE = 0x5A5A0001u;
constexpr uint32_t SYS_RSX_CONTEXT_ID = 0x55555555u;

void sys_rsx_init(Lv2SyscallHandler *table);
// Method 0xB00 on subchannel 7: the argument into the driver-info block, and an event on the GCM
// interrupt queue when the game enabled it (bit 0x80 of the handler word).
void sys_rsx_user_command_irq(uint32_t argument);
// The GCM interrupt event queue (0 = none) and the interrupts counted so far.
uint32_t sys_rsx_event_queue();
uint32_t sys_rsx_user_commands();
