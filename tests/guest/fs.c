/* The sys_fs calls on files packaged into the game folder (fs_data/ below PS3_GAME/USRDIR): stat,
 * open, fstat, reads in pieces and whole, seeks from each origin, the error answers, and folder
 * listings sorted before printing (the two builds list in different orders). */
#include "vx_fs.h"
#include "vx_sdk.h"

/* Joined to file names by string literal concatenation, so what follows it must be a literal too. */
#define DATA "/dev_bdvd/PS3_GAME/USRDIR/"

/* Shared by both readers and overwritten by each read; a terminator is stored before the text is
   printed. */
static char text[8192];

static uint32_t fnv1a(const char *p, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    for (uint64_t i = 0; i < n; ++i) {
        /* The cast keeps bytes of 0x80 and up from being sign-extended where char is signed, which
           would change the hash. */
        h ^= (uint8_t)p[i];
        h *= 16777619u;
    }
    return h;
}

static int fold(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

/* Case-insensitive order, ties broken by the bytes so the order is total. */
static int name_cmp(const char *a, const char *b) {
    /* The first pass moves copies, because the tie-break has to start again from the beginning of
       both names. "Gamma" and "gamma" fold to the same text, so the second pass decides: 'G' - 'g'
       is 71 - 103 = -32, and "Gamma" comes first. */
    const char *x = a, *y = b;
    while (*x != '\0' && fold(*x) == fold(*y)) {
        ++x;
        ++y;
    }
    int d = fold(*x) - fold(*y);
    if (d != 0) return d;
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return (uint8_t)*a - (uint8_t)*b;
}

static void stat_line(const char *path) {
    vx_fs_stat st;
    int32_t rc = sys_fs_stat(path, &st);
    /* st may be unfilled after an error, so nothing is printed from it. */
    if (rc != 0) {
        vx_printf("stat %s -> 0x%08X\n", path, (uint32_t)rc);
        return;
    }
    /* A folder's size is the host file system's own business; only a file's is printed. */
    unsigned long long size = st.mode == VX_FS_MODE_FILE ? (unsigned long long)st.size : 0;
    vx_printf("stat %s -> mode 0x%04X size %llu block %llu uid %u gid %u\n", path, st.mode, size,
              (unsigned long long)st.blksize, st.uid, st.gid);
}

static void read_readme(void) {
    uint32_t fd = 0;
    int32_t rc = sys_fs_open(DATA "readme.txt", VX_FS_O_RDONLY, &fd);
    vx_printf("open readme -> 0x%08X\n", (uint32_t)rc);
    if (rc != 0) return;
    vx_fs_stat st;
    rc = sys_fs_fstat(fd, &st);
    vx_printf("fstat -> 0x%08X mode 0x%04X size %llu\n", (uint32_t)rc, st.mode,
              (unsigned long long)st.size);

    uint64_t got = 0, total = 0;
    int pieces = 0;
    do {
        /* Each piece lands behind the one before. A 120-byte file gives 50, 50, 20 and then 0, and
           that last empty read is printed too. The limit of 20 pieces keeps the total at 1000
           bytes or less, well inside text with room for the terminator. */
        rc = sys_fs_read(fd, text + total, 50, &got);
        vx_printf("read 50 -> 0x%08X got %llu\n", (uint32_t)rc, (unsigned long long)got);
        total += got;
        ++pieces;
    } while (rc == 0 && got != 0 && pieces < 20);
    text[total] = '\0';
    vx_printf("readme (%llu bytes):\n%s", (unsigned long long)total, text);

    /* A starting value other than the expected 5 shows whether the seek stored its result. */
    uint64_t pos = 1;
    rc = sys_fs_lseek(fd, 5, VX_FS_SEEK_SET, &pos);
    vx_printf("seek set 5 -> 0x%08X pos %llu\n", (uint32_t)rc, (unsigned long long)pos);
    sys_fs_read(fd, text, 4, &got);
    text[got] = '\0';
    vx_printf("  read '%s'\n", text);
    /* The read of 4 bytes from offset 5 left the position at 9, so moving on by 3 should give 12. */
    rc = sys_fs_lseek(fd, 3, VX_FS_SEEK_CUR, &pos);
    vx_printf("seek cur 3 -> 0x%08X pos %llu\n", (uint32_t)rc, (unsigned long long)pos);
    sys_fs_read(fd, text, 4, &got);
    text[got] = '\0';
    vx_printf("  read '%s'\n", text);
    rc = sys_fs_lseek(fd, -14, VX_FS_SEEK_END, &pos);
    vx_printf("seek end -14 -> 0x%08X pos %llu\n", (uint32_t)rc, (unsigned long long)pos);
    /* Asks for 100 bytes with only 14 left before the end, to show a short read. */
    sys_fs_read(fd, text, 100, &got);
    text[got] = '\0';
    vx_printf("  read %llu '%s'\n", (unsigned long long)got, text);
    /* 77 is a marker: if the refused seek leaves pos alone, it is printed unchanged. got = 99 does
       the same for the read after the close. */
    pos = 77;
    rc = sys_fs_lseek(fd, 0, 3, &pos);
    vx_printf("seek origin 3 -> 0x%08X pos %llu\n", (uint32_t)rc, (unsigned long long)pos);

    rc = sys_fs_close(fd);
    vx_printf("close -> 0x%08X\n", (uint32_t)rc);
    rc = sys_fs_close(fd);
    vx_printf("close again -> 0x%08X\n", (uint32_t)rc);
    got = 99;
    rc = sys_fs_read(fd, text, 4, &got);
    vx_printf("read closed -> 0x%08X got %llu\n", (uint32_t)rc, (unsigned long long)got);
}

/* The loop has no limit of its own, so numbers.txt must fit in text. */
static void read_numbers(void) {
    uint32_t fd = 0;
    int32_t rc = sys_fs_open(DATA "numbers.txt", VX_FS_O_RDONLY, &fd);
    vx_printf("open numbers -> 0x%08X\n", (uint32_t)rc);
    if (rc != 0) return;
    /* Pieces of 100 bytes, then the whole file at once after a rewind: the same bytes. */
    uint64_t total = 0, got = 0;
    while (sys_fs_read(fd, text + total, 100, &got) == 0 && got != 0) total += got;
    vx_printf("numbers in pieces: %llu bytes fnv 0x%08X\n", (unsigned long long)total,
              fnv1a(text, total));
    uint64_t pos = 0;
    sys_fs_lseek(fd, 0, VX_FS_SEEK_SET, &pos);
    rc = sys_fs_read(fd, text, sizeof text, &got);
    /* The byte count and hash should equal those of the pieces line; a difference means the two
       ways of reading disagree. */
    vx_printf("numbers whole: 0x%08X %llu bytes fnv 0x%08X\n", (uint32_t)rc,
              (unsigned long long)got, fnv1a(text, got));
    /* Overwrites byte 40 to cut the text for printing, so it has to come after the hash. */
    text[40] = '\0';
    vx_printf("  starts '%s'\n", text);
    sys_fs_lseek(fd, -16, VX_FS_SEEK_END, &pos);
    sys_fs_read(fd, text, 16, &got);
    text[got] = '\0';
    vx_printf("  last 16 at %llu: '%s'\n", (unsigned long long)pos, text);
    sys_fs_close(fd);
}

#define MAX_ENTRIES 32

/* name has room for 255 characters and a terminator, which matches the largest value namelen can
   hold. */
typedef struct entry {
    char name[256];
    uint8_t type;
    uint8_t namelen;
    uint64_t count;
} entry;

static entry entries[MAX_ENTRIES];

static void list(const char *path) {
    uint32_t fd = 0;
    int32_t rc = sys_fs_opendir(path, &fd);
    vx_printf("opendir %s -> 0x%08X\n", path, (uint32_t)rc);
    if (rc != 0) return;
    int n = 0;
    for (;;) {
        vx_fs_dirent e;
        uint64_t count = 0;
        rc = sys_fs_readdir(fd, &e, &count);
        /* Stops on an error, at the end of the folder (count 0) or when the table is full. In the
           last case the entry just read is dropped, and the line below reports 32 entries. */
        if (rc != 0 || count == 0 || n == MAX_ENTRIES) break;
        /* The extra byte is the terminator, which name_cmp and the printing rely on. */
        memcpy(entries[n].name, e.name, (size_t)e.namelen + 1);
        entries[n].type = e.type;
        entries[n].namelen = e.namelen;
        entries[n].count = count;
        ++n;
    }
    vx_printf("  end -> 0x%08X after %d entries\n", (uint32_t)rc, n);
    /* Insertion sort on whole records, so type, length and count travel with their name. t has to
       be a copy, since the shifting overwrites entries[i]. */
    for (int i = 1; i < n; ++i) {
        entry t = entries[i];
        int j = i - 1;
        while (j >= 0 && name_cmp(entries[j].name, t.name) > 0) {
            entries[j + 1] = entries[j];
            --j;
        }
        entries[j + 1] = t;
    }
    for (int i = 0; i < n; ++i) {
        vx_printf("  %s type %u len %u count %llu\n", entries[i].name, entries[i].type,
                  entries[i].namelen, (unsigned long long)entries[i].count);
    }
    rc = sys_fs_closedir(fd);
    vx_printf("closedir -> 0x%08X\n", (uint32_t)rc);
    /* fd still holds the closed number, so this shows the answer to a second close. */
    rc = sys_fs_closedir(fd);
    vx_printf("closedir again -> 0x%08X\n", (uint32_t)rc);
}

int main(void) {
    stat_line(DATA "readme.txt");
    stat_line(DATA "listing");
    stat_line(DATA "no_such_file");
    read_readme();
    read_numbers();

    uint32_t fd = 0;
    int32_t rc = sys_fs_open(DATA "no_such_file", VX_FS_O_RDONLY, &fd);
    vx_printf("open missing -> 0x%08X\n", (uint32_t)rc);
    rc = sys_fs_open(DATA "listing", VX_FS_O_RDONLY, &fd);
    vx_printf("open folder -> 0x%08X\n", (uint32_t)rc);
    /* The reverse of the row before: a file opened as a folder. */
    rc = sys_fs_opendir(DATA "readme.txt", &fd);
    vx_printf("opendir file -> 0x%08X\n", (uint32_t)rc);
    uint64_t n = 0;
    rc = sys_fs_write(2, "ignored", 7, &n);
    vx_printf("write to descriptor 2 -> 0x%08X count %llu\n", (uint32_t)rc, (unsigned long long)n);

    list(DATA "listing");
    list(DATA "listing/Gamma");
    return 0;
}
