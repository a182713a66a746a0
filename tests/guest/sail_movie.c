/* A movie through the game's own cellSail calls: a player with an event handler, a graphics adapter
 * with open, close and format callbacks (the format record read inside the callback, after calls of
 * its own), a descriptor, open, start, frames polled until the end, stop, close, finalise; an event
 * handler that stops the player from inside the start events; and the refusals: calls out of order,
 * URIs outside the game folder or without a terminator, a file that is no movie. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_movie.h"

static uint8_t g_player[512] __attribute__((aligned(16)));
static uint8_t g_adapter[256] __attribute__((aligned(16)));
static uint8_t g_sound[256] __attribute__((aligned(16)));
static uint8_t g_report[24] __attribute__((aligned(8)));
static uint8_t g_format[32] __attribute__((aligned(8)));
static uint32_t g_callbacks[3];
static char g_long_uri[1100];
static int g_stop_in_start;
static int g_end_events;

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t be16(const uint8_t *p) {
    return (uint32_t)p[0] << 8 | p[1];
}

static void on_event(uint32_t arg, uint64_t event, uint32_t first, uint32_t second) {
    uint32_t kind = (uint32_t)(event >> 32), detail = (uint32_t)event;
    vx_printf("event arg=%X kind=%u detail=%u first=%u second=%u\n", arg, kind, detail, first, second);
    if (kind == 3 && first == 7) g_end_events++;
    if (g_stop_in_start && kind == 2 && detail == 10) {
        g_stop_in_start = 0;
        vx_printf("  stop from the handler: %08X\n", cellSailPlayerStop(g_player, 0x55));
    }
}

static int on_open(uint32_t arg) {
    vx_printf("adapter open arg=%X\n", arg);
    return 0;
}

static int on_open_fails(uint32_t arg) {
    vx_printf("adapter open arg=%X fails\n", arg);
    return -1;
}

static void on_close(uint32_t arg) {
    vx_printf("adapter close arg=%X\n", arg);
}

/* Non-leaf: it saves its link register and calls before it reads the record. */
static void on_format(uint32_t arg, const uint8_t *record, uint32_t count) {
    vx_printf("format callback arg=%X open #%u\n", arg, count);
    vx_printf("  record %u %u %u %u %ux%u pitch %u alpha %u tail %02X%02X\n", record[0], record[1], record[2],
              record[3], be16(record + 4), be16(record + 6), be32(record + 8), be32(record + 12), record[16],
              record[31]);
}

static void open_with(const char *what, const char *uri) {
    uint32_t d = 0;
    uint32_t r = cellSailPlayerCreateDescriptor(g_player, 0, 0, uri, &d);
    uint32_t o = cellSailPlayerOpenStream(g_player, 0, 0);
    vx_printf("open %s: create %08X open %08X\n", what, r, o);
    cellSailPlayerDestroyDescriptor(g_player, d);
}

int main(void) {
    g_callbacks[0] = VX_DESC(on_open);
    g_callbacks[1] = VX_DESC(on_close);
    g_callbacks[2] = VX_DESC(on_format);
    uint32_t init = cellSailPlayerInitialize2(g_player, 0, VX_DESC(on_event), 0xE0, 0, 0);
    vx_printf("initialise: %08X\n", init);
    if (init != 0) {
        /* PS3_NO_SAIL: the game gets no player and shows no movie. */
        vx_printf("open without a player: %08X\n", cellSailPlayerOpenStream(g_player, 0, 0));
        return 0;
    }
    vx_printf("again: %08X\n", cellSailPlayerInitialize2(g_player, 0, VX_DESC(on_event), 0xE1, 0, 0));
    vx_printf("descriptors: %u\n", cellSailPlayerGetDescriptorCount(g_player));
    vx_printf("open without adapter or descriptor: %08X\n", cellSailPlayerOpenStream(g_player, 0, 0));
    vx_printf("start unopened: %08X\n", cellSailPlayerStart(g_player, 0, 0));
    vx_printf("adapter: %08X\n", cellSailGraphicsAdapterInitialize(g_adapter, g_callbacks, 0xA0));
    vx_printf("unknown adapter: %08X\n", cellSailPlayerSetGraphicsAdapter(g_player, 0, g_sound));
    vx_printf("set adapter: %08X\n", cellSailPlayerSetGraphicsAdapter(g_player, 0, g_adapter));
    vx_printf("format unopened: %08X\n", cellSailGraphicsAdapterGetFormat(g_adapter, g_format));
    vx_printf("frame, null report: %08X\n", cellSailGraphicsAdapterGetFrame(g_adapter, 0));
    vx_printf("sound frame, null report: %08X\n", cellSailSoundAdapterGetFrame(g_sound, 0));

    /* URIs that name no movie of the game. */
    open_with("with ..", "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/../../../../etc/passwd");
    open_with("with ..\\", "x-cell-fs:///dev_bdvd/PS3_GAME\\USRDIR\\..\\USRDIR/movies/intro.mp4");
    open_with("absolute", "x-cell-fs:///dev_bdvd//etc/passwd");
    open_with("other prefix", "x-cell-fs:///dev_hdd0/PS3_GAME/USRDIR/movies/intro.mp4");
    open_with("no movie", "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/broken.mp4");
    open_with("missing", "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/missing.mp4");
    for (int i = 0; i < (int)sizeof g_long_uri; ++i) g_long_uri[i] = 'a';
    __builtin_memcpy(g_long_uri, "x-cell-fs:///dev_bdvd/", 22);
    g_long_uri[sizeof g_long_uri - 1] = 0;
    open_with("unterminated", g_long_uri);

    /* An open callback that fails: no events, no format callback. */
    g_callbacks[0] = VX_DESC(on_open_fails);
    cellSailGraphicsAdapterInitialize(g_adapter, g_callbacks, 0xA1);
    open_with("failing callback", "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/intro.mp4");
    g_callbacks[0] = VX_DESC(on_open);
    cellSailGraphicsAdapterInitialize(g_adapter, g_callbacks, 0xA2);

    /* A name in another case than on disk. */
    uint32_t d = 0;
    vx_printf("create: %08X\n",
              cellSailPlayerCreateDescriptor(g_player, 0, 0, "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/small.mp4", &d));
    vx_printf("descriptors: %u\n", cellSailPlayerGetDescriptorCount(g_player));
    vx_printf("open: %08X\n", cellSailPlayerOpenStream(g_player, 0, 0x11));
    vx_printf("format: %08X\n", cellSailGraphicsAdapterGetFormat(g_adapter, g_format));
    vx_printf("  %ux%u pitch %u\n", be16(g_format + 4), be16(g_format + 6), be32(g_format + 8));
    vx_printf("close: %08X\n", cellSailPlayerCloseStream(g_player, 0x22));
    vx_printf("destroy descriptor: %08X\n", cellSailPlayerDestroyDescriptor(g_player, d));
    vx_printf("descriptors: %u\n", cellSailPlayerGetDescriptorCount(g_player));

    /* The movie with its sound, to its end. */
    cellSailPlayerCreateDescriptor(g_player, 0, 0, "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movies/intro.mp4", &d);
    vx_printf("open: %08X\n", cellSailPlayerOpenStream(g_player, 0, 0x33));
    vx_printf("start: %08X\n", cellSailPlayerStart(g_player, 0, 0x44));
    vx_printf("pause: %08X\n", cellSailPlayerSetPaused(g_player, 1));
    sys_timer_usleep(100000);
    vx_printf("resume: %08X\n", cellSailPlayerSetPaused(g_player, 0));
    int polls = 0;
    while (g_end_events == 0 && polls < 1000) {
        uint32_t r = cellSailGraphicsAdapterGetFrame(g_adapter, g_report);
        if (r != 0) vx_printf("frame: %08X\n", r);
        cellSailSoundAdapterGetFrame(g_sound, g_report);
        sys_timer_usleep(10000);
        polls++;
    }
    vx_printf("end seen: %s\n", g_end_events == 1 ? "yes" : "no");
    vx_printf("frame after the end: %08X, more end events: %d\n", cellSailGraphicsAdapterGetFrame(g_adapter, g_report),
              g_end_events - 1);

    /* Start again with a handler that stops the player inside the start events. */
    g_stop_in_start = 1;
    vx_printf("start with a stop inside: %08X\n", cellSailPlayerStart(g_player, 0, 0x66));
    vx_printf("stop: %08X\n", cellSailPlayerStop(g_player, 0x77));
    vx_printf("close: %08X\n", cellSailPlayerCloseStream(g_player, 0x88));
    vx_printf("finalise: %08X\n", cellSailPlayerFinalize(g_player));
    vx_printf("after finalise: %08X %08X\n", cellSailPlayerGetDescriptorCount(g_player),
              cellSailPlayerStop(g_player, 0));
    return 0;
}
