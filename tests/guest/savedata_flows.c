/* cellSaveData through the game's own calls, on real folders under a fresh PS3_GAMEDATA_ROOT:
 * automatic, list and fixed saves and loads (new slots and an incomplete slot among them), both
 * deletes, what each funcStat and funcFile result does to a save (an error keeps the old one), and
 * the ninth argument of the context-record calls as the compiler places it. */
#include "vx_sdk.h"
#include "vx_sysutil.h"

/* ---- The game's save script ---------------------------------------------------------------------- */

static const char *g_title = "Title";
/* The key the list calls sort by. main moves it from B to E as it goes, and func_stat hands it
   over on every call, so the later saves over SAVE-00 carry E and no longer B. reset leaves it
   alone. */
static const char *g_sub = "A";
static const char *g_data = "";        /* written to DATA.BIN when not empty */
static int g_read;                     /* read DATA.BIN and print it */
static int32_t g_stat_result;
static int32_t g_file_result;          /* funcFile's answer after its operations */
/* Counts the calls of func_file within one save or load; func_stat sets it back to 0. */
static int g_file_step;
static char g_buf[64];
/* Static because func_stat hands out its address, and a local would be gone once the callback
   returns. The name buffers below are static for the same reason. */
static vx_save_system_file_param g_param;
static const char *g_fixed_name = "";
static int32_t g_fixed_result;
static const char *g_new_name = "";
static vx_save_new_data g_new;
static char g_new_name_buf[32];
static char g_fixed_name_buf[32];

/* Copies the terminator too, so dst needs room for the length plus one. Nothing is checked here: a
   32-byte name buffer takes at most 31 characters. */
static void str_copy(char *dst, const char *src) {
    size_t n = vx_strlen(src);
    memcpy(dst, src, n + 1);
}

/* Prints two counts, but only the listed entries are read from the list; a list address of 0
   prints no names. */
static void show_list(const char *who, uint32_t num, uint32_t listed, vx_addr list) {
    vx_printf("  %s: dirNum=%u listed=%u", who, (unsigned)num, (unsigned)listed);
    const vx_save_dir_item *items = (const vx_save_dir_item *)(uintptr_t)list;
    for (uint32_t i = 0; list != 0 && i < listed; ++i) vx_printf(" %s", items[i].dir_name);
    vx_printf("\n");
}

/* Prints what the call reports about the save, then supplies the parameters and the answer under
   test. It does the same for loads and saves. */
static void func_stat(vx_save_cb_result *cb, vx_save_stat_get *get, vx_save_stat_set *set) {
    vx_printf("  funcStat: dir=%s new=%u title='%s' files=%u userdata=0x%X\n", get->dir_name,
              (unsigned)get->is_new_data, get->param.title, (unsigned)get->file_num, (unsigned)cb->userdata);
    const vx_save_file_stat *files = (const vx_save_file_stat *)(uintptr_t)get->file_list;
    for (uint32_t i = 0; i < get->file_list_num; ++i)
        vx_printf("    file %s type %u size %u\n", files[i].file_name, (unsigned)files[i].file_type,
                  (unsigned)files[i].size);
    /* Clears what the previous call left, so a shorter title has no old tail and the fields not
       set here are zero. */
    memset(&g_param, 0, sizeof g_param);
    str_copy(g_param.title, g_title);
    str_copy(g_param.sub_title, g_sub);
    set->set_param = VX_ADDR(&g_param);
    /* Without this, the next save would begin at a later step, and func_file would answer without
       asking for its read or write. */
    g_file_step = 0;
    cb->result = g_stat_result;
}

/* Works in two steps. Step 0 asks for one read or write of DATA.BIN and answers OK_NEXT to be
   called again; step 1 prints what a read brought and gives g_file_result. With nothing to read or
   write, step 0 gives g_file_result at once. */
static void func_file(vx_save_cb_result *cb, vx_save_file_get *get, vx_save_file_set *set) {
    static const char name[] = "DATA.BIN";
    /* Looks at the step before it is advanced: at 1, the read asked for in the previous call has
       filled g_buf. */
    if (g_file_step == 1 && g_read) vx_printf("  read %u bytes: '%s'\n", (unsigned)get->exc_size, g_buf);
    int step = g_file_step++;
    if (step == 0 && (g_data[0] != '\0' || g_read)) {
        memset(g_buf, 0, sizeof g_buf);
        set->file_type = VX_SAVEDATA_FILETYPE_NORMAL;
        set->file_name = VX_ADDR(name);
        set->file_offset = 0;
        set->file_buf = VX_ADDR(g_buf);
        /* 63 of the 64 bytes are offered, so the last one keeps the zero from memset and '%s'
           finds an end even after a full read. */
        set->file_buf_size = sizeof g_buf - 1;
        /* Reading wins when g_data is also set, so load_and_show need not clear g_data first. */
        if (g_read) {
            set->file_operation = VX_SAVEDATA_FILEOP_READ;
            set->file_size = sizeof g_buf - 1;
        } else {
            set->file_operation = VX_SAVEDATA_FILEOP_WRITE;
            str_copy(g_buf, g_data);
            /* The text goes out without its terminator: "first data" makes a file of 10 bytes. */
            set->file_size = (uint32_t)vx_strlen(g_data);
        }
        cb->result = VX_SAVEDATA_CBRESULT_OK_NEXT;
        return;
    }
    cb->result = g_file_result;
}

/* Prints the list before answering, so a call that g_fixed_result ends early still shows which
   saves exist. */
static void func_fixed(vx_save_cb_result *cb, vx_save_list_get *get, vx_save_fixed_set *set) {
    show_list("funcFixed", get->dir_num, get->dir_list_num, get->dir_list);
    str_copy(g_fixed_name_buf, g_fixed_name);
    set->dir_name = VX_ADDR(g_fixed_name_buf);
    set->option = 0;
    cb->result = g_fixed_result;
}

static void func_list(vx_save_cb_result *cb, vx_save_list_get *get, vx_save_list_set *set) {
    show_list("funcList", get->dir_num, get->dir_list_num, get->dir_list);
    /* A new save is offered only when a name is set; otherwise new_data is left as it came. */
    if (g_new_name[0] != '\0') {
        str_copy(g_new_name_buf, g_new_name);
        g_new.dir_name = VX_ADDR(g_new_name_buf);
        set->new_data = VX_ADDR(&g_new);
    }
    cb->result = 0;
}

static void func_done(vx_save_cb_result *cb, vx_save_done_get *get) {
    vx_printf("  funcDone: dir=%s excResult=%08X\n", get->dir_name, (unsigned)get->exc_result);
    cb->result = 0;
}

static vx_save_set_list g_list;
static vx_save_set_buf g_setbuf;
static vx_save_dir_item g_items[8];

/* Runs once, at the start of main. After that each section puts back the globals it changed, so a
   new section has to do the same. */
static void reset(void) {
    g_title = "Title";
    g_data = "";
    g_read = 0;
    g_stat_result = 0;
    g_file_result = VX_SAVEDATA_CBRESULT_OK_LAST;
    g_fixed_result = 0;
    g_new_name = "";
    memset(&g_new, 0, sizeof g_new);
    g_list.sort_type = 1; /* by sub-title, so the order does not hang on the clock */
    g_list.sort_order = 1;
    g_list.dir_name_prefix = 0;
    /* Matches the eight entries of g_items, which is the buffer handed over below; change both
       together. */
    g_setbuf.dir_list_max = 8;
    g_setbuf.file_list_max = 8;
    g_setbuf.buf_size = sizeof g_items;
    g_setbuf.buf = VX_ADDR(g_items);
}

static void rc(const char *what, int32_t r) { vx_printf("%s -> %08X\n", what, (unsigned)r); }

/* Passes 0x5A as the user data, which func_stat prints, so its lines can be told from those of
   calls passing 0. */
static int32_t auto_save(const char *dir) {
    return cellSaveDataAutoSave2(0, dir, 0, &g_setbuf, VX_DESC(func_stat), VX_DESC(func_file), 0, 0x5A);
}

/* Loads with neutral callback answers and then puts the caller's back, so it can be used in the
   middle of a case that tests other results. */
static void load_and_show(const char *dir) {
    const char *title = g_title;
    g_read = 1;
    int32_t stat = g_stat_result, file = g_file_result;
    g_stat_result = 0;
    g_file_result = VX_SAVEDATA_CBRESULT_OK_LAST;
    rc("  load", cellSaveDataAutoLoad2(0, dir, 0, &g_setbuf, VX_DESC(func_stat), VX_DESC(func_file), 0, 0));
    g_read = 0;
    g_stat_result = stat;
    g_file_result = file;
    g_title = title;
}

int main(void) {
    reset();
    vx_printf("== automatic save and load\n");
    g_data = "first data";
    g_sub = "B";
    rc("AutoSave2 SAVE-00", auto_save("SAVE-00"));
    load_and_show("SAVE-00");
    /* The comma operator puts -4 in place before the load starts; func_stat gives it if it is
       called for the missing save. */
    rc("AutoLoad2 of a missing save (NODATA answers 0)",
       (g_stat_result = -4, cellSaveDataAutoLoad2(0, "NOPE", 0, &g_setbuf, VX_DESC(func_stat), VX_DESC(func_file), 0,
                                                 0)));
    g_stat_result = 0;

    vx_printf("== list save with the game's new name, list load of the last (by sub-title)\n");
    g_new_name = "SAVE-01";
    g_sub = "C";
    g_data = "list data";
    rc("ListSave2", cellSaveDataListSave2(0, &g_list, &g_setbuf, VX_DESC(func_list), VX_DESC(func_stat),
                                          VX_DESC(func_file), 0, 0));
    /* Cleared so that func_list offers no new save during the load. */
    g_new_name = "";
    g_data = "";
    g_read = 1;
    rc("ListLoad2", cellSaveDataListLoad2(0, &g_list, &g_setbuf, VX_DESC(func_list), VX_DESC(func_stat),
                                          VX_DESC(func_file), 0, 0));
    g_read = 0;

    vx_printf("== fixed save, fixed load\n");
    g_fixed_name = "SAVE-02";
    g_sub = "D";
    g_data = "fixed data";
    rc("FixedSave2", cellSaveDataFixedSave2(0, &g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_stat),
                                            VX_DESC(func_file), 0, 0));
    g_data = "";
    g_read = 1;
    rc("FixedLoad2", cellSaveDataFixedLoad2(0, &g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_stat),
                                            VX_DESC(func_file), 0, 0));
    g_read = 0;
    g_fixed_result = 1;
    rc("FixedSave2 whose funcFixed answers 1", cellSaveDataFixedSave2(0, &g_list, &g_setbuf, VX_DESC(func_fixed),
                                                                      VX_DESC(func_stat), VX_DESC(func_file), 0, 0));
    g_fixed_result = 0;

    vx_printf("== an incomplete slot is filled first\n");
    g_sub = "E";
    /* No funcFile is passed, so this save has parameters but no DATA.BIN. */
    rc("AutoSave2 DATA-01 (parameters only: a stub)",
       cellSaveDataAutoSave2(0, "DATA-01", 0, &g_setbuf, VX_DESC(func_stat), 0, 0, 0));
    g_data = "slot data";
    /* Saves under DATA-02 but then loads DATA-01, which shows whether the data went into the stub. */
    rc("AutoSave2 DATA-02", auto_save("DATA-02"));
    load_and_show("DATA-01");

    vx_printf("== funcStat results on a save over SAVE-00\n");
    static const int32_t results[] = {0, 1, 2, -1, -2, -3, -4, -5};
    char what[64];
    /* Each round tries to overwrite SAVE-00 with one answer from funcStat, then saves the known
       contents again. The funcStat line of the restore tells the outcome by the title and file
       sizes it is given: 12 bytes for "changed data", 10 for "first data". */
    for (unsigned i = 0; i < sizeof results / sizeof results[0]; ++i) {
        g_stat_result = results[i];
        g_title = "changed";
        g_data = "changed data";
        vx_snprintf(what, sizeof what, "funcStat %d", (int)results[i]);
        rc(what, auto_save("SAVE-00"));
        /* Has to be neutral again before the restore, or the restore would give the tested answer
           too. */
        g_stat_result = 0;
        g_data = "first data";
        g_title = "Title";
        rc("  restore", auto_save("SAVE-00"));
    }
    vx_printf("== funcFile results after its write over SAVE-00\n");
    /* Here the answer comes after the write has been asked for, so the save is loaded back each
       time: 'changed data' means the new one was kept, 'first data' the old one. */
    for (unsigned i = 0; i < sizeof results / sizeof results[0]; ++i) {
        g_file_result = results[i];
        g_data = "changed data";
        vx_snprintf(what, sizeof what, "funcFile %d", (int)results[i]);
        rc(what, auto_save("SAVE-00"));
        g_file_result = VX_SAVEDATA_CBRESULT_OK_LAST;
        load_and_show("SAVE-00");
        g_data = "first data";
        auto_save("SAVE-00");
    }

    vx_printf("== the ninth argument\n");
    g_stat_result = 1;
    /* The first eight integer arguments travel in registers on PowerPC and the ninth on the stack.
       Each of these three calls passes a different value there, and func_stat prints what arrives
       as userdata. */
    rc("UserAutoLoad", cellSaveDataUserAutoLoad(0, 1, "SAVE-00", 0, &g_setbuf, VX_DESC(func_stat), 0, 0, 0xCAFE0009u));
    rc("UserAutoSave", cellSaveDataUserAutoSave(0, 1, "SAVE-00", 0, &g_setbuf, VX_DESC(func_stat), 0, 0, 0xCAFE0010u));
    g_fixed_name = "SAVE-00";
    g_fixed_result = 1;
    rc("ListAutoLoad", cellSaveDataListAutoLoad(0, 0, &g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_stat), 0,
                                                0, 0xCAFE0011u));
    g_stat_result = 0;
    g_fixed_result = 0;

    vx_printf("== deletes\n");
    g_fixed_name = "SAVE-02";
    rc("FixedDelete SAVE-02", cellSaveDataFixedDelete(&g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_done), 0,
                                                      0));
    /* A name that points outside the save folder; the output shows the answer it gets. */
    g_fixed_name = "../SAVE-00";
    rc("FixedDelete ../SAVE-00", cellSaveDataFixedDelete(&g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_done),
                                                         0, 0));
    /* The last by sub-title, the order set in reset. g_new_name is empty, so func_list only prints
       the list. */
    rc("ListDelete of the last", cellSaveDataListDelete(&g_list, &g_setbuf, VX_DESC(func_list), VX_DESC(func_done), 0,
                                                        0));
    /* The load is used for its list: func_fixed prints the remaining saves and then answers 1. */
    g_fixed_result = 1;
    rc("what is left", cellSaveDataFixedLoad2(0, &g_list, &g_setbuf, VX_DESC(func_fixed), VX_DESC(func_stat), 0, 0, 0));
    rc("a null setBuf", cellSaveDataAutoSave2(0, "SAVE-00", 0, 0, VX_DESC(func_stat), 0, 0, 0));
    rc("a name with a slash", auto_save("a/b"));
    return 0;
}
