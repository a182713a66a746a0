// The on-screen keyboard's canned answer; the dialog calls that return it come with the library.
#include "libs/cellOskDialog/cell_osk_dialog.h"

#include <cstring>

namespace {

// One byte more than the longest answer, for the terminator.
char s_default_response[CELL_OSK_DEFAULT_RESPONSE_MAX + 1];

}  // namespace

void cellOskDialog_set_default_response_text(const char *text) {
    size_t n = text != nullptr ? strnlen(text, CELL_OSK_DEFAULT_RESPONSE_MAX) : 0;
    if (n != 0) std::memcpy(s_default_response, text, n);
    s_default_response[n] = '\0';
}

const char *cellOskDialog_default_response() {
    return s_default_response;
}
