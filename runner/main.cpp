// The runner's entry: turns the command line, the player's settings and the environment into a
// running game, then runs the game's entry function on this (the main) thread.
//
// This file is built for the x86-64 baseline (no SSE4.1, no AVX2): the processor check is the first
// thing it does, and an old processor must get the message rather than an illegal instruction.
// Nothing that runs before the check (static initialisers included) may need those instructions.
//
// Exits before the first thread return normally; later ones end through process_end, which flushes
// and leaves without running static destructors under threads that may still be running.
#include "runner/cpu_check.h"

#include "game/game_patches.h"
#include "gpu/frame_gen.h"
#include "gpu/output_pass.h"
#include "host/input/input.h"
#include "host/savedata_ui/savedata_ui.h"
#include "online/nxrl.h"
#include "platform/platform_paths.h"
#include "platform/platform_signal.h"
#include "platform/platform_thread.h"
#include "runner/frame_clock/frame_clock.h"
#include "runner/register_overrides.h"
#include "runner/startup/startup.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/hle/hle.h"
#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2_process.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <SDL.h>
#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#ifndef VEXTOR_TITLE_ID
#error "VEXTOR_TITLE_ID names the regional release this runner's lifted program was made from"
#endif

namespace {

constexpr size_t FRAME_CLOCK_STACK = 0x400000;
constexpr size_t WATCHER_STACK = 0x40000;

bool display_present() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *v = std::getenv(name);
        if (v != nullptr && v[0] != '\0') return true;
    }
    return false;
}

bool processor_supported() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    unsigned leaf1_ecx = 0;
    unsigned leaf7_ebx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) leaf1_ecx = ecx;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) leaf7_ebx = ebx;
    CpuMissing missing = cpu_check_features(leaf1_ecx, leaf7_ebx);
    if (missing == CPU_MISSING_NONE) return true;
    CpuCheckTexts t = cpu_check_texts(missing, cpu_check_locale_is_spanish());
    std::fputs(t.console, stderr);
    if (display_present()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, t.caption, t.text, nullptr);
    return false;
}

void start_watcher(const char *variable, const char *name, PlatformThreadFn fn) {
    if (std::getenv(variable) == nullptr) return;
    // Never joined: a watcher runs until the process ends.
    static PlatformThread watchers[2];
    static int used = 0;
    if (used < 2) platform_thread_start(&watchers[used++], name, WATCHER_STACK, fn, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    // 1. The processor.
    if (!processor_supported()) return 2;

    // 2. The command line.
    StartupArgs args;
    if (argc < 2 || !startup_parse_args(argc, argv, &args)) {
        std::printf("usage: %s <PPU ELF | --game <path>> [--data <path>]\n", argc > 0 ? argv[0] : "QuorlinVextor");
        return 2;
    }
    nxrl_set_username_option(args.username.c_str());

    // 3. The executable.
    std::string elf_path;
    if (!startup_find_executable(args.game, &elf_path)) return 2;

    // 4 to 10. Data folders and the environment every later component reads. The environment has
    // no lock: all writes to it happen in these steps, before any thread of ours starts.
    if (!args.data.empty()) platform_env_set("DIZOZEVIRIVUVI_VORO", args.data);
    startup_seed_shader_cache();
    startup_env_defaults();
    startup_export_player_settings();
    uint32_t render_height = startup_render_resolution();
    startup_clear_debug_switches();

    // 11. Host set-up and reports. Host timers already have millisecond resolution. Termination
    // requests are the runner's own (the frame clock ends in order on one), before any thread or
    // SDL subsystem starts: SDL would take them as its quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    platform_stop_signals_install();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("=== ps3vextor game runner ===\n");
    startup_write_boot_report();
    startup_write_env_dump();

    // 12. Guest memory: reserved whole, committed by the host on first touch.
    if (!vm_reserve()) {
        std::fprintf(stderr, "ERROR: could not allocate the guest address space\n");
        process_end(1);
    }
    vm_size_limit = 0;

    // 13. The executable.
    uint32_t entry_opd = ppu_load_elf(elf_path.c_str());
    if (entry_opd == 0) {
        std::fprintf(stderr, "ERROR: could not load %s\n", elf_path.c_str());
        process_end(1);
    }

    // 14. The regional release this build's lifted code was made from.
    if (!title_id_in_file(elf_path.c_str(), VEXTOR_TITLE_ID)) {
        std::fprintf(stderr,
                     "ERROR: the selected EBOOT.elf is %s but this build is %s.\nInstall with the matching regional "
                     "build: BLES09143 uses QuorlinVextor.exe, BLUS39127 uses QuorlinVextor-US.exe.\n",
                     startup_region_name(elf_path.c_str()), VEXTOR_TITLE_ID);
        process_end(1);
    }

    // 15. Store patches (each prints its own applied or skipped line) and the guest path root.
    uint64_t guest_length = vm_size_limit != 0 ? vm_size_limit : VM_RESERVATION_SIZE;
    bool hidden_entries = store_patch_hidden_entries(vm_base, guest_length);
    store_patch_all_attributes(vm_base, guest_length);
    vfs_root_init(elf_path.c_str());
    std::printf("[boot] VFS root: %s\n", vfs_root);

    // 16. The mod.
    if (sollux_mod_enabled() && sollux_overlay_init(vfs_root)) sollux_store_stats_patch(vm_base, guest_length);

    // 17, 18. Save data and the game's parameters.
    gamedata_root_init();
    startup_game_parameters();

    // 19. Registrations, in this order: the override table's first matching row wins and later
    // hooks replace earlier function-table entries. The renderer takes registrations only until
    // its device exists, so they all come before the frame clock.
    ppu_func_table_init();
    video_hooks_install();
    ppu_hle_init();
    pause_hooks_install();
    pointer_hooks_install();
    if (hidden_entries) {
        store_recolor_hooks_install(vfs_root);
        d00_portrait_bridge_init(vfs_root);
    }
    runner_register_modules();
    savedata_ui_install(vfs_root);
    if (!input_init()) process_end(1);
    guest_call_hook = guest_call_forward;
    if (output_pass_configure(render_height) != 0) process_end(1);
    if (fsr3_register() != 0) process_end(1);
    // The host->guest lookups copy the finished tables now, so that no fault handler builds them.
    ppu_diag_lookup_prebuild();
    perf_init();

    // 20, 21. The frame clock, and the texture watchers when asked for.
    PlatformThread frame_clock{};
    if (!platform_thread_start(&frame_clock, "frame_clock", FRAME_CLOCK_STACK, frame_clock_thread, nullptr)) {
        std::fprintf(stderr, "[frame_clock] thread creation failed\n");
        shutdown_once();
        perf_shutdown();
        process_end(1);
    }
    start_watcher("QUORLIN_DUMP_TEX", "tex_dump", dump_tex_watch);
    start_watcher("QUORLIN_WATCH_TEX", "tex_watch", watch_tex_change);

    // 22. The game, on this thread.
    std::printf("\n[boot] dispatching entry OPD 0x%08X (stack top 0x%08X)\n\n", entry_opd, PPU_MAIN_STACK_TOP);
    int r = ppu_run(entry_opd, PPU_MAIN_STACK_TOP);
    std::printf("\n[boot] ppu_run returned %d (entry function unwound)\n", r);

    // 23. The frame clock tears the libraries down as it leaves its loop.
    frame_clock_stop.exchange(1);
    platform_thread_join(&frame_clock);
    perf_shutdown();
    process_end(process_exit_code_or(0));
}
