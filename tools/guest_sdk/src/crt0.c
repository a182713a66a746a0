/* Guest start-up. ppu_run has already set r1 (the stack, with argv and an empty environment above
 * it), r2 (the TOC from the entry descriptor) and r13, and passes argc in r3 and argv in r4 as
 * 8-byte guest pointers, which is exactly LP64's char **. _start only calls main and leaves through
 * the process-exit system call with main's result. */
#include "vx_sdk.h"

#ifndef VX_TITLE_ID
#error "VX_TITLE_ID must name the program's title id (the CMake glue passes it)"
#endif

int main(int argc, char **argv);

VX_USED VX_NORETURN void _start(uint64_t argc, uint64_t argv);

void _start(uint64_t argc, uint64_t argv) {
    sys_process_exit(main((int)argc, (char **)(uintptr_t)argv));
}

/* The console descriptor of the entry; vx_package.py points e_entry here. */
VX_DESC_SLOT(__vx_entry_desc, _start);

/* The title id lives in the image: start-up scans the executable for it. */
VX_USED const char vx_title_id[] = VX_TITLE_ID;
