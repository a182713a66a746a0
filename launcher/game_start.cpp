// Play: save, find EBOOT.elf and the game's region, choose the runner build, start it with the
// settings in its environment and its output in the log, and judge its first 1.5 seconds.
#include "launcher/launcher.h"

#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "platform/platform_process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Holds 0 or 1 once ui_game_is_us has run; any other value makes it compute again.
int ui_game_is_us_cache = -1;

namespace {

std::string join(const std::string &a, const std::string &b) {
    return (fs::path(a) / b).string();
}

std::string settings_folder() {
    return fs::path(settings_ini_path).parent_path().string();
}

void status(const char *english, const char *spanish) {
    status_label = launcher_text(english, spanish);
}

}  // namespace

bool launcher_path_exists(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Returns at most limit bytes. A file that cannot be opened gives the same empty string as an
// empty one, so callers cannot tell the two apart.
std::string file_read_prefix(const std::string &path, size_t limit) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f) {
        return out;
    }
    out.resize(limit);
    size_t got = fread(out.data(), 1, limit, f);
    fclose(f);
    out.resize(got);
    return out;
}

// Markers are tried in table order, not by their position in the bytes, so "region=us" wins even
// when "region=eu" stands earlier. *is_us is written only when the result is true.
bool region_marker_scan(const std::string &bytes, bool *is_us) {
    static const struct {
        const char *marker;
        bool us;
    } markers[] = {{"region=us", true}, {"BLUS39127", true}, {"region=eu", false}, {"BLES09143", false}};
    // Each marker is nine characters long, so shorter input cannot hold one.
    if (bytes.size() < 9) {
        return false;
    }
    for (const auto &m : markers) {
        if (bytes.find(m.marker) != std::string::npos) {
            *is_us = m.us;
            return true;
        }
    }
    return false;
}

// The first source that holds a marker decides, so a region.ini beside the settings overrides the
// game's own PARAM.SFO, and the one beside the launcher is only a last resort. Missing files read
// as empty and are passed over; with no marker anywhere the game counts as not US.
bool game_region_is_us(const std::string &game) {
    const struct {
        std::string path;
        size_t limit;
    } sources[] = {
        {join(settings_folder(), "region.ini"), 4096},
        {join(join(game, "PS3_GAME"), "PARAM.SFO"), 262144},
        {join(game, "PARAM.SFO"), 262144},
        {join(join(game, ".."), "PARAM.SFO"), 262144},
        {join(launcher_dir, "region.ini"), 4096},
    };
    for (const auto &source : sources) {
        bool us = false;
        if (region_marker_scan(file_read_prefix(source.path, source.limit), &us)) {
            return us;
        }
    }
    return false;
}

// A missing US build falls back to the other one. That path is returned unchecked, and
// game_play_with_executable tests it before starting anything.
std::string runner_exe_choose(bool is_us) {
    std::string us = join(launcher_dir, "QuorlinVextor-US");
    if (is_us && launcher_path_exists(us)) {
        return us;
    }
    return join(launcher_dir, "QuorlinVextor");
}

// Looks only under launcher_dir, unlike game_region_is_us, which follows the chosen game. The
// answer is kept for the rest of the run, so later changes to these files go unnoticed until
// ui_game_is_us_cache is reset.
bool ui_game_is_us() {
    if (ui_game_is_us_cache == 0 || ui_game_is_us_cache == 1) {
        return ui_game_is_us_cache == 1;
    }
    // Starts from "not US"; the steps below can only raise it to 1.
    ui_game_is_us_cache = 0;
    std::string text = file_read_prefix(join(launcher_dir, "region.ini"), 1u << 20);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Lines that do not begin with "region=" are skipped. The first one that does ends the
        // search, whatever its value.
        if (line.size() < 7 || line.rfind("region=", 0) != 0) {
            continue;
        }
        if (line.find("us") != std::string::npos) {
            ui_game_is_us_cache = 1;
        }
        break;
    }
    if (ui_game_is_us_cache == 0) {
        std::vector<unsigned char> sfo;
        if (platform_file_read_all(join(launcher_dir, "game/PS3_GAME/PARAM.SFO"), &sfo) && sfo.size() > 8 &&
            std::string(sfo.begin(), sfo.end()).find("BLUS39127") != std::string::npos) {
            ui_game_is_us_cache = 1;
        }
    }
    return ui_game_is_us_cache == 1;
}

// Loads the file anew before writing, so that the fields no control edits keep the values now on
// disk instead of those read at start-up. The controls are read after that, just before the save.
int settings_save() {
    PlayerSettings fresh;
    player_settings_init(&fresh);
    std::u16string error;
    int result = 0;
    // A file that cannot be loaded is not overwritten: the save stops here with the store's error
    // in the status line.
    if (!player_ini_load(&fresh, settings_ini_path, &error)) {
        status_label = store_message_to_english(error);
    } else {
        // No control edits these: they are saved as the file holds them now.
        launcher_settings.Mode = fresh.Mode;
        launcher_settings.GyroInvertX = fresh.GyroInvertX;
        launcher_settings.GyroInvertY = fresh.GyroInvertY;
        if (launcher_ui_ops.read_controls) {
            launcher_ui_ops.read_controls();
        }
        if (player_ini_save(&launcher_settings, settings_ini_path, &error)) {
            status("Settings saved. They will apply when the game starts.",
                   "Ajustes guardados. Se aplicarán al iniciar el juego.");
            result = 1;
        } else {
            status_label = store_message_to_english(error);
        }
    }
    player_settings_destroy(&fresh);
    return result;
}

// Shared by both start roads. *spawn_errno is written on success too, so callers should go by the
// returned bool.
bool launcher_runner_spawn(const std::vector<std::string> &argv, PlatformProcess *proc, int *spawn_errno) {
    std::string folder = settings_folder();
    platform_create_directories(folder);
    // O_TRUNC leaves only the latest run in the log. O_CLOEXEC keeps this descriptor itself from
    // leaking into started programs.
    int log = open(join(folder, "QuorlinVextor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    PlatformSpawnOptions options;
    // Without a log the runner starts unredirected.
    options.stdout_fd = log;
    options.stderr_fd = log;
    options.cwd = launcher_dir;
    options.env = &launcher_env.entries;
    std::string error;
    bool started = platform_process_spawn(proc, argv, options, &error);
    *spawn_errno = proc->spawn_error;
    // The runner writes through its own copies, so the launcher's descriptor can go whether or not
    // the start succeeded.
    if (log >= 0) {
        close(log);
    }
    return started;
}

// Runs zenity with its output on a pipe, reads the path to end of file and then judges the exit
// status. *path is written only when 1 is returned.
int launcher_zenity_pick(std::string *path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    std::string filter = std::string(launcher_text("Game executable (EBOOT.elf)", "Ejecutable del juego (EBOOT.elf)")) +
                         " | EBOOT.elf";
    std::vector<std::string> argv{"zenity", "--file-selection", "--file-filter=" + filter};
    PlatformSpawnOptions options;
    options.stdout_fd = out[1];
    PlatformProcess proc;
    std::string error;
    bool started = platform_process_spawn(&proc, argv, options, &error);
    // The launcher's write end must close before the reads, which would otherwise wait for an end
    // of file that never comes.
    close(out[1]);
    if (!started) {
        close(out[0]);
        return -1;
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    // Interrupted reads are retried; end of file or another error ends the loop. Draining the pipe
    // before waiting keeps zenity from blocking on a full one.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    PlatformExitStatus st;
    PlatformWaitResult waited = platform_process_wait(&proc, PLATFORM_WAIT_INFINITE, &st);
    platform_process_close(&proc);
    if (waited != PLATFORM_WAIT_EXITED) {
        return -1;
    }
    // Zenity exits with 1 when the dialog is cancelled. A dialog killed by a signal is treated the
    // same way.
    if (st.signaled || st.status == 1) {
        return 0;
    }
    if (st.status != 0) {
        return -1;
    }
    // Zenity ends the path with a newline, which would otherwise become part of the file name. If
    // nothing is left, the pick counts as cancelled.
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) {
        got.pop_back();
    }
    if (got.empty()) {
        return 0;
    }
    *path = got;
    return 1;
}

void game_play_pick_cancelled() {
    status("Select EBOOT.elf to start.", "Selecciona EBOOT.elf para iniciar.");
}

// Saves first and gives up if that fails, so the game never starts on settings the user believes
// were stored. It then takes the first EBOOT.elf that exists among the known places and asks the
// user only when there is none.
void game_play() {
    if (!settings_save()) {
        return;
    }
    std::vector<std::string> candidates;
    std::string vfs_root;
    // The root in launcher_env comes first. After a start it names the game last played, because
    // game_play_with_executable stores it there.
    if (launcher_env_get(&launcher_env, "PS3_VFS_ROOT", &vfs_root) && !vfs_root.empty() && vfs_root.size() <= 32767) {
        candidates.push_back(join(vfs_root, "PS3_GAME/USRDIR/EBOOT.elf"));
    }
    candidates.push_back(join(launcher_dir, "../../game/PS3_GAME/USRDIR/EBOOT.elf"));
    candidates.push_back(join(launcher_dir, "game/PS3_GAME/USRDIR/EBOOT.elf"));
    for (const std::string &c : candidates) {
        if (launcher_path_exists(c)) {
            game_play_with_executable(c);
            return;
        }
    }
    std::string chosen;
    // Without a picker this counts as cancelled. A result of 2 needs nothing here, as the answer
    // arrives later through the other two functions.
    int picked = launcher_ui_ops.pick_executable ? launcher_ui_ops.pick_executable(&chosen) : 0;
    if (picked == 1) {
        game_play_with_executable(chosen);
    } else if (picked == 0) {
        game_play_pick_cancelled();
    }
}

// Checks the folder layout, picks the runner by region, fills launcher_env and starts the game.
// Each refusal before the environment is touched leaves it as it was.
void game_play_with_executable(const std::string &eboot_path) {
    // The non-throwing form: a relative pick made from a working folder that has since gone away
    // is refused like any other executable outside USRDIR.
    std::error_code ec;
    // Removes ".." by text alone, so the folder names can be compared.
    // "/g/PS3_GAME/USRDIR/EBOOT.elf" gives USRDIR, then PS3_GAME, and "/g" becomes the game
    // folder.
    fs::path eboot = fs::absolute(fs::path(eboot_path), ec).lexically_normal();
    if (ec) eboot.clear();
    fs::path usrdir = eboot.parent_path();
    fs::path ps3_game = usrdir.parent_path();
    if (usrdir.filename() != "USRDIR" || ps3_game.filename() != "PS3_GAME") {
        status("EBOOT.elf must be inside PS3_GAME/USRDIR.", "EBOOT.elf debe estar dentro de PS3_GAME/USRDIR.");
        return;
    }
    std::string game = ps3_game.parent_path().string();
    std::string runner = runner_exe_choose(game_region_is_us(game));
    if (!launcher_path_exists(runner)) {
        status("The game executable was not found next to the launcher.",
               "No se encuentra el ejecutable del juego junto al launcher.");
        return;
    }

    // The settings go in first and the values below after them, so these stand even if the export
    // wrote the same names. All must be in launcher_env before the spawn, which passes it to the
    // runner.
    runner_env_export(&launcher_settings, &launcher_env);
    launcher_env_set(&launcher_env, "PS3_PLAYER_CONFIG", settings_ini_path);
    launcher_env_set(&launcher_env, "PS3_VFS_ROOT", game);
    launcher_env_set(&launcher_env, "PS3_TITLE", "Quorlin: Videzo Vandrels");

    PlatformProcess proc;
    int spawn_errno = 0;
    bool started = launcher_runner_spawn({runner, eboot.string()}, &proc, &spawn_errno);
    if (!started) {
        status_label = std::string(launcher_text("The game could not start. Error ", "No se pudo iniciar el juego. Error ")) +
                       std::to_string(static_cast<unsigned>(spawn_errno));
        return;
    }
    PlatformExitStatus st;
    // Blocks for at most 1.5 seconds. A runner still alive after that is taken as started.
    PlatformWaitResult waited = platform_process_wait(&proc, 1500, &st);
    platform_process_close(&proc);
    // A clean exit within the wait also closes the window; only an early exit with a non-zero
    // status goes on to the error texts.
    if (waited != PLATFORM_WAIT_EXITED || st.status == 0) {
        if (launcher_ui_ops.close_window) {
            launcher_ui_ops.close_window();
        }
        return;
    }
    std::string n = std::to_string(st.status);
    // These two codes get the message with the CPU hint; every other code gets the general one.
    if (st.status == 2 || st.status == PLATFORM_STATUS_ILLEGAL_INSTRUCTION) {
        status_label = ui_english ? "QuorlinVextor.exe aborted on startup (code " + n +
                                        "). Verify that your CPU supports AVX2/SSE4.1 and check QuorlinVextor.log."
                                  : "QuorlinVextor.exe se cerró al arrancar (código " + n +
                                        "). Verifica que tu CPU soporte AVX2/SSE4.1 y revisa QuorlinVextor.log.";
    } else {
        status_label = ui_english ? "QuorlinVextor.exe failed to start (code " + n + "). Check QuorlinVextor.log."
                                  : "QuorlinVextor.exe falló al arrancar (código " + n + "). Revisa QuorlinVextor.log.";
    }
    // The same text stays in the status line, so it is still reported when no message box is set.
    if (launcher_ui_ops.message_box) {
        launcher_ui_ops.message_box(status_label);
    }
}
