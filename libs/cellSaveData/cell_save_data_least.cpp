// cellSaveData before it exists: no override rows.
#include "libs/cellSaveData/cell_save_data.h"

void cellSaveData_register_ctx_handlers() {}
