/* The built-in demo game: a small guest program that shows what the runner runs today. It prints
 * through the console, computes something real on the way (a checksum, a sort, a bit of floating
 * point and a vector), calls a firmware import, reads a data file of its game folder through cellFs,
 * stays a moment so the game window comes up and shows its frames, and exits with 0. */
#include "vx_lv2.h"
#include "vx_sdk.h"

VX_IMPORT(int32_t, cellSysmoduleInitialize, (void));
VX_IMPORT(int32_t, cellFsOpen, (const char *path, int32_t flags, uint32_t *fd, const void *arg, uint64_t size));
VX_IMPORT(int32_t, cellFsRead, (uint32_t fd, void *buf, uint64_t nbytes, uint64_t *nread));
VX_IMPORT(int32_t, cellFsClose, (uint32_t fd));

static uint32_t crc32(const uint8_t *p, uint32_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

static void sort(int32_t *v, int n) {
    for (int i = 1; i < n; i++) {
        int32_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
}

int main(int argc, char **argv) {
    vx_printf("[demo] Quorlin demo starting (argc=%d, argv[0]=%s)\n", argc, argc > 0 ? argv[0] : "?");

    int32_t rc = cellSysmoduleInitialize();
    vx_printf("[demo] cellSysmoduleInitialize -> %d\n", rc);

    static uint8_t data[4096];
    for (uint32_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 7 + 3);
    vx_printf("[demo] crc32 of 4 KiB: 0x%08x\n", crc32(data, sizeof data));

    int32_t v[16];
    uint32_t seed = 12345;
    for (int i = 0; i < 16; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (int32_t)(seed >> 16) % 1000;
    }
    sort(v, 16);
    vx_printf("[demo] sorted: %d %d %d ... %d\n", v[0], v[1], v[2], v[15]);

    double x = 1.0;
    for (int i = 0; i < 20; i++) x = x - (x * x - 2.0) / (2.0 * x);
    vx_printf("[demo] sqrt(2) by Newton: %f\n", x);

    /* demo.txt is packaged beside the EBOOT. */
    static char text[256];
    uint32_t fd = 0;
    uint64_t got = 0;
    int32_t fs = cellFsOpen("/dev_bdvd/PS3_GAME/USRDIR/demo.txt", 0, &fd, 0, 0);
    if (fs == 0) {
        fs = cellFsRead(fd, text, sizeof text - 1, &got);
        cellFsClose(fd);
    }
    if (fs == 0) {
        text[got] = '\0';
        uint32_t len = (uint32_t)got;
        if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
        vx_printf("[demo] demo.txt through cellFs: %u bytes, crc32 0x%08x: %s\n", (uint32_t)got,
                  crc32((const uint8_t *)text, len), text);
    } else {
        vx_printf("[demo] demo.txt through cellFs failed: 0x%08x\n", (uint32_t)fs);
    }

    /* The window and its device come up on the frame clock's thread beside the game. */
    sys_timer_usleep(2000000);
    vx_printf("[demo] all done, exiting with 0\n");
    return 0;
}
