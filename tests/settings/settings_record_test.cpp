/*
 * Checks the settings record and the binding helpers in memory, without a settings file. Records
 * go from player_settings_init or player_settings_make_defaults through a change or call to
 * player_settings_destroy, and the default values fixed by the first test are the baseline against
 * which player_settings_input_is_custom judges a record. Binding text is tested in both
 * directions: binding_parse against a table of accepted and refused strings, then binding_format
 * feeding binding_parse. Tables of rows run the same checks on many cases and name the failing
 * one.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

static std::string u8(const std::u16string &s) { return settings_utf8(s); }

TEST(PlayerSettings, InitAndDefaults) {
    PlayerSettings s;
    player_settings_init(&s);
    EXPECT_EQ(u8(s.RenderResolution), "1080p");
    EXPECT_EQ(u8(s.display_mode), "borderless");
    EXPECT_EQ(u8(s.AAMode), "smaa");
    EXPECT_EQ(u8(s.Language), "auto");
    EXPECT_EQ(u8(s.LauncherLanguage), "auto");
    EXPECT_EQ(u8(s.LodBias), "0");
    EXPECT_EQ(u8(s.Grade), "off");
    EXPECT_EQ(u8(s.frame_gen), "off");
    EXPECT_EQ(u8(s.button_prompts), "auto");
    EXPECT_FLOAT_EQ(s.MouseSensitivity, 0.5f);
    EXPECT_FLOAT_EQ(s.Deadzone, 0.15f);
    EXPECT_FLOAT_EQ(s.GyroSensitivity, 1.0f);
    EXPECT_FLOAT_EQ(s.GyroDeadzone, 0.05f);
    EXPECT_FLOAT_EQ(s.SixaxisCurve, 0.5f);
    EXPECT_FLOAT_EQ(s.SixaxisSmoothing, 0.45f);
    EXPECT_EQ(s.Anisotropy, 16);
    EXPECT_EQ(s.Mode, 0);
    EXPECT_EQ(s.Motion, 0);
    EXPECT_EQ(s.SixaxisProfile, 1);
    EXPECT_EQ(s.keymap_version, 3u);
    EXPECT_EQ(s.MouseLook, 1);
    EXPECT_EQ(s.MouseLeftCross, 1);
    EXPECT_EQ(s.PcControls, 0);
    EXPECT_EQ(s.HDTextures, 1);
    EXPECT_EQ(s.GyroInvertX | s.GyroInvertY, 0);
    EXPECT_TRUE(s.GUID.empty() && s.Serial.empty());
    for (const Binding &b : s.keyboard) EXPECT_EQ(b, (Binding{BINDING_NONE, 0}));
    for (const BindingTable &t : s.families) EXPECT_EQ(t.present, 0);
    EXPECT_EQ(s.legacy.present, 0);

    // The defaults differ from init only by the keyboard map.
    PlayerSettings d;
    player_settings_make_defaults(&d);
    // Windows virtual-key codes in action order: the position is the action number, so 9 (Tab)
    // belongs to action 0 and 87 (W) to action 17.
    const uint32_t keys[PAD_ACTION_COUNT] = {9,  51, 82, 80, 38, 39, 40, 37, 81, 69, 49, 50, 84,
                                             67, 88, 90, 70, 87, 68, 83, 65, 73, 76, 75, 74};
    for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(d.keyboard[i], (Binding{BINDING_KEY, keys[i]}));
    EXPECT_FALSE(player_settings_input_is_custom(&d));
    player_settings_destroy(&s);
    player_settings_destroy(&d);
}

TEST(PlayerSettings, BuiltInPadTable) {
    const Binding *p = pad_default_bindings();
    // Repeated calls must return the same address, since the fallback test below recognises the
    // built-in table by its pointer.
    EXPECT_EQ(p, pad_default_bindings());
    EXPECT_EQ(p[PAD_ACTION_R3], (Binding{BINDING_BUTTON, 8}));
    EXPECT_EQ(p[PAD_ACTION_SIXAXIS_THROW], (Binding{BINDING_BUTTON, 8}));
    EXPECT_EQ(p[PAD_ACTION_TRIANGLE], (Binding{BINDING_BUTTON, 3}));
    EXPECT_EQ(p[PAD_ACTION_CIRCLE], (Binding{BINDING_BUTTON, 1}));
    EXPECT_EQ(p[PAD_ACTION_CROSS], (Binding{BINDING_BUTTON, 0}));
    EXPECT_EQ(p[PAD_ACTION_SQUARE], (Binding{BINDING_BUTTON, 2}));
    EXPECT_EQ(p[PAD_ACTION_L2], (Binding{BINDING_AXIS_POS, 4}));
    // Up and left are the negative directions of their stick axes, while a trigger such as L2 uses
    // the positive one.
    EXPECT_EQ(p[PAD_ACTION_LSTICK_UP], (Binding{BINDING_AXIS_NEG, 1}));
    EXPECT_EQ(p[PAD_ACTION_RSTICK_LEFT], (Binding{BINDING_AXIS_NEG, 2}));
}

TEST(PlayerSettings, SixaxisPresets) {
    struct Row {
        int index;
        float dz, gs, gdz, curve, smooth;
    } rows[] = {
        {0, 0.18f, 0.85f, 0.07f, 0.8f, 0.75f},
        {1, 0.15f, 1.0f, 0.05f, 0.5f, 0.45f},
        {2, 0.10f, 1.4f, 0.03f, 0.15f, 0.15f},
        {3, 0.33f, 3.0f, 0.2f, 0.9f, 0.1f},    // custom keeps the player's values
        {-1, 0.33f, 3.0f, 0.2f, 0.9f, 0.1f},
    };
    for (const Row &r : rows) {
        PlayerSettings s;
        player_settings_init(&s);
        // None of these starting values equals a preset's value for the same field, so a field
        // that a preset forgets to set is noticed.
        s.Deadzone = 0.33f, s.GyroSensitivity = 3.0f, s.GyroDeadzone = 0.2f;
        s.SixaxisCurve = 0.9f, s.SixaxisSmoothing = 0.1f;
        player_settings_apply_sixaxis_preset(&s, r.index);
        SCOPED_TRACE(r.index);
        EXPECT_EQ(s.SixaxisProfile, r.index);
        EXPECT_EQ(s.Deadzone, r.dz);
        EXPECT_EQ(s.GyroSensitivity, r.gs);
        EXPECT_EQ(s.GyroDeadzone, r.gdz);
        EXPECT_EQ(s.SixaxisCurve, r.curve);
        EXPECT_EQ(s.SixaxisSmoothing, r.smooth);
        player_settings_destroy(&s);
    }
}

TEST(PlayerSettings, FamilyBindingsFallBack) {
    PlayerSettings s;
    player_settings_init(&s);
    s.legacy.present = 1;
    for (Binding &b : s.legacy.bindings) b = {BINDING_KEY, 1};
    // The last argument decides whether the legacy table may stand in for an absent family table;
    // without it the built-in one does. Results are compared as addresses, so a table inside the
    // record is only usable while the record lives.
    EXPECT_EQ(player_settings_family_bindings(&s, BINDING_FAMILY_PLAYSTATION, false), pad_default_bindings());
    EXPECT_EQ(player_settings_family_bindings(&s, BINDING_FAMILY_PLAYSTATION, true), s.legacy.bindings);
    s.families[BINDING_FAMILY_XBOX].present = 1;
    // A family's own table wins over the legacy one even when that is allowed.
    EXPECT_EQ(player_settings_family_bindings(&s, BINDING_FAMILY_XBOX, true), s.families[1].bindings);
    // Family 7 lies outside the family range and must get the built-in table instead of an access
    // past the array.
    EXPECT_EQ(player_settings_family_bindings(&s, 7, false), pad_default_bindings());
    player_settings_destroy(&s);
}

TEST(PlayerSettings, MoveEmptiesSourceAndSelfMoveKeeps) {
    PlayerSettings a, b;
    player_settings_make_defaults(&a);
    player_settings_init(&b);
    a.Language = u"fr";
    a.GUID = "03000000";
    a.keyboard[3] = {BINDING_MOUSE, 2};
    player_settings_move(&b, &a);
    EXPECT_EQ(u8(b.Language), "fr");
    EXPECT_EQ(b.GUID, "03000000");
    EXPECT_EQ(b.keyboard[3], (Binding{BINDING_MOUSE, 2}));
    // The standard promises no particular content for a string that was moved from, so the
    // emptiness has to come from player_settings_move itself.
    EXPECT_TRUE(a.Language.empty() && a.GUID.empty() && a.RenderResolution.empty());
    // Emptying the source after the transfer would wipe the record when both arguments are the
    // same.
    player_settings_move(&b, &b);
    EXPECT_EQ(u8(b.Language), "fr");
    EXPECT_EQ(b.GUID, "03000000");
    player_settings_destroy(&a);
    player_settings_destroy(&b);
}

TEST(PlayerSettings, InputIsCustom) {
    using Change = std::function<void(PlayerSettings &)>;
    // A row applies its change to a fresh default record. NaN is unequal to any number and so
    // counts as custom, and Auto shows that the prompt name is compared with its case. Only input
    // settings matter, so the graphics and language rows stay false.
    struct Row {
        const char *what;
        Change change;
        bool custom;
    } rows[] = {
        {"nothing", [](PlayerSettings &) {}, false},
        {"Mode", [](PlayerSettings &s) { s.Mode = 1; }, true},
        {"Motion", [](PlayerSettings &s) { s.Motion = 2; }, true},
        {"SixaxisProfile", [](PlayerSettings &s) { s.SixaxisProfile = 3; }, true},
        {"SixaxisCurve NaN", [](PlayerSettings &s) { s.SixaxisCurve = NAN; }, true},
        {"prompts Auto", [](PlayerSettings &s) { s.button_prompts = u"Auto"; }, true},
        {"GUID", [](PlayerSettings &s) { s.GUID = "x"; }, true},
        {"Serial", [](PlayerSettings &s) { s.Serial = "x"; }, true},
        {"MouseLook", [](PlayerSettings &s) { s.MouseLook = 0; }, true},
        {"PcControls", [](PlayerSettings &s) { s.PcControls = 1; }, true},
        {"MouseSensitivity", [](PlayerSettings &s) { s.MouseSensitivity = 0.6f; }, true},
        {"Deadzone", [](PlayerSettings &s) { s.Deadzone = 0.2f; }, true},
        {"GyroInvertY", [](PlayerSettings &s) { s.GyroInvertY = 1; }, true},
        {"keyboard", [](PlayerSettings &s) { s.keyboard[24] = {BINDING_KEY, 1}; }, true},
        {"legacy present", [](PlayerSettings &s) { s.legacy.present = 1; }, true},
        {"Xbox table as built in",
         [](PlayerSettings &s) {
             // A present table that matches the built-in one entry by entry is not custom, which
             // keeps a saved and reloaded default record from counting as changed.
             for (int i = 0; i < PAD_ACTION_COUNT; i++) s.families[1].bindings[i] = pad_default_bindings()[i];
             s.families[1].present = 1;
         },
         false},
        {"Xbox table one different",
         [](PlayerSettings &s) {
             for (int i = 0; i < PAD_ACTION_COUNT; i++) s.families[1].bindings[i] = pad_default_bindings()[i];
             s.families[1].bindings[14] = {BINDING_BUTTON, 1};
             s.families[1].present = 1;
         },
         true},
        {"absent table holding anything", [](PlayerSettings &s) { s.families[2].bindings[0] = {BINDING_KEY, 5}; }, false},
        {"Anisotropy", [](PlayerSettings &s) { s.Anisotropy = 2; }, false},
        {"Language", [](PlayerSettings &s) { s.Language = u"de"; }, false},
        {"HDTextures", [](PlayerSettings &s) { s.HDTextures = 0; }, false},
    };
    for (const Row &r : rows) {
        PlayerSettings s;
        player_settings_make_defaults(&s);
        r.change(s);
        EXPECT_EQ(player_settings_input_is_custom(&s), r.custom) << r.what;
        player_settings_destroy(&s);
    }
}

TEST(Binding, ParseTable) {
    // Texts are a lower-case kind, a colon and a decimal code up to the kind's limit, such as 255
    // for keys and 25 for buttons. A space or plus before the digits is accepted, anything after
    // them is not. 4294967305 is 2^32 + 9 and would turn into a valid 9 if it wrapped, as would
    // -4294967287.
    struct Row {
        const char16_t *text;
        bool ok;
        Binding b;
    } rows[] = {
        {u"key:255", true, {BINDING_KEY, 255}},
        {u"mouse:0", true, {BINDING_MOUSE, 0}},
        {u"button:25", true, {BINDING_BUTTON, 25}},
        {u"axis-:5", true, {BINDING_AXIS_NEG, 5}},
        {u"axis+:0", true, {BINDING_AXIS_POS, 0}},
        {u"none:0", true, {BINDING_NONE, 0}},
        {u"key: 9", true, {BINDING_KEY, 9}},
        {u"key:+9", true, {BINDING_KEY, 9}},
        {u"key:256", false, {}},
        {u"button:26", false, {}},
        {u"none:1", false, {}},
        {u"Key:9", false, {}},
        {u"key:", false, {}},
        {u"key:9x", false, {}},
        {u"key:9 ", false, {}},
        {u"key9", false, {}},
        {u"", false, {}},
        {u"axis+:-1", false, {}},
        // Codes saturate at 32 bits as wcstol does on Windows: no wrap-around into range.
        {u"key:4294967305", false, {}},
        {u"key:-4294967287", false, {}},
        {u"mouse:1:2", false, {}},
    };
    for (const Row &r : rows) {
        // 77 is neither a valid kind nor an expected code, so it reveals a failed parse that still
        // writes to its output.
        Binding out = {77, 77};
        bool ok = binding_parse(r.text, &out);
        EXPECT_EQ(ok, r.ok) << u8(r.text);
        if (r.ok) {
            EXPECT_EQ(out, r.b) << u8(r.text);
        } else {
            EXPECT_EQ(out, (Binding{77, 77})) << "output touched by " << u8(r.text);
        }
    }
}

TEST(Binding, FormatRoundTripsEveryValidBinding) {
    // Highest valid code, indexed by the kind's number; the loop includes it. That gives 1 + 256 +
    // 6 + 26 + 6 + 6 = 301 bindings to write and read back.
    const uint32_t max_code[6] = {0, 255, 5, 25, 5, 5};
    for (uint32_t kind = 0; kind < 6; kind++) {
        for (uint32_t code = 0; code <= max_code[kind]; code++) {
            Binding b = {kind, code}, back = {};
            std::u16string text = binding_format(b);
            ASSERT_TRUE(binding_parse(text, &back)) << u8(text);
            EXPECT_EQ(back, b);
        }
    }
    EXPECT_EQ(u8(binding_format({BINDING_AXIS_NEG, 1})), "axis-:1");
    EXPECT_EQ(u8(binding_format({BINDING_KEY, 9})), "key:9");
}

TEST(ButtonPrompts, NormalizeAndFamily) {
    // The case of letters is ignored but spaces are not, so a blank before or after xbox leads to
    // the fallback. The fallback fb is no real prompt name, which makes it recognisable, and it
    // comes back unchanged.
    struct Row {
        const char16_t *value;
        const char *normalized;  // with fallback "fb"
    } rows[] = {
        {u"auto", "auto"},         {u"AUTO", "auto"},          {u"PlayStation", "playstation"},
        {u"xBoX", "xbox"},         {u"NINTENDO", "nintendo"},  {u"Keyboard_Mouse", "keyboard_mouse"},
        {u"ps", "fb"},             {u"", "fb"},                {u" xbox", "fb"},
        {u"xbox ", "fb"},
    };
    for (const Row &r : rows) EXPECT_EQ(u8(button_prompts_normalize(r.value, u"fb")), r.normalized) << u8(r.value);

    // The second argument is the family for auto and unknown names. Where a name is known, a
    // different fallback is passed, so the result must come from the name.
    EXPECT_EQ(button_prompts_family(u"NINTENDO", 0), 2);
    EXPECT_EQ(button_prompts_family(u"playstation", 3), 0);
    EXPECT_EQ(button_prompts_family(u"xbox", 0), 1);
    EXPECT_EQ(button_prompts_family(u"keyboard_mouse", 0), 3);
    EXPECT_EQ(button_prompts_family(u"auto", 1), 1);
    EXPECT_EQ(button_prompts_family(u"steam", 1), 1);
}

TEST(Binding, DisplayText) {
    // The flag picks English or Spanish for words such as Unassigned, but righttrigger is not
    // translated. A code without a name can still get a text: key 7 becomes Key 7 and axis 9 only
    // axis +. Mouse code 0 gives an empty text, and mouse 9 reads like 5.
    struct Row {
        Binding b;
        bool english;
        const char *text;
    } rows[] = {
        {{BINDING_NONE, 0}, true, "Unassigned"},
        {{BINDING_NONE, 0}, false, "Sin asignar"},
        {{BINDING_KEY, 0x25}, true, "Left"},         // the arrow key, not the numeric pad's 4
        {{BINDING_KEY, 0x64}, true, "Num 4"},
        {{BINDING_KEY, 'W'}, false, "W"},
        {{BINDING_KEY, '3'}, true, "3"},
        {{BINDING_KEY, 0x09}, true, "Tab"},
        {{BINDING_KEY, 0x7B}, true, "F12"},
        {{BINDING_KEY, 0x07}, true, "Key 7"},
        {{BINDING_KEY, 0x07}, false, "Tecla 7"},
        {{BINDING_MOUSE, 0}, true, ""},
        {{BINDING_MOUSE, 1}, true, "Mouse left"},
        {{BINDING_MOUSE, 3}, false, "Ratón der."},
        {{BINDING_MOUSE, 5}, false, "Ratón X2"},
        {{BINDING_MOUSE, 9}, true, "Mouse X2"},
        {{BINDING_BUTTON, 0}, true, "a"},
        {{BINDING_BUTTON, 9}, true, "leftshoulder"},
        {{BINDING_BUTTON, 20}, true, "touchpad"},
        {{BINDING_BUTTON, 21}, true, "misc2"},
        {{BINDING_BUTTON, 25}, true, "misc6"},
        {{BINDING_AXIS_NEG, 1}, true, "lefty -"},
        {{BINDING_AXIS_POS, 5}, false, "righttrigger +"},
        {{BINDING_AXIS_POS, 9}, true, "axis +"},
        {{BINDING_AXIS_NEG, 9}, false, "eje -"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(u8(binding_display_text(r.b, r.english)), r.text) << r.b.kind << ":" << r.b.code;
}
