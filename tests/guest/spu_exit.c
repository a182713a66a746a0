/* SPU thread groups that end in every way, from images made three ways (the image file staged by
 * system call 156, the ELF in memory by system call 157 and by the firmware's import): exit
 * statuses folded into the join's (5 and 9 give 0, 3 and -2 give -2), a group exit (cause 1), a
 * terminate of one blocked and one polling thread (cause 4), thread and group ids, the exit-status
 * and configuration calls. */
#include "vx_sdk.h"
#include "vx_spu.h"

extern const unsigned char vx_spu_exit_elf[];
extern const unsigned int vx_spu_exit_elf_size;

static vx_spu_image g_file_img, g_syscall_img, g_firmware_img;
static vx_spu_args g_args[8];

static void show_image(const char *what, uint32_t rc, const vx_spu_image *img) {
    vx_printf("%s: %08X type %u entry %05X segments %u\n", what, rc, img->type, img->entry, img->nsegs);
}

/* A group of n threads of the image, thread i with mode modes[i] and value values[i]. */
static uint32_t make_group(const vx_spu_image *img, uint32_t n, const uint32_t *modes, const int32_t *values,
                           uint32_t *tids) {
    uint32_t gid = 0;
    uint32_t rc = sys_spu_thread_group_create(&gid, n, 100, 0);
    if (rc != 0) vx_printf("group create: %08X\n", rc);
    for (uint32_t i = 0; i < n; ++i) {
        g_args[i].arg[0] = VX_SPU_ARG(modes[i]);
        g_args[i].arg[1] = VX_SPU_ARG(values[i]);
        rc = sys_spu_thread_initialize(&tids[i], gid, i, img, &g_args[i]);
        if (rc != 0) vx_printf("thread init: %08X\n", rc);
    }
    return gid;
}

static void run(const char *what, const vx_spu_image *img, uint32_t n, const uint32_t *modes,
                const int32_t *values) {
    uint32_t tids[8];
    uint32_t gid = make_group(img, n, modes, values, tids);
    uint32_t start = sys_spu_thread_group_start(gid);
    uint32_t cause = 0;
    int32_t status = 0;
    uint32_t rc = sys_spu_thread_group_join(gid, &cause, &status);
    vx_printf("%s: group %X start %08X join %08X cause %u status %d; threads", what, gid, start, rc, cause,
              (int)status);
    for (uint32_t i = 0; i < n; ++i) {
        int32_t st = 0;
        rc = sys_spu_thread_get_exit_status(tids[i], &st);
        vx_printf(" %X:%08X/%d", tids[i], rc, (int)st);
    }
    vx_printf("; destroy %08X\n", sys_spu_thread_group_destroy(gid));
}

int main(void) {
    show_image("image open", vx_spu_image_open(&g_file_img, "/dev_bdvd/PS3_GAME/USRDIR/exit.elf"), &g_file_img);
    show_image("image import (system call)", vx_spu_image_import(&g_syscall_img, vx_spu_exit_elf, 0),
               &g_syscall_img);
    show_image("image import (firmware)",
               (uint32_t)_sys_spu_image_import(&g_firmware_img, VX_ADDR(vx_spu_exit_elf), 0), &g_firmware_img);
    vx_spu_image missing;
    show_image("image open of a missing file", vx_spu_image_open(&missing, "/dev_bdvd/PS3_GAME/USRDIR/none.elf"),
               &missing);

    const uint32_t exits[2] = {0, 0};
    const int32_t five_nine[2] = {5, 9}, three_minus2[2] = {3, -2};
    run("statuses 5 and 9", &g_file_img, 2, exits, five_nine);
    run("statuses 3 and -2", &g_syscall_img, 2, exits, three_minus2);
    const uint32_t group_exit[1] = {1};
    const int32_t three[1] = {3};
    run("a group exit with 3", &g_firmware_img, 1, group_exit, three);
    const uint32_t empty[1] = {4};
    const int32_t zero[1] = {0};
    run("an exit stop with an empty mailbox", &g_syscall_img, 1, empty, zero);

    /* One thread waits for a mailbox word, one polls for it: a terminate ends both. */
    const uint32_t waiting[2] = {2, 3};
    const int32_t unused[2] = {0, 0};
    uint32_t tids[8];
    uint32_t gid = make_group(&g_syscall_img, 2, waiting, unused, tids);
    vx_printf("waiting group %X start %08X\n", gid, sys_spu_thread_group_start(gid));
    int32_t st = 0;
    vx_printf("exit status while it runs: %08X\n", sys_spu_thread_get_exit_status(tids[0], &st));
    vx_printf("a start while it runs: %08X\n", sys_spu_thread_group_start(gid));
    vx_printf("terminate with 7: %08X\n", sys_spu_thread_group_terminate(gid, 7));
    uint32_t cause = 0;
    int32_t status = 0;
    uint32_t rc = sys_spu_thread_group_join(gid, &cause, &status);
    vx_printf("join after the terminate: %08X cause %u status %d\n", rc, cause, (int)status);
    uint32_t stopped = 0;
    for (uint32_t spins = 0; spins < 5000 && stopped < 2; ++spins) {
        stopped = 0;
        for (uint32_t i = 0; i < 2; ++i) stopped += sys_spu_thread_get_exit_status(tids[i], &st) == 0;
        if (stopped < 2) sys_timer_usleep(1000);
    }
    vx_printf("both threads stopped: %s\n", stopped == 2 ? "yes" : "no");

    /* Configuration and exit-status calls. */
    vx_printf("set configuration 4: %08X, 3: %08X\n", sys_spu_thread_set_spu_cfg(tids[0], 4),
              sys_spu_thread_set_spu_cfg(tids[0], 3));
    uint64_t cfg = 0;
    rc = sys_spu_thread_get_spu_cfg(tids[0], &cfg);
    vx_printf("get configuration: %08X value %u\n", rc, (unsigned)cfg);
    vx_printf("of an unknown thread: %08X %08X %08X\n", sys_spu_thread_set_spu_cfg(0x2FFF, 1),
              sys_spu_thread_get_spu_cfg(0x2FFF, &cfg), sys_spu_thread_get_exit_status(0x2FFF, &st));
    vx_printf("destroy %08X\n", sys_spu_thread_group_destroy(gid));
    cause = 0;
    status = 5;
    rc = sys_spu_thread_group_join(gid, &cause, &status);
    vx_printf("join of the destroyed group: %08X cause %u status %d\n", rc, cause, (int)status);
    return 0;
}
