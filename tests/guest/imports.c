/* Firmware imports: one whose NID has a handler in the runner's table (cellCameraReset and
 * cellSysmoduleInitialize answer 0) and one made-up name that nothing handles (answered with 0 and
 * reported on standard error). Calls are direct, through a pointer to the import, and in tail
 * position. */
#include "vx_sdk.h"

VX_IMPORT(int32_t, cellSysmoduleInitialize, (void))
VX_IMPORT(int32_t, cellCameraReset, (int32_t dev_num))
VX_IMPORT(int32_t, vxGuestTestMadeUpFunction, (uint32_t a, uint32_t b))

static int32_t (*volatile camera_reset)(int32_t) = cellCameraReset;

static VX_NOINLINE int32_t tail_import(uint32_t x) {
    return vxGuestTestMadeUpFunction(x, x + 1);
}

int main(void) {
    vx_printf("cellSysmoduleInitialize() = %d\n", cellSysmoduleInitialize());
    vx_printf("cellCameraReset(3) = %d\n", cellCameraReset(3));
    vx_printf("made up (12345, 678) = %d\n", vxGuestTestMadeUpFunction(12345, 678));
    vx_printf("through a pointer: %d\n", camera_reset(9));
    int32_t sum = 0;
    for (uint32_t i = 1; i <= 5; ++i) sum += tail_import(i * 1000) + (int32_t)i;
    vx_printf("tail calls: %d\n", sum);
    /* registers the caller keeps across an import survive it */
    uint64_t keep = 0x0123456789ABCDEFull;
    for (int i = 0; i < 4; ++i) keep = keep * 3 + (uint64_t)cellCameraReset(i);
    vx_printf("kept %016llx\n", (unsigned long long)keep);
    return 0;
}
