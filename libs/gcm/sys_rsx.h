// The RSX system calls (666..677).
#pragma once

#include "runtime/lv2/lv2.h"

void sys_rsx_init(Lv2SyscallHandler *table);
