/* cellPadGetData's record, byte for byte, for the states of the fixture's table provider: press
 * mode, sensor mode, both with sensor words not to be used, neither, a second call within 4 ms and
 * a port without a pad; then hostile addresses and ports, and the information record. */
#include "vx_sdk.h"
#include "vx_pad.h"

VX_IMPORT(int32_t, vxTestUseTable, (void))

static vx_pad_data data;
static vx_pad_data scratch;
static vx_pad_info2 info;

static const char HEX[] = "0123456789ABCDEF";

static void print_bytes(const void *p, uint32_t n) {
    static char line[2 * 256 + 1];
    const uint8_t *b = (const uint8_t *)p;
    for (uint32_t i = 0; i < n; i++) {
        line[2 * i] = HEX[b[i] >> 4];
        line[2 * i + 1] = HEX[b[i] & 15];
    }
    line[2 * n] = 0;
    vx_puts(line);
}

/* The fixture's port 6 moves cellPad's clock on by 10 ms (the program's first call installs its
 * table provider). */
static void tick(void) {
    cellPadGetData(6, VX_ADDR(&scratch));
}

static void dump(const char *what, uint32_t port) {
    int32_t rc = cellPadGetData(port, VX_ADDR(&data));
    vx_printf("%s: port %u rc 0x%08X\n", what, port, (unsigned)rc);
    print_bytes(&data, sizeof data);
}

static void hostile(const char *what, uint32_t port, uint32_t address) {
    memset(&data, 0xAA, sizeof data);
    int32_t rc = cellPadGetData(port, address);
    uint32_t untouched = 1;
    const uint8_t *b = (const uint8_t *)&data;
    for (uint32_t i = 0; i < sizeof data; i++) untouched &= b[i] == 0xAA;
    vx_printf("%s: rc 0x%08X, record %s\n", what, (unsigned)rc, untouched ? "untouched" : "WRITTEN");
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    vxTestUseTable();
    vx_printf("before init: 0x%08X\n", (unsigned)cellPadGetData(0, VX_ADDR(&data)));
    vx_printf("init: 0x%08X\n", (unsigned)cellPadInit(7));
    vx_printf("init again: 0x%08X\n", (unsigned)cellPadInit(0));
    cellPadSetPortSetting(0, VX_PAD_SETTING_PRESS_ON);
    cellPadSetPortSetting(1, VX_PAD_SETTING_SENSOR_ON);
    cellPadSetPortSetting(2, VX_PAD_SETTING_PRESS_ON | VX_PAD_SETTING_SENSOR_ON);
    cellPadSetPortSetting(3, 0x10);

    tick();
    dump("press", 0);
    tick();
    dump("sensor", 1);
    tick();
    dump("press and sensor, sensor words not to be used", 2);
    tick();
    dump("neither", 3);
    tick();
    dump("again", 0);
    dump("within 4 ms", 0);
    tick();
    dump("no pad", 5);

    hostile("address 0", 0, 0);
    hostile("record past 2^32", 0, 0xFFFFFFC0u);
    hostile("null page", 0, 0x00000800u);
    hostile("port 7", 7, VX_ADDR(&data));
    hostile("port 32", 32, VX_ADDR(&data));
    hostile("port 40", 40, VX_ADDR(&data));
    vx_printf("setting port 7: 0x%08X\n", (unsigned)cellPadSetPortSetting(7, 1));
    vx_printf("capability past 2^32: 0x%08X\n", (unsigned)cellPadGetCapabilityInfo(0, 0xFFFFFF80u));
    vx_printf("vibration at 0: 0x%08X\n", (unsigned)cellPadSetActDirect(0, 0));
    vx_printf("info2 past 2^32: 0x%08X\n", (unsigned)cellPadGetInfo2(0xFFFFFFF0u));

    vx_printf("info2: 0x%08X\n", (unsigned)cellPadGetInfo2(VX_ADDR(&info)));
    print_bytes(&info, sizeof info);
    vx_printf("end: 0x%08X\n", (unsigned)cellPadEnd());
    vx_printf("end again: 0x%08X\n", (unsigned)cellPadEnd());
    return 0;
}
