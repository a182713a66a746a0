/* The built-in demo game: a small guest program that shows what the runner runs today. It prints
 * through the console, computes something real on the way (a checksum, a sort, a bit of floating
 * point and a vector), calls a firmware import, and exits with 0. */
#include "vx_sdk.h"

VX_IMPORT(int32_t, cellSysmoduleInitialize, (void));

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

    vx_printf("[demo] all done, exiting with 0\n");
    return 0;
}
