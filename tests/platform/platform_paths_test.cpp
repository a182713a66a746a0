/*
 * Checks how the data, launcher and runtime folders are worked out from environment variables. The
 * choices build on each other: the data folder is the base of the launcher folder, which is the
 * runtime folder's second choice, ahead of /tmp. The table tests set every variable they depend on
 * for each row, removing it where the row says so, which keeps the settings of the machine out of
 * the results.
 */
#include "platform/platform_paths.h"

#include "platform/platform_file.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Env = std::optional<std::string>;
// Removes a variable, where an empty string leaves it set but empty. The tables try both, as they
// should lead to the same folder.
const Env UNSET = std::nullopt;

TEST(PlatformPaths, EnvTreatsEmptyAsUnset) {
    ScopedEnv env;
    env.set("VEXTOR_PLATFORM_PROBE", std::string("value with spaces"));
    EXPECT_EQ(platform_env("VEXTOR_PLATFORM_PROBE"), "value with spaces");
    env.set("VEXTOR_PLATFORM_PROBE", std::string(""));
    EXPECT_EQ(platform_env("VEXTOR_PLATFORM_PROBE"), "");
    env.set("VEXTOR_PLATFORM_PROBE", UNSET);
    EXPECT_EQ(platform_env("VEXTOR_PLATFORM_PROBE"), "");
}

TEST(PlatformPaths, DataFoldersFollowTheEnvironment) {
    struct Case {
        Env xdg_data_home;
        Env home;
        // Replaces the launcher folder outright, with no QuorlinVextor added, and leaves
        // local_app_data alone. Trailing separators of both kinds are cut, so "/mixed/\/" gives
        // "/mixed". Unlike XDG_DATA_HOME it may be relative.
        Env forced;
        // Empty when there is neither an absolute XDG_DATA_HOME nor a HOME to build on. The
        // launcher folder is then empty too, unless it is forced.
        std::string local_app_data;
        std::string launcher;
    } cases[] = {
        {"/xdg/data", "/home/u", UNSET, "/xdg/data", "/xdg/data/QuorlinVextor"},
        // A relative XDG_DATA_HOME is to be ignored.
        {"rel/data", "/home/u", UNSET, "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {"", "/home/u", UNSET, "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {UNSET, "/home/u/", UNSET, "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {UNSET, UNSET, UNSET, "", ""},
        {UNSET, "", UNSET, "", ""},
        {"rel", UNSET, UNSET, "", ""},
        {UNSET, UNSET, "/forced/dir", "", "/forced/dir"},
        {UNSET, "/home/u", "/forced/dir/", "/home/u/.local/share", "/forced/dir"},
        {UNSET, "/home/u", "C:\\Vextor\\Data\\\\", "/home/u/.local/share", "C:\\Vextor\\Data"},
        {UNSET, "/home/u", "/mixed/\\/", "/home/u/.local/share", "/mixed"},
        // Nothing but separators says nothing, so the usual place is used.
        {UNSET, "/home/u", "//", "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {UNSET, "/home/u", "\\", "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {UNSET, UNSET, "/", "", ""},
        {UNSET, "/home/u", "", "/home/u/.local/share", "/home/u/.local/share/QuorlinVextor"},
        {UNSET, "/home/u", "relative/dir", "/home/u/.local/share", "relative/dir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("<unset>")
                                        << " HOME=" << c.home.value_or("<unset>")
                                        << " DIZOZEVIRIVUVI_VORO=" << c.forced.value_or("<unset>"));
        ScopedEnv env;
        env.set("XDG_DATA_HOME", c.xdg_data_home);
        env.set("HOME", c.home);
        env.set("DIZOZEVIRIVUVI_VORO", c.forced);
        EXPECT_EQ(platform_local_app_data(), c.local_app_data);
        EXPECT_EQ(platform_launcher_data_folder(), c.launcher);
    }
}

TEST(PlatformPaths, RuntimeFolderPrefersXdgThenLauncherFolderThenTmp) {
    TestFolder dir;
    // Two levels deep, so creating it means creating its parent as well.
    std::string launcher = dir.join("launcher/data");
    struct Case {
        // Used only when absolute: a relative value is passed over just like an empty or missing
        // one.
        Env runtime;
        Env forced;
        std::string expected;
    } cases[] = {
        {dir.path, launcher, dir.path},
        {"relative/run", launcher, launcher},
        {"", launcher, launcher},
        {UNSET, launcher, launcher},
        {UNSET, UNSET, "/tmp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.runtime.value_or("<unset>"));
        ScopedEnv env;
        env.set("XDG_RUNTIME_DIR", c.runtime);
        env.set("DIZOZEVIRIVUVI_VORO", c.forced);
        // With these two gone and nothing forced there is no launcher folder at all, which is what
        // brings the last row to /tmp.
        env.set("XDG_DATA_HOME", UNSET);
        env.set("HOME", UNSET);
        EXPECT_EQ(platform_runtime_folder(), c.expected);
    }
    // Lock files go there, so the launcher folder must exist once it has been chosen.
    EXPECT_EQ(platform_path_state(launcher), PLATFORM_PATH_DIRECTORY);
}

TEST(PlatformPaths, RuntimeFolderFallsBackToTmpWhenTheLauncherFolderCannotBeMade) {
    TestFolder dir;
    // A plain file stands where a parent folder is needed, so "file/sub" cannot be created even by
    // root, whom missing permissions would not stop.
    test_write_text(dir.join("file"), "");
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", UNSET);
    env.set("DIZOZEVIRIVUVI_VORO", dir.join("file/sub"));
    EXPECT_EQ(platform_runtime_folder(), "/tmp");
}

}  // namespace
