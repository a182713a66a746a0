// The save picker before it exists. The renderer has no host overlays yet, so the picker is never
// installed, and saves go through the game's own dialogs.
#include "host/savedata_ui/savedata_ui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void savedata_ui_install(const char *) {
    const char *ui = std::getenv("PS3_SAVEDATA_UI");
    if (ui != nullptr && std::strcmp(ui, "0") == 0) return;
    std::printf("[savedata-ui] backend does not accept a host overlay\n");
}
