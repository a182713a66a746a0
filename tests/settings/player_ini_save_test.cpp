/*
 * Saves settings records with player_ini_save and checks the result in three ways: the raw bytes
 * show the encoding, the decoded text shows exact lines and their order, and a second load shows
 * the values. Several tests first plant a hand-written file, because a save works on top of the
 * file it finds and keeps its encoding, line ends and foreign entries. Others provoke failures and
 * compare both the error text and what is left on disk. The environment, the locale and the
 * file-size limit belong to the whole process, so tests that change the last two put them back.
 */
#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "settings_test_records.h"
#include "settings_test_util.h"

#include <clocale>
#include <csignal>

#include <sys/resource.h>

class PlayerIniSave : public SettingsFileTest {
protected:
    // The caller owns the returned record and must destroy it. A failed load is recorded with its
    // error text, yet the record still comes back so the test can go on.
    PlayerSettings load_ok(const std::string &p) {
        PlayerSettings s;
        player_settings_init(&s);
        std::u16string err;
        EXPECT_TRUE(player_ini_load(&s, p, &err)) << u8(err);
        return s;
    }
};

// Floats are compared exactly, so the values under test must survive being written with six
// decimals. Bindings of a family are compared only when both records have that table, and for the
// legacy table only the flag counts.
static void expect_same_record(const PlayerSettings &a, const PlayerSettings &b) {
    EXPECT_EQ(a.RenderResolution, b.RenderResolution);
    EXPECT_EQ(a.display_mode, b.display_mode);
    EXPECT_EQ(a.AAMode, b.AAMode);
    EXPECT_EQ(a.Language, b.Language);
    EXPECT_EQ(a.LauncherLanguage, b.LauncherLanguage);
    EXPECT_EQ(a.LodBias, b.LodBias);
    EXPECT_EQ(a.Grade, b.Grade);
    EXPECT_EQ(a.frame_gen, b.frame_gen);
    EXPECT_EQ(a.button_prompts, b.button_prompts);
    EXPECT_EQ(a.MouseSensitivity, b.MouseSensitivity);
    EXPECT_EQ(a.Deadzone, b.Deadzone);
    EXPECT_EQ(a.GyroSensitivity, b.GyroSensitivity);
    EXPECT_EQ(a.GyroDeadzone, b.GyroDeadzone);
    EXPECT_EQ(a.SixaxisCurve, b.SixaxisCurve);
    EXPECT_EQ(a.SixaxisSmoothing, b.SixaxisSmoothing);
    EXPECT_EQ(a.GyroInvertX, b.GyroInvertX);
    EXPECT_EQ(a.GyroInvertY, b.GyroInvertY);
    EXPECT_EQ(a.Anisotropy, b.Anisotropy);
    EXPECT_EQ(a.Mode, b.Mode);
    EXPECT_EQ(a.Motion, b.Motion);
    EXPECT_EQ(a.SixaxisProfile, b.SixaxisProfile);
    EXPECT_EQ(a.GUID, b.GUID);
    EXPECT_EQ(a.Serial, b.Serial);
    EXPECT_EQ(a.keymap_version, b.keymap_version);
    EXPECT_EQ(a.MouseLook, b.MouseLook);
    EXPECT_EQ(a.MouseLeftCross, b.MouseLeftCross);
    EXPECT_EQ(a.PcControls, b.PcControls);
    EXPECT_EQ(a.HDTextures, b.HDTextures);
    for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(a.keyboard[i], b.keyboard[i]) << i;
    for (int f = 0; f < BINDING_FAMILY_COUNT; f++) {
        EXPECT_EQ(a.families[f].present, b.families[f].present) << f;
        if (a.families[f].present && b.families[f].present) {
            for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(a.families[f].bindings[i], b.families[f].bindings[i]);
        }
    }
    EXPECT_EQ(a.legacy.present, b.legacy.present);
}

// The values set here differ from the defaults, so a field lost in saving or loading shows up.
// Only GyroInvertX of the two invert flags is set, which would expose a swap.
TEST_F(PlayerIniSave, EveryFieldRoundTripsInBothEncodings) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    s.RenderResolution = u"2160p";
    s.display_mode = u"windowed";
    s.AAMode = u"off";
    s.Language = u"nl";
    s.LauncherLanguage = u"en";
    s.LodBias = u"-0.5";
    s.Grade = u"vivid";
    s.frame_gen = u"fsr3";
    s.button_prompts = u"nintendo";
    s.MouseSensitivity = 1.25f;
    s.SixaxisProfile = 3;
    // These floats are multiples of 1/8, exact both in binary and in six decimals: 0.125 is
    // written as 0.125000 and reads back as the same float.
    s.Deadzone = 0.25f;
    s.GyroSensitivity = 4.5f;
    s.GyroDeadzone = 0.125f;
    s.SixaxisCurve = 0.75f;
    s.SixaxisSmoothing = 0.5f;
    s.GyroInvertX = 1;
    s.Anisotropy = 2;
    s.Mode = 2;
    s.Motion = 1;
    // The literal is split because a hex escape takes every hex digit that follows, and the e of
    // end would become part of \xff.
    s.GUID = "03\x80\xff" "end";   // bytes above 0x7F must come back unchanged
    s.Serial = "\xe9t\xe9";
    s.keyboard[5] = {BINDING_MOUSE, 4};
    s.families[BINDING_FAMILY_NINTENDO].present = 1;
    for (int i = 0; i < PAD_ACTION_COUNT; i++) s.families[2].bindings[i] = {BINDING_AXIS_NEG, static_cast<uint32_t>(i % 6)};
    s.MouseLook = 0;
    s.MouseLeftCross = 0;
    s.PcControls = 1;
    s.HDTextures = 0;

    for (bool voro : {false, true}) {
        SCOPED_TRACE(voro ? "8-bit" : "UTF-16");
        // A save keeps the encoding of an existing file, so without removing it the second pass
        // would write UTF-16 again.
        std::filesystem::remove(path);
        if (voro) setenv("DIZOZEVIRIVUVI_VORO", dir.c_str(), 1);
        else unsetenv("DIZOZEVIRIVUVI_VORO");
        std::u16string err;
        ASSERT_TRUE(player_ini_save(&s, path, &err)) << u8(err);
        std::vector<unsigned char> b = read_bytes(path);
        ASSERT_GE(b.size(), 2u);
        // FF FE is the UTF-16 little-endian byte-order mark; it must appear in the first pass and
        // be missing in the second.
        EXPECT_EQ(b[0] == 0xFF && b[1] == 0xFE, !voro);
        PlayerSettings back = load_ok(path);
        // Absent family tables are written with the built-in bindings, so they load as present.
        for (int f : {0, 1, 3}) {
            EXPECT_EQ(back.families[f].present, 1);
            back.families[f].present = 0;
        }
        expect_same_record(s, back);
        player_settings_destroy(&back);
    }
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, DefaultsWriteBuiltInFamiliesAndStayNotCustom) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    PlayerSettings back = load_ok(path);
    // The built-in tables come back marked present, but since they equal the built-in bindings the
    // input still does not count as custom.
    for (const BindingTable &t : back.families) {
        EXPECT_EQ(t.present, 1);
        for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(t.bindings[i], pad_default_bindings()[i]);
    }
    EXPECT_FALSE(player_settings_input_is_custom(&back));
    std::string text = file_text(path);
    EXPECT_NE(text.find("[Player]\r\nVersion=1\r\nLanguage=auto\r\nLauncherLanguage=auto\r\n"), std::string::npos);
    EXPECT_NE(text.find("RenderResolution=1080p\r\nFPS=30\r\ndisplay_mode=borderless\r\n"), std::string::npos);
    EXPECT_NE(text.find("Deadzone=0.150000\r\n"), std::string::npos);
    EXPECT_NE(text.find("GyroSensitivity=1.000000\r\n"), std::string::npos);
    EXPECT_NE(text.find("[Keyboard]\r\nkeymap_version=3\r\n0=key:9\r\n"), std::string::npos);
    EXPECT_EQ(text.find("[Gamepad]"), std::string::npos);  // no legacy table, no legacy section
    player_settings_destroy(&s);
    player_settings_destroy(&back);
}

TEST_F(PlayerIniSave, ValueForms) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    s.GyroSensitivity = 1.4f;
    s.button_prompts = u"XBOX";
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    std::string text = file_text(path);
    EXPECT_NE(text.find("GyroSensitivity=1.400000"), std::string::npos);
    EXPECT_NE(text.find("button_prompts=xbox"), std::string::npos);
    s.button_prompts = u"ps";
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    EXPECT_NE(file_text(path).find("button_prompts=auto"), std::string::npos);
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, KeepsWhatItDoesNotWrite) {
    write_8bit_file(path,
                    "; written by hand\n"
                    "[Player]\nVersion=1\nNickname=zed\nLanguage=es\n"
                    "[Graphics]\nWindow=windowed\naa_mode=off\nRenderResolution=720p\n"
                    "[Mods]\nenabled=1\n"
                    "[Keyboard]\nkeymap_version=3\n0=key:65\nstray=1\n"
                    "[Gamepad.Xbox]\n14=button:1\nextra=1\n");
    PlayerSettings s = load_ok(path);
    s.Language = u"it";
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    std::vector<unsigned char> raw = read_bytes(path);
    EXPECT_NE(raw[0], 0xFF);  // still 8-bit
    std::string text = file_text(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);  // still LF
    // Searching backwards from position 0 can match only there, so this is a starts-with test. It
    // also shows that Nickname keeps its place between its neighbours.
    EXPECT_EQ(text.rfind("; written by hand\n[Player]\nVersion=1\nNickname=zed\nLanguage=it\n", 0), 0u);
    EXPECT_NE(text.find("Window=windowed\naa_mode=off\nRenderResolution=720p\n"), std::string::npos);
    EXPECT_NE(text.find("[Mods]\nenabled=1\n"), std::string::npos);
    EXPECT_EQ(text.find("stray"), std::string::npos);   // [Keyboard] is replaced whole
    EXPECT_EQ(text.find("extra"), std::string::npos);   // so is a family section
    // Action 1 was missing from the planted file and is written with its built-in key 51; the
    // player's 65 for action 0 stays.
    EXPECT_NE(text.find("[Keyboard]\nkeymap_version=3\n0=key:65\n1=key:51\n"), std::string::npos);
    IniDocument doc = ini_parse(raw);
    EXPECT_EQ(u8(ini_read(doc, u"Gamepad.Xbox", u"14", u"")), "button:1");
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, LegacyTableLeavesFamilySectionsAlone) {
    write_utf16_file(path, "[Keyboard]\r\nkeymap_version=3\r\n[Gamepad]\r\n14=button:3\r\n"
                           "[Gamepad.Generic]\r\n0=key:1\r\n");
    PlayerSettings s = load_ok(path);
    ASSERT_EQ(s.legacy.present, 1);
    ASSERT_EQ(s.families[BINDING_FAMILY_GENERIC].present, 1);
    // With a [Gamepad] section loaded, a save writes that legacy table and skips the family
    // sections. Clearing the flag would otherwise have put the built-in bindings in place of
    // 0=key:1.
    s.families[BINDING_FAMILY_GENERIC].present = 0;  // the launcher dropped it
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    std::string text = file_text(path);
    EXPECT_NE(text.find("[Gamepad]\r\n14=button:3\r\n"), std::string::npos);
    EXPECT_NE(text.find("[Gamepad.Generic]\r\n0=key:1\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Gamepad.Xbox"), std::string::npos);
    EXPECT_NE(text.find("0=button:4\r\n"), std::string::npos);  // legacy keys 0..24 all written
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, CreatesFolderChainAndNewFileEncoding) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    std::string deep = dir + "/a/b/c/player.ini";
    ASSERT_TRUE(player_ini_save(&s, deep, nullptr));
    std::vector<unsigned char> b = read_bytes(deep);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xFE);

    EXPECT_TRUE(player_ini_create_file(path));
    EXPECT_EQ(read_bytes(path), (std::vector<unsigned char>{0xFF, 0xFE}));
    setenv("DIZOZEVIRIVUVI_VORO", "", 1);  // defined, even empty
    // The file still holds the two mark bytes from the first call, so an empty result also shows
    // that creating a file discards old content.
    EXPECT_TRUE(player_ini_create_file(path));
    EXPECT_TRUE(read_bytes(path).empty());
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, FailuresReportAndLoseNothing) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    std::u16string err;
    EXPECT_FALSE(player_ini_save(&s, "", &err));
    EXPECT_EQ(u8(err), "No se pudo resolver la carpeta de ajustes");

    write_8bit_file(dir + "/file", "x");
    EXPECT_FALSE(player_ini_save(&s, dir + "/file/sub/player.ini", &err));
    EXPECT_EQ(u8(err), "No se pudo crear la carpeta de ajustes");
    EXPECT_EQ(u8(player_ini_error_english(err)), "Could not create the settings folder");

    // A write that fails half-way (the file-size limit cuts it short) leaves the old file whole.
    const std::string old_text = "[Keyboard]\nkeymap_version=3\n[Player]\nLanguage=sv\n";
    write_8bit_file(path, old_text);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
    // an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, because an ordinary process could not raise the hard one
    // again. The planted 49 bytes fit in 200, a full settings file does not.
    small.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok_existing = player_ini_save(&s, path, &err);
    std::u16string err_existing = err;
    bool ok_new = player_ini_save(&s, dir + "/new.ini", &err);
    // The limit goes back before the signal, and both before the checks, so no later write of this
    // process can be cut short or kill it.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(ok_existing);
    EXPECT_EQ(u8(err_existing), "No se pudieron escribir todos los ajustes");
    EXPECT_EQ(file_text(path), old_text);
    EXPECT_FALSE(ok_new);
    EXPECT_EQ(u8(err), "No se pudo crear player.ini");
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.ini"));
    int leftovers = 0;
    // player.ini and file were put here by the test, so another name would be a temporary file
    // left by a failed save.
    for (auto &e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n != "player.ini" && n != "file") leftovers++;
    }
    EXPECT_EQ(leftovers, 0);

    // A path we cannot read is not overwritten.
    std::filesystem::create_directory(dir + "/d.ini");
    EXPECT_FALSE(player_ini_save(&s, dir + "/d.ini", &err));
    EXPECT_EQ(u8(err), "No se pudieron escribir todos los ajustes");
    player_settings_destroy(&s);
}

TEST_F(PlayerIniSave, CommaDecimalLocaleStillWritesPoints) {
    const char *old = setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 missing: run tools/setup.sh";
    PlayerSettings s;
    make_test_record(&s, 0);
    s.Deadzone = 0.15f;
    ASSERT_TRUE(player_ini_save(&s, path, nullptr));
    std::string text = file_text(path);
    EXPECT_NE(text.find("Deadzone=0.150000"), std::string::npos);
    EXPECT_NE(text.find("GyroSensitivity=2.500000"), std::string::npos);
    EXPECT_EQ(text.find("0,"), std::string::npos);
    PlayerSettings back = load_ok(path);
    // The load must ignore the locale too: a number parser that follows it would stop at the point
    // and give 2.
    EXPECT_FLOAT_EQ(back.GyroSensitivity, 2.5f);
    setlocale(LC_ALL, saved.c_str());
    player_settings_destroy(&s);
    player_settings_destroy(&back);
}
