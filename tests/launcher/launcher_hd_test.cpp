// The HD pack: the progress texts, the setup tool's place and safety, and whole installs through a
// fake setup tool script.
#include "launcher/launcher.h"

#include "platform/platform_event.h"
#include "platform/platform_thread.h"
#include "launcher_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The fraction is shown as a rounded percentage: 0.426 gives 43 and 0.005 gives 1. It is not
// capped, so 1.5 gives 150. A missing number, one too large for a double, or 30000000, whose
// percentage of 3,000,000,000 exceeds a 32-bit int, shows 0. A line with an unknown step is
// returned as it is.
TEST(HdPack, ProgressTexts) {
    ui_english = true;
    const struct {
        const char *line;
        const char *text;
    } cases[] = {
        {"progress 0.426 Downloading", "Downloading HD pack… 43 %"},
        {"progress 1.5 Downloading", "Downloading HD pack… 150 %"},
        {"progress Downloading", "Downloading HD pack… 0 %"},
        {"progress 1e400 Downloading", "Downloading HD pack… 0 %"},
        {"progress 30000000 Downloading", "Downloading HD pack… 0 %"},
        {"progress 0.005 Downloading", "Downloading HD pack… 1 %"},
        {"progress 1 Installing", "Installing HD pack…"},
        {"progress 1 already installed", "HD pack ready."},
        {"progress 1 ready", "HD pack ready."},
        {"progress 1 something", "progress 1 something"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(hd_progress_text(c.line), c.text);
    }
    ui_english = false;
    EXPECT_EQ(hd_progress_text("progress 0.5 Downloading"), "Descargando pack HD… 50 %");
    ui_english = true;
}

// A line ends at LF, a CR just before it is dropped, and empty lines are not reported. The final
// "c\r" never gets its LF, so hd_lines_finish hands it over with the CR still on.
TEST(HdPack, LinesSplitLikeTheToolWritesThem) {
    HdLineSplitter s;
    std::vector<std::string> lines;
    auto add = [&](const std::string &l) { lines.push_back(l); };
    std::string out = "a\r\n\r\nb\nc\r";
    // Fed in pieces, as reads return them.
    for (char ch : out) {
        // One byte a call puts CR and LF in separate feeds, so the splitter has to remember the CR
        // between them.
        hd_lines_feed(&s, &ch, 1, add);
    }
    hd_lines_finish(&s, add);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c\r"}));
}

// Gives each test a fresh folder tree and resets the launcher globals an install reads or writes.
// The launcher sits in top/mid/bin so that the tool can be placed beside it or in either of the
// two folders above.
struct HdFixture : ::testing::Test {
    LauncherTestDir dir;
    std::string bin;
    void SetUp() override {
        bin = dir.join("top/mid/bin");
        launcher_test_mkdirs(bin);
        // The tool search refuses folders others can write to, so the permissions are fixed here
        // and do not depend on how the temporary folder was made.
        chmod(dir.path.c_str(), 0755);
        launcher_dir = bin;
        settings_ini_path = dir.join("data/player.ini");
        player_settings_make_defaults(&launcher_settings);
        // Starts at 0 so that a later 1 can only come from a successful install.
        launcher_settings.HDTextures = 0;
        hd_busy = false;
        hd_last_line.clear();
        hd_pack_config = HdPackConfig{"https://127.0.0.1:1/pack.zip", std::string(64, 'a'), ""};
        ui_english = true;
        // Throws away messages left in the queue by an earlier test; install() would count them as
        // its own.
        launcher_take_messages();
    }
    // Writes a shell script that logs its arguments to args.txt beside itself, prints with mixed
    // line endings on both output streams, and ends with a line that has no newline. It takes the
    // target folder from its fourth argument and puts tex.dds there whatever exit_code is, so even
    // a failed run leaves a pack file behind.
    void tool(const std::string &path, int exit_code) {
        launcher_test_write(path,
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do echo \"$a\" >> \"$(dirname \"$0\")/args.txt\"; done\n"
                            "printf 'progress 0.426 Downloading\\r\\n\\r\\nfirst message\\r\\n'\n"
                            "printf 'progress 1 Installing\\n' >&2\n"
                            "dir=\"${4#--hd-textures-dir=}\"\n"
                            "mkdir -p \"$dir\" && : > \"$dir/tex.dds\"\n"
                            "printf 'tail line'\n"
                            "exit " +
                                std::to_string(exit_code) + "\n");
        // 0755 makes the script executable while keeping it unwritable for the group, both of
        // which hd_setup_tool_find requires.
        chmod(path.c_str(), 0755);
    }
    // Runs one install to its end message and hands every message to the window's handlers.
    std::vector<std::string> install() {
        hd_pack_install_or_remove();
        EXPECT_TRUE(hd_busy);
        EXPECT_EQ(status_label, launcher_text("Downloading HD pack…", "Descargando pack HD…"));
        std::vector<std::string> lines;
        uint64_t start = platform_monotonic_ns();
        // Gives up after 20 seconds, so a lost end message fails the test instead of hanging it.
        while (platform_monotonic_ns() - start < 20000000000ull) {
            for (const LauncherMessage &m : launcher_take_messages()) {
                // LAUNCHER_WM_APP + 2 carries one line of tool output, and + 3 reports the end
                // with its result in wparam. Calling the handlers here does the window's part,
                // which updates the status text and the settings.
                if (m.message == LAUNCHER_WM_APP + 2) {
                    lines.push_back(m.text);
                    hd_message_line(m.text);
                } else if (m.message == LAUNCHER_WM_APP + 3) {
                    hd_message_end(m.wparam);
                    return lines;
                }
            }
            platform_sleep_ns(2000000);
        }
        // ADD_FAILURE is used because the fatal ASSERT macros cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "no end message";
        return lines;
    }
};

TEST_F(HdFixture, ToolIsTakenOnlyWhereItIsSafeToRun) {
    EXPECT_EQ(hd_setup_tool_find(), "");
    tool(dir.join("top/QuorlinSetup"), 0);
    tool(dir.join("top/mid/QuorlinSetup"), 0);
    // The search starts in the launcher's folder and moves up, so the copy in mid is found before
    // the one in top.
    EXPECT_EQ(hd_setup_tool_find(), dir.join("top/mid/QuorlinSetup"));
    // Group-writable: anyone in the group could replace what we run.
    chmod(dir.join("top/mid/QuorlinSetup").c_str(), 0775);
    EXPECT_EQ(hd_setup_tool_find(), dir.join("top/QuorlinSetup"));
    // The script in top is still 0755, but a folder everyone can write to rules it out as well.
    chmod(dir.join("top").c_str(), 0777);
    EXPECT_EQ(hd_setup_tool_find(), "");
    chmod(dir.join("top").c_str(), 0755);
    tool(bin + "/QuorlinSetup", 0);
    EXPECT_EQ(hd_setup_tool_find(), bin + "/QuorlinSetup");
    // Without an execute bit the nearest copy is skipped; the one in mid is still group-writable
    // from above, so the search ends at top.
    chmod((bin + "/QuorlinSetup").c_str(), 0644);
    EXPECT_EQ(hd_setup_tool_find(), dir.join("top/QuorlinSetup"));
}

TEST_F(HdFixture, InstallThenRemove) {
    // The user's own files in the legacy folder (no pack there).
    launcher_test_write(hd_legacy_dir() + "/notes.txt", "mine");
    tool(bin + "/QuorlinSetup", 0);
    std::vector<std::string> lines = install();
    // The stderr line arrives in its written place among the stdout lines, the blank line is gone,
    // and the unfinished last line is still delivered.
    EXPECT_EQ(lines, (std::vector<std::string>{"progress 0.426 Downloading", "first message", "progress 1 Installing",
                                               "tail line"}));
    EXPECT_FALSE(hd_busy);
    EXPECT_EQ(hd_last_line, "tail line");
    EXPECT_EQ(status_label, "HD pack installed. Tick \"HD textures\" and press Play.");
    EXPECT_EQ(launcher_settings.HDTextures, 1);
    EXPECT_TRUE(hd_pack_installed());
    EXPECT_EQ(launcher_test_read(hd_legacy_dir() + "/notes.txt"), "mine");
    EXPECT_EQ(launcher_test_read(bin + "/args.txt"),
              "--prepare\n--hd-textures=https://127.0.0.1:1/pack.zip\n--hd-textures-sha256=" + std::string(64, 'a') +
                  "\n--hd-textures-dir=" + dir.join("data/mods/hd_textures") + "\n");

    // Installed: the button removes both folders; a link inside is removed, not followed.
    launcher_test_write(dir.join("outside/keep.dds"), "x");
    fs::create_directory_symlink(dir.join("outside"), hd_pack_dir() + "/link");
    // The same call now removes, because an installed pack is found.
    hd_pack_install_or_remove();
    EXPECT_EQ(status_label, "HD pack removed. The original textures will be used.");
    EXPECT_FALSE(fs::exists(hd_pack_dir()));
    EXPECT_FALSE(fs::exists(hd_legacy_dir()));
    // The link's target must survive; following the link would have deleted the file in outside.
    EXPECT_TRUE(fs::exists(dir.join("outside/keep.dds")));
    EXPECT_FALSE(hd_pack_installed());
}

TEST_F(HdFixture, FailuresAndMissingTool) {
    tool(bin + "/QuorlinSetup", 1);
    ui_english = false;
    install();
    // The last line the tool printed is shown as the reason for the failure.
    EXPECT_EQ(status_label, "No se pudo instalar el pack HD: tail line");
    EXPECT_EQ(launcher_settings.HDTextures, 0);
    ui_english = true;
    // The failed script still created tex.dds. Left there, it would count as an installed pack,
    // and the next call would remove it instead of looking for the tool.
    fs::remove_all(hd_pack_dir());

    fs::remove(bin + "/QuorlinSetup");
    hd_pack_install_or_remove();
    // With no tool to run, no install starts, so the busy flag must not stay set.
    EXPECT_FALSE(hd_busy);
    EXPECT_EQ(status_label,
              "QuorlinSetup.exe was not found. Opening the HD pack page: download it and extract it into "
              "assets\\hd_textures.");

    // Only a .dds directly in a folder counts, and only in lower case.
    launcher_test_write(hd_legacy_dir() + "/sub/a.dds", "x");
    launcher_test_write(hd_legacy_dir() + "/B.DDS", "x");
    EXPECT_FALSE(hd_pack_installed());
    launcher_test_write(hd_legacy_dir() + "/c.dds", "x");
    EXPECT_TRUE(hd_pack_installed());
    // A pack found only in the legacy folder is enough to make the button remove, and this needs
    // no setup tool.
    hd_pack_install_or_remove();
    EXPECT_FALSE(fs::exists(hd_legacy_dir()));
}

}  // namespace
