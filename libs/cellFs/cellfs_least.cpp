// cellFs before it exists: no rows, so the game's file calls stay unresolved (answered with 0).
#include "libs/cellFs/cellfs.h"

void cellfs_register() {}
