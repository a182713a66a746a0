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
//
// Built with VEXTOR_GUEST_DRAW_RECORDS (the DRAW_RECORDS option) it starts the frame clock with the
// real renderer, headless (SDL's dummy video driver), with the Khronos validation layer (and
// synchronization validation) on, prints each replayed frame's draw records, one flushed
// "[draw-rec]" line each, and at the end whether validation was on and what it reported.
#include "libs/cellGame/cell_game.h"
#include "libs/cellSail/cell_sail.h"
#include "platform/platform_file.h"
#include "platform/platform_signal.h"
#include "runner/register_overrides.h"
#include "runner/startup/startup.h"
#include "runtime/diag/diag.h"
#include "runtime/hle/hle.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2_process.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(VEXTOR_GUEST_FRAME_CLOCK)
#include "gpu/rsx/rsx_state.h"
#include "platform/platform_thread.h"
#include "runner/frame_clock/frame_clock.h"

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

#if defined(VEXTOR_GUEST_DRAW_RECORDS)
#include "gpu/backend.h"
#include "gpu/gfx/gfx.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/rsx/rsx_state.h"
#include "platform/platform_thread.h"
#include "runner/frame_clock/frame_clock.h"
#include "runner/startup/startup.h"
#include "settings/settings.h"

#include <cstring>
#include <string>

namespace {

uint32_t s_frames = 0;

float stream_float(const uint8_t *p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

void print_record(uint32_t i, const DrawRecord &r, const DrawRecord *all, uint32_t parity) {
    const RendererParity &p = g_renderer.parity[parity % RENDERER_MAX_PARITIES];
    char line[2048];
    int n = 0;
    auto add = [&](const char *fmt, auto... args) {
        if (n >= 0 && static_cast<size_t>(n) < sizeof line)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, args...);
    };
    if (r.is_clear != 0) {
        add("[draw-rec] #%u clear mask=0x%X colour=(%g %g %g %g) depth=%g stencil=%u rt=0x%X", i, r.clear_mask,
            static_cast<double>(r.clear_color[0]), static_cast<double>(r.clear_color[1]),
            static_cast<double>(r.clear_color[2]), static_cast<double>(r.clear_color[3]),
            static_cast<double>(r.clear_depth), static_cast<unsigned>(r.clear_stencil), r.rt_offset);
    } else if (r.compact_format == 0) {
        add("[draw-rec] #%u legacy topo=%u verts=%u", i, r.topology, r.vertex_count);
    } else {
        add("[draw-rec] #%u draw topo=%u verts=%u stride=%u mask=0x%04X", i, r.topology, r.vertex_count,
            r.vertex_stride, r.input_mask);
        if (r.index_count != 0) add(" idx=%u/%ubit%s", r.index_count, 8 * r.index_size, r.index_restart ? "/restart" : "");
        add(" fp=0x%X ctl=%u tex=0x%X vs=%d blend=%u/0x%08X depth=0x%X bias=%d/%g cull=%u cmask=0x%X alpha=0x%X", r.fp_addr,
            r.fp_control, r.fp_texture_mask, r.vs_index, r.blend_enable, r.blend, r.depth, r.depth_bias,
            static_cast<double>(r.depth_bias_slope), r.cull, r.color_mask, r.alpha_test);
        add(" rt=0x%X vp=%u,%u,%ux%u consts=%u", r.rt_offset, r.viewport_x, r.viewport_y, r.viewport_width,
            r.viewport_height, r.vs_const_bytes);
        for (uint32_t k = 0; k < i; ++k) {
            const DrawRecord &o = all[k];
            if (o.is_clear == 0 && o.compact_format == 1 && o.vertex_offset == r.vertex_offset &&
                o.index_offset == r.index_offset && o.index_count == r.index_count && o.vertex_count == r.vertex_count) {
                add(" shares=#%u", k);
                break;
            }
        }
        const uint8_t *v = p.vertex_stream.mapped + r.vertex_offset;
        if (r.vertex_count != 0 && p.vertex_stream.mapped != nullptr) {
            add(" v0=");
            for (uint32_t s = 0; s < r.vertex_stride / 16; ++s)
                add("(%g %g %g %g)", static_cast<double>(stream_float(v + 16 * s)),
                    static_cast<double>(stream_float(v + 16 * s + 4)), static_cast<double>(stream_float(v + 16 * s + 8)),
                    static_cast<double>(stream_float(v + 16 * s + 12)));
        }
        // Attribute 0's x of the first vertices in drawing order (through the indices when indexed).
        uint32_t shown = r.index_count != 0 ? r.index_count : r.vertex_count;
        add(" x=[");
        for (uint32_t k = 0; k < shown && k < 12; ++k) {
            uint32_t at = k;
            if (r.index_count != 0) {
                const uint8_t *ib = p.index_stream.mapped + r.index_offset + static_cast<size_t>(k) * r.index_size;
                uint32_t x = 0;
                std::memcpy(&x, ib, r.index_size);
                if (x == (r.index_size == 2 ? 0xFFFFu : 0xFFFFFFFFu) && r.index_restart != 0) {
                    add("%s|", k ? " " : "");
                    continue;
                }
                at = x;
            }
            add("%s%g", k ? " " : "", static_cast<double>(stream_float(v + static_cast<size_t>(at) * r.vb_stride)));
        }
        add("%s]", shown > 12 ? " ..." : "");
    }
    std::printf("%s\n", line);
}

// What the validation layer reported since the last replay (the frames before were submitted by
// then), so a validation error shows in the output and fails the comparison.
void print_validation() {
    static bool said = false;
    static uint32_t errors = 0;
    if (!said) {
        said = true;
        std::printf("[draw-rec] validation %s\n", gfx_debug_active() ? "on" : "off");
    }
    uint32_t now = gfx_debug_error_count();
    if (now == errors) return;
    std::printf("[draw-rec] validation errors: %u\n", now - errors);
    errors = now;
    for (const GfxDebugMessage &m : gfx_debug_take_messages())
        if (m.severity == 2) std::printf("[draw-rec] validation: %s\n", m.text.c_str());
}

void print_records(const DrawRecord *records, uint32_t count, uint32_t parity) {
    print_validation();
    if (count != 0) {
        std::printf("[draw-rec] frame %u: %u records\n", ++s_frames, count);
        for (uint32_t i = 0; i < count; ++i) {
            if (count > 32 && i >= 8 && i + 1 < count) continue;  // a long frame: its start and its last
            print_record(i, records[i], records, parity);
        }
    }
    std::fflush(stdout);
}

}  // namespace
#endif

#ifndef VEXTOR_GUEST_EBOOT
#define VEXTOR_GUEST_EBOOT "PS3_GAME/USRDIR/EBOOT.elf"
#endif

// A program's host fixture (its HOST_SOURCES) may define this: it runs after the registrations,
// right before the guest, and installs whatever host state the program is tested against.
extern "C" void vextor_guest_fixture() __attribute__((weak));

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : VEXTOR_GUEST_EBOOT;
    // As at start-up: the kernel's per-call lines only when asked for (they would otherwise be on
    // whenever standard error is not a terminal, as under the test harness).
    setenv("PS3_VERBOSE", "0", 0);
    // As at start-up: termination requests are never SDL's. With a frame clock they are the
    // runner's own, which ends in order on one; without one they keep the host's default action.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
#if defined(VEXTOR_GUEST_FRAME_CLOCK) || defined(VEXTOR_GUEST_DRAW_RECORDS)
    platform_stop_signals_install();
#endif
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
    runner_register_modules();
    guest_call_hook = guest_call_forward;
    // As at start-up: the host->guest lookups copy the finished tables before any guest code runs.
    ppu_diag_lookup_prebuild();
    if (vextor_guest_fixture != nullptr) vextor_guest_fixture();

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

#if defined(VEXTOR_GUEST_DRAW_RECORDS)
    // The real renderer, without a window on any display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    gfx_debug_require(true, true);
    startup_env_defaults();
    // The button prompts as start-up sets them from PS3_BUTTON_PROMPTS (no player.ini here).
    if (const char *prompts = std::getenv("PS3_BUTTON_PROMPTS"))
        set_prompt_family(static_cast<uint32_t>(button_prompts_family(settings_utf16(prompts), 0)));
    draw_record_observer = print_records;
    PlatformThread frame_clock{};
    if (!platform_thread_start(&frame_clock, "frame_clock", 4u << 20, frame_clock_thread, nullptr)) {
        std::fprintf(stderr, "[frame_clock] thread creation failed\n");
        return 1;
    }
#endif

    int r = ppu_run(entry, PPU_MAIN_STACK_TOP);
    std::fflush(stdout);
    movie_shutdown();
#if defined(VEXTOR_GUEST_FRAME_CLOCK) || defined(VEXTOR_GUEST_DRAW_RECORDS)
    frame_clock_stop.exchange(1);
    platform_thread_join(&frame_clock);
#endif
    if (r < 0) return 1;
    return process_exit_code_or(0);
}
