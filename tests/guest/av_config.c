/* The AV configuration rows as a game calls them: gamma as a real float argument (f1), the display
 * gamma as a float result, the configuration round trip, the export stub's finish callback, and
 * every row against null, straddling and out-of-window records. */
#include "vx_sdk.h"
#include "vx_audio.h"

/* Shared record for nearly all the calls below. It is rarely cleared, so after a call that stores
   nothing, dump prints bytes left by an earlier one. */
static uint8_t rec[512] __attribute__((aligned(16)));
static uint32_t finish_calls;
static uint32_t finish_args[2];

/* Keeps a running count but only the latest pair of arguments. */
static void on_finish(uint32_t result, uint32_t userdata) {
    ++finish_calls;
    finish_args[0] = result;
    finish_args[1] = userdata;
}

/* Prints the first n bytes of rec in memory order; n must not exceed its 512 bytes. */
static void dump(const char *what, uint32_t n) {
    vx_printf("av: %s", what);
    for (uint32_t i = 0; i < n; ++i) vx_printf(" %02X", rec[i]);
    vx_printf("\n");
}

/* The cast to uint32_t suits status codes but would cut a float result such as 1.2 down to 1, so
   the display gamma is fetched outside this macro. */
#define ROW(expr) vx_printf("av: %-60s -> 0x%08X\n", #expr, (uint32_t)(expr))

int main(void) {
    void *null = 0;
    void *edge = (void *)(uintptr_t)0xFFFFFFF9u;  /* every record here straddles the window's end */
    void *high = (void *)(uintptr_t)0x100000000ull; /* the firmware sees the low word: 0 */
    float gamma = 0.0f;
    uint32_t bits;

    ROW(cellVideoOutSetGamma(0, 1.2f));
    ROW(cellVideoOutGetGamma(0, &gamma));
    /* Copying the bits avoids any conversion or rounding in print: 1.2f shows as 0x3F99999A. */
    memcpy(&bits, &gamma, 4);
    vx_printf("av: gamma bits 0x%08X\n", bits);
    /* One value just above 1.2 and one just below 0.8. The read after them shows whether either
       replaced the 1.2 set earlier. */
    ROW(cellVideoOutSetGamma(0, 1.25f));
    ROW(cellVideoOutSetGamma(0, 0.79f));
    ROW(cellVideoOutGetGamma(0, &gamma));
    memcpy(&bits, &gamma, 4);
    vx_printf("av: gamma still 0x%08X\n", bits);
    gamma = cellAvconfExt_display_gamma();
    memcpy(&bits, &gamma, 4);
    vx_printf("av: display gamma 0x%08X\n", bits);

    ROW(cellVideoOutGetConfiguration(0, rec, 0));
    dump("configuration", 16);
    /* Builds a 16-byte request with only its first three bytes set. The reply is then read into
       the same buffer, so the dump has to be judged together with the result of the get row. */
    memset(rec, 0, 16);
    rec[0] = 1;
    rec[1] = 1;
    rec[2] = 2;
    ROW(cellVideoOutConfigure(0, rec, 0, 0));
    ROW(cellVideoOutGetConfiguration(0, rec, 0));
    dump("configured", 16);
    ROW(cellVideoOutGetResolution(13, rec));
    dump("resolution 13", 4);
    ROW(cellVideoOutGetState(0, 0, rec));
    dump("state", 16);
    ROW(cellVideoOutGetDeviceInfo(0, 0, rec));
    dump("device", 44);
    ROW(cellVideoOut_set_resolution(2));
    ROW(cellVideoOutGetNumberOfDevice(0));
    ROW(cellVideoOutGetResolutionAvailability(0, 1, 0, 0));
    ROW(cellAudioOutGetSoundAvailability(0, 0, 4, 0));
    ROW(cellAudioOutGetSoundAvailability2(0, 0, 4, 8, 0));
    ROW(cellAudioOutGetDeviceInfo(0, 0, rec));
    dump("audio device", 18);
    ROW(cellAudioOutGetConfiguration(0, rec, 0));
    ROW(cellAudioOutGetState(0, 0, rec));
    dump("audio state", 16);
    /* The request here is whatever the audio state row left in rec. */
    ROW(cellAudioOutConfigure(0, rec, 0, 0));
    ROW(cellAudioOutSetCopyControl(0, 1));
    ROW(cellAudioOutGetNumberOfDevice(0));

    /* Hostile records. */
    ROW(cellVideoOutGetGamma(0, null));
    ROW(cellVideoOutGetGamma(0, (float *)(uintptr_t)0xFFFFFFFDu));
    ROW(cellAudioOutGetDeviceInfo(0, 0, edge));
    ROW(cellAudioOutGetConfiguration(0, high, 0));
    ROW(cellAudioOutGetState(0, 0, edge));
    ROW(cellVideoOutGetState(0, 0, edge));
    /* The record is good this time; the first argument is what differs from the earlier state row. */
    ROW(cellVideoOutGetState(2, 0, rec));
    ROW(cellVideoOutGetResolution(1, (void *)(uintptr_t)0xFFFFFFFDu));
    ROW(cellVideoOutConfigure(0, edge, 0, 0));
    ROW(cellVideoOutConfigure(1, rec, 0, 0));
    ROW(cellVideoOutGetConfiguration(0, null, 0));
    /* 256 bytes remain below 4 GiB from this address, more than the 44 dumped for the device
       earlier. */
    ROW(cellVideoOutGetDeviceInfo(0, 0, (void *)(uintptr_t)0xFFFFFF00u));
    ROW(cellVideoOutGetDeviceInfo(1, 0, rec));

    /* Video export and upload. */
    ROW(cellVideoExportStart(0, VX_DESC(on_finish), 42));
    ROW(cellVideoExportGetProgress((uint32_t *)rec));
    /* Start and progress have already been tried before this first init; the second init shows the
       answer when it is repeated. */
    ROW(cellVideoExportInit());
    ROW(cellVideoExportInit());
    ROW(cellVideoExportStart(0, VX_DESC(on_finish), 42));
    /* Printed straight after the start, so it shows a callback made during the call. The count
       also includes any made by the start before init, and 42 is the userdata passed in. */
    vx_printf("av: finish called %u times with 0x%08X, %u\n", finish_calls, finish_args[0], finish_args[1]);
    ROW(cellVideoExportAbort());
    ROW(cellVideoExportGetProgress(null));
    ROW(cellVideoExportGetProgress((uint32_t *)edge));
    ROW(cellVideoExportGetProgress((uint32_t *)rec));
    ROW(cellVideoExportEnd());
    /* Upload follows the same pattern: a start before init, init twice, then a start and a cancel. */
    ROW(cellVideoUploadStart());
    ROW(cellVideoUploadInit());
    ROW(cellVideoUploadInit());
    ROW(cellVideoUploadStart());
    ROW(cellVideoUploadCancel());
    ROW(cellVideoUploadGetStatus(null));
    ROW(cellVideoUploadGetStatus((uint32_t *)rec));
    ROW(cellVideoUploadTerm());
    /* The same cancel as before, now after the term call. */
    ROW(cellVideoUploadCancel());
    return 0;
}
