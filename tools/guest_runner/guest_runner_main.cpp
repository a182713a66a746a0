// The minimal runner of one lifted guest program, until the real start-up links in its place: load
// the packaged executable, make the registrations that exist, run the entry on this thread and end
// with the guest's exit code.
//
//   <program>_runner [EBOOT.elf]     (default: the program's packaged EBOOT.elf)
//
// Exit code: the code the guest passed to sys_process_exit (that call ends the process itself), 0
// when the entry function returned without one, 1 when the executable could not be loaded or the
// entry could not be started.
//
// Built with VEXTOR_GUEST_FRAME_CLOCK (vextor_guest_program's FRAME_CLOCK option) the runner also
// starts the frame clock as start-up does, so the command FIFO is walked, flips and vblanks tick
// and handlers run, and installs a recording RSX backend that prints one line per slot call on
// standard output (flushed, so it orders with the guest's own console lines).
#include "host/movie/movie.h"
#include "libs/cellFs/cellfs.h"
#include "libs/cellGame/cell_game.h"
#include "libs/sysPrxForUser/sys_process.h"
#include "platform/platform_file.h"
#include "runtime/diag/diag.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"
#include "runtime/startup/startup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(VEXTOR_GUEST_FRAME_CLOCK)
#include "gpu/rsx/rsx_state.h"
#include "platform/platform_thread.h"
#include "runtime/frame_clock/frame_clock.h"

namespace {

void rec_line(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    std::printf(fmt, a, b, c, d);
    std::fflush(stdout);
}

RsxBackendOps recording_backend() {
    RsxBackendOps ops{};
    ops.set_render_target = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_render_target color_a=0x%08X target=0x%X\n", st->color_offset_a, st->color_target);
    };
    ops.set_viewport = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_viewport %ux%u\n", st->viewport_width, st->viewport_height);
    };
    ops.set_blend = [](void *, const RsxState *st) { rec_line("[rsx-rec] set_blend enable=%u\n", st->blend_enable); };
    ops.set_depth_stencil = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_depth_stencil test=%u func=0x%X\n", st->depth_test_enable, st->depth_func);
    };
    ops.set_color_mask = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_color_mask 0x%08X\n", st->color_mask);
    };
    ops.set_alpha_test = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_alpha_test enable=%u\n", st->alpha_test_enable);
    };
    ops.set_shader = [](void *, const RsxState *st) {
        rec_line("[rsx-rec] set_shader program=0x%08X start=%u\n", st->shader_program, st->vp_start_slot);
    };
    ops.set_vertex_attribs = [](void *, const RsxState *) { rec_line("[rsx-rec] set_vertex_attribs\n"); };
    ops.clear = [](void *, uint32_t mask, uint32_t color, float, uint32_t stencil) {
        rec_line("[rsx-rec] clear mask=0x%X color=0x%08X stencil=%u\n", mask, color, stencil);
    };
    ops.draw_arrays = [](void *, uint32_t prim, uint32_t first, uint32_t count) {
        rec_line("[rsx-rec] draw_arrays prim=%u first=%u count=%u\n", prim, first, count);
    };
    ops.draw_indexed = [](void *, uint32_t prim, uint32_t first, uint32_t count) {
        rec_line("[rsx-rec] draw_indexed prim=%u first=%u count=%u\n", prim, first, count);
    };
    ops.bind_texture = [](void *, uint32_t unit, const RsxTextureUnit *t) {
        rec_line("[rsx-rec] bind_texture unit=%u offset=0x%08X\n", unit, t->offset);
        return 0;
    };
    return ops;
}

const RsxBackendOps s_recording = recording_backend();
void (*s_drain)() = nullptr;
void (*s_drain_to_flip)() = nullptr;

// The table goes in on the frame-clock thread, after the renderer's start-up (which may install a
// table of its own) and before the first walk.
void install_recorder() {
    if (rsx_backend != &s_recording) rsx_set_backend(&s_recording);
}

void recording_drain() {
    install_recorder();
    s_drain();
}

void recording_drain_to_flip() {
    install_recorder();
    s_drain_to_flip();
}

}  // namespace
#endif

#ifndef VEXTOR_GUEST_EBOOT
#define VEXTOR_GUEST_EBOOT "PS3_GAME/USRDIR/EBOOT.elf"
#endif

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : VEXTOR_GUEST_EBOOT;
    // As at start-up: the kernel's per-call lines only when asked for (they would otherwise be on
    // whenever standard error is not a terminal, as under the test harness).
    setenv("PS3_VERBOSE", "0", 0);
    if (!vm_reserve()) {
        std::fprintf(stderr, "ERROR: could not allocate the guest address space\n");
        return 1;
    }
    uint32_t entry = ppu_load_elf(path);
    if (entry == 0) {
        std::fprintf(stderr, "ERROR: could not load %s\n", path);
        return 1;
    }
    // As at start-up: the game's PARAM.SFO (PS3_GAME/PARAM.SFO beside USRDIR/EBOOT.elf) names it.
    cellGame_init_from_paramsfo((platform_path_parent(platform_path_parent(path)) + "/PARAM.SFO").c_str());
    // As at start-up: the game root folder (PS3_VFS_ROOT, else the executable's game folder).
    vfs_root_init(path);
    ppu_func_table_init();
    ppu_hle_init();
    // As at start-up: the runtime's override rows come before the LV2 table and shadow main-table
    // rows of the same NIDs (lightweight mutexes, thread entry points, the system time).
    ppu_hle_register_overrides();
    cellfs_register();
    lv2_init();
    cellSail_register_movie_handlers();
    guest_call_hook = guest_call_forward;
    // As at start-up: the host->guest lookups copy the finished tables before any guest code runs.
    ppu_diag_lookup_prebuild();

#if defined(VEXTOR_GUEST_FRAME_CLOCK)
    startup_env_defaults();
    s_drain = frame_clock_ops.process_fifo;
    s_drain_to_flip = frame_clock_ops.process_fifo_to_flip;
    frame_clock_ops.process_fifo = recording_drain;
    frame_clock_ops.process_fifo_to_flip = recording_drain_to_flip;
    PlatformThread frame_clock{};
    if (!platform_thread_start(&frame_clock, "frame_clock", 4u << 20, frame_clock_thread, nullptr)) {
        std::fprintf(stderr, "[frame_clock] thread creation failed\n");
        return 1;
    }
#endif

    int r = ppu_run(entry, PPU_MAIN_STACK_TOP);
    std::fflush(stdout);
    movie_shutdown();
#if defined(VEXTOR_GUEST_FRAME_CLOCK)
    frame_clock_stop.exchange(1);
    platform_thread_join(&frame_clock);
#endif
    if (r < 0) return 1;
    return g_process_exit.has_exited ? g_process_exit.code : 0;
}
