// Process exit: the record start-up reads after the entry function returns, and the exit itself.
// The kernel's exit call (system call 3) and sysPrxForUser's export of the same name both end here.
#pragma once

#include <cstdint>

struct ProcessExitRecord {
    uint32_t has_exited;
    int32_t code;
};

extern ProcessExitRecord g_process_exit;

// The code sys_process_exit recorded, or fallback when none was. Any thread: the record is published
// with release order (the exiting thread may run on while the reader never joins it).
int32_t process_exit_code_or(int32_t fallback);

// Records the code, prints "[sysPrxForUser] sys_process_exit(code=%d)\n" and ends the process with
// it (logs closed and flushed, no static destructors, which would race the guest threads still
// running). TROVEN_HOLD parks the calling thread for ever instead; so does TQMX_NOEXIT, after saying
// so on standard output.
[[noreturn]] void sys_process_exit(int32_t code);

// Ends the process at once with code after closing the diagnostics' logs and flushing the standard
// streams: never exit(), whose static destructors would run under guest threads that are still
// running.
[[noreturn]] void process_end(int code);
