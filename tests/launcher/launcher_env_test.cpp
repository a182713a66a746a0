/*
 * Checks what the launcher settles before the game process starts: its environment, its arguments,
 * and which regional executable is run. The environment tests fill a LauncherEnv with values a
 * user might have set, export a settings record over it, and compare the result row by row,
 * including rows that must be gone. The region test builds marker files in a temporary folder and
 * changes them step by step, so its checks depend on their order. Several tests write launcher
 * globals such as ui_english and ui_game_is_us_cache, which outlive a test and are therefore put
 * back at the end.
 */
#include "launcher/launcher.h"

#include "launcher_test_util.h"

#include <gtest/gtest.h>

namespace {

struct EnvRow {
    const char *name;
    const char *value;  // null: absent
};

// Looks up only the listed names, so a variable missing from rows is not checked. A value that
// should be absent is printed on failure.
void expect_rows(const LauncherEnv &env, const std::vector<EnvRow> &rows) {
    for (const EnvRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        bool present = launcher_env_get(&env, row.name, &got);
        if (row.value) {
            EXPECT_TRUE(present);
            EXPECT_EQ(got, row.value);
        } else {
            EXPECT_FALSE(present) << "value " << got;
        }
    }
}

// user_environment gives each of these the value "x"; after an export they must be gone, unless
// PS3_DEBUG is set to a non-empty text.
const char *const DEBUG_NAMES[] = {
    "PAD_RECORD", "PAD_REPLAY", "PAD_FILE", "PAD_AUTOPRESS", "PAD_SCRIPT", "PAD_STICK", "PAD_SWEEP",
    "TQMX_INJECT_PAD", "PS3_SAVEDATA_CHOICE", "SRV_SHADOW", "DRAW_KEEP_TEX", "DRAW_LAST_TEX",
    "DRAW_KEEP_BLEND", "TEX_MARKEMPTY", "EMPTYTEX", "DEPTH_OFF", "TEX_RESOLVE_AUTO", "PS3_NOVSYNC",
    "SPU_CH_BLOCK",
};

// Builds an environment that already holds conflicting values, so a row the export forgets to
// replace or remove shows up: PS3_FPS_CAP=99 must become 30, for example. A null debug leaves
// PS3_DEBUG out, while "" adds it with an empty value.
LauncherEnv user_environment(const char *debug) {
    LauncherEnv env;
    std::vector<std::string> entries = {"HOME=/home/p", "PS3_TICK_HZ=120", "PS3_FPS_CAP=99", "PS3_INTERNAL=1080",
                                        "PS3_WINDOW_MONITOR=2", "PS3_VERBOSE=1", "PS3_LANG=de", "PS3_AA=msaa",
                                        "PS3_FRAME_GEN=fsr3"};
    for (const char *name : DEBUG_NAMES) {
        entries.push_back(std::string(name) + "=x");
    }
    if (debug) {
        entries.push_back(std::string("PS3_DEBUG=") + debug);
    }
    launcher_env_reset(&env, entries);
    return env;
}

TEST(RunnerEnv, EveryRowFromTheRecord) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    s.RenderResolution = u"1440p";
    // An empty AAMode must remove the user's PS3_AA=msaa, not leave it or export an empty text.
    s.AAMode = u"";
    // Only the exact text "fsr3" is exported, so "on" removes the variable just as an off setting
    // would.
    s.frame_gen = u"on";
    s.Anisotropy = -4;
    s.LodBias = u"-0.25";
    s.Grade = u"vivid";
    s.button_prompts = u"XBOX";
    s.display_mode = u"borderless";
    s.Language = u"auto";
    LauncherEnv env = user_environment(nullptr);
    runner_env_export(&s, &env);
    // PS3_INTERNAL is 720 even though the record asks for 1440p; the chosen resolution travels in
    // PS3_RENDER_RESOLUTION.
    expect_rows(env, {{"PS3_INTERNAL", "720"},
                      {"PS3_RENDER_RESOLUTION", "1440p"},
                      {"PS3_AA", nullptr},
                      {"PS3_FRAME_GEN", nullptr},
                      {"PS3_ANISO", "-4"},
                      {"PS3_LOD_BIAS", "-0.25"},
                      {"PS3_GRADE", "vivid"},
                      {"PS3_BUTTON_PROMPTS", "xbox"},
                      {"PS3_FPS_CAP", "30"},
                      {"PS3_TICK_HZ", nullptr},
                      {"PS3_WINDOW_MODE", "borderless"},
                      {"PS3_WINDOW_MONITOR", "primary"},
                      {"PS3_LANG", nullptr},
                      {"PS3_VERBOSE", "0"},
                      {"HOME", "/home/p"}});
    for (const char *name : DEBUG_NAMES) {
        expect_rows(env, {{name, nullptr}});
    }

    // Exact, case-sensitive comparisons on the stored texts.
    s.frame_gen = u"FSR3";
    // Only lower-case "auto" removes PS3_LANG, so "Auto" passes through as if it were a language.
    s.Language = u"Auto";
    s.button_prompts = u"sega";
    s.AAMode = u"smaa";
    // Exports over the result of the previous export, so rows that no longer apply have to be
    // cleared too. The third export below shows it: PS3_WINDOW_MODE was "borderless" and must
    // vanish once display_mode is empty.
    runner_env_export(&s, &env);
    expect_rows(env, {{"PS3_FRAME_GEN", nullptr}, {"PS3_LANG", "Auto"}, {"PS3_BUTTON_PROMPTS", "auto"}, {"PS3_AA", "smaa"}});
    s.frame_gen = u"fsr3";
    s.Language = u"es";
    s.display_mode = u"";
    runner_env_export(&s, &env);
    expect_rows(env, {{"PS3_FRAME_GEN", "fsr3"}, {"PS3_LANG", "es"}, {"PS3_WINDOW_MODE", nullptr}});
    player_settings_destroy(&s);
}

TEST(RunnerEnv, DebugVariablesStayOnlyWithANonEmptyPs3Debug) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    // The text is tested for being empty, not for its meaning, so "0" keeps the debug variables
    // just as "1" does.
    const struct {
        const char *debug;
        bool kept;
    } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"1", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.debug ? c.debug : "(unset)");
        LauncherEnv env = user_environment(c.debug);
        runner_env_export(&s, &env);
        for (const char *name : DEBUG_NAMES) {
            expect_rows(env, {{name, c.kept ? "x" : nullptr}});
        }
        // PS3_TICK_HZ is not one of the debug variables and is removed in all four cases.
        expect_rows(env, {{"PS3_TICK_HZ", nullptr}});
    }
    player_settings_destroy(&s);
}

TEST(LauncherArgs, ParsedAsTheRunnerWillSeeThem) {
    LauncherArgs a = launcher_parse_args({"--play", "--game", "/g", "extra"}, "/cwd");
    EXPECT_TRUE(a.play);
    EXPECT_EQ(a.game, "/g");
    EXPECT_TRUE(a.game_given);
    EXPECT_FALSE(a.data_given);
    // The launcher's own --play is taken out; unknown arguments such as "extra" are passed on in
    // their place.
    EXPECT_EQ(a.runner, (std::vector<std::string>{"--game", "/g", "extra"}));

    // Relative folders are joined to the working folder in both spellings and rewritten for the
    // runner too. The last --game has no value, so it is passed on as it stands and the earlier
    // rel/g stays in force.
    a = launcher_parse_args({"--data=", "--game=rel/g", "--data", "d", "--game"}, "/cwd");
    EXPECT_FALSE(a.play);
    EXPECT_EQ(a.data, "/cwd/d");
    EXPECT_EQ(a.game, "/cwd/rel/g");
    EXPECT_EQ(a.runner, (std::vector<std::string>{"--data=", "--game=/cwd/rel/g", "--data", "/cwd/d", "--game"}));

    // A later occurrence replaces an earlier one; an empty one counts as not given.
    a = launcher_parse_args({"--data", "/a", "--data="}, "/cwd");
    EXPECT_TRUE(a.data.empty());
    // The flag records that the option appeared, so it is true here although data ended up empty.
    EXPECT_TRUE(a.data_given);

    // Quotes and backslashes are plain characters of one argument.
    a = launcher_parse_args({"a\" --data \"x", "tail\\"}, "/cwd");
    EXPECT_EQ(a.runner, (std::vector<std::string>{"a\" --data \"x", "tail\\"}));
    EXPECT_FALSE(a.data_given);
}

TEST(Region, MarkersInOrderOnRealFiles) {
    // A US marker wins even when an EU one stands before it. The last entry gives its length, 10,
    // because the text starts with a NUL that would otherwise end it.
    const struct {
        std::string bytes;
        bool found;
        bool us;
    } scans[] = {
        {"region=us", true, true},           {"xxBLUS39127", true, true},  {"region=eu BLUS39127", true, true},
        {"BLES09143 region=us", true, true}, {"region=eu", true, false},   {"BLES09143", true, false},
        {"region=u", false, false},          {"REGION=US", false, false}, {std::string("\0BLUS39127", 10), true, true},
    };
    for (const auto &c : scans) {
        SCOPED_TRACE(c.bytes);
        // Starts from the opposite answer, so a scan that reports a marker without writing us
        // fails.
        bool us = !c.us;
        EXPECT_EQ(region_marker_scan(c.bytes, &us), c.found);
        if (c.found) {
            EXPECT_EQ(us, c.us);
        }
    }

    LauncherTestDir dir;
    launcher_dir = dir.join("bin");
    settings_ini_path = dir.join("data/player.ini");
    std::string game = dir.join("games/g");
    launcher_test_mkdirs(game + "/PS3_GAME");
    EXPECT_FALSE(game_region_is_us(game));
    // The length keeps the embedded NULs: 2 + 8 + 1 + 9 + 1 = 21 bytes.
    launcher_test_write(game + "/PS3_GAME/PARAM.SFO", std::string("\0\0TITLE_ID\0BLUS39127\0", 21));
    EXPECT_TRUE(game_region_is_us(game));
    // The settings folder's region.ini comes first; its marker may sit in a comment.
    launcher_test_write(dir.join("data/region.ini"), "; region=eu\n");
    EXPECT_FALSE(game_region_is_us(game));
    // A file without a marker does not decide anything; the search goes on to the game's
    // PARAM.SFO.
    launcher_test_write(dir.join("data/region.ini"), "nothing here at all\n");
    EXPECT_TRUE(game_region_is_us(game));
    launcher_test_write(game + "/PS3_GAME/PARAM.SFO", "");
    // With the game's own file emptied, the PARAM.SFO one folder above the game decides.
    launcher_test_write(dir.join("games/PARAM.SFO"), "BLUS39127");
    EXPECT_TRUE(game_region_is_us(game));
    launcher_test_write(dir.join("games/PARAM.SFO"), "");
    // Last in this chain is region.ini in the launcher's folder, reached once both PARAM.SFO files
    // are empty.
    launcher_test_write(dir.join("bin/region.ini"), "region=us");
    EXPECT_TRUE(game_region_is_us(game));

    // US without a US build starts the default one.
    EXPECT_EQ(runner_exe_choose(true), dir.join("bin/QuorlinVextor"));
    launcher_test_write(dir.join("bin/QuorlinVextor-US"), "");
    EXPECT_EQ(runner_exe_choose(true), dir.join("bin/QuorlinVextor-US"));
    EXPECT_EQ(runner_exe_choose(false), dir.join("bin/QuorlinVextor"));

    // The window's cached test reads only the launcher folder and ignores the EU markers.
    launcher_test_write(dir.join("bin/region.ini"), "# x\nregion=eu\nregion=us\n");
    // -1 means no answer is stored, so the next call reads the files again.
    ui_game_is_us_cache = -1;
    EXPECT_FALSE(ui_game_is_us());
    launcher_test_write(dir.join("bin/region.ini"), "region=us\n");
    EXPECT_FALSE(ui_game_is_us());  // cached
    ui_game_is_us_cache = -1;
    EXPECT_TRUE(ui_game_is_us());
    ui_game_is_us_cache = -1;
    // Emptying region.ini lets the test fall through to the PARAM.SFO under the launcher's game
    // folder.
    launcher_test_write(dir.join("bin/region.ini"), "");
    launcher_test_write(dir.join("bin/game/PS3_GAME/PARAM.SFO"), "..BLUS39127");
    EXPECT_TRUE(ui_game_is_us());
    ui_game_is_us_cache = -1;
}

TEST(StoreMessages, TranslatedOnlyForTheEnglishWindow) {
    ui_english = true;
    EXPECT_EQ(store_message_to_english(u"No se pudo crear player.ini"), "Could not create player.ini");
    // A message with no known translation comes back unchanged.
    EXPECT_EQ(store_message_to_english(u"Algo distinto"), "Algo distinto");
    ui_english = false;
    EXPECT_EQ(store_message_to_english(u"No se pudo crear player.ini"), "No se pudo crear player.ini");
    ui_english = true;
}

}  // namespace
