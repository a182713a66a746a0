// The build's built-in endpoints (CMake cache values, empty by default).
#include "launcher/launcher.h"

const char *const LAUNCHER_VERSION = "1.5.2.7";

UpdateEndpoint update_endpoint_builtin() {
    return UpdateEndpoint{LAUNCHER_UPDATE_URL, LAUNCHER_UPDATE_OWNER, LAUNCHER_UPDATE_REPO, LAUNCHER_UPDATE_CA_FILE};
}

HdPackConfig hd_pack_config_builtin() {
    return HdPackConfig{LAUNCHER_HD_ARCHIVE_URL, LAUNCHER_HD_SHA256, LAUNCHER_HD_PAGE_URL};
}
