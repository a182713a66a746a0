// What a sanitizer build adds at the program's own ends. A process that leaves through std::_Exit
// skips LeakSanitizer's check at exit, so those ends call platform_leak_check first: in the
// AddressSanitizer build it runs the leak check now (a leak found ends the process with the
// sanitizer's report); in every other build it does nothing.
#pragma once

void platform_leak_check();

// Marks the process as holding allocations the leak check cannot judge (a system library's, made
// from code without a name and pointed to only from memory the check does not scan, so that no
// suppression can name them): platform_leak_check then says so on standard error, with the reason,
// instead of checking. Any thread; the first reason is kept.
void platform_leak_check_blind(const char *why);

// The code a program leaving through std::_Exit passes it. _Exit also skips the step where
// ThreadSanitizer ends a run that made reports with its own 66, so a racing runner would pass its
// test, whatever code it chose (a signal's 128 + N as well as 0): in that build a run that made
// reports leaves with 66 instead; elsewhere the code is returned as it is.
int platform_sanitizer_exit_code(int code);
