// The launcher window in this process under a private Xvfb server, driven by xdotool at the
// rectangles ImGui drew the controls at: a binding captured on the pad picture, Save read back, a
// virtual pad listed and then kept as the saved pad once gone, a language switch that keeps unsaved
// edits, and a few pixels of a screenshot. Run through xvfb_run.py.
#include "launcher/launcher_ui.h"
#include "launcher/settings_page.h"
#include "launcher_test_util.h"
#include "platform/platform_process.h"
#include "virtual_pads.h"
#include "xvfb_video_libraries.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <functional>

extern "C" const char *__lsan_default_suppressions() {
    return XVFB_LSAN_SUPPRESSIONS;
}

namespace {

std::string run_output(const std::vector<std::string> &argv) {
    LauncherTestDir tmp;
    PlatformSpawnOptions options;
    options.stdout_path = tmp.join("out.txt");
    PlatformProcess p;
    std::string error;
    if (!platform_process_spawn(&p, argv, options, &error)) {
        return "spawn failed: " + error;
    }
    PlatformExitStatus st;
    platform_process_wait(&p, 20000, &st);
    platform_process_close(&p);
    return launcher_test_read(tmp.join("out.txt"));
}

// Runs frames until the condition holds (or about 4 s pass).
bool frames_until(const std::function<bool()> &done) {
    for (int i = 0; i < 400; ++i) {
        launcher_window_frame();
        if (done()) {
            return true;
        }
    }
    return false;
}

void frames(int n) {
    for (int i = 0; i < n; ++i) {
        launcher_window_frame();
    }
}

// Opens the window on a fresh settings folder, English, and gives it the input focus.
void open_window(const LauncherTestDir &dir) {
    xvfb_keep_video_libraries_loaded();
    launcher_dir = dir.join("bin");
    settings_ini_path = dir.join("data/player.ini");
    player_settings_make_defaults(&launcher_settings);
    launcher_settings.LauncherLanguage = u"en";
    launcher_env_reset(&launcher_env, {"PATH=/usr/bin:/bin"});
    edit_mapping = -1;
    // A loaded machine's Xvfb may refuse a connection for a moment; the launcher then declines to
    // open rather than come up unseen, and a later try reaches the server.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        opened = launcher_window_open(LauncherStart{}, false);
        if (!opened) {
            SDL_Delay(500);
        }
    }
    ASSERT_TRUE(opened);
    frames(10);
    SDL_SetWindowInputFocus(launcher_ui_window());
    SDL_RaiseWindow(launcher_ui_window());
    frames(10);
}

struct Screen {
    int wx = 0, wy = 0;
    void locate() { SDL_GetWindowPosition(launcher_ui_window(), &wx, &wy); }
    void move(float x, float y) {
        run_output({"xdotool", "mousemove", std::to_string(wx + static_cast<int>(x)), std::to_string(wy + static_cast<int>(y))});
        frames(4);
    }
    void click(float x, float y) {
        move(x, y);
        run_output({"xdotool", "click", "1"});
        frames(4);
    }
    void click_item(int key) {
        UiRect r{};
        ASSERT_TRUE(frames_until([&] { return launcher_ui_item_rect(key, &r); })) << "item " << key;
        click(r.x + r.w / 2, r.y + r.h / 2);
    }
    // The centre of an action's hotspot on the pad picture.
    void click_hotspot(int action) {
        UiRect panel{};
        ASSERT_TRUE(launcher_ui_panel_rect(&panel));
        float s = std::min(panel.w / PANEL_W, panel.h / PANEL_H);
        PanelRect r = pad_hotspot_rect(pad_hotspots[action]);
        click(panel.x + (r.x + r.w / 2) * s, panel.y + (r.y + r.h / 2) * s);
    }
    void choose(int combo, int index) {
        click_item(combo);
        click_item(combo * 1000 + index);
        frames(4);
    }
};

TEST(LauncherWindow, BindSaveAndSwitchLanguage) {
    LauncherTestDir dir;
    ASSERT_NO_FATAL_FAILURE(open_window(dir));
    Screen screen;
    screen.locate();
    EXPECT_EQ(status_label, "Click a controller button to edit its binding.");

    // A virtual pad appears in the list; chosen and then gone, it stays as the saved pad.
    VirtualPad pad;
    ASSERT_TRUE(virtual_pad_attach(&pad, 0x054c, 0x0268, "Launcher Test Pad"));
    EXPECT_TRUE(frames_until([] { return page.items[104].size() == 2; }));
    if (page.items[104].size() == 2) {
        EXPECT_EQ(page.items[104][1], "Launcher Test Pad");
        screen.choose(104, 1);
        EXPECT_EQ(launcher_settings.GUID, virtual_pad_guid(&pad));
    }
    virtual_pad_detach(&pad);
    EXPECT_TRUE(frames_until([] { return page.items[104].size() == 2 && page.items[104][1] == "Saved pad (offline)"; }));
    EXPECT_EQ(page.value[104], 1);

    // The keyboard map: tick the check box, choose the map, click Cross on the picture, press X.
    screen.click_item(123);
    EXPECT_EQ(launcher_settings.PcControls, 1);
    screen.choose(108, 4);
    EXPECT_EQ(edit_mapping, 4);
    screen.click_hotspot(PAD_ACTION_CROSS);
    EXPECT_EQ(binding_capture.target, PAD_ACTION_CROSS);
    EXPECT_TRUE(frames_until([] { return binding_capture.released; }));
    run_output({"xdotool", "key", "x"});
    EXPECT_TRUE(frames_until([] { return binding_capture.target < 0; }));
    EXPECT_EQ(launcher_settings.keyboard[PAD_ACTION_CROSS], (Binding{BINDING_KEY, 0x58}));
    EXPECT_EQ(status_label, "Binding applied. Save settings to preserve it.");

    screen.click_item(110);
    EXPECT_EQ(status_label, "Settings saved. They will apply when the game starts.");
    // The clicked button has the keyboard focus: Enter clicks it again.
    status_label = "waiting";
    run_output({"xdotool", "key", "Return"});
    EXPECT_TRUE(frames_until([] { return status_label == "Settings saved. They will apply when the game starts."; }));
    PlayerSettings back;
    player_settings_init(&back);
    ASSERT_TRUE(player_ini_load(&back, settings_ini_path, nullptr));
    EXPECT_EQ(back.keyboard[PAD_ACTION_CROSS], (Binding{BINDING_KEY, 0x58}));
    EXPECT_EQ(back.PcControls, 1);
    EXPECT_EQ(back.GUID, launcher_settings.GUID);
    player_settings_destroy(&back);

    // An unsaved display mode survives the switch to Spanish.
    screen.choose(101, 2);
    EXPECT_EQ(page.value[101], 2);
    screen.choose(112, 1);
    EXPECT_TRUE(frames_until([] { return !ui_english; }));
    EXPECT_EQ(page.items[101][0], "Ventana");
    EXPECT_EQ(page.value[101], 2);
    EXPECT_EQ(launcher_settings.display_mode, u"fullscreen");

    // Pixels: the window background and the Play button at rest.
    screen.move(2, 2);
    frames(6);
    UiRect play{};
    ASSERT_TRUE(launcher_ui_item_rect(111, &play));
    std::string shot = dir.join("shot.png");
    run_output({"import", "-window", "root", shot});
    auto pixel = [&](float x, float y) {
        return run_output({"convert", shot, "-format",
                           "%[pixel:p{" + std::to_string(screen.wx + static_cast<int>(x)) + "," +
                               std::to_string(screen.wy + static_cast<int>(y)) + "}]",
                           "info:"});
    };
    EXPECT_EQ(pixel(play.x + 6, play.y + 3), "srgb(172,39,61)");
    EXPECT_EQ(pixel(3, 3), "srgb(16,15,18)");

    // F11 toggles full screen; Escape only leaves it.
    auto full = [] { return (SDL_GetWindowFlags(launcher_ui_window()) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0; };
    run_output({"xdotool", "key", "Escape"});
    frames(6);
    EXPECT_FALSE(full());
    run_output({"xdotool", "key", "F11"});
    EXPECT_TRUE(frames_until(full));
    run_output({"xdotool", "key", "Escape"});
    EXPECT_TRUE(frames_until([&] { return !full(); }));

    launcher_window_close();
}

// Draws frames after any change of what the page holds (an event makes the idle window draw).
void redraw() {
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    SDL_PushEvent(&e);
    frames(3);
}

// At the window's smallest size, in both languages, every label, button and check box and every
// choice of every combo box shows a text that fits its room; one that does not fit whole ends with
// an ellipsis after a start of its own text ("Estándar (por defecto)" was cut mid-letter before).
// The frame-generation choices and the line under them show whole: what they say this system lacks
// must not be cut away. The choice this system lacks cannot be clicked.
TEST(LauncherWindow, AtItsSmallestSizeEveryTextFitsOrEndsWithAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    auto ends_with_ellipsis = [&](const std::string &t) {
        return t.size() >= ellipsis.size() && t.compare(t.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0;
    };
    LauncherTestDir dir;
    ASSERT_NO_FATAL_FAILURE(open_window(dir));
    int min_w = 0, min_h = 0;
    SDL_GetWindowMinimumSize(launcher_ui_window(), &min_w, &min_h);
    SDL_SetWindowSize(launcher_ui_window(), min_w, min_h);
    redraw();
    Screen screen;
    screen.locate();
    int cut = 0;
    for (bool english : {true, false}) {
        SCOPED_TRACE(english ? "English" : "Spanish");
        if (!english) {
            screen.choose(112, 1);
            ASSERT_TRUE(frames_until([] { return !ui_english; }));
            redraw();
        }
        int index = 0;
        int previous_id = 0;
        for (const PageControl &c : page_control_list()) {
            ++index;
            const int key = c.id ? c.id : -index;
            const bool whole = c.id == 118 || previous_id == 118;
            previous_id = c.id;
            if (c.kind == PAGE_PANEL || c.kind == PAGE_SLIDER || (c.id && page.hidden[c.id])) continue;
            const int choices = c.kind == PAGE_COMBO ? static_cast<int>(page.items[c.id].size()) : 1;
            const int kept = c.kind == PAGE_COMBO ? page.value[c.id] : 0;
            for (int i = 0; i < choices; ++i) {
                std::string full = c.kind == PAGE_COMBO ? page.items[c.id][static_cast<size_t>(i)]
                                                        : launcher_text(c.english, c.spanish);
                if (c.kind == PAGE_COMBO && page.value[c.id] != i) {
                    page.value[c.id] = i;
                    redraw();
                }
                UiText t{};
                ASSERT_TRUE(launcher_ui_item_text(key, &t)) << "control " << key;
                SCOPED_TRACE("control " + std::to_string(key) + ": " + t.text);
                EXPECT_LE(t.used, t.room + 0.01f);
                if (whole) {
                    EXPECT_EQ(t.text, full);
                }
                if (t.text != full && !full.empty() && c.id != 120 && c.id != 125 && c.id != 126 &&
                    c.y != PAGE_STATUS_Y) {
                    ASSERT_TRUE(ends_with_ellipsis(t.text));
                    EXPECT_EQ(full.compare(0, t.text.size() - ellipsis.size(), t.text, 0, t.text.size() - ellipsis.size()), 0);
                    ++cut;
                }
            }
            if (c.kind == PAGE_COMBO && page.value[c.id] != kept) {
                page.value[c.id] = kept;
                redraw();
            }
        }
    }
    EXPECT_GT(cut, 0) << "the smallest size shortens some texts";
    UiText standard{};
    page.value[114] = 1;
    redraw();
    ASSERT_TRUE(launcher_ui_item_text(114, &standard));
    EXPECT_TRUE(ends_with_ellipsis(standard.text)) << standard.text;

    // Drawn disabled, the choice this system lacks takes no click: the list stays open (a click on
    // an enabled choice closes it) and nothing is picked.
    ASSERT_EQ(page.value[118], 0);
    screen.click_item(118);
    ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    screen.click_item(118 * 1000 + 1);
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) << "the choice took the click";
    EXPECT_EQ(page.value[118], 0);
    launcher_window_close();
}

TEST(LauncherWindow, PadCaptureOnAVirtualPad) {
    LauncherTestDir dir;
    ASSERT_NO_FATAL_FAILURE(open_window(dir));
    Screen screen;
    screen.locate();
    VirtualPad pad;
    ASSERT_TRUE(virtual_pad_attach(&pad, 0x054c, 0x0268, "Launcher Test Pad"));
    EXPECT_TRUE(frames_until([] { return page.items[104].size() == 2; }));
    EXPECT_EQ(edit_mapping, 0);

    // An axis past the arming limit keeps the capture waiting; past the capture limit it binds.
    virtual_pad_axis(&pad, 0, 20000);
    screen.click_hotspot(PAD_ACTION_CIRCLE);
    EXPECT_EQ(binding_capture.target, PAD_ACTION_CIRCLE);
    frames(30);
    EXPECT_FALSE(binding_capture.released);
    virtual_pad_axis(&pad, 0, 0);
    EXPECT_TRUE(frames_until([] { return binding_capture.released; }));
    virtual_pad_button(&pad, 3, true);
    EXPECT_TRUE(frames_until([] { return binding_capture.target < 0; }));
    virtual_pad_button(&pad, 3, false);
    EXPECT_TRUE(launcher_settings.families[0].present);
    EXPECT_EQ(launcher_settings.families[0].bindings[PAD_ACTION_CIRCLE], (Binding{BINDING_BUTTON, 3}));
    // Triangle's default button now clashes with Circle's new one.
    EXPECT_TRUE(binding_conflict(PAD_ACTION_TRIANGLE, true, launcher_settings.families[0].bindings).conflict);

    virtual_pad_detach(&pad);
    launcher_window_close();
}

TEST(LauncherWindow, PlayThroughTheFilePickerAndTheMessageBox) {
    LauncherTestDir dir;
    ASSERT_NO_FATAL_FAILURE(open_window(dir));
    Screen screen;
    screen.locate();
    // No game near the launcher and no zenity on PATH (an empty folder, whatever the machine has):
    // the launcher's own picker.
    launcher_env_reset(&launcher_env, {"PATH=" + dir.join("empty")});
    fake_runner_install(launcher_dir, "exit 1\n");
    launcher_test_write(dir.join("bin/zgame/PS3_GAME/USRDIR/EBOOT.elf"), "elf");
    screen.click_item(111);
    EXPECT_TRUE(frames_until([] { UiRect r; return launcher_ui_item_rect(900000, &r); }));
    // bin holds only "zgame/": entry 1 each time, then EBOOT.elf.
    for (int step = 0; step < 3; ++step) {
        screen.click_item(900001);
    }
    screen.click_item(900001);
    EXPECT_TRUE(frames_until([] { return !launcher_ui_open_modal().empty(); }));
    EXPECT_EQ(launcher_ui_open_modal(), "QuorlinVextor.exe failed to start (code 1). Check QuorlinVextor.log.");
    EXPECT_EQ(status_label, launcher_ui_open_modal());
    FakeRun run = fake_runner_report(launcher_dir);
    ASSERT_EQ(run.argv.size(), 2u);
    EXPECT_EQ(run.argv[1], dir.join("bin/zgame/PS3_GAME/USRDIR/EBOOT.elf"));
    screen.click_item(901000);
    EXPECT_TRUE(frames_until([] { return launcher_ui_open_modal().empty(); }));

    // A newer release told twice: the update text and button appear, and two prompts in turn.
    UiRect r{};
    EXPECT_FALSE(launcher_ui_item_rect(127, &r));
    update_endpoint = UpdateEndpoint{"https://releases.example", "o", "r", ""};
    std::string tag = "v1.5.3";
    launcher_post(LAUNCHER_WM_APP + 4, 0, &tag);
    launcher_post(LAUNCHER_WM_APP + 4, 0, &tag);
    EXPECT_TRUE(frames_until([] { return !launcher_ui_open_modal().empty(); }));
    EXPECT_EQ(launcher_ui_open_modal(),
              "A new update is available (v1.5.3, current v1.5.2.7).\n\nDo you want to open the download page on "
              "releases.example?");
    EXPECT_EQ(page.text[126], "New update available: v1.5.3\nCurrent version: v1.5.2.7");
    EXPECT_TRUE(launcher_ui_item_rect(127, &r));
    screen.click_item(901002);
    EXPECT_FALSE(launcher_ui_open_modal().empty());
    screen.click_item(901002);
    EXPECT_TRUE(frames_until([] { return launcher_ui_open_modal().empty(); }));
    EXPECT_TRUE(launcher_ui_item_rect(127, &r));
    update_endpoint = update_endpoint_builtin();
    latest_release_tag.clear();
    launcher_window_close();
}

}  // namespace

TEST(LauncherWindow, WithoutADisplayTheWindowStaysClosed) {
    // SDL would fall back to its off-screen driver: a launcher nobody can see.
    // Neither X nor Wayland (a developer's desktop may offer both).
    const bool had_display = getenv("DISPLAY") != nullptr;
    std::string display = had_display ? getenv("DISPLAY") : "";
    const char *wayland = getenv("WAYLAND_DISPLAY");
    std::string wayland_display = wayland ? wayland : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    LauncherTestDir dir;
    launcher_dir = dir.join("bin");
    settings_ini_path = dir.join("data/player.ini");
    player_settings_make_defaults(&launcher_settings);
    EXPECT_FALSE(launcher_window_open(LauncherStart{}, false));
    if (had_display) setenv("DISPLAY", display.c_str(), 1);
    if (wayland != nullptr) setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
    // The next open reaches the server again.
    ASSERT_NO_FATAL_FAILURE(open_window(dir));
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    launcher_window_close();
}
