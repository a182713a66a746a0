// The runner's start-up steps that run before guest memory exists, and the folders they prepare:
// the command line, the executable lookup, the data folders, the player's settings exported as
// environment variables, the boot report, and the guest path and save-data roots.
//
// Thread: all of it runs on the main thread before the runner starts any thread of its own. The
// environment has no lock, so every write to it happens here and nowhere later; other components
// only read it.
#pragma once

#include "runtime/fs/vfs_path.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ---- Helpers -----------------------------------------------------------------------------------

// Sets name to value (UTF-8) unless name is already present in the environment; an empty value
// leaves it unset.
void export_env_if_unset(const char *name, std::u16string_view value);
void export_env_if_unset(const char *name, std::string_view value);

// True when the bytes of id (without a terminator) occur anywhere in the file. False for a file
// that cannot be read, an empty one, one of 2 GiB or more, or an id longer than the file.
bool title_id_in_file(const char *path, const char *id);

// Creates every folder along path ('/' and '\\' both separate); errors are ignored.
void make_dirs(const char *path);

// The walk every folder copy shares: creates dst with its parents, lists src and copies each entry,
// subfolders by recursion. overwrite replaces files that exist at the destination, else they are
// kept (and count as done). Entries whose source or destination path would be max_path bytes or
// longer are not copied. True only when every listing started and ran to its end and every entry
// was copied or kept; the walk goes on past a failure either way.
bool copy_tree_walk(const char *src, const char *dst, bool overwrite, size_t max_path);

// Copies the folder tree src into dst; existing files are never overwritten; errors are ignored.
void copy_tree_no_overwrite(const char *src, const char *dst);

// ---- Steps -------------------------------------------------------------------------------------

struct StartupArgs {
    std::string game;  // game folder or executable path
    std::string data;      // launcher data folder; empty when not given
    std::string username;  // the player's online id (--username); empty when not given
};

// The command line: the game path, --game, --data and --username (each as "--x v" or "--x=v";
// the last one wins). False when there is no game path: the caller prints the usage line.
bool startup_parse_args(int argc, char **argv, StartupArgs *args);

// The executable for a game path: a folder is searched for EBOOT.elf under its known layouts, any
// other path is the executable itself. False after printing "ERROR: could not find EBOOT.elf under
// %s\n" when a folder holds none.
bool startup_find_executable(const std::string &game, std::string *elf_path);

// The one-time import of the local shader caches into the launcher data folder (PS3_SHADERCACHE).
void startup_seed_shader_cache();

// SPU_INTERP_UNLIFTED, RSX_ACCUM_FRAME, GCM_FULL_FRAMES and RSX_PACK_WORKERS when unset.
void startup_env_defaults();

// player.ini exported as environment variables, then the always-rewritten values: the frame cap
// default, the effective frame generation and button prompts, and the prompt family handed to the
// renderer.
void startup_export_player_settings();

// PS3_RENDER_RESOLUTION rewritten as "<height>p" (PS3_RENDER_SCALE may override it); returns the
// height.
uint32_t startup_render_resolution();

// PS3_VERBOSE's default, and the debug switches removed unless PS3_DEBUG is present.
void startup_clear_debug_switches();

// QUORLIN_BOOT_REPORT and QUORLIN_ENV_DUMP, each when set and its file can be written.
void startup_write_boot_report();
void startup_write_env_dump();

// The region a game executable belongs to, by the title ids it contains: "BLUS39127 (NTSC-U)",
// "BLES09143 (PAL)" or "an unknown title".
const char *startup_region_name(const char *elf_path);

// Sets vfs_root from PS3_VFS_ROOT or the executable's path.
void vfs_root_init(const char *elf_path);

// PS3_GAMEDATA_ROOT from the launcher data folder or the per-user data folder, with the one-time
// migration of older game-data folders into the latter.
void gamedata_root_init();

// The game's PARAM.SFO into cellGame, the save to hide from the load list and the on-screen
// keyboard's default answer.
void startup_game_parameters();
