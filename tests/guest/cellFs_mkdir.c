/* cellFs as a game saving into a folder of its own: cellFsMkdir of a folder two levels below
 * USRDIR (neither exists yet), its stat, a new file created inside it, written, stat'ed and read
 * back, a second mkdir of the same folder, and the folder's listing in the order cellFsReaddir
 * delivers it (the Windows build's order: names folded to upper case, so "[" and "_" come after the
 * letters). The runner's PS3_HDD0_ROOT is a fresh folder for every run. */
#include "vx_fs.h"
#include "vx_sdk.h"

/* cellFs keeps its stat and directory-entry records in the kernel's layouts. */
typedef vx_fs_stat cell_fs_stat;
typedef vx_fs_dirent cell_fs_dirent;

VX_IMPORT(int32_t, cellFsMkdir, (const char *path, uint32_t mode))
VX_IMPORT(int32_t, cellFsStat, (const char *path, cell_fs_stat *st))
VX_IMPORT(int32_t, cellFsOpen, (const char *path, int32_t flags, int32_t *fd, const void *arg, uint64_t size))
VX_IMPORT(int32_t, cellFsWrite, (int32_t fd, const void *buf, uint64_t size, uint64_t *written))
VX_IMPORT(int32_t, cellFsRead, (int32_t fd, void *buf, uint64_t size, uint64_t *got))
VX_IMPORT(int32_t, cellFsClose, (int32_t fd))
VX_IMPORT(int32_t, cellFsOpendir, (const char *path, int32_t *fd))
VX_IMPORT(int32_t, cellFsReaddir, (int32_t fd, cell_fs_dirent *entry, uint64_t *got))
VX_IMPORT(int32_t, cellFsClosedir, (int32_t fd))

#define CELL_FS_O_RDONLY 0x0
#define CELL_FS_O_WRONLY 0x1
#define CELL_FS_O_CREAT 0x40
#define CELL_FS_O_TRUNC 0x200

#define USRDIR "/dev_hdd0/game/VXFS00001/USRDIR"
#define FOLDER USRDIR "/made/deeper"

static void stat_line(const char *what, const char *path) {
    cell_fs_stat st;
    memset(&st, 0, sizeof st);
    int32_t rc = cellFsStat(path, &st);
    vx_printf("stat %s -> 0x%08X mode 0x%04X", what, (uint32_t)rc, st.mode);
    if (rc == 0 && (st.mode & 0xF000u) == 0x8000u) vx_printf(" size %llu", (unsigned long long)st.size);
    vx_printf("\n");
}

static void make_file(const char *name) {
    char path[256];
    vx_snprintf(path, sizeof path, "%s/%s", FOLDER, name);
    int32_t fd = -1;
    int32_t rc = cellFsOpen(path, CELL_FS_O_WRONLY | CELL_FS_O_CREAT | CELL_FS_O_TRUNC, &fd, 0, 0);
    if (rc != 0) {
        vx_printf("create %s -> 0x%08X\n", name, (uint32_t)rc);
        return;
    }
    uint64_t n = 0;
    rc = cellFsWrite(fd, name, vx_strlen(name), &n);
    cellFsClose(fd);
    if (rc != 0 || n != vx_strlen(name)) vx_printf("write %s -> 0x%08X count %llu\n", name, (uint32_t)rc, (unsigned long long)n);
}

int main(void) {
    stat_line("folder before", FOLDER);
    vx_printf("mkdir -> 0x%08X\n", (uint32_t)cellFsMkdir(FOLDER, 0777));
    stat_line("folder", FOLDER);
    stat_line("parent", USRDIR "/made");

    int32_t fd = -1;
    int32_t rc = cellFsOpen(FOLDER "/save.bin", CELL_FS_O_WRONLY | CELL_FS_O_CREAT, &fd, 0, 0);
    vx_printf("create save.bin -> 0x%08X\n", (uint32_t)rc);
    if (rc == 0) {
        uint64_t n = 0;
        rc = cellFsWrite(fd, "hello, folder", 13, &n);
        vx_printf("write -> 0x%08X count %llu\n", (uint32_t)rc, (unsigned long long)n);
        vx_printf("close -> 0x%08X\n", (uint32_t)cellFsClose(fd));
    }
    stat_line("save.bin", FOLDER "/save.bin");
    rc = cellFsOpen(FOLDER "/save.bin", CELL_FS_O_RDONLY, &fd, 0, 0);
    if (rc == 0) {
        char text[32];
        uint64_t n = 0;
        memset(text, 0, sizeof text);
        cellFsRead(fd, text, sizeof text - 1, &n);
        vx_printf("read back %llu: '%s'\n", (unsigned long long)n, text);
        cellFsClose(fd);
    } else {
        vx_printf("open save.bin -> 0x%08X\n", (uint32_t)rc);
    }
    vx_printf("mkdir again -> 0x%08X\n", (uint32_t)cellFsMkdir(FOLDER "/", 0777));

    make_file("_under.txt");
    make_file("Zed.txt");
    make_file("[brk].txt");
    make_file("apple.txt");
    rc = cellFsOpendir(FOLDER, &fd);
    vx_printf("opendir -> 0x%08X\n", (uint32_t)rc);
    if (rc == 0) {
        for (int i = 0; i < 16; ++i) {
            cell_fs_dirent e;
            uint64_t n = 0;
            if (cellFsReaddir(fd, &e, &n) != 0 || n == 0) break;
            vx_printf("  %s (type %u)\n", e.name, e.type);
        }
        cellFsClosedir(fd);
    }
    return 0;
}
