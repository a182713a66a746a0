/* A list load through the save picker: three saves, then two list loads; the host fixture plays the
 * player (Down, Enter on the first, Escape on the second). With the picker off the game's own
 * choice is loaded both times. */
#include "vx_sdk.h"
#include "vx_sysutil.h"

/* Saves and loads share one pair of callbacks, steered by file-level state. save() puts the
   sub-title and text in g_sub and g_data before its call, func_stat fills the parameters from them
   and rewinds g_file_step, and func_file then describes one transfer and ends the sequence on its
   next call. main leaves g_read at zero for the saves and sets it before the list loads, which
   turns the same func_file from writing to reading. */
static const char *g_sub = "A";
static const char *g_data = "";
static int g_read;
static int g_file_step;
static char g_buf[64];
static vx_save_system_file_param g_param;

/* Copies the terminator too, hence n + 1; dst must have room for it. */
static void str_copy(char *dst, const char *src) {
    size_t n = vx_strlen(src);
    memcpy(dst, src, n + 1);
}

static void func_stat(vx_save_cb_result *cb, vx_save_stat_get *get, vx_save_stat_set *set) {
    vx_printf("  funcStat: dir=%s\n", get->dir_name);
    memset(&g_param, 0, sizeof g_param);
    str_copy(g_param.title, "Title");
    str_copy(g_param.sub_title, g_sub);
    str_copy(g_param.detail, "Name: Ana\nPlay Time: 1:02:03");
    set->set_param = VX_ADDR(&g_param);
    /* Each operation must start func_file at step 0; a leftover 2 from the one before would end it
       with no transfer. */
    g_file_step = 0;
    cb->result = 0;
}

static void func_file(vx_save_cb_result *cb, vx_save_file_get *get, vx_save_file_set *set) {
    static const char name[] = "DATA.BIN";
    /* The text is in g_buf only once the step 0 request has been carried out, so it is printed on
       the following call. */
    if (g_file_step == 1 && g_read) vx_printf("  read %u bytes: '%s'\n", (unsigned)get->exc_size, g_buf);
    int step = g_file_step++;
    if (step == 0) {
        memset(g_buf, 0, sizeof g_buf);
        set->file_type = VX_SAVEDATA_FILETYPE_NORMAL;
        set->file_name = VX_ADDR(name);
        set->file_offset = 0;
        set->file_buf = VX_ADDR(g_buf);
        /* One byte is held back: at most 63 of the 64 are filled, and the zeroed last byte ends
           the string for %s. */
        set->file_buf_size = sizeof g_buf - 1;
        if (g_read) {
            set->file_operation = VX_SAVEDATA_FILEOP_READ;
            set->file_size = sizeof g_buf - 1;
        } else {
            set->file_operation = VX_SAVEDATA_FILEOP_WRITE;
            str_copy(g_buf, g_data);
            /* The terminator is not saved: "zero" is written as 4 bytes. */
            set->file_size = (uint32_t)vx_strlen(g_data);
        }
        cb->result = VX_SAVEDATA_CBRESULT_OK_NEXT;
        return;
    }
    cb->result = VX_SAVEDATA_CBRESULT_OK_LAST;
}

static void func_list(vx_save_cb_result *cb, vx_save_list_get *get, vx_save_list_set *set) {
    vx_printf("  funcList: listed=%u\n", (unsigned)get->dir_list_num);
    (void)set;
    cb->result = 0;
}

static vx_save_set_list g_list;
static vx_save_set_buf g_setbuf;
static vx_save_dir_item g_items[8];

static void rc(const char *what, int32_t r) { vx_printf("%s -> %08X\n", what, (unsigned)r); }

static void save(const char *dir, const char *sub, const char *data) {
    g_sub = sub;
    g_data = data;
    rc(dir, cellSaveDataAutoSave2(0, dir, 0, &g_setbuf, VX_DESC(func_stat), VX_DESC(func_file), 0, 0));
}

int main(void) {
    g_list.sort_type = 1; /* by sub-title */
    g_list.sort_order = 1;
    g_list.dir_name_prefix = 0;
    g_setbuf.dir_list_max = 8;
    g_setbuf.file_list_max = 8;
    g_setbuf.buf_size = sizeof g_items;
    g_setbuf.buf = VX_ADDR(g_items);
    save("DATA-00", "A", "zero");
    save("DATA-01", "B", "one");
    save("DATA-02", "C", "two");
    g_read = 1;
    vx_printf("== list load: Down, Enter\n");
    rc("ListLoad2", cellSaveDataListLoad2(0, &g_list, &g_setbuf, VX_DESC(func_list), VX_DESC(func_stat),
                                          VX_DESC(func_file), 0, 0));
    vx_printf("== list load: Escape\n");
    rc("ListLoad2", cellSaveDataListLoad2(0, &g_list, &g_setbuf, VX_DESC(func_list), VX_DESC(func_stat),
                                          VX_DESC(func_file), 0, 0));
    return 0;
}
