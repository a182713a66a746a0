// QuorlinLauncher: the window's road to its first swap against a bare SDL2 window with an OpenGL
// context and one Dear ImGui frame (needs a display, e.g. Xvfb; skipped without one), and Save
// against the settings store's own load and save.
#include "launcher/launcher_ui.h"
#include "launcher/settings_page.h"

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <GL/gl.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

// Times one open, draw and close of the launcher window against the same cycle written in direct
// library calls, and a settings save against a load and save of the ini file. The launcher code is
// steered through globals such as settings_ini_path, launcher_settings and launcher_ui_ops, so a
// benchmark must set the ones it relies on before calling in. The three that need a folder share
// one path and remove it at the end, so they must run one after another.
bool have_display(benchmark::State &state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY (run under Xvfb)");
        return false;
    }
    return true;
}

std::string bench_folder() {
    // The process id keeps concurrent runs apart, while calls within one process get the same
    // path; create_directories accepts a folder that already exists.
    std::string dir = (std::filesystem::temp_directory_path() / ("launcher_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    return dir;
}

void BM_LauncherWindowFirstSwap(benchmark::State &state) {
    if (!have_display(state)) {
        return;
    }
    std::string dir = bench_folder();
    launcher_dir = dir;
    settings_ini_path = dir + "/player.ini";
    player_settings_make_defaults(&launcher_settings);
    for (auto _ : state) {
        // Opening and closing both sit inside the timed loop, so the figure includes teardown as
        // well as the first frame.
        if (!launcher_window_open(LauncherStart{}, false)) {
            state.SkipWithError("no window");
            break;
        }
        launcher_window_frame();
        launcher_window_close();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LauncherWindowFirstSwap)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareSdlGlImGuiFrame(benchmark::State &state) {
    if (!have_display(state)) {
        return;
    }
    for (auto _ : state) {
        SDL_Init(SDL_INIT_VIDEO);
        // Attributes only affect windows created after them; context 3.0 matches the GLSL 1.30
        // asked for below.
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_Window *w = SDL_CreateWindow("bench", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1000, 860,
                                         SDL_WINDOW_OPENGL);
        SDL_GLContext gl = SDL_GL_CreateContext(w);
        ImGui::CreateContext();
        // Keeps ImGui from reading or writing its own ini file.
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplSDL2_InitForOpenGL(w, gl);
        ImGui_ImplOpenGL3_Init("#version 130");
        // Both backends go before ImGui::NewFrame, which needs the display size they supply.
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        ImGui::Begin("x");
        ImGui::Button("Play");
        ImGui::End();
        ImGui::Render();
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(w);
        // Backends shut down while the ImGui and GL contexts they use still exist.
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        SDL_GL_DeleteContext(gl);
        SDL_DestroyWindow(w);
        SDL_Quit();
    }
}
BENCHMARK(BM_BareSdlGlImGuiFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SettingsSave(benchmark::State &state) {
    std::string dir = bench_folder();
    settings_ini_path = dir + "/player.ini";
    player_settings_make_defaults(&launcher_settings);
    launcher_ui_ops = LauncherUiOps{};
    launcher_ui_ops.read_controls = settings_read_controls;
    settings_window_build();
    // An untimed save first keeps one-off costs out of the loop.
    settings_save();
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings_save());
    }
    launcher_ui_ops = LauncherUiOps{};
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

void BM_PlayerIniLoadSave(benchmark::State &state) {
    std::string dir = bench_folder();
    std::string path = dir + "/player.ini";
    PlayerSettings s;
    player_settings_make_defaults(&s);
    // The file must exist before the first timed load.
    player_ini_save(&s, path, nullptr);
    for (auto _ : state) {
        PlayerSettings fresh;
        player_settings_init(&fresh);
        benchmark::DoNotOptimize(player_ini_load(&fresh, path, nullptr));
        // Writes s, not the copy just loaded, so each pass saves the same defaults.
        benchmark::DoNotOptimize(player_ini_save(&s, path, nullptr));
        player_settings_destroy(&fresh);
    }
    player_settings_destroy(&s);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlayerIniLoadSave)->Unit(benchmark::kMicrosecond);

}  // namespace
