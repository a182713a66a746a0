// The input runtime's start: a configuration that cannot be loaded, the passive starts for a pad
// replay and the legacy path, the running start and its shut-down, Mode 2, and the effective
// button prompts. Every case runs in a process of its own under ctest (the runtime starts once).
#include "host/input/input_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class InputRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        // The process id keeps cases that ctest runs side by side out of each other's folders.
        dir = std::filesystem::temp_directory_path() / ("input_runtime_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // player.ini of this test only.
        setenv("DIZOZEVIRIVUVI_VORO", dir.c_str(), 1);
        // Variables inherited from the caller's shell would choose another start path, so they are
        // cleared before a test sets its own.
        for (const char *v : {"PS3_PLAYER_CONFIG", "PAD_REPLAY", "MOUSE_SCRIPT", "PS3_LEGACY_INPUT", "PAD_NO_KEYBOARD",
                              "PS3_BUTTON_PROMPTS"})
            unsetenv(v);
    }
    void TearDown() override {
        // Runs after every test, including those whose start failed or that already shut down, so
        // it must accept a runtime that is not running. It comes before the folder is removed,
        // while the files there still exist.
        input_shutdown();
        std::filesystem::remove_all(dir);
    }
    // Saves default settings with the two given values and returns the path. The runtime does not
    // pick the file up by itself; the test has to name it in PS3_PLAYER_CONFIG.
    std::string write_config(int mode, int pc_controls) {
        PlayerSettings s;
        player_settings_make_defaults(&s);
        s.Mode = mode;
        s.PcControls = static_cast<uint8_t>(pc_controls);
        std::string path = (dir / "custom.ini").string();
        EXPECT_TRUE(player_ini_save(&s, path, nullptr));
        player_settings_destroy(&s);
        return path;
    }
    std::filesystem::path dir;
};

// A passive start also makes input_init return true, so this flag is what tells it from a running
// one.
bool running() {
    return input_shared().running.load() != 0;
}

TEST_F(InputRuntimeTest, ANamedConfigThatCannotBeLoadedEndsStartUp) {
    setenv("PS3_PLAYER_CONFIG", dir.c_str(), 1);  // a folder: unreadable as a file
    // A replay alone would give a successful passive start, so the failure shows that the named
    // configuration is dealt with first.
    setenv("PAD_REPLAY", "/some/replay.padrec", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(input_init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input] config failed\n");
    EXPECT_FALSE(running());
    // 40000 characters exceed the path length the system accepts, so this fails in a different way
    // from the folder above. It also shows that input_init can be called again after a failure.
    std::string long_path(40000, 'a');
    setenv("PS3_PLAYER_CONFIG", long_path.c_str(), 1);
    EXPECT_FALSE(input_init());
}

TEST_F(InputRuntimeTest, ANamedConfigStartsTheThreadEvenWithAReplay) {
    setenv("PS3_PLAYER_CONFIG", write_config(0, 1).c_str(), 1);
    setenv("PAD_REPLAY", "/some/replay.padrec", 1);
    setenv("PS3_LEGACY_INPUT", "1", 1);
    // The named configuration outranks both the replay and the legacy switch, each of which would
    // lead to a passive start on its own.
    ASSERT_TRUE(input_init());
    EXPECT_TRUE(running());
    EXPECT_TRUE(input_pc_controls_enabled());
    EXPECT_EQ(std::getenv("PAD_NO_KEYBOARD"), nullptr);
    input_shutdown();
    EXPECT_FALSE(running());
    EXPECT_FALSE(input_pc_controls_enabled());
    EXPECT_EQ(input_mouse_port(), -1);
}

TEST_F(InputRuntimeTest, AReplayWithoutMouseScriptIsPassive) {
    setenv("PAD_REPLAY", "/some/replay.padrec", 1);
    ASSERT_TRUE(input_init());
    EXPECT_FALSE(running());
    // SetUp removed this variable, so the passive start itself has set it.
    ASSERT_NE(std::getenv("PAD_NO_KEYBOARD"), nullptr);
    EXPECT_STREQ(std::getenv("PAD_NO_KEYBOARD"), "1");
    EXPECT_EQ(input_port_is_gamepad(0), 0u);
    EXPECT_EQ(input_mouse_port(), -1);
    EXPECT_FALSE(input_mouse_port_active());
    EXPECT_FALSE(input_pc_controls_enabled());
    // The odd button value is a marker: a refused query must leave the caller's state as it was,
    // and the same goes for x below.
    PadHostState s{0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(input_first_gamepad_state(&s));
    EXPECT_EQ(s.buttons, 0x1234);  // left alone
    float x = 5;
    EXPECT_FALSE(input_cursor_position(&x, nullptr));
    EXPECT_EQ(x, 5);
}

TEST_F(InputRuntimeTest, AReplayWithAMouseScriptRuns) {
    setenv("PAD_REPLAY", "/some/replay.padrec", 1);
    setenv("MOUSE_SCRIPT", "/some/script.txt", 1);
    ASSERT_TRUE(input_init());
    EXPECT_TRUE(running());
}

TEST_F(InputRuntimeTest, LegacyInputUnlessZeroOrEmpty) {
    const struct {
        const char *value;
        bool runs;
    } rows[] = {{"1", false}, {"yes", false}, {"0", true}, {"", true}};
    for (const auto &r : rows) {
        setenv("PS3_LEGACY_INPUT", r.value, 1);
        ASSERT_TRUE(input_init()) << r.value;
        EXPECT_EQ(running(), r.runs) << r.value;
        // Each row ends with a shut-down so that the next input_init decides afresh from the
        // changed variable.
        input_shutdown();
    }
}

TEST_F(InputRuntimeTest, ModeTwoTurnsTheKeyboardOff) {
    setenv("PS3_PLAYER_CONFIG", write_config(2, 1).c_str(), 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(input_init());
    std::string err = testing::internal::GetCapturedStderr();
    // The text is searched for, not compared as a whole, since a running start may print other
    // lines too.
    EXPECT_NE(err.find("[input] Sixaxis mode: hybrid\n"), std::string::npos) << err;
    EXPECT_STREQ(std::getenv("PAD_NO_KEYBOARD"), "1");
    // The file asked for PcControls = 1, so it is Mode 2 that overrides it.
    EXPECT_FALSE(input_pc_controls_enabled());
    EXPECT_EQ(input_mouse_port(), -1);
}

TEST_F(InputRuntimeTest, EffectivePromptsForceAFamily) {
    setenv("PS3_BUTTON_PROMPTS", "XBOX", 1);
    ASSERT_TRUE(input_init());
    // The variable was given in capitals; the stored setting is in lower case.
    EXPECT_TRUE(input_config().button_prompts == u"xbox");
    EXPECT_EQ(input_shared().forced, 1);
    EXPECT_EQ(input_shared().forced_family, uint32_t{BUTTON_PROMPT_XBOX});
}

}  // namespace
