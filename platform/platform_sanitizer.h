// What a sanitizer build adds at the program's own ends. A process that leaves through std::_Exit
// skips LeakSanitizer's check at exit, so those ends call this first: in the AddressSanitizer build
// it runs the leak check now (a leak found ends the process with the sanitizer's report); in every
// other build it does nothing.
#pragma once

void platform_leak_check();
