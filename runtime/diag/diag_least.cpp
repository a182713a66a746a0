// The diagnostics' hooks before the diagnostics exist: watches see nothing, reports find no guest
// function, dumps print nothing. Each keeps the signature the real one will have.
#include "runtime/diag/diag.h"

#include "runtime/ppu/ppu_context.h"



// The milestone log and the function trace close here too: process_end leaves by _Exit, past their
// exit handlers.
void diag_close_logs() {
    milestone_log_close();
    ftrace_write();
}
