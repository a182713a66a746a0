/* cellSysutil, cellMsgDialog and cellSaveData for guest programs that test them, as imports
 * (defined once in src/vx_sysutil_imports.c, which such a program lists among its sources). The
 * records are in vx_firmware.h. Callbacks are VX_DESC(fn) of functions taking their records as
 * pointers (the firmware passes guest addresses, which are the guest's pointers). Guest only. */
#ifndef VX_SYSUTIL_H
#define VX_SYSUTIL_H

#if defined(VX_NATIVE)
#error "vx_sysutil.h is for guest programs only"
#endif

#include "vx_firmware.h"

/* Declares the calls by which a guest program registers system callbacks, opens message dialogs
   and runs save-data operations. Control comes back through callbacks given as 32-bit vx_addr
   descriptors, each call also taking a userdata word that can carry a guest address made with
   VX_ADDR. Registered callbacks are served when the program calls cellSysutilCheckCallback, so a
   test that waits for an event has to keep calling it. */
int32_t cellSysutilRegisterCallback(int32_t slot, vx_addr func, uint32_t userdata);
int32_t cellSysutilUnregisterCallback(int32_t slot);
int32_t cellSysutilCheckCallback(void);
/* Nothing is returned, so a caller cannot learn from this call whether the event was accepted. */
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);
int32_t cellSysutilQueueGuestCallback(vx_addr func, uint64_t a, uint64_t b);
int32_t cellSysutilGetSystemParamInt(int32_t id, uint32_t *value);
int32_t cellSysutilGetSystemParamString(int32_t id, char *buf, uint32_t size);
int32_t cellMsgDialogOpen2(uint32_t type, const char *msg, vx_addr callback, uint32_t userdata, uint32_t extra);
int32_t cellMsgDialogAbort(void);

/* The three callbacks share the type vx_addr, so swapping them compiles silently; the order is
   selection, then stat, then file. The load form has the same signature, so a mix-up of the two is
   not caught either. */
int32_t cellSaveDataListSave2(uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                              vx_addr func_list, vx_addr func_stat, vx_addr func_file, uint32_t container,
                              uint32_t userdata);
int32_t cellSaveDataListLoad2(uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                              vx_addr func_list, vx_addr func_stat, vx_addr func_file, uint32_t container,
                              uint32_t userdata);
int32_t cellSaveDataFixedSave2(uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                               vx_addr func_fixed, vx_addr func_stat, vx_addr func_file, uint32_t container,
                               uint32_t userdata);
int32_t cellSaveDataFixedLoad2(uint32_t version, vx_save_set_list *set_list, vx_save_set_buf *set_buf,
                               vx_addr func_fixed, vx_addr func_stat, vx_addr func_file, uint32_t container,
                               uint32_t userdata);
/* dir_name already names the directory, so there is no set_list and no selection callback, and the
   callbacks start at func_stat. */
int32_t cellSaveDataAutoSave2(uint32_t version, const char *dir_name, uint32_t err_dialog, vx_save_set_buf *set_buf,
                              vx_addr func_stat, vx_addr func_file, uint32_t container, uint32_t userdata);
int32_t cellSaveDataAutoLoad2(uint32_t version, const char *dir_name, uint32_t err_dialog, vx_save_set_buf *set_buf,
                              vx_addr func_stat, vx_addr func_file, uint32_t container, uint32_t userdata);
/* The delete calls take no version, so set_list comes first, and func_done stands where the save
   and load calls have func_stat and func_file. */
int32_t cellSaveDataFixedDelete(vx_save_set_list *set_list, vx_save_set_buf *set_buf, vx_addr func_fixed,
                                vx_addr func_done, uint32_t container, uint32_t userdata);
int32_t cellSaveDataListDelete(vx_save_set_list *set_list, vx_save_set_buf *set_buf, vx_addr func_list,
                               vx_addr func_done, uint32_t container, uint32_t userdata);
/* Nine arguments: the ninth (userdata) goes on the caller's stack. */
int32_t cellSaveDataUserAutoLoad(uint32_t version, uint32_t user, const char *dir_name, uint32_t err_dialog,
                                 vx_save_set_buf *set_buf, vx_addr func_stat, vx_addr func_file, uint32_t container,
                                 uint32_t userdata);
int32_t cellSaveDataUserAutoSave(uint32_t version, uint32_t user, const char *dir_name, uint32_t err_dialog,
                                 vx_save_set_buf *set_buf, vx_addr func_stat, vx_addr func_file, uint32_t container,
                                 uint32_t userdata);
/* This one also has nine arguments, with userdata on the stack. Despite its name it takes
   func_fixed, not func_list, and err_dialog is second here but third in cellSaveDataAutoLoad2, so
   arguments cannot be copied across in order. */
int32_t cellSaveDataListAutoLoad(uint32_t version, uint32_t err_dialog, vx_save_set_list *set_list,
                                 vx_save_set_buf *set_buf, vx_addr func_fixed, vx_addr func_stat, vx_addr func_file,
                                 uint32_t container, uint32_t userdata);

#endif
