// Input: one input-thread tick with four SDL2 virtual pads against reading the same four pads with
// plain SDL calls (an update, then every button and axis the tick can read); cellPadGetData
// dispatched by NID as guest code calls it (through the snapshot provider) against a plain copy of
// the record's bytes into guest memory; and what a player pays: the input thread's CPU at its 250
// ticks a second, and one per-frame pad read.
#include "host/input/input_internal.h"
#include "libs/cellPad/cell_pad.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"
#include "tests/host/input/virtual_pads.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int PADS = 4;
constexpr uint32_t DATA = 0x10010000u;

uint64_t s_ms = 1000;
uint64_t s_ns = 1000000000;
// The real services, kept before the tick benchmark replaces them.
InputOps s_real_ops = input_ops;

struct TickBench {
    InputThreadState *state = nullptr;
    VirtualPad pads[PADS];
    SDL_GameController *plain[PADS] = {};
    bool ready = false;
};

TickBench &tick_bench() {
    static TickBench b = [] {
        TickBench t;
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        input_ops.tick_ms = [] { return s_ms; };
        input_ops.clock_ns = [] { return s_ns; };
        input_ops.window_sample = [](WindowInputSample *out) {
            *out = WindowInputSample{};
            out->window_id = 1;
            out->focus = 1;
        };
        PlayerSettings d;
        player_settings_make_defaults(&d);
        player_settings_move(&input_config(), &d);
        player_settings_destroy(&d);
        input_shared_reset();
        t.state = new InputThreadState();
        std::string error;
        if (!gamepads_init(&t.state->pads, &error)) return t;
        for (int i = 0; i < PADS; i++) {
            if (!virtual_pad_attach(&t.pads[i], 0x054C, 0x0CE6, "Bench pad")) return t;
            t.plain[i] = SDL_GameControllerOpen(t.pads[i].device_index);
        }
        gamepads_refresh(&t.state->pads);
        input_thread_begin(t.state);
        t.ready = t.state->pads.pads.size() == PADS;
        return t;
    }();
    return b;
}

void one_tick(TickBench &b) {
    s_ms += 4;
    s_ns += 4000000;
    input_tick(b.state);
}

int plain_read(TickBench &b) {
    SDL_GameControllerUpdate();
    int sum = 0;
    for (SDL_GameController *g : b.plain) {
        for (int i = 0; i < SDL_CONTROLLER_BUTTON_MAX; i++) sum += SDL_GameControllerGetButton(g, SDL_GameControllerButton(i));
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; a++) sum += SDL_GameControllerGetAxis(g, SDL_GameControllerAxis(a));
    }
    return sum;
}

void BM_input_tick_vs_plain_sdl(benchmark::State &state) {
    TickBench &b = tick_bench();
    if (!b.ready) {
        state.SkipWithError("no virtual pads");
        return;
    }
    double tick_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        one_tick(b);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(plain_read(b));
        auto t2 = std::chrono::steady_clock::now();
        tick_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["tick_us"] = tick_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["plain_us"] = plain_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["tick_over_plain"] = plain_s > 0 ? tick_s / plain_s : 0;
}

// The game's pad read: a provider standing in for the input thread's snapshot.
int bench_provider(uint32_t port, PadHostState *out, void *) {
    if (port != 0) return 0;
    *out = PadHostState{0x4010, 10, 20, 30, 40, 0, 0, 512, 399, 512, 512, 1, 0};
    return 1;
}

uint32_t s_pad_nid = 0;

bool pad_bench_setup() {
    static const bool ready = [] {
        if (!vm_reserve()) return false;
        ppu_hle_init();
        s_pad_nid = nid_from_name("cellPadGetData");
        cellPad_set_state_provider(bench_provider, nullptr);
        cellPadInit_hle(7, 0, 0, 0, 0, 0, 0, 0);
        cellPadSetPortSetting_hle(0, 6, 0, 0, 0, 0, 0, 0);
        return true;
    }();
    return ready;
}

PpuContext pad_context() {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = 0x00100000;
    ctx.gpr[3] = 0;
    ctx.gpr[4] = DATA;
    ctx.tid = 1;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

void BM_cellPadGetData_by_nid_vs_copy(benchmark::State &state) {
    if (!pad_bench_setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    uint8_t image[CELL_PAD_DATA_BYTES];
    PpuContext ctx = pad_context();
    ppu_hle_dispatch(s_pad_nid, &ctx);
    std::memcpy(image, vm_base + DATA, sizeof image);
    double nid_s = 0, copy_s = 0;
    for (auto _ : state) {
        PpuContext c = pad_context();
        auto t0 = std::chrono::steady_clock::now();
        ppu_hle_dispatch(s_pad_nid, &c);
        auto t1 = std::chrono::steady_clock::now();
        std::memcpy(vm_base + DATA + 0x1000, image, sizeof image);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        nid_s += std::chrono::duration<double>(t1 - t0).count();
        copy_s += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["getdata_ns"] = nid_s * 1e9 / static_cast<double>(state.iterations());
    state.counters["copy_ns"] = copy_s * 1e9 / static_cast<double>(state.iterations());
    state.counters["getdata_over_copy"] = copy_s > 0 ? nid_s / copy_s : 0;
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The real input thread for a second with four pads while this thread sleeps: its share of one core.
void BM_input_thread_cpu(benchmark::State &state) {
    input_ops = s_real_ops;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Pads attached before the thread starts: its first refresh opens them.
    SDL_InitSubSystem(SDL_INIT_JOYSTICK);
    VirtualPad pads[PADS];
    for (VirtualPad &p : pads) virtual_pad_attach(&p, 0x054C, 0x0CE6, "CPU pad");
    input_ops.window_sample = [](WindowInputSample *out) {
        *out = WindowInputSample{};
        out->window_id = 1;
        out->focus = 1;
    };
    if (!input_init()) {
        state.SkipWithError("input_init failed");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        double c0 = process_cpu_s();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu = process_cpu_s() - c0;
    }
    input_shutdown();
    for (VirtualPad &p : pads) virtual_pad_detach(&p);
    state.counters["cpu_percent"] = cpu * 100.0;
}

BENCHMARK(BM_input_tick_vs_plain_sdl);
BENCHMARK(BM_cellPadGetData_by_nid_vs_copy);
BENCHMARK(BM_input_thread_cpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
