// Start-up steps before guest memory exists, and the guest path and save-data roots.
//
// Texts stay UTF-8 from the command line and player.ini to the environment: paths with non-ASCII
// names reach every later component unchanged.
#include "runner/startup/startup.h"

#include "gpu/backend.h"
#include "gpu/frame_gen.h"
#include "host/input/input.h"
#include "libs/cellGame/cell_game.h"
#include "libs/cellOskDialog/cell_osk_dialog.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "platform/platform_file.h"
#include "platform/platform_paths.h"
#include "platform/platform_process.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Process-lifetime storage behind vfs_root.
std::string s_vfs_root;

// A variable set to an empty text counts as present here, so export_env_if_unset leaves it alone,
// while env_nonempty treats it like an unset one.
bool env_present(const char *name) {
    return std::getenv(name) != nullptr;
}

// Present and not empty.
bool env_nonempty(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

std::string env_text(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Both slashes count whatever the host, so a path typed with backslashes is split and trimmed like
// any other.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Removes the whole run, so "games//" becomes "games" and "/" becomes empty. Callers append parts
// that start with a slash, so even the empty result still forms an absolute path.
std::string strip_trailing_separators(std::string s) {
    while (!s.empty() && is_separator(s.back())) s.pop_back();
    return s;
}

// At most max - 1 bytes, as the fixed buffers of the Windows runner held them.
std::string bounded(const std::string &s, size_t max) {
    // The limit includes room for a terminator: with max 1200, a text of 1199 bytes passes whole
    // and one of 1200 is cut to 1199.
    return s.size() < max ? s : s.substr(0, max - 1);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test must come first: with a suffix longer than the text, the unsigned
    // subtraction would wrap to a huge position and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- Shader-cache seeding ----------------------------------------------------------------------

// The local shader caches and pipeline libraries of the renderer, by their file names.
bool shader_cache_file_name(const std::string &name) {
    if (name.size() < 6) return false;
    // The version tag is part of the match, so "vs_v1_ab.cache" is taken while the same name with
    // another tag or with ".bin" is left behind.
    if ((starts_with(name, "vs_v1_") || starts_with(name, "fp_v4_")) && ends_with(name, ".cache")) return true;
    return starts_with(name, "pso_v1_") && ends_with(name, ".bin");
}

// Skipped and failed differ in what the caller does next: a skipped file lets the import carry on
// towards its marker, a failed one ends it on the spot.
enum SeedResult { SEED_COPIED, SEED_SKIPPED, SEED_FAILED };

// Through a temporary file in the destination folder, so that a reader (or a crash) never sees a
// half-copied cache under its real name.
SeedResult seed_one(const fs::path &src, const std::string &cache, const std::string &name) {
    std::error_code ec;
    fs::file_status st = fs::status(src, ec);
    if (ec) return SEED_FAILED;
    // A folder is passed over even when its name matches the cache pattern.
    if (!fs::is_regular_file(st)) return SEED_SKIPPED;
    std::string dst = cache + "/" + name;
    PlatformPathState dst_state = platform_path_state(dst);
    if (dst_state == PLATFORM_PATH_ERROR) return SEED_FAILED;
    // Whatever already has this name in the destination wins, so seeding never replaces a cache
    // that is already in use there.
    if (dst_state != PLATFORM_PATH_ABSENT) return SEED_SKIPPED;
    std::string tmp;
    if (platform_temp_file_create(cache, "qvr", &tmp)) {
        // Overwriting has to be allowed because the temporary file already exists by now, and a
        // plain copy_file would report that as an error.
        fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            // Mode 0644: the owner writes, everyone reads. The move below goes ahead whether or
            // not the mode could be set.
            fs::permissions(tmp,
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read,
                            ec);
            if (platform_file_move_replace(tmp, dst)) return SEED_COPIED;
        }
        // Reached only when the copy or the move failed; after a successful move the temporary
        // name no longer exists.
        platform_file_remove(tmp);
    }
    // Another runner starting at the same time may have put it there first.
    return platform_path_state(dst) == PLATFORM_PATH_FILE ? SEED_SKIPPED : SEED_FAILED;
}

// ---- Save-data migration -----------------------------------------------------------------------

void migrate_game_data(const std::string &root) {
    std::string marker = root + "/.gamedata-migrated";
    // Only the marker's existence matters, its text is just a record. A state that cannot be
    // determined also counts as done, so migration runs only when the marker is known to be
    // absent.
    if (platform_path_state(marker) != PLATFORM_PATH_ABSENT) return;
    // vfs_root has to be set by now, so vfs_root_init must run before gamedata_root_init.
    std::string base = vfs_root;
    // The order is the priority, and the first folder with saves is the only one copied. With a
    // root of "/games/x" these are "/games/gamedata", "/games/x/gamedata" and the working
    // directory.
    const std::string candidates[] = {base + "/../gamedata", base + "/gamedata", "."};
    std::string migrated = "none";
    for (const std::string &folder : candidates) {
        std::string saves = cellSaveData_root_of(folder);
        if (platform_path_state(saves) != PLATFORM_PATH_DIRECTORY) continue;
        std::printf("[boot] migrating save data from %s\n", folder.c_str());
        copy_tree_no_overwrite(saves.c_str(), cellSaveData_root_of(root).c_str());
        migrated = folder;
        break;
    }
    // Written after every attempt, so the migration runs at most once per root.
    if (std::FILE *f = std::fopen(marker.c_str(), "wb")) {
        std::fprintf(f, "%s\n", migrated.c_str());
        std::fclose(f);
    }
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------------

void export_env_if_unset(const char *name, std::string_view value) {
    // Environment values win over settings and defaults. An empty value is not exported, so later
    // readers see the variable as unset rather than blank.
    if (env_present(name) || value.empty()) return;
    platform_env_set(name, std::string(value));
}

void export_env_if_unset(const char *name, std::u16string_view value) {
    // The converted text is a temporary that lives until this statement ends, which covers the
    // inner call. Keeping the view in a local variable first would leave it dangling.
    export_env_if_unset(name, std::string_view(settings_utf8(value)));
}

bool title_id_in_file(const char *path, const char *id) {
    // The terminator is not counted, so the ID is also found in the middle of other bytes.
    size_t n = std::strlen(id);
    std::vector<unsigned char> bytes;
    if (!platform_file_read_all(path, &bytes)) return false;
    // Files above 2 GiB - 1 give no match, and neither does a file shorter than the ID.
    if (bytes.empty() || bytes.size() > 0x7FFFFFFFu || n > bytes.size()) return false;
    const unsigned char *needle = reinterpret_cast<const unsigned char *>(id);
    return std::search(bytes.begin(), bytes.end(), needle, needle + n) != bytes.end();
}

void make_dirs(const char *path) {
    std::string p = bounded(path, 1200);
    // Starts at 1 so that a leading slash does not ask for an empty path. "/a/b" creates "/a" here
    // and "/a/b" after the loop. Results are ignored: a folder that could not be made shows up
    // when something is written into it.
    for (size_t i = 1; i < p.size(); ++i) {
        if (is_separator(p[i])) platform_create_directories(p.substr(0, i));
    }
    if (!p.empty()) platform_create_directories(p);
}

bool copy_tree_walk(const char *src, const char *dst, bool overwrite, size_t max_path) {
    // The destination is created before the source is listed, so a missing source returns false
    // but still leaves an empty destination folder.
    make_dirs(dst);
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return false;
    bool ok = true;
    // Advanced with error codes: a read error mid-listing ends this folder's copy instead of
    // throwing.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        std::string name = entry.path().filename().string();
        std::string from = std::string(src) + "/" + name;
        std::string to = std::string(dst) + "/" + name;
        // An entry with too long a path is left out and makes the result false, but its neighbours
        // are still copied. The limit also ends the recursion when a folder link points back to
        // its own parent, since each level lengthens the path.
        if (from.size() >= max_path || to.size() >= max_path) {
            ok = false;
            continue;
        }
        // Each entry gets its own error code. Reusing ec would make one failed file end the loop,
        // which stops as soon as ec is set.
        std::error_code e;
        if (entry.is_directory(e)) {
            // A failure below only marks the result; the walk goes on, so as much as possible gets
            // copied.
            if (!copy_tree_walk(from.c_str(), to.c_str(), overwrite, max_path)) ok = false;
        } else if (overwrite) {
            if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, e) || e) ok = false;
        } else if (platform_path_state(to) == PLATFORM_PATH_ABSENT) {
            // skip_existing covers the gap after the check above: a file that appears in between
            // is kept and does not count as a failure.
            fs::copy_file(from, to, fs::copy_options::skip_existing, e);
            if (e) ok = false;
        }
    }
    // A listing that broke off leaves ec set, so a partial copy is not reported as complete even
    // if every file seen was copied.
    return ok && !ec;
}

void copy_tree_no_overwrite(const char *src, const char *dst) {
    // Start-up's import is best effort: whatever could not be copied stays where it was.
    copy_tree_walk(src, dst, false, 1300);
}

// ---- Steps -------------------------------------------------------------------------------------

bool startup_parse_args(int argc, char **argv, StartupArgs *args) {
    args->game.clear();
    args->data.clear();
    args->username.clear();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // The value is taken even if it starts with a dash, and a repeated option replaces the
        // earlier one. As the last argument, "--game" has no value; it matches no branch and is
        // ignored.
        if (arg == "--game" && i + 1 < argc) {
            args->game = argv[++i];
        } else if (starts_with(arg, "--game=")) {
            // 7 is the length of "--game=", as 11 is that of "--username=" below. With nothing
            // after the sign the game stays empty, and a later bare argument can still supply it.
            args->game = std::string(arg.substr(7));
        } else if (arg == "--data" && i + 1 < argc) {
            args->data = argv[++i];
        } else if (starts_with(arg, "--data=")) {
            args->data = std::string(arg.substr(7));
        } else if (arg == "--username" && i + 1 < argc) {
            args->username = argv[++i];
        } else if (starts_with(arg, "--username=")) {
            args->username = std::string(arg.substr(11));
        } else if (args->game.empty() && !arg.empty() && arg[0] != '-') {
            // Only the first bare argument counts, and only while no game is known. "a.elf --game
            // b" and "--game b a.elf" both end with b.
            args->game = std::string(arg);
        }
    }
    return !args->game.empty();
}

bool startup_find_executable(const std::string &game, std::string *elf_path) {
    std::string folder = strip_trailing_separators(game);
    // A trailing backslash is a separator to the players who type it, though not to this host.
    bool is_folder = platform_path_state(game) == PLATFORM_PATH_DIRECTORY ||
                     (folder != game && platform_path_state(folder) == PLATFORM_PATH_DIRECTORY);
    // Anything that is not a folder is taken as the executable itself, without checking that it
    // exists, so true does not promise that the file can be opened.
    if (!is_folder) {
        *elf_path = game;
        return true;
    }
    static const char *const suffixes[] = {"/PS3_GAME/USRDIR/EBOOT.elf", "/USRDIR/EBOOT.elf",
                                           "/game/PS3_GAME/USRDIR/EBOOT.elf", "/EBOOT.elf"};
    // The first plain file wins, so a folder holding several layouts uses the one listed first.
    // The folder has no trailing separator left, which keeps the joined path free of double
    // slashes.
    for (const char *suffix : suffixes) {
        std::string candidate = folder + suffix;
        if (platform_path_state(candidate) == PLATFORM_PATH_FILE) {
            *elf_path = candidate;
            return true;
        }
    }
    std::fprintf(stderr, "ERROR: could not find EBOOT.elf under %s\n", game.c_str());
    return false;
}

void startup_seed_shader_cache() {
    // A cache folder chosen in the environment is used as it is and never seeded.
    if (env_nonempty("PS3_SHADERCACHE") || !env_nonempty("DIZOZEVIRIVUVI_VORO")) return;
    std::string cache = strip_trailing_separators(env_text("DIZOZEVIRIVUVI_VORO")) + "/cache/shadercache";
    // Exported before the folder is created, so later components get this path even when creation
    // fails and seeding is given up.
    platform_env_set("PS3_SHADERCACHE", cache);
    if (!platform_create_directories(cache)) return;

    std::string local = platform_local_app_data();
    if (local.empty()) return;
    std::string marker = cache + "/.standalone-shadercache-imported";
    if (platform_path_state(marker) != PLATFORM_PATH_ABSENT) return;

    unsigned copied = 0;
    std::string source = local + "/QuorlinVextor/shadercache";
    PlatformPathState source_state = platform_path_state(source);
    // A source that does not exist goes straight to the marker, so caches appearing there later
    // are not imported. One that is neither a folder nor absent returns without a marker.
    if (source_state == PLATFORM_PATH_DIRECTORY) {
        std::error_code ec;
        fs::directory_iterator it(source, ec);
        if (ec) return;
        // A read error mid-listing stops seeding without a marker, as a failed copy does.
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const fs::directory_entry &entry = *it;
            std::string name = entry.path().filename().string();
            if (!shader_cache_file_name(name)) continue;
            SeedResult r = seed_one(entry.path(), cache, name);
            if (r == SEED_FAILED) return;  // no marker: the next start tries again
            if (r == SEED_COPIED) copied++;
        }
        // A failed increment turns the iterator into the end one, which looks like a normal
        // finish; only ec tells the two apart.
        if (ec) return;
    } else if (source_state != PLATFORM_PATH_ABSENT) {
        return;
    }

    // "x" refuses to open an existing marker, so when two runners finish together the second
    // leaves the first one's file alone.
    if (std::FILE *f = std::fopen(marker.c_str(), "wbx")) std::fclose(f);
    if (copied > 0) std::printf("[shadercache] seeded %u local cache files into the launcher profile\n", copied);
}

void startup_env_defaults() {
    export_env_if_unset("SPU_INTERP_UNLIFTED", std::string_view("1"));
    export_env_if_unset("RSX_ACCUM_FRAME", std::string_view("1"));
    export_env_if_unset("GCM_FULL_FRAMES", std::string_view("1"));
    export_env_if_unset("RSX_PACK_WORKERS", std::string_view("2"));
}

void startup_export_player_settings() {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    std::string path = player_ini_path();
    if (player_ini_load(&s, path, nullptr)) {
        // Inside this branch the file mostly yields to the environment. These values are exported
        // only after a successful load; otherwise the variables stay as they were.
        export_env_if_unset("PS3_RENDER_RESOLUTION", s.RenderResolution);
        export_env_if_unset("PS3_AA", s.AAMode);
        export_env_if_unset("PS3_ANISO", std::string_view(std::to_string(s.Anisotropy)));
        export_env_if_unset("PS3_LOD_BIAS", s.LodBias);
        export_env_if_unset("PS3_GRADE", s.Grade);
        export_env_if_unset("PS3_WINDOW_MODE", s.display_mode);
        export_env_if_unset("PS3_WINDOW_MONITOR", std::string_view("primary"));
        // Unlike its neighbours, switching HD textures off overrides the environment. Switched on,
        // nothing is written and an existing PS3_HD_TEX stands.
        if (!s.HDTextures) platform_env_set("PS3_HD_TEX", "0");
        if (player_settings_input_is_custom(&s)) export_env_if_unset("PS3_PLAYER_CONFIG", std::string_view(path));
        // "auto" exports nothing, leaving PS3_LANG unset unless the environment already has it.
        if (s.Language != u"auto") export_env_if_unset("PS3_LANG", s.Language);
    } else {
        std::fprintf(stderr, "[boot] invalid player.ini; using defaults\n");
        // A failed load may have filled part of s, so it is replaced as a whole by fresh defaults
        // before the code below reads it.
        PlayerSettings d;
        player_settings_make_defaults(&d);
        player_settings_move(&s, &d);
        player_settings_destroy(&d);
    }

    export_env_if_unset("PS3_FPS_CAP", std::string_view("30"));
    // Frame generation and button prompts overwrite the environment in both cases, because the
    // effective values are worked out from the settings now in s.
    platform_env_set("PS3_FRAME_GEN", settings_utf8(player_frame_gen_effective(&s)));
    std::u16string prompts = player_button_prompts_effective(&s);
    platform_env_set("PS3_BUTTON_PROMPTS", settings_utf8(prompts));
    const char *pad = std::getenv("VEXTORLAUNCHER_PAD");
    // Only "xbox", in any letter case, picks the Xbox family; an unset or different value gives
    // PlayStation.
    int default_family = (pad != nullptr && strcasecmp(pad, "xbox") == 0) ? BUTTON_PROMPT_XBOX : BUTTON_PROMPT_PLAYSTATION;
    set_prompt_family(button_prompts_family(prompts, default_family));
    player_settings_destroy(&s);
}

uint32_t startup_render_resolution() {
    std::string value = env_text("PS3_RENDER_RESOLUTION");
    std::string scale = env_text("PS3_RENDER_SCALE");
    // The scale beats the resolution: PS3_RENDER_SCALE=2 with PS3_RENDER_RESOLUTION=720p gives
    // 1440 lines. Other scale values change nothing.
    if (scale == "1") value = "720p";
    if (scale == "2") value = "1440p";
    if (scale == "3") value = "2160p";
    uint32_t height = 1080;
    if (strcasecmp(value.c_str(), "2160p") == 0) {
        height = 2160;
    } else if (strcasecmp(value.c_str(), "1440p") == 0) {
        height = 1440;
    } else if (strcasecmp(value.c_str(), "720p") == 0) {
        height = 720;
    }
    // Written back in one spelling so that later readers agree with the returned height: "2160P"
    // becomes "2160p", and empty or unknown text becomes "1080p". For the value from player.ini to
    // count, startup_export_player_settings must run first.
    platform_env_set("PS3_RENDER_RESOLUTION", std::to_string(height) + "p");
    return height;
}

void startup_clear_debug_switches() {
    export_env_if_unset("PS3_VERBOSE", std::string_view("0"));
    // Presence alone decides, so even PS3_DEBUG=0 keeps all the switches. PS3_VERBOSE gets its
    // default before this test and so in debug runs too.
    if (env_present("PS3_DEBUG")) return;
    static const char *const always[] = {"SRV_SHADOW",    "DRAW_KEEP_TEX", "DRAW_LAST_TEX", "DRAW_KEEP_BLEND",
                                         "TEX_MARKEMPTY", "EMPTYTEX",      "DEPTH_OFF",     "TEX_RESOLVE_AUTO"};
    auto drop = [](const char *name) {
        // Read before the variable is removed, since the message shows the dropped value.
        std::string value = env_text(name);
        std::fprintf(stderr, "[boot] ignoring %s=%s (breaks HUD/cinematics)\n", name, value.c_str());
        platform_env_unset(name);
    };
    for (const char *name : always) {
        if (env_present(name)) drop(name);
    }
    // PS3_NOVSYNC=0 is the normal state, not a debug request.
    const char *novsync = std::getenv("PS3_NOVSYNC");
    if (novsync != nullptr && std::strcmp(novsync, "0") != 0) drop("PS3_NOVSYNC");
    if (env_present("SPU_CH_BLOCK")) drop("SPU_CH_BLOCK");
}

void startup_write_boot_report() {
    const char *path = std::getenv("QUORLIN_BOOT_REPORT");
    // The report is opt-in: without the variable, or when the file cannot be opened, start-up goes
    // on without one.
    if (path == nullptr) return;
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return;
    static const char *const names[] = {
        "PS3_DEBUG",           "PS3_VERBOSE",         "PS3_VFS_ROOT",     "PS3_GAMEDATA_ROOT",  "PS3_SHADERCACHE",
        "PS3_PLAYER_CONFIG",   "PS3_INTERNAL",        "PS3_RENDER_RESOLUTION", "PS3_RENDER_SCALE", "PS3_OUTPUT",
        "PS3_AA",              "PS3_FRAME_GEN",       "PS3_FPS_CAP",      "PS3_TICK_HZ",        "PS3_WINDOW_MODE",
        "PS3_WINDOW_MONITOR",  "PS3_LANG",            "PS3_ANISO",        "PS3_LOD_BIAS",       "PS3_GRADE",
        "PS3_BUTTON_PROMPTS",  "SPU_INTERP_UNLIFTED", "RSX_ACCUM_FRAME",  "GCM_FULL_FRAMES",    "RSX_PACK_WORKERS",
        "PAD_REPLAY",          "PAD_CLOCK",           "PS3_SAVEDATA_CHOICE"};
    for (const char *name : names) {
        const char *v = std::getenv(name);
        // Shows the environment at the moment of the call, so steps that should appear in the
        // report must run before it. An empty variable prints as "NAME=", distinct from "<unset>".
        std::fprintf(f, "%s=%s\n", name, v != nullptr ? v : "<unset>");
    }
    std::fprintf(f, "PS3_UNLOCK_HIDDEN_QUORLIN=on\n");
    fsr3_print_versions(f);
    unsigned long types[3];
    platform_std_stream_types(types);
    std::fprintf(f, "stdio_types=%lu,%lu,%lu priority=%ld\n", types[0], types[1], types[2], platform_process_priority());
    std::fclose(f);
}

void startup_write_env_dump() {
    const char *path = std::getenv("QUORLIN_ENV_DUMP");
    if (path == nullptr) return;
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return;
    std::vector<std::string> entries = platform_environment_entries();
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const std::string &e) { return e.empty(); }),
                  entries.end());
    // Sorted, because the environment has no fixed order; two dumps can then be compared line by
    // line.
    std::sort(entries.begin(), entries.end());
    for (const std::string &e : entries) std::fprintf(f, "%s\n", e.c_str());
    std::fclose(f);
}

const char *startup_region_name(const char *elf_path) {
    // Each test reads the whole executable again, and the first ID found wins. The result is a
    // string literal that the caller must not free.
    if (title_id_in_file(elf_path, "BLUS39127")) return "BLUS39127 (NTSC-U)";
    if (title_id_in_file(elf_path, "BLES09143")) return "BLES09143 (PAL)";
    return "an unknown title";
}

void vfs_root_init(const char *elf_path) {
    if (env_nonempty("PS3_VFS_ROOT")) {
        // A root from the environment is taken as given, without shortening it or changing its
        // slashes.
        s_vfs_root = env_text("PS3_VFS_ROOT");
    } else {
        std::string root = bounded(elf_path, 1024);
        // The cuts below look for '/' only, so backslashes have to be converted first.
        std::replace(root.begin(), root.end(), '\\', '/');
        // EBOOT.elf, USRDIR, PS3_GAME: the folder that holds the game.
        for (int i = 0; i < 3; ++i) {
            // Each pass drops the last part: "/games/x/PS3_GAME/USRDIR/EBOOT.elf" ends as
            // "/games/x".
            size_t cut = root.rfind('/');
            if (cut == std::string::npos) break;
            root.resize(cut);
        }
        s_vfs_root = root.empty() ? std::string(".") : root;
    }
    // This points into s_vfs_root, so changing that string later without setting vfs_root again
    // would leave a dangling pointer.
    vfs_root = s_vfs_root.c_str();
}

void gamedata_root_init() {
    if (env_nonempty("PS3_GAMEDATA_ROOT")) return;
    std::string data = strip_trailing_separators(bounded(env_text("DIZOZEVIRIVUVI_VORO"), 1024));
    if (!data.empty()) {
        make_dirs(data.c_str());
        platform_env_set("PS3_GAMEDATA_ROOT", data);
        std::printf("[boot] save data root: %s\n", data.c_str());
        // A data folder given this way gets no migration; old saves are imported only into the
        // default root below.
        return;
    }
    std::string local = platform_local_app_data();
    if (local.empty()) return;
    std::string root = local + "/QuorlinVextor";
    make_dirs(root.c_str());
    platform_env_set("PS3_GAMEDATA_ROOT", root);
    std::printf("[boot] save data root: %s\n", root.c_str());
    // Comes last because the marker and the copied saves are written inside the folder created
    // above.
    migrate_game_data(root);
}

void startup_game_parameters() {
    std::string base = bounded(vfs_root, 1100);
    const std::string candidates[] = {base + "/PS3_GAME/PARAM.SFO", base + "/../PARAM.SFO", base + "/PARAM.SFO"};
    // If none of the files can be opened, the first path is still passed on, so
    // cellGame_init_from_paramsfo must cope with a file that is not there.
    std::string chosen = candidates[0];
    for (const std::string &c : candidates) {
        if (std::FILE *f = std::fopen(c.c_str(), "rb")) {
            std::fclose(f);
            chosen = c;
            break;
        }
    }
    cellGame_init_from_paramsfo(chosen.c_str());
    if (!env_present("PS3_SAVEDATA_HIDE_LOAD")) {
        char hide[96];
        // The title ID is read after cellGame_init_from_paramsfo, which has to come first. For
        // "BLUS39127" the value is "BLUS39127-PLAYER-DATA-00".
        std::snprintf(hide, sizeof hide, "%s-PLAYER-DATA-00", cellGame_get_title_id());
        platform_env_set("PS3_SAVEDATA_HIDE_LOAD", hide);
    }
    const char *name = std::getenv("PS3_PLAYER_NAME");
    // Only an unset name falls back to "PLAYER"; an empty PS3_PLAYER_NAME is passed on as empty
    // text.
    cellOskDialogSetDefaultResponse(name != nullptr ? name : "PLAYER");
}
