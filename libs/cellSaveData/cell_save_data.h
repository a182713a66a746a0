// cellSaveData: its context-record override rows.
#pragma once

// Main thread, at start-up: appends the rows of cellSaveDataUserAutoLoad, cellSaveDataUserAutoSave
// and cellSaveDataListAutoSave to the HLE override table.
void cellSaveData_register_ctx_handlers();
