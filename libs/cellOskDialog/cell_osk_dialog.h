// cellOskDialog: the canned answer that the on-screen keyboard calls return.
#pragma once

#include <cstddef>

constexpr size_t CELL_OSK_DEFAULT_RESPONSE_MAX = 512;

// Main thread, at start-up (before any guest thread): the answer as a UTF-8 host string, cut to
// CELL_OSK_DEFAULT_RESPONSE_MAX bytes.
void cellOskDialog_set_default_response_text(const char *text);
// The current answer (empty until set).
const char *cellOskDialog_default_response();
