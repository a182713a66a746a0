// The game archive pair (D00.BIN, the big-endian "PAA" index, and D00.ARC, the data) as the runner
// shows it to the game: the mod overlay, a rewritten index whose replaced entries point into a
// virtual region of D00.ARC from 0x72000000 holding the mod's files, and the portrait bridge, the
// archive's portrait entries recoloured on first read and patched into every read that overlaps
// them. Both are built once on the main thread during start-up and only read afterwards (the
// bridge's entries change under its lock).
#pragma once

#include "game/portrait_cache.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

constexpr uint64_t D00_VIRTUAL_BASE = 0x72000000ull;
constexpr uint64_t D00_SLOT_SPAN = 0x400000ull;  // also the largest mod file
constexpr uint32_t D00_MAX_MOD_FILES = 32;

struct D00Overlay {
    bool active = false;
    std::vector<uint8_t> index_image;
    std::vector<std::vector<uint8_t>> slots;
    uint64_t virtual_size = D00_VIRTUAL_BASE;
    uint64_t slot_count = 0;
};

extern D00Overlay g_d00_overlay;

struct D00PortraitEntry {
    uint64_t offset;
    uint32_t size;
    uint8_t state;  // 0 not loaded, 1 failed (never retried), 2 recoloured bytes ready
    std::vector<uint8_t> data;
};

struct D00PortraitBridge {
    bool active = false;
    std::string arc_path;
    uint64_t arc_size = 0;
    const PortraitCache *cache = nullptr;
    std::vector<D00PortraitEntry> entries;  // ascending offset
    uint64_t lowest = ~0ull;
    uint64_t highest = 0;
    std::mutex lock;  // the lazy loading of entries
    uint64_t loads = 0;  // entries loaded so far (under the lock), for reports and tests
};

extern D00PortraitBridge g_d00_bridge;

// The first existing regular file of root/PS3_GAME/USRDIR/D00.BIN, root/USRDIR/D00.BIN, root/D00.BIN
// (names matched without regard to case); empty when none.
std::string d00_find_bin(const std::string &root);
// PS3_MOD_SOLLUX_DIR when it names a folder, else the first existing mods/sollux under the current
// folder, root and its two parents, the runner's folder and its two parents; empty when none.
std::string sollux_mod_dir(const std::string &root);
// "<decimal digits>.bin" in any case.
bool parse_entry_number(const char *name, uint32_t *number);
bool d00_overlay_build(const std::string &index_path, const std::string &mod_folder, D00Overlay *overlay,
                       bool require_full_set);
void d00_overlay_clear(D00Overlay *overlay);
bool d00_portrait_bridge_build(const char *root);
void d00_portrait_bridge_clear();

// The cellFs wrappers' registration (set as cellfs_overlay_register when either table is active).
void d00_register_wrappers();
