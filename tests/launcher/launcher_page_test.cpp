// The settings page's rules without a window: layout, the record in the controls and back, the pad
// picture's hotspots and conflicts, and binding capture on the keyboard map.
#include "launcher/settings_page.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct PageFixture : ::testing::Test {
    LauncherTestDir dir;
    void SetUp() override {
        launcher_dir = dir.join("bin");
        settings_ini_path = dir.join("data/player.ini");
        player_settings_make_defaults(&launcher_settings);
        launcher_settings.LauncherLanguage = u"en";
        launcher_env_reset(&launcher_env, {});
        ui_game_is_us_cache = -1;
        edit_mapping = -1;
        binding_capture = BindingCapture{};
        latest_release_tag.clear();
        launcher_ui_ops = LauncherUiOps{};
        launcher_ui_ops.read_controls = settings_read_controls;
        settings_window_build();
    }
    void TearDown() override {
        launcher_ui_ops = LauncherUiOps{};
        ui_game_is_us_cache = -1;
    }
};

TEST(PageLayout, TransformAndHotspots) {
    LayoutTransform t = layout_transform(2000, 860);
    EXPECT_FLOAT_EQ(t.scale, 1.0f);
    EXPECT_EQ(t.offset_x, 500);
    EXPECT_EQ(t.offset_y, 0);
    t = layout_transform(500, 430);
    EXPECT_FLOAT_EQ(t.scale, 0.5f);
    EXPECT_EQ(t.offset_x, 0);
    t = layout_transform(1000, 1000);
    EXPECT_EQ(t.offset_y, 70);

    PanelRect sel = pad_hotspot_rect(pad_hotspots[0]);
    EXPECT_NEAR(sel.x, 254.345f, 0.001f);
    EXPECT_NEAR(sel.y, 125.515f, 0.001f);
    PanelRect r2 = pad_hotspot_rect(pad_hotspots[9]);
    EXPECT_NEAR(r2.x, 412.89f, 0.001f);
    EXPECT_NEAR(r2.y, 10.495f, 0.001f);

    // Centres hit their own hotspot at any size; a circle's corner does not.
    for (float scale : {1.0f, 1.5f}) {
        for (const PadHotspot &spot : pad_hotspots) {
            PanelRect r = pad_hotspot_rect(spot);
            EXPECT_EQ(pad_hit_test((r.x + r.w / 2) * scale, (r.y + r.h / 2) * scale, PANEL_W * scale, PANEL_H * scale),
                      spot.action);
        }
    }
    PanelRect cross = pad_hotspot_rect(pad_hotspots[14]);
    EXPECT_EQ(pad_hit_test(cross.x + 0.5f, cross.y + 0.5f, PANEL_W, PANEL_H), -1);
    EXPECT_EQ(pad_hit_test(5, 5, PANEL_W, PANEL_H), -1);
    EXPECT_EQ(pad_hit_test(300, 150, 0, PANEL_H), -1);
}

TEST(PagePanel, ConflictsLabelsAndNames) {
    Binding b[PAD_ACTION_COUNT];
    std::copy(pad_default_bindings(), pad_default_bindings() + PAD_ACTION_COUNT, b);
    // R3 and the Sixaxis throw share button 8 by default: no mark on a pad profile.
    EXPECT_FALSE(binding_conflict(PAD_ACTION_R3, true, b).conflict);
    EXPECT_TRUE(binding_conflict(PAD_ACTION_R3, false, b).conflict);
    b[PAD_ACTION_CROSS] = b[PAD_ACTION_CIRCLE];
    BindingConflict c = binding_conflict(PAD_ACTION_CROSS, true, b);
    EXPECT_TRUE(c.conflict);
    EXPECT_EQ(action_display_name(c.other, true), "Circle");
    EXPECT_EQ(binding_conflict(PAD_ACTION_CIRCLE, true, b).other, PAD_ACTION_CROSS);
    b[PAD_ACTION_RSTICK_UP] = b[PAD_ACTION_R3];
    EXPECT_FALSE(binding_conflict(PAD_ACTION_RSTICK_UP, false, b).conflict);
    b[PAD_ACTION_SELECT] = Binding{BINDING_NONE, 0};
    b[PAD_ACTION_START] = Binding{BINDING_NONE, 0};
    EXPECT_FALSE(binding_conflict(PAD_ACTION_SELECT, true, b).conflict);

    EXPECT_EQ(family_button_label(14, "✕", BUTTON_PROMPT_XBOX), "A");
    EXPECT_EQ(family_button_label(14, "✕", BUTTON_PROMPT_NINTENDO), "B");
    EXPECT_EQ(family_button_label(16, "SIX", BUTTON_PROMPT_XBOX), "SIX");
    EXPECT_EQ(family_button_label(16, "SIX", BUTTON_PROMPT_KEYBOARD_MOUSE), "↔");
    EXPECT_EQ(family_button_label(17, "▲", BUTTON_PROMPT_KEYBOARD_MOUSE), "▲");
    EXPECT_EQ(family_button_label(0, "SEL", BUTTON_PROMPT_PLAYSTATION), "SEL");
    EXPECT_EQ(action_display_name(25, true), "");
    EXPECT_EQ(action_display_name(12, false), "Triángulo");
    EXPECT_EQ(family_label_colour(13, BUTTON_PROMPT_XBOX), 0xfff04b4bu);
    EXPECT_EQ(family_label_colour(13, BUTTON_PROMPT_KEYBOARD_MOUSE), 0xfff0f5ffu);
    EXPECT_EQ(family_label_colour(2, BUTTON_PROMPT_PLAYSTATION), 0xfff0f5ffu);
}

TEST_F(PageFixture, RecordShowsAndReadsBack) {
    launcher_settings.Anisotropy = 3;
    launcher_settings.Deadzone = 0.123f;
    launcher_settings.RenderResolution = u"1080P";
    launcher_settings.Language = u"de";
    settings_window_build();
    EXPECT_EQ(page.value[102], 1);  // 3 halves once: "2×"
    EXPECT_EQ(page.items[102][page.value[102]], "2×");
    EXPECT_EQ(page.value[106], 12);
    EXPECT_EQ(page.value[100], 0);  // exact comparison: "1080P" is no entry
    EXPECT_EQ(page.items[103].size(), 8u);
    settings_read_controls();
    EXPECT_EQ(launcher_settings.Anisotropy, 2);
    EXPECT_FLOAT_EQ(launcher_settings.Deadzone, 0.123f);
    EXPECT_EQ(launcher_settings.Language, u"de");
    page.value[106] = 13;
    settings_read_controls();
    EXPECT_FLOAT_EQ(launcher_settings.Deadzone, 0.13f);

    // A slider moved turns the profile to Custom; a preset moves the sliders.
    page_control_changed(106);
    EXPECT_EQ(page.value[114], 3);
    page.value[114] = 0;
    page_control_changed(114);
    EXPECT_EQ(page.value[106], 18);
    EXPECT_FLOAT_EQ(launcher_settings.Deadzone, 0.18f);

    // The US release offers three game languages; others show and save as "auto".
    ui_game_is_us_cache = 1;
    settings_window_build();
    EXPECT_EQ(page.items[103].size(), 3u);
    EXPECT_EQ(page.value[103], 0);
    settings_read_controls();
    EXPECT_EQ(launcher_settings.Language, u"auto");
}

TEST_F(PageFixture, LanguageSwitchKeepsEditsAndSaveWritesThem) {
    EXPECT_TRUE(ui_english);
    EXPECT_EQ(page.items[101][0], "Windowed");
    page.value[101] = 2;       // Fullscreen, not saved yet
    page.value[112] = 1;       // Español
    settings_read_controls();  // what the combo's reaction does before the rebuild
    settings_window_build();
    EXPECT_FALSE(ui_english);
    EXPECT_EQ(page.items[101][0], "Ventana");
    EXPECT_EQ(page.value[101], 2);

    // "auto" follows the locale.
    launcher_settings.LauncherLanguage = u"auto";
    launcher_env_reset(&launcher_env, {"LC_ALL=", "LC_MESSAGES=es_ES.UTF-8", "LANG=en_US.UTF-8"});
    launcher_language_decide();
    EXPECT_FALSE(ui_english);
    launcher_env_reset(&launcher_env, {"LANG=de_DE.UTF-8"});
    launcher_language_decide();
    EXPECT_TRUE(ui_english);

    launcher_settings.LauncherLanguage = u"es";
    settings_window_build();
    page.value[100] = 3;
    ASSERT_EQ(settings_save(), 1);
    EXPECT_EQ(status_label, "Ajustes guardados. Se aplicarán al iniciar el juego.");
    PlayerSettings back;
    player_settings_init(&back);
    ASSERT_TRUE(player_ini_load(&back, settings_ini_path, nullptr));
    EXPECT_EQ(back.RenderResolution, u"2160p");
    EXPECT_EQ(back.display_mode, u"fullscreen");
    EXPECT_EQ(back.LauncherLanguage, u"es");
    player_settings_destroy(&back);
}

// A player.ini asking for frame generation, which this system lacks: the page shows that choice as
// not available in either language and keeps it when other settings are saved; once left for Off,
// the choice cannot be taken again.
TEST_F(PageFixture, FrameGenerationAskedForIsKeptButNotOffered) {
    launcher_settings.frame_gen = u"fsr3";
    ASSERT_TRUE(player_ini_save(&launcher_settings, settings_ini_path, nullptr));
    launcher_settings.frame_gen = u"off";
    ASSERT_TRUE(player_ini_load(&launcher_settings, settings_ini_path, nullptr));
    struct Case {
        const char16_t *language;
        const char *off, *fsr3;
    } cases[] = {{u"en", "30 native FPS (recommended)", "FSR 3.1 · Not available here"},
                 {u"es", "30 FPS nativos (recomendado)", "FSR 3.1 · No disponible aquí"}};
    for (const Case &c : cases) {
        launcher_settings.LauncherLanguage = c.language;
        settings_window_build();
        ASSERT_EQ(page.items[118].size(), 2u);
        EXPECT_EQ(page.items[118][0], c.off);
        EXPECT_EQ(page.items[118][1], c.fsr3);
        EXPECT_EQ(page.value[118], 1);
        EXPECT_FALSE(page_item_unavailable(118, 0));
        EXPECT_TRUE(page_item_unavailable(118, 1));
        EXPECT_FALSE(page_item_unavailable(100, 1));
    }

    page.value[100] = 1;
    ASSERT_EQ(settings_save(), 1);
    PlayerSettings back;
    player_settings_init(&back);
    ASSERT_TRUE(player_ini_load(&back, settings_ini_path, nullptr));
    EXPECT_EQ(back.frame_gen, u"fsr3");
    EXPECT_EQ(back.RenderResolution, u"1080p");

    // Off is taken; the unavailable choice is not taken again, so Off is what is saved.
    page.value[118] = 0;
    page_control_changed(118);
    page.value[118] = 1;
    page_control_changed(118);
    EXPECT_EQ(page.value[118], 0);
    ASSERT_EQ(settings_save(), 1);
    ASSERT_TRUE(player_ini_load(&back, settings_ini_path, nullptr));
    EXPECT_EQ(back.frame_gen, u"off");
    player_settings_destroy(&back);
}

TEST_F(PageFixture, SavedPadOfflineAndMappingList) {
    launcher_settings.GUID = "030000004c0500006802000011010000";
    launcher_settings.Serial = "s1";
    pad_list_refresh(true);
    ASSERT_EQ(page.items[104].size(), 2u);
    EXPECT_EQ(page.items[104][1], "Saved pad (offline)");
    EXPECT_EQ(page.value[104], 1);
    settings_read_controls();
    EXPECT_EQ(launcher_settings.GUID, "030000004c0500006802000011010000");
    page.value[104] = 0;
    page_control_changed(104);
    EXPECT_TRUE(launcher_settings.GUID.empty());
    EXPECT_TRUE(launcher_settings.Serial.empty());
    EXPECT_EQ(motion_status_text, "No pad (Right stick / I J K L)");

    EXPECT_EQ(page.items[108].size(), 4u);
    page.value[123] = 1;
    page_control_changed(123);
    EXPECT_EQ(page.items[108].size(), 5u);
    EXPECT_EQ(edit_mapping, 0);
    page.value[108] = 4;
    page_control_changed(108);
    EXPECT_EQ(edit_mapping, 4);
    page.value[123] = 0;
    page_control_changed(123);
    EXPECT_EQ(edit_mapping, 0);
    EXPECT_EQ(page.text[120], "P1 (Auto): PlayStation");
}

TEST_F(PageFixture, KeyboardCaptureWaitsForReleaseAndStoresGenericKeys) {
    launcher_settings.PcControls = 1;
    edit_mapping = 4;
    bool held[256] = {};
    held[1] = true;  // the click that started it is still down
    binding_capture_start(PAD_ACTION_CROSS, 1000);
    binding_capture_poll(1016, true, held);
    EXPECT_FALSE(binding_capture.released);
    binding_capture_poll(1032, true, held);
    EXPECT_EQ(binding_capture.target, PAD_ACTION_CROSS);
    held[1] = false;
    binding_capture_poll(1048, true, held);
    EXPECT_TRUE(binding_capture.released);
    // Shift down: generic 16 and sided 160 both held; the sided codes are skipped.
    held[16] = held[160] = true;
    binding_capture_poll(1064, true, held);
    EXPECT_EQ(binding_capture.target, -1);
    EXPECT_EQ(launcher_settings.keyboard[PAD_ACTION_CROSS], (Binding{BINDING_KEY, 16}));
    EXPECT_EQ(status_label, "Binding applied. Save settings to preserve it.");

    // Message-loop step: an armed capture takes a left click on the panel as mouse 1.
    binding_capture_start(PAD_ACTION_SQUARE, 2000);
    EXPECT_FALSE(binding_capture_event(CaptureEvent{CaptureEvent::KEY_DOWN, 0x41, 0, false}));  // not armed
    held[16] = held[160] = false;
    binding_capture_poll(2016, true, held);
    EXPECT_TRUE(binding_capture_event(CaptureEvent{CaptureEvent::MOUSE_DOWN, 0, 1, false}));
    EXPECT_EQ(launcher_settings.keyboard[PAD_ACTION_SQUARE], (Binding{BINDING_MOUSE, 1}));

    // Delete clears; a click on another control cancels and is not consumed.
    binding_capture_start(PAD_ACTION_SQUARE, 3000);
    binding_capture_poll(3016, true, held);
    EXPECT_TRUE(binding_capture_event(CaptureEvent{CaptureEvent::KEY_DOWN, 0x2E, 0, false}));
    EXPECT_EQ(launcher_settings.keyboard[PAD_ACTION_SQUARE], (Binding{BINDING_NONE, 0}));
    binding_capture_start(PAD_ACTION_SQUARE, 4000);
    EXPECT_FALSE(binding_capture_event(CaptureEvent{CaptureEvent::MOUSE_DOWN, 0, 1, true}));
    EXPECT_EQ(status_label, "Binding cancelled.");

    // The time-out counts only while the launcher is in front.
    binding_capture_start(PAD_ACTION_L1, 5000);
    binding_capture_poll(30000, false, held);
    EXPECT_EQ(binding_capture.target, PAD_ACTION_L1);
    binding_capture_poll(30016, true, held);
    EXPECT_EQ(binding_capture.target, -1);
    EXPECT_EQ(status_label, "Binding cancelled.");
}

TEST_F(PageFixture, PadCaptureWithoutAPadOnlyCancels) {
    edit_mapping = 1;
    bool held[256] = {};
    binding_capture_start(PAD_ACTION_CROSS, 0);
    binding_capture_poll(16, true, held);
    binding_capture_poll(32, true, held);
    EXPECT_EQ(binding_capture.target, PAD_ACTION_CROSS);
    held[0x2E] = true;
    binding_capture_poll(48, true, held);
    EXPECT_EQ(binding_capture.target, -1);
    // The first edit turns the family's shown (default) bindings into its own table.
    EXPECT_TRUE(launcher_settings.families[1].present);
    EXPECT_EQ(launcher_settings.families[1].bindings[PAD_ACTION_CROSS], (Binding{BINDING_NONE, 0}));
    EXPECT_EQ(launcher_settings.families[1].bindings[PAD_ACTION_CIRCLE], pad_default_bindings()[PAD_ACTION_CIRCLE]);
    page_control_changed(109);
    EXPECT_EQ(launcher_settings.families[1].bindings[PAD_ACTION_CROSS], pad_default_bindings()[PAD_ACTION_CROSS]);
}

}  // namespace
