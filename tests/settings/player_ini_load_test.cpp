/*
 * Writes player.ini files to disk, loads them with player_ini_load and checks the resulting
 * PlayerSettings, the error text and the files left behind. A load can end in three ways: the
 * values are read with a fallback for each bad one, an old layout is backed up and replaced by
 * defaults, or the load fails and the record holds defaults. Most single-key rules sit in one
 * table whose rows are run in both encodings. Records to be loaded go through player_settings_init
 * first and player_settings_destroy last. The final test covers how the path itself is built from
 * the environment.
 */
#include "settings/settings.h"
#include "settings/settings_internal.h"
#include "settings_test_util.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace {

using Check = std::function<void(const PlayerSettings &)>;

// One row of the value table: the text to load and the check to run on the loaded record. The name
// shows up in the failure trace.
struct LoadCase {
    const char *name;
    std::string body;  // appended after a [Keyboard] keymap_version=3 section
    Check check;
};

// Without this header a file counts as old layout and is replaced by defaults, so the values under
// test would be lost. It ends inside [Keyboard], which lets a body start with bare binding keys or
// open a section of its own.
const char *KEYMAP3 = "[Keyboard]\r\nkeymap_version=3\r\n";

}  // namespace

class PlayerIniLoad : public SettingsFileTest {
protected:
    // Loads the body in both encodings; both must give the same record.
    void expect_case(const LoadCase &c) {
        for (int enc = 0; enc < 2; enc++) {
            std::string text = std::string(KEYMAP3) + c.body;
            if (enc == 0) write_utf16_file(path, text);
            else write_8bit_file(path, text);
            // A fresh record for each encoding, so nothing loaded in the UTF-16 pass can make the
            // 8-bit pass succeed.
            PlayerSettings s;
            player_settings_init(&s);
            std::u16string err;
            SCOPED_TRACE(std::string(c.name) + (enc == 0 ? " (UTF-16)" : " (8-bit)"));
            // A failed load leaves this helper and skips the other encoding of the same row; the
            // loop over the rows in the caller goes on.
            ASSERT_TRUE(player_ini_load(&s, path, &err)) << u8(err);
            c.check(s);
            player_settings_destroy(&s);
        }
    }
};

TEST_F(PlayerIniLoad, ValuesAndFallbacks) {
    // Four rules recur in these rows. Unknown text falls back to the default:
    // MouseSensitivity=fast gives 0.5. Numbers out of range are clamped: Mode=7 gives 2,
    // Deadzone=0.9 gives 0.5. Older key names such as aa_mode, anisotropic, Window and grade still
    // work, and an empty AAMode lets aa_mode count, while display_mode beats Window. Case matters
    // for some values and not for others: AAMode=OFF is taken, frame_gen=FSR3 is not.
    const LoadCase cases[] = {
        {"AAMode FXAA", "[Graphics]\r\nAAMode=FXAA\r\n", [](auto &s) { EXPECT_EQ(u8(s.AAMode), "smaa"); }},
        {"AAMode 0", "[Graphics]\r\nAAMode=0\r\n", [](auto &s) { EXPECT_EQ(u8(s.AAMode), "off"); }},
        {"AAMode OFF", "[Graphics]\r\nAAMode=OFF\r\n", [](auto &s) { EXPECT_EQ(u8(s.AAMode), "off"); }},
        {"empty AAMode, aa_mode off", "[Graphics]\r\nAAMode=\r\naa_mode=off\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.AAMode), "off"); }},
        {"Anisotropy 8X", "[Graphics]\r\nAnisotropy=8X\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 8); }},
        {"Anisotropy 2", "[Graphics]\r\nAnisotropy=2\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 2); }},
        {"Anisotropy 3", "[Graphics]\r\nAnisotropy=3\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 16); }},
        {"Anisotropy 0", "[Graphics]\r\nAnisotropy=0\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 1); }},
        {"Anisotropy off", "[Graphics]\r\nAnisotropy=Off\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 1); }},
        {"Anisotropy 4.7", "[Graphics]\r\nAnisotropy=4.7\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 4); }},
        {"Anisotropy 99", "[Graphics]\r\nAnisotropy=99\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 16); }},
        {"Anisotropy abc", "[Graphics]\r\nAnisotropy=abc\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 16); }},
        {"old anisotropic", "[Graphics]\r\nanisotropic=4x\r\n", [](auto &s) { EXPECT_EQ(s.Anisotropy, 4); }},
        {"1080P keeps default", "[Graphics]\r\nRenderResolution=1080P\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.RenderResolution), "1080p"); }},
        {"1440p", "[Graphics]\r\nRenderResolution=1440p\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.RenderResolution), "1440p"); }},
        {"Language EN keeps auto", "[Player]\r\nLanguage=EN\r\n", [](auto &s) { EXPECT_EQ(u8(s.Language), "auto"); }},
        {"Language sv, launcher es", "[Player]\r\nLanguage=sv\r\nLauncherLanguage=es\r\n",
         [](auto &s) {
             // The two languages are independent keys; neither one overwrites the other.
             EXPECT_EQ(u8(s.Language), "sv");
             EXPECT_EQ(u8(s.LauncherLanguage), "es");
         }},
        {"old Window", "[Graphics]\r\nWindow=windowed\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.display_mode), "windowed"); }},
        {"display_mode beats Window", "[Graphics]\r\nWindow=windowed\r\ndisplay_mode=fullscreen\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.display_mode), "fullscreen"); }},
        {"frame_gen", "[Graphics]\r\nframe_gen=fsr3\r\n", [](auto &s) { EXPECT_EQ(u8(s.frame_gen), "fsr3"); }},
        {"frame_gen FSR3", "[Graphics]\r\nframe_gen=FSR3\r\n", [](auto &s) { EXPECT_EQ(u8(s.frame_gen), "off"); }},
        {"LodBias", "[Graphics]\r\nLodBias=-0.25\r\n", [](auto &s) { EXPECT_EQ(u8(s.LodBias), "-0.25"); }},
        {"LodBias bad", "[Graphics]\r\nLodBias=-2\r\n", [](auto &s) { EXPECT_EQ(u8(s.LodBias), "0"); }},
        {"old grade", "[Graphics]\r\ngrade=ANIME\r\n", [](auto &s) { EXPECT_EQ(u8(s.Grade), "anime"); }},
        {"HDTextures 0", "[Graphics]\r\nHDTextures=0\r\n", [](auto &s) { EXPECT_EQ(s.HDTextures, 0); }},
        {"hd_textures no", "[Graphics]\r\nhd_textures=no\r\n", [](auto &s) { EXPECT_EQ(s.HDTextures, 1); }},
        {"Mode 1.9", "[Input]\r\nMode=1.9\r\n", [](auto &s) { EXPECT_EQ(s.Mode, 1); }},
        {"Mode -3", "[Input]\r\nMode=-3\r\n", [](auto &s) { EXPECT_EQ(s.Mode, 0); }},
        {"Mode 7", "[Input]\r\nMode=7\r\n", [](auto &s) { EXPECT_EQ(s.Mode, 2); }},
        {"Mode two", "[Input]\r\nMode=two\r\n", [](auto &s) { EXPECT_EQ(s.Mode, 0); }},
        {"Motion 2", "[Input]\r\nMotion=2\r\n", [](auto &s) { EXPECT_EQ(s.Motion, 2); }},
        // Integer keys read as the Windows profile reader reads them: the leading integer counts.
        {"integer keys with trailing text",
         "[Input]\r\nMode=1 ; pad\r\nMotion= +2x\r\nSixaxisProfile=2 (soft)\r\n"
         "[Graphics]\r\nAnisotropy=8 ; sharp\r\n",
         [](auto &s) {
             // Reading stops at the first character that cannot continue the integer. For " +2x"
             // the blank and the sign are accepted, 2 is read and the x is dropped.
             EXPECT_EQ(s.Mode, 1);
             EXPECT_EQ(s.Motion, 2);
             EXPECT_EQ(s.SixaxisProfile, 2);
             EXPECT_EQ(s.Anisotropy, 8);
         }},
        {"SixaxisProfile 0",
         "[Input]\r\nSixaxisProfile=0\r\n",
         [](auto &s) {
             // Profile 0 supplies a whole set of tuning values when the file gives none of its
             // own. Deadzone becomes 0.18 here, against the 0.15 it has under profile 3.
             EXPECT_EQ(s.SixaxisProfile, 0);
             EXPECT_FLOAT_EQ(s.Deadzone, 0.18f);
             EXPECT_FLOAT_EQ(s.GyroSensitivity, 0.85f);
             EXPECT_FLOAT_EQ(s.GyroDeadzone, 0.07f);
             EXPECT_FLOAT_EQ(s.SixaxisCurve, 0.8f);
             EXPECT_FLOAT_EQ(s.SixaxisSmoothing, 0.75f);
         }},
        {"SixaxisProfile 0 with own Deadzone",
         "[Input]\r\nSixaxisProfile=0\r\nDeadzone=0.3\r\n",
         [](auto &s) {
             // A key present in the file beats the profile's value. Deadzone stays at 0.3 while
             // the fields the file leaves out still come from profile 0.
             EXPECT_FLOAT_EQ(s.Deadzone, 0.3f);
             EXPECT_FLOAT_EQ(s.GyroSensitivity, 0.85f);
             EXPECT_FLOAT_EQ(s.SixaxisSmoothing, 0.75f);
         }},
        {"SixaxisProfile custom keeps values",
         "[Input]\r\nSixaxisProfile=3\r\nGyroSensitivity=2.5\r\n",
         [](auto &s) {
             // Profile 3 brings no values: the sensitivity is the file's 2.5, and Deadzone, absent
             // from the file, stays at its default.
             EXPECT_EQ(s.SixaxisProfile, 3);
             EXPECT_FLOAT_EQ(s.GyroSensitivity, 2.5f);
             EXPECT_FLOAT_EQ(s.Deadzone, 0.15f);
         }},
        {"SixaxisProfile junk keeps current", "[Input]\r\nSixaxisProfile=fast\r\n",
         [](auto &s) { EXPECT_EQ(s.SixaxisProfile, 1); }},
        {"Deadzone 0.9", "[Input]\r\nDeadzone=0.9\r\n", [](auto &s) { EXPECT_FLOAT_EQ(s.Deadzone, 0.5f); }},
        {"MouseSensitivity fast", "[Input]\r\nMouseSensitivity=fast\r\n",
         [](auto &s) { EXPECT_FLOAT_EQ(s.MouseSensitivity, 0.5f); }},
        {"MouseSensitivity 9", "[Input]\r\nMouseSensitivity=9\r\n",
         [](auto &s) { EXPECT_FLOAT_EQ(s.MouseSensitivity, 2.0f); }},
        {"GyroSensitivity inf", "[Input]\r\nGyroSensitivity=inf\r\n",
         [](auto &s) { EXPECT_FLOAT_EQ(s.GyroSensitivity, 1.0f); }},
        {"values too small for a float read as 0, then clamped",
         "[Input]\r\nGyroDeadzone=1e-50\r\nDeadzone=1e-50\r\nSixaxisCurve=-1e-60\r\n",
         [](auto &s) {
             // 1e-50 lies below the smallest float and turns into 0, which is a valid number and
             // not a parse failure. GyroDeadzone may be 0, but Deadzone has a floor of 0.02 and is
             // raised to it. For the curve, a negative zero would also compare equal.
             EXPECT_EQ(s.GyroDeadzone, 0.0f);
             EXPECT_FLOAT_EQ(s.Deadzone, 0.02f);
             EXPECT_EQ(s.SixaxisCurve, 0.0f);
         }},
        {"GyroDeadzone trailing space is not a number", "[Input]\r\nGyroDeadzone=\"0.3 \"\r\n",
         [](auto &s) { EXPECT_FLOAT_EQ(s.GyroDeadzone, 0.05f); }},
        {"MouseLook no", "[Input]\r\nMouseLook=no\r\n", [](auto &s) { EXPECT_EQ(s.MouseLook, 1); }},
        {"MouseLook 0", "[Input]\r\nMouseLook=0\r\n", [](auto &s) { EXPECT_EQ(s.MouseLook, 0); }},
        {"PcControls yes", "[Input]\r\nPcControls=yes\r\n", [](auto &s) { EXPECT_EQ(s.PcControls, 0); }},
        {"PcControls 1", "[Input]\r\nPcControls=1\r\n", [](auto &s) { EXPECT_EQ(s.PcControls, 1); }},
        {"GyroInvertX 2", "[Input]\r\nGyroInvertX=2\r\n", [](auto &s) { EXPECT_EQ(s.GyroInvertX, 1); }},
        {"button_prompts XBOX", "[Input]\r\nbutton_prompts=XBOX\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.button_prompts), "xbox"); }},
        {"button_prompts ps", "[Input]\r\nbutton_prompts=ps\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.button_prompts), "auto"); }},
        {"GUID and Serial", "[Input]\r\nGUID=030000004c050000e60c000000016800\r\nSerial=a0:b1\r\n",
         [](auto &s) {
             EXPECT_EQ(s.GUID, "030000004c050000e60c000000016800");
             EXPECT_EQ(s.Serial, "a0:b1");
         }},
        {"value of 1023 units is absent", "[Graphics]\r\nAAMode=" + std::string(1023, 'o') + "\r\naa_mode=off\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.AAMode), "off"); }},
        {"missing sections keep defaults", "",
         [](auto &s) {
             // Compares with a second record built straight from the defaults, so changing a
             // default value does not break this row.
             PlayerSettings d;
             player_settings_make_defaults(&d);
             EXPECT_EQ(s.RenderResolution, d.RenderResolution);
             EXPECT_EQ(s.Anisotropy, d.Anisotropy);
             EXPECT_FLOAT_EQ(s.Deadzone, d.Deadzone);
             for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(s.keyboard[i], d.keyboard[i]);
             // Sections missing from the file leave the family tables absent. A default file
             // written by the loader is different: it contains those tables, and they load as
             // present.
             for (const BindingTable &t : s.families) EXPECT_EQ(t.present, 0);
             EXPECT_EQ(s.keymap_version, 3u);
             player_settings_destroy(&d);
         }},
        {"keyboard keys (same section as keymap_version)", "0=mouse:1\r\n1=key:999\r\n2=Key:5\r\n24=button:3\r\n",
         [](auto &s) {
             // The body has no section header, so these keys continue the [Keyboard] section
             // opened by the common prefix.
             EXPECT_EQ(s.keyboard[0], (Binding{BINDING_MOUSE, 1}));
             EXPECT_EQ(s.keyboard[1], (Binding{BINDING_KEY, 51}));  // invalid keeps the default
             // Key:5 with a capital K is not taken either; action 2 keeps 82 and does not become
             // 5.
             EXPECT_EQ(s.keyboard[2], (Binding{BINDING_KEY, 82}));
             // The keyboard map is not limited to keys: mouse and button bindings are accepted in
             // it as well.
             EXPECT_EQ(s.keyboard[24], (Binding{BINDING_BUTTON, 3}));
         }},
        {"Xbox section with one key", "[Gamepad.Xbox]\r\n14=button:1\r\n",
         [](auto &s) {
             ASSERT_EQ(s.families[BINDING_FAMILY_XBOX].present, 1);
             for (int i = 0; i < PAD_ACTION_COUNT; i++) {
                 // One valid key is enough to make the whole table present. The file names action
                 // 14, PAD_ACTION_CROSS, and the other actions are filled from the built-in pad
                 // bindings.
                 Binding want = i == PAD_ACTION_CROSS ? Binding{BINDING_BUTTON, 1} : pad_default_bindings()[i];
                 EXPECT_EQ(s.families[BINDING_FAMILY_XBOX].bindings[i], want) << i;
             }
             EXPECT_EQ(s.families[BINDING_FAMILY_PLAYSTATION].present, 0);
         }},
        {"family section all invalid", "[Gamepad.Nintendo]\r\n0=bogus\r\n30=key:1\r\n",
         [](auto &s) { EXPECT_EQ(s.families[BINDING_FAMILY_NINTENDO].present, 0); }},
        {"legacy equal to built-in is absent",
         "[Gamepad]\r\n14=button:0\r\n13=button:1\r\n",
         [](auto &s) { EXPECT_EQ(s.legacy.present, 0); }},
        {"legacy that differs is present", "[Gamepad]\r\n14=button:3\r\n",
         [](auto &s) {
             // The row before shows that button:0 on action 14 matches the built-in binding and
             // leaves the table absent. Button 3 differs from it, so here the table counts as
             // present.
             EXPECT_EQ(s.legacy.present, 1);
             EXPECT_EQ(s.legacy.bindings[PAD_ACTION_CROSS], (Binding{BINDING_BUTTON, 3}));
         }},
        {"file without Version loads", "[Player]\r\nLanguage=it\r\n",
         [](auto &s) { EXPECT_EQ(u8(s.Language), "it"); }},
    };
    for (const LoadCase &c : cases) expect_case(c);
}

// A file that is not there is a normal first start and not an error: the load returns true, gives
// the defaults and leaves the error text alone.
TEST_F(PlayerIniLoad, MissingFileAndEmptyPathGiveDefaults) {
    PlayerSettings s;
    player_settings_init(&s);
    // Filled beforehand, so that a load which clears or sets the text on success is noticed.
    std::u16string err = u"untouched";
    EXPECT_TRUE(player_ini_load(&s, "", &err));
    EXPECT_EQ(s.keyboard[0], (Binding{BINDING_KEY, 9}));  // the defaults, keyboard map included
    // Here the parent folder is missing too, while the next call has the folder but no file.
    EXPECT_TRUE(player_ini_load(&s, dir + "/nope/player.ini", &err));
    EXPECT_TRUE(player_ini_load(&s, path, &err));
    EXPECT_EQ(u8(err), "untouched");
    EXPECT_FALSE(std::filesystem::exists(path));  // loading never creates the file
    player_settings_destroy(&s);
}

TEST_F(PlayerIniLoad, UnknownVersionFails) {
    // The keymap version has to be current here. The old-layout test comes before the Version
    // test, so without this section the file would be replaced by defaults and the load would
    // succeed.
    write_utf16_file(path, "[Player]\r\nVersion=2\r\nLanguage=fr\r\n[Keyboard]\r\nkeymap_version=3\r\n");
    PlayerSettings s;
    player_settings_init(&s);
    std::u16string err;
    EXPECT_FALSE(player_ini_load(&s, path, &err));
    // The loader reports in Spanish, and player_ini_error_english maps that exact text to its
    // English form. Both strings have to change together.
    EXPECT_EQ(u8(err), "Versión de configuración desconocida");
    EXPECT_EQ(u8(player_ini_error_english(err)), "Unknown configuration version");
    // The file says fr, so auto shows that nothing from a refused file reaches the record.
    EXPECT_EQ(u8(s.Language), "auto");  // the record holds the defaults
    EXPECT_EQ(s.keymap_version, 3u);
    EXPECT_FALSE(player_ini_load(&s, path, nullptr));  // no error text asked for
    player_settings_destroy(&s);
}

TEST_F(PlayerIniLoad, UnreadableFileIsAFailureNotDefaults) {
    // Each row puts something unreadable at the path with make, and unchanged then confirms that
    // the failed load neither removed nor replaced it.
    struct Row {
        const char *name;
        std::function<void(const std::string &)> make;
        std::function<bool(const std::string &)> unchanged;
    } rows[] = {
        // A folder where the file should be cannot be read: a load failure, and nothing is replaced.
        {"folder at the path",
         [](const std::string &p) { std::filesystem::create_directory(p); },
         [](const std::string &p) { return std::filesystem::is_directory(p); }},
        // The existence test itself fails (ELOOP; access denied behaves the same but cannot be
        // produced when the tests run as root): a failure with a text, not an exception.
        {"existence test fails",
         [](const std::string &p) { std::filesystem::create_symlink(p, p); },
         [](const std::string &p) {
             // symlink_status looks at the link itself. Following it would run into the same loop
             // that makes the existence test fail. The link must also still point at its own path.
             return std::filesystem::is_symlink(std::filesystem::symlink_status(p)) &&
                    std::filesystem::read_symlink(p) == p;
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the folder or link left by the row before, since make expects a free path.
        std::filesystem::remove_all(path);
        r.make(path);
        PlayerSettings s;
        player_settings_init(&s);
        // Set before the load, so finding auto afterwards proves that a failed load resets the
        // record and does not merely leave it alone.
        s.Language = u"fr";
        std::u16string err;
        EXPECT_FALSE(player_ini_load(&s, path, &err));
        EXPECT_EQ(u8(err), "No se pudo leer player.ini");
        EXPECT_EQ(u8(player_ini_error_english(err)), "Could not read player.ini");
        EXPECT_EQ(u8(s.Language), "auto");  // the record holds the defaults
        EXPECT_TRUE(r.unchanged(path));
        player_settings_destroy(&s);
    }
}

// Anything whose keymap_version is missing, has no leading integer or is below 3 counts as old
// layout. The values in such a file are not carried over, and the load still returns true.
TEST_F(PlayerIniLoad, OldLayoutIsReplacedByDefaults) {
    // The utf16 flag picks the writer, so the backup is checked for both encodings. The last row
    // has an unknown Version as well, and the old layout decides the outcome: replacement, not
    // failure.
    struct Row {
        const char *name;
        const char *text;
        bool utf16;
    } rows[] = {
        {"no keymap_version", "[Player]\r\nVersion=1\r\nLanguage=fr\r\n[Input]\r\nMode=2\r\n", true},
        {"keymap_version 2", "[Keyboard]\r\nkeymap_version=2\r\n0=key:65\r\n[Graphics]\r\nGrade=vivid\r\n", false},
        {"keymap_version x3", "[Keyboard]\r\nkeymap_version=x3\r\n", true},
        {"keymap_version -3", "[Keyboard]\r\nkeymap_version=-3 ; v3\r\n", false},
        {"unknown Version, old layout", "[Player]\r\nVersion=2\r\n", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.utf16) write_utf16_file(path, r.text);
        else write_8bit_file(path, r.text);
        // Taken before the load, because the load puts a new file at this path. The rows share one
        // path, so each backup also has to replace the one from the row before.
        std::vector<unsigned char> old_bytes = read_bytes(path);
        PlayerSettings s;
        player_settings_init(&s);
        std::u16string err;
        testing::internal::CaptureStderr();
        bool loaded = player_ini_load(&s, path, &err);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << u8(err);
        // The old file is kept beside the new one, and one line says where.
        EXPECT_EQ(read_bytes(path + ".bak"), old_bytes);
        // Counts line breaks: exactly one means a single message, and the next check makes sure it
        // names the backup.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(path + ".bak"), std::string::npos) << said;
        EXPECT_EQ(s.keymap_version, 3u);
        EXPECT_EQ(u8(s.Language), "auto");
        // The first row has Mode=2 and the second Grade=vivid. Finding 0 and off shows that old
        // settings are dropped, not converted.
        EXPECT_EQ(s.Mode, 0);
        EXPECT_EQ(u8(s.Grade), "off");
        EXPECT_EQ(s.keyboard[0], (Binding{BINDING_KEY, 9}));
        // The new file is a default file: four built-in family tables, nothing custom.
        for (const BindingTable &t : s.families) EXPECT_EQ(t.present, 1);
        // The family tables are present but equal to the built-in ones, so presence alone must not
        // make the input count as custom.
        EXPECT_FALSE(player_settings_input_is_custom(&s));
        std::string text = file_text(path);
        EXPECT_EQ(text.find("Language=fr"), std::string::npos);
        EXPECT_NE(text.find("keymap_version=3"), std::string::npos);
        player_settings_destroy(&s);
        // No temporary file is left beside it.
        int entries = 0;
        for (auto &e : std::filesystem::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            // Temporary files are recognised by a qpi prefix or a leading dot. The new player.ini
            // and its .bak match neither and are not counted.
            if (name.rfind("qpi", 0) == 0 || name[0] == '.') entries++;
        }
        EXPECT_EQ(entries, 0);
    }
}

// A hand-edited keymap_version with a note after it is version 3, as the Windows profile reader
// takes it: the file is read, not replaced by defaults.
TEST_F(PlayerIniLoad, KeymapVersionWithTrailingTextIsNotUpgraded) {
    // Leading blanks, a plus sign and trailing text are all accepted. "4;" reads as 4, which is
    // why the check below asks for at least 3 and not exactly 3.
    const char *values[] = {"3 ; v3", " 3", "+3", "4;", "3.0"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        write_8bit_file(path, std::string("[Player]\r\nLanguage=fr\r\n[Keyboard]\r\nkeymap_version=") + v +
                                  "\r\n0=key:65\r\n");
        std::vector<unsigned char> before = read_bytes(path);
        PlayerSettings s;
        player_settings_init(&s);
        std::u16string err;
        ASSERT_TRUE(player_ini_load(&s, path, &err)) << u8(err);
        EXPECT_EQ(u8(s.Language), "fr");
        // Action 0 defaults to key 9, so 65 proves that the binding came from the file.
        EXPECT_EQ(s.keyboard[0], (Binding{BINDING_KEY, 65}));
        EXPECT_GE(s.keymap_version, 3u);
        EXPECT_EQ(read_bytes(path), before) << "the file was rewritten";
        // A backup appears when an old layout is replaced, so its absence is a second sign that no
        // upgrade took place.
        EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
        player_settings_destroy(&s);
    }
}

// A UTF-8 byte-order mark (Linux editors write one) must not hide the first section; a save
// writes the file back without it.
TEST_F(PlayerIniLoad, Utf8ByteOrderMarkIsSkipped) {
    // The mark sits directly before the bracket. If its three bytes were kept, the first line
    // would not be a section header and Language would be lost.
    write_8bit_file(path, "\xEF\xBB\xBF[Player]\r\nLanguage=fr\r\n[Keyboard]\r\nkeymap_version=3\r\n");
    PlayerSettings s;
    player_settings_init(&s);
    std::u16string err;
    ASSERT_TRUE(player_ini_load(&s, path, &err)) << u8(err);
    EXPECT_EQ(u8(s.Language), "fr");
    EXPECT_EQ(s.keymap_version, 3u);
    ASSERT_TRUE(player_ini_save(&s, path, &err)) << u8(err);
    std::string text = file_text(path);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // fails if the mark or anything else precedes [Player].
    EXPECT_EQ(text.rfind("[Player]\r\nLanguage=fr\r\n", 0), 0u) << text;
    player_settings_destroy(&s);
}

// Temporaries of saves killed long ago (player.ini's and its backup's) are removed by a load; a
// young one may belong to a save that is still running and stays.
TEST_F(PlayerIniLoad, LoadRemovesStaleTemporaries) {
    // A current layout, so the load has no reason to replace the file and the clean-up is seen on
    // its own.
    write_8bit_file(path, std::string(KEYMAP3));
    const std::string stale[] = {dir + "/.player.ini.abcdefgh", dir + "/.player.ini.bak.qrstuvwx"};
    const std::string young = dir + "/.player.ini.zyxwvuts";
    for (const std::string &t : stale) write_8bit_file(t, "half");
    write_8bit_file(young, "half");
    for (const std::string &t : stale) {
        // Moves access and modification time back by one hour. The young file has the same kind of
        // name and keeps its fresh times, so age is what separates them.
        struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
    }
    PlayerSettings s;
    player_settings_init(&s);
    ASSERT_TRUE(player_ini_load(&s, path, nullptr));
    for (const std::string &t : stale) EXPECT_FALSE(std::filesystem::exists(t)) << t;
    EXPECT_TRUE(std::filesystem::exists(young));
    player_settings_destroy(&s);
}

// Shows the order of the sources: the program's own variable, then XDG_DATA_HOME, then HOME with
// .local/share. The first is used as the folder itself; the others get the QuorlinVextor folder
// added.
TEST_F(PlayerIniLoad, PathFromEnvironment) {
    struct Row {
        // Trailing slashes and backslashes are cut off. "/" is left with nothing and is passed
        // over, just like an empty value.
        const char *voro;   // null: unset
        // A relative value is ignored, and the search goes on to HOME.
        const char *xdg;    // null: unset
        const char *home;
        std::string want;
    } rows[] = {
        {"/data/q", nullptr, "/home/p", "/data/q/player.ini"},
        {"/data/q//", nullptr, "/home/p", "/data/q/player.ini"},
        {"/data/q\\\\", nullptr, "/home/p", "/data/q/player.ini"},
        {"/", nullptr, "/home/p", "/home/p/.local/share/QuorlinVextor/player.ini"},
        {"", "/xdg", "/home/p", "/xdg/QuorlinVextor/player.ini"},
        {nullptr, "relative/xdg", "/home/p", "/home/p/.local/share/QuorlinVextor/player.ini"},
        {nullptr, nullptr, "", ""},
    };
    for (const Row &r : rows) {
        // Unset and empty are separate inputs, so a null removes the variable and does not store
        // an empty string. The last row has no usable source and gives an empty path, which
        // player_ini_load accepts and answers with defaults.
        if (r.voro) setenv("DIZOZEVIRIVUVI_VORO", r.voro, 1); else unsetenv("DIZOZEVIRIVUVI_VORO");
        if (r.xdg) setenv("XDG_DATA_HOME", r.xdg, 1); else unsetenv("XDG_DATA_HOME");
        setenv("HOME", r.home, 1);
        EXPECT_EQ(player_ini_path(), r.want) << (r.voro ? r.voro : "(unset)");
    }
}
