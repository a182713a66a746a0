/* cellSysutil through the game's own calls: callback slots and the events queued to them, a
 * message dialog answered at the next check (never inside the dialog call), deferred calls that
 * run at the next check, and a check made from inside a deferred call, which delivers events but
 * runs no nested drain. */
#include "vx_sdk.h"
#include "vx_sysutil.h"

static int g_depth;

static void on_event(uint64_t status, uint64_t param, uint64_t userdata) {
    vx_printf("event status=0x%X param=%u userdata=0x%X depth=%d\n", (unsigned)status, (unsigned)param,
              (unsigned)userdata, g_depth);
}

static void on_dialog(uint64_t result, uint64_t userdata) {
    vx_printf("dialog answered %d (userdata 0x%X)\n", (int)(int32_t)result, (unsigned)userdata);
}

static void later(uint64_t a, uint64_t b) {
    vx_printf("deferred call %u %u depth=%d\n", (unsigned)a, (unsigned)b, g_depth);
}

static void nested(uint64_t a, uint64_t b) {
    (void)b;
    vx_printf("deferred call %u: queues a call and an event, then checks\n", (unsigned)a);
    cellSysutilQueueGuestCallback(VX_DESC(later), 2, 0);
    cellSysutilQueueEvent(0, 0x303, 7);
    g_depth++;
    cellSysutilCheckCallback();
    g_depth--;
    vx_printf("nested check returned\n");
}

int main(void) {
    vx_printf("register slot 4: %08X\n", (unsigned)cellSysutilRegisterCallback(4, VX_DESC(on_event), 0));
    cellSysutilRegisterCallback(0, VX_DESC(on_event), 0xA0);
    cellSysutilRegisterCallback(2, VX_DESC(on_event), 0xA2);
    cellSysutilQueueEvent(0, 0x101, 1);
    cellSysutilQueueEvent(1, 0x102, 2); /* no callback: consumed silently */
    cellSysutilQueueEvent(2, 0x103, 3);
    vx_printf("check 1\n");
    cellSysutilCheckCallback();

    vx_printf("open dialog: %d\n", (int)cellMsgDialogOpen2(VX_MSGDIALOG_TYPE_BUTTON_YESNO, "Overwrite the save?",
                                                            VX_DESC(on_dialog), 0xD1, 0));
    vx_printf("dialog opened, nothing answered yet\n");
    cellSysutilCheckCallback();

    cellSysutilQueueGuestCallback(VX_DESC(nested), 1, 0);
    vx_printf("check 2\n");
    cellSysutilCheckCallback();
    vx_printf("check 3\n");
    cellSysutilCheckCallback();

    cellSysutilUnregisterCallback(2);
    cellSysutilQueueEvent(2, 0x104, 4);
    vx_printf("check 4 (slot 2 gone)\n");
    cellSysutilCheckCallback();

    char name[16];
    cellSysutilGetSystemParamString(0x0113, name, 5);
    vx_printf("user name, 5 bytes: '%s'\n", name);
    uint32_t lang = 99;
    cellSysutilGetSystemParamInt(0x0111, &lang);
    vx_printf("language %u\n", (unsigned)lang);
    vx_printf("null address: %08X\n", (unsigned)cellSysutilGetSystemParamInt(0x0111, 0));
    return 0;
}
