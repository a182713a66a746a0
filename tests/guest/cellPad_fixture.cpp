// Host fixture of the cellPad guest programs: a clock that moves only when the program asks it to,
// and imports the program calls to move it, to install a table provider whose ports hold fixed
// states (port 5 has no pad, port 6 advances the clock), and to take a scene checkpoint (F5) there
// and then. cellPad then answers the same way on every run.
#include "libs/cellPad/cell_pad.h"
#include "platform/platform_thread.h"
#include "runner/scene/scene_checkpoint.h"
#include "runtime/hle/hle.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdint>

namespace {

uint64_t s_clock = 1000;

uint64_t fixture_clock() {
    return s_clock;
}

const PadHostState TABLE[5] = {
    // Up, L2 and Cross; every stick and trigger different; valid sensors.
    {0x4110, 10, 20, 30, 40, 200, 100, 600, 410, 500, 520, 1, 0},
    // Start and Circle.
    {0x2008, 1, 2, 3, 4, 5, 6, 700, 300, 600, 530, 1, 0},
    // R1 and Square, sensors not to be used.
    {0x8800, 128, 128, 128, 128, 0, 255, 1, 2, 3, 4, 0, 0},
    // Select and L3, sticks at their ends.
    {0x0003, 0, 255, 255, 0, 0, 0, 512, 399, 512, 512, 1, 0},
    // Nothing held.
    {0x0000, 128, 128, 128, 128, 0, 0, 512, 399, 512, 512, 1, 0},
};

int table_provider(uint32_t port, PadHostState *out, void *) {
    if (port == 6) {
        s_clock += 10;
        return 0;
    }
    if (port >= 5) return 0;
    *out = TABLE[port];
    return 1;
}

// vxTestUseTable(): the table provider stands in for the input thread.
void use_table(PpuContext *ctx) {
    cellPad_set_state_provider(table_provider, nullptr);
    ctx->gpr[3] = 0;
}

// vxTestAdvanceClock(ms): the program's own clock step.
void advance_clock(PpuContext *ctx) {
    s_clock += static_cast<uint32_t>(ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

std::atomic<bool> s_f5{false};

bool fixture_keys(bool *f5, bool *f9) {
    *f5 = s_f5.load();
    *f9 = false;
    return true;
}

// vxTestSceneSave(): F5 pressed and released in the window, then the checkpoint written.
void scene_save(PpuContext *ctx) {
    s_f5 = true;
    scene_checkpoint_poll();
    s_f5 = false;
    scene_checkpoint_poll();
    while (scene_snapshot_running()) platform_sleep_ms(1);
    ctx->gpr[3] = 0;
}

}  // namespace

extern "C" void vextor_guest_fixture() {
    scene_checkpoint_ops.keys = fixture_keys;
    ppu_hle_override(nid_from_name("vxTestSceneSave"), "vxTestSceneSave", scene_save);
    cellpad_host_ops.tick_ms = fixture_clock;
    cellpad_host_ops.process_ms = fixture_clock;
    ppu_hle_override(nid_from_name("vxTestAdvanceClock"), "vxTestAdvanceClock", advance_clock);
    ppu_hle_override(nid_from_name("vxTestUseTable"), "vxTestUseTable", use_table);
}
