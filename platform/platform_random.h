// Random bytes from the host's cryptographic source.
#pragma once

#include <cstddef>

// Fills buf with size random bytes. False when the host source fails (never a partial success).
bool platform_random_bytes(void *buf, size_t size);
