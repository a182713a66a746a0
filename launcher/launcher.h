// QuorlinLauncher's core: launcher-wide state, the command line, headless play, the runner's
// environment, the game start and its region, the update check and the HD pack. The window (SDL2 +
// Dear ImGui) sits on top of this in launcher_ui.h and reaches the user only through the seams in
// LauncherUiOps, so that tests drive every road without a display.
//
// Threads: everything here runs on the main thread except update_check_run and the HD setup worker,
// which only post messages (launcher_post).
#pragma once

#include "settings/settings.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- Launcher-wide state (module variables; tests set them) ---------------------------------------
extern std::string launcher_dir;        // folder of the launcher executable
extern std::string settings_ini_path;   // player.ini after the data folder was settled
extern PlayerSettings launcher_settings;
extern bool ui_english;
extern std::string status_label;        // the status line, UTF-8

// The environment the launcher started with plus what it set and removed since; the runner's envp.
// The process environment itself is written only once, before any thread starts.
struct LauncherEnv {
    std::vector<std::string> entries;  // "NAME=value"
};
extern LauncherEnv launcher_env;

void launcher_env_reset(LauncherEnv *env, const std::vector<std::string> &entries);
// True with *value set when the variable exists (an empty value exists too).
bool launcher_env_get(const LauncherEnv *env, const char *name, std::string *value);
void launcher_env_set(LauncherEnv *env, const char *name, const std::string &value);
void launcher_env_unset(LauncherEnv *env, const char *name);

// The runner's settings variables written into env from the record.
void runner_env_export(const PlayerSettings *settings, LauncherEnv *env);

// English or Spanish by ui_english.
const char *launcher_text(const char *english, const char *spanish);
std::u16string utf8_to_wide(const std::string &text);
// store_message_to_english: the settings store's Spanish errors in English when ui_english is set.
std::string store_message_to_english(const std::u16string &text);

// ---- Command line ------------------------------------------------------------------------------------
struct LauncherArgs {
    std::string data;                 // absolute; empty when not given
    std::string game;                 // absolute; empty when not given
    bool play = false;
    bool game_given = false;          // "--game" or "--game=..." appeared (passed on, none added)
    bool data_given = false;
    std::vector<std::string> runner;  // every argument after the program name except "--play",
                                      // with relative --game and --data values made absolute
};
// cwd: the folder relative --game and --data values are resolved against.
LauncherArgs launcher_parse_args(const std::vector<std::string> &args, const std::string &cwd);

// What the window road gets from the start-up.
struct LauncherStart {
    bool data_preset = false;      // --data given or DIZOZEVIRIVUVI_VORO inherited: no update check
    bool load_failed = false;
    std::u16string load_error;     // the store's Spanish text
};
// The whole program: prepares state from argv and takes the headless road or window_road. Returns
// the process exit code.
int launcher_main(int argc, char **argv, int (*window_road)(const LauncherStart &start));

// Starts the runner as both start roads do: in launcher_dir, with launcher_env, its output in the
// settings folder's log (created anew; the folder too). False when it could not start, with the
// spawn's errno in *spawn_errno.
struct PlatformProcess;
bool launcher_runner_spawn(const std::vector<std::string> &argv, PlatformProcess *proc, int *spawn_errno);

// Headless play with launcher_dir, settings_ini_path, launcher_settings and launcher_env set.
int launcher_headless_play(const LauncherArgs &args);

// ---- Game start ------------------------------------------------------------------------------------------
std::string file_read_prefix(const std::string &path, size_t limit);
bool region_marker_scan(const std::string &bytes, bool *is_us);
bool game_region_is_us(const std::string &game_folder);
std::string runner_exe_choose(bool is_us);
bool ui_game_is_us();
extern int ui_game_is_us_cache;  // -1 until computed
// stat() succeeds: any failure, not only "not found", counts as absent.
bool launcher_path_exists(const std::string &path);

// What the game start asks of the window. Null entries do nothing (tests replace them).
struct LauncherUiOps {
    // Reads the controls back into launcher_settings before a save.
    void (*read_controls)() = nullptr;
    // Shows an error message box with the launcher's caption.
    void (*message_box)(const std::string &text) = nullptr;
    // Closes the main window (the runner runs on).
    void (*close_window)() = nullptr;
    // Asks the user for EBOOT.elf: 1 with *path chosen, 0 cancelled, 2 the answer comes later
    // through game_play_with_executable (or game_play_pick_cancelled).
    int (*pick_executable)(std::string *path) = nullptr;
};
extern LauncherUiOps launcher_ui_ops;

// Settings save as the Save button does it: 1 written, 0 failed (status_label says why).
int settings_save();
void game_play();
void game_play_with_executable(const std::string &eboot);
void game_play_pick_cancelled();
// The zenity file dialog: 1 chosen, 0 cancelled, -1 zenity is not on PATH or failed to start.
int launcher_zenity_pick(std::string *path);

// ---- Messages from worker threads ------------------------------------------------------------
constexpr uint32_t LAUNCHER_WM_APP = 0x8000;
struct LauncherMessage {
    uint32_t message;     // LAUNCHER_WM_APP + n
    uint64_t wparam;
    std::string text;     // the payload string (UTF-8); has_text false for a null one
    bool has_text;
};
// PostMessageW: queued under a lock; the wake hook (the window's SDL user event) is called after.
bool launcher_post(uint32_t message, uint64_t wparam, const std::string *text);
std::vector<LauncherMessage> launcher_take_messages();
// Set and cleared by the window thread, called by posters on any thread.
extern std::atomic<void (*)()> launcher_post_wake;

// ---- Update check -------------------------------------------------------------------------------
extern const char *const LAUNCHER_VERSION;  // "1.5.2.7"
struct UpdateEndpoint {
    std::string url;        // base address of the code-hosting host, e.g. "https://host:port"
    std::string owner;
    std::string repo;
    std::string ca_file;    // empty: the system's certificates
};
// The built-in endpoint (CMake cache values; empty URL: no check).
UpdateEndpoint update_endpoint_builtin();
std::string update_latest_tag(const std::string &location);
bool version_parse(const std::string &text, std::vector<uint32_t> *numbers, bool *prerelease);
bool version_is_newer(const std::string &release, const std::string &current);
// One check, run on its own thread; posts WM_APP+4 with a newer tag. Takes ownership of the endpoint.
void update_check_thread(UpdateEndpoint *endpoint);
extern std::string latest_release_tag;
extern UpdateEndpoint update_endpoint;  // the one release_page_open uses; built-in values at start
std::string release_page_url(const UpdateEndpoint &endpoint, const std::string &tag);
void release_page_open();
// Opens a page with xdg-open (argv, no shell); false when it could not start.
bool launcher_open_url(const std::string &url);

// ---- HD pack -------------------------------------------------------------------------------------------
struct HdPackConfig {
    std::string archive_url;
    std::string sha256;
    std::string page_url;
};
HdPackConfig hd_pack_config_builtin();
extern HdPackConfig hd_pack_config;
extern bool hd_busy;
extern std::string hd_last_line;
std::string hd_pack_dir();
std::string hd_legacy_dir();
bool dir_has_dds(const std::string &folder);
bool hd_pack_installed();
// The setup tool beside the launcher, one or two folders up; only one that is safe to run counts.
std::string hd_setup_tool_find();
bool hd_tool_candidate_safe(const std::string &path);
std::vector<std::string> hd_setup_argv(const std::string &tool);
std::string hd_progress_text(const std::string &line);
// Splits tool output into posted lines; feed bytes, then finish once at the end.
struct HdLineSplitter {
    std::string buffer;
};
void hd_lines_feed(HdLineSplitter *splitter, const char *data, size_t size,
                   const std::function<void(const std::string &)> &line);
void hd_lines_finish(HdLineSplitter *splitter, const std::function<void(const std::string &)> &line);
// Runs the tool and posts WM_APP+2 lines and one WM_APP+3; blocks until the tool ends.
void hd_setup_worker(std::vector<std::string> argv);
// The Install/Remove button. The UI enables and captions its controls from hd_busy/hd_pack_installed.
void hd_pack_install_or_remove();
// The window's handling of WM_APP+2 and WM_APP+3 (status text, hd_last_line, HDTextures).
void hd_message_line(const std::string &line);
void hd_message_end(uint64_t code);
