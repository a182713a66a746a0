/* The game's archive pair through the cellFs imports with the mod overlay and the portrait bridge
 * in front (set up by the program's host fixture): the rewritten index and its stat, D00.ARC's
 * virtual size, reads of overlay slots that end at the slot's end, a portrait read whose bytes
 * differ from the archive's own only where the bridge recoloured them, and an AIO read of a slot
 * with a callback. */
#include "vx_fs.h"
#include "vx_sdk.h"

typedef vx_fs_stat cell_fs_stat;

/* The pad words spell out the gaps that put the 64-bit fields on 8-byte offsets, and buf is a
   32-bit guest address rather than a pointer. */
typedef struct {
    uint32_t fd;
    uint32_t pad0;
    uint64_t offset;
    uint32_t buf;
    uint32_t pad1;
    uint64_t size;
    uint64_t user;
} cell_fs_aio;

VX_IMPORT(int32_t, cellFsStat, (const char *path, cell_fs_stat *st))
VX_IMPORT(int32_t, cellFsOpen, (const char *path, int32_t flags, int32_t *fd, const void *arg, uint64_t size))
VX_IMPORT(int32_t, cellFsRead, (int32_t fd, void *buf, uint64_t size, uint64_t *got))
VX_IMPORT(int32_t, cellFsLseek, (int32_t fd, int64_t offset, int32_t whence, uint64_t *pos))
VX_IMPORT(int32_t, cellFsClose, (int32_t fd))
VX_IMPORT(int32_t, cellFsAioRead, (cell_fs_aio * aio, int32_t *id, uint32_t done))

#define USRDIR "/dev_bdvd/PS3_GAME/USRDIR/"
#define N 4020u

static uint8_t big[0x30000];
/* Holds the archive's own bytes next to those in big. Both must be large enough for the portrait
   entry plus 0x80 bytes of margin. */
static uint8_t other[0x30000];

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

/* 32-bit FNV-1a, relying on unsigned wrap-around. With n = 0 it returns the start value 811C9DC5,
   which is what an empty read prints. */
static uint32_t fnv(const uint8_t *p, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    for (uint64_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

/* The bytes start as zero, so a read that delivers nothing yields 0. The call moves the file
   position. */
static uint32_t word_at(int32_t fd, uint64_t at) {
    uint8_t w[4] = {0, 0, 0, 0};
    uint64_t pos = 0, got = 0;
    cellFsLseek(fd, (int64_t)at, 0, &pos);
    cellFsRead(fd, w, 4, &got);
    return be32(w);
}

/* The hash covers the bytes delivered, not the bytes requested, so old contents of buf after a
   short read do not affect it. */
static void read_at(int32_t fd, uint64_t at, uint64_t n, uint8_t *buf, const char *what) {
    uint64_t pos = 0, got = 0;
    int32_t rc = cellFsLseek(fd, (int64_t)at, 0, &pos);
    int32_t rr = cellFsRead(fd, buf, n, &got);
    vx_printf("%s: seek 0x%08X -> 0x%llX, read %llu -> 0x%08X got %llu fnv %08X\n", what, (uint32_t)rc,
              (unsigned long long)pos, (unsigned long long)n, (uint32_t)rr, (unsigned long long)got, fnv(buf, got));
}

static void aio_done(uint64_t aio, uint64_t error, uint64_t id, uint64_t size) {
    cell_fs_aio *a = (cell_fs_aio *)(uintptr_t)aio;
    vx_printf("aio done: error 0x%08X id %u size %llu user %llu first %02X\n", (uint32_t)error, (uint32_t)id,
              (unsigned long long)size, (unsigned long long)a->user, big[0]);
}

int main(void) {
    cell_fs_stat st;
    memset(&st, 0, sizeof st);
    int32_t rc = cellFsStat(USRDIR "D00.BIN", &st);
    vx_printf("stat D00.BIN -> 0x%08X mode 0x%04X size %llu\n", (uint32_t)rc, st.mode, (unsigned long long)st.size);
    rc = cellFsStat(USRDIR "d00.arc", &st);
    vx_printf("stat d00.arc -> 0x%08X size 0x%llX\n", (uint32_t)rc, (unsigned long long)st.size);

    int32_t bin = -1;
    /* The spelling differs in case from the stat call above and from the file the fixture writes,
       so the lookup has to ignore case. */
    rc = cellFsOpen(USRDIR "d00.Bin", 0, &bin, 0, 0);
    vx_printf("open index -> 0x%08X\n", (uint32_t)rc);
    uint8_t head[16];
    uint64_t got = 0;
    cellFsRead(bin, head, 16, &got);
    vx_printf("index %c%c%c entries %u rows at %u\n", head[0], head[1], head[2], be32(head + 8), be32(head + 12));
    const uint32_t rows[4] = {811, 812, 4016, 13};
    /* The index has 16-byte rows from byte 32, with the size at +4, followed by a table of 4-byte
       offsets. For row 13 the size is at 32 + 208 + 4 = 244 and the offset at 32 + 64320 + 52 =
       64404. */
    for (int i = 0; i < 4; ++i)
        vx_printf("row %u: size %u offset 0x%08X\n", rows[i], word_at(bin, 32 + 16u * rows[i] + 4),
                  word_at(bin, 32 + 16u * N + 4u * rows[i]));
    uint32_t portrait_at = word_at(bin, 32 + 16u * N + 4u * 13), portrait_size = word_at(bin, 32 + 16u * 13 + 4);
    cellFsClose(bin);

    int32_t arc = -1, loose = -1;
    cellFsOpen(USRDIR "D00.ARC", 0, &arc, 0, 0);
    /* The fixture writes the same archive image under this name, which gives unchanged bytes to
       compare with. */
    cellFsOpen(USRDIR "loose.bin", 0, &loose, 0, 0);
    uint64_t pos = 0;
    rc = cellFsLseek(arc, 0, 2, &pos);
    vx_printf("seek end -> 0x%08X at 0x%llX\n", (uint32_t)rc, (unsigned long long)pos);
    /* Slots are 0x400000 apart from 0x72000000, so this reads at 0x72400010. The fixture's second
       file holds 37 + i at byte i, so 35, 36 and 54 hex are expected. */
    read_at(arc, 0x72000000u + 0x400000u + 0x10, 0x20, big, "slot 1 +0x10");
    vx_printf("  first %02X %02X last %02X\n", big[0], big[1], big[0x1F]);
    read_at(arc, 0x72000000u + 0x100, 0x100, big, "slot 0 +0x100");
    read_at(arc, 0x72000000u + 7u * 0x400000u, 0x10, big, "past the slots");

    /* The 0x40 extra bytes on each side would reveal a change that spills over the entry's edges.
       The entry itself starts at index 0x40 of the buffer. */
    read_at(arc, portrait_at - 0x40, portrait_size + 0x80, big, "portrait");
    read_at(loose, portrait_at - 0x40, portrait_size + 0x80, other, "archive's own");
    uint32_t first = 0xFFFFFFFFu, last = 0, changed = 0;
    for (uint32_t i = 0; i < portrait_size + 0x80; ++i) {
        if (big[i] == other[i]) continue;
        if (first == 0xFFFFFFFFu) first = i;
        last = i;
        changed++;
    }
    /* At least one changed byte is required; otherwise a portrait that was not recoloured at all
       would pass as yes. */
    vx_printf("changed %u bytes, all inside the entry: %s\n", changed,
              changed != 0 && first >= 0x40 && last < 0x40 + portrait_size ? "yes" : "no");

    cell_fs_aio aio;
    memset(&aio, 0, sizeof aio);
    aio.fd = (uint32_t)arc;
    aio.offset = 0x72000000u + 2u * 0x400000u + 4;
    aio.buf = (uint32_t)(uintptr_t)big;
    aio.size = 16;
    aio.user = 99;
    int32_t id = -1;
    /* Clears what the portrait read left behind, so the first byte printed by the callback shows
       whether the AIO data has arrived. */
    memset(big, 0, 16);
    rc = cellFsAioRead(&aio, &id, VX_DESC(aio_done));
    vx_printf("aio -> 0x%08X id %d\n", (uint32_t)rc, id);
    cellFsClose(arc);
    cellFsClose(loose);
    return 0;
}
