// The runtime's own HLE override rows (TLS, system time, lightweight mutexes, spinlocks, thread and
// mmapper entry points, offline network answers), registered once at start-up before cellFs and
// the LV2 table so that they shadow later rows of the same NIDs.
#pragma once

// Main thread, at start-up, before any guest thread exists.
void ppu_hle_register_overrides();
