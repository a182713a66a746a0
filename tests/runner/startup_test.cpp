// The runner's start-up as a player meets it: a runner built with the fixture's lifted functions
// runs as a child process in a scratch folder with a clean environment (no display, SDL's dummy
// drivers), and the tests read its exit status, its two output streams and the environment dump it
// writes once the player's settings are exported.
#include "tests/runner/startup_fixture.h"
#include "tests/runtime/loader/elf_fixture.h"

#include "platform/platform_process.h"
#include "platform/platform_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

struct RunResult {
    bool signaled = false;
    uint32_t status = 0;
    std::string out;
    std::string err;
};

// A fixture executable: one loadable segment holding the entry descriptor and the greeting, and the
// given title ids somewhere in the file after it.
std::vector<uint8_t> fixture_elf(uint32_t entry_function, const std::vector<std::string> &ids) {
    constexpr uint64_t SEGMENT_OFFSET = 0x1000;
    constexpr uint32_t SEGMENT_VADDR = 0x00010000;
    constexpr uint32_t OPD = 0x00010800;
    ElfImage img;
    img.header(OPD, 64, 56, 1);
    img.phdr(64, {ELF_PT_LOAD, SEGMENT_OFFSET, SEGMENT_VADDR, 0x1000, 0x1000});
    img.put_be32(SEGMENT_OFFSET + (OPD - SEGMENT_VADDR), entry_function);
    img.put_be32(SEGMENT_OFFSET + (OPD - SEGMENT_VADDR) + 4, STARTUP_FIXTURE_TOC);
    std::string greeting = STARTUP_FIXTURE_GREETING;
    img.put_bytes(SEGMENT_OFFSET + (FIXTURE_GREETING_ADDR - SEGMENT_VADDR),
                  std::vector<uint8_t>(greeting.begin(), greeting.end()));
    uint64_t at = SEGMENT_OFFSET + 0x1000;
    for (const std::string &id : ids) {
        img.put_bytes(at, std::vector<uint8_t>(id.begin(), id.end()));
        at += id.size() + 7;
    }
    img.reserve_range(at, 16);
    return img.bytes;
}

class Startup : public ::testing::Test {
protected:
    LoaderTestFolder dir;
    std::map<std::string, std::string> env;

    void SetUp() override {
        fs::create_directories(dir.path + "/home");
        fs::create_directories(dir.path + "/run");
        env["PATH"] = "/usr/bin:/bin";
        env["HOME"] = dir.path + "/home";
        env["XDG_DATA_HOME"] = dir.path + "/xdg";
        env["XDG_RUNTIME_DIR"] = dir.path + "/run";
        env["SDL_VIDEODRIVER"] = "dummy";
        env["SDL_AUDIODRIVER"] = "dummy";
        env["LANG"] = "C";
    }

    std::string path(const std::string &name) const { return dir.path + "/" + name; }

    std::string write_elf(const std::string &name, uint32_t entry,
                          const std::vector<std::string> &ids = {STARTUP_FIXTURE_TITLE_ID}) {
        fs::create_directories(fs::path(path(name)).parent_path());
        return dir.write(name, fixture_elf(entry, ids));
    }

    bool start(PlatformProcess *proc, const std::vector<std::string> &args, const std::string &runner = RUNNER_FIXTURE) {
        std::vector<std::string> argv = {runner};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> entries;
        for (const auto &[name, value] : env) entries.push_back(name + "=" + value);
        PlatformSpawnOptions opt;
        opt.stdin_path = "/dev/null";
        opt.stdout_path = path("stdout.txt");
        opt.stderr_path = path("stderr.txt");
        opt.cwd = dir.path;
        opt.env = &entries;
        std::string error;
        bool ok = platform_process_spawn(proc, argv, opt, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    RunResult finish(PlatformProcess *proc) {
        RunResult r;
        PlatformExitStatus st;
        if (platform_process_wait(proc, 120000, &st) != PLATFORM_WAIT_EXITED) {
            platform_process_kill(proc);
            platform_process_wait(proc, PLATFORM_WAIT_INFINITE_MS, &st);
            ADD_FAILURE() << "the runner did not end";
        }
        platform_process_close(proc);
        r.signaled = st.signaled;
        r.status = st.status;
        r.out = read_file(path("stdout.txt"));
        r.err = read_file(path("stderr.txt"));
        return r;
    }

    RunResult run(const std::vector<std::string> &args) {
        PlatformProcess proc;
        if (!start(&proc, args)) return RunResult{};
        return finish(&proc);
    }

    // The fixture that sleeps, sent SIGTERM once its stderr holds `line`: it must tear down in order
    // and end with 128 + 15.
    RunResult terminate_sleeper_after(const char *line) {
        PlatformProcess proc;
        if (!start(&proc, {write_elf("eboot.elf", FIXTURE_ENTRY_SLEEP)})) return RunResult{};
        EXPECT_TRUE(wait_for(path("stderr.txt"), line)) << read_file(path("stderr.txt"));
        platform_sleep_ms(50);
        EXPECT_TRUE(platform_process_terminate(&proc));
        RunResult r = finish(&proc);
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_EQ(r.status, 143u) << r.err;
        EXPECT_TRUE(contains(r.err, "[shutdown] signal 15; shutting down subsystems\n")) << r.err;
        return r;
    }

    // The environment as the runner left it after exporting the settings: a run on an executable
    // that does not exist, which stops right after the dump.
    std::map<std::string, std::string> exported_env(const std::vector<std::string> &extra_args = {},
                                                    RunResult *result = nullptr) {
        env["QUORLIN_ENV_DUMP"] = path("env.txt");
        std::vector<std::string> args = extra_args;
        args.push_back(path("absent/EBOOT.elf"));
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1u) << r.err;
        if (result != nullptr) *result = r;
        std::map<std::string, std::string> vars;
        std::istringstream in(read_file(path("env.txt")));
        for (std::string line; std::getline(in, line);) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        EXPECT_FALSE(vars.empty());
        return vars;
    }

    // Waits (up to two minutes: the sanitizer builds start slowly) until the file holds the text.
    bool wait_for(const std::string &file, const std::string &text) {
        for (int i = 0; i < 12000; ++i) {
            if (contains(read_file(file), text)) return true;
            platform_sleep_ms(10);
        }
        return false;
    }

    static constexpr uint32_t PLATFORM_WAIT_INFINITE_MS = 0xFFFFFFFFu;
};

std::string usage_line() {
    return std::string("usage: ") + RUNNER_FIXTURE + " <PPU ELF | --game <path>> [--data <path>]\n";
}

// ---- Arguments and the executable --------------------------------------------------------------

TEST_F(Startup, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},                      // nothing at all
        {"--data", "somewhere"}, // only the data option
        {"--game="},             // an empty game path
        {"--game"},              // an option without its value is an ordinary argument, and ignored
        {"-x", "--data=d"},
    };
    for (const auto &args : cases) {
        RunResult r = run(args);
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, 2u) << r.err;
        EXPECT_EQ(r.out, usage_line());
        EXPECT_FALSE(contains(r.out, "ps3vextor game runner"));
    }
}

TEST_F(Startup, FolderWithoutExecutableExitsWithTwo) {
    fs::create_directories(path("game/PS3_GAME/USRDIR"));
    // A folder named EBOOT.elf is not an executable.
    fs::create_directories(path("game/EBOOT.elf"));
    RunResult r = run({"--game", path("game")});
    EXPECT_EQ(r.status, 2u);
    EXPECT_TRUE(contains(r.err, "ERROR: could not find EBOOT.elf under " + path("game") + "\n")) << r.err;
}

TEST_F(Startup, UnloadableExecutableExitsWithOne) {
    std::string garbage = dir.write("garbage.elf", elf_pattern(300, 7));
    for (const std::string &elf : {garbage, path("missing.elf")}) {
        RunResult r = run({elf});
        EXPECT_EQ(r.status, 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "ERROR: could not load " + elf + "\n")) << r.err;
        EXPECT_TRUE(contains(r.out, "=== ps3vextor game runner ===\n"));
    }
}

TEST_F(Startup, ExecutableOfAnotherRegionExitsWithOne) {
    const struct {
        std::vector<std::string> ids;
        const char *region;
    } cases[] = {
        {{}, "an unknown title"},
        {{"BLUS39127"}, "BLUS39127 (NTSC-U)"},
        {{"BLES09143"}, "BLES09143 (PAL)"},
        {{"BLES09143", "BLUS39127"}, "BLUS39127 (NTSC-U)"},
        {{"TEST0000"}, "an unknown title"},  // one character short of this build's id
    };
    for (const auto &c : cases) {
        std::string elf = write_elf("region.elf", FIXTURE_ENTRY_EXIT7, c.ids);
        RunResult r = run({elf});
        EXPECT_EQ(r.status, 1u) << c.region;
        std::string message = std::string("ERROR: the selected EBOOT.elf is ") + c.region +
                              " but this build is " STARTUP_FIXTURE_TITLE_ID ".\nInstall with the matching regional "
                              "build: BLES09143 uses QuorlinVextor.exe, BLUS39127 uses QuorlinVextor-US.exe.\n";
        EXPECT_TRUE(contains(r.err, message)) << r.err;
        EXPECT_FALSE(contains(r.out, "dispatching entry"));
    }
}

TEST_F(Startup, FindsTheExecutableInEachLayoutAndDerivesTheGuestRoot) {
    write_elf("g1/PS3_GAME/USRDIR/EBOOT.elf", FIXTURE_ENTRY_EXIT7);
    write_elf("g2/USRDIR/EBOOT.elf", FIXTURE_ENTRY_EXIT7);
    write_elf("g3/game/PS3_GAME/USRDIR/EBOOT.elf", FIXTURE_ENTRY_EXIT7);
    const struct {
        std::vector<std::string> args;
        std::string root;
    } cases[] = {
        {{"--game", path("g1") + "/"}, path("g1")},
        {{"--game=" + path("g1") + "\\"}, path("g1")},
        // The USRDIR folder itself: found through "/EBOOT.elf", root three components up.
        {{"--game", path("g1/PS3_GAME/USRDIR")}, path("g1")},
        {{path("g2")}, dir.path},
        {{path("g3")}, path("g3/game")},
        {{path("g1/PS3_GAME/USRDIR/EBOOT.elf")}, path("g1")},
        // Later options overwrite earlier ones; later plain arguments are ignored.
        {{"--game", path("g2"), "--game", path("g1"), path("g3")}, path("g1")},
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 7u) << r.err;
        EXPECT_TRUE(contains(r.out, "[boot] VFS root: " + c.root + "\n")) << r.out;
    }
}

// ---- Settings exported to the environment -------------------------------------------------------

constexpr const char *PLAYER_INI_TAIL = "[Keyboard]\nkeymap_version=3\n";

TEST_F(Startup, PlayerIniExportsOnlyWhatIsUnsetButRewritesTheEffectiveValues) {
    write_file(path("data/player.ini"),
               std::string("[Player]\nVersion=1\nLanguage=fr\n"
                           "[Graphics]\nRenderResolution=1440p\nAAMode=off\nAnisotropy=4\nLodBias=-0.5\n"
                           "Grade=vivid\ndisplay_mode=windowed\nHDTextures=0\nframe_gen=fsr3\n"
                           "[Input]\nbutton_prompts=xbox\n") +
                   PLAYER_INI_TAIL);
    env["PS3_AA"] = "smaa";   // set by the launcher: left alone
    env["PS3_HD_TEX"] = "1";  // forced off because the player turned HD textures off
    RunResult r;
    auto vars = exported_env({"--data", path("data")}, &r);
    EXPECT_EQ(vars["DIZOZEVIRIVUVI_VORO"], path("data"));
    EXPECT_EQ(vars["PS3_RENDER_RESOLUTION"], "1440p");
    EXPECT_EQ(vars["PS3_AA"], "smaa");
    EXPECT_EQ(vars["PS3_ANISO"], "4");
    EXPECT_EQ(vars["PS3_LOD_BIAS"], "-0.5");
    EXPECT_EQ(vars["PS3_GRADE"], "vivid");
    EXPECT_EQ(vars["PS3_WINDOW_MODE"], "windowed");
    EXPECT_EQ(vars["PS3_WINDOW_MONITOR"], "primary");
    EXPECT_EQ(vars["PS3_HD_TEX"], "0");
    EXPECT_EQ(vars["PS3_LANG"], "fr");
    EXPECT_EQ(vars["PS3_FPS_CAP"], "30");
    EXPECT_EQ(vars["PS3_FRAME_GEN"], "off");
    EXPECT_EQ(vars["PS3_BUTTON_PROMPTS"], "xbox");
    // Button prompts are an input setting: not the default, so the input runtime reads the file too.
    EXPECT_EQ(vars["PS3_PLAYER_CONFIG"], path("data") + "/player.ini");
    EXPECT_EQ(vars["PS3_VERBOSE"], "0");
    EXPECT_EQ(vars["SPU_INTERP_UNLIFTED"], "1");
    EXPECT_EQ(vars["RSX_ACCUM_FRAME"], "1");
    EXPECT_EQ(vars["GCM_FULL_FRAMES"], "1");
    EXPECT_EQ(vars["RSX_PACK_WORKERS"], "2");
    EXPECT_EQ(vars["PS3_SHADERCACHE"], path("data") + "/cache/shadercache");
    EXPECT_TRUE(fs::is_directory(path("data/cache/shadercache")));
    // fsr3 cannot run here: one line, and the runner goes on without it.
    EXPECT_TRUE(contains(r.err, "[fsr3] frame generation is not available on this system; running without it\n"));
}

TEST_F(Startup, PlayerIniNeverOverwritesTheLaunchersValues) {
    write_file(path("data/player.ini"),
               std::string("[Player]\nVersion=1\nLanguage=auto\n[Graphics]\nRenderResolution=720p\n"
                           "[Input]\nMode=1\nbutton_prompts=nintendo\n") +
                   PLAYER_INI_TAIL);
    env["DIZOZEVIRIVUVI_VORO"] = path("data");
    env["PS3_LANG"] = "de";
    env["PS3_FPS_CAP"] = "60";
    env["PS3_FRAME_GEN"] = "fsr3";
    env["PS3_BUTTON_PROMPTS"] = "PlayStation";
    env["PS3_SHADERCACHE"] = path("elsewhere");
    auto vars = exported_env();
    EXPECT_EQ(vars["PS3_LANG"], "de");
    EXPECT_EQ(vars["PS3_FPS_CAP"], "60");
    EXPECT_EQ(vars["PS3_FRAME_GEN"], "off");
    EXPECT_EQ(vars["PS3_BUTTON_PROMPTS"], "playstation");  // normalised
    EXPECT_EQ(vars["PS3_RENDER_RESOLUTION"], "720p");
    EXPECT_EQ(vars["PS3_PLAYER_CONFIG"], path("data") + "/player.ini");  // custom input settings
    EXPECT_EQ(vars["PS3_SHADERCACHE"], path("elsewhere"));
    EXPECT_FALSE(fs::exists(path("data/cache")));

    env["PS3_PLAYER_CONFIG"] = path("mine.ini");
    env.erase("PS3_LANG");
    vars = exported_env();
    EXPECT_EQ(vars["PS3_PLAYER_CONFIG"], path("mine.ini"));
    EXPECT_EQ(vars.count("PS3_LANG"), 0u);  // Language=auto exports nothing
}

TEST_F(Startup, DefaultInputSettingsNameNoPlayerConfig) {
    write_file(path("data/player.ini"),
               std::string("[Player]\nVersion=1\n[Graphics]\nAAMode=off\n") + PLAYER_INI_TAIL);
    auto vars = exported_env({"--data", path("data")});
    EXPECT_EQ(vars["PS3_AA"], "off");
    EXPECT_EQ(vars.count("PS3_PLAYER_CONFIG"), 0u);
    EXPECT_EQ(vars.count("PS3_HD_TEX"), 0u);  // HD textures on: nothing forced
}

TEST_F(Startup, InvalidPlayerIniExportsNothingFromTheFile) {
    write_file(path("data/player.ini"),
               std::string("[Player]\nVersion=2\nLanguage=fr\n[Graphics]\nAAMode=off\n") + PLAYER_INI_TAIL);
    RunResult r;
    auto vars = exported_env({"--data=" + path("data")}, &r);
    EXPECT_TRUE(contains(r.err, "[boot] invalid player.ini; using defaults\n")) << r.err;
    for (const char *name : {"PS3_AA", "PS3_LANG", "PS3_WINDOW_MONITOR", "PS3_ANISO", "PS3_WINDOW_MODE"})
        EXPECT_EQ(vars.count(name), 0u) << name;
    EXPECT_EQ(vars["PS3_FPS_CAP"], "30");
    EXPECT_EQ(vars["PS3_FRAME_GEN"], "off");
    EXPECT_EQ(vars["PS3_BUTTON_PROMPTS"], "auto");
    EXPECT_EQ(vars["PS3_RENDER_RESOLUTION"], "1080p");
}

TEST_F(Startup, RenderResolutionIsAlwaysRewritten) {
    const struct {
        const char *resolution;  // null: unset
        const char *scale;
        const char *expected;
    } cases[] = {
        {"720p", "2", "1440p"}, {"900p", nullptr, "1080p"}, {"2160P", nullptr, "2160p"},
        {nullptr, "3", "2160p"}, {"1440p", "4", "1440p"},   {nullptr, nullptr, "1080p"},
        {"720p", "1", "720p"},
    };
    for (const auto &c : cases) {
        env.erase("PS3_RENDER_RESOLUTION");
        env.erase("PS3_RENDER_SCALE");
        if (c.resolution != nullptr) env["PS3_RENDER_RESOLUTION"] = c.resolution;
        if (c.scale != nullptr) env["PS3_RENDER_SCALE"] = c.scale;
        auto vars = exported_env();
        EXPECT_EQ(vars["PS3_RENDER_RESOLUTION"], c.expected) << (c.resolution ? c.resolution : "unset");
    }
}

TEST_F(Startup, DebugSwitchesAreRemovedUnlessDebugging) {
    env["DEPTH_OFF"] = "1";
    env["EMPTYTEX"] = "";
    env["SPU_CH_BLOCK"] = "2";
    env["PS3_NOVSYNC"] = "0";
    RunResult r;
    auto vars = exported_env({}, &r);
    EXPECT_EQ(vars.count("DEPTH_OFF"), 0u);
    EXPECT_EQ(vars.count("EMPTYTEX"), 0u);
    EXPECT_EQ(vars.count("SPU_CH_BLOCK"), 0u);
    EXPECT_EQ(vars["PS3_NOVSYNC"], "0");
    EXPECT_TRUE(contains(r.err, "[boot] ignoring DEPTH_OFF=1 (breaks HUD/cinematics)\n"));
    EXPECT_TRUE(contains(r.err, "[boot] ignoring EMPTYTEX= (breaks HUD/cinematics)\n"));
    EXPECT_TRUE(contains(r.err, "[boot] ignoring SPU_CH_BLOCK=2 (breaks HUD/cinematics)\n"));
    EXPECT_FALSE(contains(r.err, "PS3_NOVSYNC"));

    env["PS3_NOVSYNC"] = "1";
    vars = exported_env({}, &r);
    EXPECT_EQ(vars.count("PS3_NOVSYNC"), 0u);
    EXPECT_TRUE(contains(r.err, "[boot] ignoring PS3_NOVSYNC=1 (breaks HUD/cinematics)\n"));

    env["PS3_DEBUG"] = "1";
    vars = exported_env({}, &r);
    EXPECT_EQ(vars["DEPTH_OFF"], "1");
    EXPECT_EQ(vars["PS3_NOVSYNC"], "1");
    EXPECT_EQ(vars["SPU_CH_BLOCK"], "2");
    EXPECT_EQ(vars.count("EMPTYTEX"), 1u);
    EXPECT_FALSE(contains(r.err, "[boot] ignoring"));
}

TEST_F(Startup, BootReportListsTheVariablesInOrder) {
    env["QUORLIN_BOOT_REPORT"] = path("boot.txt");
    env["PS3_TICK_HZ"] = "120";
    exported_env();
    std::string report = read_file(path("boot.txt"));
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 28u + 1u + 4u + 1u) << report;
    EXPECT_EQ(lines[0], "PS3_DEBUG=<unset>");
    EXPECT_EQ(lines[1], "PS3_VERBOSE=0");
    EXPECT_EQ(lines[3], "PS3_GAMEDATA_ROOT=<unset>");  // before the save-data root is set
    EXPECT_EQ(lines[7], "PS3_RENDER_RESOLUTION=1080p");
    EXPECT_EQ(lines[13], "PS3_TICK_HZ=120");
    EXPECT_EQ(lines[27], "PS3_SAVEDATA_CHOICE=<unset>");
    EXPECT_EQ(lines[28], "PS3_UNLOCK_HIDDEN_QUORLIN=on");
    EXPECT_EQ(lines[29], "ffx_fsr3_version=0");
    // Standard input is /dev/null (a character device), the outputs are files.
    EXPECT_EQ(lines[33].rfind("stdio_types=2,8,8 priority=", 0), 0u) << lines[33];
}

TEST_F(Startup, ShaderCachesAreSeededOnce) {
    std::string local = path("xdg/QuorlinVextor/shadercache");
    write_file(local + "/vs_v1_main.cache", "vs");
    write_file(local + "/fp_v4_main.cache", "fp");
    write_file(local + "/pso_v1_x.bin", "pso");
    write_file(local + "/vs_v2_old.cache", "old");  // another cache version
    write_file(local + "/notes.txt", "no");
    fs::create_directories(local + "/fp_v4_dir.cache");  // not a regular file
    write_file(path("data/cache/shadercache/pso_v1_x.bin"), "kept");
    RunResult r;
    exported_env({"--data", path("data")}, &r);
    std::string cache = path("data/cache/shadercache");
    EXPECT_EQ(read_file(cache + "/vs_v1_main.cache"), "vs");
    EXPECT_EQ(read_file(cache + "/fp_v4_main.cache"), "fp");
    EXPECT_EQ(read_file(cache + "/pso_v1_x.bin"), "kept");
    EXPECT_FALSE(fs::exists(cache + "/vs_v2_old.cache"));
    EXPECT_FALSE(fs::exists(cache + "/notes.txt"));
    EXPECT_FALSE(fs::exists(cache + "/fp_v4_dir.cache"));
    EXPECT_TRUE(fs::exists(cache + "/.standalone-shadercache-imported"));
    EXPECT_TRUE(contains(r.out, "[shadercache] seeded 2 local cache files into the launcher profile\n")) << r.out;

    // The marker stops a second import, even of new files.
    write_file(local + "/vs_v1_new.cache", "new");
    exported_env({"--data", path("data")}, &r);
    EXPECT_FALSE(fs::exists(cache + "/vs_v1_new.cache"));
    EXPECT_FALSE(contains(r.out, "[shadercache]"));
}

// ---- Late start-up failures ----------------------------------------------------------------------

TEST_F(Startup, NamedPlayerConfigThatCannotBeLoadedExitsWithOne) {
    write_file(path("bad.ini"), std::string("[Player]\nVersion=9\n") + PLAYER_INI_TAIL);
    env["PS3_PLAYER_CONFIG"] = path("bad.ini");
    RunResult r = run({write_elf("eboot.elf", FIXTURE_ENTRY_EXIT7)});
    EXPECT_EQ(r.status, 1u);
    EXPECT_TRUE(contains(r.err, "[input] config failed\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "dispatching entry"));
}

TEST_F(Startup, InvalidOutputOptionExitsWithOne) {
    const struct {
        const char *name;
        const char *value;
        const char *message;
    } cases[] = {
        {"PS3_AA", "fxaa", "[OUTPUT] PS3_AA must be smaa or off\n"},
        {"PS3_GRADE", "sepia", "[OUTPUT] PS3_GRADE must be off, vivid or anime\n"},
        {"PS3_WINDOW_MODE", "tiny", "[OUTPUT] PS3_WINDOW_MODE must be windowed, borderless or fullscreen\n"},
    };
    std::string elf = write_elf("eboot.elf", FIXTURE_ENTRY_EXIT7);
    for (const auto &c : cases) {
        env.erase("PS3_AA");
        env.erase("PS3_GRADE");
        env.erase("PS3_WINDOW_MODE");
        env[c.name] = c.value;
        RunResult r = run({elf});
        EXPECT_EQ(r.status, 1u) << c.name;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

// ---- Running and ending ---------------------------------------------------------------------------

TEST_F(Startup, GuestProcessExitEndsWithItsCode) {
    std::string elf = write_elf("game/PS3_GAME/USRDIR/EBOOT.elf", FIXTURE_ENTRY_EXIT7);
    RunResult r = run({"--game", path("game"), "--data", path("data")});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 7u) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "=== ps3vextor game runner ===\n"));
    EXPECT_TRUE(contains(r.out, "[boot] save data root: " + path("data") + "\n"));
    EXPECT_TRUE(contains(r.out, "\n[boot] dispatching entry OPD 0x00010800 (stack top 0x0FF00000)\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out + r.err, STARTUP_FIXTURE_GREETING));
    EXPECT_TRUE(contains(r.out, "[sysPrxForUser] sys_process_exit(code=7)\n"));
    EXPECT_FALSE(contains(r.out, "ppu_run returned"));
    EXPECT_TRUE(contains(r.err, "[store] hidden Quorlin store patch skipped (ELF signature mismatch)\n"));
    EXPECT_TRUE(contains(r.err, "[store] all-attribute Quorlin store patch skipped (ELF signature mismatch)\n"));
}

TEST_F(Startup, ReturningEntryEndsWithZeroAfterTheTearDown) {
    RunResult r = run({write_elf("eboot.elf", FIXTURE_ENTRY_RETURN)});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 0u) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\n[boot] ppu_run returned 0 (entry function unwound)\n"));
    EXPECT_TRUE(contains(r.err, "[output] guest display coordinates 1280x720\n")) << r.err;
}

TEST_F(Startup, ExitRecordedByAnotherThreadIsTheExitCode) {
    env["TQMX_NOEXIT"] = "1";  // the exiting thread parks instead of ending the process
    RunResult r = run({write_elf("eboot.elf", FIXTURE_ENTRY_RECORD9)});
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 9u) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "sys_process_exit IGNORED (TQMX_NOEXIT)"));
    EXPECT_TRUE(contains(r.out, "[boot] ppu_run returned 0 (entry function unwound)\n"));
}

TEST_F(Startup, TerminationTearsDownAndEndsWith143) {
    // A request before the window exists waits for the frame clock's loop; wait for the window, so
    // the request comes while the game runs.
    RunResult r = terminate_sleeper_after("backend init OK -- window open");
    EXPECT_FALSE(contains(r.err, "window closed")) << r.err;
    EXPECT_FALSE(contains(r.out, "ppu_run returned"));
}

// On an X display where no Vulkan driver loads (the test's own display: the ctest entry
// startup_under_xvfb runs it under a private Xvfb server): the renderer does not start, so the
// sanitizer build's leak check runs at the end (no device keeps allocations out of its sight), and
// what the display's libraries keep for the process must not turn the signal's 143 into a leak
// report's end. The sanitizer options of the test's own run go to the runner, as CI's would.
TEST_F(Startup, OnADisplayWithoutAVulkanDriverTerminationEndsWith143) {
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') GTEST_SKIP() << "no X display (ctest runs this under Xvfb)";
    env.erase("SDL_VIDEODRIVER");
    env["DISPLAY"] = display;
    env["VK_ICD_FILENAMES"] = path("no_driver.json");
    for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(name)) env[name] = value;
    RunResult r = terminate_sleeper_after("backend init FAILED");
    EXPECT_FALSE(contains(r.err, "LeakSanitizer")) << r.err;
}

TEST_F(Startup, ClosingTheWindowTearsDownAndEndsWithZero) {
    RunResult r = run({write_elf("eboot.elf", FIXTURE_ENTRY_CLOSE)});
    EXPECT_FALSE(r.signaled) << r.err;
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "[shutdown] window closed; shutting down subsystems\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "ppu_run returned"));
}

// ---- Ended from outside, in the middle of a save -------------------------------------------------
// A runner built with the real start-up runs a game that is in the middle of a save (stop_save.c)
// when SIGTERM, SIGINT or SIGHUP comes, as a supervisor or a terminal sends them: the save finishes,
// the tear-down is the one of a closed window, and the exit code is 128 + the signal's number, with
// a renderer and without one (no shaders/present.hlsl beside the runner, so the renderer cannot
// start). A second signal during the tear-down ends it at once. The game's save goes on only once
// the test creates its "go" file (/dev_hdd0/go), so the save is still in flight when the request
// comes.

class StopSignal : public Startup {
protected:
    void SetUp() override {
        Startup::SetUp();
        fs::create_directories(path("hdd0"));
        env["PS3_HDD0_ROOT"] = path("hdd0");
    }

    std::string save_file() const { return path("data/dev_hdd0/home/00000001/savedata/STOP-00/DATA.BIN"); }

    // The runner as built, or a hard link to it in a folder of its own without shaders/.
    std::string runner(bool renderer) {
        if (renderer) return STOP_SAVE_RUNNER;
        std::string exe = path("bare/QuorlinVextor");
        if (fs::exists(exe)) return exe;
        fs::create_directories(path("bare"));
        std::error_code ec;
        fs::create_hard_link(STOP_SAVE_RUNNER, exe, ec);
        if (ec) fs::copy_file(STOP_SAVE_RUNNER, exe);
        return exe;
    }

    bool start_saving(PlatformProcess *proc, bool renderer) {
        fs::remove_all(path("data"));
        fs::remove(path("hdd0/go"));
        return start(proc, {"--game", STOP_SAVE_GAME, "--data", path("data")}, runner(renderer));
    }

    // Lets the game's save go on.
    void go() const { std::ofstream(path("hdd0/go")) << "go"; }
};

constexpr const char *SAVED_DATA = "the data of a save that was in flight";

TEST_F(StopSignal, EachRequestLetsTheSaveInFlightFinishAndEndsWith128PlusItsNumber) {
    const struct {
        PlatformStopRequest request;
        int number;
        bool renderer;
    } rows[] = {
        {PLATFORM_STOP_TERMINATE, 15, true},
        {PLATFORM_STOP_INTERRUPT, 2, true},
        {PLATFORM_STOP_HANGUP, 1, true},
        {PLATFORM_STOP_TERMINATE, 15, false},
        {PLATFORM_STOP_INTERRUPT, 2, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("signal ") + std::to_string(row.number) + (row.renderer ? " with" : " without") +
                     " a renderer");
        PlatformProcess proc;
        ASSERT_TRUE(start_saving(&proc, row.renderer));
        // The renderer's start-up (or its failure) comes first: the loop that notices the request
        // runs after it.
        EXPECT_TRUE(wait_for(path("stderr.txt"), row.renderer ? "backend init OK" : "backend init FAILED"))
            << read_file(path("stderr.txt"));
        ASSERT_TRUE(wait_for(path("stdout.txt"), "[stop_save] writing")) << read_file(path("stdout.txt"));
        ASSERT_TRUE(platform_process_request_stop(&proc, row.request));
        // The tear-down has begun and waits for the save, which goes on only now.
        EXPECT_TRUE(wait_for(path("stderr.txt"), "[shutdown] signal " + std::to_string(row.number)))
            << read_file(path("stderr.txt"));
        go();
        RunResult e = finish(&proc);
        EXPECT_FALSE(e.signaled) << e.err;
        EXPECT_EQ(e.status, 128u + static_cast<uint32_t>(row.number)) << e.err;
        EXPECT_TRUE(contains(e.err, "[shutdown] signal " + std::to_string(row.number) +
                                        "; shutting down subsystems\n"))
            << e.err;
        EXPECT_EQ(read_file(save_file()), SAVED_DATA) << e.out;
    }
}

TEST_F(StopSignal, ASecondRequestDuringTheTearDownEndsAtOnce) {
    PlatformProcess proc;
    ASSERT_TRUE(start_saving(&proc, false));
    ASSERT_TRUE(wait_for(path("stdout.txt"), "[stop_save] writing")) << read_file(path("stdout.txt"));
    ASSERT_TRUE(platform_process_request_stop(&proc, PLATFORM_STOP_TERMINATE));
    // The tear-down waits for the save, which never goes on: the second request comes inside it.
    ASSERT_TRUE(wait_for(path("stderr.txt"), "[shutdown] signal 15; shutting down subsystems\n"));
    ASSERT_TRUE(platform_process_request_stop(&proc, PLATFORM_STOP_INTERRUPT));
    RunResult e = finish(&proc);
    EXPECT_FALSE(e.signaled) << e.err;
    EXPECT_EQ(e.status, 130u) << e.err;
    EXPECT_FALSE(contains(e.out, "[stop_save] saved")) << e.out;
    EXPECT_FALSE(fs::exists(save_file())) << "the save never got its commit";
}

}  // namespace
