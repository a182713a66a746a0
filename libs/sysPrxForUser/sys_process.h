// Process exit as sysPrxForUser exports it: the kernel's exit (runtime/lv2/lv2_process.h) behind
// the library's rows.
#pragma once

#include "runtime/lv2/lv2_process.h"
