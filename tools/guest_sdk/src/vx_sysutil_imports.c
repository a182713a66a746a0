/* The functions that vx_sysutil.h declares, as firmware imports: the runner dispatches each call by
 * the NID of its name. */
#include "vx_sdk.h"
#include "vx_sysutil.h"

/* Binds guest calls to the firmware's system callback, system parameter, message dialog and save
   data functions. Guest functions are handed over as vx_addr values and userdata as a 32-bit
   number, so the compiler does not check a callback's signature. cellSysutilQueueEvent returns
   nothing and therefore uses VX_IMPORT_VOID. The save data calls look alike but differ in their
   parameters: AutoSave2 and AutoLoad2 take a directory name and err_dialog in place of set_list,
   the User calls put user after version, ListAutoLoad has err_dialog before set_list, and the two
   Delete calls take no version and have func_done as their last callback. */
VX_IMPORT(int32_t, cellSysutilRegisterCallback, (int32_t slot, vx_addr func, uint32_t userdata))
VX_IMPORT(int32_t, cellSysutilUnregisterCallback, (int32_t slot))
VX_IMPORT(int32_t, cellSysutilCheckCallback, (void))
VX_IMPORT_VOID(cellSysutilQueueEvent, (uint32_t slot, uint32_t status, uint32_t param))
VX_IMPORT(int32_t, cellSysutilQueueGuestCallback, (vx_addr func, uint64_t a, uint64_t b))
VX_IMPORT(int32_t, cellSysutilGetSystemParamInt, (int32_t id, uint32_t *value))
VX_IMPORT(int32_t, cellSysutilGetSystemParamString, (int32_t id, char *buf, uint32_t size))
VX_IMPORT(int32_t, cellMsgDialogOpen2, (uint32_t type, const char *msg, vx_addr callback, uint32_t userdata,
                                        uint32_t extra))
VX_IMPORT(int32_t, cellMsgDialogAbort, (void))
VX_IMPORT(int32_t, cellSaveDataListSave2, (uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                                           vx_addr func_list, vx_addr func_stat, vx_addr func_file, uint32_t container,
                                           uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataListLoad2, (uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                                           vx_addr func_list, vx_addr func_stat, vx_addr func_file, uint32_t container,
                                           uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataFixedSave2, (uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                                            vx_addr func_fixed, vx_addr func_stat, vx_addr func_file,
                                            uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataFixedLoad2, (uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                                            vx_addr func_fixed, vx_addr func_stat, vx_addr func_file,
                                            uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataAutoSave2, (uint32_t version, const char *dir_name, uint32_t err_dialog,
                                           vx_save_set_buf *set_buf, vx_addr func_stat, vx_addr func_file,
                                           uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataAutoLoad2, (uint32_t version, const char *dir_name, uint32_t err_dialog,
                                           vx_save_set_buf *set_buf, vx_addr func_stat, vx_addr func_file,
                                           uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataFixedDelete, (vx_save_set_list *set_list, vx_save_set_buf *set_buf, vx_addr func_fixed,
                                             vx_addr func_done, uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataListDelete, (vx_save_set_list *set_list, vx_save_set_buf *set_buf, vx_addr func_list,
                                            vx_addr func_done, uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataUserAutoLoad, (uint32_t version, uint32_t user, const char *dir_name,
                                              uint32_t err_dialog, vx_save_set_buf *set_buf, vx_addr func_stat,
                                              vx_addr func_file, uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataUserAutoSave, (uint32_t version, uint32_t user, const char *dir_name,
                                              uint32_t err_dialog, vx_save_set_buf *set_buf, vx_addr func_stat,
                                              vx_addr func_file, uint32_t container, uint32_t userdata))
VX_IMPORT(int32_t, cellSaveDataListAutoLoad, (uint32_t version, uint32_t err_dialog, vx_save_set_list *set_list,
                                              vx_save_set_buf *set_buf, vx_addr func_fixed, vx_addr func_stat,
                                              vx_addr func_file, uint32_t container, uint32_t userdata))
