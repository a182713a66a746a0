#include "platform/platform_sanitizer.h"

#ifndef VEXTOR_LEAK_CHECK
#define VEXTOR_LEAK_CHECK 0
#endif

#if VEXTOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

void platform_leak_check() {
#if VEXTOR_LEAK_CHECK
    __lsan_do_leak_check();
#endif
}
