/* Port 0 read every 20 ms of cellPad's clock, one line per read: under PAD_RECORD with scripted
 * presses and a stick window this is the live input, under PAD_REPLAY of that recording the replay.
 * After read 39 a scene checkpoint is taken (it does nothing without PS3_SCENE_DIR). */
#include "vx_sdk.h"
#include "vx_pad.h"

VX_IMPORT(int32_t, vxTestAdvanceClock, (uint32_t ms))
VX_IMPORT(int32_t, vxTestSceneSave, (void))

static vx_pad_data data;

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    cellPadInit(1);
    for (uint32_t i = 0; i < 80; i++) {
        vxTestAdvanceClock(20);
        int32_t rc = cellPadGetData(0, VX_ADDR(&data));
        vx_printf("read %u rc 0x%08X len %d buttons %02X %02X sticks %u %u %u %u\n", i, (unsigned)rc, data.len,
                  data.button[2], data.button[3], data.button[4], data.button[5], data.button[6], data.button[7]);
        if (i == 39) vxTestSceneSave();
    }
    cellPadEnd();
    return 0;
}
