// The picker's answers to the input thread before the picker exists: it never opens, so it never
// holds the input, and nothing can draw the quit dialog.
#include "host/savedata_ui/savedata_ui.h"

bool savedata_ui_owns_input() {
    return false;
}

bool savedata_ui_ready() {
    return false;
}
