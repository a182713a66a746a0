// cellVideoOut: its context-record override row.
#pragma once

// Main thread, at start-up: appends the cellVideoOutSetGamma row to the HLE override table.
void cellVideoOut_register_ctx_handlers();
