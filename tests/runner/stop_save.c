/* A game that is saving when it is told to stop: an automatic save whose file callback says so on
 * the console, then waits until /dev_hdd0/go exists (at most a minute) before it hands over
 * DATA.BIN, so the save is in flight for as long as the test wants; after the save it says so and
 * waits until it is stopped. */
#include "vx_sdk.h"
#include "vx_fs.h"
#include "vx_lv2.h"
#include "vx_sysutil.h"

static const char DATA[] = "the data of a save that was in flight";
static char g_buf[64];
static vx_save_system_file_param g_param;
static int g_step;

static void func_stat(vx_save_cb_result *cb, vx_save_stat_get *get, vx_save_stat_set *set) {
    (void)get;
    memset(&g_param, 0, sizeof g_param);
    memcpy(g_param.title, "Stop", 5);
    memcpy(g_param.sub_title, "In flight", 10);
    set->set_param = VX_ADDR(&g_param);
    cb->result = 0;
}

static void func_file(vx_save_cb_result *cb, vx_save_file_get *get, vx_save_file_set *set) {
    static const char name[] = "DATA.BIN";
    (void)get;
    if (g_step++ != 0) {
        cb->result = VX_SAVEDATA_CBRESULT_OK_LAST;
        return;
    }
    vx_printf("[stop_save] writing\n");
    vx_fs_stat st;
    for (int i = 0; i < 6000 && sys_fs_stat("/dev_hdd0/go", &st) != 0; ++i) sys_timer_usleep(10000);
    memcpy(g_buf, DATA, sizeof DATA);
    set->file_operation = VX_SAVEDATA_FILEOP_WRITE;
    set->file_type = VX_SAVEDATA_FILETYPE_NORMAL;
    set->file_name = VX_ADDR(name);
    set->file_offset = 0;
    set->file_size = sizeof DATA - 1;
    set->file_buf = VX_ADDR(g_buf);
    set->file_buf_size = sizeof g_buf;
    cb->result = VX_SAVEDATA_CBRESULT_OK_NEXT;
}

int main(void) {
    static vx_save_set_buf setbuf;
    static vx_save_dir_item items[4];
    setbuf.dir_list_max = 4;
    setbuf.file_list_max = 4;
    setbuf.buf_size = sizeof items;
    setbuf.buf = VX_ADDR(items);
    int32_t r = cellSaveDataAutoSave2(0, "STOP-00", 0, &setbuf, VX_DESC(func_stat), VX_DESC(func_file), 0, 0);
    vx_printf("[stop_save] saved %08X\n", (unsigned)r);
    for (;;) sys_timer_usleep(100000);
    return 0;
}
