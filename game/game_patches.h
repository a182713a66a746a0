// Game patches and mods: signature-guarded rewrites of the game's store and statistics tables in
// guest memory, the Sollux mod's archive overlay, and host hooks entered into the function table in
// place of guest functions. Everything here runs on the main thread at start-up, after the
// executable is loaded and before any guest code runs.
#pragma once

#include <cstdint>

// Each patch checks the byte signatures of its tables in [base, base + length) of guest memory
// (base is vm_base) and rewrites them only when they match. True when applied; the patch then
// prints its own "[store] ... applied (...)" line on standard output. False leaves memory as it was
// and prints the "... skipped (ELF signature mismatch)" line on standard error.
bool store_patch_hidden_entries(uint8_t *base, uint64_t length);
bool store_patch_all_attributes(uint8_t *base, uint64_t length);

// PS3_MOD_SOLLUX: unset, empty or longer than 1023 bytes = on; "0", "no", "off", "false" in any
// case = off; anything else on.
bool sollux_mod_enabled();
// Builds the mod's archive overlay from PS3_MOD_SOLLUX_DIR against the game root; true when active.
bool sollux_overlay_init(const char *vfs_root);
// The mod's store and statistics patch (prints its applied line itself); true when applied.
bool sollux_store_stats_patch(uint8_t *base, uint64_t length);

// Host hooks entered into PpuFunctionTable in place of guest functions.
void video_hooks_install();
void pause_hooks_install();
void pointer_hooks_install();
// Only when the hidden-entries patch applied.
void store_recolor_hooks_install(const char *vfs_root);
bool d00_portrait_bridge_init(const char *vfs_root);

// Watcher threads (QUORLIN_DUMP_TEX, QUORLIN_WATCH_TEX); each reads its variable again and returns
// at once when it is empty.
void dump_tex_watch(void *arg);
void watch_tex_change(void *arg);
