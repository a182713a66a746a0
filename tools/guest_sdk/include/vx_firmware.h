/* Firmware structures as the console lays them out: big-endian, 32-bit address fields (vx_addr),
 * never C pointers, because guest C is LP64 and the firmware's records are not. Add records here as
 * guest tests start using the firmware functions that take them. */
#ifndef VX_FIRMWARE_H
#define VX_FIRMWARE_H

#include "vx_types.h"

/* The firmware result code of success. */
#define VX_CELL_OK 0

/* ---- cellSysutil and cellMsgDialog ---- */

#define VX_SYSUTIL_ERROR_VALUE 0x8002b002u
/* The codes are unsigned 32-bit constants. An int32_t result compares equal to them, but one
   widened to 64 bits first becomes 0xffffffff8002b004 and does not, so compare at 32 bits. */
#define VX_SYSUTIL_ERROR_STATUS 0x8002b004u
/* YESNO and OK are the values 1 and 2 of one field that starts at bit 4, so choose one of them and
   do not OR both into a dialog type. */
#define VX_MSGDIALOG_TYPE_BUTTON_YESNO 0x10u
#define VX_MSGDIALOG_TYPE_BUTTON_OK 0x20u
#define VX_MSGDIALOG_ERROR_DIALOG_NOT_OPENED 0x8002b010u

/* ---- cellSaveData ---- */

#define VX_SAVEDATA_CBRESULT_OK_LAST 1
/* Being 0, this is also what a cleared vx_save_cb_result says: carry on with the next step. A
   callback that wants to finish has to store VX_SAVEDATA_CBRESULT_OK_LAST. */
#define VX_SAVEDATA_CBRESULT_OK_NEXT 0
#define VX_SAVEDATA_ERROR_CBRESULT 0x8002b401u
#define VX_SAVEDATA_ERROR_ACCESS_ERROR 0x8002b402u
#define VX_SAVEDATA_ERROR_INTERNAL 0x8002b403u
#define VX_SAVEDATA_ERROR_PARAM 0x8002b404u
#define VX_SAVEDATA_ERROR_NODATA 0x8002b40bu
#define VX_SAVEDATA_FILETYPE_SECURE 0u
#define VX_SAVEDATA_FILETYPE_NORMAL 1u
#define VX_SAVEDATA_FILEOP_READ 0u
#define VX_SAVEDATA_FILEOP_WRITE 1u
#define VX_SAVEDATA_FILEOP_DELETE 2u
/* Keeps what lies beyond the written range. Writing 16 bytes at offset 0 of a 100-byte file leaves
   100 bytes, while VX_SAVEDATA_FILEOP_WRITE cuts the file to 16. */
#define VX_SAVEDATA_FILEOP_WRITE_NOTRUNC 3u

typedef struct vx_save_set_list {
    uint32_t sort_type;
    uint32_t sort_order;
    vx_addr dir_name_prefix;
    uint32_t reserved;
} vx_save_set_list;

typedef struct vx_save_set_buf {
    uint32_t dir_list_max;
    uint32_t file_list_max;
    uint32_t reserved[6];
    uint32_t buf_size;
    vx_addr buf;
} vx_save_set_buf;

typedef struct vx_save_dir_item {
    char dir_name[32];
    char list_param[8];
    uint8_t reserved[8];
} vx_save_dir_item;

typedef struct vx_save_cb_result {
    int32_t result;
    uint32_t progress;
    int32_t invalid_data;
    vx_addr invalid_data_name;
    vx_addr userdata;
    uint32_t reserved[3];
} vx_save_cb_result;

typedef struct vx_save_list_get {
    uint32_t dir_num;
    /* Number of entries at dir_list, which dir_list_max limits, whereas dir_num counts the folders
       found. Loop up to this one: with 12 folders and a limit of 10, entries 10 and 11 do not
       exist. */
    uint32_t dir_list_num;
    vx_addr dir_list;
} vx_save_list_get;

typedef struct vx_save_new_data {
    int32_t icon_position;
    vx_addr dir_name;
    vx_addr icon;
    vx_addr reserved;
} vx_save_new_data;

typedef struct vx_save_list_set {
    uint32_t focus_position;
    vx_addr focus_dir_name;
    uint32_t fixed_list_num;
    vx_addr fixed_list;
    vx_addr new_data;
    vx_addr reserved;
} vx_save_list_set;

typedef struct vx_save_fixed_set {
    vx_addr dir_name;
    vx_addr new_icon;
    uint32_t option;
    uint32_t reserved;
} vx_save_fixed_set;

typedef struct vx_save_system_file_param {
    char title[128];
    char sub_title[128];
    char detail[1024];
    uint32_t attribute;
    uint8_t reserved2[4];
    char list_param[8];
    uint8_t reserved[256];
} vx_save_system_file_param;

typedef struct vx_save_stat_get {
    int32_t hdd_free_kb;
    uint32_t is_new_data;
    int64_t atime, mtime, ctime;
    char dir_name[32];
    /* Starts at offset 64 and is 1552 bytes long, so bind follows at 1616 and file_list at 1636.
       Any change of size here moves the fields after it. */
    vx_save_system_file_param param;
    uint32_t bind;
    int32_t size_kb;
    int32_t sys_size_kb;
    uint32_t file_num;
    uint32_t file_list_num;
    vx_addr file_list;
} vx_save_stat_get;

typedef struct vx_save_file_stat {
    uint32_t file_type;
    uint32_t reserved1;
    uint64_t size;
    int64_t atime, mtime, ctime;
    /* Room for an 8.3 name and its terminator (8 + 1 + 3 + 1 = 13); the three reserved bytes after
       it round the record up to 56. */
    char file_name[13];
    uint8_t reserved2[3];
} vx_save_file_stat;

typedef struct vx_save_stat_set {
    vx_addr set_param;
    uint32_t recreate_mode;
    vx_addr indicator;
} vx_save_stat_set;

typedef struct vx_save_file_get {
    uint32_t exc_size;
    uint32_t reserved[19];
} vx_save_file_get;

typedef struct vx_save_file_set {
    uint32_t file_operation;
    uint32_t reserved;
    uint32_t file_type;
    /* Applies to files of type VX_SAVEDATA_FILETYPE_SECURE. That type and the read operation are
       both 0, so a cleared record asks for a secure read; set both fields explicitly. */
    uint8_t secure_file_id[16];
    vx_addr file_name;
    uint32_t file_offset;
    uint32_t file_size;
    uint32_t file_buf_size;
    vx_addr file_buf;
} vx_save_file_set;

typedef struct vx_save_done_get {
    int32_t exc_result;
    char dir_name[32];
    int32_t size_kb;
    int32_t hdd_free_kb;
    uint8_t reserved[68];
} vx_save_done_get;

/* These checks stop the build when a field changes width. With a C pointer as buf, for example,
   alignment would move it from offset 36 to 40 and the size would become 48. */
_Static_assert(sizeof(vx_save_set_buf) == 40, "setBuf layout");
_Static_assert(sizeof(vx_save_cb_result) == 32, "cbResult layout");
_Static_assert(sizeof(vx_save_system_file_param) == 1552, "system file parameter layout");
_Static_assert(__builtin_offsetof(vx_save_stat_get, file_list) == 1636, "statGet layout");
_Static_assert(sizeof(vx_save_file_stat) == 56, "file stat layout");
_Static_assert(__builtin_offsetof(vx_save_file_set, file_buf) == 44, "fileSet layout");
_Static_assert(sizeof(vx_save_done_get) == 112, "doneGet layout");

#endif
