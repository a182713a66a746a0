// The launcher's entry: its folder, its command line, the data folder, the settings, and headless
// play, which starts the runner with no window and ends with the runner's exit code.
#include "launcher/launcher.h"

#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "platform/platform_paths.h"
#include "platform/platform_process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Relative folders are made absolute here: the launcher tests the folder against its own working
// folder, while the runner starts in launcher_dir, so a relative text would name two places.
std::string absolute_from(const std::string &path, const std::string &cwd) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    return (fs::path(cwd) / path).string();
}

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string current_folder() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string parent_of(const std::string &path) {
    return fs::path(path).parent_path().string();
}

}  // namespace

LauncherArgs launcher_parse_args(const std::vector<std::string> &args, const std::string &cwd) {
    LauncherArgs out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--play") {
            out.play = true;
            continue;
        }
        bool is_data = a == "--data";
        bool is_game = a == "--game";
        if (is_data || is_game) {
            (is_data ? out.data_given : out.game_given) = true;
            out.runner.push_back(a);
            // The last argument has no value: it is ignored here and passed on as it stands.
            if (i + 1 < args.size()) {
                std::string value = absolute_from(args[++i], cwd);
                (is_data ? out.data : out.game) = value;
                out.runner.push_back(value);
            }
            continue;
        }
        bool data_eq = starts_with(a, "--data=");
        bool game_eq = starts_with(a, "--game=");
        if (data_eq || game_eq) {
            std::string value = absolute_from(a.substr(7), cwd);
            (data_eq ? out.data_given : out.game_given) = true;
            (data_eq ? out.data : out.game) = value;
            out.runner.push_back(a.substr(0, 7) + value);
            continue;
        }
        out.runner.push_back(a);
    }
    return out;
}

int launcher_headless_play(const LauncherArgs &args) {
    std::string settings_folder = parent_of(settings_ini_path);
    std::string game = args.game.empty() ? (fs::path(settings_folder) / "game").string() : args.game;
    std::string runner = runner_exe_choose(game_region_is_us(game));
    std::string log_path = (fs::path(settings_folder) / "QuorlinVextor.log").string();
    if (!launcher_path_exists(runner)) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string line = "The game executable is missing: " + runner + "\n";
            ssize_t written = write(fd, line.data(), line.size());
            (void)written;
            close(fd);
        }
        return 2;
    }

    runner_env_export(&launcher_settings, &launcher_env);
    launcher_env_set(&launcher_env, "PS3_PLAYER_CONFIG", settings_ini_path);
    launcher_env_set(&launcher_env, "PS3_TITLE", "Quorlin: Videzo Vandrels");

    // One argv entry per argument: nothing the user passes can add options of its own.
    std::vector<std::string> argv{runner};
    argv.insert(argv.end(), args.runner.begin(), args.runner.end());
    if (!args.game_given) {
        argv.push_back("--game");
        argv.push_back(game);
    }
    if (!args.data_given) {
        argv.push_back("--data");
        argv.push_back(settings_folder);
    }

    PlatformProcess proc;
    int spawn_errno = 0;
    bool started = launcher_runner_spawn(argv, &proc, &spawn_errno);
    if (!started) {
        return 1;
    }
    PlatformExitStatus status;
    PlatformWaitResult waited = platform_process_wait(&proc, PLATFORM_WAIT_INFINITE, &status);
    platform_process_close(&proc);
    if (waited != PLATFORM_WAIT_EXITED) {
        return 1;
    }
    return platform_exit_code8(status);
}

int launcher_main(int argc, char **argv, int (*window_road)(const LauncherStart &start)) {
    std::string self = platform_self_executable_path();
    if (self.empty()) {
        return 1;
    }
    launcher_dir = parent_of(self);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    std::string cwd = current_folder();
    LauncherArgs parsed = launcher_parse_args(args, cwd);

    // The only writes to the process environment, made while this is the only thread.
    LauncherStart start;
    if (!parsed.data.empty()) {
        platform_env_set("DIZOZEVIRIVUVI_VORO", parsed.data);
        start.data_preset = true;
    } else if (const char *inherited = std::getenv("DIZOZEVIRIVUVI_VORO")) {
        start.data_preset = true;
        std::string value = inherited;
        if (!value.empty() && value[0] != '/') {
            platform_env_set("DIZOZEVIRIVUVI_VORO", absolute_from(value, cwd));
        }
    }
    launcher_env_reset(&launcher_env, platform_environment_entries());

    settings_ini_path = player_ini_path();
    std::u16string error;
    start.load_failed = !player_ini_load(&launcher_settings, settings_ini_path, &error);
    start.load_error = error;
    if (parsed.play) {
        return launcher_headless_play(parsed);
    }
    return window_road ? window_road(start) : 0;
}
