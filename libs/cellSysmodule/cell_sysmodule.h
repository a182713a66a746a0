// cellSysmodule: the loader of firmware modules. Every library the system emulates is always
// present, so nothing is loaded; a table remembers which modules the game believes are loaded, and
// every request is logged with the module's name.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_SYSMODULE_ERROR_UNKNOWN = 0x80012002u;
constexpr uint32_t CELL_SYSMODULE_ERROR_UNLOADED = 0x80012003u;

// "CELL_SYSMODULE_<NAME>" of a module id, "UNKNOWN" for an id without a name.
const char *sysmodule_name(uint32_t id);

SU_ROW_DECL(cellSysmoduleLoadModule_hle);
SU_ROW_DECL(cellSysmoduleUnloadModule_hle);
SU_ROW_DECL(cellSysmoduleIsLoaded_hle);
SU_ROW_DECL(cellSysmoduleIsLoadedEx_hle);
SU_ROW_DECL(cellSysmoduleLoadModuleEx_hle);
SU_ROW_DECL(cellSysmoduleUnloadModuleEx_hle);
